// SPDX-License-Identifier: Apache-2.0
// ChildRun: runs a built program as a child process under conditions that
// the shared runner does not make: a time limit (a program that hangs is
// killed and reported), resource limits set in the child before exec, and a
// signal sent once the program has a temporary output of a given size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TChildOptions {
  double TimeoutSeconds = 60;  // then SIGKILL and TimedOut
  // RLIMIT_FSIZE in bytes (writes past it fail with EFBIG, as the program
  // ignores SIGXFSZ), -1 for none.
  int64_t FileSizeLimit = -1;
  // RLIMIT_NOFILE, -1 for none.
  int64_t OpenFileLimit = -1;
  // When not 0: sent once a file whose name begins with SignalOnFile
  // exists in the child's directory, or, without a name, once an output the
  // child is writing (a temporary file in its directory, or an unnamed file
  // it holds open) holds at least SignalAfterBytes bytes.
  int SignalOnTemp = 0;
  int64_t SignalAfterBytes = 0;
  std::string SignalOnFile;
  // When not negative: SignalOnTemp is sent this many seconds after the
  // start instead, whatever the child's files.
  double SignalAfterSeconds = -1;
  // Signals ignored when the program starts.
  std::vector<int> IgnoredSignals;
  // Descriptors among 0, 1 and 2 closed when the program starts.
  std::vector<int> ClosedDescriptors;
  // Standard output goes to this file (Out stays empty), or into a pipe
  // whose reading end is already closed.
  std::string OutputFile;
  bool OutputPipeBroken = false;
  // Standard output goes into a pipe that the runner reads as the program
  // writes (into Out).
  bool OutputPipe = false;
  // When not 0 and the test runs as root: the program runs as this user
  // and its group.
  unsigned RunAsUser = 0;
  // The child's directory is removed once the child is in it.
  bool RemoveCwd = false;
};

struct TChildResult {
  std::string Out;
  std::string Err;
  int Status = -1;  // exit status, or 128 + signal
  int Signal = 0;   // the signal that ended the child, 0 when it exited
  bool TimedOut = false;
  bool Signalled = false;  // SignalOnTemp was sent
  // The child's peak resident memory (KiB), counting from the fork: at least
  // what the test process held then.
  int64_t PeakResidentKb = 0;
};

// Runs Program with Args in Cwd (a path of any length). The child starts
// with every signal unblocked and every signal that ends a process at its
// default action (but for IgnoredSignals), whatever the test runner
// inherited, with standard input from /dev/null and without core dumps.
TChildResult RunChild(const std::string& Program, const std::vector<std::string>& Args, const std::string& Cwd,
                      const TChildOptions& Options = {});

// True for the name of a temporary output: ".svx-", eight letters or
// digits, ".tmp".
bool IsTempName(const std::string& Name);
