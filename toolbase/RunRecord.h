// SPDX-License-Identifier: Apache-2.0
// RunRecord: what a run keeps besides the tool's own work, when it is asked
// for: the report of every file (--report), outputs written out of sight
// (--dry-run) and the progress line on a terminal. TSonivexApp makes one
// for a run that needs it and tells it where each file stands; a run
// without any of them makes none, and nothing of this costs it anything.
//
// The report's levels are taken in a pass of their own once the tool is
// done with a file: the input is read again through the same TWaveIO and,
// where outputs are measured, the first output is read back on a second
// thread meanwhile.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "DryRun.h"
#include "Metadata.h"
#include "Progress.h"
#include "Report.h"
#include "RunPage.h"
#include "StreamTap.h"
#include "ToolFigures.h"
#include "WaveFormat.h"

class TRunContext;
class TRunRecord;
class TToolPage;
class TWaveIO;
class TWaveWriter;

struct TRecordOptions {
  std::string Program;     // as it names itself on standard error
  std::string ReportPath;  // empty: no report
  bool DryRun = false;
  bool Progress = false;
  int ReadsPerByte = 1;        // times the tool reads an input
  bool MeasureOutputs = true;  // the report measures the first output as well
  // The record of one job of a run of several (--jobs): each file's report
  // line is kept for TakeLine rather than written (the run writes them in
  // the order of the files), and a dry run's outputs go into the scratch
  // directory of the run's own record.
  bool KeepLines = false;
  TRunRecord* Owner = nullptr;
  std::string HtmlPath;  // empty: no page of the run
  const TToolPage* Page = nullptr;  // what the tool adds to the page
};

// The page of the run (--html) cannot be made; what() says why.
class TPageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TRunRecord {
 public:
  // Opens the report (when asked for) and writes its first line, and taps
  // Out and Err where the progress line or the report needs it. Throws
  // std::runtime_error, saying why, when the report cannot be created or
  // would replace one of Files.
  TRunRecord(TRunContext& Context, std::ostream& Out, std::ostream& Err, const TRecordOptions& Options,
             const TRunInfo& Run, const std::vector<std::string>& Files);
  ~TRunRecord();
  TRunRecord(const TRunRecord&) = delete;
  TRunRecord& operator=(const TRunRecord&) = delete;

  // File Index of the run, found for Argument, is processed under Name.
  void BeginFile(size_t Index, const std::string& Name, const std::string& Argument);
  // Its input is open.
  void Opened(const TWaveIO& Input);
  // The tool is done with it: Figures are what it says about the file;
  // Unprocessed when it left the samples as they were. Takes the levels for
  // the report; a failure to take them is noted in the report only.
  void Processed(TWaveIO& Input, const TToolFigures& Figures, bool Unprocessed);
  // It failed with Cause (as said on standard error).
  void Failed(const std::string& Cause);
  // The file loop is done with it; Failed when it does not count (it
  // failed, or stopped the run). Names the outputs a dry run would have
  // written, writes its report line and removes its dry-run outputs.
  void EndFile(bool Failed);
  // Says on Err that the report could not take every line; false then.
  bool Finish();

  // With KeepLines: the report line of the file that ended last (empty when
  // there is no report), handed over.
  std::string TakeLine();
  // The run's own record while its files are processed by jobs: File Index,
  // processed under Name, is the one whose lines are being written (for the
  // progress line), and Line is the report line of a file, written in turn
  // to the report (with the signals held) and then drawn on the page
  // (without them: the page is placed as outputs are, behind the output
  // folder's lock, which a job may hold while it waits for an earlier file
  // that waits for the signals).
  void ShowFile(size_t Index, const std::string& Name);
  void WriteLine(const std::string& Line);
  void DrawLine(const std::string& Line);

  // The current file's outputs have taken their names (File, its place in
  // the run): its report line, as far as it is known, is staged with Main,
  // the run's context, for a signal that ends the run before the line is
  // written.
  void StageLine(TRunContext& Main, size_t File);

  // A new output Name of the current file, carrying Metadata, as
  // TSonivexApp::CreateOutput makes it; under a scratch name in a dry run.
  std::unique_ptr<TWaveWriter> CreateOutput(const std::string& Name, const TWaveFormat& Format, int64_t DataBytes,
                                            TOutputMetadata Metadata);

 private:
  void WriteReportLine();
  // Whether the files' levels are taken: for a report of its own, or of
  // the run it is a job of.
  bool Recording() const { return FReport || FPage; }
  bool Measuring() const {
    return Recording() || (FOptions.KeepLines && FOptions.Owner != nullptr && FOptions.Owner->Recording());
  }

  TRunContext& FContext;
  std::ostream& FOut;
  std::ostream& FErr;
  TRecordOptions FOptions;
  std::unique_ptr<TReportFile> FReport;
  std::unique_ptr<TRunPageFile> FPage;
  std::unique_ptr<TDryRun> FDryRun;
  std::unique_ptr<TProgress> FProgress;
  std::mutex FLock;  // the streams' lock when there is no progress line
  std::unique_ptr<TStreamTap> FOutTap;
  std::unique_ptr<TStreamTap> FErrTap;

  // The report this record's lines go to, its own or its run's; null for none.
  TReportFile* Report() const;

  TFileReport FFile;                // the report of the current file
  size_t FIndex = 0;                // its place in the run
  std::string FLine;                // its line, with KeepLines
  std::vector<std::string> FPaths;  // where its outputs are written
};
