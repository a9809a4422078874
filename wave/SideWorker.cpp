#include "SideWorker.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <utility>

TSideWorker::TSideWorker() {
  sigset_t All, Old;
  sigfillset(&All);
  pthread_sigmask(SIG_SETMASK, &All, &Old);
  try {
    FThread = std::thread(&TSideWorker::Loop, this);
  } catch (const std::system_error&) {
    // every task runs on the caller's thread
  }
  pthread_sigmask(SIG_SETMASK, &Old, nullptr);
}

TSideWorker::~TSideWorker() {
  if (!FThread.joinable()) return;
  {
    std::unique_lock Lock(FLock);
    FDone.wait(Lock, [&] { return !FBusy; });
    FStopping = true;
  }
  FWork.notify_one();
  FThread.join();
}

void TSideWorker::Start(std::function<void()> Task) {
  if (!FThread.joinable()) {
    try {
      Task();
    } catch (...) {
      FFailure = std::current_exception();
    }
    return;
  }
  {
    std::lock_guard Lock(FLock);
    FTask = std::move(Task);
    FBusy = true;
  }
  FWork.notify_one();
}

void TSideWorker::Finish() {
  std::exception_ptr Failure;
  {
    std::unique_lock Lock(FLock);
    FDone.wait(Lock, [&] { return !FBusy; });
    Failure = std::exchange(FFailure, nullptr);
  }
  if (Failure) std::rethrow_exception(Failure);
}

void TSideWorker::Loop() {
  std::unique_lock Lock(FLock);
  for (;;) {
    FWork.wait(Lock, [&] { return FBusy || FStopping; });
    if (!FBusy) return;
    std::function<void()> Task = std::move(FTask);
    FTask = nullptr;
    Lock.unlock();
    std::exception_ptr Failure;
    try {
      Task();
    } catch (...) {
      Failure = std::current_exception();
    }
    Task = nullptr;
    Lock.lock();
    FFailure = Failure;
    FBusy = false;
    FDone.notify_all();
  }
}
