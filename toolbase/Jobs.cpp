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
#include <system_error>
#include <thread>

#include "RunContext.h"
#include "RunRecord.h"
#include "RunSafety.h"
#include "Threads.h"
#include "ztSysUtils.h"
#include "ztConsole.h"
#include "ztSystem.h"

namespace {

// Thrown through the tool's step (a TFileRetry, which the file's road lets
// through) when the file must be processed again, or
// given up because an earlier file ended the run. Its outputs are abandoned
// on the way out.
struct TAgain : TFileRetry {};
struct TGiveUp : TFileRetry {};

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

class TJobRun::TJob : public TFileSeat {
 public:
  TJob(TJobRun& Run, const TJobSetting& Setting)
      : FRun(Run), FInputs(Setting.Inputs), FOutLog(FLog, 0), FErrLog(FLog, 1), FOut(&FOutLog), FErr(&FErrLog) {
    // The same formatting as the run's own streams, without their ties:
    // tied streams are flushed when the text is written out in order.
    FOut.copyfmt(Setting.Out);
    FErr.copyfmt(Setting.Err);
    FOut.tie(nullptr);
    FErr.tie(nullptr);
    TRunContext& Shared = Setting.Context;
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
    Road = Setting.MakeRoad(FOut, FErr, FContext);
  }
  ~TJob() override {
    if (FThread.joinable()) FThread.join();
    Road.reset();
  }

  bool WrittenEarlier(const TFileState& File, const std::string& Name) override {
    return FRun.WrittenBefore(Name, File.Index);
  }
  void Processed(TFileState&) override { FRun.Processed(*this); }
  // A file run beside others may have to be read once more: it takes a copy.
  int KeptInput(const TFileState& File) override { return FInputs != nullptr ? FInputs->Copy(File.Index) : -1; }
  TInputKeeper* Inputs() override { return FInputs; }

  TJobRun& FRun;
  TInputKeeper* FInputs;
  TRunContext FContext;
  std::vector<std::pair<int, std::string>> FLog;
  TTextLog FOutLog;
  TTextLog FErrLog;
  std::ostream FOut;
  std::ostream FErr;
  std::unique_ptr<TFileRoad> Road;
  std::thread FThread;

  // The file under way and what it assumed.
  TFileState File;
  bool FSettled = false;  // what it assumed holds
  bool FDecided = false;
};

void TJobRun::Processed(TJob& Job) {
  // A file that asked for no name assumed nothing.
  if (!Job.FSettled && !Job.File.Asked.empty()) Settle(Job);
  Decide(Job, TFileOutcome());
}

TJobRun::TJobRun(const TJobSetting& Setting, size_t Jobs) : FRun(Setting), FSlots(Setting.Files.size()) {
  for (const std::string& File : FRun.Files) FNames.push_back(RelativeToCurrentDir(AbsolutePath(File)));
  for (size_t N = 0; N < Jobs; ++N) FJobs.push_back(std::make_unique<TJob>(*this, FRun));
}

TJobRun::~TJobRun() {
  {
    std::lock_guard Guard(FLock);
    FStopAt = 0;
  }
  FChanged.notify_all();
  // Joined first, then each job's road and context go, the newest first.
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
  TFileState& File = Job.File;
  std::unique_lock Guard(FLock);
  FChanged.wait(Guard, [&] { return FPrefix >= File.Index || FStopAt < File.Index; });
  if (FStopAt < File.Index) throw TGiveUp();
  bool Holds = true;
  if (!FRun.InputNames) {
    Holds = File.Number == FPrefixSuccesses;
    File.Number = FPrefixSuccesses;
  } else {
    // Every earlier file is decided: the first name it asked for that one of
    // them wrote is the one it must have been refused.
    int64_t First = -1;
    for (size_t I = 0; I < File.Asked.size() && First < 0; ++I) {
      const auto Found = FWrittenBy.find(File.Asked[I]);
      if (Found != FWrittenBy.end() && Found->second < File.Index) First = static_cast<int64_t>(I);
    }
    Holds = First == File.Refused;
  }
  if (!Holds) throw TAgain();
  Job.FSettled = true;
  Guard.unlock();
  // The inputs after this file are those an output of it may replace.
  if (FRun.Inputs != nullptr) FRun.Inputs->SetCurrent(File.Index);
}

void TJobRun::Decide(TJob& Job, const TFileOutcome& Outcome) {
  if (Job.FDecided) return;
  Job.FDecided = true;
  {
    std::lock_guard Guard(FLock);
    TSlot& Slot = FSlots[Job.File.Index];
    Slot.Decided = true;
    Slot.Succeeded = Outcome.Counts();
    if (Outcome.EndsRun()) FStopAt = std::min(FStopAt, Job.File.Index);
    if (Slot.Succeeded && FRun.InputNames)
      for (const std::string& Name : Job.File.Named) FWrittenBy.emplace(Name, Job.File.Index);
    while (FPrefix < FSlots.size() && FSlots[FPrefix].Decided) {
      if (FSlots[FPrefix].Succeeded) ++FPrefixSuccesses;
      ++FPrefix;
    }
  }
  FChanged.notify_all();
}

void TJobRun::ProcessOne(TJob& Job, size_t Index) {
  TFileState& File = Job.File;
  File.Index = Index;
  File.Name = FNames[Index];
  File.Argument = Index < FRun.Arguments.size() ? FRun.Arguments[Index] : FRun.Files[Index];
  Job.FSettled = false;
  Job.FDecided = false;
  {
    std::lock_guard Guard(FLock);
    File.Number = GuessFor(Index);
  }
  TFileOutcome Outcome;
  std::exception_ptr Quit;
  for (;;) {
    Job.FLog.clear();
    File.Named.clear();
    File.Asked.clear();
    File.Refused = -1;
    try {
      try {
        Outcome = Job.Road->RunFile(File, Job);
      } catch (const TztQuit&) {
        Quit = std::current_exception();
        Outcome = TFileOutcome();
        Outcome.EndStatus = 1;
      }
      // A failure after a name was asked for may owe itself to what the
      // file assumed.
      if (!Job.FDecided && !Job.FSettled && !File.Asked.empty()) Settle(Job);
      break;
    } catch (const TAgain&) {
      continue;
    } catch (const TGiveUp&) {
      // An earlier file ended the run: nothing of this one is written out.
      Job.Road->GiveUpFile();
      return;
    }
  }
  Decide(Job, Outcome);
  std::lock_guard Guard(FLock);
  TSlot& Slot = FSlots[Index];
  Slot.Outcome = std::move(Outcome);
  Slot.Quit = Quit;
  for (auto& [Stream, Bytes] : Job.FLog)
    Slot.Text.push_back({Stream % TTextLog::kFlush, Stream >= TTextLog::kFlush, std::move(Bytes)});
  Job.FLog.clear();
  Slot.Line = Job.Road->TakeLine();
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
  TRunContext& Main = FRun.Context;
  // Only the program's own standard output is a descriptor a signal can
  // write to.
  if (&FRun.Out == &std::cout) {
    std::string Text;
    for (const auto& [Stream, Bytes] : Job.FLog)
      if (Stream == 0) Text += Bytes;
    if (!Text.empty()) Main.StageText(Job.File.Index, STDOUT_FILENO, std::move(Text));
  }
  Job.Road->StageLine(Main, Job.File.Index);
}

void TJobRun::Emit(const TSlot& Slot) {
  for (const TText& T : Slot.Text) {
    std::ostream& Stream = T.Stream == 0 ? FRun.Out : FRun.Err;
    if (T.Flush)
      Stream.flush();
    else
      Stream.write(T.Bytes.data(), static_cast<std::streamsize>(T.Bytes.size()));
  }
}

void TJobRun::Process(const std::function<void(const TFileOutcome&)>& Done) {
  // The jobs take no signal: they reach the program's thread, as the run
  // context wants.
  for (auto& Job : FJobs) {
    TJob* J = Job.get();
    try {
      J->FThread = StartQuietThread([this, J] { Work(*J); });
    } catch (const std::system_error&) {
      break;  // the jobs started do the work
    }
  }
  if (!FJobs.front()->FThread.joinable()) Work(*FJobs.front());

  for (size_t I = 0; I < FSlots.size(); ++I) {
    if (FRun.Record != nullptr) FRun.Record->ShowFile(I, FNames[I]);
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
      FRun.Out.flush();
      if (FRun.Record != nullptr) FRun.Record->WriteLine(Slot.Line);
      FRun.Context.UnstageTexts(I);
    }
    if (FRun.Record != nullptr) FRun.Record->DrawLine(Slot.Line);
    if (Slot.Quit) {
      {
        std::lock_guard Guard(FLock);
        FStopAt = std::min(FStopAt, I);
      }
      FChanged.notify_all();
      std::rethrow_exception(Slot.Quit);
    }
    Done(Slot.Outcome);
    if (Slot.Outcome.EndsRun()) return;
  }
}
