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
  // RLIMIT_FSIZE in bytes (writes past it fail with EFBIG; SIGXFSZ is
  // ignored), -1 for none.
  int64_t FileSizeLimit = -1;
  // RLIMIT_NOFILE, -1 for none.
  int64_t OpenFileLimit = -1;
  // When not 0: sent once a temporary output (".<name>.<6 chars>.tmp") in
  // the child's directory holds at least SignalAfterBytes bytes.
  int SignalOnTemp = 0;
  int64_t SignalAfterBytes = 0;
};

struct TChildResult {
  std::string Out;
  std::string Err;
  int Status = -1;  // exit status, or 128 + signal
  int Signal = 0;   // the signal that ended the child, 0 when it exited
  bool TimedOut = false;
  bool Signalled = false;  // SignalOnTemp was sent
};

// Runs Program with Args in Cwd. The child starts with SIGINT, SIGTERM and
// SIGHUP at their default action and unblocked, whatever the test runner
// inherited, and with standard input from /dev/null.
TChildResult RunChild(const std::string& Program, const std::vector<std::string>& Args, const std::string& Cwd,
                      const TChildOptions& Options = {});

// True for the name of a temporary output.
bool IsTempName(const std::string& Name);
