// SampleCodec: the one place where stored samples become numbers and back,
// and the arithmetic helpers that every tool applies to them.
//
// Stored samples are little-endian. 8-bit samples are unsigned with 128 as
// zero; 16-, 24-, 32- and 64-bit samples are two's complement. A sample is
// widened to 64 bits before any arithmetic on it.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace samplecodec {

inline uint16_t LoadU16(const unsigned char* P) {
  uint16_t U;
  std::memcpy(&U, P, 2);
  if constexpr (std::endian::native == std::endian::big) U = static_cast<uint16_t>((U >> 8) | (U << 8));
  return U;
}

inline void StoreU16(unsigned char* P, uint16_t U) {
  if constexpr (std::endian::native == std::endian::big) U = static_cast<uint16_t>((U >> 8) | (U << 8));
  std::memcpy(P, &U, 2);
}

// Count 16-bit words read from a file as they are stored, turned into host
// order (and back: the operation is its own inverse). Nothing to do on a
// little-endian host.
inline void HostWords16(int16_t* Words, int64_t Count) {
  if constexpr (std::endian::native == std::endian::big) {
    for (int64_t I = 0; I < Count; ++I) {
      const auto W = static_cast<uint16_t>(Words[I]);
      Words[I] = static_cast<int16_t>(static_cast<uint16_t>((W >> 8) | (W << 8)));
    }
  } else {
    (void)Words;
    (void)Count;
  }
}

// The sample of Bytes bytes (1, 2, 3, 4 or 8) at P.
template <int Bytes>
inline int64_t LoadSample(const unsigned char* P) {
  static_assert(Bytes == 1 || Bytes == 2 || Bytes == 3 || Bytes == 4 || Bytes == 8);
  if constexpr (Bytes == 1) {
    return int64_t{P[0]} - 128;
  } else if constexpr (Bytes == 2) {
    return static_cast<int16_t>(LoadU16(P));
  } else {
    uint64_t U = 0;
    for (int I = 0; I < Bytes; ++I) U |= uint64_t{P[I]} << (8 * I);
    // Sign extension: move the top bit of the stored width to bit 63.
    constexpr int Shift = 64 - 8 * Bytes;
    return static_cast<int64_t>(U << Shift) >> Shift;
  }
}

// Stores V, which must lie in the range of the width, at P.
template <int Bytes>
inline void StoreSample(unsigned char* P, int64_t V) {
  static_assert(Bytes == 1 || Bytes == 2 || Bytes == 3 || Bytes == 4 || Bytes == 8);
  if constexpr (Bytes == 1) {
    P[0] = static_cast<unsigned char>(V + 128);
  } else if constexpr (Bytes == 2) {
    StoreU16(P, static_cast<uint16_t>(V));
  } else {
    const auto U = static_cast<uint64_t>(V);
    for (int I = 0; I < Bytes; ++I) P[I] = static_cast<unsigned char>(U >> (8 * I));
  }
}

// The same for a width known only at run time; Bytes is 1, 2, 3, 4 or 8.
inline int64_t LoadSample(const unsigned char* P, int Bytes) {
  switch (Bytes) {
    case 1: return LoadSample<1>(P);
    case 2: return LoadSample<2>(P);
    case 3: return LoadSample<3>(P);
    case 4: return LoadSample<4>(P);
    default: return LoadSample<8>(P);
  }
}

inline void StoreSample(unsigned char* P, int Bytes, int64_t V) {
  switch (Bytes) {
    case 1: StoreSample<1>(P, V); break;
    case 2: StoreSample<2>(P, V); break;
    case 3: StoreSample<3>(P, V); break;
    case 4: StoreSample<4>(P, V); break;
    default: StoreSample<8>(P, V); break;
  }
}

// Truncation toward zero into a signed 64-bit value, saturated at the ends
// of the range (NaN gives 0), so that settings at their extremes stay
// defined.
inline int64_t Trunc(long double X) {
  constexpr long double kLimit = 9223372036854775808.0L;  // 2^63
  if (std::isnan(X)) return 0;
  if (X >= kLimit) return std::numeric_limits<int64_t>::max();
  if (X <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(X);
}

// Rounding to the nearest integer, ties to even, saturated like Trunc.
// rintl rounds in the current mode, which the programs never change from
// round-to-nearest; unlike nearbyintl it does not save and restore the
// floating-point environment.
inline int64_t Round(long double X) { return Trunc(std::rintl(X)); }

// V held within [Lo, Hi].
inline int64_t Saturate(int64_t V, int64_t Lo, int64_t Hi) { return V < Lo ? Lo : V > Hi ? Hi : V; }

}  // namespace samplecodec
