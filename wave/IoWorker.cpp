// SPDX-License-Identifier: Apache-2.0
#include "IoWorker.h"

#include "Threads.h"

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

}  // namespace iow

namespace {

struct TJob {
  int Fd = -1;
  unsigned char* Data = nullptr;
  int64_t Count = 0;
  int64_t Offset = 0;
  int64_t* Got = nullptr;
};

void RunJob(const TJob& J) { *J.Got = iow::ReadFully(J.Fd, J.Data, J.Count, J.Offset); }

}  // namespace

class TIoWorker::TState {
 public:
  iow::TTicket Add(const TJob& J) {
    std::unique_lock Lock(FLock);
    if (!FStarted) Start();
    const iow::TTicket T = ++FIssued;
    if (!FThread.joinable()) {
      // No thread: the caller does the job now.
      RunJob(J);
      FDone = T;
      return T;
    }
    FJobs.push_back(J);
    FWork.notify_one();
    return T;
  }

  void Wait(iow::TTicket T) {
    std::unique_lock Lock(FLock);
    FFinished.wait(Lock, [&] { return FDone >= T; });
  }

  // Lets the queued jobs finish, then ends the thread.
  void Stop() {
    {
      std::unique_lock Lock(FLock);
      FFinished.wait(Lock, [&] { return FDone >= FIssued; });
      FStopping = true;
      FWork.notify_one();
    }
    if (FThread.joinable()) FThread.join();
  }

  void LockForFork() { FLock.lock(); }
  void UnlockAfterFork() { FLock.unlock(); }
  // A state for the forked child: no thread yet, the parent's jobs counted
  // as done (they are the parent's to finish).
  TState* ChildsOwn() const {
    auto* New = new TState;
    New->FIssued = New->FDone = FIssued;
    return New;
  }

 private:
  void Start() {
    FStarted = true;
    try {
      FThread = StartQuietThread([this] { Loop(); });
    } catch (const std::system_error&) {
      // runs every job on the caller's thread
    }
  }

  void Loop() {
    std::unique_lock Lock(FLock);
    for (;;) {
      FWork.wait(Lock, [&] { return !FJobs.empty() || FStopping; });
      if (FJobs.empty()) return;
      const TJob J = FJobs.front();
      Lock.unlock();
      RunJob(J);
      Lock.lock();
      FJobs.pop_front();
      ++FDone;
      FFinished.notify_all();
    }
  }

  std::mutex FLock;
  std::condition_variable FWork;      // a job was queued, or the thread is to end
  std::condition_variable FFinished;  // a job is done
  std::deque<TJob> FJobs;             // queued; the front one may be running
  iow::TTicket FIssued = 0;
  iow::TTicket FDone = 0;
  bool FStarted = false;
  bool FStopping = false;
  std::thread FThread;
};

TIoWorker::TIoWorker(TIoWorkerList& Live) : FLive(Live), FState(new TState) { FLive.Add(this); }

TIoWorker::~TIoWorker() {
  FLive.Remove(this);
  FState->Stop();
  delete FState;
}

void TIoWorkerList::Add(TIoWorker* Worker) {
  std::lock_guard Lock(FLock);
  FWorkers.push_back(Worker);
}

void TIoWorkerList::Remove(TIoWorker* Worker) {
  std::lock_guard Lock(FLock);
  std::erase(FWorkers, Worker);
}

void TIoWorkerList::BeforeFork() {
  FLock.lock();
  for (TIoWorker* W : FWorkers) W->FState->LockForFork();
}

void TIoWorkerList::AfterForkInParent() {
  for (TIoWorker* W : FWorkers) W->FState->UnlockAfterFork();
  FLock.unlock();
}

void TIoWorkerList::AfterForkInChild() {
  // The copy left behind is never touched again: its thread does not
  // exist here.
  for (TIoWorker* W : FWorkers) W->FState = W->FState->ChildsOwn();
  FLock.unlock();
}

iow::TTicket TIoWorker::Read(int Fd, unsigned char* Data, int64_t Count, int64_t Offset, int64_t* Got) {
  TJob J;
  J.Fd = Fd;
  J.Data = Data;
  J.Count = Count;
  J.Offset = Offset;
  J.Got = Got;
  return FState->Add(J);
}

void TIoWorker::Wait(iow::TTicket Ticket) {
  if (Ticket == 0) return;
  FState->Wait(Ticket);
}
