// SPDX-License-Identifier: Apache-2.0
// ztConsole: the console application framework. TztConsoleApplication owns
// the switch table, walks the normalised argument list once, hands every
// argument to the handler of its table entry and turns the result of Run
// into the exit status. Plain arguments, the end of the walk and every
// command-line error are table entries too (pseudo-switches, names that
// begin with "!"), so subclasses change them by overriding handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "ztProcess.h"

class TztConsoleApplication;

enum TztSwitchKind : uint8_t { skFlag = 0, skOnOff = 1, skValue = 2 };
enum TztSwitchState : uint8_t { ssUnknown = 0, ssOff = 1, ssOn = 2 };

// Handler signatures. Sender is the application, Name the switch name as
// typed without dashes and suffix, IsLong whether it began with "--".
using TztFlagHandler = std::function<void(TztConsoleApplication& Sender, const std::string& Name, bool IsLong)>;
using TztOnOffHandler =
    std::function<void(TztConsoleApplication& Sender, const std::string& Name, bool IsLong, TztSwitchState State)>;
using TztValueHandler =
    std::function<void(TztConsoleApplication& Sender, const std::string& Name, bool IsLong, const std::string& Value)>;

// One entry of the switch table. Only the handler that matches Kind is used.
struct TztApplicationSwitchData {
  std::string ShortName;     // one letter; for a pseudo-switch its "!" name
  std::string LongName;      // without the leading "--"
  std::string HelpText;      // "internal" for the built-in pseudo-switches
  std::string DefaultValue;  // value for ShortOptional, state word for skOnOff
  bool ShortOptional = false;
  TztSwitchKind Kind = skFlag;
  TztFlagHandler FlagHandler;
  TztOnOffHandler OnOffHandler;
  TztValueHandler ValueHandler;
};

// Quit hands the exit status to ztProcess().ExitHook when one is set
// (ztProcess.h).

// What a throwing exit hook throws: a program run inside another (a test, a
// fuzzer, the exported entry of a tool) returns Status instead of ending the
// process. Not a std::exception, so no per-file handler swallows it.
struct TztQuit {
  int Status;
};
// The exit hook that throws TztQuit.
[[noreturn]] void ztThrowQuit(int Status);

class TztConsoleApplication {
 public:
  // Registers the built-in entries: "!Invalid", "!Unrecognized", "!Missing",
  // "!TextOnly", "!NoArgs", "!DoneArgs", then "--help" and "--version".
  TztConsoleApplication();
  virtual ~TztConsoleApplication();
  TztConsoleApplication(const TztConsoleApplication&) = delete;
  TztConsoleApplication& operator=(const TztConsoleApplication&) = delete;

  // The streams the program writes to: standard output (help, version, every
  // per-file line) and standard error (command-line errors). std::cout and
  // std::cerr unless the program was given others.
  std::ostream& Out() const { return *FOut; }
  std::ostream& Err() const { return *FErr; }
  void SetStreams(std::ostream& Out, std::ostream& Err);

  // Diagnostic output: the invocation name and Message, the explanation
  // line of ReportInvalid when there is one, the "Try" line, all on
  // standard error; then QuitWith(1).
  virtual void WriteError(const std::string& Message);
  virtual void HandleInvalid(TztConsoleApplication& Sender, const std::string& Name, bool IsLong,
                             const std::string& Value);
  virtual void HandleUnrecognized(TztConsoleApplication& Sender, const std::string& Name, bool IsLong,
                                  const std::string& Value);
  virtual void HandleMissing(TztConsoleApplication& Sender, const std::string& Name, bool IsLong,
                             const std::string& Value);
  // Plain arguments; here they are unrecognized options.
  virtual void HandleText(TztConsoleApplication& Sender, const std::string& Name, bool IsLong,
                          const std::string& Value);
  virtual void HandleBlank(TztConsoleApplication& Sender, const std::string& Name, bool IsLong);
  virtual void HandleNoArgs(TztConsoleApplication& Sender, const std::string& Name, bool IsLong);
  virtual void HandleDoneArgs(TztConsoleApplication& Sender, const std::string& Name, bool IsLong);
  // Help and version text on standard output, then Quit.
  virtual void ShowHelp(TztConsoleApplication& Sender, const std::string& Name, bool IsLong);
  virtual void ShowVersion(TztConsoleApplication& Sender, const std::string& Name, bool IsLong);
  // Hook before Execute; does nothing.
  virtual void Prepare();
  // ParseArguments, then Run; a non-zero result ends the process with it.
  virtual void Execute();
  // The program's work; returns the exit status.
  virtual int Run();
  // Written by ShowVersion between the blank line and the rights notice.
  virtual void WriteVersionNotice();

  // Table registration; each returns the new entry's position.
  int AddSwitchData(const TztApplicationSwitchData& Record);
  int AddSwitch(const std::string& ShortName, const std::string& LongName, TztFlagHandler Handler,
                const std::string& HelpText);
  int AddValueSwitch(const std::string& ShortName, const std::string& LongName, TztValueHandler Handler,
                     bool ShortOptional, const std::string& DefaultValue, const std::string& HelpText);
  int AddBlankLine(const std::string& Id);
  // First entry whose short (IsLong false) or long name equals Name exactly.
  bool FindSwitch(bool IsLong, const std::string& Name, TztApplicationSwitchData& Record) const;

  // Call the handler of the matching pseudo-switch; InternalError if missing.
  void ReportUnrecognized(const std::string& Text);
  void ReportMissing(const std::string& Text);
  void ReportInvalid(const std::string& Text);
  // The same, with Explanation written as a line of its own between the
  // diagnostic and the "Try" line.
  void ReportInvalid(const std::string& Text, const std::string& Explanation);
  void DispatchText(const std::string& Text);
  void DispatchNoArgs();
  void DispatchDoneArgs();
  // "<invocation name>: internal error" on standard error, then QuitWith(1).
  [[noreturn]] void InternalError();

  // Flush the program's streams and end the process with the exit status
  // (or hand it to the exit hook).
  [[noreturn]] void Quit();
  [[noreturn]] void QuitWith(int Status);

  // The walk over the normalised argument list.
  void ParseArguments();
  // The switch whose value handler is running, as typed in its long form
  // ("--rate"; "-r" for a switch without a long name); empty outside a
  // value handler called by ParseArguments.
  const std::string& ValueSwitch() const { return FValueSwitch; }

  const std::vector<TztApplicationSwitchData>& Switches() const { return FSwitches; }
  int ExitStatus() const { return FExitStatus; }

 private:
  void DispatchValue(const std::string& Pseudo, const std::string& Text);
  void DispatchFlag(const std::string& Pseudo);
  // Calls the value handler of table entry D with Value, ValueSwitch set.
  void CallValueHandler(const TztApplicationSwitchData& D, const std::string& Name, bool IsLong,
                        const std::string& Value);

  std::vector<TztApplicationSwitchData> FSwitches;  // registration order
  int FExitStatus = 0;
  std::string FValueSwitch;  // see ValueSwitch
  std::string FExplanation;  // the line WriteError adds, while ReportInvalid runs
  std::ostream* FOut;
  std::ostream* FErr;
};
