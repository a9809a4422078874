// SPDX-License-Identifier: Apache-2.0
// ztdemo: a small program built on the console framework alone. The
// framework's tests start it as a child process to watch what only a whole
// process shows: help, version and diagnostic texts, the streams they go to,
// the exit status, and the order in which the walk calls the handlers.
//
// Environment, read once at start:
//   ZTDEMO_SWITCHES    when set (to anything), registers one entry of every
//                      kind and prints one stdout line per handler call;
//                      otherwise the table holds only the built-in entries.
//   ZTDEMO_<Name>      assigns the program-information string <Name>
//                      (ProgramName, PackageName, ...) as a program entry
//                      does; an empty value assigns the empty string.
//   ZTDEMO_RUN_STATUS  the value Run returns (0 when unset).
#include <cstdlib>
#include <iostream>
#include <string>

#include "ztConsole.h"
#include "ztSysUtils.h"
#include "ztSystem.h"

namespace {

void AssignProgramInformation() {
  TztProgramInfo& Info = ztProcess().Info;
  const struct {
    const char* Variable;
    std::string* Target;
  } Table[] = {
      {"ZTDEMO_ProgramName", &Info.ProgramName},
      {"ZTDEMO_ProgramVersion", &Info.ProgramVersion},
      {"ZTDEMO_PackageName", &Info.PackageName},
      {"ZTDEMO_ProgramAuthor", &Info.ProgramAuthor},
      {"ZTDEMO_RightsNotice", &Info.RightsNotice},
      {"ZTDEMO_BugReportAddress", &Info.BugReportAddress},
      {"ZTDEMO_UsageArguments", &Info.UsageArguments},
      {"ZTDEMO_ProgramDescription", &Info.ProgramDescription},
      {"ZTDEMO_HelpTrailer", &Info.HelpTrailer},
  };
  for (const auto& Entry : Table)
    if (const char* Value = std::getenv(Entry.Variable)) *Entry.Target = Value;
}

class TDemoApp : public TztConsoleApplication {
 public:
  explicit TDemoApp(bool WithSwitches) : FTrace(WithSwitches) {
    if (const char* S = std::getenv("ZTDEMO_RUN_STATUS")) FRunStatus = std::atoi(S);
    if (!WithSwitches) return;

    AddBlankLine("Global1");
    TztApplicationSwitchData Comment;
    Comment.ShortName = "!Comment.Demo";
    Comment.HelpText = "Demo switches:";
    AddSwitchData(Comment);
    AddValueSwitch("r", "rate", PrintValue, false, "44100", "set the rate");
    AddValueSwitch("s", "size", PrintValue, true, "9", "set the size (9 when short)");
    AddSwitch("v", "verbose", PrintFlag, "enable verbose comments");
    AddSwitch("x", "", PrintFlag, "a short-only switch");
    AddOnOff("o", "on", "an on/off switch, on by default");
    AddOnOff("n", "off", "an on/off switch, off by default");
    AddOnOff("q", "", "an on/off switch without a default");
  }

  void HandleText(TztConsoleApplication& Sender, const std::string& Name, bool IsLong,
                  const std::string& Value) override {
    if (!FTrace) return TztConsoleApplication::HandleText(Sender, Name, IsLong, Value);
    std::cout << "text:" << Value << '\n';
  }
  void HandleNoArgs(TztConsoleApplication&, const std::string&, bool) override {
    if (FTrace) std::cout << "noargs\n";
  }
  void HandleDoneArgs(TztConsoleApplication&, const std::string&, bool) override {
    if (FTrace) std::cout << "doneargs\n";
  }
  int Run() override {
    if (FTrace) std::cout << "run\n";
    return FRunStatus;
  }

 private:
  static void PrintValue(TztConsoleApplication&, const std::string& Name, bool, const std::string& Value) {
    std::cout << "value:" << Name << ':' << Value << '\n';
  }
  static void PrintFlag(TztConsoleApplication&, const std::string& Name, bool IsLong) {
    std::cout << "flag:" << Name << ':' << IsLong << '\n';
  }

  void AddOnOff(const std::string& ShortName, const std::string& DefaultValue, const std::string& HelpText) {
    TztApplicationSwitchData D;
    D.ShortName = ShortName;
    D.HelpText = HelpText;
    D.DefaultValue = DefaultValue;
    D.Kind = skOnOff;
    D.OnOffHandler = [](TztConsoleApplication&, const std::string& Name, bool, TztSwitchState State) {
      std::cout << "onoff:" << Name << ':' << (State == ssOn ? "on" : State == ssOff ? "off" : "unknown") << '\n';
    };
    AddSwitchData(D);
  }

  bool FTrace;
  int FRunStatus = 0;
};

}  // namespace

int main(int argc, char** argv) {
  ztSetLocaleFromEnvironment();
  ztStartUp(argc, argv);
  AssignProgramInformation();
  TDemoApp App(std::getenv("ZTDEMO_SWITCHES") != nullptr);
  App.Prepare();
  App.Execute();
  return App.ExitStatus();
}
