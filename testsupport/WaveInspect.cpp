// SPDX-License-Identifier: Apache-2.0
#include "WaveInspect.h"

#include <utility>

#include "WaveLayout.h"

using namespace wavelayout;

double Duration(const TWaveHeader& H) {
  if (!H.Data.Present()) return 0;
  // Byte rate in 32 bits: 4 * 44100 = 176400, so 352800 data bytes give 2.0 s.
  uint32_t BytesPerSecond = static_cast<uint32_t>(H.Format.BlockAlign) * H.Format.SamplesPerSec;
  if (BytesPerSecond == 0) return 0;
  return static_cast<double>(H.Data.Size) / static_cast<double>(BytesPerSecond);
}

std::vector<THeaderPatch> HeaderPatches(const TWaveHeader& H) {
  std::vector<THeaderPatch> Patches;
  if (!H.Modified || !H.LayoutOnly) return Patches;
  // The size field of a chunk header; in a 64-bit file the RIFF and data
  // sizes stand in the ds64 chunk.
  auto SizeField = [&](const TChunkPlace& C, bool Elsewhere) {
    THeaderPatch P;
    // The size field follows the 4-byte id of the chunk header.
    P.Offset = C.Offset + 4;
    P.Bytes.resize(4);
    // In a 64-bit file the field holds kSizeElsewhere, and the real value goes into ds64.
    PutU32(P.Bytes.data(), Elsewhere ? kSizeElsewhere : static_cast<uint32_t>(C.Size));
    return P;
  };
  if (H.Riff.Dirty) Patches.push_back(SizeField(H.Riff, H.Wide));
  if (H.Ds64.Present()) {
    // Rewritten whenever anything changed; the table that follows stays.
    THeaderPatch P;
    // The first 24 bytes after the ds64 header hold the RIFF size, the data size and the frame
    // count.
    P.Offset = H.Ds64.Offset + kChunkHeaderSize;
    P.Bytes.resize(24);
    const int64_t Data = H.Data.Present() ? H.Data.Size : 0;
    PutU64(P.Bytes.data(), static_cast<uint64_t>(H.Riff.Size));
    PutU64(P.Bytes.data() + 8, static_cast<uint64_t>(Data));
    // 600 data bytes with BlockAlign 6 give 100 frames; a BlockAlign of 0 gives 0.
    PutU64(P.Bytes.data() + 16, static_cast<uint64_t>(H.Format.BlockAlign > 0 ? Data / H.Format.BlockAlign : 0));
    Patches.push_back(std::move(P));
  }
  // Both the size field and the whole format block are written again from H.Format.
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
