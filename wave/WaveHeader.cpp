// SPDX-License-Identifier: Apache-2.0
#include "WaveHeader.h"

#include <cstring>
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

// The chunks after the RIFF header, walked in file order. Only the chunks
// of the layout are kept: headers are written back only for a file that
// holds nothing else, so memory stays flat whatever the number of chunks.
void WalkChunks(TByteSource& Source, TWaveHeader& H, std::ostream* Diagnostics) {
  const int64_t Length = H.Length;
  int64_t Pos = kRiffHeaderSize;
  int64_t WideDataSize = 0;
  // The sizes were never filled in: the data runs to the end of the file.
  bool Streamed = !H.Wide && H.Riff.Size == kSoxRiffPlaceholder && H.Riff.Size + 8 != Length;
  H.LayoutOnly = true;
  if (H.Wide) {
    // The 64-bit sizes replace the RIFF size and stand for a data size of
    // 0xFFFFFFFF. The ds64 chunk itself is walked as chunk #1. Sizes of 0
    // there are those of a file written to a pipe.
    unsigned char Sizes[kDs64BlockSize];
    ReadOrFail(Source, kDs64Offset + kChunkHeaderSize, Sizes, kDs64BlockSize);
    H.Riff.Size = WideSize(Sizes);
    WideDataSize = WideSize(Sizes + 8);
    if (H.Riff.Size == 0 && WideDataSize == 0 && Length > kRiffHeaderSize + 8) {
      Streamed = true;
      H.Riff.Size = Length - 8;
    }
    if (H.Riff.Size + 8 != Length) H.Modified = true;
  }
  // A RIFF size that ends before the data chunk does (0 included) does not
  // hide the chunks that follow it: the RIFF chunk takes in every
  // well-formed chunk there is.
  // (A RIFF size that says "unknown" is left to the data chunk's mends.)
  if (H.Riff.Size + 8 < Length && H.Riff.Size != kSizeElsewhere) {
    int64_t DataEnd = -1;
    const int64_t End = ChainEnd(Source, Length, H.Wide ? WideDataSize : -1, DataEnd);
    if (DataEnd > H.Riff.Size + 8) {
      H.Riff.Size = End - 8;
      H.Modified = true;
    }
  }
  int64_t ChunkNo = 0;
  int64_t MetaBytes = 0;
  while (Length > Pos && H.Riff.Size + 8 > Pos) {
    ++ChunkNo;
    unsigned char Head[8];
    ReadOrFail(Source, Pos, Head, 8);
    TChunkPlace C;
    C.Offset = Pos;
    C.Size = GetU32(Head + 4);
    const bool IsDs64 = H.Wide && Pos == kDs64Offset;  // its id was checked
    const bool IsData = SameId(Head, kDataId) && !H.Data.Present();
    if (IsData && H.Wide && C.Size == kSizeElsewhere) C.Size = WideDataSize;
    // A data chunk whose size its writer did not know: 0xFFFFFFFF (written
    // while streaming), or in a file of 4 GiB or more the real size modulo
    // 2^32 (written without RF64) when the data ends with the file.
    // So is a placeholder size (sox's, or ffmpeg's in a 64-bit file written
    // to a pipe), and a size of 0 with bytes after it that are no chunk (a
    // recorder that lost power before it finished the header).
    const int64_t Rest = Length - Pos - 8;
    const bool ToEnd =
        IsData &&
        ((!H.Wide && C.Size == kSizeElsewhere && Rest != C.Size) ||
         (!H.Wide && Length >= k4GiB && Rest > C.Size && (Rest & 0xFFFFFFFF) == C.Size) ||
         (Streamed && (C.Size == kSizeElsewhere || C.Size == kSoxDataPlaceholder || C.Size == 0) && Rest != C.Size) ||
         (C.Size == 0 && Rest > 0 && !WellFormedChunkAt(Source, Pos + 8, Length)));
    // One diagnostic line for this chunk. Only a file that needs a line is
    // failed by a standard output that cannot take it: one that went bad
    // earlier leaves files without diagnostics readable.
    auto Report = [&](const char* What) {
      if (Diagnostics == nullptr) return;
      *Diagnostics << "error: chunk #" << ChunkNo << " \"" << PrintableId(Head) << '"' << What << '\n';
      if (!*Diagnostics) Fail("standard output failed", "cannot write to standard output");
    };

    int64_t Next;
    if (ToEnd) {
      // The data runs to the end of the file (cut to whole frames once the
      // walk is done), and nothing can follow it.
      C.Dirty = true;
      C.Size = Rest;
      H.DataToEnd = true;
      H.Modified = true;
      Next = Length;
    } else if (Pos + 8 + C.Size > H.Riff.Size + 8) {
      // The chunk claims more than the RIFF chunk holds: it ends where the
      // RIFF chunk ends, and nothing can follow it.
      C.Dirty = true;
      C.Size = H.Riff.Size - Pos;
      H.Modified = true;
      Next = H.Riff.Size + 8;
    } else {
      // Writers that follow RIFF strictly put a pad byte after an odd-sized
      // chunk; it is taken only where the bytes show it.
      Next = ChunkEnd(Source, Pos, C.Size, H.Riff.Size + 8, Length);
    }

    if (IsDs64) {
      H.Ds64 = C;  // part of the layout: no diagnostic
    } else if (SameId(Head, kFmtId)) {
      unsigned char Block[kFormatBlockSize];
      ReadOrFail(Source, Pos + 8, Block, kFormatBlockSize);
      H.Format.FormatTag = GetU16(Block);
      H.Format.Channels = GetU16(Block + 2);
      H.Format.SamplesPerSec = GetU32(Block + 4);
      H.Format.AvgBytesPerSec = GetU32(Block + 8);
      H.Format.BlockAlign = GetU16(Block + 12);
      H.Format.BitsPerSample = GetU16(Block + 14);
      // An extensible format names its real coding in the sub-format GUID;
      // outputs carry a plain 16-byte block, so they take that coding.
      unsigned char Sub[2], Mask[4];
      H.ChannelMask = 0;
      if (H.Format.FormatTag == kFormatExtensible && C.Size >= kExtensibleMinSize &&
          Source.ReadAt(Pos + 8 + kSubFormatOffset, Sub, 2)) {
        H.Format.FormatTag = GetU16(Sub);
        if (Source.ReadAt(Pos + 8 + kChannelMaskOffset, Mask, 4)) H.ChannelMask = GetU32(Mask);
      }
      if (H.Fmt.Present()) {
        Report(" to many format blocks");
        H.LayoutOnly = false;
      } else {
        H.Fmt = C;
      }
    } else if (SameId(Head, kDataId)) {
      if (H.Data.Present()) {
        Report(" to many data blocks");
        H.LayoutOnly = false;
      } else {
        H.Data = C;
      }
    } else {
      Report(" has unknown blocks");
      H.LayoutOnly = false;
      if (MetaChunk(Head)) {
        H.MetaKinds |= MetaKindOf(Head);
        TMetaChunk M;
        std::memcpy(M.Id, Head, 4);
        M.Offset = Pos;
        M.Size = C.Size;
        M.AfterData = H.Data.Present();
        M.Whole = !C.Dirty && Pos + 8 + C.Size <= Length;
        if (static_cast<int64_t>(H.Meta.size()) < kMaxMetaChunks && (!M.Whole || MetaBytes + M.Size <= kMaxMetaBytes)) {
          if (M.Whole) MetaBytes += M.Size;
          H.Meta.push_back(M);
        } else {
          ++H.MetaLeftOut;
        }
      }
    }
    Pos = Next;
  }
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

std::vector<unsigned char> NewFileHeader(bool Wide, const TWaveFormat& Format, int64_t DataSize) {
  std::vector<unsigned char> H(static_cast<size_t>(Wide ? kWideEmptyFileSize : kEmptyFileSize));
  unsigned char* P = H.data();
  auto Id = [&](const char* Four) {
    std::memcpy(P, Four, 4);
    P += 4;
  };
  auto U32 = [&](uint32_t V) {
    PutU32(P, V);
    P += 4;
  };
  const int64_t RiffSize = static_cast<int64_t>(H.size()) - 8 + DataSize;
  Id(Wide ? kRf64Id : kRiffId);
  U32(Wide ? kSizeElsewhere : static_cast<uint32_t>(RiffSize));
  Id(kWaveId);
  if (Wide) {
    Id(kDs64Id);
    U32(static_cast<uint32_t>(kDs64BlockSize));
    PutU64(P, static_cast<uint64_t>(RiffSize));
    PutU64(P + 8, static_cast<uint64_t>(DataSize));
    PutU64(P + 16, static_cast<uint64_t>(Format.BlockAlign > 0 ? DataSize / Format.BlockAlign : 0));
    P += 24;
    U32(0);  // table length
  }
  Id(kFmtId);
  U32(static_cast<uint32_t>(kFormatBlockSize));
  PutFormatBlock(P, Format);
  P += kFormatBlockSize;
  Id(kDataId);
  U32(Wide ? kSizeElsewhere : static_cast<uint32_t>(DataSize));
  return H;
}

int64_t NewFileRiffSize(bool Wide, int64_t DataSize, const TNewFileExtras& Extras) {
  const int64_t Head =
      (Wide ? kWideEmptyFileSize : kEmptyFileSize) - kChunkHeaderSize + (Extras.Fact ? 8 + kFactBlockSize : 0);
  // A file with extras follows RIFF strictly: a pad byte after an odd
  // number of sample bytes, as after every odd-sized chunk. (Plain files
  // stay as this suite has always written them.)
  const int64_t Pad = Extras.Any() ? DataSize % 2 : 0;
  return Head + Extras.BeforeBytes + kChunkHeaderSize + DataSize + Pad + Extras.AfterBytes - 8;
}

TNewFileHeader NewFileHeader(bool Wide, const TWaveFormat& Format, int64_t DataSize, const TNewFileExtras& Extras) {
  const std::vector<unsigned char> Plain = NewFileHeader(Wide, Format, DataSize);
  TNewFileHeader H;
  H.Head.assign(Plain.begin(), Plain.end() - kChunkHeaderSize);
  H.DataHead.assign(Plain.end() - kChunkHeaderSize, Plain.end());
  H.RiffSize = NewFileRiffSize(Wide, DataSize, Extras);
  if (Wide)
    PutU64(H.Head.data() + kDs64Offset + kChunkHeaderSize, static_cast<uint64_t>(H.RiffSize));
  else
    PutU32(H.Head.data() + 4, static_cast<uint32_t>(H.RiffSize));
  if (Extras.Fact) {
    // The frame count, or in a 64-bit file where it does not fit, "see ds64".
    const int64_t Frames = Format.BlockAlign > 0 ? DataSize / Format.BlockAlign : 0;
    unsigned char Fact[8 + kFactBlockSize];
    std::memcpy(Fact, kFactId, 4);
    PutU32(Fact + 4, static_cast<uint32_t>(kFactBlockSize));
    PutU32(Fact + 8, Frames > int64_t{kSizeElsewhere} ? kSizeElsewhere : static_cast<uint32_t>(Frames));
    H.Head.insert(H.Head.end(), Fact, Fact + sizeof Fact);
  }
  H.DataStart = static_cast<int64_t>(H.Head.size()) + Extras.BeforeBytes + kChunkHeaderSize;
  return H;
}

std::vector<THeaderPatch> HeaderPatches(const TWaveHeader& H) {
  std::vector<THeaderPatch> Patches;
  if (!H.Modified || !H.LayoutOnly) return Patches;
  // The size field of a chunk header; in a 64-bit file the RIFF and data
  // sizes stand in the ds64 chunk.
  auto SizeField = [&](const TChunkPlace& C, bool Elsewhere) {
    THeaderPatch P;
    P.Offset = C.Offset + 4;
    P.Bytes.resize(4);
    PutU32(P.Bytes.data(), Elsewhere ? kSizeElsewhere : static_cast<uint32_t>(C.Size));
    return P;
  };
  if (H.Riff.Dirty) Patches.push_back(SizeField(H.Riff, H.Wide));
  if (H.Ds64.Present()) {
    // Rewritten whenever anything changed; the table that follows stays.
    THeaderPatch P;
    P.Offset = H.Ds64.Offset + kChunkHeaderSize;
    P.Bytes.resize(24);
    const int64_t Data = H.Data.Present() ? H.Data.Size : 0;
    PutU64(P.Bytes.data(), static_cast<uint64_t>(H.Riff.Size));
    PutU64(P.Bytes.data() + 8, static_cast<uint64_t>(Data));
    PutU64(P.Bytes.data() + 16, static_cast<uint64_t>(H.Format.BlockAlign > 0 ? Data / H.Format.BlockAlign : 0));
    Patches.push_back(std::move(P));
  }
  if (H.Fmt.Present() && H.Fmt.Dirty) {
    Patches.push_back(SizeField(H.Fmt, false));
    THeaderPatch P;
    P.Offset = H.Fmt.Offset + kChunkHeaderSize;
    P.Bytes.resize(kFormatBlockSize);
    PutFormatBlock(P.Bytes.data(), H.Format);
    Patches.push_back(std::move(P));
  }
  if (H.Data.Present() && H.Data.Dirty) Patches.push_back(SizeField(H.Data, H.Wide));
  return Patches;
}
