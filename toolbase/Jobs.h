// SPDX-License-Identifier: Apache-2.0
// Jobs: a run whose files are processed several at a time (--jobs), with
// everything a user sees as the run of one file after another gives it:
// standard output and standard error, the report, the outputs and their
// numbers, the exit status.
//
// Each job is a thread with a road of its own (an app of the program: the
// tools keep the values of the file under way in their app), a run context
// of its own (its I/O thread, its budget of write-behind memory, its temporary names) and, for
// --report and --dry-run, a record of its own. What a file writes to
// standard output and standard error is kept as it is written, stream by
// stream and with every flush, and the program's thread writes it out in
// the order of the files, each file's report line after it.
//
// The one thing a file cannot know while the files before it are under way
// is the number of its outputs: it counts the files that succeeded before
// it. A file therefore starts out with the number it gets if every earlier
// file still under way succeeds, and (with --input-names) with the names the
// earlier files are known to have written. Its outputs are written unnamed;
// before they take their names (the context's place gate) it waits until
// every earlier file is decided and checks what it assumed. When that
// holds, its outputs take their names, so that outputs are placed in the
// order of the files. When it does not (an earlier file failed after its
// outputs were under way, or wrote a name the file wants), everything of
// the attempt is dropped, outputs, text and report line, and the file is
// processed again, knowing. A file that fails after it asked for an output
// name is checked the same way before it counts; a file that fails before
// never depends on the others.
//
// A file is decided as soon as the tool's step on it is through, before the
// report's measurements, so the files after it need not wait for those.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FileRoad.h"

class TInputKeeper;
class TRunContext;
class TRunRecord;

// The number of jobs for a run of Files files: Asked, or with 0 one per
// processor the program may run on, never more than there are files.
size_t JobCount(int64_t Asked, size_t Files);

// The run whose files the jobs take: where its text and report lines go,
// its files, and how a job's road is made (an app of the same program,
// given the command line, writing to a job's streams within a job's
// context).
struct TJobSetting {
  std::ostream& Out;
  std::ostream& Err;
  TRunContext& Context;
  TRunRecord* Record;  // the run's record, null for none
  TInputKeeper* Inputs;
  bool InputNames;  // outputs are named after their inputs
  const std::vector<std::string>& Files;
  const std::vector<std::string>& Arguments;  // the argument each file was found for
  std::function<std::unique_ptr<TFileRoad>(std::ostream& Out, std::ostream& Err, TRunContext& Context)> MakeRoad;
};

// Jobs jobs, fewer where RLIMIT_NOFILE would not give each of them its
// descriptors: the input, a copy kept of it, the folder placed into and
// its lock, an output measured for the report and Outputs outputs, besides
// the descriptors the run holds already (standard streams, report, page).
// At least 1: one job has what a run of one file after another has.
size_t JobsWithinDescriptors(size_t Jobs, size_t Outputs);

class TJobRun {
 public:
  // The jobs of the run Setting describes; their roads are made here, on
  // the calling thread.
  TJobRun(const TJobSetting& Setting, size_t Jobs);
  ~TJobRun();
  TJobRun(const TJobRun&) = delete;
  TJobRun& operator=(const TJobRun&) = delete;

  // Processes every file and writes what each one gave in order, handing
  // each outcome to Done in the order of the files. Ends after a file whose
  // outcome ends the run, after which nothing more is written or placed.
  void Process(const std::function<void(const TFileOutcome&)>& Done);

  // One job; defined beside the code.
  class TJob;

 private:
  // One file of the run, as the jobs and the program's thread see it.
  struct TText {
    int Stream;  // 0 standard output, 1 standard error
    bool Flush;  // a flush of the stream, not text
    std::string Bytes;
  };
  struct TSlot {
    bool Decided = false;    // whether it succeeded is known
    bool Succeeded = false;  // ... and it did
    bool Finished = false;   // everything below is final
    TFileOutcome Outcome;
    std::vector<TText> Text;
    std::string Line;  // its report line
    std::exception_ptr Quit;
  };

  void Work(TJob& Job);
  void ProcessOne(TJob& Job, size_t Index);
  // The number file Index starts out with: every file before it still under
  // way counted as a success.
  int64_t GuessFor(size_t Index) const;
  // Waits until every file before Job's is decided and checks what it
  // assumed; throws to have it processed again, or given up when an earlier
  // file ended the run.
  void Settle(TJob& Job);
  void Decide(TJob& Job, const TFileOutcome& Outcome);
  // The tool's step on Job's file is through.
  void Processed(TJob& Job);
  // Whether an output called Name was written by a file before Index.
  bool WrittenBefore(const std::string& Name, size_t Index) const;
  void Emit(const TSlot& Slot);
  // Job's outputs have taken their names: its standard output so far and
  // its report line are staged with the run's context until the program's
  // thread writes them out in turn.
  void Placed(TJob& Job);

  TJobSetting FRun;
  std::vector<std::string> FNames;  // each file's name, relative to the current directory
  std::vector<std::unique_ptr<TJob>> FJobs;

  mutable std::mutex FLock;  // guards all below
  std::condition_variable FChanged;
  std::vector<TSlot> FSlots;
  size_t FNext = 0;                           // the next file to take up
  size_t FPrefix = 0;                         // every file before it is decided
  int64_t FPrefixSuccesses = 0;               // ... and so many of them succeeded
  std::map<std::string, size_t> FWrittenBy;   // with --input-names: output name -> file that wrote it
  size_t FStopAt = SIZE_MAX;                  // a file whose outcome ended the run
};
