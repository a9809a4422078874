// SPDX-License-Identifier: Apache-2.0
#include "WaveHeader.h"

#include <cstring>
#include <iterator>
#include <ostream>

#include "WaveLayout.h"

using namespace wavelayout;

namespace {

// A chunk identifier as a diagnostic line shows it: printable ASCII as it
// is, any other byte as "?", so that an identifier never moves the cursor,
// splits the line or sends escape sequences to a terminal.
std::string PrintableId(const unsigned char* Id) {
  std::string Text(4, '?');
  for (int I = 0; I < 4; ++I)
    if (Id[I] >= 0x20 && Id[I] <= 0x7E) Text[static_cast<size_t>(I)] = static_cast<char>(Id[I]);
  return Text;
}

constexpr const char* kNotWave = "not a RIFF/WAVE file";

// Sizes from a ds64 chunk are capped here: far beyond any file, and small
// enough that offsets computed from them never overflow.
constexpr int64_t kMaxWideSize = int64_t{1} << 60;
constexpr int64_t k4GiB = int64_t{1} << 32;

bool SameId(const void* A, const void* B) { return std::memcmp(A, B, 4) == 0; }

int64_t WideSize(const unsigned char* P) {
  const uint64_t V = GetU64(P);
  return V > static_cast<uint64_t>(kMaxWideSize) ? kMaxWideSize : static_cast<int64_t>(V);
}

bool Printable(const unsigned char* P) {
  for (int I = 0; I < 4; ++I)
    if (P[I] < 0x20 || P[I] > 0x7E) return false;
  return true;
}

[[noreturn]] void Fail(const std::string& Message, const std::string& Cause) { throw TWaveError(Message, Cause); }

// Where the chunk whose header is at Pos and whose size is Size ends: after
// its data, and after a pad byte where the bytes show one (no chunk id
// directly after the chunk, but one a byte further). A pad byte that is the
// last byte of the RIFF chunk (ending at RiffEnd) is taken too.
int64_t ChunkEnd(TByteSource& Source, int64_t Pos, int64_t Size, int64_t RiffEnd, int64_t Length) {
  int64_t Next = Pos + 8 + Size;
  if (Size % 2 != 0) {
    unsigned char Here[4], Beyond[4];
    if (Next + 1 == RiffEnd && Next < Length)
      ++Next;
    else if (Source.ReadAt(Next, Here, 4) && Source.ReadAt(Next + 1, Beyond, 4) && !Printable(Here) &&
             Printable(Beyond))
      ++Next;
  }
  return Next;
}

// The chunks from offset 12 that are well formed (a printable id, all their
// bytes inside the file), walked without regard to the RIFF size, for files
// whose RIFF size is smaller than what they hold (0, from writers that never
// came back to it). Returns where that chain ends, a data chunk that runs to
// the end of the file included, and the end of its first data chunk in
// DataEnd (-1 without one).
int64_t ChainEnd(TByteSource& Source, int64_t Length, int64_t WideDataSize, int64_t& DataEnd) {
  int64_t Pos = kRiffHeaderSize;
  DataEnd = -1;
  while (Pos + 8 <= Length) {
    unsigned char Head[8];
    if (!Source.ReadAt(Pos, Head, 8) || !Printable(Head)) break;
    const bool Data = SameId(Head, kDataId) && DataEnd < 0;
    // In a 64-bit file the data's size stands in the ds64 chunk.
    const int64_t Size =
        Data && WideDataSize >= 0 && GetU32(Head + 4) == kSizeElsewhere ? WideDataSize : GetU32(Head + 4);
    if (Pos + 8 + Size > Length) {
      if (!Data) break;
      DataEnd = Pos = Length;
      break;
    }
    Pos = ChunkEnd(Source, Pos, Size, Length, Length);
    if (Data) DataEnd = Pos;
  }
  return Pos;
}

// Whether a well-formed chunk header starts at Pos.
bool WellFormedChunkAt(TByteSource& Source, int64_t Pos, int64_t Length) {
  unsigned char Head[8];
  return Pos + 8 <= Length && Source.ReadAt(Pos, Head, 8) && Printable(Head) && Pos + 8 + GetU32(Head + 4) <= Length;
}

// Chunks outputs never carry: the layout's own, padding, digests of the
// samples (no longer true of a processed output) and the frame count (the
// writer states its own); and bytes with an id no writer gives, which are
// more likely damage than a chunk and would make the output unreadable.
bool MetaChunk(const unsigned char* Id) {
  if (!Printable(Id)) return false;
  static const char* const kNotCarried[] = {"fmt ", "data", "ds64", "JUNK", "junk",
                                            "PAD ", "FLLR", "MD5 ", "md5 ", "fact"};
  for (const char* Not : kNotCarried)
    if (SameId(Id, Not)) return false;
  return true;
}

unsigned MetaKindOf(const unsigned char* Id) {
  if (SameId(Id, kBextId)) return kMetaBext;
  if (SameId(Id, kIxmlId)) return kMetaIxml;
  if (SameId(Id, kCueId)) return kMetaCue;
  if (SameId(Id, kAxmlId)) return kMetaAxml;
  if (SameId(Id, kChnaId)) return kMetaChna;
  return 0;
}

// What sox leaves in the sizes of a file it wrote to a pipe.
constexpr uint32_t kSoxRiffPlaceholder = 0x7FFFF024;
constexpr uint32_t kSoxDataPlaceholder = 0x7FFFF000;

void ReadOrFail(TByteSource& Source, int64_t Offset, void* Buffer, int64_t Count) {
  if (!Source.ReadAt(Offset, Buffer, Count))
    Fail("unable to read wave file", std::string(kNotWave) + " (its chunks are cut short)");
}

// What the walk carries from one chunk to the next.
struct TWalk {
  TWalk(TByteSource& S, TWaveHeader& Header, std::ostream* D) : Source(S), H(Header), Diagnostics(D) {}
  TByteSource& Source;
  TWaveHeader& H;
  std::ostream* Diagnostics;
  int64_t WideDataSize = 0;  // the data size the ds64 chunk states
  bool Streamed = false;     // the sizes were never filled in
  int64_t ChunkNo = 0;       // of the chunk being walked, from 1
  int64_t MetaBytes = 0;     // held by the chunks of metadata recorded
};

// The sizes of an RF64/BW64 file, from its ds64 chunk: the 64-bit sizes
// replace the RIFF size and stand for a data size of 0xFFFFFFFF. The ds64
// chunk itself is walked as chunk #1. Sizes of 0 there are those of a file
// written to a pipe.
void ReadDs64Sizes(TWalk& W) {
  TWaveHeader& H = W.H;
  unsigned char Sizes[kDs64BlockSize];
  ReadOrFail(W.Source, kDs64Offset + kChunkHeaderSize, Sizes, kDs64BlockSize);
  H.Riff.Size = WideSize(Sizes);
  W.WideDataSize = WideSize(Sizes + 8);
  if (H.Riff.Size == 0 && W.WideDataSize == 0 && H.Length > kRiffHeaderSize + 8) {
    W.Streamed = true;
    H.Riff.Size = H.Length - 8;
  }
  if (H.Riff.Size + 8 != H.Length) H.Modified = true;
}

// A RIFF size that ends before the data chunk does (0 included) does not
// hide the chunks that follow it: the RIFF chunk takes in every
// well-formed chunk there is.
// (A RIFF size that says "unknown" is left to the data chunk's mends.)
void TakeInChunksBeyondRiff(TWalk& W) {
  TWaveHeader& H = W.H;
  if (H.Riff.Size + 8 >= H.Length || H.Riff.Size == kSizeElsewhere) return;
  int64_t DataEnd = -1;
  const int64_t End = ChainEnd(W.Source, H.Length, H.Wide ? W.WideDataSize : -1, DataEnd);
  if (DataEnd > H.Riff.Size + 8) {
    H.Riff.Size = End - 8;
    H.Modified = true;
  }
}

// Whether the first data chunk, C, has a size its writer did not know, so
// that its data runs to the end of the file: 0xFFFFFFFF (written while
// streaming), or in a file of 4 GiB or more the real size modulo 2^32
// (written without RF64) when the data ends with the file. So does a
// placeholder size (sox's, or ffmpeg's in a 64-bit file written to a pipe),
// and a size of 0 with bytes after it that are no chunk (a recorder that
// lost power before it finished the header).
bool DataRunsToEnd(const TWalk& W, const TChunkPlace& C) {
  const TWaveHeader& H = W.H;
  const int64_t Rest = H.Length - C.Offset - 8;
  return (!H.Wide && C.Size == kSizeElsewhere && Rest != C.Size) ||
         (!H.Wide && H.Length >= k4GiB && Rest > C.Size && (Rest & 0xFFFFFFFF) == C.Size) ||
         (W.Streamed && (C.Size == kSizeElsewhere || C.Size == kSoxDataPlaceholder || C.Size == 0) &&
          Rest != C.Size) ||
         (C.Size == 0 && Rest > 0 && !WellFormedChunkAt(W.Source, C.Offset + 8, H.Length));
}

// Settles the size in effect of chunk C, whose header says C.Size, and
// returns where the next chunk starts.
int64_t SettleChunk(TWalk& W, TChunkPlace& C, bool ToEnd) {
  TWaveHeader& H = W.H;
  if (ToEnd) {
    // The data runs to the end of the file (cut to whole frames once the
    // walk is done), and nothing can follow it.
    C.Dirty = true;
    C.Size = H.Length - C.Offset - 8;
    H.DataToEnd = true;
    H.Modified = true;
    return H.Length;
  }
  if (C.Offset + 8 + C.Size > H.Riff.Size + 8) {
    // The chunk claims more than the RIFF chunk holds: it ends where the
    // RIFF chunk ends, and nothing can follow it.
    C.Dirty = true;
    C.Size = H.Riff.Size - C.Offset;
    H.Modified = true;
    return H.Riff.Size + 8;
  }
  // Writers that follow RIFF strictly put a pad byte after an odd-sized
  // chunk; it is taken only where the bytes show it.
  return ChunkEnd(W.Source, C.Offset, C.Size, H.Riff.Size + 8, H.Length);
}

// The format that the "fmt " chunk C states. An extensible format names
// its real coding in the sub-format GUID; outputs carry a plain 16-byte
// block, so they take that coding.
void DecodeFormat(TByteSource& Source, const TChunkPlace& C, TWaveHeader& H) {
  unsigned char Block[kFormatBlockSize];
  ReadOrFail(Source, C.Offset + 8, Block, kFormatBlockSize);
  H.Format.FormatTag = GetU16(Block);
  H.Format.Channels = GetU16(Block + 2);
  H.Format.SamplesPerSec = GetU32(Block + 4);
  H.Format.AvgBytesPerSec = GetU32(Block + 8);
  H.Format.BlockAlign = GetU16(Block + 12);
  H.Format.BitsPerSample = GetU16(Block + 14);
  unsigned char Sub[2], Mask[4];
  H.ChannelMask = 0;
  if (H.Format.FormatTag == kFormatExtensible && C.Size >= kExtensibleMinSize &&
      Source.ReadAt(C.Offset + 8 + kSubFormatOffset, Sub, 2)) {
    H.Format.FormatTag = GetU16(Sub);
    if (Source.ReadAt(C.Offset + 8 + kChannelMaskOffset, Mask, 4)) H.ChannelMask = GetU32(Mask);
  }
}

// One diagnostic line for the chunk being walked. Only a file that needs a
// line is failed by a standard output that cannot take it: one that went
// bad earlier leaves files without diagnostics readable.
void Report(const TWalk& W, const unsigned char* Id, const char* What) {
  if (W.Diagnostics == nullptr) return;
  *W.Diagnostics << "error: chunk #" << W.ChunkNo << " \"" << PrintableId(Id) << '"' << What << '\n';
  if (!*W.Diagnostics) Fail("standard output failed", "cannot write to standard output");
}

// Records chunk C, which is neither of the layout nor a duplicate of it, as
// metadata an output may carry, within the limits of the walk.
void RecordMeta(TWalk& W, const unsigned char* Id, const TChunkPlace& C) {
  TWaveHeader& H = W.H;
  if (!MetaChunk(Id)) return;
  H.MetaKinds |= MetaKindOf(Id);
  TMetaChunk M;
  std::memcpy(M.Id, Id, 4);
  M.Offset = C.Offset;
  M.Size = C.Size;
  M.AfterData = H.Data.Present();
  M.Whole = !C.Dirty && C.Offset + 8 + C.Size <= H.Length;
  if (static_cast<int64_t>(H.Meta.size()) < kMaxMetaChunks && (!M.Whole || W.MetaBytes + M.Size <= kMaxMetaBytes)) {
    if (M.Whole) W.MetaBytes += M.Size;
    H.Meta.push_back(M);
  } else {
    ++H.MetaLeftOut;
  }
}

// Files chunk C, with the id Id, in the layout; any chunk but the first
// "fmt " and "data" (and ds64) gets a diagnostic line.
void FileChunk(TWalk& W, const unsigned char* Id, const TChunkPlace& C, bool IsDs64) {
  TWaveHeader& H = W.H;
  if (IsDs64) {
    H.Ds64 = C;  // part of the layout: no diagnostic
  } else if (SameId(Id, kFmtId)) {
    // A later format chunk still states the format in effect.
    DecodeFormat(W.Source, C, H);
    if (H.Fmt.Present()) {
      Report(W, Id, " to many format blocks");
      H.LayoutOnly = false;
    } else {
      H.Fmt = C;
    }
  } else if (SameId(Id, kDataId)) {
    if (H.Data.Present()) {
      Report(W, Id, " to many data blocks");
      H.LayoutOnly = false;
    } else {
      H.Data = C;
    }
  } else {
    Report(W, Id, " has unknown blocks");
    H.LayoutOnly = false;
    RecordMeta(W, Id, C);
  }
}

// The chunks in file order, from the first after the RIFF header up to the
// end of the RIFF chunk or of the file, each settled and filed.
void VisitChunks(TWalk& W) {
  TWaveHeader& H = W.H;
  for (int64_t Pos = kRiffHeaderSize; H.Length > Pos && H.Riff.Size + 8 > Pos;) {
    ++W.ChunkNo;
    unsigned char Head[8];
    ReadOrFail(W.Source, Pos, Head, 8);
    TChunkPlace C;
    C.Offset = Pos;
    C.Size = GetU32(Head + 4);
    const bool IsDs64 = H.Wide && Pos == kDs64Offset;  // its id was checked
    const bool IsData = SameId(Head, kDataId) && !H.Data.Present();
    if (IsData && H.Wide && C.Size == kSizeElsewhere) C.Size = W.WideDataSize;
    Pos = SettleChunk(W, C, IsData && DataRunsToEnd(W, C));
    FileChunk(W, Head, C, IsDs64);
  }
}

// The chunks after the RIFF header, walked in file order. Only the chunks
// of the layout and where metadata lies are kept, so memory stays flat
// whatever the number of chunks.
void WalkChunks(TByteSource& Source, TWaveHeader& H, std::ostream* Diagnostics) {
  TWalk W(Source, H, Diagnostics);
  // Sox's placeholder: the sizes were never filled in.
  W.Streamed = !H.Wide && H.Riff.Size == kSoxRiffPlaceholder && H.Riff.Size + 8 != H.Length;
  H.LayoutOnly = true;
  if (H.Wide) ReadDs64Sizes(W);
  TakeInChunksBeyondRiff(W);
  VisitChunks(W);
  if (H.DataToEnd && H.Format.BlockAlign > 0) H.Data.Size -= H.Data.Size % H.Format.BlockAlign;
  // Samples without a format anywhere in the file could only be guessed
  // at. A format that follows the data is the format in effect as well.
  if (H.Data.Present() && !H.Fmt.Present()) Fail("no format chunk", "no format chunk");
}

}  // namespace

bool TMemorySource::ReadAt(int64_t Offset, void* Buffer, int64_t Count) {
  if (Offset < 0 || Count < 0 || Offset > FSize || Count > FSize - Offset) return false;
  if (Count > 0) std::memcpy(Buffer, FData + Offset, static_cast<size_t>(Count));
  return true;
}

TWaveHeader ParseWaveHeader(TByteSource& Source, const std::string& Name, std::ostream* Diagnostics) {
  TWaveHeader H;
  bool Ok = false;
  std::string Cause = kNotWave;
  H.Length = Source.Length();
  if (H.Length >= kRiffHeaderSize) {
    unsigned char Head[kRiffHeaderSize];
    if (Source.ReadAt(0, Head, kRiffHeaderSize)) {
      H.Riff.Offset = 0;
      H.Riff.Size = GetU32(Head + 4);
      if (!SameId(Head + 8, kWaveId)) {
        Ok = false;
      } else if (SameId(Head, kRiffId)) {
        Ok = true;
        if (H.Riff.Size + 8 != H.Length) H.Modified = true;
        // A writer without RF64 leaves the size of a file of 4 GiB or more
        // modulo 2^32: the RIFF chunk is then the whole file.
        if (H.Length >= k4GiB && H.Riff.Size + 8 != H.Length && ((H.Length - 8) & 0xFFFFFFFF) == H.Riff.Size)
          H.Riff.Size = H.Length - 8;
      } else if (SameId(Head, kRf64Id) || SameId(Head, kBw64Id)) {
        // Without its ds64 chunk first, such a file has no sizes at all.
        unsigned char Ds64[kChunkHeaderSize];
        H.Wide = Source.ReadAt(kDs64Offset, Ds64, kChunkHeaderSize) && SameId(Ds64, kDs64Id) &&
                 GetU32(Ds64 + 4) >= kDs64BlockSize;
        Ok = H.Wide;
        if (!Ok)
          Cause = std::string(kNotWave) + " (" + std::string(reinterpret_cast<const char*>(Head), 4) +
                  " without a ds64 chunk first)";
      }
    }
  }
  if (!Ok) Fail(Name + " is not a riff/wave file", Cause);
  try {
    WalkChunks(Source, H, Diagnostics);
  } catch (const TWaveError& E) {
    Fail(Name + " is severly corrupt", E.Cause());
  } catch (...) {
    Fail(Name + " is severly corrupt", std::string(kNotWave) + " (its chunks are cut short)");
  }
  return H;
}

int64_t MissingDataBytes(const TWaveHeader& H) {
  if (!H.Data.Present()) return 0;
  const int64_t Missing = H.DataStart() + H.Data.Size - H.Length;
  return Missing > 0 ? Missing : 0;
}

int64_t SalvageData(TWaveHeader& H) {
  const int64_t Missing = MissingDataBytes(H);
  if (Missing == 0) return 0;
  // Only whole frames are samples; a frame cut in two is dropped with the
  // bytes after it.
  int64_t Present = H.Length - H.DataStart();
  if (Present < 0) Present = 0;
  if (H.Format.BlockAlign > 0) Present -= Present % H.Format.BlockAlign;
  H.Data.Size = Present;
  H.Data.Dirty = true;
  H.Modified = true;
  return Missing;
}

void PutFormatBlock(unsigned char* P, const TWaveFormat& F) {
  PutU16(P, F.FormatTag);
  PutU16(P + 2, F.Channels);
  PutU32(P + 4, F.SamplesPerSec);
  PutU32(P + 8, F.AvgBytesPerSec);
  PutU16(P + 12, F.BlockAlign);
  PutU16(P + 14, F.BitsPerSample);
}

TChunkHeader ChunkHeader(const char* Id, uint32_t Size) {
  TChunkHeader Head;
  std::memcpy(Head.data(), Id, 4);
  PutU32(Head.data() + 4, Size);
  return Head;
}

std::span<const unsigned char> ChunkPad(int64_t Size) {
  // RIFF keeps every chunk at an even offset.
  static constexpr unsigned char kPad[1] = {0};
  return {kPad, static_cast<size_t>(Size % 2 != 0 ? 1 : 0)};
}

std::span<const unsigned char> DataPad(int64_t DataSize, const TNewFileExtras& Extras) {
  // A file with extras follows RIFF strictly, as after every odd-sized
  // chunk. (Plain files stay as this suite has always written them.)
  return Extras.Any() ? ChunkPad(DataSize) : std::span<const unsigned char>{};
}

int64_t NewFileRiffSize(bool Wide, int64_t DataSize, const TNewFileExtras& Extras) {
  const int64_t Head =
      (Wide ? kWideEmptyFileSize : kEmptyFileSize) - kChunkHeaderSize + (Extras.Fact ? 8 + kFactBlockSize : 0);
  const int64_t Pad = static_cast<int64_t>(DataPad(DataSize, Extras).size());
  return Head + Extras.BeforeBytes + kChunkHeaderSize + DataSize + Pad + Extras.AfterBytes - 8;
}

TNewFileHeader NewFileHeader(bool Wide, const TWaveFormat& Format, int64_t DataSize, const TNewFileExtras& Extras) {
  TNewFileHeader H;
  H.RiffSize = NewFileRiffSize(Wide, DataSize, Extras);
  const int64_t Frames = Format.BlockAlign > 0 ? DataSize / Format.BlockAlign : 0;
  std::vector<unsigned char>& Out = H.Head;
  auto Put = [&](const auto& Bytes) { Out.insert(Out.end(), std::begin(Bytes), std::end(Bytes)); };
  auto PutWide = [&](int64_t V) {
    unsigned char B[8];
    PutU64(B, static_cast<uint64_t>(V));
    Put(B);
  };
  // In a 64-bit file the RIFF and data sizes stand in the ds64 chunk.
  Put(ChunkHeader(Wide ? kRf64Id : kRiffId, Wide ? kSizeElsewhere : static_cast<uint32_t>(H.RiffSize)));
  Put(kWaveId);
  if (Wide) {
    Put(ChunkHeader(kDs64Id, static_cast<uint32_t>(kDs64BlockSize)));
    PutWide(H.RiffSize);
    PutWide(DataSize);
    PutWide(Frames);
    unsigned char TableLength[4];
    PutU32(TableLength, 0);  // no table
    Put(TableLength);
  }
  Put(ChunkHeader(kFmtId, static_cast<uint32_t>(kFormatBlockSize)));
  unsigned char Block[kFormatBlockSize];
  PutFormatBlock(Block, Format);
  Put(Block);
  if (Extras.Fact) {
    // The frame count, or in a 64-bit file where it does not fit, "see ds64".
    Put(ChunkHeader(kFactId, static_cast<uint32_t>(kFactBlockSize)));
    unsigned char Count[kFactBlockSize];
    PutU32(Count, Frames > int64_t{kSizeElsewhere} ? kSizeElsewhere : static_cast<uint32_t>(Frames));
    Put(Count);
  }
  const TChunkHeader DataHead = ChunkHeader(kDataId, Wide ? kSizeElsewhere : static_cast<uint32_t>(DataSize));
  H.DataHead.assign(DataHead.begin(), DataHead.end());
  H.DataStart = static_cast<int64_t>(H.Head.size()) + Extras.BeforeBytes + kChunkHeaderSize;
  return H;
}
