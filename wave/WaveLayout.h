// The RIFF/WAVE layout as this suite reads and writes it.
//
//   offset  width  content
//        0      4  "RIFF"
//        4      4  RIFF size: bytes that follow this field
//        8      4  "WAVE"
//       12      -  chunks laid end to end: 4-byte id, signed 4-byte size,
//                  then size bytes of data
//
// A newly written file is exactly this 44-byte header, followed by the
// sample data appended later:
//
//        0  "RIFF"   4  36 + data size   8  "WAVE"
//       12  "fmt "  16  16              20  format block (16 bytes)
//       36  "data"  40  data size       44  sample data
//
// The format block: FormatTag u16, Channels u16, SamplesPerSec u32,
// AvgBytesPerSec u32, BlockAlign u16, BitsPerSample u16. All integers are
// little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wavelayout {

constexpr char kRiffId[4] = {'R', 'I', 'F', 'F'};
constexpr char kWaveId[4] = {'W', 'A', 'V', 'E'};
constexpr char kFmtId[4] = {'f', 'm', 't', ' '};
constexpr char kDataId[4] = {'d', 'a', 't', 'a'};

constexpr int64_t kRiffHeaderSize = 12;  // "RIFF", size, "WAVE"
constexpr int64_t kChunkHeaderSize = 8;  // id, size
constexpr int64_t kFormatBlockSize = 16;
constexpr int64_t kEmptyFileSize = 44;
constexpr int32_t kEmptyRiffSize = 36;  // the empty file's length minus 8
constexpr int64_t kFmtChunkOffset = 12;
constexpr int64_t kDataChunkOffset = 36;

// WAVE_FORMAT_EXTENSIBLE: the real coding sits in the first two bytes of the
// sub-format GUID, 24 bytes into the format chunk's data.
constexpr uint16_t kFormatExtensible = 65534;
constexpr int64_t kSubFormatOffset = 24;
constexpr int32_t kExtensibleMinSize = 26;

inline uint16_t GetU16(const unsigned char* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
inline uint32_t GetU32(const unsigned char* P) {
  return static_cast<uint32_t>(P[0]) | (static_cast<uint32_t>(P[1]) << 8) | (static_cast<uint32_t>(P[2]) << 16) |
         (static_cast<uint32_t>(P[3]) << 24);
}
inline void PutU16(unsigned char* P, uint16_t V) {
  P[0] = static_cast<unsigned char>(V);
  P[1] = static_cast<unsigned char>(V >> 8);
}
inline void PutU32(unsigned char* P, uint32_t V) {
  for (int I = 0; I < 4; ++I) P[I] = static_cast<unsigned char>(V >> (8 * I));
}

}  // namespace wavelayout
