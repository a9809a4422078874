// SPDX-License-Identifier: Apache-2.0
#include "WaveReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "IoWorker.h"
#include "ztSysUtils.h"

namespace {

// Blocks in the ring: the one the caller holds, one kept behind it, and
// the rest queued ahead.
constexpr size_t kBlocks = 8;
// Small reads (the chunk walk, sample blocks of a few frames) are served
// from blocks of this size: big enough that streaming costs one system call
// per few thousand reads, small enough for many inputs at once.
constexpr int64_t kPieceSize = 256 << 10;
// At most this much is queued ahead of the block in use.
constexpr int64_t kAheadBytes = 2 << 20;
// Reads at least this large go straight into the caller's buffer: copying
// them through the read-ahead would only add a copy.
constexpr int64_t kDirectReadSize = 128 << 10;

}  // namespace

// The parser's view of the file: reads through the read-ahead.
class TWaveIO::TSource : public TByteSource {
 public:
  explicit TSource(TWaveIO& File) : FFile(File) {}
  int64_t Length() override { return FFile.FileSize(); }
  bool ReadAt(int64_t Offset, void* Buffer, int64_t Count) override {
    return FFile.CopyAt(Offset, static_cast<unsigned char*>(Buffer), Count);
  }

 private:
  TWaveIO& FFile;
};

TWaveIO::TWaveIO(TRunContext& Context, const std::string& FileName, std::ostream* Diagnostics)
    : FContext(Context), FFileName(FileName) {
  // O_NONBLOCK keeps a named pipe from blocking the open; it has no effect
  // on regular files.
  FStream = open(FFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (FStream < 0) throw TWaveError(FFileName + " is not a riff/wave file", "cannot open: " + PosixErrorText(errno));
  Open(Diagnostics);
}

TWaveIO::TWaveIO(TRunContext& Context, int Descriptor, const std::string& FileName, std::ostream* Diagnostics)
    : FContext(Context), FFileName(FileName), FStream(Descriptor) {
  Open(Diagnostics);
}

TWaveIO::~TWaveIO() { Close(); }

TByteSource& TWaveIO::Bytes() {
  if (FBytes == nullptr) FBytes = std::make_unique<TSource>(*this);
  return *FBytes;
}

void TWaveIO::Open(std::ostream* Diagnostics) {
  FBlocks.resize(kBlocks);
  // A pipe or a device is no recording to be read twice or by position.
  struct stat St;
  if (fstat(FStream, &St) == 0 && !S_ISREG(St.st_mode)) {
    Close();
    throw TWaveError(FFileName + " is not a riff/wave file", "not a regular file");
  }
  try {
    TSource Source(*this);
    FHeader = ParseWaveHeader(Source, FFileName, Diagnostics);
  } catch (...) {
    Close();
    throw;
  }
}

void TWaveIO::Close() noexcept {
  // The I/O thread may still read into the buffers, through the descriptor.
  DrainReads();
  if (FStream >= 0) close(FStream);
  FStream = -1;
}

int64_t TWaveIO::FileSize() const {
  if (FStream < 0) return -1;
  struct stat St;
  if (fstat(FStream, &St) != 0) return -1;
  return static_cast<int64_t>(St.st_size);
}

// ---- sample data ----

void TWaveIO::ReadWaveData(void* Buffer, int32_t Count) {
  if (!FHeader.Data.Present() || Count < 0)
    throw TWaveError("read outside the sample data of " + FFileName, "no sample data");
  if (!CopyAt(FHeader.DataStart() + FPosition, static_cast<unsigned char*>(Buffer), Count)) FailRead(Count);
  FPosition += Count;
}

const unsigned char* TWaveIO::ReadWaveView(int32_t Count) {
  if (!FHeader.Data.Present() || Count < 0 || FStream < 0)
    throw TWaveError("read outside the sample data of " + FFileName, "no sample data");
  if (Count == 0) return FBlocks.front().Data.data();
  const int64_t Offset = FHeader.DataStart() + FPosition;
  // The block asked for must be the next one of the stream; otherwise the
  // stream starts again here, in blocks of Count bytes up to the end of the
  // data.
  // (The last block of the data may be shorter than the others.)
  const bool InStream = FBlockSize >= Count && Offset >= FStreamStart && (Offset - FStreamStart) % FBlockSize == 0 &&
                        static_cast<uint64_t>((Offset - FStreamStart) / FBlockSize) >= FFirst &&
                        static_cast<uint64_t>((Offset - FStreamStart) / FBlockSize) < FEnd;
  if (!InStream) Restart(Offset, Count, FHeader.DataStart() + FHeader.Data.Size);
  const uint64_t N = static_cast<uint64_t>((Offset - FStreamStart) / FBlockSize);
  QueueAhead(N);
  TBlock& B = Block(N);
  FContext.Worker().Wait(B.Ticket);
  B.Ticket = 0;
  if (B.Got < Count) {
    DrainReads();
    FailRead(Count);
  }
  FPosition += Count;
  return B.Data.data();
}

bool TWaveIO::CopyAt(int64_t Offset, unsigned char* Buffer, int64_t Count) {
  if (Count == 0) return true;
  if (FStream < 0 || Offset < 0 || Count < 0) return false;
  if (Count >= kDirectReadSize) return iow::ReadFully(FStream, Buffer, Count, Offset) == Count;
  auto Locate = [&](int64_t At) -> int64_t {
    if (FBlockSize != kPieceSize || At < FStreamStart) return -1;
    const uint64_t N = static_cast<uint64_t>((At - FStreamStart) / kPieceSize);
    return N >= FFirst && N < FEnd ? static_cast<int64_t>(N) : -1;
  };
  while (Count > 0) {
    int64_t N = Locate(Offset);
    if (N < 0) {
      Restart(Offset, kPieceSize, FileSize());
      N = 0;
    }
    QueueAhead(static_cast<uint64_t>(N));
    TBlock& B = Block(static_cast<uint64_t>(N));
    FContext.Worker().Wait(B.Ticket);
    B.Ticket = 0;
    const int64_t Skip = Offset - B.Offset;
    const int64_t Here = std::min(Count, B.Got - Skip);
    if (Here <= 0) return false;
    std::memcpy(Buffer, B.Data.data() + Skip, static_cast<size_t>(Here));
    Buffer += Here;
    Offset += Here;
    Count -= Here;
    // A short block is the end of the file.
    if (Count > 0 && B.Got < B.Count) return false;
  }
  return true;
}

void TWaveIO::Restart(int64_t Offset, int64_t BlockSize, int64_t Limit) {
  DrainReads();
  FStreamStart = Offset;
  FBlockSize = BlockSize;
  FLimit = Limit;
  FFirst = FEnd = 0;
}

// Keeps one block behind Current for reads that step back a little, and
// blocks queued ahead of it up to kAheadBytes. The queue is filled up once
// half of it has been taken, so that the I/O thread wakes once for several
// blocks.
void TWaveIO::QueueAhead(uint64_t Current) {
  if (Current > FFirst + 1) FFirst = Current - 1;
  const uint64_t Ahead = std::clamp<uint64_t>(static_cast<uint64_t>(kAheadBytes / FBlockSize), 1, kBlocks - 2);
  const uint64_t Queued = FEnd > Current ? FEnd - Current - 1 : 0;
  if (FEnd > Current && Queued > Ahead / 2) return;
  while (FEnd - FFirst < kBlocks && FEnd <= Current + Ahead) {
    const int64_t Offset = FStreamStart + static_cast<int64_t>(FEnd) * FBlockSize;
    // The first block is always read, to tell a read past the end.
    if (FEnd > Current && Offset >= FLimit) break;
    TBlock& B = Block(FEnd);
    // The slot's last read may still be under way when reads jumped ahead.
    FContext.Worker().Wait(B.Ticket);
    B.Offset = Offset;
    B.Count = FBlockSize;
    if (static_cast<int64_t>(B.Data.size()) < B.Count) B.Data.resize(static_cast<size_t>(B.Count));
    B.Got = 0;
    B.Ticket = FContext.Worker().Read(FStream, B.Data.data(), B.Count, B.Offset, &B.Got);
    ++FEnd;
  }
}

// Waits for the reads still queued and forgets the stream.
void TWaveIO::DrainReads() noexcept {
  for (TBlock& B : FBlocks) {
    FContext.Worker().Wait(B.Ticket);
    B.Ticket = 0;
  }
  FFirst = FEnd = 0;
  FBlockSize = 0;
}

int64_t TWaveIO::Salvage() {
  FSalvaged = SalvageData(FHeader);
  return FSalvaged;
}

void TWaveIO::FailRead(int64_t Count) {
  // What the data chunk lacks as a whole, or else what this read lacks.
  const int64_t Length = FileSize();
  int64_t Missing = FHeader.DataStart() + FHeader.Data.Size - Length;
  if (Missing <= 0) Missing = FHeader.DataStart() + FPosition + Count - Length;
  throw TWaveError("unable to read wave file " + FFileName,
                   std::string(kCutShortCause) + " (" + std::to_string(Missing) + " bytes missing)");
}
