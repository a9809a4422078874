// SPDX-License-Identifier: Apache-2.0
// fuzz_args: argument normalisation and dispatch on arbitrary argument
// lists. The first byte picks the program (a framework-only program with
// switches of every kind, or one of the three tools) and whether the first
// argument is the program word; the rest, split at NUL bytes, is argv.
// File names are collected but never processed: only names without "/" are
// expanded, in the private working directory, which holds a few files.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "LanesplitApp.h"
#if SONIVEX_FUZZ_CLARIFON
#include "ClarifonApp.h"
#endif
#if SONIVEX_FUZZ_GAINFLUX
#include "GainfluxApp.h"
#endif
#include "ztSystem.h"

namespace {

// A framework program with a flag, an on/off switch, value switches with and
// without an optional short value, a comment and a blank line.
class TProbeApp : public TztConsoleApplication {
 public:
  TProbeApp() {
    auto Flag = [](TztConsoleApplication&, const std::string&, bool) {};
    auto Value = [](TztConsoleApplication&, const std::string&, bool, const std::string&) {};
    AddSwitch("a", "all", Flag, "a flag");
    AddSwitch("", "long-only", Flag, "long only");
    AddValueSwitch("o", "output", Value, true, "x", "optional short value");
    AddValueSwitch("n", "number", Value, false, "", "value");
    TztApplicationSwitchData OnOff;
    OnOff.ShortName = "x";
    OnOff.LongName = "extra";
    OnOff.DefaultValue = "on";
    OnOff.Kind = skOnOff;
    OnOff.OnOffHandler = [](TztConsoleApplication&, const std::string&, bool, TztSwitchState) {};
    AddSwitchData(OnOff);
    TztApplicationSwitchData Comment;
    Comment.ShortName = "!Comment.1";
    Comment.HelpText = "a comment line";
    AddSwitchData(Comment);
    AddBlankLine("Probe");
  }
  // Plain arguments are accepted, as a file-taking program does.
  void HandleText(TztConsoleApplication&, const std::string&, bool, const std::string&) override {}
};

// A tool whose file names stay names: expansion only for names that stay in
// the working directory, and no file is opened.
template <class TTool>
class TTamed : public TTool {
 public:
  void HandleDoneArgs(TztConsoleApplication& S, const std::string& N, bool L) override {
    for (const std::string& F : this->Files())
      if (F.find('/') != std::string::npos) return;
    TTool::HandleDoneArgs(S, N, L);
  }
  int32_t ProcessFile(const std::string&) override {
    if (this->OutName().rfind("waveout-", 0) != 0) fuzz::Fail("bad output name");
    return 0;
  }
};

void CheckResult(int Status, const std::string& Base) {
  const std::string Out = fuzz::CapturedOut(), Err = fuzz::CapturedErr();
  if (Status == 0) {
    if (!Err.empty()) fuzz::Fail("status 0 with text on standard error");
    if (!Out.empty() && Out.rfind("Usage: " + Base + " ", 0) != 0 && Out.rfind(Base, 0) != 0)
      fuzz::Fail("standard output is neither help nor version text");
    return;
  }
  if (Status != 1) fuzz::Fail("exit status " + std::to_string(Status));
  if (!Out.empty()) fuzz::Fail("status 1 with text on standard output");
  const std::string Try = "Try `" + Base + " --help' for more information.\n";
  const bool Diagnostic = Err.size() > Try.size() && Err.compare(Err.size() - Try.size(), Try.size(), Try) == 0;
  if (Diagnostic || Err == InvocationName() + ": internal error\n") return;
  // Otherwise names that gave no file, each said on a line of its own.
  if (Err.empty() || Err.back() != '\n') fuzz::Fail("status 1 without a diagnostic");
  // The program's name is printed as it was invoked and may itself hold a
  // line break, so each line's end is looked for after its prefix.
  for (size_t Start = 0; Start < Err.size(); Start = Err.find('\n', Start + Base.size() + 2) + 1)
    if (Err.compare(Start, Base.size() + 2, Base + ": ") != 0) fuzz::Fail("status 1 without a diagnostic");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::TWorkDirScope Scope;
  static bool Files = false;
  if (!Files) {
    Files = true;
    for (const char* Name : {"a.wav", "B.WAV", ".hidden.wav", "c d.wav"}) fuzz::WriteBytes(Name, Data, 0);
  }
  fuzz::ClearOutput();
  fuzz::TFuzzInput In(Data, Size);
  const uint8_t Choice = In.Byte();
  std::vector<std::string> Args;
  const char* Rest = reinterpret_cast<const char*>(In.Rest());
  const size_t Count = In.RestSize();
  for (size_t Start = 0;;) {
    size_t End = Start;
    while (End < Count && Rest[End] != '\0') ++End;
    Args.emplace_back(Rest + Start, End - Start);
    if (End >= Count) break;
    Start = End + 1;
  }
  // A report is created wherever its value points, outside the working
  // directory too: no run here asks for one.
  for (const std::string& A : Args)
    if (A == "--report" || A.rfind("--report=", 0) == 0) return 0;
  static const char* const kNames[] = {"probe", "lanesplit", "clarifon", "gainflux"};
  const int Program = Choice & 3;
  if ((Choice & 4) == 0) Args.insert(Args.begin(), std::string("./") + kNames[Program]);
  if (Args.size() == 1 && Args[0].empty() && Count == 0) Args.clear();  // no argument vector at all
  int Status = 0;
  switch (Program) {
    case 1: Status = fuzz::RunApp<TTamed<TLanesplitApp>>(TLanesplitApp::kIdentity, Args); break;
#if SONIVEX_FUZZ_CLARIFON
    case 2: Status = fuzz::RunApp<TTamed<TClarifonApp>>(TClarifonApp::kIdentity, Args); break;
#endif
#if SONIVEX_FUZZ_GAINFLUX
    case 3: Status = fuzz::RunApp<TTamed<TGainfluxApp>>(TGainfluxApp::kIdentity, Args); break;
#endif
    default: Status = fuzz::RunApp<TProbeApp>({"probe", "probe program."}, Args); break;
  }
  CheckResult(Status, InvocationBaseName());
  return 0;
}
