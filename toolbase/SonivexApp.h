// SonivexApp: TSonivexApp, the base class of the three tools. It collects
// the plain arguments as file names or patterns, expands them into existing
// files, runs the tool's ProcessFile once per file, names the outputs and
// parses numeric switch values with range checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ztConsole.h"

// Sets the package identity (PackageName, CopyrightYear, CopyrightHolder,
// ProgramAuthor, BugReportAddress). Runs after ztStartUp, before the program
// entry assigns its own name and version.
void SonivexStartUp();

// The start-up sequence of every program: locale, normalised arguments and
// program information, package identity, then the entry's own texts.
void SonivexProgramStartUp(int argc, const char* const* argv, const char* Name, const char* Description,
                           const char* Version);

class TSonivexApp : public TztConsoleApplication {
 public:
  // Registers the "!Blank.Global1" separator and -v/--verbose.
  TSonivexApp();
  ~TSonivexApp() override;

  // Plain arguments are collected as file names or patterns.
  void HandleText(TztConsoleApplication& Sender, const std::string& Name, bool IsLong,
                  const std::string& Value) override;
  // No argument at all: "- file name required" as a missing argument.
  void HandleNoArgs(TztConsoleApplication& Sender, const std::string& Name, bool IsLong) override;
  // After the walk: the collected names become the files they name.
  void HandleDoneArgs(TztConsoleApplication& Sender, const std::string& Name, bool IsLong) override;
  // The file loop: ProcessFile per file; 0 counts the file, -1 skips it,
  // anything else (or an escaping exception, as 1) ends the loop.
  int Run() override;

  virtual void HandleRecurse(TztConsoleApplication& Sender, const std::string& Name, bool IsLong);
  virtual void HandleVerbose(TztConsoleApplication& Sender, const std::string& Name, bool IsLong);
  virtual void BeforeFiles();
  // The per-file operation; FileName is relative to the current directory.
  virtual int32_t ProcessFile(const std::string& FileName);
  virtual void AfterFiles(int32_t Result);

  // Replaces the collected names with the files FindFiles finds for them.
  void ExpandFiles();

  bool Verbose() const { return FVerbose; }
  void SetVerbose(bool Value) { FVerbose = Value; }
  int64_t FileIndex() const { return FFileIndex; }
  bool UseOldName() const { return FUseOldName; }
  void SetUseOldName(bool Value) { FUseOldName = Value; }
  bool Recurse() const { return FRecurse; }
  void SetRecurse(bool Value) { FRecurse = Value; }
  const std::vector<std::string>& Files() const { return FFiles; }

  // Written after an input's name when its header disagrees with the file.
  static constexpr std::string_view kCorruptMark = " -- Corrupt";
  // The one line for a file that could not be processed, whatever went
  // wrong, on standard output; returns -1, the result that skips the file.
  int32_t ReportUnusableFile(const std::string& FileName);

  // The entry of the file list at FileIndex (empty when there is none).
  std::string FileName() const;
  // Base name for the current outputs: "waveout-" and the output index
  // zero-padded to (files div 10) + 1 digits, or with UseOldName the input's
  // name without directory and extension.
  std::string OutName() const;

  // Value parsers: store the value read into V and report values that do
  // not convert or lie outside [Min, Max] as invalid argument usage.
  bool ParseInteger(const std::string& S, int64_t& V, int64_t Min, int64_t Max);
  bool ParseReal(const std::string& S, double& V, double Min, double Max);
  // A number with an optional "h", "m" or "s" suffix, in seconds.
  bool ParseTime(const std::string& S, double& V, double Min, double Max);

 private:
  std::vector<std::string> FFiles;
  bool FVerbose = false;
  int64_t FFileIndex = 0;
  bool FUseOldName = false;
  bool FRecurse = false;
};

// Locale-independent conversions behind the parsers; false when the whole
// text is not a number of that kind.
bool TextToInteger(const std::string& S, int64_t& V);
bool TextToReal(const std::string& S, double& V);

// "%.2f" with the locale's decimal separator, as the help texts show values.
std::string FormatFixed2(double Value);
