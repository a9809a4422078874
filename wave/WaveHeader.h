// SPDX-License-Identifier: Apache-2.0
// WaveHeader: the header codec. Parses the chunks of a RIFF/WAVE file from a
// byte source and serialises the headers this suite writes; it opens no file
// and keeps nothing but the few chunks of the layout, so it runs as well on
// bytes in memory (the fuzz target does) as on a file of any length.
//
// Parsing takes any chunk layout: sizes are unsigned 32-bit, or 64-bit in
// RF64/BW64 files (the ds64 chunk); oversized chunk sizes are clipped to the
// RIFF chunk; duplicate and unknown chunks are reported as "error: chunk #"
// lines on the diagnostics stream; an optional pad byte follows odd-sized
// chunks; and the sizes that streaming writers (0xFFFFFFFF) and writers
// without RF64 (sizes wrapped modulo 2^32) leave are mended: the data then
// runs to the end of the file, in whole frames.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "WaveFormat.h"

// Where the parser reads from.
class TByteSource {
 public:
  virtual ~TByteSource() = default;
  // The length of the file in bytes.
  virtual int64_t Length() = 0;
  // Reads exactly Count bytes at Offset; false when the file ends first.
  virtual bool ReadAt(int64_t Offset, void* Buffer, int64_t Count) = 0;
};

// A file held in memory.
class TMemorySource : public TByteSource {
 public:
  TMemorySource(const unsigned char* Data, int64_t Size) : FData(Data), FSize(Size) {}
  int64_t Length() override { return FSize; }
  bool ReadAt(int64_t Offset, void* Buffer, int64_t Count) override;

 private:
  const unsigned char* FData;
  int64_t FSize;
};

// One chunk of the layout: where its 8-byte header starts, the size in
// effect (as read, from ds64, clipped or mended) and whether that differs
// from what its header says.
struct TChunkPlace {
  int64_t Offset = -1;
  int64_t Size = 0;
  bool Dirty = false;
  bool Present() const { return Offset >= 0; }
};

// A chunk of metadata (any chunk with a printable id but the layout's,
// padding, digests of the samples and "fact"): what an output may carry.
// Only where it is is kept; its bytes are read when they are copied.
struct TMetaChunk {
  char Id[4] = {};
  int64_t Offset = 0;      // of its 8-byte header
  int64_t Size = 0;        // of its data, as its header says
  bool AfterData = false;  // it follows the first data chunk
  bool Whole = false;      // its size holds and all its bytes are in the file
  int64_t DataOffset() const { return Offset + 8; }
};

// Kinds of metadata met in a file, a bit each, for the notes on what its
// outputs leave out.
enum TMetaKind : unsigned { kMetaBext = 1, kMetaIxml = 2, kMetaCue = 4, kMetaAxml = 8, kMetaChna = 16 };

// The walk records at most this many chunks of metadata, holding at most
// this many bytes, per file; the rest is counted only. Memory stays flat
// whatever the file holds, and so does the cost of carrying them.
constexpr int64_t kMaxMetaChunks = 1000;
constexpr int64_t kMaxMetaBytes = int64_t{64} << 20;

struct TWaveHeader {
  int64_t Length = 0;       // the file's length when parsed
  TChunkPlace Riff;         // Offset 0; Size is the RIFF size (64-bit in RF64)
  TWaveFormat Format;       // the format in effect (an extensible one's coding)
  uint32_t ChannelMask = 0;  // an extensible format's speakers; 0 when none are named
  TChunkPlace Fmt;          // the first "fmt " chunk
  TChunkPlace Data;         // the first "data" chunk
  TChunkPlace Ds64;         // RF64/BW64 only
  bool Wide = false;        // RF64/BW64: the sizes stand in the ds64 chunk
  bool DataToEnd = false;   // the data size was unknown: it runs to the end of the file
  bool Modified = false;    // the header disagrees with the file
  bool LayoutOnly = false;  // one "fmt ", one "data" (and ds64) and nothing else
  std::vector<TMetaChunk> Meta;  // in file order, within the limits above
  int64_t MetaLeftOut = 0;       // chunks of metadata beyond the limits
  unsigned MetaKinds = 0;        // TMetaKind bits of every chunk met

  // Byte offset of the first sample; -1 without a data chunk.
  int64_t DataStart() const { return Data.Present() ? Data.Offset + 8 : -1; }
};

// Bytes of H's data chunk that lie beyond the end of the file (a take whose
// recorder stopped before it finished the file); 0 when the data is whole.
int64_t MissingDataBytes(const TWaveHeader& H);
// Cuts a data chunk that runs beyond the end of the file to the whole
// frames the file holds, marks the header as disagreeing with the file and
// returns the bytes that were missing (0, changing nothing, when the data
// is whole).
int64_t SalvageData(TWaveHeader& H);

// Parses the header of the file Name that Source reads. The "error: chunk #"
// lines go to Diagnostics (none when it is null); a stream that fails to
// take one fails the parse ("cannot write to standard output"). Throws
// TWaveError "<name> is not a riff/wave file" or "<name> is severly
// corrupt" with the cause.
TWaveHeader ParseWaveHeader(TByteSource& Source, const std::string& Name, std::ostream* Diagnostics);

// The 16 bytes of a format block.
void PutFormatBlock(unsigned char* P, const TWaveFormat& Format);

// Writing. Every chunk header and pad byte of a new file comes from here.

// A chunk's 8-byte header: its id, then its size.
using TChunkHeader = std::array<unsigned char, 8>;
TChunkHeader ChunkHeader(const char* Id, uint32_t Size);
// The pad byte that follows a chunk of Size bytes of data: one zero byte
// when Size is odd, none when it is even.
std::span<const unsigned char> ChunkPad(int64_t Size);

// What a new file holds besides its format and samples (WaveLayout draws
// where): a "fact" chunk, and the chunks it carries before and after the
// data, as the bytes they take (headers and pad bytes included). None of
// them is the plain 44-byte (or 80-byte RF64) layout.
struct TNewFileExtras {
  bool Fact = false;
  int64_t BeforeBytes = 0;
  int64_t AfterBytes = 0;
  bool Any() const { return Fact || BeforeBytes > 0 || AfterBytes > 0; }
};

// The pad byte after DataSize bytes of samples: as ChunkPad in a file with
// extras, none in a plain one.
std::span<const unsigned char> DataPad(int64_t DataSize, const TNewFileExtras& Extras);

// The header of a new file holding DataSize bytes of samples, in two
// pieces: Head from offset 0 (the RIFF header, ds64 when Wide, "fmt " and
// "fact"), the chunks before the data (written by the caller), then
// DataHead, the data chunk's 8-byte header, at DataStart - 8. Without
// extras the two pieces are the 44-byte header, or the 80-byte RF64 one
// when Wide.
struct TNewFileHeader {
  std::vector<unsigned char> Head;
  std::vector<unsigned char> DataHead;
  int64_t DataStart = 0;  // offset of the first sample
  int64_t RiffSize = 0;   // the file's length minus 8
};
TNewFileHeader NewFileHeader(bool Wide, const TWaveFormat& Format, int64_t DataSize,
                             const TNewFileExtras& Extras = {});
// The RIFF size of that file: whether it fits in 32 bits decides the layout.
int64_t NewFileRiffSize(bool Wide, int64_t DataSize, const TNewFileExtras& Extras);
