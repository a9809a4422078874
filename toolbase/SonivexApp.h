// SPDX-License-Identifier: Apache-2.0
// SonivexApp: TSonivexApp, the base class of the three tools. It collects
// the plain arguments as file names or patterns, expands them into existing
// files, walks the road of every file (open, name line, frame layout, the
// tool's step, the failure line), names the outputs and parses numeric
// switch values with range checks. A tool adds its switches, ProcessWave,
// and either a width policy (UseWidthPolicy) or its own SampleUse.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "CarriedMetadata.h"
#include "ExitStatus.h"
#include "FileRoad.h"
#include "LoudnessTarget.h"
#include "RunSafety.h"
#include "RunContext.h"
#include "ToolFigures.h"
#include "WaveReader.h"
#include "WaveWriter.h"
#include "WidthPolicy.h"
#include "ztConsole.h"

class TRunRecord;
class TToolPage;

// What names a program of the suite in its help and version texts.
struct TProgramIdentity {
  const char* Name;
  const char* Description;
};

// Sets the package identity (PackageName, CopyrightYear, CopyrightHolder,
// ProgramAuthor, BugReportAddress). Runs after ztStartUp, before the program
// entry assigns its own name and version.
void SonivexStartUp();

// The start-up sequence of every program: locale, normalised arguments
// (Args[0] is the program word; Args may be empty) and program information,
// package identity, then the program's own name, description and the
// suite's version.
void SonivexProgramStartUp(const std::vector<std::string>& Args, const TProgramIdentity& Identity);

class TSonivexApp : public TztConsoleApplication, public TFileRoad {
 public:
  // Registers the "!Blank.Global1" separator, -v/--verbose, --input-names,
  // --output-dir, --keep-metadata, --report, --dry-run, --jobs and
  // --salvage.
  TSonivexApp();
  ~TSonivexApp() override;

  // Plain arguments are collected as file names or patterns.
  void HandleText(TztConsoleApplication& Sender, const std::string& Name, bool IsLong,
                  const std::string& Value) override;
  // No argument at all: "- file name required" as a missing argument.
  void HandleNoArgs(TztConsoleApplication& Sender, const std::string& Name, bool IsLong) override;
  // After the walk: the collected names become the files they name (see
  // ExpandFiles). When the current directory cannot be determined, says so
  // on standard error and ends the program with status 1 instead, before
  // any file is touched.
  void HandleDoneArgs(TztConsoleApplication& Sender, const std::string& Name, bool IsLong) override;
  // The file loop: RunFile per file, one after another, or with --jobs
  // above 1 (and a way to make the jobs' apps) that many at a time, to the
  // same end (Jobs.h). A file that ends the run (see RunFile) ends the
  // loop. Returns the exit status of the outcomes (ExitStatus.h).
  int Run() override;

  // The road of one file (FileRoad.h): its record begun, ProcessFile, its
  // record ended. ProcessFile's 0 is a processed file, -1 a failed one;
  // anything else, or an escaping exception (as 1), ends the run with that
  // status.
  TFileOutcome RunFile(TFileState& File, TFileSeat& Seat) override;
  void GiveUpFile() override;
  std::string TakeLine() override;
  void StageLine(TRunContext& Main, size_t File) override;

  virtual void HandleRecurse(TztConsoleApplication& Sender, const std::string& Name, bool IsLong);
  virtual void HandleVerbose(TztConsoleApplication& Sender, const std::string& Name, bool IsLong);
  // --input-names: outputs take the name of their input.
  virtual void HandleInputNames(TztConsoleApplication& Sender, const std::string& Name, bool IsLong);
  // --output-dir: outputs are written into Value, which must be a
  // directory the program can create files in; otherwise a command-line
  // error naming it.
  virtual void HandleOutputDir(TztConsoleApplication& Sender, const std::string& Name, bool IsLong,
                               const std::string& Value);
  virtual void BeforeFiles();
  // The steps of one file, relative to the current directory: opens it
  // (chunk diagnostics on Out), writes the name line with " -- Corrupt"
  // when the header disagrees with the file, checks that the frames can be
  // addressed as SampleUse says, runs ProcessWave, and turns any failure
  // into the failure line (result -1) on standard output and the cause,
  // "<program>: <file>: <cause>", on standard error. 0 when the file was
  // processed.
  virtual int32_t ProcessFile(const std::string& FileName);
  virtual void AfterFiles(int32_t Result);

  // How the tool's outputs stand to its input's metadata: by default each
  // holds every channel, changed.
  virtual TMetadataPolicy MetadataPolicy() const;
  // --keep-metadata: outputs carry the input's metadata chunks.
  bool KeepMetadata() const { return FKeepMetadata; }

  // How the tool uses samples of Format's width: as its width policy says,
  // Processed for a tool without one.
  virtual TSampleUse SampleUse(const TWaveFormat& Format) const;
  // The width policy chosen with UseWidthPolicy; null when there is none.
  TWidthPolicy* Widths() const { return FWidths.get(); }
  // The tool's own step on an open input whose name line is written and
  // whose frames are addressable. Any failure is thrown; outputs that it
  // created and did not close are removed on the way out.
  virtual void ProcessWave(TWaveIO& Input, const std::string& FileName);

  // For the report (--report), after ProcessWave: what the tool tells about
  // the file of Format it has just processed; nothing unless it says so.
  virtual void ReportFigures(const TWaveFormat& Format, TToolFigures& Figures);
  // For the page of the run (--html): what the tool adds to it; none by
  // default.
  virtual const TToolPage* ToolPage() const;
  // For the progress line: how many times ProcessWave reads an input's data.
  virtual int InputPasses() const;
  // Whether the report measures the first output as it measures the input
  // (not for outputs that are copies of the input's channels).
  virtual bool MeasureOutputs() const;
  // For --jobs: the most outputs one of the run's files gets (each an open
  // descriptor while it is written).
  virtual size_t MostOutputsOfAFile();

  // The run this tool works in: made by SonivexMain and handed down; an
  // app used on its own makes one of its own on first use.
  TRunContext& Context();
  void SetContext(TRunContext& Context) { FContext = &Context; }

  // Replaces the collected names with the files FindFiles finds for them;
  // a name that matches nothing as a pattern but names an existing file
  // that is not a directory is that file. A name that gives no file is
  // said on standard error at once, "<program>: <name>: <cause>" (no such
  // file, a directory) or "<program>: '<pattern>': no file matches", and
  // makes the run end with status 1.
  void ExpandFiles();

  bool Verbose() const { return FVerbose; }
  void SetVerbose(bool Value) { FVerbose = Value; }
  // The number of the current file's outputs; between files, how many
  // files were processed.
  int64_t FileIndex() const { return FFile != nullptr ? FFile->Number : FProcessed; }
  bool UseOldName() const { return FUseOldName; }
  void SetUseOldName(bool Value) { FUseOldName = Value; }
  bool Recurse() const { return FRecurse; }
  void SetRecurse(bool Value) { FRecurse = Value; }
  // --report FILE: the record of the run goes to FILE; empty for none.
  const std::string& ReportPath() const { return FReportPath; }
  // --dry-run: every file is read and analysed, no output is written.
  bool DryRun() const { return FDryRun; }
  // --jobs N: files processed N at a time, 0 for one per processor; 1 by
  // default.
  int64_t Jobs() const { return FJobs; }
  // How a run of several jobs makes an app of the same program for each;
  // without one a run takes its files one after another.
  using TAppMaker = std::function<std::unique_ptr<TSonivexApp>()>;
  void SetAppMaker(TAppMaker Maker) { FAppMaker = std::move(Maker); }
  const std::vector<std::string>& Files() const { return FFiles; }
  // The directory outputs are written into, as given; empty for the
  // current directory.
  const std::string& OutputDir() const { return FOutputDir; }

  // The most --jobs takes.
  static constexpr int64_t kMaxJobs = 256;

  // Written after an input's name when its header disagrees with the file.
  static constexpr std::string_view kCorruptMark = " -- Corrupt";
  // The one line for a file that could not be processed, whatever went
  // wrong, on standard output; returns -1, the result that skips the file.
  int32_t ReportUnusableFile(const std::string& FileName);

  // The entry of the file list at FileIndex (empty when there is none).
  std::string FileName() const;
  // Base name for the current outputs: "waveout-" and the output index
  // zero-padded to (files div 10) + 1 digits, but no further than a name
  // with the longest ending still fits in 255 bytes; or with UseOldName the
  // name of the file being processed without directory and extension.
  std::string OutName() const;
  // Bytes of the longest ending the tool appends to OutName; by default
  // room for any ending of the suite.
  virtual size_t OutEndingLength() const;
  // The name of an output of the current file: OutName and Ending, inside
  // OutputDir when one is set; with UseOldName, OutName is cut where the
  // whole would not fit in a directory entry. With UseOldName, a name that an earlier file
  // of this run has written fails the file instead of replacing that
  // output.
  std::string OutputName(const std::string& Ending);

  // Value parsers: store the value read into V and report values that do
  // not convert or lie outside [Min, Max] as invalid argument usage. Called
  // from a switch's value handler, the report explains itself on a line of
  // its own, "<program>: --<switch> <value>: must be <range>": Range, or
  // "from <Min> to <Max>" when Range is empty (integers "a whole number
  // ...", times "... seconds").
  bool ParseInteger(const std::string& S, int64_t& V, int64_t Min, int64_t Max, const std::string& Range = "");
  bool ParseReal(const std::string& S, double& V, double Min, double Max, const std::string& Range = "");
  // A number with an optional "h", "m" or "s" suffix, in seconds.
  bool ParseTime(const std::string& S, double& V, double Min, double Max, const std::string& Range = "");

 protected:
  // The tool processes the forms Taken (with --all-widths, which this
  // registers, all but 16-bit integer PCM) and leaves others as Others
  // says; each file's note follows its ProcessWave.
  void UseWidthPolicy(std::initializer_list<TSampleForm> Taken, TSampleUse Others);
  // The tool's outputs of every channel can be brought to a loudness
  // (--loudness, --true-peak, which this registers).
  void UseLoudnessTarget();

  // The input of ProcessFile: read from a descriptor kept for it when an
  // output replaced it earlier in the run, else opened by name.
  std::unique_ptr<TWaveIO> OpenInput(const std::string& FileName);
  // A new output Name of the current file for DataBytes of samples in
  // Format (TWaveWriter::kUnknownSize when it cannot be said), carrying the
  // input's metadata with --keep-metadata; Channel is the input's channel
  // it holds alone, -1 when it holds all.
  std::unique_ptr<TWaveWriter> CreateOutput(const std::string& Name, const TWaveFormat& Format, int64_t DataBytes,
                                            int64_t Channel = -1);
  // The metadata of the file being processed (null outside ProcessWave).
  TCarriedMetadata* InputMetadata() { return FFile != nullptr ? FFile->Metadata.get() : nullptr; }

 private:
  // A road for one job of this run's --jobs: an app of the same program,
  // given the command line and the run's files, writing to Out and Err
  // within Context.
  std::unique_ptr<TFileRoad> MakeJobRoad(std::ostream& Out, std::ostream& Err, TRunContext& Context);
  // Says so and ends the program when the current directory is unknown.
  void RequireCurrentDir();
  // The line on standard error for an argument that gives no file.
  void ReportNoFile(const std::string& Name);
  // ReportInvalid of Reported, explained as "<switch> <Given>: must be
  // <Requirement>" inside a switch's value handler.
  void ReportInvalidValue(const std::string& Reported, const std::string& Given, const std::string& Requirement);
  // The run's record, when --report, --dry-run or the progress line asks
  // for one; says so and ends the program when the report cannot be made.
  void StartRecord();
  // Whether Path names a file an output of this run may be written to.
  bool IsOutputNameOfRun(const std::string& Path) const;
  void RecordProcessed(TWaveIO& Input);

  std::vector<std::string> FFiles;
  bool FHandedFiles = false;  // the files are those of the run this app is a job of
  // The file under way and the run it asks, set by RunFile.
  TFileState* FFile = nullptr;
  TFileSeat* FSeat = nullptr;
  int64_t FProcessed = 0;  // files processed so far
  bool FVerbose = false;
  bool FUseOldName = false;
  bool FRecurse = false;
  std::string FOutputDir;     // see OutputDir
  bool FNoFileGiven = false;  // an argument gave no file
  bool FSync = true;          // outputs reach the disk before they take their names
  bool FKeepMetadata = false;
  bool FSalvage = false;  // --salvage: a file cut short inside its data gives its whole frames
  TRunContext* FContext = nullptr;
  std::unique_ptr<TRunContext> FOwnContext;  // when none was handed down
  std::unique_ptr<TInputKeeper> FInputs;     // during Run
  std::unique_ptr<TWidthPolicy> FWidths;
  std::unique_ptr<TLoudnessTarget> FTarget;  // with UseLoudnessTarget
  std::vector<std::string> FArguments;    // the argument each entry of FFiles was found for
  std::string FReportPath;
  std::string FHtmlPath;
  bool FDryRun = false;
  std::unique_ptr<TRunRecord> FRecord;  // during Run, when needed
  int64_t FJobs = 1;
  TAppMaker FAppMaker;
};

// Why frames of Format cannot be addressed, in a user's words.
std::string FrameLayoutCause(const TWaveFormat& Format);

// Frames per block for tools that stream a file: a multiple of 128 frames,
// about 256 KiB (at least 128 frames). Large blocks go straight between the
// file and the buffer; no result depends on the block size.
int64_t StreamFrames(int64_t BlockAlign);

// Runs a program of the suite inside the calling process: the standard
// descriptors made safe, start-up from Args (the program word first), the
// run's context, a fresh TApp writing to Out and Err, its Prepare and
// Execute. Returns the
// exit status (ExitStatus.h): the run's, or where the program would end the
// process (help, version, a command-line error) that status; never 0 when
// Out lost text (reported on Err). Every program's main is this with
// std::cout and std::cerr.
template <class TApp>
int SonivexMain(const TProgramIdentity& Identity, const std::vector<std::string>& Args, std::ostream& Out,
                std::ostream& Err) {
  TRunTally Tally;
  if (!PrepareStandardStreams()) {
    Tally.Stopped = 1;
    return ExitStatus(Tally);
  }
  SonivexProgramStartUp(Args, Identity);
  TztProcess& Console = TRunContext::Process().Console;
  const TztExitHook OldHook = Console.ExitHook;
  Console.ExitHook = ztThrowQuit;
  TOutputWatch Watch(Out);
  try {
    TRunContext Context;
    TApp App;
    if constexpr (requires { App.SetContext(Context); }) App.SetContext(Context);
    if constexpr (std::is_base_of_v<TSonivexApp, TApp>) App.SetAppMaker([] { return std::make_unique<TApp>(); });
    App.SetStreams(Out, Err);
    App.Prepare();
    App.Execute();
    Tally.Stopped = App.ExitStatus();
  } catch (const TztQuit& Quit) {
    // The run's own status (Run's, from ExitStatus) comes this way too.
    Tally.Stopped = Quit.Status;
  }
  Console.ExitHook = OldHook;
  Tally.OutputLost = Watch.Finish(Err);
  return ExitStatus(Tally);
}

// Locale-independent conversions behind the parsers; false when the whole
// text is not a number of that kind.
bool TextToInteger(const std::string& S, int64_t& V);
bool TextToReal(const std::string& S, double& V);

// "%.2f" with the locale's decimal separator, as the help texts show values.
std::string FormatFixed2(double Value);
