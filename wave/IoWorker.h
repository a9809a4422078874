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

namespace iow {

// A job's number; tickets are done in the order they were given out.
using TTicket = uint64_t;

// The blocking loops of the jobs, also used for direct reads and writes:
// bytes read (fewer at the end of the file), and 0 or the errno of a failed
// write.
int64_t ReadFully(int Fd, unsigned char* Data, int64_t Count, int64_t Offset);
int WriteFully(int Fd, const unsigned char* Data, int64_t Count, int64_t Offset);

}  // namespace iow

class TIoWorker {
 public:
  // The thread starts with the first job.
  TIoWorker();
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

  // The queue and the thread, defined beside the code (the fork handlers
  // reach it there).
  class TState;

 private:
  // The worker's queue and thread; opaque. Replaced, never freed, in a forked
  // child: fork keeps only the calling thread, and the copied lock and
  // conditions may still count the parent's thread as a waiter.
  TState* FState;
};
