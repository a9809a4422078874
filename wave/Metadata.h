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

// One chunk an output carries: copied from the input, or made for the
// output.
struct TCarriedChunk {
  char Id[4] = {};
  int64_t From = -1;  // offset of its data in the input; -1: Bytes hold it
  int64_t Size = 0;   // bytes of data
  std::vector<unsigned char> Bytes;
  bool AfterData = false;  // written after the samples

  // Bytes it takes in the file: header, data and a pad byte after odd data.
  int64_t Footprint() const { return 8 + Size + (Size & 1); }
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

// The coding history line (EBU R 98) of an output of Format written by
// Program ("gainflux 0.1.0"), ending in CR LF:
// "A=PCM,F=48000,W=24,M=stereo,T=gainflux 0.1.0".
std::string CodingHistoryLine(const TWaveFormat& Format, const std::string& Program);

// Track names that location recorders put in the description, one line
// each, "sTRK<n>=<name>" or "zTRK<n>=<name>" with n from 1: by channel
// (n - 1). Description is the description field (or less of it).
std::map<int64_t, std::string> TrackNames(const unsigned char* Description, size_t Size);

}  // namespace bext
