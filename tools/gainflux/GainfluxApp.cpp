// SPDX-License-Identifier: Apache-2.0
#include "GainfluxApp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <vector>

#include "SampleCodec.h"
#include "SampleForm.h"
#include "WaveReader.h"
#include "WaveWriter.h"
#include "ztSystem.h"

using samplecodec::HostWords16;
using samplecodec::Round;
using samplecodec::Trunc;

namespace {

// The texts users see, exactly as printed.
constexpr std::string_view kRateHelp = "dynamic amp rate of change, [0+] default ";
constexpr std::string_view kUpHelp = "speed of volume increase, [1+] default ";
constexpr std::string_view kDownHelp = "speed of volume reduction, [1+] default ";
constexpr std::string_view kPeakHelp = "target peak volume percentage, [high..100] default ";
constexpr std::string_view kHighHelp = "target volume percentage, [low..100] default ";
constexpr std::string_view kLowHelp = "volume muting percentage, [0..high] default ";
constexpr std::string_view kMaxHelp = "maximum amount of amplification, [min..100000] ";
constexpr std::string_view kMinHelp = "minimum amount of amplification, [0..max] ";
constexpr std::string_view kSecondsUnit = "s";
constexpr std::string_view kOutEnding = "-damp.wav";
constexpr std::string_view kOverload = "Overload ";

// Bounds of the settings that do not depend on other settings.
constexpr double kMaxRate = 2147483647;
constexpr int64_t kMaxStep = 2147483647;
constexpr int64_t kMaxGain = 100000;

// Frames per block: the data is read and written in blocks of this many.
constexpr int64_t kBlockFrames = 128;
// For samples of 8, 24 and 32 bits, the values of a window's first blocks
// are kept from the scan, up to this many values and blocks.
constexpr int64_t kKeptValues = 16384;
constexpr int64_t kMaxKeptBlocks = 64;

// The vector pass of ApplyGain works in 32 bits up to this gain.
constexpr int64_t kMaxVectorGain = 65535;
// ResolveTie's integer comparison holds up to this gain.
constexpr int64_t kMaxTableGain = int64_t{1} << 22;

// Round(V / 100 * Gain) with integers. Away from a tie the extended product
// differs from the exact quotient Q / 100 by far less than the 0.01 that
// separates Q / 100 from the nearest half, so rounding the exact quotient
// gives the same integer. An exact tie (Q = 50 mod 100) is left to
// ResolveTie: there the binary value of V / 100 decides the direction.
struct TQuotient {
  int64_t Rounded;  // the result, unless Tie
  bool Tie;
};

inline TQuotient DivideRounded(int64_t V, int64_t Gain) {
  const int64_t Q = V * Gain;
  const int64_t D = Q / 100;
  const int64_t R = Q - D * 100;
  return {D + (R > 50) - (R < -50), R == 50 || R == -50};
}

// The extended product X of a tie lies within far less than 0.5 of the
// middle M = Q / 100, so nearbyintl(X) is the neighbour of M on X's side and
// the even neighbour when X equals M.
int64_t ExtendedTie(int64_t V, int64_t Gain) {
  const int64_t Below = (V * Gain - 50) / 100;  // exact: the dividend is a multiple of 100
  const long double X = static_cast<long double>(V) / 100 * static_cast<long double>(Gain);
  const long double Middle = static_cast<long double>(Below) + 0.5L;
  return Below + (X > Middle) + (X == Middle && Below % 2 != 0);
}

// How the extended quotient C = V / 100 (V = 1 .. 32768) misses the exact
// one: C lies in [2^Exp, 2^(Exp + 1)) and C - V / 100 = Error / (100 *
// 2^(63 - Exp)), Error an integer of at most 50 in magnitude (half a unit in
// the last of C's 64 bits).
struct TQuotientError {
  int8_t Error;
  int8_t Exp;
};

const TQuotientError* QuotientErrors() {
  static const std::vector<TQuotientError> Table = [] {
    std::vector<TQuotientError> T(32769, TQuotientError{0, 0});
    for (int V = 1; V <= 32768; ++V) {
      const long double C = static_cast<long double>(V) / 100;
      const int Exp = std::ilogb(C);
      // C = M / 2^Shift with M in [2^63, 2^64); Error = 100 * M - V * 2^Shift
      // is small, so it can be taken modulo 2^64.
      const int Shift = 63 - Exp;
      const uint64_t M = static_cast<uint64_t>(std::ldexp(C, Shift));
      const uint64_t Scaled = Shift >= 64 ? 0 : static_cast<uint64_t>(V) << Shift;
      const uint64_t Error = 100 * M - Scaled;
      T[static_cast<size_t>(V)] = {static_cast<int8_t>(static_cast<int64_t>(Error)), static_cast<int8_t>(Exp)};
    }
    return T;
  }();
  return Table.data();
}

// The largest magnitude that QuotientError serves: every sample of up to
// 32 bits.
constexpr int64_t kMaxErrorMagnitude = int64_t{1} << 31;

// The table's entry for any V from 1 to kMaxErrorMagnitude, in integers.
// V / 100 lies in [2^Exp, 2^(Exp + 1)); with S = 63 - Exp, C = M / 2^S where
// M is V * 2^S / 100 rounded, so Error = 100 * M - V * 2^S is -R when the
// remainder R = V * 2^S mod 100 is below 50 and 100 - R above it. R is
// never 50: S is at least 39 here, so 4 divides V * 2^S and R, not 50.
TQuotientError QuotientError(int64_t V) {
  static constexpr auto kPowersMod100 = [] {
    std::array<int8_t, 72> P{};
    int Power = 1;
    for (int8_t& E : P) {
      E = static_cast<int8_t>(Power);
      Power = Power * 2 % 100;
    }
    return P;
  }();
  const int Log = 63 - std::countl_zero(static_cast<uint64_t>(V));  // 2^Log <= V
  // 100 lies in [2^6, 2^7), so Exp is Log - 6 or Log - 7.
  const bool Upper = Log >= 6 ? V >= (int64_t{100} << (Log - 6)) : (V << (6 - Log)) >= 100;
  const int Exp = Log - (Upper ? 6 : 7);
  const int64_t R = V % 100 * kPowersMod100[static_cast<size_t>(63 - Exp)] % 100;
  return {static_cast<int8_t>(R > 50 ? 100 - R : -R), static_cast<int8_t>(Exp)};
}

// ExtendedTie without extended arithmetic. For V > 0 the product C * Gain is
// the middle T = t + 1/2 plus Gain * (C - V / 100); the extended product X
// is T itself (then the even neighbour wins) unless that offset exceeds half
// a unit in the last place of T, 2^(K - 64) with K = floor(log2 T); then X
// lies on the offset's side. In integers: 2 * Gain * |Error| > 100 *
// 2^(K - Exp). Negative V mirror positive ones. Cases outside these bounds
// (t = 0, where T = 1/2 is a power of two) go to ExtendedTie.
inline int64_t ResolveTie(int64_t V, int64_t Gain, const TQuotientError* Errors) {
  const int64_t Magnitude = V < 0 ? -V : V;
  if (Gain > 0 && Gain <= kMaxTableGain && Magnitude <= kMaxErrorMagnitude) {
    const int64_t Below = (Magnitude * Gain - 50) / 100;
    const TQuotientError E = Magnitude <= 32768 ? Errors[Magnitude] : QuotientError(Magnitude);
    const int Shift = 63 - std::countl_zero(static_cast<uint64_t>(Below)) - E.Exp;
    if (Below >= 1 && Shift >= 0 && Shift <= 40) {
      const int64_t Offset = 2 * Gain * (E.Error < 0 ? -E.Error : E.Error);
      const bool Away = Offset > (int64_t{100} << Shift);
      const int64_t Rounded = Below + (Away ? int64_t{E.Error > 0} : (Below & 1));
      return V < 0 ? -Rounded : Rounded;
    }
  }
  return ExtendedTie(V, Gain);
}

inline int64_t AmplifyFast(int64_t V, int64_t Gain) {
  const TQuotient R = DivideRounded(V, Gain);
  if (R.Tie) [[unlikely]]
    return ResolveTie(V, Gain, QuotientErrors());
  return R.Rounded;
}

// Overload lines collect and go to standard output in pieces of about this
// size: a gain forced far up by VolMin can make many thousands of them per
// window.
constexpr size_t kOverloadFlushSize = 1 << 16;

void AppendNumber(std::string& Text, int64_t Value) {
  char Digits[24];
  const std::to_chars_result R = std::to_chars(Digits, Digits + sizeof Digits, Value);
  Text.append(Digits, R.ptr);
}

// The eight flag bytes (0 or 1) at P as the bits 0..7 of the result. The
// multiplication moves byte J's bit to bit 56 + J without carries.
inline uint64_t FlagBits(const uint8_t* P) {
  uint64_t Word;
  std::memcpy(&Word, P, sizeof Word);
  if constexpr (std::endian::native == std::endian::big) {
    uint64_t Little = 0;
    for (int J = 0; J < 8; ++J) Little |= ((Word >> (8 * J)) & 0xFF) << (56 - 8 * J);
    Word = Little;
  }
  return (Word * 0x0102040810204080u) >> 56;
}

// The first pass of ApplyGain, free of branches so that it runs on vector
// units (built a second time for AVX2, picked at load time where the
// processor has it). For gains up to 65535, |V * Gain| stays below 2^31, and
// the quotient and remainder by 100 give the rounded value directly; a
// remainder of +-50 marks a tie, left rounded toward zero: Tie[K] becomes 1,
// else 0, and AnyTie non-zero when there is one. The result is non-zero when
// a value comes near the clip level (within 1: resolving a tie may still
// move a value by one).
SONIVEX_CLONES_V4
int32_t RoundProducts(const int16_t* Samples, int16_t* Gained, uint8_t* Tie, int64_t Count, int32_t Gain,
                      int32_t Clip, int32_t& AnyTie) {
  const int32_t Limit = Clip - 2;
  int32_t NearClip = 0, Ties = 0;
  for (int64_t K = 0; K < Count; ++K) {
    const int32_t Q = static_cast<int32_t>(Samples[K]) * Gain;
    const int32_t D = Q / 100;
    const int32_t R = Q - D * 100;
    const int32_t Rounded = D + (R > 50) - (R < -50);
    const int32_t IsTie = (R == 50) | (R == -50);
    Tie[K] = static_cast<uint8_t>(IsTie);
    Ties |= IsTie;
    NearClip |= (Rounded > Limit) | (Rounded < -Limit);
    Gained[K] = static_cast<int16_t>(Rounded);
  }
  AnyTie = Ties;
  return NearClip;
}

// The vector passes of ApplyGain for samples of 8, 24 and 32 bits, on
// their 32-bit values: RoundProducts, with the same marks for ties (their
// results are decided one by one afterwards) and the same result for values
// near the clip level.
//
// RoundProductsSplit, for gains below SplitGains (the gain's whole hundreds
// times the largest magnitude of the width stay below 2^30): Gain = 100 *
// Whole + Part with Part < 100, so V * Gain / 100 = V * Whole + V * Part /
// 100 and only the second term needs rounding; it is the 16-bit computation
// on V * Part, which stays below 2^30 for samples of up to 24 bits.
int64_t SplitGains(int64_t Bytes) { return Bytes < 4 ? 100 * (int64_t{1} << (31 - 8 * Bytes)) : 0; }

SONIVEX_CLONES
int32_t RoundProductsSplit(const int32_t* Values, int32_t* Gained, uint8_t* Tie, int64_t Count, int32_t Whole,
                           int32_t Part, int32_t Clip, int32_t& AnyTie) {
  const int32_t Limit = Clip - 2;
  int32_t NearClip = 0, Ties = 0;
  for (int64_t K = 0; K < Count; ++K) {
    const int32_t V = Values[K];
    const int32_t Q = V * Part;
    const int32_t D = Q / 100;
    const int32_t R = Q - D * 100;
    const int32_t Rounded = V * Whole + D + (R > 50) - (R < -50);
    const int32_t IsTie = (R == 50) | (R == -50);
    Tie[K] = static_cast<uint8_t>(IsTie);
    Ties |= IsTie;
    NearClip |= (Rounded > Limit) | (Rounded < -Limit);
    Gained[K] = Rounded;
  }
  AnyTie = Ties;
  return NearClip;
}

// RoundProductsWide, for any gain up to kMaxWideGain, in double precision.
// G = Gain * 0.01 and Y = V * G lie within 2^-51.8 of their exact values,
// so |Y - V * Gain / 100| < 0.0006 (Y stays below 2^41), while that
// quotient's distance to the nearest half is a multiple of 0.01. So away
// from a tie Y rounds (to nearest, by adding 1.5 * 2^52, which leaves the
// integer in the low 32 bits) to the value that the extended formula gives;
// a Y within 0.005 of a half is a tie.
constexpr int64_t kMaxWideGain = 100000;

SONIVEX_CLONES
int32_t RoundProductsWide(const int32_t* Values, int32_t* Gained, uint8_t* Tie, int64_t Count, int64_t Gain,
                          int64_t Clip, int32_t& AnyTie) {
  constexpr double kShift = 0x1.8p52;
  const double G = static_cast<double>(Gain) * 0.01;
  const double Limit = static_cast<double>(Clip) - 1.5;
  int32_t NearClip = 0, Ties = 0;
  for (int64_t K = 0; K < Count; ++K) {
    const double Y = static_cast<double>(Values[K]) * G;
    const double Shifted = Y + kShift;
    const double Off = Y - (Shifted - kShift);
    const int32_t IsTie = (Off > 0.495) | (Off < -0.495);
    Tie[K] = static_cast<uint8_t>(IsTie);
    Ties |= IsTie;
    NearClip |= (Y >= Limit) | (Y <= -Limit);
    Gained[K] = static_cast<int32_t>(static_cast<uint32_t>(std::bit_cast<uint64_t>(Shifted)));
  }
  AnyTie = Ties;
  return NearClip;
}

// Widens Hi (>= 0) and Lo (<= 0) to the extremes of Values[0, Count).
SONIVEX_CLONES_V4
void Extremes16(const int16_t* Values, int64_t Count, int16_t& Hi, int16_t& Lo) {
  int16_t Max = Hi, Min = Lo;
  for (int64_t K = 0; K < Count; ++K) {
    Max = Values[K] > Max ? Values[K] : Max;
    Min = Values[K] < Min ? Values[K] : Min;
  }
  Hi = Max;
  Lo = Min;
}

SONIVEX_CLONES
void Extremes32(const int32_t* Values, int64_t Count, int32_t& Hi, int32_t& Lo) {
  int32_t Max = Hi, Min = Lo;
  for (int64_t K = 0; K < Count; ++K) {
    Max = Values[K] > Max ? Values[K] : Max;
    Min = Values[K] < Min ? Values[K] : Min;
  }
  Hi = Max;
  Lo = Min;
}

// 1 when the scan sees a zero crossing from A to B: the signs differ (zero
// counts as non-negative), or both are zero.
template <class TLane>
inline int32_t Crosses(TLane A, TLane B) {
  return static_cast<int32_t>(((A ^ B) < 0) | ((A | B) == 0));
}

// Index of the first value of Values[From, To) that crosses from the one
// before it (Prev before Values[From]), or To when none does. Values are
// tested 32 at a time without branches, which runs in vector lanes; most
// runs before a crossing are long.
template <class TLane>
SONIVEX_CLONES_V4 int64_t FirstCrossing(const TLane* Values, int64_t From, int64_t To, TLane Prev) {
  constexpr int64_t kRun = 32;
  if (From >= To) return To;
  if (Crosses(Prev, Values[From]) != 0) return From;
  int64_t I = From + 1;
  for (; To - I >= kRun; I += kRun) {
    int32_t Any = 0;
    for (int64_t K = 0; K < kRun; ++K) Any |= Crosses(Values[I + K - 1], Values[I + K]);
    if (Any != 0) break;
  }
  for (; I < To; ++I)
    if (Crosses(Values[I - 1], Values[I]) != 0) return I;
  return To;
}

// A level or sample held as a long double that is a whole number of at most
// 53 bits, as an integer. Going through double is exact for those, and
// spares the x87 unit the switch of its rounding mode that a direct
// conversion takes.
inline int64_t WholeValue(long double V) { return static_cast<int64_t>(static_cast<double>(V)); }

template <class TValue>
inline bool WithinClip(TValue V, TValue ClipLevel) {
  return V < ClipLevel && V > -ClipLevel;
}

// VisitSampleForm for the integer forms decoded into 32-bit lanes (8, 24
// and 32 bits); Visit is not called for other forms.
template <class TVisit>
void VisitWideLanes(TSampleForm Form, TVisit&& Visit) {
  VisitSampleForm(Form, [&](auto Lanes) {
    if constexpr (std::is_same_v<typename decltype(Lanes)::TLane, int32_t>) Visit(Lanes);
  });
}

}  // namespace

// ---- lanes ----
//
// The samples of a file are worked on in lanes of one type (the lanes of
// its form, SampleForm.h): int16_t for 16-bit samples, used where they were
// read; int32_t for samples of 8, 24 and 32 bits, decoded from their bytes;
// float and double. TGainLane says for each lane type how a value is
// amplified, stored and printed, and which vector pass amplifies a block;
// the gain control itself is written once, in the templates of
// TGainfluxApp.
template <>
struct TGainLane<int16_t> {
  using TValue = int64_t;  // a sample, an amplified sample, a level
  static TValue Value(int16_t V) { return V; }
  using TScan = int64_t;
  static TScan ScanValue(int16_t V) { return V; }
  static int64_t NonNumber(int16_t) { return 0; }
  static TValue Level(long double L) { return static_cast<TValue>(L); }
  static TValue Amplify(TValue V, int64_t Gain) { return AmplifyFast(V, Gain); }
  static int16_t Store(TValue V) { return static_cast<int16_t>(V); }
  static void Append(std::string& Text, TValue V) { AppendNumber(Text, V); }
  static void Extremes(const int16_t* Values, int64_t Count, int16_t& Hi, int16_t& Lo) {
    Extremes16(Values, Count, Hi, Lo);
  }
  // A gain above 65535 overloads every sample beyond +-49 anyway: no vector
  // pass for it.
  static int32_t Pass(const int16_t* Values, int16_t* Gained, uint8_t* Tie, int64_t Count, int64_t Gain,
                      TValue Clip, int, int32_t& AnyTie) {
    if (Gain < 0 || Gain > kMaxVectorGain) return 1;
    return RoundProducts(Values, Gained, Tie, Count, static_cast<int32_t>(Gain), static_cast<int32_t>(Clip), AnyTie);
  }
  static int16_t Resolve(int16_t V, int64_t Gain, const TQuotientError* Errors, int64_t&) {
    return static_cast<int16_t>(ResolveTie(V, Gain, Errors));
  }
};

template <>
struct TGainLane<int32_t> {
  using TValue = int64_t;
  static TValue Value(int32_t V) { return V; }
  using TScan = int64_t;
  static TScan ScanValue(int32_t V) { return V; }
  static int64_t NonNumber(int32_t) { return 0; }
  static TValue Level(long double L) { return static_cast<TValue>(L); }
  static TValue Amplify(TValue V, int64_t Gain) { return AmplifyFast(V, Gain); }
  static int32_t Store(TValue V) { return static_cast<int32_t>(V); }
  static void Append(std::string& Text, TValue V) { AppendNumber(Text, V); }
  static void Extremes(const int32_t* Values, int64_t Count, int32_t& Hi, int32_t& Lo) {
    Extremes32(Values, Count, Hi, Lo);
  }
  static int32_t Pass(const int32_t* Values, int32_t* Gained, uint8_t* Tie, int64_t Count, int64_t Gain,
                      TValue Clip, int Bytes, int32_t& AnyTie) {
    if (Gain >= 0 && Gain < SplitGains(Bytes))
      return RoundProductsSplit(Values, Gained, Tie, Count, static_cast<int32_t>(Gain / 100),
                                static_cast<int32_t>(Gain % 100), static_cast<int32_t>(Clip), AnyTie);
    if (Gain >= 0 && Gain <= kMaxWideGain) return RoundProductsWide(Values, Gained, Tie, Count, Gain, Clip, AnyTie);
    return 1;
  }
  static int32_t Resolve(int32_t V, int64_t Gain, const TQuotientError* Errors, int64_t&) {
    return static_cast<int32_t>(ResolveTie(V, Gain, Errors));
  }
};

namespace {

// The vector pass for samples of 32-bit float, full scale 1.0: the gained
// value is the extended product X = V / 100 * Gain stored as the nearest
// float. In double precision Y = V * (Gain * 0.01) lies within 2^-51.7 |Y|
// of X; Y * (1 - 2^-50) and Y * (1 + 2^-50), rounded, lie beyond that on
// either side. Where both come to the same float, so does X (rounding is
// monotone); elsewhere, and for samples that are not numbers, Tie[K] is
// set and the sample is decided on its own. The result is non-zero when a
// value comes near the clip level.
SONIVEX_CLONES
int32_t RoundFloatProducts(const float* Values, float* Gained, uint8_t* Tie, int64_t Count, int64_t Gain,
                           long double Clip, int32_t& AnyTie) {
  constexpr double kLower = 1 - 0x1p-50, kUpper = 1 + 0x1p-50;
  constexpr double kLargest = std::numeric_limits<double>::max();
  const double G = static_cast<double>(Gain) * 0.01;
  const double Limit = static_cast<double>(Clip) * (1 - 0x1p-40);
  int32_t NearClip = 0, Flags = 0;
  for (int64_t K = 0; K < Count; ++K) {
    const double V = Values[K];
    const double Y = V * G;
    const float Below = static_cast<float>(Y * kLower), Above = static_cast<float>(Y * kUpper);
    const int32_t Undecided = (Below != Above) | !(std::fabs(V) <= kLargest);
    Tie[K] = static_cast<uint8_t>(Undecided);
    Flags |= Undecided;
    NearClip |= (Y >= Limit) | (Y <= -Limit);
    Gained[K] = Above + 0.0f;
  }
  AnyTie = Flags;
  return NearClip;
}

// The largest magnitude of Values[0, Count), non-numbers taken as 0. The
// magnitudes of floats rise with their bit patterns less the sign bit, and
// those of non-numbers (all exponent bits set) lie above all others: the
// work is an integer maximum, which runs in vector lanes, and only a block
// that holds a non-number is gone through again without them.
template <class TFloat>
SONIVEX_CLONES TFloat FloatPeak(const TFloat* Values, int64_t Count) {
  using TBits = std::conditional_t<sizeof(TFloat) == 4, uint32_t, uint64_t>;
  constexpr TBits kMagnitude = ~TBits{0} >> 1;
  constexpr TBits kInfinity = std::bit_cast<TBits>(std::numeric_limits<TFloat>::infinity());
  auto MagnitudeOf = [Values](int64_t K) {
    TBits Bits;
    std::memcpy(&Bits, Values + K, sizeof Bits);
    return Bits & kMagnitude;
  };
  TBits Peak = 0;
  for (int64_t K = 0; K < Count; ++K) Peak = std::max(Peak, MagnitudeOf(K));
  if (Peak >= kInfinity) {
    Peak = 0;
    for (int64_t K = 0; K < Count; ++K)
      if (MagnitudeOf(K) < kInfinity) Peak = std::max(Peak, MagnitudeOf(K));
  }
  return std::bit_cast<TFloat>(Peak);
}

}  // namespace

// Float lanes: samples of 32 and 64 bits with full scale 1.0. Values,
// levels and amplified values are reals in extended precision, never
// rounded to a step; the scan compares them in double precision, which
// holds every sample exactly. A sample that is not a number counts as 0 and
// is written as 0.
template <class TFloat>
struct TGainFloatLane {
  using TValue = long double;
  using TScan = double;
  static bool IsNumber(TFloat V) { return TFloatLanes<TFloat>::IsNumber(V); }
  static int64_t NonNumber(TFloat V) { return IsNumber(V) ? 0 : 1; }
  static TScan ScanValue(TFloat V) { return IsNumber(V) ? V : 0; }
  static TValue Value(TFloat V) { return IsNumber(V) ? V : 0; }
  static TValue Level(long double L) { return L; }
  static TValue Amplify(TValue V, int64_t Gain) { return V / 100 * static_cast<long double>(Gain); }
  // Full scale held, as integer samples are held within their width.
  // A zero is stored as +0, as integer samples know no other.
  static TFloat Store(TValue V) { return static_cast<TFloat>(V > 1 ? 1 : V < -1 ? -1 : V) + TFloat{0}; }
  static void Append(std::string& Text, TValue V) { Text += FormatFullScale(V); }
  static void Extremes(const TFloat* Values, int64_t Count, TFloat& Hi, TFloat& Lo) {
    const TFloat Peak = FloatPeak(Values, Count);
    Hi = std::max(Hi, Peak);
    Lo = std::min(Lo, -Peak);
  }
  // 64-bit samples have no vector pass: a double product cannot tell their
  // rounding.
  static int32_t Pass(const TFloat* Values, TFloat* Gained, uint8_t* Tie, int64_t Count, int64_t Gain,
                      TValue Clip, int, int32_t& AnyTie) {
    if constexpr (std::is_same_v<TFloat, float>) {
      if (Gain >= 0 && Gain <= kMaxWideGain) return RoundFloatProducts(Values, Gained, Tie, Count, Gain, Clip, AnyTie);
    }
    return 1;
  }
  static TFloat Resolve(TFloat V, int64_t Gain, const TQuotientError*, int64_t& NonNumbers) {
    NonNumbers += NonNumber(V);
    return Store(Amplify(Value(V), Gain));
  }
};

template <>
struct TGainLane<float> : TGainFloatLane<float> {};
template <>
struct TGainLane<double> : TGainFloatLane<double> {};

namespace {

// The samples that a vector pass marked in Tie[0, Count), decided one by
// one into Gained. The flags of 64 samples become the bits of a mask, so
// that finding them costs neither a branch nor a store per sample. Tie
// must have room for 64 flags beyond Count. Returns the number of samples
// that were not numbers.
template <class TLane>
int64_t ResolveTies(const TLane* Values, TLane* Gained, uint8_t* Tie, int64_t Count, int64_t Gain) {
  const TQuotientError* Errors = QuotientErrors();
  int64_t NonNumbers = 0;
  std::memset(Tie + Count, 0, 64);
  for (int64_t Base = 0; Base < Count; Base += 64) {
    uint64_t Bits = 0;
    for (int J = 0; J < 8; ++J) Bits |= FlagBits(Tie + Base + 8 * J) << (8 * J);
    for (uint64_t Mask = Bits; Mask != 0; Mask &= Mask - 1) {
      const int64_t K = Base + std::countr_zero(Mask);
      Gained[K] = TGainLane<TLane>::Resolve(Values[K], Gain, Errors, NonNumbers);
    }
  }
  return NonNumbers;
}

}  // namespace

int64_t AmplifyExtended(int64_t V, int64_t Gain) {
  return Round(static_cast<long double>(V) / 100 * static_cast<long double>(Gain));
}

int64_t AmplifySample(int64_t V, int64_t Gain) { return AmplifyFast(V, Gain); }

namespace {

// The clip guard on any amplification: lowers Level by StepDn (never below
// 0) until Fits(Level). Fits is false up to some number of steps and true
// from there on (the amplified magnitude grows with the gain), and true at
// 0.
template <class TFits>
int64_t LowerUntil(TFits Fits, int64_t Level, int64_t StepDn) {
  if (Fits(Level)) return Level;
  // One step reaches gain 0, where every value fits. A step below 1 would
  // never get there; it ends at 0 as well.
  if (StepDn < 1 || Level <= StepDn) return 0;
  // The level after K steps is max(Level - K * StepDn, 0): bisect for the
  // first K that fits.
  const int64_t Whole = Level / StepDn;
  auto After = [&](int64_t K) { return K <= Whole ? Level - K * StepDn : 0; };
  int64_t Lo = 1, Hi = Whole + (Level % StepDn != 0 ? 1 : 0);
  while (Lo < Hi) {
    const int64_t Mid = Lo + (Hi - Lo) / 2;
    if (Fits(After(Mid)))
      Hi = Mid;
    else
      Lo = Mid + 1;
  }
  return After(Lo);
}

}  // namespace

int64_t ClipGuard(int64_t Peak, int64_t Level, int64_t StepDn, int64_t ClipLevel) {
  return LowerUntil([&](int64_t L) { return WithinClip(AmplifyExtended(Peak, L), ClipLevel); }, Level, StepDn);
}

TGainfluxApp::TGainfluxApp() {
  using TMethod = void (TGainfluxApp::*)(TztConsoleApplication&, const std::string&, bool, const std::string&);
  auto Add = [this](const char* Short, const char* Long, TMethod Method, const std::string& Default,
                    const std::string& Help) {
    AddValueSwitch(
        Short, Long,
        [this, Method](TztConsoleApplication& S, const std::string& N, bool L, const std::string& V) {
          (this->*Method)(S, N, L, V);
        },
        false, Default, Help);
  };
  const std::string Rate = FormatFixed2(FAmpRate) + std::string(kSecondsUnit);
  const std::string Up = std::to_string(FAmpStepUp);
  const std::string Down = std::to_string(FAmpStepDn);
  const std::string Peak = FormatFixed2(FAmpPeak);
  const std::string High = FormatFixed2(FAmpHigh);
  const std::string Low = FormatFixed2(FAmpLow);
  Add("r", "rate", &TGainfluxApp::RateSwitch, Rate, std::string(kRateHelp) + Rate);
  Add("u", "up", &TGainfluxApp::UpSwitch, Up, std::string(kUpHelp) + Up);
  Add("d", "down", &TGainfluxApp::DownSwitch, Down, std::string(kDownHelp) + Down);
  Add("p", "peak", &TGainfluxApp::PeakSwitch, Peak, std::string(kPeakHelp) + Peak);
  Add("h", "high", &TGainfluxApp::HighSwitch, High, std::string(kHighHelp) + High);
  Add("l", "low", &TGainfluxApp::LowSwitch, Low, std::string(kLowHelp) + Low);
  Add("m", "max", &TGainfluxApp::MaxSwitch, std::to_string(FVolMax), std::string(kMaxHelp));
  Add("n", "min", &TGainfluxApp::MinSwitch, std::to_string(FVolMin), std::string(kMinHelp));
  // 16-bit samples always, and with --all-widths integer samples of 8, 24
  // and 32 bits and float samples of 32 and 64 bits; other data gives an
  // output without samples.
  UseWidthPolicy({{TSampleKind::Integer, 1}, {TSampleKind::Integer, 2}, {TSampleKind::Integer, 3},
                  {TSampleKind::Integer, 4}, {TSampleKind::Float, 4}, {TSampleKind::Float, 8}},
                 TSampleUse::Ignored);
  UseLoudnessTarget();
}

TGainfluxApp::~TGainfluxApp() = default;

// ---- switches ----

void TGainfluxApp::RateSwitch(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  ParseTime(Value, FAmpRate, 0, kMaxRate);
}

void TGainfluxApp::UpSwitch(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  ParseInteger(Value, FAmpStepUp, 1, kMaxStep);
}

void TGainfluxApp::DownSwitch(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  ParseInteger(Value, FAmpStepDn, 1, kMaxStep);
}

namespace {

// A bound that another switch sets, as the explanation of a rejected value
// names it: "--high (90.00)".
std::string SetBy(const char* LongName, const std::string& Value) {
  return std::string("--") + LongName + " (" + Value + ")";
}

}  // namespace

void TGainfluxApp::PeakSwitch(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  ParseReal(Value, FAmpPeak, FAmpHigh, 100, "from " + SetBy("high", FormatFixed2(FAmpHigh)) + " to 100");
}

void TGainfluxApp::HighSwitch(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  ParseReal(Value, FAmpHigh, FAmpLow, 100, "from " + SetBy("low", FormatFixed2(FAmpLow)) + " to 100");
}

void TGainfluxApp::LowSwitch(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  ParseReal(Value, FAmpLow, 0, FAmpHigh, "from 0 to " + SetBy("high", FormatFixed2(FAmpHigh)));
}

void TGainfluxApp::MaxSwitch(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  ParseInteger(Value, FVolMax, FVolMin + 1, kMaxGain,
               "above " + SetBy("min", std::to_string(FVolMin)) + " and at most " + std::to_string(kMaxGain));
}

void TGainfluxApp::MinSwitch(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  ParseInteger(Value, FVolMin, 0, FVolMax - 1, "at least 0 and below " + SetBy("max", std::to_string(FVolMax)));
}

// ---- gain control ----

void TGainfluxApp::AdjustSettings() {
  if (FAmpLow > FAmpHigh) FAmpHigh = FAmpLow;
  if (FAmpPeak < FAmpHigh) FAmpPeak = FAmpHigh;
}

void TGainfluxApp::BeginFile(const TWaveFormat& Format) {
  FState = TGainfluxState();
  FState.Channels = Format.Channels;
  FState.Form = Widths()->Processed(Format);
  // Levels of integer samples are whole sample values; those of float
  // samples, whose full scale is 1.0, are kept as they come.
  const bool Float = FState.Form.Kind == TSampleKind::Float && FState.Form.Bytes != 0;
  const long double Max = Float ? 1.0L : static_cast<long double>(MaxSample(Format.BitsPerSample));
  auto Level = [Float](long double X) { return Float ? X : static_cast<long double>(Trunc(X)); };
  FState.ClipLevel = Level(Max / 100 * 99);
  FClipValue = static_cast<int64_t>(FState.ClipLevel);
  // A rate of up to 2147483647 s at up to 4294967295 frames per second stays
  // just below 2^63; saturation only guards the conversion.
  FStepFrames =
      Trunc(static_cast<long double>(Format.SamplesPerSec) * static_cast<long double>(FAmpRate));
  FPeakLimit = Level(Max * (static_cast<long double>(FAmpPeak) / 100));
  FState.TargetLevel = Level(Max / 100 * static_cast<long double>(FAmpHigh));
  FState.MuteLevel = Level(Max / 100 * static_cast<long double>(FAmpLow));
  FSampleBytes = kBlockFrames * int64_t{Format.BlockAlign};
  FSampleBuffer.resize(static_cast<size_t>(FSampleBytes));
  // Samples that are not 16-bit are decoded into lanes of their own; 16-bit
  // samples are read straight into theirs. The lanes of a window's first
  // blocks are kept from the scan for FlushWindow, up to kKeptValues values,
  // and one more block takes the rest.
  int64_t LaneBytes = 0;
  bool Words = false;
  VisitSampleForm(FState.Form, [&](auto Lanes) {
    LaneBytes = sizeof(typename decltype(Lanes)::TLane);
    Words = Lanes.kWords;
  });
  const bool Decoded = LaneBytes != 0 && !Words;
  const int64_t BlockValues = kBlockFrames * FState.Channels;
  FKeptBlocks = LaneBytes != 0 && BlockValues > 0 ? std::min<int64_t>(kKeptValues / BlockValues, kMaxKeptBlocks) : 0;
  FKeptFilled = 0;
  FLanes.resize(LaneBytes != 0 ? static_cast<size_t>((FKeptBlocks + 1) * BlockValues * LaneBytes) : 0);
  FGained.resize(static_cast<size_t>(BlockValues * std::max<int64_t>(LaneBytes, 2)));
  FTieFlags.resize(static_cast<size_t>(BlockValues) + 64);
  FAmplified.resize(Decoded ? static_cast<size_t>(FSampleBytes) : 0);
  FAmpLevel = 100;
  // A gain remembered at the end of the previous file must not reach into
  // this one.
  FSavedLevel = 0;
}

bool TGainfluxApp::ScanChunk(const int16_t* Samples, int64_t Frames) {
  if (!(FState.Form == TSampleForm{TSampleKind::Integer, 2}) || Frames <= 0) return false;
  return ScanLanes(Samples, Frames);
}

bool TGainfluxApp::ScanWide(const unsigned char* Stored, int64_t Frames) {
  if (Frames > kBlockFrames) throw std::invalid_argument("more than one block of samples");
  const TSampleForm Form = FState.Form;
  if (Frames <= 0 || Form.Kind != TSampleKind::Integer || Form.Bytes == 0 || Form.Bytes == 2) return false;
  // The scan reads the window's blocks one after the other from WritePos.
  const int64_t Block = (FState.ScanPos - FState.WritePos) / kBlockFrames;
  int32_t* Values = LaneSlot<int32_t>(Block);
  VisitWideLanes(Form, [&](auto Lanes) { Lanes.Decode(Stored, Values, Frames * FState.Channels); });
  NoteKept(Block);
  return ScanLanes(Values, Frames);
}

template <class TLane>
typename TGainLane<TLane>::TValue TGainfluxApp::ClipOf() const {
  if constexpr (std::is_same_v<typename TGainLane<TLane>::TValue, int64_t>)
    return FClipValue;
  else
    return TGainLane<TLane>::Level(FState.ClipLevel);
}

void TGainfluxApp::NoteKept(int64_t Block) {
  if (Block < FKeptBlocks && Block >= FKeptFilled) FKeptFilled = Block + 1;
}

template <class TLane>
TLane* TGainfluxApp::LaneSlot(int64_t Block) {
  const int64_t Slot = Block < FKeptBlocks ? Block : FKeptBlocks;
  return reinterpret_cast<TLane*>(FLanes.data()) + Slot * kBlockFrames * FState.Channels;
}

template <class TLanes>
const typename TLanes::TLane* TGainfluxApp::ReadLanes(TWaveIO& Input, int64_t Frame, int64_t Frames, int64_t Block) {
  const int64_t Align = Input.Format().BlockAlign;
  Input.SetPosition(Frame * Align);
  auto* Values = LaneSlot<typename TLanes::TLane>(Block);
  // Lanes that are the stored words themselves are read where they stay.
  unsigned char* Stored = TLanes::kWords ? reinterpret_cast<unsigned char*>(Values) : FSampleBuffer.data();
  Input.ReadWaveData(Stored, static_cast<int32_t>(Frames * Align));
  TLanes::Decode(Stored, Values, Frames * FState.Channels);
  return Values;
}

template <class TLane>
bool TGainfluxApp::ScanLanes(const TLane* Values, int64_t Frames) {
  using L = TGainLane<TLane>;
  using TValue = typename L::TScan;
  const int64_t Channels = FState.Channels;
  // Frames that leave the window shorter than StepFrames cannot close it,
  // whatever their signs: for them only the peak and the last sample count.
  int64_t Short = FStepFrames - FState.Pending - 1;
  if (Short < 0) Short = 0;
  if (Short > Frames) Short = Frames;
  if constexpr (std::is_integral_v<TLane>) {
    // Integer samples: the frames that cannot close the window, then every
    // frame up to the first that holds a crossing, which closes it (each
    // such frame leaves the window at least StepFrames long). A frame's
    // samples count in full; crossings are looked for across the
    // interleaved samples, the first one against the sample scanned last.
    if (Channels > 0) {
      int64_t Peak = WholeValue(FState.WindowPeak);
      auto Widen = [&](int64_t From, int64_t To) {
        TLane Hi = 0, Lo = 0;
        L::Extremes(Values + From, To - From, Hi, Lo);
        Peak = std::max({Peak, int64_t{Hi}, -int64_t{Lo}});
      };
      const int64_t From = Short * Channels, To = Frames * Channels;
      if (From > 0) Widen(0, From);
      int64_t End = From, Crossing = To;
      if (From < To) {
        Crossing = FirstCrossing(Values, From, To,
                                 From > 0 ? Values[From - 1] : static_cast<TLane>(WholeValue(FState.PrevSample)));
        End = Crossing == To ? To : (Crossing / Channels + 1) * Channels;
        Widen(From, End);
      }
      FState.WindowPeak = static_cast<long double>(Peak);
      if (End > 0) FState.PrevSample = Values[End - 1];
      FState.Pending += End / Channels;
      if (Crossing == To) return false;
      AdjustGain();
      FState.WindowPeak = 0;
      return true;
    }
  }
  if (Short > 0) {
    const int64_t Count = Short * Channels;
    TLane Hi = 0, Lo = 0;
    L::Extremes(Values, Count, Hi, Lo);
    const TValue Peak = std::max<TValue>(L::ScanValue(Hi), -L::ScanValue(Lo));
    if (Peak > FState.WindowPeak) FState.WindowPeak = Peak;
    if (Count > 0) FState.PrevSample = L::ScanValue(Values[Count - 1]);
    FState.Pending += Short;
  }
  TValue Prev = static_cast<TValue>(FState.PrevSample);
  TValue Peak = static_cast<TValue>(FState.WindowPeak);
  int64_t I = Short * Channels;
  for (int64_t J = Short; J < Frames; ++J) {
    ++FState.Pending;
    bool Crossed = false;
    for (int64_t C = 0; C < Channels; ++C, ++I) {
      const TValue V = L::ScanValue(Values[I]);
      // Zero counts as non-negative; a zero after a zero crosses as well.
      Crossed |= ((Prev < 0) != (V < 0)) || (Prev == 0 && V == 0);
      Prev = V;
      const TValue Magnitude = V < 0 ? -V : V;
      if (Magnitude > Peak) Peak = Magnitude;
    }
    if (Crossed && FState.Pending >= FStepFrames) {
      FState.PrevSample = Prev;
      FState.WindowPeak = Peak;
      AdjustGain();
      FState.WindowPeak = 0;
      return true;
    }
  }
  FState.PrevSample = Prev;
  FState.WindowPeak = Peak;
  return false;
}

void TGainfluxApp::AdjustGain() {
  // A window's peak amplified: rounded to a whole sample for integer
  // samples, as it comes for float ones.
  const bool Float = FState.Form.Kind == TSampleKind::Float;
  if (FState.WindowPeak > FState.FilePeak) FState.FilePeak = FState.WindowPeak;
  // A float peak so far beyond full scale that even a gain of 1 % leaves
  // it at the clip level would need a gain below 1 %: from here on the
  // samples are taken at a power of two of their value that brings the
  // peak within full scale (exact for every float), and the gain control
  // goes on from there as for any overload.
  if (Float && std::ldexp(FState.WindowPeak, -FState.FloatShift) / 100 >= FState.ClipLevel)
    FState.FloatShift += std::ilogb(std::ldexp(FState.WindowPeak, -FState.FloatShift)) + 1;
  const long double P = Float ? std::ldexp(FState.WindowPeak, -FState.FloatShift) : FState.WindowPeak;
  // Integer peaks take the integer path where it is known to equal the
  // extended formula (every sample of up to 32 bits, gains from 0 to
  // kMaxWideGain): the window's gain is settled without a round trip through
  // the x87 unit per try.
  const int64_t Peak = Float ? 0 : WholeValue(P);
  auto Amplified = [&](int64_t Gain) -> long double {
    if (Float) return P / 100 * static_cast<long double>(Gain);
    if (Peak <= kMaxErrorMagnitude && Gain >= 0 && Gain <= kMaxWideGain)
      return static_cast<long double>(AmplifyFast(Peak, Gain));
    return static_cast<long double>(AmplifyExtended(Peak, Gain));
  };
  const long double A = Amplified(FAmpLevel);
  int64_t Step = 0;
  if (P < FState.MuteLevel) {
    if (FSavedLevel == 0) FSavedLevel = FAmpLevel;
    Step = -FAmpStepDn;
  } else {
    // The gain from before the quiet stretch returns at once; A still
    // describes the gain that was in force.
    if (FSavedLevel != 0) {
      FAmpLevel = FSavedLevel;
      FSavedLevel = 0;
    }
    if (A > FState.TargetLevel)
      Step = A > FPeakLimit ? -FAmpStepDn : 0;
    else if (A < FState.TargetLevel)
      Step = FAmpStepUp;
  }
  FAmpLevel += Step;
  const long double Clip = FState.ClipLevel;
  FAmpLevel = LowerUntil([&](int64_t L) { return WithinClip(Amplified(L), Clip); }, FAmpLevel, FAmpStepDn);
  if (FAmpLevel < FVolMin) FAmpLevel = FVolMin;
  if (FAmpLevel > FVolMax) FAmpLevel = FVolMax;
  FState.WindowPeak = 0;
}

void TGainfluxApp::ApplyGain(int16_t* Samples, int64_t Frames) {
  if (!(FState.Form == TSampleForm{TSampleKind::Integer, 2}) || Frames <= 0) return;
  const int64_t Count = Frames * FState.Channels;
  const int16_t* Gained = ApplyLanes(Samples, Count);
  std::memcpy(Samples, Gained, static_cast<size_t>(Count) * sizeof(int16_t));
}

void TGainfluxApp::ApplyGainWide(const unsigned char* Stored, unsigned char* Amplified, int64_t Frames) {
  if (Frames > kBlockFrames) throw std::invalid_argument("more than one block of samples");
  const TSampleForm Form = FState.Form;
  if (Frames <= 0 || Form.Kind != TSampleKind::Integer || Form.Bytes == 0 || Form.Bytes == 2) return;
  const int64_t Count = Frames * FState.Channels;
  int32_t* Values = LaneSlot<int32_t>(FKeptBlocks);
  VisitWideLanes(Form, [&](auto Lanes) {
    Lanes.Decode(Stored, Values, Count);
    Lanes.Encode(ApplyLanes(Values, Count), Amplified, Count);
  });
}

template <class TLane>
TLane* TGainfluxApp::ApplyLanes(const TLane* Values, int64_t Count) {
  if (FGained.size() < static_cast<size_t>(Count) * sizeof(TLane))
    FGained.resize(static_cast<size_t>(Count) * sizeof(TLane));
  TLane* Gained = reinterpret_cast<TLane*>(FGained.data());
  ApplyLanes(Values, Count, Gained);
  return Gained;
}

template <class TLane>
void TGainfluxApp::ApplyLanes(const TLane* Values, int64_t Count, TLane* Gained) {
  using L = TGainLane<TLane>;
  if (FTieFlags.size() < static_cast<size_t>(Count) + 64) FTieFlags.resize(static_cast<size_t>(Count) + 64);
  uint8_t* Tie = FTieFlags.data();
  int32_t AnyTie = 0;
  const int32_t NearClip = L::Pass(Values, Gained, Tie, Count, FAmpLevel, ClipOf<TLane>(), FState.Form.Bytes, AnyTie);
  if (NearClip != 0)
    ApplyEach(Values, Gained, Count);
  else if (AnyTie != 0)
    Widths()->CountNonNumbers(ResolveTies(Values, Gained, Tie, Count, FAmpLevel));
}

template <class TLane>
void TGainfluxApp::ApplyEach(const TLane* Values, TLane* Gained, int64_t Count) {
  // Sample by sample where a value may overload. Gains stay within [0,
  // 100000] (VolMax bounds them, the overload steps end at 0), so |V *
  // Gain| < 2^47 for every integer sample and AmplifyFast holds; every value
  // kept lies within the clip level, and so within the width.
  using L = TGainLane<TLane>;
  using TValue = typename L::TValue;
  const TValue Clip = ClipOf<TLane>();
  int64_t Gain = FAmpLevel, NonNumbers = 0;
  for (int64_t K = 0; K < Count; ++K) {
    NonNumbers += L::NonNumber(Values[K]);
    const TValue V = L::Value(Values[K]);
    TValue Amplified = L::Amplify(V, Gain);
    if (!WithinClip(Amplified, Clip)) Amplified = Overload<TLane>(FState.WritePos + K, V, Amplified, Gain);
    Gained[K] = L::Store(Amplified);
  }
  FAmpLevel = Gain;
  Widths()->CountNonNumbers(NonNumbers);
  FlushOverloads();
}

template <class TLane>
typename TGainLane<TLane>::TValue TGainfluxApp::Overload(int64_t Position, typename TGainLane<TLane>::TValue V,
                                                        typename TGainLane<TLane>::TValue Amplified, int64_t& Gain) {
  // Only a gain forced up by VolMin, or the last unfinished window, lets a
  // value reach the clip level. Each such try is reported and lowers the
  // gain for the rest of the data; a value past the clip level is tried
  // again with the lowered gain. The lines of one sample differ only in
  // their last number.
  using L = TGainLane<TLane>;
  const auto Clip = L::Level(FState.ClipLevel);
  FOverloadPrefix.assign(kOverload);
  AppendNumber(FOverloadPrefix, Position);
  FOverloadPrefix += ' ';
  L::Append(FOverloadPrefix, V);
  FOverloadPrefix += ' ';
  for (;;) {
    FOverloadText += FOverloadPrefix;
    L::Append(FOverloadText, Amplified);
    FOverloadText += '\n';
    if (FOverloadText.size() >= kOverloadFlushSize) FlushOverloads();
    Gain = std::max<int64_t>(Gain - FAmpStepDn, 0);
    if (Amplified == Clip || Amplified == -Clip) break;
    Amplified = L::Amplify(V, Gain);
    if (WithinClip(Amplified, Clip)) break;
  }
  FState.Figures.AddOverload(Gain);
  return Amplified;
}

void TGainfluxApp::FlushOverloads() {
  Out().write(FOverloadText.data(), static_cast<std::streamsize>(FOverloadText.size()));
  FOverloadText.clear();
}

void TGainfluxApp::FlushWindow(TWaveIO& Input, TWaveWriter& Output) {
  const int64_t InAlign = Input.Format().BlockAlign;
  if (InAlign == 0 || FSampleBytes < InAlign) throw std::runtime_error("no room for a frame");
  if (FState.Pending > 0) FState.Figures.AddWindow(FAmpLevel, FState.Pending);
  VisitSampleForm(FState.Form, [&](auto Lanes) { FlushLanes<decltype(Lanes)>(Input, Output); });
  FState.ScanPos = FState.WritePos;
  FState.Remaining = Input.DataSize() / InAlign - FState.ScanPos;
}

template <class TLanes>
void TGainfluxApp::FlushLanes(TWaveIO& Input, TWaveWriter& Output) {
  // The scan has just read every frame of the window, in blocks from
  // WritePos on; the kept blocks need not be read again.
  using TLane = typename TLanes::TLane;
  const int64_t OutAlign = Output.Format().BlockAlign;
  for (int64_t Block = 0; FState.Pending > 0; ++Block) {
    const int64_t N = std::min(FState.Pending, kBlockFrames);
    const int64_t Count = N * FState.Channels;
    const TLane* Values =
        Block < FKeptFilled ? LaneSlot<TLane>(Block) : ReadLanes<TLanes>(Input, FState.WritePos, N, Block);
    if constexpr (!std::is_integral_v<TLane>) {
      if (FState.FloatShift > 0) {
        if (FScaled.size() < static_cast<size_t>(Count) * sizeof(TLane))
          FScaled.resize(static_cast<size_t>(Count) * sizeof(TLane));
        TLane* Scaled = reinterpret_cast<TLane*>(FScaled.data());
        for (int64_t K = 0; K < Count; ++K) Scaled[K] = std::ldexp(Values[K], -FState.FloatShift);
        Values = Scaled;
      }
    }
    const auto Bytes = static_cast<int32_t>(N * OutAlign);
    bool Written = false;
    if constexpr (TLanes::kWords) {
      // Lanes that are the stored words are amplified straight into the
      // output's buffer, where they are aligned for it.
      TDataRoom Room = Output.DataRoom(Bytes);
      if (reinterpret_cast<uintptr_t>(Room.Data()) % alignof(TLane) == 0 &&
          Bytes == Count * static_cast<int64_t>(sizeof(TLane))) {
        TLane* Gained = reinterpret_cast<TLane*>(Room.Data());
        ApplyLanes(Values, Count, Gained);
        HostWords16(Gained, Count);
        Room.Write();
        Written = true;
      }
    }
    if (!Written) {
      // The bytes to write: 16-bit lanes are the words themselves, put in
      // file order where they are; other lanes are encoded.
      TLane* Gained = ApplyLanes(Values, Count);
      const void* Data = FAmplified.data();
      if constexpr (TLanes::kWords) {
        HostWords16(Gained, Count);
        Data = Gained;
      } else {
        TLanes::Encode(Gained, FAmplified.data(), Count);
      }
      Output.WriteWaveData(Data, Bytes);
    }
    FState.Pending -= N;
    FState.WritePos += N;
  }
  FKeptFilled = 0;
}

template <class TLanes>
void TGainfluxApp::ScanAndFlush(TWaveIO& Input, TWaveWriter& Output) {
  while (FState.Remaining > 0) {
    const int64_t Frames = std::min(FState.Remaining, kBlockFrames);
    const int64_t Block = (FState.ScanPos - FState.WritePos) / kBlockFrames;
    const auto* Values = ReadLanes<TLanes>(Input, FState.ScanPos, Frames, Block);
    NoteKept(Block);
    if (ScanLanes(Values, Frames)) {
      FlushWindow(Input, Output);
    } else {
      FState.Remaining -= Frames;
      FState.ScanPos += Frames;
    }
  }
  // The frames of the window still open when the data ends, with the gain
  // in force.
  FlushWindow(Input, Output);
}

// ---- per file ----

void TGainfluxApp::ProcessWave(TWaveIO& Input, const std::string& FileName) {
  AdjustSettings();
  const TWaveFormat Format = Input.Format();
  const int64_t BlockAlign = Format.BlockAlign;

  // Every frame of processed data reaches the output, none of other data;
  // the output's layout is chosen for that size.
  const TSampleForm Form = Widths()->Processed(Format);
  const int64_t OutBytes = Form.Bytes != 0 ? Input.DataSize() / BlockAlign * Format.Packed().BlockAlign : 0;
  const std::unique_ptr<TWaveWriter> Made = CreateOutput(OutputName(std::string(kOutEnding)), Format, OutBytes);
  TWaveWriter& Output = *Made;

  BeginFile(Format);
  FState.Remaining = Input.DataSize() / BlockAlign;
  FState.Figures.KeepSlices(FState.Remaining, Format.SamplesPerSec);
  if (!VisitSampleForm(Form, [&](auto Lanes) { ScanAndFlush<decltype(Lanes)>(Input, Output); })) {
    // Data that is not processed is still read to its end, so that a file
    // cut short fails as any other.
    while (FState.Remaining > 0) {
      const int64_t Frames = std::min(FState.Remaining, kBlockFrames);
      Input.SetPosition(FState.ScanPos * BlockAlign);
      Input.ReadWaveData(FSampleBuffer.data(), static_cast<int32_t>(Frames * BlockAlign));
      FState.Remaining -= Frames;
      FState.ScanPos += Frames;
    }
  }

  FSampleBuffer.clear();
  FLanes.clear();
  FGained.clear();
  FTieFlags.clear();
  FAmplified.clear();
  FScaled.clear();
  Output.Close();
  WriteQuietNote(FileName);
}

void TGainfluxApp::WriteQuietNote(const std::string& FileName) {
  // A file that is not silent must not come out silent, nor fade, without a
  // word: the muting level (-l) is what does it when the whole file lies
  // below it (every window then lowers the gain), or a gain that fell to 0.
  const TGainFigures& F = FState.Figures;
  // The samples after the last zero crossing belong to no finished window:
  // their peak is still the window's.
  const long double FilePeak = std::max(FState.FilePeak, FState.WindowPeak);
  if (FState.Form.Bytes == 0 || FilePeak <= 0 || F.Windows == 0) return;
  const bool Below = FilePeak < FState.MuteLevel;
  const bool Silent = F.MaxGain == 0;
  if (!Silent && !(Below && F.MinGain < 100)) return;
  std::string Note = Below ? "the whole file lies below the muting level (-l " + FormatFixed2(FAmpLow) + " %); "
                           : "the gain fell to 0 %; ";
  Note += Silent ? "the output is silent" : "the output is quieter than the input";
  if (Below) Note += " (set -l to process it)";
  Out().flush();
  Err() << InvocationBaseName() << ": " << QuoteName(FileName) << ": " << Note << '\n';
}

size_t TGainfluxApp::OutEndingLength() const { return kOutEnding.size(); }

namespace {

// Gains per slice: none where no gain was in force.
TFigure GainSlices(const std::vector<int64_t>& Gains) {
  TFigure List = TFigure::List();
  for (const int64_t G : Gains) List.Push(G < 0 ? TFigure() : TFigure::Integer(G));
  return List;
}

}  // namespace

void TGainfluxApp::ReportFigures(const TWaveFormat&, TToolFigures& Figures) {
  const TGainFigures& G = FState.Figures;
  const bool Any = G.Windows > 0 || G.Overloads > 0;
  const std::optional<double> Mean = G.MeanGain();
  TFigure Percent = TFigure::Record();
  Percent.Add("min", Any ? TFigure::Integer(G.MinGain) : TFigure())
      .Add("max", Any ? TFigure::Integer(G.MaxGain) : TFigure())
      .Add("mean", Mean ? TFigure::Real(*Mean, 100) : TFigure());
  TFigure Gain = TFigure::Record();
  Gain.Add("windows", TFigure::Integer(G.Windows))
      .Add("overloads", TFigure::Integer(G.Overloads))
      .Add("percent", std::move(Percent));
  Figures.Values.Add("gain", std::move(Gain));
  if (G.SliceFrames > 0) {
    TFigure Slices = TFigure::Record();
    Slices.Add("min", GainSlices(G.SliceMin)).Add("max", GainSlices(G.SliceMax));
    Figures.Series.Add("gain", std::move(Slices));
  }
}

int GainfluxMain(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err) {
  return SonivexMain<TGainfluxApp>(TGainfluxApp::kIdentity, Args, Out, Err);
}
