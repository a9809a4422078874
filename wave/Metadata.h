// SPDX-License-Identifier: Apache-2.0
// Metadata: what an output carries of its input's metadata chunks, as plain
// values for the writer, and the broadcast extension ("bext", EBU Tech 3285)
// as its bytes are read and rewritten. Chunks are carried by position: only
// chunks rewritten for an output (a bext with a line added to its coding
// history, an iXML that describes one track) are held in memory, and those
// are small and bounded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "WaveFormat.h"
#include "WaveHeader.h"

// One chunk an output carries: copied from the input, made for the output,
// or copied with parts made for the output. Its data is Bytes, then (when
// From is not -1) the input's bytes from From on, then Tail: Size bytes in
// all. A chunk that is mostly the input's is thus never held in memory.
struct TCarriedChunk {
  char Id[4] = {};
  int64_t From = -1;  // offset in the input of the bytes copied; -1: none
  int64_t Size = 0;   // bytes of data
  std::vector<unsigned char> Bytes;
  std::vector<unsigned char> Tail;
  bool AfterData = false;  // written after the samples

  // Bytes it takes in the file: header, data and a pad byte after odd data.
  int64_t Footprint() const { return 8 + Size + (Size & 1); }
  // Bytes copied from the input.
  int64_t Copied() const {
    return From < 0 ? 0 : Size - static_cast<int64_t>(Bytes.size()) - static_cast<int64_t>(Tail.size());
  }
  // Reads Count bytes of its data from Offset on into Into, the copied
  // ones from Source; false when Source ends first.
  bool Read(TByteSource* Source, int64_t Offset, unsigned char* Into, int64_t Count) const;
};

// The chunks of one output in file order (those before the data first), and
// where the copied ones are read.
struct TOutputMetadata {
  TByteSource* Source = nullptr;
  std::vector<TCarriedChunk> Chunks;
  bool Fact = false;  // the output's format needs a frame count

  // Anything beyond the plain 44-byte (or RF64) layout.
  bool Any() const { return Fact || !Chunks.empty(); }
  TNewFileExtras Extras() const;
};

// A format other than integer PCM states its frame count in a "fact" chunk.
bool NeedsFact(const TWaveFormat& Format);

namespace bext {

// The fixed part before the coding history, and offsets in it.
constexpr int64_t kFixedSize = 602;
constexpr int64_t kDescriptionSize = 256;
constexpr int64_t kVersionOffset = 346;
// Version 2: LoudnessValue, LoudnessRange, MaxTruePeakLevel,
// MaxMomentaryLoudness, MaxShortTermLoudness, 16 bits each; 0x7FFF says
// "not computed".
constexpr int64_t kLoudnessOffset = 412;
constexpr int kLoudnessFields = 5;
constexpr uint16_t kLoudnessUnknown = 0x7FFF;
// A bext is rewritten in memory; real ones hold a few kilobytes of history.
constexpr int64_t kMaxSize = int64_t{1} << 20;

// Bext, a chunk's data of at least kFixedSize bytes, with Line appended to
// its coding history (after a line end where the history lacks one; the
// history ends at its first NUL, and what follows that is dropped), and
// with the loudness fields of a version
// 2 or later set to "not computed" when LoudnessUnknown.
std::vector<unsigned char> Rewrite(const std::vector<unsigned char>& Bext, bool LoudnessUnknown,
                                   const std::string& Line);

// Where the coding history of a bext ends: at its first NUL, else at the
// end of the chunk; and whether its text ends in a line end. Found by
// reading through the chunk in pieces.
struct THistoryEnd {
  int64_t End = 0;  // from the start of the chunk's data
  bool LineEnd = false;
};
// For the bext whose Size bytes of data (at least kFixedSize) are at From
// in Source; false when Source ends first.
bool FindHistoryEnd(TByteSource& Source, int64_t From, int64_t Size, THistoryEnd& Found);

// The chunk Rewrite makes of that bext, byte for byte, as a carried chunk
// that holds only the fixed part and the new line: the history is copied
// from Source when the chunk is written. False when Source ends first.
bool RewriteCarried(TByteSource& Source, int64_t From, const THistoryEnd& History, bool LoudnessUnknown,
                    const std::string& Line, TCarriedChunk& Chunk);

// The coding history line (EBU R 98) of an output of Format written by
// Program ("gainflux 0.1.0"), ending in CR LF:
// "A=PCM,F=48000,W=24,M=stereo,T=gainflux 0.1.0".
std::string CodingHistoryLine(const TWaveFormat& Format, const std::string& Program);

// Track names that location recorders put in the description, one line
// each, "sTRK<n>=<name>" or "zTRK<n>=<name>" with n from 1: by channel
// (n - 1). Description is the description field (or less of it).
std::map<int64_t, std::string> TrackNames(const unsigned char* Description, size_t Size);

}  // namespace bext
