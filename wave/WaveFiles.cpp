#include "WaveFiles.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <random>
#include <stdexcept>

#include "WaveLayout.h"
#include "ztSysUtils.h"

using namespace wavelayout;

namespace {

// Big enough that streaming in 128-frame blocks costs one system call per
// few thousand blocks, small enough for many outputs at once.
constexpr int64_t kReadCacheSize = 1 << 20;
// Written data reaches the kernel in pieces of this size: larger ones fall
// out of the processor's caches before the kernel copies them.
constexpr int64_t kWriteBufferSize = 256 << 10;
// All open outputs together buffer at most this much (a file of many
// channels gives as many outputs), but each at least two pages.
constexpr int64_t kWriteBudget = 16 << 20;
constexpr int64_t kMinWriteBufferSize = 8 << 10;
// Reads at least this large go straight into the caller's buffer: copying
// them through the read-ahead would only add a copy.
constexpr int64_t kDirectReadSize = 128 << 10;
constexpr int64_t kPageSize = 4096;
// How much of what lies before a forward read-ahead is kept with it.
constexpr int64_t kReadBehind = 64 << 10;
// Streamed reads: blocks in the ring, and at most this much queued ahead.
constexpr size_t kViewBlocks = 8;
constexpr int64_t kViewAhead = 2 << 20;

[[noreturn]] void Fail(const std::string& Message, const std::string& Cause) { throw TWaveError(Message, Cause); }
[[noreturn]] void Fail(const std::string& Message) { Fail(Message, Message); }

constexpr const char* kNotWave = "not a RIFF/WAVE file";

bool SameId(const void* A, const void* B) { return std::memcmp(A, B, 4) == 0; }

// ---- temporary outputs, removed when a signal ends the process ----

std::vector<std::string>& TempFiles() {
  static std::vector<std::string>* Files = new std::vector<std::string>;  // never destroyed: read by the handler
  return *Files;
}

// Every signal whose default action ends the process, but for those that
// report a fault of the program itself: each one first removes the
// temporary files. SIGXFSZ is not among them: the programs ignore it, so
// that a write past the file-size limit fails like a full disk.
constexpr int kCleanupSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGPIPE,   SIGQUIT, SIGALRM,
                                   SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};

void CleanupAndDie(int Signal) {
  for (const std::string& Name : TempFiles()) unlink(Name.c_str());
  signal(Signal, SIG_DFL);
  raise(Signal);
}

// Holds the cleanup signals back for as long as it lives; they act once it
// is gone. The handler then never sees the list half-changed, and a set of
// outputs is never half in place.
class TSignalHold {
 public:
  TSignalHold() {
    sigset_t Block;
    sigemptyset(&Block);
    for (int S : kCleanupSignals) sigaddset(&Block, S);
    sigprocmask(SIG_BLOCK, &Block, &FOld);
  }
  ~TSignalHold() { sigprocmask(SIG_SETMASK, &FOld, nullptr); }
  TSignalHold(const TSignalHold&) = delete;
  TSignalHold& operator=(const TSignalHold&) = delete;

 private:
  sigset_t FOld;
};

// Installs the cleanup handler, once, for every cleanup signal still at its
// default action: an ignored signal stays ignored (nohup and friends), and
// a process that runs the programs inside itself keeps its own handlers.
void InstallCleanup() {
  static bool Installed = false;
  if (Installed) return;
  Installed = true;
  TSignalHold Hold;
  for (int S : kCleanupSignals) {
    struct sigaction Old;
    if (sigaction(S, nullptr, &Old) != 0 || (Old.sa_flags & SA_SIGINFO) != 0 || Old.sa_handler != SIG_DFL) continue;
    struct sigaction Act;
    std::memset(&Act, 0, sizeof Act);
    Act.sa_handler = CleanupAndDie;
    sigemptyset(&Act.sa_mask);
    for (int T : kCleanupSignals) sigaddset(&Act.sa_mask, T);
    sigaction(S, &Act, nullptr);
  }
}

void RegisterTemp(const std::string& Name) {
  TSignalHold Hold;
  TempFiles().push_back(Name);
}

// Searched from the newest: a set of outputs is unregistered in reverse.
void UnregisterTemp(const std::string& Name) {
  TSignalHold Hold;
  auto& Files = TempFiles();
  for (size_t I = Files.size(); I-- > 0;) {
    if (Files[I] == Name) {
      Files.erase(Files.begin() + static_cast<long>(I));
      break;
    }
  }
}

// Outputs created and not yet put in place or abandoned.
int64_t& OpenOutputs() {
  static int64_t Count = 0;
  return Count;
}

// The write-behind of one output: the budget shared by the open outputs.
int64_t WriteBufferSize() {
  const int64_t Outputs = std::max<int64_t>(OpenOutputs(), 1);
  const int64_t Share = kWriteBudget / Outputs / kPageSize * kPageSize;
  return std::clamp(Share, kMinWriteBufferSize, kWriteBufferSize);
}

bool UnnamedAllowed = true;
bool ExchangeAllowed = true;
TReplaceHook& ReplaceHook() {
  static TReplaceHook* Hook = new TReplaceHook;
  return *Hook;
}

std::string DirectoryOf(const std::string& Name) {
  size_t Slash = Name.rfind('/');
  return Slash == std::string::npos ? std::string() : Name.substr(0, Slash + 1);
}

// A name for a temporary file beside Name: ".svx-", eight random letters or
// digits and ".tmp", whatever the length of Name.
std::string TempNameBeside(const std::string& Name) {
  static std::mt19937_64 Random(std::random_device{}() ^ static_cast<uint64_t>(getpid()));
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string Temp = DirectoryOf(Name) + ".svx-";
  for (int I = 0; I < 8; ++I) Temp += kLetters[Random() % (sizeof kLetters - 1)];
  return Temp + ".tmp";
}

// Creates a new named file beside Name, exclusively, with mode 0666 less the
// file-creation mask. Returns the descriptor and stores the chosen name.
int CreateTempBeside(const std::string& Name, std::string& TempName) {
  for (int Attempt = 0; Attempt < 100; ++Attempt) {
    TempName = TempNameBeside(Name);
    int Fd = open(TempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (Fd >= 0) return Fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

std::string DescriptorPath(int Fd) { return "/proc/self/fd/" + std::to_string(Fd); }

// An unnamed file in the directory of Name, where the file system offers
// them and /proc can give it a name later; -1 otherwise. Mode as above.
int CreateUnnamedBeside(const std::string& Name) {
  static const bool HaveProc = access("/proc/self/fd", X_OK) == 0;
  if (!UnnamedAllowed || !HaveProc) return -1;
  std::string Dir = DirectoryOf(Name);
  return open(Dir.empty() ? "." : Dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
}

// Gives the unnamed file Fd a temporary name beside Name; 0 or an errno.
int LinkBeside(int Fd, const std::string& Name, std::string& TempName) {
  const std::string Source = DescriptorPath(Fd);
  for (int Attempt = 0; Attempt < 100; ++Attempt) {
    TempName = TempNameBeside(Name);
    if (linkat(AT_FDCWD, Source.c_str(), AT_FDCWD, TempName.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// The file system cannot swap or guard names atomically.
bool Unsupported(int Error) { return Error == EINVAL || Error == ENOSYS || Error == EOPNOTSUPP || Error == ENOTSUP; }

bool IsDirectory(const std::string& Name) {
  struct stat St;
  return lstat(Name.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

// Sizes from a ds64 chunk are capped here: far beyond any file, and small
// enough that offsets computed from them never overflow.
constexpr int64_t kMaxWideSize = int64_t{1} << 60;
constexpr int64_t k4GiB = int64_t{1} << 32;

int64_t WideSize(const unsigned char* P) {
  const uint64_t V = GetU64(P);
  return V > static_cast<uint64_t>(kMaxWideSize) ? kMaxWideSize : static_cast<int64_t>(V);
}

// The header of an empty file in the default format: the 44-byte one, or
// the 80-byte RF64 one. Returns its length.
int64_t EmptyHeader(bool Wide, unsigned char* H) {
  unsigned char* P = H;
  auto Id = [&](const char* Four) {
    std::memcpy(P, Four, 4);
    P += 4;
  };
  auto U32 = [&](uint32_t V) {
    PutU32(P, V);
    P += 4;
  };
  Id(Wide ? kRf64Id : kRiffId);
  U32(Wide ? kSizeElsewhere : static_cast<uint32_t>(kEmptyRiffSize));
  Id(kWaveId);
  if (Wide) {
    Id(kDs64Id);
    U32(static_cast<uint32_t>(kDs64BlockSize));
    PutU64(P, static_cast<uint64_t>(kWideEmptyRiffSize));
    PutU64(P + 8, 0);   // data size
    PutU64(P + 16, 0);  // frames
    P += 24;
    U32(0);  // table length
  }
  Id(kFmtId);
  U32(static_cast<uint32_t>(kFormatBlockSize));
  const TWaveFormat D;
  PutU16(P, D.FormatTag);
  PutU16(P + 2, D.Channels);
  PutU32(P + 4, D.SamplesPerSec);
  PutU32(P + 8, D.AvgBytesPerSec);
  PutU16(P + 12, D.BlockAlign);
  PutU16(P + 14, D.BitsPerSample);
  P += kFormatBlockSize;
  Id(kDataId);
  U32(Wide ? kSizeElsewhere : 0);
  return P - H;
}

bool Printable(const unsigned char* P) {
  for (int I = 0; I < 4; ++I)
    if (P[I] < 0x20 || P[I] > 0x7E) return false;
  return true;
}

}  // namespace

// ---- construction and the chunk walk ----

bool TWaveFormat::FramesAddressable(TSampleUse Use) const {
  if (BlockAlign == 0) return false;
  switch (Use) {
    case TSampleUse::Processed: return BlockAlign == int64_t{Channels} * SampleBytes();
    case TSampleUse::Copied: return BlockAlign == PackedBlockAlign();
    case TSampleUse::Ignored: return true;
  }
  return false;
}

TWaveIO::TWaveIO(const std::string& FileName, uint8_t Mode, std::ostream* Diagnostics) {
  Reset();
  FFileName = FileName;
  FMode = Mode;
  FDiagnostics = Diagnostics;
  try {
    if (Mode == 0 || Mode == 1)
      Open();
    else if (Mode == 2 || Mode == 3)
      CreateEmpty();
  } catch (...) {
    Abandon();
    throw;
  }
}

TWaveIO::TWaveIO(int Descriptor, const std::string& FileName, std::ostream* Diagnostics) {
  Reset();
  FFileName = FileName;
  FMode = 0;
  FDiagnostics = Diagnostics;
  FStream = Descriptor;
  try {
    Open();
  } catch (...) {
    Abandon();
    throw;
  }
}

TWaveIO::~TWaveIO() {
  if (FCreated) {
    Abandon();
    return;
  }
  if (FStream < 0) return;
  try {
    Close();
  } catch (...) {
    // a destructor cannot report; callers that care call Close themselves
  }
}

void TWaveIO::Reset() {
  FRiff = FFmt = FData = FDs64 = nullptr;
  FWide = false;
  FWideDataSize = 0;
  FDataToEnd = false;
  FFormat = TWaveFormat();
  FLayoutOK = false;
  FUnknownChunks = false;
  FChunkNo = -1;
  FModified = false;
  FPosition = 0;
  FChunks.clear();
}

void TWaveIO::Open() {
  bool Ok = false;
  std::string Cause = kNotWave;
  try {
    if (FStream < 0) {
      // O_NONBLOCK keeps a named pipe from blocking the open; it has no
      // effect on regular files.
      FStream = open(FFileName.c_str(), (FMode == 0 ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK);
      if (FStream < 0) Cause = "cannot open: " + PosixErrorText(errno);
    }
    const int64_t Length = FStream >= 0 ? FileSize() : -1;
    if (Length >= kRiffHeaderSize) {
      unsigned char Head[kRiffHeaderSize];
      ReadAt(0, Head, kRiffHeaderSize);
      auto Riff = std::make_unique<TWaveChunk>();
      std::memcpy(Riff->ID, Head, 4);
      Riff->Size = GetU32(Head + 4);
      FRiff = Riff.get();
      FChunks.push_back(std::move(Riff));
      if (!SameId(Head + 8, kWaveId)) {
        Ok = false;
      } else if (SameId(FRiff->ID, kRiffId)) {
        Ok = true;
        if (FRiff->Size + 8 != Length) FModified = true;
        // A writer without RF64 leaves the size of a file of 4 GiB or more
        // modulo 2^32: the RIFF chunk is then the whole file.
        if (Length >= k4GiB && FRiff->Size + 8 != Length && ((Length - 8) & 0xFFFFFFFF) == FRiff->Size)
          FRiff->Size = Length - 8;
      } else if (SameId(FRiff->ID, kRf64Id) || SameId(FRiff->ID, kBw64Id)) {
        // Without its ds64 chunk first, such a file has no sizes at all.
        unsigned char Ds64[kChunkHeaderSize];
        FWide = TryReadAt(kDs64Offset, Ds64, kChunkHeaderSize) && SameId(Ds64, kDs64Id) &&
                GetU32(Ds64 + 4) >= kDs64BlockSize;
        Ok = FWide;
        if (!Ok) Cause = std::string(kNotWave) + " (" + std::string(FRiff->ID, 4) + " without a ds64 chunk first)";
      }
    }
  } catch (...) {
    Ok = false;
  }
  if (!Ok) {
    if (FStream >= 0) close(FStream);
    FStream = -1;
    Fail(FFileName + " is not a riff/wave file", Cause);
  }
  try {
    ReadChunks();
  } catch (const TWaveError& E) {
    Fail(FFileName + " is severly corrupt", E.Cause());
  } catch (...) {
    Fail(FFileName + " is severly corrupt", std::string(kNotWave) + " (its chunks are cut short)");
  }
}

void TWaveIO::ReadChunks() {
  FFmt = FData = FDs64 = nullptr;
  FDataToEnd = false;
  FPosition = 0;
  FChunks.resize(1);
  int64_t Pos = kRiffHeaderSize;
  FLayoutOK = true;
  FUnknownChunks = false;
  FChunkNo = 0;
  const int64_t Length = FileSize();
  if (FWide) {
    // The 64-bit sizes replace the RIFF size and stand for a data size of
    // 0xFFFFFFFF. The ds64 chunk itself is walked as chunk #1.
    unsigned char Sizes[kDs64BlockSize];
    ReadAt(kDs64Offset + kChunkHeaderSize, Sizes, kDs64BlockSize);
    FRiff->Size = WideSize(Sizes);
    FWideDataSize = WideSize(Sizes + 8);
    if (FRiff->Size + 8 != Length) FModified = true;
  }
  while (Length > Pos && RiffSize() + 8 > Pos) {
    ++FChunkNo;
    unsigned char Head[8];
    ReadAt(Pos, Head, 8);
    auto Chunk = std::make_unique<TWaveChunk>();
    TWaveChunk& C = *Chunk;
    C.Offset = Pos;
    std::memcpy(C.ID, Head, 4);
    C.Size = GetU32(Head + 4);
    FChunks.push_back(std::move(Chunk));
    const bool IsDs64 = FWide && Pos == kDs64Offset;  // Open checked its id
    const bool IsData = SameId(C.ID, kDataId) && FData == nullptr;
    if (IsData && FWide && C.Size == kSizeElsewhere) C.Size = FWideDataSize;
    // A data chunk whose size its writer did not know: 0xFFFFFFFF (written
    // while streaming), or in a file of 4 GiB or more the real size modulo
    // 2^32 (written without RF64) when the data ends with the file.
    const int64_t Rest = Length - Pos - 8;
    const bool ToEnd = IsData && !FWide &&
                       ((C.Size == kSizeElsewhere && Rest != C.Size) ||
                        (Length >= k4GiB && Rest > C.Size && (Rest & 0xFFFFFFFF) == C.Size));
    // One diagnostic line for this chunk. Only a file that needs a line is
    // failed by a standard output that cannot take it: one that went bad
    // earlier leaves files without diagnostics readable.
    auto Report = [&](const char* What) {
      if (FDiagnostics == nullptr) return;
      *FDiagnostics << "error: chunk #" << FChunkNo << " \"" << std::string(C.ID, 4) << '"' << What << '\n';
      if (!*FDiagnostics) Fail("standard output failed", "cannot write to standard output");
    };

    int64_t Next;
    if (ToEnd) {
      // The data runs to the end of the file (cut to whole frames once the
      // walk is done), and nothing can follow it.
      C.Dirty = true;
      C.Size = Rest;
      FDataToEnd = true;
      FModified = true;
      Next = Length;
    } else if (Pos + 8 + C.Size > RiffSize() + 8) {
      // The chunk claims more than the RIFF chunk holds: it ends where the
      // RIFF chunk ends, and nothing can follow it.
      C.Dirty = true;
      C.Size = RiffSize() - Pos;
      FModified = true;
      Next = RiffSize() + 8;
    } else {
      Next = Pos + 8 + C.Size;
      // Writers that follow RIFF strictly put a pad byte after an odd-sized
      // chunk. Take it only where the bytes show it: no chunk id directly
      // after the chunk, but one a byte further.
      // A pad byte that is the last byte of the RIFF chunk ends the walk.
      if (C.Size % 2 != 0) {
        unsigned char Here[4], Beyond[4];
        if (Next + 1 == RiffSize() + 8 && Next < Length)
          ++Next;
        else if (TryReadAt(Next, Here, 4) && TryReadAt(Next + 1, Beyond, 4) && !Printable(Here) && Printable(Beyond))
          ++Next;
      }
    }

    if (IsDs64) {
      FDs64 = &C;  // part of the layout: no diagnostic
    } else if (SameId(C.ID, kFmtId)) {
      unsigned char Block[kFormatBlockSize];
      ReadAt(Pos + 8, Block, kFormatBlockSize);
      FFormat.FormatTag = GetU16(Block);
      FFormat.Channels = GetU16(Block + 2);
      FFormat.SamplesPerSec = GetU32(Block + 4);
      FFormat.AvgBytesPerSec = GetU32(Block + 8);
      FFormat.BlockAlign = GetU16(Block + 12);
      FFormat.BitsPerSample = GetU16(Block + 14);
      // An extensible format names its real coding in the sub-format GUID;
      // outputs carry a plain 16-byte block, so they take that coding.
      unsigned char Sub[2];
      if (FFormat.FormatTag == kFormatExtensible && C.Size >= kExtensibleMinSize &&
          TryReadAt(Pos + 8 + kSubFormatOffset, Sub, 2))
        FFormat.FormatTag = GetU16(Sub);
      if (FFmt != nullptr) {
        Report(" to many format blocks");
        FLayoutOK = false;
      } else {
        FFmt = &C;
      }
    } else if (SameId(C.ID, kDataId)) {
      if (FData != nullptr) {
        Report(" to many data blocks");
        FLayoutOK = false;
      } else {
        FData = &C;
        FPosition = 0;
      }
    } else {
      Report(" has unknown blocks");
      FUnknownChunks = true;
      FLayoutOK = false;
    }
    // Only the chunks of the layout are kept: headers are written back only
    // for a file that holds nothing else, so memory stays flat whatever the
    // number of chunks.
    if (&C != FFmt && &C != FData && &C != FDs64) FChunks.pop_back();
    Pos = Next;
  }
  if (FDataToEnd && FFormat.BlockAlign > 0) FData->Size -= FData->Size % FFormat.BlockAlign;
}

// ---- properties ----

int64_t TWaveIO::FileSize() {
  if (FStream < 0) return -1;
  FlushWrites();
  struct stat St;
  if (fstat(FStream, &St) != 0) return -1;
  return static_cast<int64_t>(St.st_size);
}

int64_t TWaveIO::RiffSize() const { return FRiff != nullptr ? FRiff->Size : -1; }
int64_t TWaveIO::DataSize() const { return FData != nullptr ? FData->Size : -1; }
int64_t TWaveIO::Position() const { return FData != nullptr ? FPosition : -1; }

double TWaveIO::Duration() const {
  if (FData == nullptr) return 0;
  uint32_t BytesPerSecond = static_cast<uint32_t>(FFormat.BlockAlign) * FFormat.SamplesPerSec;
  if (BytesPerSecond == 0) return 0;
  return static_cast<double>(FData->Size) / static_cast<double>(BytesPerSecond);
}

// ---- sample data ----

int64_t TWaveIO::DataOffset() const { return FData->Offset + kChunkHeaderSize + FPosition; }

void TWaveIO::ReadWaveData(void* Buffer, int32_t Count) {
  if (FData == nullptr || Count < 0) Fail("read outside the sample data of " + FFileName, "no sample data");
  if (!TryReadAt(DataOffset(), Buffer, Count)) FailRead(Count);
  FPosition += Count;
}

void TWaveIO::FailRead(int64_t Count) {
  // What the data chunk lacks as a whole, or else what this read lacks.
  const int64_t Length = FileSize();
  int64_t Missing = FData->Offset + kChunkHeaderSize + FData->Size - Length;
  if (Missing <= 0) Missing = DataOffset() + Count - Length;
  Fail("unable to read wave file " + FFileName,
       "cut short inside its data (" + std::to_string(Missing) + " bytes missing)");
}

const unsigned char* TWaveIO::ReadWaveView(int32_t Count) {
  if (FData == nullptr || Count < 0 || FStream < 0)
    Fail("read outside the sample data of " + FFileName, "no sample data");
  FlushWrites();
  const int64_t Offset = DataOffset();
  if (FViews.empty()) FViews.resize(kViewBlocks);
  // The block asked for must be the next one queued; otherwise the stream
  // starts again here.
  if (FViewQueued == 0 || FViews[FViewHead].Offset != Offset || FViews[FViewHead].Count < Count) {
    DrainReads();
    FViewEnd = Offset;
  }
  // Keep blocks of Count bytes queued up to the end of the data; the ring
  // holds one more, the block the caller holds. The queue is filled up
  // once half of it has been taken, so that the I/O thread wakes once for
  // several blocks.
  const int64_t DataEnd = FData->Offset + kChunkHeaderSize + FData->Size;
  const size_t Ahead =
      std::clamp<size_t>(static_cast<size_t>(kViewAhead / std::max<int64_t>(Count, 1)), 1, kViewBlocks - 1);
  const size_t Refill = FViewQueued > Ahead / 2 ? FViewQueued : Ahead;
  while (FViewQueued < Refill && (FViewQueued == 0 || FViewEnd < DataEnd)) {
    TViewBlock& B = FViews[(FViewHead + FViewQueued) % kViewBlocks];
    B.Offset = FViewEnd;
    B.Count = FViewQueued == 0 ? Count : std::min<int64_t>(Count, DataEnd - FViewEnd);
    if (static_cast<int64_t>(B.Data.size()) < B.Count) B.Data.resize(static_cast<size_t>(B.Count));
    B.Got = 0;
    B.Ticket = iow::Read(FStream, B.Data.data(), B.Count, B.Offset, &B.Got);
    FViewEnd += B.Count;
    ++FViewQueued;
  }
  TViewBlock& B = FViews[FViewHead];
  iow::Wait(B.Ticket);
  B.Ticket = 0;
  FViewHead = (FViewHead + 1) % kViewBlocks;
  --FViewQueued;
  if (B.Got < Count) {
    DrainReads();
    FailRead(Count);
  }
  FPosition += Count;
  return B.Data.data();
}

// Waits for the reads still queued and forgets them.
void TWaveIO::DrainReads() noexcept {
  for (TViewBlock& B : FViews) {
    iow::Wait(B.Ticket);
    B.Ticket = 0;
  }
  FViewQueued = 0;
  iow::Wait(FNextTicket);
  FNextTicket = 0;
}

void TWaveIO::WriteWaveData(const void* Buffer, int32_t Count) {
  if (FData == nullptr || Count < 0 || DataOffset() < 0) Fail("unable to write wave file " + FFileName);
  const int64_t End = FPosition + Count;
  const int64_t Growth = End > FData->Size ? End - FData->Size : 0;
  // A 32-bit file cannot say more; its creator reserves the data to get the
  // 64-bit layout.
  if (!FWide && Growth > 0 && FRiff->Size + Growth > kMaxRiffSize) FailWrite(EFBIG);
  WriteAt(DataOffset(), Buffer, Count);
  FPosition = End;
  if (Growth > 0) {
    FRiff->Size += Growth;
    FData->Size = End;
    FRiff->Dirty = FData->Dirty = true;
    FModified = true;
  }
}

void TWaveIO::ReadAt(int64_t Offset, void* Buffer, int64_t Count) {
  if (!TryReadAt(Offset, Buffer, Count))
    Fail("unable to read wave file " + FFileName, std::string(kNotWave) + " (its chunks are cut short)");
}

bool TWaveIO::TryReadAt(int64_t Offset, void* Buffer, int64_t Count) {
  if (Count == 0) return true;
  if (FStream < 0 || Offset < 0 || Count < 0) return false;
  FlushWrites();
  if (Offset >= FCacheStart && Offset + Count <= FCacheStart + FCacheLen) {
    std::memcpy(Buffer, FCache.data() + (Offset - FCacheStart), static_cast<size_t>(Count));
    return true;
  }
  // Outputs are read only for their own header: no read-ahead for them.
  if (Count >= kDirectReadSize || FCreated)
    return ReadAll(static_cast<unsigned char*>(Buffer), Count, Offset) == Count;
  // Read ahead from here. A read beyond what is held keeps a little of what
  // lies behind it too: a window read again from its start (as the gain
  // control does) then still comes from memory.
  if (FCache.empty()) FCache.resize(kReadCacheSize);
  // A miss at or beyond the start of what is held (a read running over its
  // end, or past it) goes on forward.
  const bool Forward = FCacheLen > 0 && Offset >= FCacheStart;
  int64_t Start = Offset;
  if (Forward) Start = std::max<int64_t>(Offset - kReadBehind, 0);
  // An input read forward gets its next piece read ahead on the I/O thread,
  // from where the read-behind of the next refill would start at the
  // earliest; it serves the refill when it holds what is asked for. A miss
  // elsewhere leaves it be: it may still serve a later one.
  bool Served = false;
  if (FNextTicket != 0 && Forward && FNextStart <= Offset && Offset + Count <= FNextStart + kReadCacheSize) {
    iow::Wait(FNextTicket);
    FNextTicket = 0;
    if (Offset + Count <= FNextStart + FNextLen) {
      FCache.swap(FNext);
      FCacheStart = FNextStart;
      FCacheLen = FNextLen;
      Served = true;
    }
  }
  // One that lies behind the reads is of no more use.
  if (!Served && FNextTicket != 0 && FNextStart <= Offset) {
    iow::Wait(FNextTicket);
    FNextTicket = 0;
  }
  if (!Served) {
    FCacheStart = Start;
    FCacheLen = ReadAll(FCache.data(), kReadCacheSize, Start);
  }
  if (FCacheLen < Offset - FCacheStart + Count) return false;
  std::memcpy(Buffer, FCache.data() + (Offset - FCacheStart), static_cast<size_t>(Count));
  if (FMode == 0 && FCacheLen == kReadCacheSize && FNextTicket == 0) {
    if (FNext.empty()) FNext.resize(kReadCacheSize);
    FNextStart = FCacheStart + FCacheLen - kReadBehind;
    FNextLen = 0;
    FNextTicket = iow::Read(FStream, FNext.data(), kReadCacheSize, FNextStart, &FNextLen);
  }
  return true;
}

int64_t TWaveIO::ReadAll(unsigned char* Target, int64_t Count, int64_t Offset) {
  return iow::ReadFully(FStream, Target, Count, Offset);
}

unsigned char* TWaveIO::WaveDataRoom(int32_t Count) {
  if (FData == nullptr || Count < 0 || FStream < 0 || FMode == 0) Fail("unable to write wave file " + FFileName);
  const int64_t Offset = DataOffset();
  if (FPendingLen > 0 && Offset != FPendingStart + FPendingLen) FlushWrites();
  if (FPending.empty()) FPending.resize(static_cast<size_t>(WriteBufferSize()));
  const int64_t Capacity = static_cast<int64_t>(FPending.size());
  if (FPendingLen > 0 && Count > Capacity - FPendingLen) WritePendingPages();
  if (FPendingLen == 0) FPendingStart = Offset;
  if (Count <= Capacity - FPendingLen) return FPending.data() + FPendingLen;
  if (static_cast<int64_t>(FRoom.size()) < Count) FRoom.resize(static_cast<size_t>(Count));
  return FRoom.data();
}

void TWaveIO::WriteAt(int64_t Offset, const void* Buffer, int64_t Count) {
  if (Count == 0) return;
  // Bytes read ahead may be stale after this write.
  if (Offset < FCacheStart + FCacheLen && Offset + Count > FCacheStart) FCacheLen = 0;
  if (FViewQueued > 0) DrainReads();
  if (FPendingLen > 0 && Offset != FPendingStart + FPendingLen) FlushWrites();
  if (FPending.empty()) FPending.resize(static_cast<size_t>(WriteBufferSize()));
  const int64_t Capacity = static_cast<int64_t>(FPending.size());
  if (FPendingLen == 0) FPendingStart = Offset;
  const unsigned char* Source = static_cast<const unsigned char*>(Buffer);
  // Bytes put straight into the room WaveDataRoom gave are in place.
  if (Source == FPending.data() + FPendingLen && Count <= Capacity - FPendingLen) {
    FPendingLen += Count;
    if (FPendingLen == Capacity) WritePendingPages();
    return;
  }
  while (Count > 0) {
    int64_t N = std::min(Count, Capacity - FPendingLen);
    std::memcpy(FPending.data() + FPendingLen, Source, static_cast<size_t>(N));
    FPendingLen += N;
    Source += N;
    Count -= N;
    if (FPendingLen == Capacity) WritePendingPages();
  }
}

// Writes the pending bytes up to the last page boundary of the file and
// keeps the rest: appended data then reaches the file in whole pages, which
// the page cache takes far more cheaply than pieces straddling pages.
void TWaveIO::WritePendingPages() {
  const int64_t Aligned = (FPendingStart + FPendingLen) & ~(kPageSize - 1);
  if (Aligned <= FPendingStart) {
    FlushWrites();
    return;
  }
  const int64_t Len = Aligned - FPendingStart;
  const int64_t Rest = FPendingLen - Len;
  FPendingLen = 0;  // a failed write is not retried
  WriteAll(FPending.data(), Len, FPendingStart);
  std::memmove(FPending.data(), FPending.data() + Len, static_cast<size_t>(Rest));
  FPendingStart = Aligned;
  FPendingLen = Rest;
}

void TWaveIO::FlushWrites() {
  if (FPendingLen == 0) return;
  int64_t Len = FPendingLen;
  FPendingLen = 0;  // a failed flush is not retried
  WriteAll(FPending.data(), Len, FPendingStart);
}

void TWaveIO::WriteAll(const unsigned char* Source, int64_t Count, int64_t Offset) {
  const int Error = iow::WriteFully(FStream, Source, Count, Offset);
  if (Error != 0) FailWrite(Error);
}

void TWaveIO::FailWrite(int Error) {
  Fail("unable to write wave file " + FFileName + " (" + PosixErrorText(Error) + ")",
       "write error on \"" + FFileName + "\": " + PosixErrorText(Error));
}

void TWaveIO::FailCreate(int Error) {
  Fail("unable to write wave file " + FFileName, "cannot create \"" + FFileName + "\": " + PosixErrorText(Error));
}

// ---- format ----

bool TWaveIO::SameFormat(const TWaveFormat& F) const {
  return F.FormatTag == FFormat.FormatTag && F.Channels == FFormat.Channels &&
         F.SamplesPerSec == FFormat.SamplesPerSec && F.AvgBytesPerSec == FFormat.AvgBytesPerSec &&
         F.BlockAlign == FFormat.BlockAlign && F.BitsPerSample == FFormat.BitsPerSample;
}

void TWaveIO::SetFormat(const TWaveFormat& F) {
  if (SameFormat(F)) return;
  FFormat = F;
  FFormat.BlockAlign = static_cast<uint16_t>(
      RoundUp(static_cast<double>(FFormat.Channels) * static_cast<double>(FFormat.BitsPerSample) / 8.0));
  FFormat.AvgBytesPerSec = static_cast<uint32_t>(FFormat.BlockAlign) * FFormat.SamplesPerSec;
  if (FFmt != nullptr) FFmt->Dirty = true;
  FModified = true;
}

// ---- creating and finishing ----

void TWaveIO::CreateEmpty() {
  // A directory of that name could never be replaced; say so before writing.
  if (IsDirectory(FFileName)) FailCreate(EISDIR);
  InstallCleanup();
  // An unnamed file leaves nothing behind whatever ends the process. A named
  // one is created and registered with the cleanup signals held back, so a
  // signal can never leave a temporary file that the handler does not know
  // of.
  int Error = 0;
  FStream = CreateUnnamedBeside(FFileName);
  FUnnamed = FStream >= 0;
  if (!FUnnamed) {
    TSignalHold Hold;
    FStream = CreateTempBeside(FFileName, FTempName);
    Error = errno;
    if (FStream >= 0) RegisterTemp(FTempName);
  }
  if (FStream < 0) {
    FTempName.clear();
    FailCreate(Error);
  }
  SetCreated(true);
  unsigned char Header[kEmptyFileSize];
  const int64_t Len = EmptyHeader(false, Header);
  WriteEmptyHeader(Header, Len);
  Reset();
  Open();
}

void TWaveIO::WriteEmptyHeader(const unsigned char* Header, int64_t Len) {
  const ssize_t Written = pwrite(FStream, Header, static_cast<size_t>(Len), 0);
  if (Written != Len)
    Fail("unable to write wave file " + FFileName,
         "write error on \"" + FFileName + "\": " + PosixErrorText(Written < 0 ? errno : ENOSPC));
}

void TWaveIO::ReserveData(int64_t Bytes) {
  if (!FCreated || FStream < 0 || FData == nullptr || FData->Size != 0 || FPendingLen != 0)
    Fail("unable to write wave file " + FFileName);
  if (FWide || kEmptyRiffSize + Bytes <= kMaxRiffSize) return;
  // Still the empty 44-byte file: it becomes the empty RF64 file, walked
  // again, with the format that was set so far.
  const TWaveFormat Wanted = FFormat;
  unsigned char Header[kWideEmptyFileSize];
  const int64_t Len = EmptyHeader(true, Header);
  FCacheLen = 0;
  WriteEmptyHeader(Header, Len);
  Reset();
  Open();
  SetFormat(Wanted);
}

void TWaveIO::Flush() {
  if (FMode == 0 || !FModified || !FLayoutOK) return;
  FlushWrites();
  // The ds64 chunk holds the sizes and the frame count: rewritten whenever
  // anything changed.
  if (FDs64 != nullptr) FDs64->Dirty = true;
  for (const auto& C : FChunks) {
    if (!C->Dirty || C->Offset < 0) continue;
    unsigned char Block[kChunkHeaderSize + kDs64BlockSize];
    std::memcpy(Block, C->ID, 4);
    // In a 64-bit file the RIFF and data sizes stand in the ds64 chunk.
    const bool Elsewhere = FWide && (C.get() == FRiff || C.get() == FData);
    PutU32(Block + 4, Elsewhere ? kSizeElsewhere : static_cast<uint32_t>(C->Size));
    int64_t Len = kChunkHeaderSize;
    if (C.get() == FDs64) {
      const int64_t Data = FData != nullptr ? FData->Size : 0;
      PutU64(Block + 8, static_cast<uint64_t>(FRiff->Size));
      PutU64(Block + 16, static_cast<uint64_t>(Data));
      PutU64(Block + 24, static_cast<uint64_t>(FFormat.BlockAlign > 0 ? Data / FFormat.BlockAlign : 0));
      Len += 24;  // the table that follows stays as it is
    } else if (SameId(C->ID, kFmtId)) {
      PutU16(Block + 8, FFormat.FormatTag);
      PutU16(Block + 10, FFormat.Channels);
      PutU32(Block + 12, FFormat.SamplesPerSec);
      PutU32(Block + 16, FFormat.AvgBytesPerSec);
      PutU16(Block + 20, FFormat.BlockAlign);
      PutU16(Block + 22, FFormat.BitsPerSample);
      Len += kFormatBlockSize;
    }
    WriteAt(C->Offset, Block, Len);
    C->Dirty = false;
  }
  FlushWrites();
}

void TWaveIO::Finish() {
  if (FStream < 0) return;
  if (FMode == 0) {
    DrainReads();
    Reset();
    close(FStream);
    FStream = -1;
    return;
  }
  try {
    const int64_t Length = FRiff != nullptr ? FRiff->Size + 8 : 0;
    const bool FixLength = FModified;
    Flush();
    FlushWrites();
    Reset();
    if (FixLength && (Length < 0 || ftruncate(FStream, Length) != 0)) {
      int Error = Length < 0 ? EINVAL : errno;
      Fail("i/o error #" + std::to_string(Error) + " while truncating file \"" + FFileName + "\"",
           "write error on \"" + FFileName + "\": " + PosixErrorText(Error));
    }
    // Checked here, before any output of a file takes its name, so that a
    // set of outputs fails as a whole.
    if (FCreated && IsDirectory(FFileName)) FailCreate(EISDIR);
    int Fd = FStream;
    FStream = -1;
    // An unnamed file stays open: it is linked in through its descriptor.
    if (FUnnamed) {
      FFinished = Fd;
      return;
    }
    if (close(Fd) != 0) {
      int Error = errno;
      Fail("i/o error #" + std::to_string(Error) + " while truncating file \"" + FFileName + "\"",
           "write error on \"" + FFileName + "\": " + PosixErrorText(Error));
    }
  } catch (...) {
    Abandon();
    throw;
  }
}

void TWaveIO::Close() { CloseTogether({this}); }

void TWaveIO::SetCreated(bool Value) {
  if (Value != FCreated) OpenOutputs() += Value ? 1 : -1;
  FCreated = Value;
}

// Gives a finished unnamed file its temporary name, with the cleanup signals
// held back by the caller, and closes it.
void TWaveIO::NameUnnamed() {
  if (!FUnnamed) return;
  const int Error = LinkBeside(FFinished, FFileName, FTempName);
  if (Error != 0) {
    FTempName.clear();
    FailWrite(Error);
  }
  RegisterTemp(FTempName);
  FUnnamed = false;
  const int Fd = FFinished;
  FFinished = -1;
  if (close(Fd) != 0) {
    int Error2 = errno;
    Fail("i/o error #" + std::to_string(Error2) + " while truncating file \"" + FFileName + "\"",
         "write error on \"" + FFileName + "\": " + PosixErrorText(Error2));
  }
}

namespace {

// How a created file took its name, so that the step can be undone.
enum class TPlaced : uint8_t { New, Exchanged, MovedAside };

struct TPlacement {
  std::string Name;   // the real name
  std::string Temp;   // the temporary name: after an exchange, the replaced file
  TPlaced How;
  std::string Aside;  // MovedAside: where the replaced file is
};

[[noreturn]] void FailPlace(const std::string& Name, int Error) {
  Fail("unable to write wave file " + Name + " (" + PosixErrorText(Error) + ")",
       "cannot create \"" + Name + "\": " + PosixErrorText(Error));
}

// Puts the file at Temp under Name, keeping what it replaces for Undo.
TPlacement Place(const std::string& Temp, const std::string& Name) {
  for (int Attempt = 0; Attempt < 10; ++Attempt) {
    struct stat St;
    if (lstat(Name.c_str(), &St) != 0) {
      if (errno != ENOENT) FailPlace(Name, errno);
      if (renameat2(AT_FDCWD, Temp.c_str(), AT_FDCWD, Name.c_str(), RENAME_NOREPLACE) == 0)
        return {Name, Temp, TPlaced::New, ""};
      if (errno == EEXIST) continue;  // it appeared meanwhile: replace it
      if (!Unsupported(errno)) FailPlace(Name, errno);
      if (rename(Temp.c_str(), Name.c_str()) != 0) FailPlace(Name, errno);
      return {Name, Temp, TPlaced::New, ""};
    }
    // A directory could be swapped in, but never removed afterwards.
    if (S_ISDIR(St.st_mode)) FailPlace(Name, EISDIR);
    if (const TReplaceHook& Hook = ReplaceHook()) Hook(Name);
    if (ExchangeAllowed) {
      if (renameat2(AT_FDCWD, Temp.c_str(), AT_FDCWD, Name.c_str(), RENAME_EXCHANGE) == 0)
        return {Name, Temp, TPlaced::Exchanged, ""};
      if (errno == ENOENT) continue;  // it went away meanwhile
      if (!Unsupported(errno)) FailPlace(Name, errno);
    }
    // No exchange here: the old file moves aside first, to a name that is
    // free, and comes back if the new one cannot take its place.
    std::string Aside;
    struct stat Free;
    do Aside = TempNameBeside(Name);
    while (lstat(Aside.c_str(), &Free) == 0);
    if (rename(Name.c_str(), Aside.c_str()) != 0) {
      if (errno == ENOENT) continue;
      FailPlace(Name, errno);
    }
    if (rename(Temp.c_str(), Name.c_str()) != 0) {
      const int Error = errno;
      rename(Aside.c_str(), Name.c_str());
      FailPlace(Name, Error);
    }
    return {Name, Temp, TPlaced::MovedAside, Aside};
  }
  FailPlace(Name, EBUSY);
}

// Takes a placement back: the replaced file returns under its name, the new
// one is removed. False when the replaced file is still under the temporary
// name, which then must be kept.
bool Undo(const TPlacement& P) noexcept {
  switch (P.How) {
    case TPlaced::New: unlink(P.Name.c_str()); break;
    case TPlaced::Exchanged: return rename(P.Temp.c_str(), P.Name.c_str()) == 0;
    case TPlaced::MovedAside: rename(P.Aside.c_str(), P.Name.c_str()); break;
  }
  return true;
}

// What a placement leaves to remove once every file of the set is in place.
void Commit(const TPlacement& P) noexcept {
  if (P.How == TPlaced::Exchanged) unlink(P.Temp.c_str());
  if (P.How == TPlaced::MovedAside) unlink(P.Aside.c_str());
}

}  // namespace

void TWaveIO::CloseTogether(const std::vector<TWaveIO*>& Files) {
  auto AbandonAll = [&] {
    for (TWaveIO* F : Files) F->Abandon();
  };
  try {
    for (TWaveIO* F : Files) F->Finish();
  } catch (...) {
    AbandonAll();
    throw;
  }
  TSignalHold Hold;
  std::vector<TPlacement> Done;
  std::vector<TWaveIO*> Placed;
  try {
    for (TWaveIO* F : Files)
      if (F->FCreated) F->NameUnnamed();
    for (TWaveIO* F : Files) {
      if (!F->FCreated) continue;
      Done.push_back(Place(F->FTempName, F->FFileName));
      Placed.push_back(F);
    }
  } catch (...) {
    for (size_t I = Done.size(); I-- > 0;) {
      if (Undo(Done[I])) continue;
      // Abandoning must not remove the replaced file.
      UnregisterTemp(Placed[I]->FTempName);
      Placed[I]->FTempName.clear();
    }
    AbandonAll();
    throw;
  }
  for (const TPlacement& P : Done) Commit(P);
  for (size_t I = Files.size(); I-- > 0;) {
    TWaveIO* F = Files[I];
    if (!F->FCreated) continue;
    UnregisterTemp(F->FTempName);
    F->FTempName.clear();
    F->SetCreated(false);
  }
}

void TWaveIO::Abandon() noexcept {
  // The I/O thread may still read into the buffers.
  DrainReads();
  if (FStream >= 0) close(FStream);
  FStream = -1;
  if (FFinished >= 0) close(FFinished);
  FFinished = -1;
  FUnnamed = false;
  FPendingLen = 0;
  if (!FTempName.empty()) {
    unlink(FTempName.c_str());
    UnregisterTemp(FTempName);
    FTempName.clear();
  }
  SetCreated(false);
}

void SetReplaceHook(TReplaceHook Hook) { ReplaceHook() = std::move(Hook); }

void SetOutputWays(bool Unnamed, bool Exchange) {
  UnnamedAllowed = Unnamed;
  ExchangeAllowed = Exchange;
}

// ---- sample range ----

[[noreturn]] void FailWidth(int Bits) {
  Fail("invalid sample bit size", "unsupported sample width (" + std::to_string(Bits) + " bits)");
}

int64_t MaxSample(int Bits) {
  if (Bits > 64) FailWidth(Bits);
  if (Bits < 1) return 0;
  return static_cast<int64_t>((uint64_t{1} << (Bits - 1)) - 1);
}

int64_t MinSample(int Bits) {
  if (Bits > 64) FailWidth(Bits);
  if (Bits < 1) return 0;
  return static_cast<int64_t>(~uint64_t{0} << (Bits - 1));
}
