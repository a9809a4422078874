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
#include <vector>

#include "SampleCodec.h"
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
constexpr std::string_view kAllWidthsHelp = "process 8-, 24- and 32-bit samples too";
constexpr std::string_view kNotProcessed = " are not processed; the output holds no samples";
constexpr std::string_view kTryAllWidths = " (try --all-widths)";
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

// Line := "Overload <Position> <V> ", the part of an overload line that the
// tries of one sample share.
void SetOverloadPrefix(std::string& Line, int64_t Position, int64_t V) {
  Line.assign(kOverload);
  AppendNumber(Line, Position);
  Line += ' ';
  AppendNumber(Line, V);
  Line += ' ';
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

// The ties that a vector pass marked in Tie[0, Count), resolved one by one
// into Gained. The flags of 64 samples become the bits of a mask, so that
// finding the ties costs neither a branch nor a store per sample. Tie must
// have room for 64 flags beyond Count.
template <class TValue>
void ResolveTies(const TValue* Values, TValue* Gained, uint8_t* Tie, int64_t Count, int64_t Gain) {
  const TQuotientError* Errors = QuotientErrors();
  std::memset(Tie + Count, 0, 64);
  for (int64_t Base = 0; Base < Count; Base += 64) {
    uint64_t Bits = 0;
    for (int J = 0; J < 8; ++J) Bits |= FlagBits(Tie + Base + 8 * J) << (8 * J);
    for (uint64_t Mask = Bits; Mask != 0; Mask &= Mask - 1) {
      const int64_t K = Base + std::countr_zero(Mask);
      Gained[K] = static_cast<TValue>(ResolveTie(Values[K], Gain, Errors));
    }
  }
}

// The first pass of ApplyGain, free of branches so that it runs on vector
// units (built a second time for AVX2, picked at load time where the
// processor has it). For gains up to 65535, |V * Gain| stays below 2^31, and
// the quotient and remainder by 100 give the rounded value directly; a
// remainder of +-50 marks a tie, left rounded toward zero: Tie[K] becomes 1,
// else 0, and AnyTie non-zero when there is one. The result is non-zero when
// a value comes near the clip level (within 1: resolving a tie may still
// move a value by one).
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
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

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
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

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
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
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void Extremes32(const int32_t* Values, int64_t Count, int32_t& Hi, int32_t& Lo) {
  int32_t Max = Hi, Min = Lo;
  for (int64_t K = 0; K < Count; ++K) {
    Max = Values[K] > Max ? Values[K] : Max;
    Min = Values[K] < Min ? Values[K] : Min;
  }
  Hi = Max;
  Lo = Min;
}

// Stored samples of Bytes bytes as 32-bit values and back.
template <int Bytes>
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void Decode(const unsigned char* Stored, int32_t* Values, int64_t Count) {
  samplecodec::LoadSamples32<Bytes>(Stored, Values, Count);
}

template <int Bytes>
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void Encode(const int32_t* Values, unsigned char* Stored, int64_t Count) {
  samplecodec::StoreSamples32<Bytes>(Stored, Values, Count);
}

inline bool WithinClip(int64_t V, int64_t ClipLevel) { return V < ClipLevel && V > -ClipLevel; }

}  // namespace

int64_t AmplifyExtended(int64_t V, int64_t Gain) {
  return Round(static_cast<long double>(V) / 100 * static_cast<long double>(Gain));
}

int64_t AmplifySample(int64_t V, int64_t Gain) { return AmplifyFast(V, Gain); }

int64_t ClipGuard(int64_t Peak, int64_t Level, int64_t StepDn, int64_t ClipLevel) {
  auto Fits = [&](int64_t L) { return WithinClip(AmplifyExtended(Peak, L), ClipLevel); };
  if (Fits(Level)) return Level;
  // One step reaches gain 0, where every value fits. A step below 1 would
  // never get there; it ends at 0 as well.
  if (StepDn < 1 || Level <= StepDn) return 0;
  // The level after K steps is max(Level - K * StepDn, 0). For gains >= 0
  // the amplified magnitude grows with the gain, so "fits after K steps" is
  // false up to some K and true from there on: bisect for that K.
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
  AddSwitch(
      "", "all-widths",
      [this](TztConsoleApplication& S, const std::string& N, bool L) { AllWidthsSwitch(S, N, L); },
      std::string(kAllWidthsHelp));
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

void TGainfluxApp::AllWidthsSwitch(TztConsoleApplication&, const std::string&, bool) { FAllWidths = true; }

// ---- gain control ----

void TGainfluxApp::AdjustSettings() {
  if (FAmpLow > FAmpHigh) FAmpHigh = FAmpLow;
  if (FAmpPeak < FAmpHigh) FAmpPeak = FAmpHigh;
}

void TGainfluxApp::BeginFile(const TWaveFormat& Format) {
  FState = TGainfluxState();
  FState.Channels = Format.Channels;
  FState.SampleBytes = SampleUse(Format) == TSampleUse::Processed ? Format.SampleBytes() : 0;
  const long double Max = static_cast<long double>(MaxSample(Format.BitsPerSample));
  FState.ClipLevel = Trunc(Max / 100 * 99);
  // A rate of up to 2147483647 s at up to 4294967295 frames per second stays
  // just below 2^63; saturation only guards the conversion.
  FStepFrames =
      Trunc(static_cast<long double>(Format.SamplesPerSec) * static_cast<long double>(FAmpRate));
  FPeakLimit = Trunc(Max * (static_cast<long double>(FAmpPeak) / 100));
  FState.TargetLevel = Trunc(Max / 100 * static_cast<long double>(FAmpHigh));
  FState.MuteLevel = Trunc(Max / 100 * static_cast<long double>(FAmpLow));
  FSampleBytes = kBlockFrames * int64_t{Format.BlockAlign};
  FSampleBuffer.resize(static_cast<size_t>((FSampleBytes + 1) / 2));
  FGainedSamples.resize(FSampleBuffer.size());
  FTieFlags.resize(FSampleBuffer.size() + 64);
  // Wide samples are worked on as 32-bit values, block by block, and
  // amplified into a buffer of their own. The values of a window's first
  // blocks are kept from the scan for FlushWindow, up to kKeptValues, and
  // one more block takes the rest.
  const bool Wide = FState.SampleBytes != 0 && FState.SampleBytes != 2;
  const int64_t BlockValues = kBlockFrames * FState.Channels;
  FKeptBlocks = Wide && BlockValues > 0 ? std::min<int64_t>(kKeptValues / BlockValues, kMaxKeptBlocks) : 0;
  FWideValues.resize(Wide ? static_cast<size_t>((FKeptBlocks + 1) * BlockValues) : 0);
  FWideGained.resize(Wide ? static_cast<size_t>(BlockValues) : 0);
  FAmplified.resize(Wide ? static_cast<size_t>(FSampleBytes) : 0);
  FAmpLevel = 100;
  // A gain remembered at the end of the previous file must not reach into
  // this one.
  FSavedLevel = 0;
}

bool TGainfluxApp::ScanChunk(const int16_t* Samples, int64_t Frames) {
  if (FState.SampleBytes != 2 || Frames <= 0) return false;
  return ScanValues<int16_t>(
      Frames, [Samples](int64_t I) { return Samples[I]; },
      [Samples](int64_t Count, int16_t& Hi, int16_t& Lo) {
        for (int64_t I = 0; I < Count; ++I) {
          Hi = Samples[I] > Hi ? Samples[I] : Hi;
          Lo = Samples[I] < Lo ? Samples[I] : Lo;
        }
      });
}

bool TGainfluxApp::ScanWide(const unsigned char* Stored, int64_t Frames) {
  // The scan reads the window's blocks one after the other from WritePos.
  int32_t* Values = BlockValues((FState.ScanPos - FState.WritePos) / kBlockFrames);
  if (Frames <= 0 || !DecodeWide(Stored, Values, Frames)) return false;
  return ScanValues<int32_t>(
      Frames, [Values](int64_t I) { return Values[I]; },
      [Values](int64_t Count, int32_t& Hi, int32_t& Lo) { Extremes32(Values, Count, Hi, Lo); });
}

int32_t* TGainfluxApp::BlockValues(int64_t Block) {
  const int64_t Slot = Block < FKeptBlocks ? Block : FKeptBlocks;
  return FWideValues.data() + Slot * kBlockFrames * FState.Channels;
}

bool TGainfluxApp::DecodeWide(const unsigned char* Stored, int32_t* Values, int64_t Frames) {
  if (Frames > kBlockFrames) throw std::invalid_argument("more than one block of samples");
  const int64_t Count = Frames * FState.Channels;
  switch (FState.SampleBytes) {
    case 1: Decode<1>(Stored, Values, Count); return true;
    case 3: Decode<3>(Stored, Values, Count); return true;
    case 4: Decode<4>(Stored, Values, Count); return true;
    default: return false;
  }
}

template <class TValue, class TLoad, class TExtremes>
bool TGainfluxApp::ScanValues(int64_t Frames, TLoad Load, TExtremes Extremes) {
  const int64_t Channels = FState.Channels;
  // Frames that leave the window shorter than StepFrames cannot close it,
  // whatever their signs: for them only the peak and the last sample count.
  int64_t Short = FStepFrames - FState.Pending - 1;
  if (Short < 0) Short = 0;
  if (Short > Frames) Short = Frames;
  if (Short > 0) {
    const int64_t Count = Short * Channels;
    TValue Hi = 0, Lo = 0;
    Extremes(Count, Hi, Lo);
    const int64_t Peak = std::max<int64_t>(Hi, -static_cast<int64_t>(Lo));
    if (Peak > FState.WindowPeak) FState.WindowPeak = Peak;
    if (Count > 0) FState.PrevSample = Load(Count - 1);
    FState.Pending += Short;
  }
  int64_t Prev = FState.PrevSample;
  int64_t Peak = FState.WindowPeak;
  int64_t I = Short * Channels;
  for (int64_t J = Short; J < Frames; ++J) {
    ++FState.Pending;
    bool Crossed = false;
    for (int64_t C = 0; C < Channels; ++C, ++I) {
      const int64_t V = Load(I);
      // Zero counts as non-negative; a zero after a zero crosses as well.
      Crossed |= ((Prev < 0) != (V < 0)) || (Prev == 0 && V == 0);
      Prev = V;
      const int64_t Magnitude = V < 0 ? -V : V;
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
  const int64_t P = FState.WindowPeak;
  const int64_t A = AmplifyExtended(P, FAmpLevel);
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
  FAmpLevel = ClipGuard(P, FAmpLevel, FAmpStepDn, FState.ClipLevel);
  if (FAmpLevel < FVolMin) FAmpLevel = FVolMin;
  if (FAmpLevel > FVolMax) FAmpLevel = FVolMax;
  FState.WindowPeak = 0;
}

void TGainfluxApp::ApplyGain(int16_t* Samples, int64_t Frames) {
  if (FState.SampleBytes != 2 || Frames <= 0) return;
  const int64_t Count = Frames * FState.Channels;
  const int64_t Clip = FState.ClipLevel;
  if (static_cast<int64_t>(FGainedSamples.size()) < Count) {
    FGainedSamples.resize(static_cast<size_t>(Count));
    FTieFlags.resize(static_cast<size_t>(Count) + 64);
  }
  const int64_t Gain = FAmpLevel;
  // A gain above 65535 overloads every sample beyond +-49 anyway.
  if (Gain < 0 || Gain > kMaxVectorGain) {
    ApplyGainWithOverloads(Samples, Count);
    return;
  }
  int16_t* Gained = FGainedSamples.data();
  uint8_t* Tie = FTieFlags.data();
  int32_t AnyTie = 0;
  const int32_t NearClip = RoundProducts(Samples, Gained, Tie, Count, static_cast<int32_t>(Gain),
                                         static_cast<int32_t>(Clip), AnyTie);
  if (NearClip != 0) {
    ApplyGainWithOverloads(Samples, Count);
    return;
  }
  if (AnyTie != 0) ResolveTies(Samples, Gained, Tie, Count, Gain);
  std::memcpy(Samples, Gained, static_cast<size_t>(Count) * sizeof(int16_t));
}

void TGainfluxApp::ApplyGainWithOverloads(int16_t* Samples, int64_t Count) {
  const int64_t Clip = FState.ClipLevel;
  int64_t Gain = FAmpLevel;
  for (int64_t K = 0; K < Count; ++K) {
    const int64_t V = Samples[K];
    int64_t Amplified = AmplifyFast(V, Gain);
    if (!WithinClip(Amplified, Clip)) Amplified = Overload(FState.WritePos + K, V, Amplified, Gain);
    Samples[K] = static_cast<int16_t>(Amplified);
  }
  FAmpLevel = Gain;
  FlushOverloads();
}

void TGainfluxApp::ApplyGainWide(const unsigned char* Stored, unsigned char* Amplified, int64_t Frames) {
  int32_t* Values = BlockValues(FKeptBlocks);
  if (Frames <= 0 || !DecodeWide(Stored, Values, Frames)) return;
  ApplyGainValues(Values, Frames * FState.Channels);
  EncodeWide(Amplified, Frames);
}

void TGainfluxApp::EncodeWide(unsigned char* Amplified, int64_t Frames) {
  const int64_t Count = Frames * FState.Channels;
  switch (FState.SampleBytes) {
    case 1: Encode<1>(FWideGained.data(), Amplified, Count); break;
    case 3: Encode<3>(FWideGained.data(), Amplified, Count); break;
    default: Encode<4>(FWideGained.data(), Amplified, Count); break;
  }
}

void TGainfluxApp::ApplyGainValues(const int32_t* Values, int64_t Count) {
  if (static_cast<int64_t>(FWideGained.size()) < Count) FWideGained.resize(static_cast<size_t>(Count));
  if (static_cast<int64_t>(FTieFlags.size()) < Count + 64) FTieFlags.resize(static_cast<size_t>(Count) + 64);
  int32_t* Gained = FWideGained.data();
  uint8_t* Tie = FTieFlags.data();
  const int64_t Clip = FState.ClipLevel;
  int64_t Gain = FAmpLevel;
  int32_t AnyTie = 0, NearClip = 1;
  if (Gain >= 0 && Gain < SplitGains(FState.SampleBytes))
    NearClip = RoundProductsSplit(Values, Gained, Tie, Count, static_cast<int32_t>(Gain / 100),
                                  static_cast<int32_t>(Gain % 100), static_cast<int32_t>(Clip), AnyTie);
  else if (Gain >= 0 && Gain <= kMaxWideGain)
    NearClip = RoundProductsWide(Values, Gained, Tie, Count, Gain, Clip, AnyTie);
  if (NearClip == 0 && AnyTie != 0) {
    ResolveTies(Values, Gained, Tie, Count, Gain);
  } else if (NearClip != 0) {
    // Sample by sample where a value may overload. Gains stay within [0,
    // 100000] (VolMax bounds them, the overload steps end at 0), so |V *
    // Gain| < 2^47 and AmplifyFast holds; every value kept lies within the
    // clip level, and so within the width.
    for (int64_t K = 0; K < Count; ++K) {
      const int64_t V = Values[K];
      int64_t Amplified = AmplifyFast(V, Gain);
      if (!WithinClip(Amplified, Clip)) Amplified = Overload(FState.WritePos + K, V, Amplified, Gain);
      Gained[K] = static_cast<int32_t>(Amplified);
    }
    FAmpLevel = Gain;
    FlushOverloads();
  }
}

int64_t TGainfluxApp::Overload(int64_t Position, int64_t V, int64_t Amplified, int64_t& Gain) {
  // Only a gain forced up by VolMin, or the last unfinished window, lets a
  // value reach the clip level. Each such try is reported and lowers the
  // gain for the rest of the data; a value past the clip level is tried
  // again with the lowered gain. The lines of one sample differ only in
  // their last number.
  const int64_t Clip = FState.ClipLevel;
  SetOverloadPrefix(FOverloadPrefix, Position, V);
  for (;;) {
    FOverloadText += FOverloadPrefix;
    AppendNumber(FOverloadText, Amplified);
    FOverloadText += '\n';
    if (FOverloadText.size() >= kOverloadFlushSize) FlushOverloads();
    Gain = std::max<int64_t>(Gain - FAmpStepDn, 0);
    if (Amplified == Clip || Amplified == -Clip) break;
    Amplified = AmplifyFast(V, Gain);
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
  const int64_t OutAlign = Output.Format().BlockAlign;
  if (InAlign == 0 || FSampleBytes < InAlign) throw std::runtime_error("no room for a frame");
  if (FState.Pending > 0) FState.Figures.AddWindow(FAmpLevel, FState.Pending);
  if (FState.SampleBytes != 2) {
    FlushWide(Input, Output);
  } else {
    while (FState.Pending > 0) {
      int64_t N = FState.Pending;
      if (N * InAlign > FSampleBytes) N = FSampleBytes / InAlign;
      Input.SetPosition(FState.WritePos * InAlign);
      Input.ReadWaveData(FSampleBuffer.data(), static_cast<int32_t>(N * InAlign));
      HostWords16(FSampleBuffer.data(), N * InAlign / 2);
      ApplyGain(FSampleBuffer.data(), N);
      HostWords16(FSampleBuffer.data(), N * OutAlign / 2);
      Output.WriteWaveData(FSampleBuffer.data(), static_cast<int32_t>(N * OutAlign));
      FState.Pending -= N;
      FState.WritePos += N;
    }
  }
  FState.ScanPos = FState.WritePos;
  FState.Remaining = Input.DataSize() / InAlign - FState.ScanPos;
}

void TGainfluxApp::FlushWide(TWaveIO& Input, TWaveWriter& Output) {
  // The scan has just read every frame of the window, in blocks from
  // WritePos on; the kept blocks need not be read again.
  const int64_t Align = Input.Format().BlockAlign;
  for (int64_t Block = 0; FState.Pending > 0; ++Block) {
    const int64_t N = std::min(FState.Pending, kBlockFrames);
    if (Block < FKeptBlocks) {
      ApplyGainValues(BlockValues(Block), N * FState.Channels);
      EncodeWide(FAmplified.data(), N);
    } else {
      Input.SetPosition(FState.WritePos * Align);
      Input.ReadWaveData(FSampleBuffer.data(), static_cast<int32_t>(N * Align));
      ApplyGainWide(reinterpret_cast<const unsigned char*>(FSampleBuffer.data()), FAmplified.data(), N);
    }
    Output.WriteWaveData(FAmplified.data(), static_cast<int32_t>(N * Output.Format().BlockAlign));
    FState.Pending -= N;
    FState.WritePos += N;
  }
}

// ---- per file ----

TSampleUse TGainfluxApp::SampleUse(const TWaveFormat& Format) const {
  // Other data is read but not processed: its output holds the input's
  // format and no samples.
  const bool Wide = FAllWidths && samplecodec::WideIntegerSamples(Format.FormatTag, Format.BitsPerSample);
  return Format.BitsPerSample == 16 || Wide ? TSampleUse::Processed : TSampleUse::Ignored;
}

void TGainfluxApp::ReportUnprocessed(const std::string& FileName, const TWaveFormat& Format) {
  // The hint only where the switch would make the difference.
  const bool Helps = !FAllWidths && samplecodec::WideIntegerSamples(Format.FormatTag, Format.BitsPerSample) &&
                     Format.FramesAddressable(TSampleUse::Processed);
  Out().flush();
  Err() << InvocationBaseName() << ": " << FileName << ": "
        << samplecodec::SamplesText(Format.FormatTag, Format.BitsPerSample) << kNotProcessed
        << (Helps ? kTryAllWidths : "") << '\n';
}

void TGainfluxApp::ProcessWave(TWaveIO& Input, const std::string& FileName) {
  AdjustSettings();
  const TWaveFormat Format = Input.Format();
  const int64_t BlockAlign = Format.BlockAlign;

  // Every frame of processed samples reaches the output, none of others;
  // the output's layout is chosen for that size.
  const int64_t OutBytes =
      SampleUse(Format) == TSampleUse::Processed ? Input.DataSize() / BlockAlign * Format.Packed().BlockAlign : 0;
  const std::unique_ptr<TWaveWriter> Made = CreateOutput(OutputName(std::string(kOutEnding)), Format, OutBytes);
  TWaveWriter& Output = *Made;

  BeginFile(Format);
  FState.Remaining = Input.DataSize() / BlockAlign;

  while (FState.Remaining > 0) {
    int64_t Frames = FState.Remaining;
    if (Frames * BlockAlign > FSampleBytes) Frames = FSampleBytes / BlockAlign;
    Input.SetPosition(FState.ScanPos * BlockAlign);
    Input.ReadWaveData(FSampleBuffer.data(), static_cast<int32_t>(Frames * BlockAlign));
    bool Closed;
    if (FState.SampleBytes == 2) {
      HostWords16(FSampleBuffer.data(), Frames * BlockAlign / 2);
      Closed = ScanChunk(FSampleBuffer.data(), Frames);
    } else {
      Closed = ScanWide(reinterpret_cast<const unsigned char*>(FSampleBuffer.data()), Frames);
    }
    if (Closed) {
      FlushWindow(Input, Output);
    } else {
      FState.Remaining -= Frames;
      FState.ScanPos += Frames;
    }
  }
  // The frames of the window still open when the data ends, with the gain
  // in force.
  FlushWindow(Input, Output);

  FSampleBuffer.clear();
  FGainedSamples.clear();
  FTieFlags.clear();
  FWideValues.clear();
  FWideGained.clear();
  FAmplified.clear();
  Output.Close();
  if (FState.SampleBytes == 0) ReportUnprocessed(FileName, Format);
}

size_t TGainfluxApp::OutEndingLength() const { return kOutEnding.size(); }

void TGainfluxApp::ReportFigures(const TWaveFormat&, TToolFigures& Figures) const { Figures.Gain = FState.Figures; }

int GainfluxMain(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err) {
  return SonivexMain<TGainfluxApp>(TGainfluxApp::kIdentity, Args, Out, Err);
}
