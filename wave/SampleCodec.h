// SPDX-License-Identifier: Apache-2.0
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

// Marks a function to be built twice, for AVX2 and for any x86-64 processor;
// the build for AVX2 is picked at load time where the processor has it, so
// vector loops run with lanes twice as wide there. Nothing elsewhere, nor
// under ThreadSanitizer, whose instrumented load-time pickers would run
// before its runtime is set up.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define SONIVEX_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define SONIVEX_CLONES
#endif

// The same with a third build for AVX-512 (x86-64-v4: word lanes included),
// where 16-bit samples go 32 to a register. Only for loops whose results
// cannot depend on the instructions chosen: integer arithmetic, or
// floating-point arithmetic in a file built with -ffp-contract=off, since
// that build has fused multiply-adds, which round once where a product and
// a sum round twice.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define SONIVEX_CLONES_V4 __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define SONIVEX_CLONES_V4
#endif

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

// Count consecutive samples of Bytes bytes (1, 3 or 4) from Stored on, as
// 32-bit values, and back (each value within the range of the width). The
// loops are written so that compilers turn them into vector code: on a
// little-endian host 3-byte samples go four at a time, as three 32-bit
// words.
template <int Bytes>
inline void LoadSamples32(const unsigned char* Stored, int32_t* Values, int64_t Count) {
  static_assert(Bytes == 1 || Bytes == 3 || Bytes == 4);
  int64_t K = 0;
  if constexpr (Bytes == 1) {
    for (; K < Count; ++K) Values[K] = int32_t{Stored[K]} - 128;
  } else if constexpr (Bytes == 3 && std::endian::native == std::endian::little) {
    const int64_t Groups = Count / 4;
    for (int64_t G = 0; G < Groups; ++G) {
      uint32_t W0, W1, W2;
      std::memcpy(&W0, Stored + 12 * G, 4);
      std::memcpy(&W1, Stored + 12 * G + 4, 4);
      std::memcpy(&W2, Stored + 12 * G + 8, 4);
      // Each sample's 24 bits moved to the top of a word, then shifted
      // back with their sign.
      Values[4 * G] = static_cast<int32_t>(W0 << 8) >> 8;
      Values[4 * G + 1] = static_cast<int32_t>((W0 >> 24 | W1 << 8) << 8) >> 8;
      Values[4 * G + 2] = static_cast<int32_t>((W1 >> 16 | W2 << 16) << 8) >> 8;
      Values[4 * G + 3] = static_cast<int32_t>(W2) >> 8;
    }
    K = 4 * Groups;
  }
  for (; K < Count; ++K) Values[K] = static_cast<int32_t>(LoadSample<Bytes>(Stored + Bytes * K));
}

template <int Bytes>
inline void StoreSamples32(unsigned char* Stored, const int32_t* Values, int64_t Count) {
  static_assert(Bytes == 1 || Bytes == 3 || Bytes == 4);
  int64_t K = 0;
  if constexpr (Bytes == 1) {
    for (; K < Count; ++K) Stored[K] = static_cast<unsigned char>(Values[K] + 128);
  } else if constexpr (Bytes == 3 && std::endian::native == std::endian::little) {
    const int64_t Groups = Count / 4;
    for (int64_t G = 0; G < Groups; ++G) {
      const auto A = static_cast<uint32_t>(Values[4 * G]), B = static_cast<uint32_t>(Values[4 * G + 1]);
      const auto C = static_cast<uint32_t>(Values[4 * G + 2]), D = static_cast<uint32_t>(Values[4 * G + 3]);
      const uint32_t W0 = (A & 0xFFFFFF) | B << 24, W1 = (B >> 8 & 0xFFFF) | C << 16, W2 = (C >> 16 & 0xFF) | D << 8;
      std::memcpy(Stored + 12 * G, &W0, 4);
      std::memcpy(Stored + 12 * G + 4, &W1, 4);
      std::memcpy(Stored + 12 * G + 8, &W2, 4);
    }
    K = 4 * Groups;
  }
  for (; K < Count; ++K) StoreSample<Bytes>(Stored + Bytes * K, Values[K]);
}

// Frames stereo frames of Bytes-byte samples (1, 3 or 4) from Stored on,
// as the values of their left and right channels, and back; like
// LoadSamples32, two 3-byte frames go as three 32-bit words, and 4-byte
// samples are moved as words on a little-endian host.
template <int Bytes>
inline void LoadStereo32(const unsigned char* Stored, int32_t* Left, int32_t* Right, int64_t Frames) {
  static_assert(Bytes == 1 || Bytes == 3 || Bytes == 4);
  int64_t J = 0;
  if constexpr (Bytes == 3 && std::endian::native == std::endian::little) {
    const int64_t Pairs = Frames / 2;
    for (int64_t G = 0; G < Pairs; ++G) {
      uint32_t W0, W1, W2;
      std::memcpy(&W0, Stored + 12 * G, 4);
      std::memcpy(&W1, Stored + 12 * G + 4, 4);
      std::memcpy(&W2, Stored + 12 * G + 8, 4);
      Left[2 * G] = static_cast<int32_t>(W0 << 8) >> 8;
      Right[2 * G] = static_cast<int32_t>((W0 >> 24 | W1 << 8) << 8) >> 8;
      Left[2 * G + 1] = static_cast<int32_t>((W1 >> 16 | W2 << 16) << 8) >> 8;
      Right[2 * G + 1] = static_cast<int32_t>(W2) >> 8;
    }
    J = 2 * Pairs;
  } else if constexpr (Bytes == 4 && std::endian::native == std::endian::little) {
    for (; J < Frames; ++J) {
      std::memcpy(Left + J, Stored + 8 * J, 4);
      std::memcpy(Right + J, Stored + 8 * J + 4, 4);
    }
  }
  for (; J < Frames; ++J) {
    Left[J] = static_cast<int32_t>(LoadSample<Bytes>(Stored + 2 * Bytes * J));
    Right[J] = static_cast<int32_t>(LoadSample<Bytes>(Stored + 2 * Bytes * J + Bytes));
  }
}

template <int Bytes>
inline void StoreStereo32(unsigned char* Stored, const int32_t* Left, const int32_t* Right, int64_t Frames) {
  static_assert(Bytes == 1 || Bytes == 3 || Bytes == 4);
  int64_t J = 0;
  if constexpr (Bytes == 3 && std::endian::native == std::endian::little) {
    const int64_t Pairs = Frames / 2;
    for (int64_t G = 0; G < Pairs; ++G) {
      const auto A = static_cast<uint32_t>(Left[2 * G]), B = static_cast<uint32_t>(Right[2 * G]);
      const auto C = static_cast<uint32_t>(Left[2 * G + 1]), D = static_cast<uint32_t>(Right[2 * G + 1]);
      const uint32_t W0 = (A & 0xFFFFFF) | B << 24, W1 = (B >> 8 & 0xFFFF) | C << 16, W2 = (C >> 16 & 0xFF) | D << 8;
      std::memcpy(Stored + 12 * G, &W0, 4);
      std::memcpy(Stored + 12 * G + 4, &W1, 4);
      std::memcpy(Stored + 12 * G + 8, &W2, 4);
    }
    J = 2 * Pairs;
  } else if constexpr (Bytes == 4 && std::endian::native == std::endian::little) {
    for (; J < Frames; ++J) {
      std::memcpy(Stored + 8 * J, Left + J, 4);
      std::memcpy(Stored + 8 * J + 4, Right + J, 4);
    }
  }
  for (; J < Frames; ++J) {
    StoreSample<Bytes>(Stored + 2 * Bytes * J, Left[J]);
    StoreSample<Bytes>(Stored + 2 * Bytes * J + Bytes, Right[J]);
  }
}

// The loops above as functions of their own, built for AVX2 too. They have
// internal linkage, like the functions of each tool that call them.
template <int Bytes>
SONIVEX_CLONES static void Decode(const unsigned char* Stored, int32_t* Values, int64_t Count) {
  LoadSamples32<Bytes>(Stored, Values, Count);
}

template <int Bytes>
SONIVEX_CLONES static void Encode(const int32_t* Values, unsigned char* Stored, int64_t Count) {
  StoreSamples32<Bytes>(Stored, Values, Count);
}

template <int Bytes>
SONIVEX_CLONES static void DecodeStereo(const unsigned char* Stored, int32_t* Left, int32_t* Right, int64_t Frames) {
  LoadStereo32<Bytes>(Stored, Left, Right, Frames);
}

template <int Bytes>
SONIVEX_CLONES static void EncodeStereo(const int32_t* Left, const int32_t* Right, unsigned char* Stored,
                                        int64_t Frames) {
  StoreStereo32<Bytes>(Stored, Left, Right, Frames);
}

// Count IEEE floats of TFloat (float for 32-bit samples, double for 64-bit
// ones) from Stored on, and back. Values are moved as they are, non-numbers
// and negative zeros included.
template <class TFloat>
inline void LoadFloats(const unsigned char* Stored, TFloat* Values, int64_t Count) {
  static_assert(sizeof(TFloat) == 4 || sizeof(TFloat) == 8);
  if constexpr (std::endian::native == std::endian::big) {
    for (int64_t K = 0; K < Count; ++K) {
      unsigned char Bytes[sizeof(TFloat)];
      for (size_t I = 0; I < sizeof(TFloat); ++I) Bytes[I] = Stored[K * sizeof(TFloat) + sizeof(TFloat) - 1 - I];
      std::memcpy(Values + K, Bytes, sizeof(TFloat));
    }
  } else {
    std::memcpy(Values, Stored, static_cast<size_t>(Count) * sizeof(TFloat));
  }
}

template <class TFloat>
inline void StoreFloats(unsigned char* Stored, const TFloat* Values, int64_t Count) {
  static_assert(sizeof(TFloat) == 4 || sizeof(TFloat) == 8);
  if constexpr (std::endian::native == std::endian::big) {
    for (int64_t K = 0; K < Count; ++K) {
      unsigned char Bytes[sizeof(TFloat)];
      std::memcpy(Bytes, Values + K, sizeof(TFloat));
      for (size_t I = 0; I < sizeof(TFloat); ++I) Stored[K * sizeof(TFloat) + I] = Bytes[sizeof(TFloat) - 1 - I];
    }
  } else {
    std::memcpy(Stored, Values, static_cast<size_t>(Count) * sizeof(TFloat));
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

// Whether G's significand has at most 21 bits (the low 32 of its 52 stored
// bits are 0), so that its products with integers of up to 32 bits are
// exact in double precision.
inline bool ShortSignificand(double G) { return (std::bit_cast<uint64_t>(G) & 0xFFFFFFFFu) == 0; }

// Trunc(R * G) with the product formed in extended precision, for |R| <=
// 2^32, mostly at the cost of a double product P, which lies within
// 2^-53 |P| of the exact product. When P is farther than 2^-51 |P| from the
// nearest integer, the exact product lies strictly between the same two
// integers as P, and so does its extended rounding (integers are
// representable and rounding is monotone): both truncate to P's integer.
// With a short significand P is the exact product itself; a P of 0 is an
// exact 0 or truncates to 0 anyway. Anything else (a product on or next to
// an integer, beyond 2^51, not finite) is formed in extended precision.
inline int64_t TruncProduct(int64_t R, double G) {
  constexpr double kShift = 0x1.8p52;  // adding it rounds to an integer, ties to even
  const double P = static_cast<double>(R) * G;
  const double A = std::fabs(P);
  if (A < 0x1p51) {
    const double Nearest = (P + kShift) - kShift;
    if (std::fabs(P - Nearest) > A * 0x1p-51 || ShortSignificand(G) || A == 0) return static_cast<int64_t>(P);
  }
  return Trunc(static_cast<long double>(R) * static_cast<long double>(G));
}

}  // namespace samplecodec
