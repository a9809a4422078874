// SPDX-License-Identifier: Apache-2.0
// ztProcess: the console layer's state of the running program: the texts
// it tells about itself (help, version, diagnostics) and what Quit does
// in place of ending the process. There is one per process: a program's
// entry fills it at start-up, before any other thread runs, and the rest of
// the run reads it. The run context of the layers above (TRunContext,
// wave/RunContext.h) reaches this same object as its Console part; code
// of the console layer reaches it as ztProcess().
#pragma once

#include <string>

// Program information, assigned at start-up and read by the help, version
// and diagnostic texts. ztStartUp sets the defaults, in this order.
struct TztProgramInfo {
  std::string CopyrightHolder;
  std::string PackageName;
  std::string ProgramName;
  std::string ProgramVersion;
  std::string CopyrightYear;
  std::string BugReportAddress;
  std::string ProgramAuthor;
  std::string RightsNotice;
  std::string UsageArguments;
  std::string ProgramDescription;
  std::string HelpTrailer;
};

// Called by Quit with the exit status after the standard streams are
// flushed, in place of ending the process at once; a hook may throw to
// unwind instead (tests, fuzzers). When it returns, Quit ends the process
// as usual.
using TztExitHook = void (*)(int Status);

struct TztProcess {
  TztProgramInfo Info;
  TztExitHook ExitHook = nullptr;  // none: Quit ends the process
};

// The process's one TztProcess, made on first use.
TztProcess& ztProcess();
