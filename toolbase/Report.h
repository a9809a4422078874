// SPDX-License-Identifier: Apache-2.0
// Report: the one adapter to nlohmann-json. The record of a run (--report
// FILE) is JSON Lines: a first line that describes the run, then one line
// per input file, written as that file ends. The lines are built here from
// plain values and written to the report file one whole line at a time,
// straight to its descriptor, so that a run that is killed leaves every
// line of the files it finished.
//
// Names (files, outputs, arguments) that are not valid UTF-8 are written
// with U+FFFD in place of each bad byte, and once more, as they are, in a
// field of the same name with "_bytes" appended: printable ASCII but for
// the backslash as it is, every other byte as \xNN (printf '%b' turns it
// back into the name). Messages only get the replacement characters.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Measure.h"
#include "ToolFigures.h"
#include "WaveFormat.h"

struct TRunInfo {
  std::string Program;
  std::string Version;
  std::vector<std::string> Arguments;  // as given, the program word left out
  std::time_t Started = 0;
  bool DryRun = false;
  size_t Files = 0;  // files the arguments named
};

enum class TFileStatus : uint8_t {
  Processed,    // the tool did its work on the samples
  Unprocessed,  // the samples were left as they were (Note says how)
  Failed,       // nothing was written (Cause says why)
};

struct TFileReport {
  std::string Argument;  // the argument the file was found for
  std::string File;      // the name the file was processed under
  TFileStatus Status = TFileStatus::Processed;
  std::vector<std::string> Notes;  // what was said on standard error, after "<program>: <file>: "
  std::string Cause;               // Failed: the cause said on standard error
  std::vector<std::string> Outputs;
  std::optional<TWaveFormat> Format;  // once the file was opened
  bool Corrupt = false;               // its header disagrees with the file
  int64_t Frames = 0;
  int64_t Salvaged = 0;  // bytes its data lacked, when it was processed with --salvage
  std::optional<TWaveLevels> Input;
  std::optional<TWaveLevels> Output;  // the first output, where outputs are measured
  TToolFigures Figures;
  std::string MeasureError;  // why the levels are missing, where they could not be read
};

// The lines, without their line feed.
std::string RunLine(const TRunInfo& Run);
std::string FileLine(const TFileReport& File);

// Whether Text is valid UTF-8, and the \xNN form of its bytes.
bool ValidUtf8(const std::string& Text);
std::string EscapedBytes(const std::string& Text);

// "2026-12-17T11:40:00Z".
std::string IsoUtc(std::time_t Time);

// Whether an existing regular file at Path may be replaced by a report: it
// is empty, or it begins with the run line of a report of one of the
// suite's programs (kSonivexPrograms). A recording, or any other file a user named by
// mistake, is never truncated.
bool ReplaceableByReport(const std::string& Path);

class TReportFile {
 public:
  // Creates or truncates Path (mode 0666 less the file-creation mask). A
  // path that names the file of standard output or standard error shares
  // that stream's position instead, so /dev/stdout works on a redirected
  // file too. Null with Error set when it cannot be opened.
  static std::unique_ptr<TReportFile> Open(const std::string& Path, int& Error);
  ~TReportFile();
  TReportFile(const TReportFile&) = delete;
  TReportFile& operator=(const TReportFile&) = delete;

  // Writes Line and a line feed. After the first failure nothing more is
  // written; Error() then gives its errno.
  void WriteLine(const std::string& Line);
  int Error() const { return FError; }
  const std::string& Path() const { return FPath; }
  int Fd() const { return FFd; }
  // The report goes where standard output goes (/dev/stdout, or the file
  // it is redirected to): what the program has written there must be
  // flushed before each line, to keep the order.
  bool SharesStandardOutput() const { return FSharesStdout; }

 private:
  TReportFile(int Fd, std::string Path, bool SharesStdout)
      : FFd(Fd), FPath(std::move(Path)), FSharesStdout(SharesStdout) {}
  int FFd;
  std::string FPath;
  bool FSharesStdout;
  int FError = 0;
};
