// SPDX-License-Identifier: Apache-2.0
#include "RunContext.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

// The innermost live context; the handler walks outwards from it.
std::atomic<TRunContext*> Innermost{nullptr};

// Signal actions as they were before the outermost context installed its
// handler, indexed by signal number.
constexpr int kMaxSignal = 65;
struct sigaction Saved[kMaxSignal];
bool Installed[kMaxSignal];
struct sigaction SavedXfsz;

// Taken by the outermost hold of any thread, and by the handler for good:
// while a thread of the run places outputs or changes a registry, the
// handler on the program's thread waits for it, and once the handler has
// begun no other thread starts anything of the kind.
std::atomic<bool> HoldTaken{false};
thread_local int HoldDepth = 0;

void TakeHold() noexcept {
  while (HoldTaken.exchange(true, std::memory_order_acquire)) sched_yield();
}

void CleanupAndDie(int Signal) {
  TakeHold();
  TRunContext::RemoveTempFiles();
  TRunContext::WriteStagedTexts();
  signal(Signal, SIG_DFL);
  raise(Signal);
}

void Install() {
  TSignalHold Hold;
  for (int S : CleanupSignals()) {
    Installed[S] = false;
    if (S >= kMaxSignal || sigaction(S, nullptr, &Saved[S]) != 0) continue;
    if ((Saved[S].sa_flags & SA_SIGINFO) != 0 || Saved[S].sa_handler != SIG_DFL) continue;
    struct sigaction Act;
    std::memset(&Act, 0, sizeof Act);
    Act.sa_handler = CleanupAndDie;
    sigfillset(&Act.sa_mask);
    if (sigaction(S, &Act, nullptr) == 0) Installed[S] = true;
  }
  struct sigaction Ignore;
  std::memset(&Ignore, 0, sizeof Ignore);
  Ignore.sa_handler = SIG_IGN;
  sigemptyset(&Ignore.sa_mask);
  sigaction(SIGXFSZ, &Ignore, &SavedXfsz);
}

void Uninstall() {
  TSignalHold Hold;
  for (int S : CleanupSignals())
    if (S < kMaxSignal && Installed[S]) sigaction(S, &Saved[S], nullptr);
  sigaction(SIGXFSZ, &SavedXfsz, nullptr);
}

// The process's state, for TRunContext::Process and the fork handlers,
// which take no argument and so can reach it only here. Never destroyed:
// a fork may come at any time, also while the process ends.
TProcessState* ProcessSlot = nullptr;

}  // namespace

TProcessState& TRunContext::Process() {
  static TProcessState* const State = [] {
    ProcessSlot = new TProcessState(ztProcess());
    pthread_atfork([] { ProcessSlot->Workers.BeforeFork(); }, [] { ProcessSlot->Workers.AfterForkInParent(); },
                   [] { ProcessSlot->Workers.AfterForkInChild(); });
    return ProcessSlot;
  }();
  return *State;
}

std::vector<int> CleanupSignals() {
  std::vector<int> Signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGPIPE, SIGALRM, SIGTERM,   SIGUSR1, SIGUSR2,
                              SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT, SIGSYS,  SIGTRAP};
  for (int S = SIGRTMIN; S <= SIGRTMAX; ++S) Signals.push_back(S);
  return Signals;
}

// The folders held open for placing outputs: name -> descriptor, how many
// hold it, and whether it stays open for the run.
struct TRunContext::TFolders {
  struct TEntry {
    int Fd;
    int Users;
    bool Kept;
  };
  std::mutex Lock;
  std::map<std::string, TEntry> Open;
  ~TFolders() {
    for (const auto& [Name, Entry] : Open) close(Entry.Fd);
  }
};

TRunContext::TRunContext() : FWorker(Process().Workers), FFolders(std::make_shared<TFolders>()) {
  // Room for the names of a file of many channels, so that registering
  // rarely allocates; the handler itself never does.
  FTempFiles.reserve(64);
  TSignalHold Hold;
  FOuter = Innermost.load();
  if (FOuter == nullptr) Install();
  Innermost.store(this);
}

TRunContext::~TRunContext() {
  // Contexts need not end in the reverse order of their making: this one
  // leaves the chain wherever it sits in it, and the last one to go puts
  // the signal actions back.
  TSignalHold Hold;
  if (Innermost.load() == this) {
    Innermost.store(FOuter);
  } else {
    for (TRunContext* C = Innermost.load(); C != nullptr; C = C->FOuter) {
      if (C->FOuter == this) {
        C->FOuter = FOuter;
        break;
      }
    }
  }
  if (Innermost.load() == nullptr) Uninstall();
}

void TRunContext::RegisterTemp(const std::string& Name, int Dir) {
  TSignalHold Hold;
  FTempFiles.push_back({Dir, Name});
}

// Searched from the newest: a set of outputs is unregistered in reverse.
void TRunContext::UnregisterTemp(const std::string& Name, int Dir) {
  TSignalHold Hold;
  for (size_t I = FTempFiles.size(); I-- > 0;) {
    if (FTempFiles[I].Dir == Dir && FTempFiles[I].Name == Name) {
      FTempFiles.erase(FTempFiles.begin() + static_cast<long>(I));
      break;
    }
  }
}

void TRunContext::RemoveTempFiles() noexcept {
  for (TRunContext* C = Innermost.load(); C != nullptr; C = C->FOuter)
    for (const TTemp& T : C->FTempFiles) unlinkat(T.Dir, T.Name.c_str(), 0);
}

int TRunContext::OpenFolder(const std::string& Dir, bool Keep) {
  std::lock_guard Guard(FFolders->Lock);
  auto Found = FFolders->Open.find(Dir);
  if (Found == FFolders->Open.end()) {
    const int Fd = open(Dir.empty() ? "." : Dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (Fd < 0) return -1;
    Found = FFolders->Open.emplace(Dir, TFolders::TEntry{Fd, 0, false}).first;
  }
  if (Keep)
    Found->second.Kept = true;
  else
    ++Found->second.Users;
  return Found->second.Fd;
}

int TRunContext::HoldFolder(const std::string& Dir) { return OpenFolder(Dir, false); }
int TRunContext::KeepFolder(const std::string& Dir) { return OpenFolder(Dir, true); }

void TRunContext::ReleaseFolder(const std::string& Dir) {
  std::lock_guard Guard(FFolders->Lock);
  auto Found = FFolders->Open.find(Dir);
  if (Found == FFolders->Open.end()) return;
  if (--Found->second.Users <= 0 && !Found->second.Kept) {
    close(Found->second.Fd);
    FFolders->Open.erase(Found);
  }
}

void TRunContext::StageText(size_t Key, int Fd, std::string Bytes) {
  TSignalHold Hold;
  auto At = FStaged.end();
  while (At != FStaged.begin() && std::prev(At)->Key > Key) --At;
  FStaged.insert(At, TStaged{Key, Fd, std::move(Bytes)});
}

void TRunContext::UnstageTexts(size_t Key) {
  TSignalHold Hold;
  std::erase_if(FStaged, [Key](const TStaged& S) { return S.Key == Key; });
}

void TRunContext::WriteStagedTexts() noexcept {
  for (TRunContext* C = Innermost.load(); C != nullptr; C = C->FOuter) {
    for (const TStaged& S : C->FStaged) {
      for (size_t Done = 0; Done < S.Bytes.size();) {
        const ssize_t N = write(S.Fd, S.Bytes.data() + Done, S.Bytes.size() - Done);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) break;
        Done += static_cast<size_t>(N);
      }
    }
  }
}

TSignalHold::TSignalHold() {
  sigset_t All;
  sigfillset(&All);
  pthread_sigmask(SIG_BLOCK, &All, &FOld);
  if (HoldDepth++ == 0) TakeHold();
}

TSignalHold::~TSignalHold() {
  if (--HoldDepth == 0) HoldTaken.store(false, std::memory_order_release);
  pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
}
