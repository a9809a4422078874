// IoWorker: one thread of the process that carries out positional reads for
// TWaveIO, in the order they are handed to it, so that copying from the page
// cache into the programs' buffers runs on a second core while the first
// one computes and writes. (Writes stay with the caller: handing them over
// too made the runs slower, the copies then crossing between cores.)
//
// A job names a descriptor, a buffer, a byte count and a file offset; the
// caller keeps the buffer and the descriptor as they are until the job's
// ticket is done (Wait). Where no thread can be started, every job is
// carried out at once by the caller. The thread runs with every signal
// blocked, so that signals reach the program's own thread as before.
#pragma once

#include <cstdint>

namespace iow {

// A job's number; tickets are done in the order they were given out.
using TTicket = uint64_t;

// Queues a read of up to Count bytes at Offset of Fd into Data; the number
// of bytes read (short at the end of the file or on an error) goes to *Got.
TTicket Read(int Fd, unsigned char* Data, int64_t Count, int64_t Offset, int64_t* Got);
// Returns once the job of Ticket and every job before it is done. Ticket 0
// is always done.
void Wait(TTicket Ticket);

// The blocking loops of the jobs, also used by TWaveIO for its own direct
// reads and writes: bytes read (fewer at the end of the file), and 0 or the
// errno of a failed write.
int64_t ReadFully(int Fd, unsigned char* Data, int64_t Count, int64_t Offset);
int WriteFully(int Fd, const unsigned char* Data, int64_t Count, int64_t Offset);

}  // namespace iow
