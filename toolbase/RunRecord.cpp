// SPDX-License-Identifier: Apache-2.0
#include "RunRecord.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "ChannelWeights.h"
#include "Measure.h"
#include "RunContext.h"
#include "RunSafety.h"
#include "SonivexVersion.h"
#include "Threads.h"
#include "WaveReader.h"
#include "WaveWriter.h"
#include "ztSysUtils.h"

namespace {

// The bytes of each file, for the progress line; 0 where it cannot be said.
std::vector<int64_t> SizesOf(const std::vector<std::string>& Files) {
  std::vector<int64_t> Sizes;
  for (const std::string& F : Files) {
    struct stat St;
    Sizes.push_back(stat(F.c_str(), &St) == 0 && S_ISREG(St.st_mode) ? static_cast<int64_t>(St.st_size) : 0);
  }
  return Sizes;
}

// Whether Path names one of Files (links followed).
bool IsOneOf(const std::string& Path, const std::vector<std::string>& Files) {
  struct stat Named, St;
  if (stat(Path.c_str(), &Named) != 0) return false;
  for (const std::string& F : Files)
    if (stat(F.c_str(), &St) == 0 && St.st_dev == Named.st_dev && St.st_ino == Named.st_ino) return true;
  return false;
}

// The lines Text holds, each without "<Program>: <File>: " in front.
std::vector<std::string> NotesOf(const std::string& Text, const std::string& Program, const std::string& File) {
  const std::string Prefix = Program + ": " + File + ": ";
  std::vector<std::string> Notes;
  size_t From = 0;
  while (From < Text.size()) {
    size_t End = Text.find('\n', From);
    if (End == std::string::npos) End = Text.size();
    std::string Line = Text.substr(From, End - From);
    if (Line.rfind(Prefix, 0) == 0) Line.erase(0, Prefix.size());
    if (!Line.empty()) Notes.push_back(Line);
    From = End + 1;
  }
  return Notes;
}

// The levels of the output at Path, read on a thread of its own while the
// input is measured: started with every signal blocked, as the run
// context wants of every thread but the program's own.
class TOutputMeasure {
 public:
  // Fd, when not -1, is the output open for reading (owned from here on).
  TOutputMeasure(TRunContext& Context, const std::string& Path, int Fd, const std::vector<double>& Weights) {
    try {
      FThread = StartQuietThread([this, &Context, Path, Fd, Weights] {
        try {
          const std::unique_ptr<TWaveIO> Output =
              Fd >= 0 ? std::make_unique<TWaveIO>(Context, Fd, Path) : std::make_unique<TWaveIO>(Context, Path);
          const TWaveFormat& Format = Output->Format();
          if (Measurable(Format))
            FLevels = Measure(*Output, {}, Weights,
                              SliceFramesOf(Output->DataSize() / Format.BlockAlign, Format.SamplesPerSec));
        } catch (...) {
          FError = std::current_exception();
        }
      });
    } catch (...) {
      FError = std::current_exception();
      if (Fd >= 0) close(Fd);
    }
  }
  ~TOutputMeasure() {
    if (FThread.joinable()) FThread.join();
  }
  // Waits for the levels; rethrows what stopped them.
  std::optional<TWaveLevels> Levels() {
    if (FThread.joinable()) FThread.join();
    if (FError) std::rethrow_exception(FError);
    return FLevels;
  }

 private:
  std::thread FThread;
  std::optional<TWaveLevels> FLevels;
  std::exception_ptr FError;
};

// "gainflux, clarifon or lanesplit": the programs whose reports a run may
// replace.
std::string SuitePrograms() {
  std::string Names;
  for (size_t I = 0; I < kSonivexPrograms.size(); ++I)
    Names += std::string(I == 0 ? "" : I + 1 == kSonivexPrograms.size() ? " or " : ", ") + kSonivexPrograms[I];
  return Names;
}

std::string MessageOf(const std::exception& E) {
  const auto* Wave = dynamic_cast<const TWaveError*>(&E);
  return Wave != nullptr ? Wave->Cause() : E.what();
}

}  // namespace

TRunRecord::TRunRecord(TRunContext& Context, std::ostream& Out, std::ostream& Err, const TRecordOptions& Options,
                       const TRunInfo& Run, const std::vector<std::string>& Files)
    : FContext(Context), FOut(Out), FErr(Err), FOptions(Options) {
  if (!Options.ReportPath.empty()) {
    // Inputs are only ever read: the report never truncates one.
    if (IsOneOf(Options.ReportPath, Files)) throw std::runtime_error("it is an input of this run");
    // Only an earlier report is replaced; a name given by mistake (a
    // recording the shell put after --report) is refused.
    struct stat St;
    if (stat(Options.ReportPath.c_str(), &St) == 0 && S_ISREG(St.st_mode) && !ReplaceableByReport(Options.ReportPath))
      throw std::runtime_error("it exists and is not a report of " + SuitePrograms());
    int Error = 0;
    FReport = TReportFile::Open(Options.ReportPath, Error);
    if (FReport == nullptr) throw std::runtime_error(PosixErrorText(Error));
    FReport->WriteLine(RunLine(Run));
  }
  if (!Options.HtmlPath.empty()) {
    try {
      FPage = std::make_unique<TRunPageFile>(Context, Options.HtmlPath, RunLine(Run), Files, Options.Page);
    } catch (const std::runtime_error& E) {
      throw TPageError(E.what());
    }
  }
  if (Options.DryRun) FDryRun = std::make_unique<TDryRun>(Context, Options.Owner ? Options.Owner->FDryRun.get() : nullptr);
  if (Options.Progress) {
    // The report's pass reads each input once more, and the first output.
    const int Reads = Options.ReadsPerByte + (Measuring() ? 1 + (Options.MeasureOutputs ? 1 : 0) : 0);
    FProgress = std::make_unique<TProgress>(Options.Program, SizesOf(Files), Reads);
  }
  std::mutex& Lock = FProgress ? FProgress->Lock() : FLock;
  if (FProgress) FOutTap = std::make_unique<TStreamTap>(Out, Lock, FProgress.get(), 0);
  if (FProgress || Measuring()) FErrTap = std::make_unique<TStreamTap>(Err, Lock, FProgress.get(), 1);
}

TRunRecord::~TRunRecord() {
  // The streams are given back before the line is cleared for the last time.
  FErrTap.reset();
  FOutTap.reset();
  FProgress.reset();
}

void TRunRecord::BeginFile(size_t Index, const std::string& Name, const std::string& Argument) {
  FFile = TFileReport();
  FIndex = Index;
  FFile.File = Name;
  FFile.Argument = Argument;
  FPaths.clear();
  if (FErrTap) FErrTap->StartCopy();
  if (FProgress) FProgress->BeginFile(Index, Name);
}

void TRunRecord::Opened(const TWaveIO& Input) {
  FFile.Format = Input.Format();
  FFile.Corrupt = Input.Modified();
  const int64_t Align = Input.Format().BlockAlign;
  FFile.Frames = Align > 0 && Input.DataSize() > 0 ? Input.DataSize() / Align : 0;
}

void TRunRecord::Processed(TWaveIO& Input, const TToolFigures& Figures, bool Unprocessed) {
  FFile.Status = Unprocessed ? TFileStatus::Unprocessed : TFileStatus::Processed;
  FFile.Figures = Figures;
  // A salvaged file counts the frames it held, not those its header named.
  FFile.Salvaged = Input.SalvagedBytes();
  if (FFile.Salvaged > 0) Opened(Input);
  if (!Measuring()) return;
  const std::vector<TValueBand>& Bands = Figures.Bands;
  // An output holds the input's channels but not its speaker names.
  const std::vector<double> Weights = ChannelWeights(Input);
  std::unique_ptr<TOutputMeasure> Output;
  if (FOptions.MeasureOutputs && !FPaths.empty())
    Output = std::make_unique<TOutputMeasure>(FContext, FPaths[0], FDryRun ? FDryRun->Reopen(0) : -1, Weights);
  try {
    if (Measurable(Input.Format()))
      FFile.Input = Measure(Input, Bands, Weights, SliceFramesOf(FFile.Frames, Input.Format().SamplesPerSec));
  } catch (const std::exception& E) {
    FFile.MeasureError = "input: " + MessageOf(E);
  }
  if (!Output) return;
  try {
    FFile.Output = Output->Levels();
  } catch (const std::exception& E) {
    FFile.MeasureError += (FFile.MeasureError.empty() ? "" : "; ") + ("output: " + MessageOf(E));
  }
}

void TRunRecord::Failed(const std::string& Cause) {
  FFile.Status = TFileStatus::Failed;
  FFile.Cause = Cause;
}

void TRunRecord::EndFile(bool Failed) {
  const std::string Notes = FErrTap ? FErrTap->TakeCopy() : std::string();
  // A file that stopped the run has said nothing of its own; a failed file
  // has no outputs.
  if (Failed) FFile.Status = TFileStatus::Failed;
  if (FFile.Status == TFileStatus::Failed) {
    FFile.Outputs.clear();
    FFile.Input.reset();
    FFile.Output.reset();
  }
  FFile.Notes = NotesOf(Notes, FOptions.Program, QuoteName(FFile.File));
  // The failure's cause is a field of its own.
  if (FFile.Status == TFileStatus::Failed && !FFile.Notes.empty() && FFile.Notes.back() == EscapeControls(FFile.Cause))
    FFile.Notes.pop_back();
  if (!Failed && FDryRun) {
    FOut.flush();
    for (const std::string& Name : FFile.Outputs)
      FErr << FOptions.Program << ": would write " << QuoteName(Name) << '\n';
  }
  if (Recording()) WriteReportLine();
  if (FOptions.KeepLines && FOptions.Owner != nullptr && FOptions.Owner->Recording()) FLine = FileLine(FFile);
  if (FDryRun) FDryRun->RemoveOutputs();
  if (FProgress) FProgress->EndFile();
}

void TRunRecord::WriteReportLine() {
  const std::string Line = FileLine(FFile);
  if (FReport) {
    if (FReport->SharesStandardOutput()) FOut.flush();
    // The line takes the place of the one staged for a stop: never both.
    TSignalHold Hold;
    FReport->WriteLine(Line);
    FContext.UnstageTexts(FIndex);
  }
  if (FPage) FPage->Add(Line);
}

TReportFile* TRunRecord::Report() const {
  if (FReport) return FReport.get();
  return FOptions.KeepLines && FOptions.Owner != nullptr ? FOptions.Owner->FReport.get() : nullptr;
}

void TRunRecord::StageLine(TRunContext& Main, size_t File) {
  TReportFile* To = Report();
  // A dry run's outputs are scratch: a stop leaves none of them.
  if (To == nullptr || FDryRun) return;
  TFileReport Stopped = FFile;
  if (Measuring()) Stopped.MeasureError = "the run was stopped before the levels were taken";
  Main.StageText(File, To->Fd(), FileLine(Stopped) + '\n');
}

std::string TRunRecord::TakeLine() {
  std::string Line;
  Line.swap(FLine);
  return Line;
}

void TRunRecord::ShowFile(size_t Index, const std::string& Name) {
  if (FProgress) {
    FProgress->EndFile();
    FProgress->BeginFile(Index, Name);
  }
}

void TRunRecord::WriteLine(const std::string& Line) {
  if (Line.empty()) return;
  if (FReport) {
    if (FReport->SharesStandardOutput()) FOut.flush();
    FReport->WriteLine(Line);
  }
}

void TRunRecord::DrawLine(const std::string& Line) {
  if (!Line.empty() && FPage) FPage->Add(Line);
}

bool TRunRecord::Finish() {
  bool Whole = true;
  if (FReport && FReport->Error() != 0) {
    FOut.flush();
    FErr << FOptions.Program << ": write error on report \"" << FReport->Path()
         << "\": " << PosixErrorText(FReport->Error()) << '\n';
    Whole = false;
  }
  if (FPage && !FPage->Error().empty()) {
    FOut.flush();
    FErr << FOptions.Program << ": " << FPage->Error() << '\n';
    Whole = false;
  }
  return Whole;
}

std::unique_ptr<TWaveWriter> TRunRecord::CreateOutput(const std::string& Name, const TWaveFormat& Format,
                                                      int64_t DataBytes, TOutputMetadata Metadata) {
  const std::string Path = FDryRun ? FDryRun->ScratchName(Name) : Name;
  auto Writer = std::make_unique<TWaveWriter>(FContext, Path, Format, DataBytes, std::move(Metadata), FDryRun != nullptr);
  // A scratch output is read back through a copy of its descriptor: the
  // first one, the output the report measures.
  if (FDryRun && FPaths.empty()) FDryRun->Keep(fcntl(Writer->Descriptor(), F_DUPFD_CLOEXEC, 0));
  FFile.Outputs.push_back(Name);
  FPaths.push_back(Path);
  return Writer;
}
