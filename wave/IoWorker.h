// SPDX-License-Identifier: Apache-2.0
// IoWorker: the thread of a run that carries out positional reads for the
// inputs, in the order they are handed to it, so that copying from the page
// cache into the programs' buffers runs on a second core while the first
// one computes and writes. (Writes stay with the caller: handing them over
// too made the runs slower, the copies then crossing between cores.)
//
// A job names a descriptor, a buffer, a byte count and a file offset; the
// caller keeps the buffer and the descriptor as they are until the job's
// ticket is done (Wait). Where no thread can be started, every job is
// carried out at once by the caller. The thread runs with every signal
// blocked, so that signals reach the program's own thread only: the
// signal holds of the run context rely on that.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace iow {

// A job's number; tickets are done in the order they were given out.
using TTicket = uint64_t;

// The blocking loops of the jobs, also used for direct reads and writes:
// bytes read (fewer at the end of the file), and 0 or the errno of a failed
// write.
int64_t ReadFully(int Fd, unsigned char* Data, int64_t Count, int64_t Offset);
int WriteFully(int Fd, const unsigned char* Data, int64_t Count, int64_t Offset);

}  // namespace iow

class TIoWorkerList;

class TIoWorker {
 public:
  // The thread starts with the first job. The worker is listed in Live for
  // as long as it exists.
  explicit TIoWorker(TIoWorkerList& Live);
  // Waits for the jobs still queued and ends the thread.
  ~TIoWorker();
  TIoWorker(const TIoWorker&) = delete;
  TIoWorker& operator=(const TIoWorker&) = delete;

  // Queues a read of up to Count bytes at Offset of Fd into Data; the number
  // of bytes read (short at the end of the file or on an error) goes to *Got.
  iow::TTicket Read(int Fd, unsigned char* Data, int64_t Count, int64_t Offset, int64_t* Got);
  // Returns once the job of Ticket and every job before it is done. Ticket 0
  // is always done.
  void Wait(iow::TTicket Ticket);

 private:
  friend class TIoWorkerList;
  class TState;

  TIoWorkerList& FLive;
  // The worker's queue and thread; opaque. Replaced, never freed, in a forked
  // child: fork keeps only the calling thread, and the copied lock and
  // conditions may still count the parent's thread as a waiter.
  TState* FState;
};

// The workers alive in a process, for the three steps of a fork: before it,
// every worker's queue is locked, so that the child never inherits one
// half-changed; after it, the parent unlocks them, and the child gives each
// worker a state of its own, with no thread yet (the parent's thread does
// not exist there). The process keeps one list, which its pthread_atfork
// handlers walk (TRunContext::Process()); tests may make others.
class TIoWorkerList {
 public:
  TIoWorkerList() = default;
  TIoWorkerList(const TIoWorkerList&) = delete;
  TIoWorkerList& operator=(const TIoWorkerList&) = delete;

  void BeforeFork();
  void AfterForkInParent();
  void AfterForkInChild();

 private:
  friend class TIoWorker;
  void Add(TIoWorker* Worker);
  void Remove(TIoWorker* Worker);

  std::mutex FLock;                // guards FWorkers; held across a fork
  std::vector<TIoWorker*> FWorkers;  // in the order they were made
};
