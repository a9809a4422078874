// SPDX-License-Identifier: Apache-2.0
#include "SonivexApp.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string_view>

#include "Jobs.h"
#include "RunRecord.h"
#include "SonivexVersion.h"
#include "ztSysUtils.h"
#include "ztSystem.h"

namespace {

// The program's texts, kept with the process's state.
TztProgramInfo& ProgramInfo() { return TRunContext::Process().Console.Info; }

}  // namespace

void SonivexStartUp() {
  TztProgramInfo& Info = ProgramInfo();
  Info.PackageName = "sonivex";
  Info.CopyrightYear = "2004";
  Info.CopyrightHolder = "the sonivex developers";
  Info.ProgramAuthor = "the sonivex developers";
  // No address to report bugs to is published: the help text leaves the
  // line out rather than name one that reaches nobody.
  Info.BugReportAddress = "";
}

void SonivexProgramStartUp(const std::vector<std::string>& Args, const TProgramIdentity& Identity) {
  std::vector<const char*> Raw;
  for (const std::string& A : Args) Raw.push_back(A.c_str());
  Raw.push_back(nullptr);
  ztSetLocaleFromEnvironment();
  ztStartUp(static_cast<int>(Args.size()), Args.empty() ? nullptr : Raw.data());
  SonivexStartUp();
  TztProgramInfo& Info = ProgramInfo();
  Info.ProgramName = Identity.Name;
  Info.UsageArguments = "[file...]";
  Info.ProgramDescription = Identity.Description;
  Info.ProgramVersion = kSonivexVersion;
}

TSonivexApp::TSonivexApp() {
  AddBlankLine("Global1");
  AddSwitch(
      "v", "verbose", [this](TztConsoleApplication& S, const std::string& N, bool L) { HandleVerbose(S, N, L); },
      "enable verbose comments");
  AddSwitch(
      "", "input-names",
      [this](TztConsoleApplication& S, const std::string& N, bool L) { HandleInputNames(S, N, L); },
      "name outputs after their input files");
  AddValueSwitch(
      "", "output-dir",
      [this](TztConsoleApplication& S, const std::string& N, bool L, const std::string& V) {
        HandleOutputDir(S, N, L, V);
      },
      false, "", "write outputs into the directory given, not the current one");
  AddSwitch(
      "", "no-sync", [this](TztConsoleApplication&, const std::string&, bool) { FSync = false; },
      "do not wait for outputs to reach the disk (scratch work)");
  AddSwitch(
      "", "keep-metadata", [this](TztConsoleApplication&, const std::string&, bool) { FKeepMetadata = true; },
      "carry the input's metadata chunks to the outputs");
  AddValueSwitch(
      "", "report",
      [this](TztConsoleApplication&, const std::string&, bool, const std::string& V) {
        // "--report --output-dir out" forgot the report's name: a value
        // that looks like a switch is never taken for a file.
        if (!V.empty() && V[0] == '-')
          return ReportInvalidValue(V, V, "a file name (write ./" + V + " for a file of that name)");
        FReportPath = V;
      },
      false, "", "write a record of the run to the file given (JSON Lines)");
  AddValueSwitch(
      "", "html", [this](TztConsoleApplication&, const std::string&, bool, const std::string& V) { FHtmlPath = V; },
      false, "", "draw the run on a web page written to the file given");
  AddSwitch(
      "", "dry-run", [this](TztConsoleApplication&, const std::string&, bool) { FDryRun = true; },
      "read and analyse every file, write no output");
  AddValueSwitch(
      "", "jobs",
      [this](TztConsoleApplication&, const std::string&, bool, const std::string& V) {
        ParseInteger(V, FJobs, 0, kMaxJobs);
      },
      false, "1", "process N files at a time, [0..256] default 1 (0: one per core)");
  AddSwitch(
      "", "salvage", [this](TztConsoleApplication&, const std::string&, bool) { FSalvage = true; },
      "process the whole frames of a file cut short inside its data");
}

TSonivexApp::~TSonivexApp() = default;

void TSonivexApp::HandleText(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  FFiles.push_back(Value);
}

void TSonivexApp::HandleNoArgs(TztConsoleApplication&, const std::string&, bool) {
  ReportMissing("- file name required");
}

void TSonivexApp::HandleDoneArgs(TztConsoleApplication&, const std::string&, bool) {
  if (FTarget) FTarget->CheckSwitches(*this);
  // A job's app takes the files of the run it is a job of.
  if (FHandedFiles) return;
  RequireCurrentDir();
  ExpandFiles();
}

void TSonivexApp::RequireCurrentDir() {
  // Every name is made absolute against it: a guess would take other files.
  const int Error = CurrentDirError();
  if (Error == 0) return;
  Err() << InvocationBaseName() << ": cannot determine the current directory: " << PosixErrorText(Error) << '\n';
  QuitWith(1);
}

void TSonivexApp::HandleRecurse(TztConsoleApplication&, const std::string&, bool) { FRecurse = true; }
void TSonivexApp::HandleVerbose(TztConsoleApplication&, const std::string&, bool) { FVerbose = true; }
void TSonivexApp::HandleInputNames(TztConsoleApplication&, const std::string&, bool) { FUseOldName = true; }

void TSonivexApp::HandleOutputDir(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  // Checked before any file is read: a run whose outputs cannot be
  // created would fail every file.
  const int Error = DirectoryWriteError(Value);
  if (Error != 0) WriteError(": --output-dir " + Value + ": " + PosixErrorText(Error));
  FOutputDir = Value;
  // The folder checked is the one the outputs go into, whatever its name
  // comes to mean during the run.
  if (Context().KeepFolder(FOutputDir + (FOutputDir.empty() || FOutputDir.back() == '/' ? "" : "/")) < 0)
    WriteError(": --output-dir " + Value + ": " + PosixErrorText(errno));
}

void TSonivexApp::BeforeFiles() {}
void TSonivexApp::AfterFiles(int32_t) {}
TMetadataPolicy TSonivexApp::MetadataPolicy() const { return TMetadataPolicy(); }
TSampleUse TSonivexApp::SampleUse(const TWaveFormat& Format) const {
  return FWidths != nullptr ? FWidths->Use(Format) : TSampleUse::Processed;
}

void TSonivexApp::UseWidthPolicy(std::initializer_list<TSampleForm> Taken, TSampleUse Others) {
  FWidths = std::make_unique<TWidthPolicy>(Taken, Others);
  FWidths->AddSwitch(*this);
}
void TSonivexApp::UseLoudnessTarget() { FTarget = std::make_unique<TLoudnessTarget>(*this); }
void TSonivexApp::ProcessWave(TWaveIO&, const std::string&) {}
void TSonivexApp::ReportFigures(const TWaveFormat&, TToolFigures&) {}
int TSonivexApp::InputPasses() const { return 1; }
bool TSonivexApp::MeasureOutputs() const { return true; }
size_t TSonivexApp::MostOutputsOfAFile() { return 1; }

namespace {

// The seat of a file run on its own, outside a run: nothing written before
// it, nothing kept for it.
class TLooseSeat : public TFileSeat {
 public:
  bool WrittenEarlier(const TFileState&, const std::string&) override { return false; }
  void Processed(TFileState&) override {}
  int KeptInput(const TFileState&) override { return -1; }
  TInputKeeper* Inputs() override { return nullptr; }
};

// The seat of the files of a run taken one after another: an input kept
// for a file is handed over, and the names its outputs took are noted once
// it counts.
class TSerialSeat : public TFileSeat {
 public:
  explicit TSerialSeat(TInputKeeper& Inputs) : FInputs(Inputs) {}
  bool WrittenEarlier(const TFileState&, const std::string& Name) override {
    return std::find(FWritten.begin(), FWritten.end(), Name) != FWritten.end();
  }
  void Processed(TFileState&) override {}
  int KeptInput(const TFileState& File) override { return FInputs.Take(File.Index); }
  TInputKeeper* Inputs() override { return &FInputs; }
  void Counted(const TFileState& File) { FWritten.insert(FWritten.end(), File.Named.begin(), File.Named.end()); }

 private:
  TInputKeeper& FInputs;
  std::vector<std::string> FWritten;  // outputs of the files processed so far
};

// The file and seat an app works on while RunFile runs.
struct TOnFile {
  TFileState*& File;
  TFileSeat*& Seat;
  TOnFile(TFileState*& FileOf, TFileSeat*& SeatOf, TFileState& Now, TFileSeat& SeatNow) : File(FileOf), Seat(SeatOf) {
    File = &Now;
    Seat = &SeatNow;
  }
  ~TOnFile() {
    File = nullptr;
    Seat = nullptr;
  }
};

}  // namespace

TFileOutcome TSonivexApp::RunFile(TFileState& File, TFileSeat& Seat) {
  TOnFile On(FFile, FSeat, File, Seat);
  File.Outcome = TFileOutcome();
  if (FRecord) FRecord->BeginFile(File.Index, File.Name, File.Argument);
  int32_t Result = 0;
  try {
    Result = ProcessFile(File.Name);
  } catch (const TztQuit&) {
    throw;
  } catch (const TFileRetry&) {
    throw;
  } catch (...) {
    Result = 1;
  }
  TFileOutcome Outcome = std::move(File.Outcome);
  if (Result == -1) {
    Outcome.Status = TFileStatus::Failed;
  } else if (Result != 0) {
    Outcome.EndStatus = Result;
  }
  if (FRecord) FRecord->EndFile(!Outcome.Counts());
  return Outcome;
}

const TToolPage* TSonivexApp::ToolPage() const { return nullptr; }

void TSonivexApp::GiveUpFile() {
  if (FRecord) FRecord->EndFile(true);
}

std::string TSonivexApp::TakeLine() { return FRecord ? FRecord->TakeLine() : std::string(); }

void TSonivexApp::StageLine(TRunContext& Main, size_t File) {
  if (FRecord) FRecord->StageLine(Main, File);
}

int32_t TSonivexApp::ProcessFile(const std::string& FileName) {
  // Called on its own, outside a run: a file of its own.
  if (FFile == nullptr) {
    TFileState File;
    File.Name = FileName;
    TLooseSeat Seat;
    TOnFile On(FFile, FSeat, File, Seat);
    return ProcessFile(FileName);
  }
  bool CutShort = false;  // the input's data runs beyond the end of the file
  // The name as every message on standard error shows it: one line,
  // whatever bytes it holds.
  const std::string Shown = QuoteName(FileName);
  try {
    const std::unique_ptr<TWaveIO> Opened = OpenInput(FileName);
    TWaveIO& Input = *Opened;
    if (FRecord) FRecord->Opened(Input);
    Out() << FileName << (Input.Modified() ? kCorruptMark : "") << '\n';
    FFile->Metadata = std::make_unique<TCarriedMetadata>(Input, MetadataPolicy(),
                                                         ProgramInfo().ProgramName + " " + ProgramInfo().ProgramVersion,
                                                         FKeepMetadata);
    struct TForget {
      std::unique_ptr<TCarriedMetadata>& Metadata;
      ~TForget() { Metadata.reset(); }
    } Forget{FFile->Metadata};
    // Checked before any output exists: frames laid out otherwise would
    // have samples taken from the wrong places, or an output contradicting
    // its own header.
    const TWaveFormat& Format = Input.Format();
    if (!Format.FramesAddressable(SampleUse(Format)))
      throw TWaveError("inconsistent frame layout", FrameLayoutCause(Format));
    // A take that its recorder never finished: with --salvage the frames
    // it holds are processed; without, it fails when its data runs out.
    CutShort = Input.MissingDataBytes() > 0;
    const int64_t Missing = CutShort && FSalvage ? Input.Salvage() : 0;
    if (FWidths != nullptr) FWidths->BeginFile();
    if (FTarget) FTarget->BeginFile(Input, SampleUse(Format) == TSampleUse::Processed);
    ProcessWave(Input, FileName);
    // What follows never fails a file: the files after it need not wait.
    FSeat->Processed(*FFile);
    if (Missing > 0) {
      const int64_t Frames = Format.BlockAlign > 0 ? Input.DataSize() / Format.BlockAlign : 0;
      Out().flush();
      Err() << InvocationBaseName() << ": " << Shown << ": cut short: " << Missing
            << " bytes missing; the " << Frames << " whole frames present were processed" << '\n';
    }
    if (FWidths != nullptr) FWidths->WriteNotes(Out(), Err(), InvocationBaseName(), Shown, Format);
    if (FTarget) FTarget->WriteNote(Out(), Err(), InvocationBaseName(), Shown);
    // Notes on what the outputs leave out, after any of the tool's own.
    const std::vector<std::string> Notes = FFile->Metadata->Notes();
    if (!Notes.empty()) Out().flush();
    for (const std::string& Note : Notes)
      Err() << InvocationBaseName() << ": " << Shown << ": " << EscapeControls(Note) << '\n';
    if (SampleUse(Format) != TSampleUse::Processed) FFile->Outcome.Status = TFileStatus::Unprocessed;
    if (FRecord) RecordProcessed(Input);
    return 0;
  } catch (const std::exception& E) {
    const auto* Wave = dynamic_cast<const TWaveError*>(&E);
    const std::string Cause = Wave != nullptr                                 ? Wave->Cause()
                              : dynamic_cast<const std::bad_alloc*>(&E) != nullptr ? "out of memory"
                                                                                 : E.what();
    const std::string Hint =
        CutShort && !FSalvage && Cause.starts_with(kCutShortCause) ? std::string(" (try --salvage)") : std::string();
    const int32_t Result = ReportUnusableFile(FileName);
    Err() << InvocationBaseName() << ": " << Shown << ": " << EscapeControls(Cause) << Hint << '\n';
    FFile->Outcome.Status = TFileStatus::Failed;
    FFile->Outcome.Cause = Cause + Hint;
    if (FRecord) FRecord->Failed(Cause + Hint);
    return Result;
  }
}

std::string FrameLayoutCause(const TWaveFormat& Format) {
  return "frame layout does not match its format: " + std::to_string(Format.BlockAlign) + "-byte frames for " +
         std::to_string(Format.Channels) + (Format.Channels == 1 ? " channel" : " channels") + " of " +
         std::to_string(Format.BitsPerSample) + "-bit samples";
}

void TSonivexApp::ExpandFiles() {
  std::vector<std::string> Found, Arguments;
  for (const std::string& Pattern : FFiles) {
    if (FindFiles(Pattern, faAnyFile, false, FRecurse, false, Found) != 0) {
      Arguments.resize(Found.size(), Pattern);
      continue;
    }
    // A name such as "take[1].wav" is a pattern that does not match itself.
    if (NamesFile(Pattern))
      Found.push_back(AbsolutePath(Pattern));
    else
      ReportNoFile(Pattern);
    Arguments.resize(Found.size(), Pattern);
  }
  FFiles = std::move(Found);
  FArguments = std::move(Arguments);
}

void TSonivexApp::ReportNoFile(const std::string& Name) {
  // A name as the shell would have left it unexpanded is said the way
  // other programs say it; a pattern is quoted, as its characters are
  // part of what it says. Either stays on one line whatever bytes it holds.
  FNoFileGiven = true;
  const int Error = NameError(Name);
  const std::string Shown = QuoteName(Name);
  Err() << InvocationBaseName() << ": ";
  if (Error == EISDIR || (Error != 0 && !HasWildcards(Name)))
    Err() << Shown << ": " << PosixErrorText(Error) << '\n';
  else
    Err() << (Shown == Name ? "'" + Name + "'" : Shown) << ": no file matches" << '\n';
}

TRunContext& TSonivexApp::Context() {
  if (FContext == nullptr) {
    FOwnContext = std::make_unique<TRunContext>();
    FContext = FOwnContext.get();
  }
  return *FContext;
}

std::unique_ptr<TWaveIO> TSonivexApp::OpenInput(const std::string& FileName) {
  const int Kept = FSeat->KeptInput(*FFile);
  if (Kept >= 0) return std::make_unique<TWaveIO>(Context(), Kept, FileName, &Out());
  return std::make_unique<TWaveIO>(Context(), FileName, &Out());
}

std::unique_ptr<TWaveWriter> TSonivexApp::CreateOutput(const std::string& Name, const TWaveFormat& Format,
                                                       int64_t DataBytes, int64_t Channel) {
  // Inputs are only ever read: not even this run's outputs replace one.
  if (FSeat->Inputs() != nullptr && FSeat->Inputs()->IsInput(Name))
    throw TWaveError("output would replace an input", "output \"" + Name + "\" would replace an input of this run");
  TOutputMetadata Metadata;
  if (FFile->Metadata != nullptr) Metadata = FFile->Metadata->ForOutput(Format.Packed(), Channel, Name);
  std::unique_ptr<TWaveWriter> Output =
      FRecord ? FRecord->CreateOutput(Name, Format, DataBytes, std::move(Metadata))
              : std::make_unique<TWaveWriter>(Context(), Name, Format, DataBytes, std::move(Metadata));
  if (FTarget && Channel < 0) FTarget->Attach(*Output);
  return Output;
}

void TSonivexApp::StartRecord() {
  const bool Progress = TProgress::Wanted(Err());
  if (FReportPath.empty() && FHtmlPath.empty() && !FDryRun && !Progress) return;
  TRecordOptions Options{InvocationBaseName(), FReportPath, FDryRun, Progress, InputPasses(), MeasureOutputs(),
                         false, nullptr, FHtmlPath, ToolPage()};
  TRunInfo Run{ProgramInfo().ProgramName, ProgramInfo().ProgramVersion, {}, std::time(nullptr), FDryRun, FFiles.size()};
  for (int I = 1; I <= ArgumentCount(); ++I) Run.Arguments.push_back(Argument(I));
  try {
    if (!FReportPath.empty() && IsOutputNameOfRun(FReportPath))
      throw std::runtime_error("it is named like an output of this run");
    if (!FHtmlPath.empty() && IsOutputNameOfRun(FHtmlPath)) throw TPageError("it is named like an output of this run");
    FRecord = std::make_unique<TRunRecord>(Context(), Out(), Err(), Options, Run, FFiles);
  } catch (const TPageError& E) {
    Err() << InvocationBaseName() << ": cannot create page \"" << FHtmlPath << "\": " << E.what() << '\n';
    QuitWith(1);
  } catch (const std::runtime_error& E) {
    Err() << InvocationBaseName() << ": cannot create report \"" << FReportPath << "\": " << E.what() << '\n';
    QuitWith(1);
  }
}

bool TSonivexApp::IsOutputNameOfRun(const std::string& Path) const {
  // In the folder the outputs go to...
  const size_t Slash = Path.rfind('/');
  const std::string Dir = Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
  const std::string Base = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
  struct stat ReportDir, OutDir;
  if (stat(Dir.c_str(), &ReportDir) != 0 || stat(FOutputDir.empty() ? "." : FOutputDir.c_str(), &OutDir) != 0)
    return false;
  if (ReportDir.st_dev != OutDir.st_dev || ReportDir.st_ino != OutDir.st_ino) return false;
  // ...every output is named "<stem>-<ending>.wav": the stem is "waveout-"
  // and the file's number, or with --input-names the input's name without
  // its extension. The ending (a channel, a track name) is only known once
  // the file is read, so every ending counts.
  constexpr std::string_view kWav = ".wav";
  if (Base.size() < kWav.size() || Base.compare(Base.size() - kWav.size(), kWav.size(), kWav) != 0) return false;
  const std::string Name = Base.substr(0, Base.size() - kWav.size());
  if (!FUseOldName) {
    constexpr std::string_view kPrefix = "waveout-";
    if (Name.compare(0, kPrefix.size(), kPrefix) != 0) return false;
    size_t I = kPrefix.size();
    while (I < Name.size() && Name[I] >= '0' && Name[I] <= '9') ++I;
    return I > kPrefix.size() && I < Name.size() && Name[I] == '-';
  }
  for (const std::string& Input : FFiles) {
    std::string Stem = Input.substr(Input.rfind('/') + 1);
    const size_t Dot = Stem.rfind('.');
    if (Dot != std::string::npos) Stem.erase(Dot);
    if (Name.size() > Stem.size() && Name.compare(0, Stem.size(), Stem) == 0 && Name[Stem.size()] == '-') return true;
  }
  return false;
}

void TSonivexApp::RecordProcessed(TWaveIO& Input) {
  TToolFigures& Figures = FFile->Outcome.Figures;
  ReportFigures(Input.Format(), Figures);
  if (FTarget && FTarget->Asked()) Figures.Target = FTarget->Figures();
  FRecord->Processed(Input, Figures, FFile->Outcome.Status == TFileStatus::Unprocessed);
}

int64_t StreamFrames(int64_t BlockAlign) {
  constexpr int64_t kStreamBytes = 256 << 10;
  constexpr int64_t kGranule = 128;
  const int64_t Frames = kStreamBytes / BlockAlign / kGranule * kGranule;
  return Frames < kGranule ? kGranule : Frames;
}

std::unique_ptr<TFileRoad> TSonivexApp::MakeJobRoad(std::ostream& Out, std::ostream& Err, TRunContext& Context) {
  std::unique_ptr<TSonivexApp> App = FAppMaker();
  App->FHandedFiles = true;
  App->SetStreams(Out, Err);
  App->SetContext(Context);
  App->Prepare();
  App->ParseArguments();
  App->FFiles = FFiles;
  App->FArguments = FArguments;
  if (FRecord != nullptr && (FDryRun || !FReportPath.empty() || !FHtmlPath.empty())) {
    TRecordOptions Options{InvocationBaseName(), "",    FDryRun,       false, App->InputPasses(),
                           App->MeasureOutputs(), true, FRecord.get(), ""};
    TRunInfo Info{ProgramInfo().ProgramName, ProgramInfo().ProgramVersion, {}, 0, FDryRun, FFiles.size()};
    App->FRecord = std::make_unique<TRunRecord>(Context, Out, Err, Options, Info, FFiles);
  }
  App->BeforeFiles();
  return App;
}

int TSonivexApp::Run() {
  FProcessed = 0;
  // An output that replaces an input still to come leaves it readable.
  FInputs = std::make_unique<TInputKeeper>(FFiles);
  TRunContext& Shared = Context();
  // A dry run's outputs are scratch: nothing of them is kept.
  Shared.SetSyncOutputs(FSync && !FDryRun);
  Shared.SetReplaceHook([this](const std::string& Name) { FInputs->BeforeReplace(Name); });
  // Once a file's outputs have taken their names, its lines so far are
  // written out and its report line is staged: a run stopped from then on
  // lists them.
  Shared.SetPlacedHook([this, &Shared] {
    try {
      Out().flush();
      if (FFile != nullptr) StageLine(Shared, FFile->Index);
    } catch (...) {
      // Only what lists the outputs is lost: they stay in place.
    }
  });
  struct TUnhook {
    TRunContext& Shared;
    ~TUnhook() {
      Shared.SetReplaceHook(nullptr);
      Shared.SetPlacedHook(nullptr);
    }
  } Unhook{Shared};
  StartRecord();
  struct TEndRecord {
    std::unique_ptr<TRunRecord>& Record;
    ~TEndRecord() { Record.reset(); }
  } EndRecord{FRecord};
  BeforeFiles();
  TRunTally Tally;
  Tally.NoFile = FNoFileGiven;
  auto Done = [&](const TFileOutcome& Outcome) {
    Tally.Add(Outcome);
    if (Outcome.Counts()) ++FProcessed;
  };
  size_t Jobs = FAppMaker ? JobCount(FJobs, FFiles.size()) : 1;
  if (Jobs > 1) Jobs = JobsWithinDescriptors(Jobs, MostOutputsOfAFile());
  if (Jobs > 1) {
    const TJobSetting Setting{Out(),         Err(),   Shared,  FRecord.get(), FInputs.get(), FUseOldName,
                              FFiles,        FArguments,
                              [this](std::ostream& O, std::ostream& E, TRunContext& C) { return MakeJobRoad(O, E, C); }};
    TJobRun Run(Setting, Jobs);
    Run.Process(Done);
  } else {
    TSerialSeat Seat(*FInputs);
    for (size_t I = 0; I < FFiles.size() && !Tally.Ended(); ++I) {
      FInputs->SetCurrent(I);
      TFileState File;
      File.Index = I;
      File.Name = RelativeToCurrentDir(AbsolutePath(FFiles[I]));
      File.Argument = I < FArguments.size() ? FArguments[I] : FFiles[I];
      File.Number = FProcessed;
      const TFileOutcome Outcome = RunFile(File, Seat);
      if (Outcome.Counts()) Seat.Counted(File);
      Done(Outcome);
    }
  }
  if (FRecord && !FRecord->Finish()) Tally.RecordLost = true;
  FRecord.reset();
  const int Status = ::ExitStatus(Tally);
  AfterFiles(Status);
  FInputs.reset();
  return Status;
}

int32_t TSonivexApp::ReportUnusableFile(const std::string& FileName) {
  Out() << "FileName: " << FileName << " is not a wave file." << '\n';
  return -1;
}

std::string TSonivexApp::FileName() const {
  const int64_t Index = FileIndex();
  if (Index < 0 || static_cast<size_t>(Index) >= FFiles.size()) return std::string();
  return FFiles[static_cast<size_t>(Index)];
}

std::string TSonivexApp::OutName() const {
  if (FUseOldName) {
    // The file being processed: after a skipped file, FileName lags behind.
    std::string Name = FFile != nullptr ? FFile->Name : FileName();
    size_t Slash = Name.rfind('/');
    if (Slash != std::string::npos) Name.erase(0, Slash + 1);
    size_t Dot = Name.rfind('.');
    if (Dot != std::string::npos) Name.erase(Dot);
    return Name;
  }
  // A name longer than a directory entry takes could never be written: the
  // padding stops where the longest name of the run still fits.
  constexpr std::string_view kPrefix = "waveout-";
  constexpr size_t kNameMax = 255;
  const size_t Fixed = kPrefix.size() + OutEndingLength();
  const size_t Room = Fixed < kNameMax ? kNameMax - Fixed : 1;
  const size_t Width = std::min(FFiles.size() / 10 + 1, Room);
  return std::string(kPrefix) + ZeroPad(static_cast<int>(Width), FileIndex());
}

std::string TSonivexApp::OutputName(const std::string& Ending) {
  // What a file asks for is what a run of several jobs checks once the
  // files before it are decided (with numbered outputs, that any was asked
  // for is what counts).
  if (!FUseOldName) FFile->Asked.push_back(Ending);
  std::string Stem = OutName();
  // An input's name leaves no room for the ending when it is nearly as long
  // as a directory entry takes: the name is cut, at a character's start,
  // and the ending kept.
  constexpr size_t kNameMax = 255;
  if (FUseOldName && Stem.size() + Ending.size() > kNameMax) {
    size_t Keep = Ending.size() < kNameMax ? kNameMax - Ending.size() : 0;
    while (Keep > 0 && (static_cast<unsigned char>(Stem[Keep]) & 0xC0) == 0x80) --Keep;
    Stem.erase(Keep);
  }
  std::string Name = Stem + Ending;
  if (!FOutputDir.empty()) Name = FOutputDir + (FOutputDir.back() == '/' ? "" : "/") + Name;
  if (FUseOldName) {
    FFile->Asked.push_back(Name);
    if (FSeat->WrittenEarlier(*FFile, Name)) {
      FFile->Refused = static_cast<int64_t>(FFile->Asked.size()) - 1;
      throw TWaveError("output name already used", "output \"" + Name + "\" was written by an earlier file of this run");
    }
    FFile->Named.push_back(Name);
  }
  return Name;
}

// "-ch" and a channel number up to 65535, then ".wav": the longest ending
// of the suite.
size_t TSonivexApp::OutEndingLength() const { return std::string_view("-ch65535.wav").size(); }

// ---- value parsing ----

namespace {

size_t SkipBlanks(const std::string& S) {
  size_t I = 0;
  while (I < S.size() && (S[I] == ' ' || S[I] == '\t')) ++I;
  return I;
}

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

// A fixed bound as a rejected value's explanation shows it: the shortest
// decimal form, never with the locale's separator.
std::string PlainNumber(double Value) {
  char Buf[32];
  const std::to_chars_result R = std::to_chars(Buf, Buf + sizeof Buf, Value);
  return std::string(Buf, R.ptr);
}

std::string FromTo(const std::string& Min, const std::string& Max) { return "from " + Min + " to " + Max; }

}  // namespace

void TSonivexApp::ReportInvalidValue(const std::string& Reported, const std::string& Given,
                                     const std::string& Requirement) {
  if (ValueSwitch().empty()) return ReportInvalid(Reported);
  ReportInvalid(Reported, InvocationBaseName() + ": " + ValueSwitch() + " " + Given + ": must be " + Requirement);
}

bool TextToInteger(const std::string& S, int64_t& V) {
  size_t I = SkipBlanks(S);
  bool Negative = false;
  if (I < S.size() && (S[I] == '+' || S[I] == '-')) Negative = S[I++] == '-';
  int Base = 10;
  if (I < S.size() && S[I] == '$') {
    Base = 16;
    ++I;
  } else if (I + 1 < S.size() && S[I] == '0' && (S[I + 1] == 'x' || S[I + 1] == 'X')) {
    Base = 16;
    I += 2;
  }
  if (I >= S.size()) return false;
  uint64_t Magnitude = 0;
  const char* First = S.data() + I;
  const char* Last = S.data() + S.size();
  if (*First == '+' || *First == '-') return false;
  auto [End, Error] = std::from_chars(First, Last, Magnitude, Base);
  if (Error != std::errc() || End != Last) return false;
  const uint64_t Limit = Negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (Magnitude > Limit) return false;
  V = Negative ? static_cast<int64_t>(0 - Magnitude) : static_cast<int64_t>(Magnitude);
  return true;
}

bool TextToReal(const std::string& S, double& V) {
  size_t I = SkipBlanks(S);
  bool Negative = false;
  if (I < S.size() && (S[I] == '+' || S[I] == '-')) Negative = S[I++] == '-';
  // Accept exactly: digits, an optional "." with optional digits (at least
  // one digit in all), an optional exponent. Never the locale's separator.
  size_t Start = I, Digits = 0;
  while (I < S.size() && IsDigit(S[I])) ++I, ++Digits;
  if (I < S.size() && S[I] == '.') {
    ++I;
    while (I < S.size() && IsDigit(S[I])) ++I, ++Digits;
  }
  if (Digits == 0) return false;
  if (I < S.size() && (S[I] == 'e' || S[I] == 'E')) {
    ++I;
    if (I < S.size() && (S[I] == '+' || S[I] == '-')) ++I;
    size_t ExpDigits = 0;
    while (I < S.size() && IsDigit(S[I])) ++I, ++ExpDigits;
    if (ExpDigits == 0) return false;
  }
  if (I != S.size()) return false;
  double Magnitude = 0;
  auto [End, Error] = std::from_chars(S.data() + Start, S.data() + S.size(), Magnitude, std::chars_format::general);
  if (End != S.data() + S.size()) return false;
  if (Error == std::errc::result_out_of_range) return false;
  if (Error != std::errc()) return false;
  V = Negative ? -Magnitude : Magnitude;
  return true;
}

bool TSonivexApp::ParseInteger(const std::string& S, int64_t& V, int64_t Min, int64_t Max, const std::string& Range) {
  bool Ok = TextToInteger(S, V);
  if (!Ok) V = 0;
  if (Ok && Min <= V && V <= Max) return true;
  ReportInvalidValue(S, S,
                     "a whole number " + (Range.empty() ? FromTo(std::to_string(Min), std::to_string(Max)) : Range));
  return false;
}

bool TSonivexApp::ParseReal(const std::string& S, double& V, double Min, double Max, const std::string& Range) {
  bool Ok = TextToReal(S, V);
  if (!Ok) V = 0;
  if (Ok && Min <= V && V <= Max) return true;
  ReportInvalidValue(S, S, Range.empty() ? FromTo(PlainNumber(Min), PlainNumber(Max)) : Range);
  return false;
}

bool TSonivexApp::ParseTime(const std::string& S, double& V, double Min, double Max, const std::string& Range) {
  std::string Text = S;
  double Factor = 1;
  if (!Text.empty()) {
    switch (Text.back()) {
      case 'h': Factor = 3600; break;
      case 'm': Factor = 60; break;
      case 's': Factor = 1; break;
      default: Factor = 0; break;
    }
    if (Factor != 0)
      Text.pop_back();
    else
      Factor = 1;
  }
  double Number = 0;
  bool Ok = TextToReal(Text, Number);
  V = Ok ? Number * Factor : 0;
  if (Ok && Min <= V && V <= Max) return true;
  ReportInvalidValue(Text, S, Range.empty() ? FromTo(PlainNumber(Min), PlainNumber(Max)) + " seconds" : Range);
  return false;
}

std::string FormatFixed2(double Value) {
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%.2f", Value);
  return Buf;
}
