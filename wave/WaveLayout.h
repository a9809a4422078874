// SPDX-License-Identifier: Apache-2.0
// The RIFF/WAVE layout as this suite reads and writes it.
//
//   offset  width  content
//        0      4  "RIFF"
//        4      4  RIFF size: bytes that follow this field (unsigned)
//        8      4  "WAVE"
//       12      -  chunks laid end to end: 4-byte id, unsigned 4-byte
//                  size, then size bytes of data
//
// A newly written file is exactly this 44-byte header, followed by the
// sample data appended later:
//
//        0  "RIFF"   4  36 + data size   8  "WAVE"
//       12  "fmt "  16  16              20  format block (16 bytes)
//       36  "data"  40  data size       44  sample data
//
// Files whose sizes do not fit in 32 bits use the RF64 layout (BW64 is the
// same layout under another name): the 32-bit RIFF size and the data
// chunk's size are 0xFFFFFFFF, and the real sizes stand in a "ds64" chunk
// that must be the first chunk. A new file of that kind is this 80-byte
// header, followed by the sample data:
//
//        0  "RF64"   4  0xFFFFFFFF      8  "WAVE"
//       12  "ds64"  16  28
//       20  RIFF size (8 bytes)        28  data size (8 bytes)
//       36  frame count (8 bytes)      44  table length 0 (4 bytes)
//       48  "fmt "  52  16              56  format block (16 bytes)
//       72  "data"  76  0xFFFFFFFF      80  sample data
//
// The ds64 table lists 64-bit sizes of other chunks; this suite writes it
// empty and reads only the three sizes in front of it.
//
// The format block: FormatTag u16, Channels u16, SamplesPerSec u32,
// AvgBytesPerSec u32, BlockAlign u16, BitsPerSample u16. All integers are
// little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wavelayout {

constexpr char kRiffId[4] = {'R', 'I', 'F', 'F'};
constexpr char kRf64Id[4] = {'R', 'F', '6', '4'};
constexpr char kBw64Id[4] = {'B', 'W', '6', '4'};
constexpr char kWaveId[4] = {'W', 'A', 'V', 'E'};
constexpr char kDs64Id[4] = {'d', 's', '6', '4'};
constexpr char kFmtId[4] = {'f', 'm', 't', ' '};
constexpr char kDataId[4] = {'d', 'a', 't', 'a'};
constexpr char kFactId[4] = {'f', 'a', 'c', 't'};

// Chunks that describe the recording rather than lay it out. An output that
// carries the input's metadata writes them between the format chunk and the
// data, or after the samples, on the side of the data they stood on:
//
//        0  "RIFF" / "RF64" header (and ds64)     12
//           "fmt "  format block
//           "fact"  frame count (formats other than PCM)
//           chunks that stood before the data, in their order
//           "data"  samples (a pad byte after an odd count)
//           chunks that stood after the data, in their order
//
// Each chunk of odd size is followed by a pad byte, counted in the RIFF
// size. Padding, digests of the samples and the frame count are never
// carried: they would no longer be true of the output.
constexpr char kBextId[4] = {'b', 'e', 'x', 't'};  // EBU Tech 3285 broadcast extension
constexpr char kIxmlId[4] = {'i', 'X', 'M', 'L'};  // production metadata in XML
constexpr char kCueId[4] = {'c', 'u', 'e', ' '};
constexpr char kAxmlId[4] = {'a', 'x', 'm', 'l'};  // ADM: the channel layout in XML
constexpr char kChnaId[4] = {'c', 'h', 'n', 'a'};  // ADM: channels to tracks
constexpr char kListId[4] = {'L', 'I', 'S', 'T'};  // a list type, then subchunks
constexpr int64_t kListTypeSize = 4;
constexpr int64_t kFactBlockSize = 4;

constexpr int64_t kRiffHeaderSize = 12;  // "RIFF", size, "WAVE"
constexpr int64_t kChunkHeaderSize = 8;  // id, size
constexpr int64_t kFormatBlockSize = 16;
constexpr int64_t kEmptyFileSize = 44;
constexpr int32_t kEmptyRiffSize = 36;  // the empty file's length minus 8
constexpr int64_t kFmtChunkOffset = 12;
constexpr int64_t kDataChunkOffset = 36;

// The 64-bit layout: the ds64 chunk's fixed part (three 8-byte sizes and the
// table length) and the empty file drawn above.
constexpr int64_t kDs64Offset = 12;
constexpr int64_t kDs64BlockSize = 28;
constexpr int64_t kWideEmptyFileSize = 80;
constexpr int64_t kWideEmptyRiffSize = 72;
// A 32-bit size field that says "the size stands elsewhere": in the ds64
// chunk of a 64-bit file, unknown in a file written by a streaming writer.
constexpr uint32_t kSizeElsewhere = 0xFFFFFFFF;
// The largest RIFF size a 32-bit file is written with: 0xFFFFFFFF is left
// to mean "unknown", as streaming writers use it.
constexpr int64_t kMaxRiffSize = 0xFFFFFFFE;

// WAVE_FORMAT_EXTENSIBLE: the real coding sits in the first two bytes of the
// sub-format GUID, 24 bytes into the format chunk's data.
constexpr uint16_t kFormatExtensible = 65534;
constexpr int64_t kSubFormatOffset = 24;
constexpr int32_t kExtensibleMinSize = 26;
// Its channel mask, the speaker of each channel in bit order, 20 bytes in.
constexpr int64_t kChannelMaskOffset = 20;

inline uint16_t GetU16(const unsigned char* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
inline uint32_t GetU32(const unsigned char* P) {
  return static_cast<uint32_t>(P[0]) | (static_cast<uint32_t>(P[1]) << 8) | (static_cast<uint32_t>(P[2]) << 16) |
         (static_cast<uint32_t>(P[3]) << 24);
}
inline uint64_t GetU64(const unsigned char* P) {
  return static_cast<uint64_t>(GetU32(P)) | (static_cast<uint64_t>(GetU32(P + 4)) << 32);
}
inline void PutU16(unsigned char* P, uint16_t V) {
  P[0] = static_cast<unsigned char>(V);
  P[1] = static_cast<unsigned char>(V >> 8);
}
inline void PutU32(unsigned char* P, uint32_t V) {
  for (int I = 0; I < 4; ++I) P[I] = static_cast<unsigned char>(V >> (8 * I));
}
inline void PutU64(unsigned char* P, uint64_t V) {
  for (int I = 0; I < 8; ++I) P[I] = static_cast<unsigned char>(V >> (8 * I));
}

}  // namespace wavelayout
