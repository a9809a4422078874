// SPDX-License-Identifier: Apache-2.0
#include "ztConsole.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "ztSystem.h"

namespace {

// Short names of the built-in pseudo-switches. Being longer than one character, they are left out
// of the ShowHelp listing, and DispatchValue and DispatchFlag find them by these names.
constexpr const char* kInvalid = "!Invalid";
constexpr const char* kUnrecognized = "!Unrecognized";
constexpr const char* kMissing = "!Missing";
constexpr const char* kTextOnly = "!TextOnly";
constexpr const char* kNoArgs = "!NoArgs";
constexpr const char* kDoneArgs = "!DoneArgs";
// Prefixes of layout entries. For a short name that begins with the first, ShowHelp prints an
// empty line. For one that begins with the second, it prints the entry's help text alone.
constexpr const char* kBlankPrefix = "!Blank.";
constexpr const char* kCommentPrefix = "!Comment.";

// True when S begins with Prefix. rfind from position 0 can only match there, so a later
// occurrence does not count, and an empty Prefix always matches.
bool StartsWith(const std::string& S, const std::string& Prefix) { return S.rfind(Prefix, 0) == 0; }

// Empties a text when the scope ends, also when a handler ends the program
// by throwing.
struct TClearOnExit {
  // Held by reference, so the application's own member is cleared. ReportInvalid and
  // CallValueHandler use it so that FExplanation and FValueSwitch hold their text only while the
  // handler runs.
  std::string& Text;
  ~TClearOnExit() { Text.clear(); }
};

}  // namespace

// The exit hook for a program run inside another. Quit calls the hook before std::exit, so
// throwing here unwinds out of Quit and the exit is never reached.
void ztThrowQuit(int Status) { throw TztQuit{Status}; }

// Registration order is fixed: the six pseudo-switches take positions 0 to 5, --help takes 6 and
// --version takes 7. The first switch a subclass adds is therefore at position 8.
TztConsoleApplication::TztConsoleApplication() : FOut(&std::cout), FErr(&std::cerr) {
  // Every handler calls through the virtual slot, so the override of the most
  // derived class is what runs.
  auto Value = [this](const char* Pseudo, void (TztConsoleApplication::*Method)(TztConsoleApplication&,
                                                                               const std::string&, bool,
                                                                               const std::string&)) {
    TztApplicationSwitchData D;
    D.ShortName = Pseudo;
    D.HelpText = "internal";
    // Value kind, so DispatchValue finds a ValueHandler here. The flag pseudo-switches below set
    // FlagHandler instead, for DispatchFlag.
    D.Kind = skValue;
    D.ValueHandler = [this, Method](TztConsoleApplication& S, const std::string& N, bool L, const std::string& V) {
      (this->*Method)(S, N, L, V);
    };
    AddSwitchData(D);
  };
  auto Flag = [this](const char* Pseudo,
                     void (TztConsoleApplication::*Method)(TztConsoleApplication&, const std::string&, bool)) {
    TztApplicationSwitchData D;
    D.ShortName = Pseudo;
    D.HelpText = "internal";
    D.Kind = skFlag;
    D.FlagHandler = [this, Method](TztConsoleApplication& S, const std::string& N, bool L) { (this->*Method)(S, N, L); };
    AddSwitchData(D);
  };
  Value(kInvalid, &TztConsoleApplication::HandleInvalid);
  Value(kUnrecognized, &TztConsoleApplication::HandleUnrecognized);
  Value(kMissing, &TztConsoleApplication::HandleMissing);
  Value(kTextOnly, &TztConsoleApplication::HandleText);
  Flag(kNoArgs, &TztConsoleApplication::HandleNoArgs);
  Flag(kDoneArgs, &TztConsoleApplication::HandleDoneArgs);
  // Long names only. Because the short name is empty, "-h" and "-V" find no entry and are reported
  // as unrecognized options.
  AddSwitch("", "help",
            [this](TztConsoleApplication& S, const std::string& N, bool L) { ShowHelp(S, N, L); },
            "display this help and exit");
  AddSwitch("", "version",
            [this](TztConsoleApplication& S, const std::string& N, bool L) { ShowVersion(S, N, L); },
            "output version information and exit");
}

TztConsoleApplication::~TztConsoleApplication() = default;

// Only the pointers change, so the given streams must outlive their use by the application. Quit
// flushes them along with std::cout and std::cerr.
void TztConsoleApplication::SetStreams(std::ostream& Out, std::ostream& Err) {
  FOut = &Out;
  FErr = &Err;
}

// The first line names the invocation as given (a whole path such as "/usr/bin/clarifon"), while
// the Try line uses only its base name. QuitWith(1) does not return, so the first error ends the
// program.
void TztConsoleApplication::WriteError(const std::string& Message) {
  Err() << InvocationName() << Message << '\n';
  if (!FExplanation.empty()) Err() << FExplanation << '\n';
  Err() << "Try `" << InvocationBaseName() << " --help' for more information." << '\n';
  QuitWith(1);
}

void TztConsoleApplication::HandleInvalid(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  WriteError(": invalid argument usage " + Value);
}

void TztConsoleApplication::HandleUnrecognized(TztConsoleApplication&, const std::string&, bool,
                                               const std::string& Value) {
  WriteError(": unrecognized option " + Value);
}

void TztConsoleApplication::HandleMissing(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  WriteError(": missing argument " + Value);
}

// Plain text is routed through the "!Unrecognized" entry. A program that accepts plain arguments
// has to override this handler.
void TztConsoleApplication::HandleText(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  ReportUnrecognized(Value);
}

// These do nothing by default. A blank-line entry typed as a switch is accepted silently, and the
// start and end of the walk write nothing unless overridden.
void TztConsoleApplication::HandleBlank(TztConsoleApplication&, const std::string&, bool) {}
void TztConsoleApplication::HandleNoArgs(TztConsoleApplication&, const std::string&, bool) {}
void TztConsoleApplication::HandleDoneArgs(TztConsoleApplication&, const std::string&, bool) {}

void TztConsoleApplication::ShowHelp(TztConsoleApplication&, const std::string&, bool) {
  std::ostream& Out = this->Out();
  const TztProgramInfo& Info = ztProcess().Info;
  Out << "Usage: " << InvocationBaseName() << ' ' << Info.UsageArguments << '\n';
  if (!Info.ProgramDescription.empty()) Out << Info.ProgramDescription << '\n';

  // W is the longest long name over every entry, pseudo-switches and blank-line entries included,
  // because this loop does not filter. A long blank-line Id therefore widens the column for all
  // switches.
  size_t W = 0;
  for (const TztApplicationSwitchData& D : FSwitches) W = std::max(W, D.LongName.size());

  bool FirstSwitch = true;
  for (const TztApplicationSwitchData& D : FSwitches) {
    if (StartsWith(D.ShortName, kBlankPrefix)) {
      Out << '\n';
    } else if (StartsWith(D.ShortName, kCommentPrefix)) {
      Out << D.HelpText << '\n';
    } else if (D.ShortName.size() > 1) {
      // a built-in pseudo-switch: not listed
    } else {
      // The empty line is written only once, before the first switch that is listed.
      if (FirstSwitch) Out << '\n';
      FirstSwitch = false;
      // The line is "  ", then "-x" or two spaces, then ", --name" or "  --name" padded to W+6.
      // With W 7 (from "version"), "  --help" is 8 characters and is padded to 13, so help texts
      // start at column 17.
      std::string Line = "  ";
      Line += D.ShortName.empty() ? "  " : "-" + D.ShortName;
      std::string Long;
      if (!D.LongName.empty()) Long = (D.ShortName.empty() ? "  --" : ", --") + D.LongName;
      if (W != 0 && Long.size() < W + 6) Long.append(W + 6 - Long.size(), ' ');
      Out << Line << Long << D.HelpText << '\n';
    }
  }
  if (!Info.HelpTrailer.empty()) Out << '\n' << Info.HelpTrailer << '\n';
  if (!Info.BugReportAddress.empty()) Out << '\n' << "Report bugs to <" << Info.BugReportAddress << ">" << '\n';
  Quit();
}

// The base name comes first, and ProgramName follows in quotes only when it differs. Empty
// package, version and author fields are left out, but the empty line and the rights notice are
// always written.
void TztConsoleApplication::ShowVersion(TztConsoleApplication&, const std::string&, bool) {
  std::ostream& Out = this->Out();
  const TztProgramInfo& Info = ztProcess().Info;
  std::string Base = InvocationBaseName();
  Out << Base;
  if (Base != Info.ProgramName) Out << " \"" << Info.ProgramName << '"';
  if (!Info.PackageName.empty()) Out << " (" << Info.PackageName << ")";
  if (!Info.ProgramVersion.empty()) Out << ' ' << Info.ProgramVersion;
  Out << '\n';
  if (!Info.ProgramAuthor.empty()) Out << "Written by " << Info.ProgramAuthor << "." << '\n';
  Out << '\n';
  WriteVersionNotice();
  Out << Info.RightsNotice << '\n';
  Quit();
}

// Default hooks: no notice, no preparation, and a Run that returns 0, so Execute returns normally.
void TztConsoleApplication::WriteVersionNotice() {}
void TztConsoleApplication::Prepare() {}
int TztConsoleApplication::Run() { return 0; }

// ParseArguments may already end the process (help, version, any error). A zero result from Run
// returns to the caller.
void TztConsoleApplication::Execute() {
  ParseArguments();
  int R = Run();
  if (R != 0) QuitWith(R);
}

// Appends without checking for duplicates. FindSwitch takes the first match, so a later entry with
// the same name is shadowed for lookup but is still listed by ShowHelp.
int TztConsoleApplication::AddSwitchData(const TztApplicationSwitchData& Record) {
  FSwitches.push_back(Record);
  return static_cast<int>(FSwitches.size()) - 1;
}

int TztConsoleApplication::AddSwitch(const std::string& ShortName, const std::string& LongName,
                                     TztFlagHandler Handler, const std::string& HelpText) {
  TztApplicationSwitchData D;
  D.ShortName = ShortName;
  D.LongName = LongName;
  D.HelpText = HelpText;
  D.Kind = skFlag;
  D.FlagHandler = std::move(Handler);
  return AddSwitchData(D);
}

int TztConsoleApplication::AddValueSwitch(const std::string& ShortName, const std::string& LongName,
                                          TztValueHandler Handler, bool ShortOptional,
                                          const std::string& DefaultValue, const std::string& HelpText) {
  TztApplicationSwitchData D;
  D.ShortName = ShortName;
  D.LongName = LongName;
  D.HelpText = HelpText;
  D.DefaultValue = DefaultValue;
  D.ShortOptional = ShortOptional;
  D.Kind = skValue;
  D.ValueHandler = std::move(Handler);
  return AddSwitchData(D);
}

// Both names are "!Blank." plus Id. ShowHelp prints an empty line for the entry, and typed as
// "--!Blank.Id" it runs HandleBlank.
int TztConsoleApplication::AddBlankLine(const std::string& Id) {
  std::string Name = kBlankPrefix + Id;
  return AddSwitch(
      Name, Name, [this](TztConsoleApplication& S, const std::string& N, bool L) { HandleBlank(S, N, L); },
      "Blank Line " + Id);
}

// A linear, case-sensitive search that copies the first match into Record. For an empty Name it
// finds the first entry with an empty name of that kind; for short names that is --help.
bool TztConsoleApplication::FindSwitch(bool IsLong, const std::string& Name, TztApplicationSwitchData& Record) const {
  for (const TztApplicationSwitchData& D : FSwitches) {
    if ((IsLong ? D.LongName : D.ShortName) == Name) {
      Record = D;
      return true;
    }
  }
  return false;
}

// Calls the pseudo-switch's value handler with an empty Name and IsLong false. If the entry is
// missing or its handler is empty, InternalError ends the program.
void TztConsoleApplication::DispatchValue(const std::string& Pseudo, const std::string& Text) {
  TztApplicationSwitchData D;
  if (!FindSwitch(false, Pseudo, D) || !D.ValueHandler) InternalError();
  D.ValueHandler(*this, std::string(), false, Text);
}

void TztConsoleApplication::DispatchFlag(const std::string& Pseudo) {
  TztApplicationSwitchData D;
  if (!FindSwitch(false, Pseudo, D) || !D.FlagHandler) InternalError();
  D.FlagHandler(*this, std::string(), false);
}

void TztConsoleApplication::ReportUnrecognized(const std::string& Text) { DispatchValue(kUnrecognized, Text); }
void TztConsoleApplication::ReportMissing(const std::string& Text) { DispatchValue(kMissing, Text); }
void TztConsoleApplication::ReportInvalid(const std::string& Text) { DispatchValue(kInvalid, Text); }
// WriteError reads FExplanation during the dispatch. Clear empties it when this scope ends, also
// when the exit hook throws, so a later diagnostic carries no stale line.
void TztConsoleApplication::ReportInvalid(const std::string& Text, const std::string& Explanation) {
  FExplanation = Explanation;
  TClearOnExit Clear{FExplanation};
  DispatchValue(kInvalid, Text);
}
void TztConsoleApplication::DispatchText(const std::string& Text) { DispatchValue(kTextOnly, Text); }
void TztConsoleApplication::DispatchNoArgs() { DispatchFlag(kNoArgs); }
void TztConsoleApplication::DispatchDoneArgs() { DispatchFlag(kDoneArgs); }

void TztConsoleApplication::InternalError() {
  Err() << InvocationName() << ": internal error" << '\n';
  QuitWith(1);
}

// Flushes the configured streams, the standard streams and every C stdio output stream before the
// hook or std::exit runs. std::exit skips the destructors of local objects, and a throwing hook
// never reaches it.
void TztConsoleApplication::Quit() {
  FOut->flush();
  FErr->flush();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  if (const TztExitHook Hook = ztProcess().ExitHook) Hook(FExitStatus);
  std::exit(FExitStatus);
}

void TztConsoleApplication::QuitWith(int Status) {
  FExitStatus = Status;
  Quit();
}

// An entry registered with a null handler is accepted and ignored. The long form is preferred, so
// "-r" of a switch also named "rate" reads "--rate" while its handler runs.
void TztConsoleApplication::CallValueHandler(const TztApplicationSwitchData& D, const std::string& Name, bool IsLong,
                                             const std::string& Value) {
  if (!D.ValueHandler) return;
  FValueSwitch = D.LongName.empty() ? "-" + D.ShortName : "--" + D.LongName;
  TClearOnExit Clear{FValueSwitch};
  D.ValueHandler(*this, Name, IsLong, Value);
}

// Arguments are numbered from 1 to ArgumentCount inclusive. With none, the no-args handler runs,
// the loop is skipped, and the done-args handler still runs.
void TztConsoleApplication::ParseArguments() {
  if (ArgumentCount() == 0) DispatchNoArgs();
  for (int I = 1; I <= ArgumentCount(); ++I) {
    std::string A = Argument(I);
    // EndOfSwitches gives the position of the "--" that ends the switches. The tests show that a
    // "--" taken as a value, or split off a cluster, is not that position.
    if (I == EndOfSwitches()) {
      // "--": whatever follows is a plain argument, also when it begins
      // with "-".
      while (++I <= ArgumentCount()) DispatchText(Argument(I));
      break;
    }
    const size_t Equals = A.find('=');
    // This test comes before the suffix is stripped, so "--rate=-5-" passes "-5-" whole. For
    // "--=1" the name is empty, so it is reported as unrecognized.
    if (StartsWith(A, "--") && Equals != std::string::npos) {
      // "--name=value": the value is the rest of the argument, whatever it
      // ends with. Only a switch that takes a value takes one this way; for
      // any other the whole argument is an unrecognized option, as it is
      // with a "+" or "-" behind a flag.
      const std::string Name = A.substr(2, Equals - 2);
      TztApplicationSwitchData D;
      if (!Name.empty() && FindSwitch(true, Name, D) && D.Kind == skValue)
        CallValueHandler(D, Name, true, A.substr(Equals + 1));
      else
        ReportUnrecognized(A);
      continue;
    }
    std::string Prefix, Suffix;
    // A trailing "+" or "-" is set aside as an on/off suffix. For "-" alone, A becomes empty,
    // fails the dash test below and is dispatched as the text "-", since Prefix is still empty
    // there.
    if (!A.empty() && (A.back() == '+' || A.back() == '-')) {
      Suffix = A.substr(A.size() - 1);
      A.pop_back();
    }
    if (!StartsWith(A, "-")) {
      DispatchText(Prefix + A + Suffix);
      continue;
    }
    bool IsLong = StartsWith(A, "--");
    Prefix = IsLong ? "--" : "-";
    A.erase(0, Prefix.size());
    TztApplicationSwitchData D;
    // Trace for an argument "--" that reaches this point: its suffix "-" is set aside and the rest
    // "-" counts as short. That leaves an empty name, which matches --help, and the flag branch
    // reports "--" as unrecognized.
    if (!FindSwitch(IsLong, A, D)) {
      ReportUnrecognized(Prefix + A + Suffix);
      continue;
    }
    switch (D.Kind) {
      case skFlag:
        if (!Suffix.empty())
          ReportUnrecognized(Prefix + A + Suffix);
        else if (D.FlagHandler)
          D.FlagHandler(*this, A, IsLong);
        break;
      case skOnOff: {
        // Without a suffix, the entry's DefaultValue decides. "+" or "on" gives ssOn and "-" or
        // "off" gives ssOff; any other word, an empty default included, makes the switch
        // unrecognized.
        const std::string& W = Suffix.empty() ? D.DefaultValue : Suffix;
        TztSwitchState State = ssUnknown;
        if (W == "+" || W == "on") State = ssOn;
        if (W == "-" || W == "off") State = ssOff;
        if (State == ssUnknown)
          ReportUnrecognized(Prefix + A);
        else if (D.OnOffHandler)
          D.OnOffHandler(*this, A, IsLong, State);
        break;
      }
      case skValue:
        if (!Suffix.empty()) {
          ReportUnrecognized(Prefix + A + Suffix);
        } else if (!IsLong && D.ShortOptional) {
          CallValueHandler(D, A, false, D.DefaultValue);
        } else if (I == ArgumentCount()) {
          ReportMissing(Prefix + A);
        } else {
          std::string Value = Argument(++I);
          if (IsLong) I += NegativeNumberAt(I, Value);
          CallValueHandler(D, A, IsLong, Value);
        }
        break;
      default:
        break;  // an unknown kind: the argument is ignored
    }
  }
  // Also reached after the "--" loop breaks, but never reached once a handler has quit.
  DispatchDoneArgs();
}
