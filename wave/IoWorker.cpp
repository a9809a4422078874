#include "IoWorker.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace iow {

int64_t ReadFully(int Fd, unsigned char* Data, int64_t Count, int64_t Offset) {
  int64_t Got = 0;
  while (Got < Count) {
    const ssize_t N = pread(Fd, Data + Got, static_cast<size_t>(Count - Got), Offset + Got);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Got += N;
  }
  return Got;
}

int WriteFully(int Fd, const unsigned char* Data, int64_t Count, int64_t Offset) {
  for (int64_t Done = 0; Done < Count;) {
    const ssize_t N = pwrite(Fd, Data + Done, static_cast<size_t>(Count - Done), Offset + Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return N < 0 ? errno : ENOSPC;
    Done += N;
  }
  return 0;
}

namespace {

struct TJob {
  int Fd = -1;
  unsigned char* Data = nullptr;
  int64_t Count = 0;
  int64_t Offset = 0;
  int64_t* Got = nullptr;
};

void Run(const TJob& J) { *J.Got = ReadFully(J.Fd, J.Data, J.Count, J.Offset); }

class TWorker {
 public:
  TTicket Add(const TJob& J) {
    std::unique_lock Lock(FLock);
    if (!FStarted) Start();
    const TTicket T = ++FIssued;
    if (!FRunning) {
      // No thread: the caller does the job now.
      Run(J);
      FDone = T;
      return T;
    }
    FJobs.push_back(J);
    FWork.notify_one();
    return T;
  }

  void Wait(TTicket T) {
    std::unique_lock Lock(FLock);
    FFinished.wait(Lock, [&] { return FDone >= T; });
  }

  // fork keeps only the calling thread, and the child's copies of the lock
  // and the conditions may still count the parent's thread as waiting. The
  // child gets a new worker instead, with the parent's jobs counted as done
  // (they are the parent's to finish); the copy is left alone.
  void Prepare() { FLock.lock(); }
  void Parent() { FLock.unlock(); }
  TWorker* ChildsOwn() const {
    auto* New = new TWorker;
    New->FIssued = New->FDone = FIssued;
    return New;
  }

 private:
  void Start() {
    FStarted = true;
    sigset_t All, Old;
    sigfillset(&All);
    pthread_sigmask(SIG_SETMASK, &All, &Old);
    try {
      std::thread(&TWorker::Loop, this).detach();
      FRunning = true;
    } catch (const std::system_error&) {
      FRunning = false;
    }
    pthread_sigmask(SIG_SETMASK, &Old, nullptr);
  }

  void Loop() {
    std::unique_lock Lock(FLock);
    for (;;) {
      FWork.wait(Lock, [&] { return !FJobs.empty(); });
      const TJob J = FJobs.front();
      Lock.unlock();
      Run(J);
      Lock.lock();
      FJobs.pop_front();
      ++FDone;
      FFinished.notify_all();
    }
  }

  std::mutex FLock;
  std::condition_variable FWork;      // a job was queued
  std::condition_variable FFinished;  // a job is done
  std::deque<TJob> FJobs;             // queued; the front one may be running
  TTicket FIssued = 0;
  TTicket FDone = 0;
  bool FStarted = false;
  bool FRunning = false;
};

// Never destroyed: the thread may still wait for work while the process
// exits.
TWorker* Current = nullptr;

TWorker& Worker() {
  static const bool Registered = [] {
    Current = new TWorker;
    pthread_atfork([] { Current->Prepare(); }, [] { Current->Parent(); }, [] { Current = Current->ChildsOwn(); });
    return true;
  }();
  (void)Registered;
  return *Current;
}

}  // namespace

TTicket Read(int Fd, unsigned char* Data, int64_t Count, int64_t Offset, int64_t* Got) {
  TJob J;
  J.Fd = Fd;
  J.Data = Data;
  J.Count = Count;
  J.Offset = Offset;
  J.Got = Got;
  return Worker().Add(J);
}

void Wait(TTicket Ticket) {
  if (Ticket == 0) return;
  Worker().Wait(Ticket);
}

}  // namespace iow
