// WaveFiles: TWaveIO, the only code that reads or writes WAVE files.
//
// Reads RIFF/WAVE files of any chunk layout and any length: sizes are
// unsigned 32-bit, or 64-bit in RF64/BW64 files (the ds64 chunk). The chunk
// walk tolerates oversized chunk sizes (clipped to the RIFF chunk),
// duplicate and unknown chunks (reported as "error: chunk #" lines on the
// diagnostics stream the opener supplies), an optional pad byte after
// odd-sized chunks, and the sizes that streaming writers (0xFFFFFFFF) and
// writers without RF64 (sizes wrapped modulo 2^32) leave. Writes new files
// as the 44-byte header of wavelayout followed by the sample data, or in the
// RF64 layout when the creator reserves 4 GiB or more of data.
//
// A new file is written, where the file system offers it, as an unnamed file
// in the target directory, elsewhere under a short temporary name there,
// and only takes its real name when Close finishes it; an object destroyed
// without Close removes what it wrote, so a failed output never replaces or
// damages anything. All failures are TWaveError, a std::runtime_error with
// a message and a cause.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "IoWorker.h"

// A failure of WAVE access. The message is the system's own text; Cause()
// says in a user's words what went wrong ("not a RIFF/WAVE file", "cut
// short inside its data (1000 bytes missing)", "write error on \"x.wav\":
// No space left on device").
class TWaveError : public std::runtime_error {
 public:
  TWaveError(const std::string& Message, std::string Cause)
      : std::runtime_error(Message), FCause(std::move(Cause)) {}
  const std::string& Cause() const { return FCause; }

 private:
  std::string FCause;
};

// How a tool uses the samples of a width: it addresses them one by one
// (Processed), moves whole frames as they are under an output header that
// states the packed frame size (Copied), or does not touch them (Ignored).
enum class TSampleUse : uint8_t { Processed, Copied, Ignored };

struct TWaveFormat {
  uint16_t FormatTag = 1;
  uint16_t Channels = 2;
  uint32_t SamplesPerSec = 44100;
  uint32_t AvgBytesPerSec = 176400;
  uint16_t BlockAlign = 4;
  uint16_t BitsPerSample = 16;

  // Bytes that hold one sample: the bits rounded up to whole bytes.
  int64_t SampleBytes() const { return (int64_t{BitsPerSample} + 7) / 8; }
  // The frame size of a packed layout, as an output header states it:
  // Channels * BitsPerSample bits rounded up to whole bytes.
  int64_t PackedBlockAlign() const { return (int64_t{Channels} * BitsPerSample + 7) / 8; }
  // The one rule by which a tool may address the frames: BlockAlign is not
  // 0, and it is Channels samples of SampleBytes each when the samples are
  // processed, or the packed frame size when frames are copied.
  bool FramesAddressable(TSampleUse Use) const;
};

// Bytes that are always written before they are read: growing a buffer of
// them leaves the new bytes as they are instead of filling them with zeros,
// which for a file of a thousand channels would cost more than its data.
template <class T>
struct TUninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = TUninitialisedAllocator<U>;
  };
  template <class U>
  void construct(U* P) noexcept {
    ::new (static_cast<void*>(P)) U;
  }
  template <class U, class... A>
  void construct(U* P, A&&... Args) {
    ::new (static_cast<void*>(P)) U(std::forward<A>(Args)...);
  }
};
using TByteBuffer = std::vector<unsigned char, TUninitialisedAllocator<unsigned char>>;

struct TWaveChunk {
  int64_t Offset = 0;  // file offset of the chunk's 8-byte header
  bool Dirty = false;  // header must be written back on close
  char ID[4] = {0, 0, 0, 0};
  int64_t Size = 0;  // as read (unsigned, or from ds64), clipped, mended or grown
};

class TWaveIO {
 public:
  // Mode 0 opens an existing file read-only, 1 read/write; 2 and 3 create a
  // new file (replacing any of that name once finished); any other mode
  // opens nothing. The chunk walk's "error: chunk #" lines go to
  // Diagnostics (none when it is null); a stream that fails to take one
  // fails the open. Throws "<name> is not a riff/wave file",
  // "<name> is severly corrupt" or "unable to write wave file <name>".
  TWaveIO(const std::string& FileName, uint8_t Mode, std::ostream* Diagnostics = nullptr);
  // Opens the file behind Descriptor, already open for reading, as mode 0
  // does; FileName is the name it goes by. The object owns the descriptor
  // from here on, also when the constructor throws.
  TWaveIO(int Descriptor, const std::string& FileName, std::ostream* Diagnostics = nullptr);
  // An unfinished created file is removed; other files are closed (for mode
  // 1 with Close's write-back, errors ignored).
  ~TWaveIO();
  TWaveIO(const TWaveIO&) = delete;
  TWaveIO& operator=(const TWaveIO&) = delete;

  const std::string& FileName() const { return FFileName; }
  // Current length of the open file, -1 when none is open.
  int64_t FileSize();
  // The RIFF and data chunk sizes (64-bit, from ds64 in an RF64 file), -1
  // when there is no such chunk.
  int64_t RiffSize() const;
  int64_t DataSize() const;
  // The header disagrees with the file, or the format or data was changed.
  bool Modified() const { return FModified; }
  // Seconds of sample data; 0 without a data chunk or with an empty format.
  double Duration() const;
  const TWaveFormat& Format() const { return FFormat; }

  // Byte offset inside the data chunk's data; -1 without a data chunk.
  int64_t Position() const;
  void SetPosition(int64_t Value) { FPosition = Value; }

  // Reads exactly Count bytes at Position and advances it; throws when the
  // file ends first (Position unchanged).
  void ReadWaveData(void* Buffer, int32_t Count);
  // As ReadWaveData, but the bytes stay in the object: returns where they
  // are, valid until the next read, write, SetPosition or Close. Calls that
  // go on where the last one ended, with the same Count, are read ahead on
  // the I/O thread.
  const unsigned char* ReadWaveView(int32_t Count);
  // Writes Count bytes at Position and advances it; a write past the end of
  // the data grows the data and RIFF sizes. Write errors surface here or,
  // for buffered data, from Close at the latest. A write that would take a
  // 32-bit file past what its sizes can say fails ("File too large") and
  // changes nothing.
  void WriteWaveData(const void* Buffer, int32_t Count);
  // Room for the next Count bytes of sample data, valid until the next call
  // on this object: filled and passed to WriteWaveData with that Count, the
  // bytes are written without being copied.
  unsigned char* WaveDataRoom(int32_t Count);

  // Tells a created file how many data bytes it will hold, before any data
  // is written. A file whose RIFF size would not fit in 32 bits is then laid
  // out as RF64 (the 80-byte header of wavelayout); smaller ones keep the
  // 44-byte header. Throws "unable to write wave file <name>" on a file not
  // created by this object or already holding data.
  void ReserveData(int64_t Bytes);
  // The file uses the RF64/BW64 layout.
  bool Wide() const { return FWide; }

  bool SameFormat(const TWaveFormat& F) const;
  // Takes F with BlockAlign and AvgBytesPerSec recomputed; marks the format
  // chunk for rewriting when it differs from the format in effect.
  void SetFormat(const TWaveFormat& F);

  // Finishes the file: writes the changed headers back, sets the length to
  // RIFF size + 8 and closes it. A created file stays under its temporary
  // name until Close. Throws on failure (a created file is then removed).
  void Finish();
  // Finish, then a created file takes its real name: CloseTogether of this
  // file alone.
  void Close();
  // Finishes Files (those not yet finished) and puts every created one under
  // its real name as one step: each takes its name, replacing any file of
  // that name, or, when one cannot, none does and every file they replaced
  // is back under its name. The cleanup signals are held back meanwhile and
  // act right after. Throws on failure; the created files are then removed.
  static void CloseTogether(const std::vector<TWaveIO*>& Files);

 private:
  void Reset();
  void Open();
  void ReadChunks();
  void CreateEmpty();
  void WriteEmptyHeader(const unsigned char* Header, int64_t Len);
  void Flush();
  void Abandon() noexcept;
  void SetCreated(bool Value);
  void NameUnnamed();

  void ReadAt(int64_t Offset, void* Buffer, int64_t Count);
  bool TryReadAt(int64_t Offset, void* Buffer, int64_t Count);
  void WriteAt(int64_t Offset, const void* Buffer, int64_t Count);
  int64_t ReadAll(unsigned char* Target, int64_t Count, int64_t Offset);
  [[noreturn]] void FailRead(int64_t Count);
  void DrainReads() noexcept;
  void FlushWrites();
  void WritePendingPages();
  void WriteAll(const unsigned char* Source, int64_t Count, int64_t Offset);
  int64_t DataOffset() const;
  [[noreturn]] void FailWrite(int Error);
  [[noreturn]] void FailCreate(int Error);

  uint8_t FMode = 0;
  std::ostream* FDiagnostics = nullptr;  // where the chunk walk reports
  std::string FFileName;  // the name given
  std::string FTempName;  // created files: where the data is written until Close
  bool FCreated = false;  // a new file not yet under its real name
  bool FUnnamed = false;  // created as an unnamed file, not yet linked in
  int FStream = -1;       // the open file descriptor, -1 when none
  int FFinished = -1;     // a finished unnamed file, open until linked in
  TWaveFormat FFormat;    // the format in effect
  std::vector<std::unique_ptr<TWaveChunk>> FChunks;  // the layout's chunks in file order; [0] is the RIFF header
  bool FLayoutOK = false;       // headers may be written back
  bool FUnknownChunks = false;  // a chunk other than "fmt " and "data" was met
  int64_t FChunkNo = -1;        // number of the chunk being walked, from 1
  TWaveChunk* FRiff = nullptr;
  TWaveChunk* FFmt = nullptr;   // the first "fmt " chunk
  TWaveChunk* FData = nullptr;  // the first "data" chunk
  TWaveChunk* FDs64 = nullptr;  // RF64/BW64: the ds64 chunk
  bool FWide = false;           // RF64/BW64: the sizes stand in the ds64 chunk
  int64_t FWideDataSize = 0;    // the data size the ds64 chunk gives
  bool FDataToEnd = false;      // the data size was unknown: it runs to the end of the file
  bool FModified = false;
  int64_t FPosition = 0;  // byte offset inside the data chunk's data

  // Read-ahead: file bytes [FCacheStart, FCacheStart + FCacheLen).
  TByteBuffer FCache;
  int64_t FCacheStart = 0;
  int64_t FCacheLen = 0;
  // An input's next piece, read ahead into FNext until FNextTicket is done.
  TByteBuffer FNext;
  int64_t FNextStart = 0;
  int64_t FNextLen = 0;
  iow::TTicket FNextTicket = 0;
  // Read-ahead of streamed sample data (ReadWaveView): a ring of blocks,
  // FViewQueued of them queued on the I/O thread from FViewHead on, and the
  // one before FViewHead held by the caller.
  struct TViewBlock {
    TByteBuffer Data;
    int64_t Offset = 0;
    int64_t Count = 0;
    int64_t Got = 0;
    iow::TTicket Ticket = 0;
  };
  std::vector<TViewBlock> FViews;
  size_t FViewHead = 0;
  size_t FViewQueued = 0;
  int64_t FViewEnd = 0;  // file offset where the next block to queue starts

  // Write-behind: bytes for [FPendingStart, FPendingStart + FPendingLen).
  TByteBuffer FPending;
  int64_t FPendingStart = 0;
  int64_t FPendingLen = 0;
  TByteBuffer FRoom;  // room asked for that the write-behind cannot give
};

// Called with the name of an existing file that a created file is about to
// replace, right before it does, with the cleanup signals held back; it may
// throw to stop the files being put in place (none of them then is). One
// for the process; none by default.
using TReplaceHook = std::function<void(const std::string& FileName)>;
void SetReplaceHook(TReplaceHook Hook);

// How created files are written and put in place, for tests of the ways
// taken where the file system offers less: Unnamed false always writes a
// named temporary file; Exchange false moves a replaced file aside under a
// temporary name rather than swapping the two names at once.
void SetOutputWays(bool Unnamed, bool Exchange);

// Signed range of a sample of Bits bits; throws "invalid sample bit size"
// for more than 64 bits. Widths below 1 give 0.
int64_t MaxSample(int Bits);
int64_t MinSample(int Bits);
