// SPDX-License-Identifier: Apache-2.0
// Threads: the one way a run starts a thread, and the list of the threads a
// run can have.
//
// Every thread but the program's own runs with every signal blocked, so
// that a signal reaches the program's thread, where the cleanup handler of
// the run context runs (RunContext.h states the rule). The threads of a run:
//
// - the program's thread: parses the command line, walks the file loop
//   (the serial loop, or with --jobs the writing out of each file's text
//   and report line in the order of the files), owns standard output and
//   standard error, the run's record (report, page, dry-run scratch
//   folder; the page is drawn here too, no thread of its own) and the run
//   context with its registries of names to remove; it alone writes the
//   process's state (TRunContext::Process(): the program's texts and exit
//   hook, the standard output's state), at start-up, before any other
//   thread exists; signals are handled here;
// - the I/O thread of each run context (IoWorker): reads ahead into the
//   buffers of the inputs open in that context; it owns nothing else; the
//   process's list of workers, which a fork renews, names it;
// - the jobs of --jobs (Jobs.cpp), one thread each: each owns its app (the
//   tool's values of the file under way), its run context with its own I/O
//   thread, the text its file writes and, for --report and --dry-run, a
//   record of its own; they meet the program's thread under the run's lock
//   only, and share the output folders' descriptors (under their lock) and
//   the temporary names' generator (under its own lock, OutputSet.cpp);
// - the output measure (RunRecord.cpp), started by the thread whose file
//   it measures: while a file's input is measured for the report, reads
//   the first output back through that file's run context and takes its
//   levels; it owns that reading and nothing else, and is joined before
//   the file ends;
// - the progress line (Progress.cpp): redraws the line on the terminal;
//   it owns the line's state under its lock, and reads the process's
//   ProgressDelayMs.
#pragma once

#include <functional>
#include <thread>

// Runs Body on a new thread with every signal blocked. Throws what
// std::thread throws when no thread can be started (the caller then does
// the work itself or goes without); the caller's signal mask is as it was
// either way.
std::thread StartQuietThread(std::function<void()> Body);
