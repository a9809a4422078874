// SideWorker: a second thread of computation for one piece of a file's
// processing, so that a program's work on the samples can take the core
// that the I/O thread leaves free. The caller hands it one task at a time
// (Start), does its own share meanwhile, and waits for it (Finish); a task
// is a function that the caller keeps alive until then.
//
// The thread lives as long as the object, is made with every signal
// blocked (the rule of RunContext: signals reach the program's own thread
// only), and is meant to live for one file and be gone before the next:
// no fork is made while it lives. Where no thread can be started, Start
// runs the task at once on the caller's thread.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

class TSideWorker {
 public:
  TSideWorker();
  // Waits for the task under way and ends the thread.
  ~TSideWorker();
  TSideWorker(const TSideWorker&) = delete;
  TSideWorker& operator=(const TSideWorker&) = delete;

  // Runs Task on the side thread; the one before it must be finished.
  void Start(std::function<void()> Task);
  // Returns once the task started last is done; throws what it threw.
  void Finish();
  // A thread runs the tasks (false: they run on the caller's thread).
  bool Threaded() const { return FThread.joinable(); }

 private:
  void Loop();

  std::mutex FLock;
  std::condition_variable FWork;  // a task was handed over, or the thread is to end
  std::condition_variable FDone;  // the task is done
  std::function<void()> FTask;    // the task handed over, empty once taken
  bool FBusy = false;             // a task was handed over and is not yet done
  bool FStopping = false;
  std::exception_ptr FFailure;  // what the last task threw
  std::thread FThread;
};
