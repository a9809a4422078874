// SPDX-License-Identifier: Apache-2.0
#include "Jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <thread>

#include "RunContext.h"
#include "RunRecord.h"
#include "RunSafety.h"
#include "SonivexApp.h"
#include "ztSysUtils.h"
#include "ztSystem.h"

namespace {

// Thrown through the tool's step (it is no std::exception, which the file's
// road would take for a failure) when the file must be processed again, or
// given up because an earlier file ended the run. Its outputs are abandoned
// on the way out.
struct TAgain {};
struct TGiveUp {};

}  // namespace

size_t JobCount(int64_t Asked, size_t Files) {
  size_t Jobs = static_cast<size_t>(std::max<int64_t>(Asked, 0));
  if (Asked == 0) {
    cpu_set_t Set;
    CPU_ZERO(&Set);
    const int Count = sched_getaffinity(0, sizeof Set, &Set) == 0 ? CPU_COUNT(&Set) : 0;
    Jobs = Count > 0 ? static_cast<size_t>(Count) : std::max(1U, std::thread::hardware_concurrency());
  }
  return std::min(Jobs, Files);
}

namespace {

// The descriptors the process has open, counted in /proc, or one by one up
// to Limit where /proc cannot be read.
size_t OpenDescriptors(size_t Limit) {
  if (DIR* Dir = opendir("/proc/self/fd")) {
    size_t Count = 0;
    while (const dirent* Entry = readdir(Dir))
      if (Entry->d_name[0] != '.') ++Count;
    closedir(Dir);
    return Count > 0 ? Count - 1 : 0;  // less the one reading the list
  }
  size_t Count = 0;
  for (size_t Fd = 0; Fd < Limit; ++Fd)
    if (fcntl(static_cast<int>(Fd), F_GETFD) != -1) ++Count;
  return Count;
}

}  // namespace

size_t JobsWithinDescriptors(size_t Jobs, size_t Outputs) {
  rlimit Limit;
  if (Jobs <= 1 || getrlimit(RLIMIT_NOFILE, &Limit) != 0 || Limit.rlim_cur == RLIM_INFINITY) return Jobs;
  const size_t Cap = static_cast<size_t>(std::min<rlim_t>(Limit.rlim_cur, SIZE_MAX / 2));
  // The program's own thread may open one more (the progress line reads
  // /proc), and the run keeps one input more for each job at most.
  const size_t Held = OpenDescriptors(Cap) + 2;
  // The input, its kept copy, the folder placed into and its lock, an
  // output measured for the report, a scratch file.
  constexpr size_t kBesideOutputs = 6;
  const size_t PerJob = Outputs + kBesideOutputs;
  const size_t Room = Cap > Held ? Cap - Held : 0;
  return std::clamp<size_t>(Room / PerJob, 1, Jobs);
}

// What a job's streams write: kept, stream by stream, in the order written,
// with the flushes among it.
class TTextLog : public std::streambuf {
 public:
  TTextLog(std::vector<std::pair<int, std::string>>& Log, int Stream) : FLog(Log), FStream(Stream) {}

 protected:
  int overflow(int C) override {
    if (traits_type::eq_int_type(C, traits_type::eof())) return traits_type::not_eof(C);
    const char Ch = traits_type::to_char_type(C);
    Append(&Ch, 1);
    return C;
  }
  std::streamsize xsputn(const char* S, std::streamsize N) override {
    Append(S, static_cast<size_t>(N));
    return N;
  }
  int sync() override {
    FLog.emplace_back(FStream + kFlush, std::string());
    return 0;
  }

 public:
  static constexpr int kFlush = 2;  // added to the stream's number: a flush of it

 private:
  void Append(const char* S, size_t N) {
    // Text follows on text of the same stream in one piece.
    if (FLog.empty() || FLog.back().first != FStream) FLog.emplace_back(FStream, std::string());
    FLog.back().second.append(S, N);
  }
  std::vector<std::pair<int, std::string>>& FLog;
  int FStream;
};

class TJobRun::TJob {
 public:
  TJob(TJobRun& Run, TSonivexApp& Main)
      : FRun(Run), FOutLog(FLog, 0), FErrLog(FLog, 1), FOut(&FOutLog), FErr(&FErrLog) {
    // The same formatting as the run's own streams, without their ties:
    // tied streams are flushed when the text is written out in order.
    FOut.copyfmt(Main.Out());
    FErr.copyfmt(Main.Err());
    FOut.tie(nullptr);
    FErr.tie(nullptr);
    TRunContext& Shared = Main.Context();
    FContext.SetOutputWays(Shared.UnnamedAllowed(), Shared.ExchangeAllowed());
    FContext.ShareFolders(Shared);
    FContext.SetSyncOutputs(Shared.SyncOutputs());
    FContext.SetReplaceHook(Shared.ReplaceHook());
    FContext.SetPlaceGate([this] {
      if (!FSettled) FRun.Settle(*this);
    });
    FContext.SetPlacedHook([this] {
      try {
        FRun.Placed(*this);
      } catch (...) {
        // Only what lists the outputs is lost: they stay in place.
      }
    });
    App = Main.FAppMaker();
    App->FJob = this;
    App->FRunInputs = Main.FInputs.get();
    App->SetStreams(FOut, FErr);
    App->SetContext(FContext);
    App->Prepare();
    App->ParseArguments();
    App->FFiles = Main.FFiles;
    App->FArguments = Main.FArguments;
    if (Main.FRecord != nullptr && (Main.FDryRun || !Main.FReportPath.empty() || !Main.FHtmlPath.empty())) {
      TRecordOptions Options{InvocationBaseName(), "",    Main.FDryRun,         false, App->InputPasses(),
                             App->MeasureOutputs(), true, Main.FRecord.get(), ""};
      TRunInfo Info{ProgramName, ProgramVersion, {}, 0, Main.FDryRun, Main.FFiles.size()};
      App->FRecord = std::make_unique<TRunRecord>(FContext, FOut, FErr, Options, Info, Main.FFiles);
    }
    App->BeforeFiles();
  }
  ~TJob() {
    if (FThread.joinable()) FThread.join();
    App.reset();
  }

  TJobRun& FRun;
  TRunContext FContext;
  std::vector<std::pair<int, std::string>> FLog;
  TTextLog FOutLog;
  TTextLog FErrLog;
  std::ostream FOut;
  std::ostream FErr;
  std::unique_ptr<TSonivexApp> App;
  std::thread FThread;

  // The file under way and what it assumed.
  size_t FIndex = 0;
  int64_t FGuess = 0;
  bool FSettled = false;  // what it assumed holds
  bool FDecided = false;
};

bool JobWrittenEarlier(TJobRun::TJob& Job, const std::string& Name) {
  return Job.FRun.WrittenBefore(Name, Job.FIndex);
}

void JobProcessed(TJobRun::TJob& Job) { Job.FRun.Processed(Job); }

void TJobRun::Processed(TJob& Job) {
  // A file that asked for no name assumed nothing.
  if (!Job.FSettled && !Job.App->FAskedNames.empty()) Settle(Job);
  Decide(Job, 0);
}

TJobRun::TJobRun(TSonivexApp& Run, size_t Jobs) : FRun(Run), FSlots(Run.FFiles.size()) {
  for (const std::string& File : Run.FFiles) FNames.push_back(RelativeToCurrentDir(AbsolutePath(File)));
  for (size_t N = 0; N < Jobs; ++N) FJobs.push_back(std::make_unique<TJob>(*this, Run));
}

TJobRun::~TJobRun() {
  {
    std::lock_guard Guard(FLock);
    FStopAt = 0;
  }
  FChanged.notify_all();
  // Joined first, then each job's app and context go, the newest first.
  for (auto& Job : FJobs)
    if (Job->FThread.joinable()) Job->FThread.join();
  while (!FJobs.empty()) FJobs.pop_back();
}

int64_t TJobRun::GuessFor(size_t Index) const {
  int64_t Guess = FPrefixSuccesses;
  for (size_t I = FPrefix; I < Index; ++I) Guess += !FSlots[I].Decided || FSlots[I].Succeeded ? 1 : 0;
  return Guess;
}

bool TJobRun::WrittenBefore(const std::string& Name, size_t Index) const {
  std::lock_guard Guard(FLock);
  const auto Found = FWrittenBy.find(Name);
  return Found != FWrittenBy.end() && Found->second < Index;
}

void TJobRun::Settle(TJob& Job) {
  TSonivexApp& App = *Job.App;
  std::unique_lock Guard(FLock);
  FChanged.wait(Guard, [&] { return FPrefix >= Job.FIndex || FStopAt < Job.FIndex; });
  if (FStopAt < Job.FIndex) throw TGiveUp();
  bool Holds = true;
  if (!App.FUseOldName) {
    Holds = Job.FGuess == FPrefixSuccesses;
    Job.FGuess = FPrefixSuccesses;
  } else {
    // Every earlier file is decided: the first name it asked for that one of
    // them wrote is the one it must have been refused.
    int64_t First = -1;
    for (size_t I = 0; I < App.FAskedNames.size() && First < 0; ++I) {
      const auto Found = FWrittenBy.find(App.FAskedNames[I]);
      if (Found != FWrittenBy.end() && Found->second < Job.FIndex) First = static_cast<int64_t>(I);
    }
    Holds = First == App.FRefusedName;
  }
  if (!Holds) throw TAgain();
  Job.FSettled = true;
  Guard.unlock();
  // The inputs after this file are those an output of it may replace.
  if (App.FRunInputs != nullptr) App.FRunInputs->SetCurrent(Job.FIndex);
}

void TJobRun::Decide(TJob& Job, int32_t Result) {
  if (Job.FDecided) return;
  Job.FDecided = true;
  {
    std::lock_guard Guard(FLock);
    TSlot& Slot = FSlots[Job.FIndex];
    Slot.Decided = true;
    Slot.Succeeded = Result == 0;
    if (Result != 0 && Result != -1) FStopAt = std::min(FStopAt, Job.FIndex);
    if (Slot.Succeeded && Job.App->FUseOldName)
      for (const std::string& Name : Job.App->FPendingNames) FWrittenBy.emplace(Name, Job.FIndex);
    while (FPrefix < FSlots.size() && FSlots[FPrefix].Decided) {
      if (FSlots[FPrefix].Succeeded) ++FPrefixSuccesses;
      ++FPrefix;
    }
  }
  FChanged.notify_all();
}

void TJobRun::ProcessOne(TJob& Job, size_t Index) {
  TSonivexApp& App = *Job.App;
  const std::string& Name = FNames[Index];
  const std::string& Argument = Index < App.FArguments.size() ? App.FArguments[Index] : App.FFiles[Index];
  Job.FIndex = Index;
  Job.FSettled = false;
  Job.FDecided = false;
  {
    std::lock_guard Guard(FLock);
    Job.FGuess = GuessFor(Index);
  }
  int32_t Result = 0;
  std::exception_ptr Quit;
  for (;;) {
    Job.FLog.clear();
    App.FRunIndex = Index;
    App.FFileIndex = Job.FGuess;
    App.FCurrentFile = Name;
    App.FPendingNames.clear();
    App.FAskedNames.clear();
    App.FRefusedName = -1;
    try {
      if (App.FRecord) App.FRecord->BeginFile(Index, Name, Argument);
      try {
        Result = App.ProcessFile(Name);
      } catch (const TztQuit&) {
        Quit = std::current_exception();
        Result = 1;
      } catch (const TAgain&) {
        throw;
      } catch (const TGiveUp&) {
        throw;
      } catch (...) {
        Result = 1;
      }
      if (App.FRecord) App.FRecord->EndFile(Result);
      // A failure after a name was asked for may owe itself to what the
      // file assumed.
      if (!Job.FDecided && !Job.FSettled && !App.FAskedNames.empty()) Settle(Job);
      break;
    } catch (const TAgain&) {
      continue;
    } catch (const TGiveUp&) {
      // An earlier file ended the run: nothing of this one is written out.
      if (App.FRecord) App.FRecord->EndFile(-1);
      return;
    }
  }
  Decide(Job, Result);
  std::lock_guard Guard(FLock);
  TSlot& Slot = FSlots[Index];
  Slot.Result = Result;
  Slot.Quit = Quit;
  for (auto& [Stream, Bytes] : Job.FLog)
    Slot.Text.push_back({Stream % TTextLog::kFlush, Stream >= TTextLog::kFlush, std::move(Bytes)});
  Job.FLog.clear();
  if (App.FRecord) Slot.Line = App.FRecord->TakeLine();
  Slot.Finished = true;
  FChanged.notify_all();
}

void TJobRun::Work(TJob& Job) {
  for (;;) {
    size_t Index;
    {
      std::lock_guard Guard(FLock);
      if (FNext >= FSlots.size() || FStopAt < FNext) return;
      Index = FNext++;
    }
    ProcessOne(Job, Index);
  }
}

void TJobRun::Placed(TJob& Job) {
  TRunContext& Main = FRun.Context();
  // Only the program's own standard output is a descriptor a signal can
  // write to.
  if (&FRun.Out() == &std::cout) {
    std::string Text;
    for (const auto& [Stream, Bytes] : Job.FLog)
      if (Stream == 0) Text += Bytes;
    if (!Text.empty()) Main.StageText(Job.FIndex, STDOUT_FILENO, std::move(Text));
  }
  if (Job.App->FRecord) Job.App->FRecord->StageLine(Main, Job.FIndex);
}

void TJobRun::Emit(const TSlot& Slot) {
  for (const TText& T : Slot.Text) {
    std::ostream& Stream = T.Stream == 0 ? FRun.Out() : FRun.Err();
    if (T.Flush)
      Stream.flush();
    else
      Stream.write(T.Bytes.data(), static_cast<std::streamsize>(T.Bytes.size()));
  }
}

int32_t TJobRun::Process(bool& Skipped, int64_t& Successes) {
  // The jobs take no signal: they reach the program's thread, as the run
  // context wants.
  sigset_t All, Old;
  sigfillset(&All);
  pthread_sigmask(SIG_SETMASK, &All, &Old);
  for (auto& Job : FJobs) {
    TJob* J = Job.get();
    try {
      J->FThread = std::thread([this, J] { Work(*J); });
    } catch (const std::system_error&) {
      break;  // the jobs started do the work
    }
  }
  pthread_sigmask(SIG_SETMASK, &Old, nullptr);
  if (!FJobs.front()->FThread.joinable()) Work(*FJobs.front());

  int32_t Result = 0;
  Successes = 0;
  for (size_t I = 0; I < FSlots.size() && Result == 0; ++I) {
    if (FRun.FRecord) FRun.FRecord->ShowFile(I, FNames[I]);
    TSlot Slot;
    {
      std::unique_lock Guard(FLock);
      FChanged.wait(Guard, [&] { return FSlots[I].Finished; });
      Slot = std::move(FSlots[I]);
      FSlots[I].Text.clear();
      FSlots[I].Line.clear();
    }
    {
      // Written out, flushed and no longer staged as one step: a signal
      // finds the file's lines either written or staged, never both.
      TSignalHold Hold;
      Emit(Slot);
      FRun.Out().flush();
      if (FRun.FRecord) FRun.FRecord->WriteLine(Slot.Line);
      FRun.Context().UnstageTexts(I);
    }
    if (Slot.Quit) {
      {
        std::lock_guard Guard(FLock);
        FStopAt = std::min(FStopAt, I);
      }
      FChanged.notify_all();
      std::rethrow_exception(Slot.Quit);
    }
    Result = Slot.Result;
    if (Result == 0) {
      ++Successes;
    } else if (Result == -1) {
      Skipped = true;
      Result = 0;
    }
  }
  return Result;
}
