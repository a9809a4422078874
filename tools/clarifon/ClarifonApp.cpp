// SPDX-License-Identifier: Apache-2.0
#include "ClarifonApp.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "BlockStream.h"
#include "SampleCodec.h"
#include "SampleForm.h"
#include "ztSystem.h"

using samplecodec::LoadSample;
using samplecodec::LoadU16;
using samplecodec::StoreU16;
using samplecodec::Trunc;

namespace {

// The texts users see, exactly as printed.
constexpr std::string_view kRateHelp = "silence detection rate, [0.0+] default ";
constexpr std::string_view kSilenceHelp = "silence level, [0..100] (not specified then detect)";
constexpr std::string_view kPeakHelp = "peak volume level, [0..100] (0=detect) default ";
constexpr std::string_view kOutEnding = "-enh.wav";
constexpr std::string_view kStatistics = "Statistics: ";
constexpr std::string_view kChannel = "  Channel: ";
constexpr std::string_view kPeakLevel = "    Peak Level:    ";
constexpr std::string_view kSilenceLevel = "    Silence Level: ";
constexpr std::string_view kGateChannel = ": channel ";
constexpr std::string_view kGateSilence = ": silence level ";
constexpr std::string_view kGateShare = " is ";
constexpr std::string_view kGatePeak = "% of its peak ";
constexpr std::string_view kGateErases = "; most of the channel is gated to 0 (set -s to choose the silence level)";

// The analysis runs in pieces of this many frames.
constexpr int64_t kBlockFrames = 128;
// A sample map holds one entry per 16-bit pattern. Beyond this many channels
// the maps would cost more memory than they are worth, and samples are
// mapped one by one.
constexpr size_t kMapSize = 65536;
constexpr size_t kMaxMappedChannels = 64;

template <class TValue>
long double Magnitude(TValue V) {
  return V < 0 ? -static_cast<long double>(V) : static_cast<long double>(V);
}

// The gate of a channel: a sample no further from zero than the silence
// level on its side becomes 0, the others move toward zero by that level.
template <class TValue>
TValue Gated(TValue V, const TChannelStatOf<TValue>& S) {
  if (V >= 0) return std::max<TValue>(V - S.SilencePos, 0);
  return std::min<TValue>(V - S.SilenceNeg, 0);
}

// The gate and the gain for one float sample, in extended precision, held
// within full scale; a zero result is +0, as integer samples know no other.
long double MapFloatSample(long double V, const TFloatChannelStat& S) {
  const long double R = Gated(V, S);
  const long double Out = R * static_cast<long double>(R >= 0 ? S.GainPos : S.GainNeg);
  if (!(Out == Out)) return 0;  // an infinite gain times 0
  return (Out > 1 ? 1 : Out < -1 ? -1 : Out) + 0;
}

// The gate and the gain for one sample of a channel. Only a target of 32768
// (a channel holding -32768, peak detected) can push a positive result past
// 32767; it is held at 32767 rather than wrapping to a negative sample.
uint16_t MapSample(int64_t V, const TChannelStat& S) {
  const int64_t R = Gated(V, S);
  const long double Gain = R >= 0 ? S.GainPos : S.GainNeg;
  const int64_t Out = Trunc(static_cast<long double>(R) * Gain);
  if (Out > 32767) return 32767;
  return static_cast<uint16_t>(Out);
}

// Widens the extremes Max (>= 0) and Min (<= 0) by the samples X[From, To).
template <class TLane, class TValue>
void Extremes(const TLane* X, int64_t From, int64_t To, TValue& Max, TValue& Min) {
  TLane Hi = 0, Lo = 0;
  for (int64_t J = From; J < To; ++J) {
    Hi = std::max(Hi, X[J]);
    Lo = std::min(Lo, X[J]);
  }
  Max = std::max<TValue>(Max, Hi);
  Min = std::min<TValue>(Min, Lo);
}

// The flags of half-wave ends for lanes of TLane, of the lane's type, so
// that they go in vector lanes alongside the samples.
template <class TLane>
using TFlag = TLane;

// 1 when a half-wave ends at V, which follows Prev, else 0. Zero counts as
// positive, so a half-wave ends where the sign bit changes, or at a zero
// that follows a zero.
template <class TLane>
TLane EndsHalfWave(TLane Prev, TLane V) {
  return static_cast<TLane>((static_cast<TLane>(Prev ^ V) < 0) | (static_cast<TLane>(Prev | V) == 0));
}

// Index of the first non-zero flag in E[From, To), or To when none is.
// Flags are tested a word (8 bytes) at a time: most runs between half-wave
// ends are long.
template <class TFlags>
int64_t FirstSet(const TFlags* E, int64_t From, int64_t To) {
  constexpr int64_t kPerWord = 8 / sizeof(TFlags);
  int64_t J = From;
  for (uint64_t Word; To - J >= kPerWord; J += kPerWord) {
    std::memcpy(&Word, E + J, 8);
    if (Word != 0) break;
  }
  for (; J < To; ++J)
    if (E[J] != 0) return J;
  return To;
}

// Index of the last non-zero flag in E[From, To), or From - 1 when none is.
template <class TFlags>
int64_t LastSet(const TFlags* E, int64_t From, int64_t To) {
  constexpr int64_t kPerWord = 8 / sizeof(TFlags);
  int64_t J = To;
  for (uint64_t Word; J - From >= kPerWord; J -= kPerWord) {
    std::memcpy(&Word, E + J - kPerWord, 8);
    if (Word != 0) break;
  }
  while (J > From)
    if (E[--J] != 0) return J;
  return From - 1;
}

// The analysis of the N (1 to kBlockFrames; Fixed when that is not 0)
// samples G[1..N] of one channel; G[0] is any value. Rather than follow
// every half-wave, it marks the half-wave ends and visits only those that
// close a window: once every half-wave of a window has ended, the window's
// extremes are simply those of its samples. So the work per sample is a few
// comparisons in integer lanes of the sample's width (16 bits, 32 bits for
// the other integer widths, the keys of FloatKey for floats), which the
// compiler vectorises. The record is left exactly as sample-by-sample
// processing would leave it.
template <class TLane, int64_t Fixed, class TStat>
void AnalyseRunOf(TLane* G, int64_t Count, int64_t WindowFrames, TStat& S) {
  using TValue = decltype(S.PeakPos);
  using TPattern = std::make_unsigned_t<TFlag<TLane>>;
  constexpr TPattern kSignBit = TPattern{1} << (8 * sizeof(TLane) - 1);
  const int64_t N = Fixed != 0 ? Fixed : Count;
  TFlag<TLane> End[kBlockFrames];  // 1 where a half-wave ends
  const TLane* X = G + 1;

  // Peaks and half-wave ends, all in lanes of the sample's width. As
  // unsigned patterns the negative samples lie above all others: the
  // smallest pattern is the smallest non-negative sample if there is one,
  // the largest the negative sample nearest zero if there is one.
  TLane Hi = 0, Lo = 0;
  TFlag<TLane> Events = 0;
  TPattern LowPattern = std::numeric_limits<TPattern>::max(), HighPattern = 0;
  for (int64_t J = 0; J < N; ++J) {
    const TLane V = G[J + 1];
    Hi = std::max(Hi, V);
    Lo = std::min(Lo, V);
    LowPattern = std::min(LowPattern, static_cast<TPattern>(V));
    HighPattern = std::max(HighPattern, static_cast<TPattern>(V));
    End[J] = EndsHalfWave(G[J], V);
    Events = static_cast<TFlag<TLane>>(Events + End[J]);
  }
  // The first flag is redone against the real previous sample. Storing that
  // in G[0] just before the loop reads it back would stall the loop.
  Events = static_cast<TFlag<TLane>>(Events - End[0]);
  End[0] = EndsHalfWave(static_cast<TLane>(S.LastSample), X[0]);
  Events = static_cast<TFlag<TLane>>(Events + End[0]);
  S.PeakPos = std::max<TValue>(S.PeakPos, Hi);
  S.PeakNeg = std::min<TValue>(S.PeakNeg, Lo);
  if (LowPattern < kSignBit) S.FloorPos = std::min<TValue>(S.FloorPos, LowPattern);
  if (HighPattern >= kSignBit) S.FloorNeg = std::max<TValue>(S.FloorNeg, static_cast<TLane>(HighPattern));
  S.EventCount += Events;

  // Windows: the open one closes at the first half-wave end at which it is
  // WindowFrames samples long. From is its first sample within the run.
  int64_t From = 0;
  for (;;) {
    const int64_t Short = WindowFrames - S.WindowLen;  // samples it still lacks
    if (Short - 1 >= N - From) break;
    const int64_t Close = FirstSet(End, From + std::max<int64_t>(Short - 1, 0), N);
    if (Close == N) break;
    TValue WindowPos = std::max(S.WindowPos, S.HalfPos), WindowNeg = std::min(S.WindowNeg, S.HalfNeg);
    Extremes(X, From, Close + 1, WindowPos, WindowNeg);
    S.SilencePos = std::min(S.SilencePos, WindowPos);
    S.SilenceNeg = std::max(S.SilenceNeg, WindowNeg);
    S.WindowPos = S.WindowNeg = 0;
    S.WindowLen = 0;
    S.HalfPos = S.HalfNeg = 0;
    From = Close + 1;
  }

  // The rest joins the open window: half-waves that ended here go into the
  // window's extremes, the unfinished last one into the half-wave's.
  S.WindowLen += N - From;
  const int64_t LastEnd = LastSet(End, From, N);
  if (LastEnd >= From) {
    S.WindowPos = std::max(S.WindowPos, S.HalfPos);
    S.WindowNeg = std::min(S.WindowNeg, S.HalfNeg);
    Extremes(X, From, LastEnd + 1, S.WindowPos, S.WindowNeg);
    S.HalfPos = S.HalfNeg = 0;
    Extremes(X, LastEnd + 1, N, S.HalfPos, S.HalfNeg);
  } else {
    Extremes(X, From, N, S.HalfPos, S.HalfNeg);
  }
  if (N > 0) S.LastSample = X[N - 1];
}

// Full blocks get loops of a fixed length, which compile to tighter code.
template <class TLane, class TStat>
void AnalyseRun(TLane* G, int64_t N, int64_t WindowFrames, TStat& S) {
  if (N == kBlockFrames)
    AnalyseRunOf<TLane, kBlockFrames>(G, N, WindowFrames, S);
  else
    AnalyseRunOf<TLane, 0>(G, N, WindowFrames, S);
}

// The gate and the gain for one sample of 8, 24 or 32 bits; a result above
// MaxSample (only a target of MaxSample + 1, from a channel holding
// MinSample, gets there) is held at MaxSample. Measured or given levels
// give nothing below -T, so nothing below MinSample; other levels' results
// are held at MinSample. Every result fits the width.
inline int64_t MapWideSample(int64_t V, const TChannelStat& S, int64_t Max, int64_t Min) {
  const int64_t R = Gated(V, S);
  return samplecodec::Saturate(samplecodec::TruncProduct(R, R >= 0 ? S.GainPos : S.GainNeg), Min, Max);
}

struct TLaneMap;
struct TFloatLaneMap;

// ---- gate lanes ----
//
// What the analysis and the mapping add to the lanes of a form (TLanes,
// SampleForm.h), which move blocks of mono and stereo frames and single
// samples of any other block: keys for the analysis, MapOne for a single
// sample, and, where there are any, the vector maps of whole lanes.
template <class TLanes>
struct TGateLanes;

// Integer samples: their keys are the samples themselves. 16-bit samples
// are mapped through tables (PrepareMapping) or one by one; the others,
// decoded into 32-bit lanes, a lane at a time where the products decide.
template <int Bytes>
struct TGateLanes<TIntLanes<Bytes>> : TIntLanes<Bytes> {
  using TBase = TIntLanes<Bytes>;
  using TLane = typename TBase::TLane;
  using TStat = TChannelStat;
  using TKey = TLane;
  static TKey LoadKey(const unsigned char* P) { return TBase::Load(P); }
  static void DecodeKeysMono(const unsigned char* Block, TKey* X, int64_t N) { TBase::Decode(Block, X, N); }
  static void DecodeKeysStereo(const unsigned char* Block, TKey* Left, TKey* Right, int64_t N) {
    TBase::DecodeStereo(Block, Left, Right, N);
  }
  static int64_t MapOne(int64_t V, const TChannelStat& S, int64_t Max, int64_t Min, int64_t&) {
    if constexpr (TBase::kWords)
      return static_cast<int16_t>(MapSample(V, S));
    else
      return MapWideSample(V, S, Max, Min);
  }
  static constexpr bool kLaneMaps = !TBase::kWords;
  using TLaneMap = ::TLaneMap;
  static bool LaneMapOf(const TChannelStat& S, int64_t Max, int64_t Min, TLaneMap& M);
  static int32_t MapLane(const int32_t* X, int32_t* Out, int64_t N, const TLaneMap& M);
};

// Float samples of 32 (float) and 64 bits (double), full scale 1.0. The
// analysis takes a sample that is not a number as 0, and a negative zero as
// zero; the mapping writes 0 for a sample that is not a number and counts
// it.
template <class TFloat>
struct TGateLanes<TFloatLanes<TFloat>> : TFloatLanes<TFloat> {
  using TBase = TFloatLanes<TFloat>;
  using TLane = TFloat;
  using TStat = TFloatChannelStat;
  static constexpr int kBytes = TBase::kBytes;
  // The analysis runs on keys: integers of the float's width in the order
  // of the samples' values, 0 for both zeros and for non-numbers. The bits
  // of a negative float, taken as a signed integer, fall as its magnitude
  // rises; flipping all but the sign bit makes them rise with the value.
  // Signs, zeros and order are those of the numbers, so the analysis of
  // integer samples serves as it is. Flip is its own inverse.
  using TKey = std::conditional_t<sizeof(TFloat) == 4, int32_t, int64_t>;
  static constexpr TKey kMagnitude = std::numeric_limits<TKey>::max();
  static TKey Flip(TKey Bits) { return Bits ^ ((Bits >> (8 * sizeof(TKey) - 1)) & kMagnitude); }
  static TKey Key(TKey Bits) {
    constexpr TKey kInfinity = std::bit_cast<TKey>(std::numeric_limits<TFloat>::infinity());
    const TKey Magnitude = Bits & kMagnitude;
    return Flip(Magnitude >= kInfinity || Magnitude == 0 ? 0 : Bits);
  }
  static int64_t KeyOf(long double V) { return Key(std::bit_cast<TKey>(static_cast<TFloat>(V))); }
  static long double ValueOf(int64_t K) { return std::bit_cast<TFloat>(Flip(static_cast<TKey>(K))); }
  static TKey LoadKey(const unsigned char* P) { return Key(static_cast<TKey>(LoadSample<kBytes>(P))); }
  static void DecodeKeysMono(const unsigned char* Block, TKey* X, int64_t N) {
    if constexpr (kBytes == 4)
      samplecodec::Decode<4>(Block, X, N);
    else
      for (int64_t J = 0; J < N; ++J) X[J] = LoadSample<8>(Block + 8 * J);
    for (int64_t J = 0; J < N; ++J) X[J] = Key(X[J]);
  }
  static void DecodeKeysStereo(const unsigned char* Block, TKey* Left, TKey* Right, int64_t N) {
    if constexpr (kBytes == 4) {
      samplecodec::DecodeStereo<4>(Block, Left, Right, N);
    } else {
      for (int64_t J = 0; J < N; ++J) {
        Left[J] = LoadSample<8>(Block + 16 * J);
        Right[J] = LoadSample<8>(Block + 16 * J + 8);
      }
    }
    for (int64_t J = 0; J < N; ++J) {
      Left[J] = Key(Left[J]);
      Right[J] = Key(Right[J]);
    }
  }
  static long double MapOne(TLane V, const TFloatChannelStat& S, long double, long double, int64_t& NonNumbers) {
    if (!TBase::IsNumber(V)) {
      ++NonNumbers;
      return 0;
    }
    return MapFloatSample(V, S);
  }
  // 64-bit samples are mapped one by one: a double product cannot tell
  // their rounding.
  static constexpr bool kLaneMaps = std::is_same_v<TFloat, float>;
  using TLaneMap = TFloatLaneMap;
  static bool LaneMapOf(const TFloatChannelStat& S, long double Max, long double Min, TLaneMap& M);
  static int32_t MapLane(const float* X, float* Out, int64_t N, const TLaneMap& M);
};

// AnalyseChunk in lanes of the codec's keys (the samples themselves for
// integer samples): each channel's keys are gathered into a lane of their
// own, behind room for the one before them; mono and stereo blocks are
// decoded in one pass. Built with everything it calls, also for AVX2 and
// AVX-512, whose lanes are two and four times as many: the work is integer
// comparisons only.
template <class TCodec>
SONIVEX_CLONES_V4 __attribute__((flatten))
void AnalyseBlocks(const unsigned char* Buffer, int64_t Frames, size_t FileChannels, size_t Channels,
                   int64_t WindowFrames, TWaveStat& Stat) {
  using TKey = typename TCodec::TKey;
  const size_t Stride = FileChannels * TCodec::kBytes;
  TKey Lanes[2][kBlockFrames + 1];
  Lanes[0][0] = Lanes[1][0] = 0;
  for (int64_t Done = 0; Done < Frames; Done += kBlockFrames) {
    const int64_t N = std::min(kBlockFrames, Frames - Done);
    const unsigned char* Block = Buffer + static_cast<size_t>(Done) * Stride;
    if (FileChannels == 1 && Channels == 1) {
      TCodec::DecodeKeysMono(Block, Lanes[0] + 1, N);
      AnalyseRun(Lanes[0], N, WindowFrames, Stat[0]);
      continue;
    }
    if (FileChannels == 2 && Channels == 2) {
      TCodec::DecodeKeysStereo(Block, Lanes[0] + 1, Lanes[1] + 1, N);
      AnalyseRun(Lanes[0], N, WindowFrames, Stat[0]);
      AnalyseRun(Lanes[1], N, WindowFrames, Stat[1]);
      continue;
    }
    for (size_t C = 0; C < Channels; ++C) {
      const unsigned char* P = Block + C * TCodec::kBytes;
      for (int64_t J = 0; J < N; ++J) Lanes[0][J + 1] = TCodec::LoadKey(P + static_cast<size_t>(J) * Stride);
      AnalyseRun(Lanes[0], N, WindowFrames, Stat[C]);
    }
  }
}

// A record with every level passed through Convert: float levels to keys
// and back.
template <class TTo, class TFrom, class TConvert>
TTo ConvertStat(const TFrom& S, TConvert Convert) {
  TTo T;
  T.PeakPos = Convert(S.PeakPos), T.FloorPos = Convert(S.FloorPos);
  T.PeakNeg = Convert(S.PeakNeg), T.FloorNeg = Convert(S.FloorNeg);
  T.EventCount = S.EventCount;
  T.SilencePos = Convert(S.SilencePos), T.SilenceNeg = Convert(S.SilenceNeg);
  T.GainPos = S.GainPos, T.GainNeg = S.GainNeg;
  T.LastSample = Convert(S.LastSample);
  T.WindowLen = S.WindowLen;
  T.WindowPos = Convert(S.WindowPos), T.WindowNeg = Convert(S.WindowNeg);
  T.HalfPos = Convert(S.HalfPos), T.HalfNeg = Convert(S.HalfNeg);
  return T;
}

// AnalyseChunk of float samples: the records' levels, all values of the
// file's float type during the analysis, as keys, analysed, and back.
template <class TCodec>
void AnalyseFloats(const unsigned char* Buffer, int64_t Frames, size_t FileChannels, size_t Channels,
                   int64_t WindowFrames, TFloatWaveStat& Stat) {
  TWaveStat Keys;
  for (const TFloatChannelStat& S : Stat) Keys.push_back(ConvertStat<TChannelStat>(S, TCodec::KeyOf));
  AnalyseBlocks<TCodec>(Buffer, Frames, FileChannels, Channels, WindowFrames, Keys);
  for (size_t C = 0; C < Stat.size(); ++C) Stat[C] = ConvertStat<TFloatChannelStat>(Keys[C], TCodec::ValueOf);
}

// MapWideSample for a run of one channel's samples, in vector lanes: the
// gate in 32 bits, the product in double precision. Each side's gain G
// comes as two factors, G * (1 - 2^-50) and G * (1 + 2^-50) rounded, whose
// products with R lie more than 2^-51 |R G| below and above the exact
// product R G. Where both truncate to the same integer, so does the exact
// product, 2^-51 of itself away from either integer, and so does its
// extended rounding, which moves it by 2^-64 of itself at most. Otherwise
// the samples are to be mapped with MapWideSample. A gain whose products
// are exact (its significand has at most 21 bits) comes as itself twice.
struct TLaneMap {
  int32_t SilencePos, SilenceNeg, Max, Min;
  double BelowPos, AbovePos, BelowNeg, AboveNeg;
};

// One sample; Undecided gets bits set where the two products truncate
// apart. Written without branches and without selections between
// floating-point values, which the compiler would not vectorise.
[[gnu::always_inline]] inline int32_t MapInLane(int32_t V, const TLaneMap& M, int32_t& Undecided) {
  const int32_t Negative = V >> 31;  // all bits set when V < 0
  // The gate. Each side's difference stays within 32 bits; the other side's
  // may wrap, and is not used.
  const auto Up = static_cast<int32_t>(static_cast<uint32_t>(V) - static_cast<uint32_t>(M.SilencePos));
  const auto Down = static_cast<int32_t>(static_cast<uint32_t>(V) - static_cast<uint32_t>(M.SilenceNeg));
  // R on its side, 0 on the other: of the two products one is R's, the
  // other 0, and their sum R's exactly.
  const double Pos = static_cast<double>((Up > 0 ? Up : 0) & ~Negative);
  const double Neg = static_cast<double>((Down < 0 ? Down : 0) & Negative);
  // |products| < 2^31: see LaneMapOf.
  const auto Below = static_cast<int32_t>(Pos * M.BelowPos + Neg * M.BelowNeg);
  const auto Above = static_cast<int32_t>(Pos * M.AbovePos + Neg * M.AboveNeg);
  Undecided |= Below ^ Above;
  const int32_t Low = Above < M.Min ? M.Min : Above;
  return Low > M.Max ? M.Max : Low;
}

// N values of one channel into Out; non-zero when a product did not
// decide.
SONIVEX_CLONES_V4
int32_t MapIntLane(const int32_t* X, int32_t* Out, int64_t N, const TLaneMap& Map) {
  const TLaneMap M = Map;
  int32_t Undecided = 0;
  for (int64_t J = 0; J < N; ++J) Out[J] = MapInLane(X[J], M, Undecided);
  return Undecided;
}

// A channel's levels and gains for MapLane. False unless the levels lie
// within the width's range on their side (as every level measured or given
// does) and every product of a sample of the width stays below 2^31 - 1.
template <int Bytes>
int32_t TGateLanes<TIntLanes<Bytes>>::MapLane(const int32_t* X, int32_t* Out, int64_t N, const TLaneMap& M) {
  return MapIntLane(X, Out, N, M);
}

template <int Bytes>
bool TGateLanes<TIntLanes<Bytes>>::LaneMapOf(const TChannelStat& S, int64_t Max, int64_t Min, TLaneMap& M) {
  if (S.SilencePos < 0 || S.SilencePos > Max || S.SilenceNeg > 0 || S.SilenceNeg < Min) return false;
  constexpr double kLower = 1 - 0x1p-50, kUpper = 1 + 0x1p-50;
  // The largest product; the rounding of a factor and of its product adds
  // less than 2^-52 of it.
  const double Largest = std::max(static_cast<double>(Max - S.SilencePos) * std::fabs(S.GainPos),
                                  static_cast<double>(S.SilenceNeg - Min) * std::fabs(S.GainNeg)) *
                         kUpper;
  if (!(Largest < 2147483646.0)) return false;
  auto Exact = [](double G) { return samplecodec::ShortSignificand(G); };
  M = {static_cast<int32_t>(S.SilencePos),
       static_cast<int32_t>(S.SilenceNeg),
       static_cast<int32_t>(Max),
       static_cast<int32_t>(Min),
       Exact(S.GainPos) ? S.GainPos : S.GainPos * kLower,
       Exact(S.GainPos) ? S.GainPos : S.GainPos * kUpper,
       Exact(S.GainNeg) ? S.GainNeg : S.GainNeg * kLower,
       Exact(S.GainNeg) ? S.GainNeg : S.GainNeg * kUpper};
  return true;
}

// MapFloatSample for a run of one channel's 32-bit float samples, in
// vector lanes, in double precision. The gate is written without a
// selection: with SilencePos >= 0 >= SilenceNeg, one of max(V - SilencePos,
// 0) and min(V - SilenceNeg, 0) is the gated value and the other 0. Each
// difference and product is rounded once, so the double result lies within
// 2^-51.9 of itself of the extended one, and the two products with the
// gain made 2^-50 smaller and larger, held within full scale, bracket it.
// Where both come to the same float, that is the extended result's float;
// otherwise, and for samples that are not numbers, the run is to be mapped
// with MapFloatSample.
struct TFloatLaneMap {
  double SilencePos, SilenceNeg, BelowPos, AbovePos, BelowNeg, AboveNeg;
};

SONIVEX_CLONES_V4
int32_t MapFloatLane(const float* X, float* Out, int64_t N, const TFloatLaneMap& Map) {
  constexpr double kLargest = std::numeric_limits<double>::max();
  const TFloatLaneMap M = Map;
  int32_t Undecided = 0;
  for (int64_t J = 0; J < N; ++J) {
    const double V = X[J];
    const double Up = V - M.SilencePos, Down = V - M.SilenceNeg;
    const double Pos = Up > 0 ? Up : 0.0, Neg = Down < 0 ? Down : 0.0;
    double Below = Pos * M.BelowPos + Neg * M.BelowNeg, Above = Pos * M.AbovePos + Neg * M.AboveNeg;
    Below = Below > 1 ? 1.0 : Below < -1 ? -1.0 : Below;
    Above = Above > 1 ? 1.0 : Above < -1 ? -1.0 : Above;
    const auto Low = static_cast<float>(Below), High = static_cast<float>(Above);
    Undecided |= (Low != High) | !(std::fabs(V) <= kLargest);
    Out[J] = High + 0.0f;
  }
  return Undecided;
}

template <class TFloat>
int32_t TGateLanes<TFloatLanes<TFloat>>::MapLane(const float* X, float* Out, int64_t N, const TLaneMap& M) {
  return MapFloatLane(X, Out, N, M);
}

// A channel's levels and gains for MapFloatLane: false unless the levels
// are doubles on their side of zero and the gains are finite.
template <class TFloat>
bool TGateLanes<TFloatLanes<TFloat>>::LaneMapOf(const TFloatChannelStat& S, long double, long double, TLaneMap& M) {
  auto IsDouble = [](long double L) { return static_cast<long double>(static_cast<double>(L)) == L; };
  if (!(S.SilencePos >= 0 && S.SilenceNeg <= 0 && IsDouble(S.SilencePos) && IsDouble(S.SilenceNeg))) return false;
  if (!std::isfinite(S.GainPos) || !std::isfinite(S.GainNeg)) return false;
  constexpr double kLower = 1 - 0x1p-50, kUpper = 1 + 0x1p-50;
  M = {static_cast<double>(S.SilencePos), static_cast<double>(S.SilenceNeg), S.GainPos * kLower,
       S.GainPos * kUpper, S.GainNeg * kLower, S.GainNeg * kUpper};
  return true;
}

// MapChunk in place, in lanes of the codec's type. Mono and stereo blocks
// of codecs with lane maps are mapped block by block: the block's values,
// each channel's mapped in a lane of its own, stored again; any other
// block, and any block in which a product did not decide, sample by
// sample. Returns the number of samples that were not numbers.
template <class TCodec, class TStat, class TLevel>
int64_t MapBlocks(unsigned char* Buffer, int64_t Frames, size_t FileChannels, size_t Channels,
                  const std::vector<TStat>& Stat, TLevel Max, TLevel Min) {
  using TLane = typename TCodec::TLane;
  const size_t Stride = FileChannels * TCodec::kBytes;
  int64_t NonNumbers = 0;
  auto MapEach = [&](unsigned char* From, int64_t Count) {
    for (size_t C = 0; C < Channels; ++C) {
      unsigned char* P = From + C * TCodec::kBytes;
      for (int64_t J = 0; J < Count; ++J, P += Stride)
        TCodec::Store(P, TCodec::MapOne(TCodec::Load(P), Stat[C], Max, Min, NonNumbers));
    }
  };
  if constexpr (TCodec::kLaneMaps) {
    typename TCodec::TLaneMap Maps[2];
    bool InLanes = (FileChannels == 1 || FileChannels == 2) && Channels == FileChannels;
    for (size_t C = 0; C < Channels && InLanes; ++C) InLanes = TCodec::LaneMapOf(Stat[C], Max, Min, Maps[C]);
    if (InLanes) {
      TLane Lanes[2][kBlockFrames], Mapped[2][kBlockFrames];
      for (int64_t Done = 0; Done < Frames; Done += kBlockFrames) {
        const int64_t N = std::min(kBlockFrames, Frames - Done);
        unsigned char* Block = Buffer + static_cast<size_t>(Done) * Stride;
        if (FileChannels == 1) {
          TCodec::Decode(Block, Lanes[0], N);
          if (TCodec::MapLane(Lanes[0], Mapped[0], N, Maps[0]) == 0)
            TCodec::Encode(Mapped[0], Block, N);
          else
            MapEach(Block, N);
        } else {
          TCodec::DecodeStereo(Block, Lanes[0], Lanes[1], N);
          if ((TCodec::MapLane(Lanes[0], Mapped[0], N, Maps[0]) | TCodec::MapLane(Lanes[1], Mapped[1], N, Maps[1])) ==
              0)
            TCodec::EncodeStereo(Mapped[0], Mapped[1], Block, N);
          else
            MapEach(Block, N);
        }
      }
      return NonNumbers;
    }
  }
  MapEach(Buffer, Frames);
  return NonNumbers;
}

// A level as the statistics show it: integer samples in plain decimal,
// float samples in full scale with six decimals.
std::string LevelText(int64_t V) { return std::to_string(V); }
std::string LevelText(long double V) { return FormatFullScale(V); }

template <class TStat>
void WriteStatistics(std::ostream& Out, const std::vector<TStat>& Stat) {
  Out << kStatistics << '\n';
  for (size_t C = 0; C < Stat.size(); ++C) {
    const TStat& S = Stat[C];
    Out << kChannel << C << '\n'
        << kPeakLevel << LevelText(S.PeakPos) << ',' << LevelText(S.PeakNeg) << '\n'
        << kSilenceLevel << LevelText(S.SilencePos) << ',' << LevelText(S.SilenceNeg) << '\n';
  }
}

// A detected silence level of a quarter of the peak or more gates most of a
// channel to 0; it comes from a recording without a quiet passage, or one
// too short for a detection window to close. Peak and silence level are
// the larger magnitudes of the two sides, the share in whole percent,
// truncated, so that 100% means the level reaches the peak.
template <class TStat>
void WriteGateNotes(std::ostream& Out, std::ostream& Err, const std::string& FileName, const std::vector<TStat>& Stat) {
  for (size_t C = 0; C < Stat.size(); ++C) {
    const TStat& S = Stat[C];
    const auto Peak = std::max(S.PeakPos, -S.PeakNeg);
    const auto Silence = std::max(S.SilencePos, -S.SilenceNeg);
    if (Peak == 0 || Silence * 4 < Peak) continue;
    const auto Share = static_cast<int64_t>(Silence * 100 / Peak);
    Out.flush();
    Err << InvocationBaseName() << ": " << QuoteName(FileName) << kGateChannel << C << kGateSilence
        << LevelText(Silence) << kGateShare << Share << kGatePeak << LevelText(Peak) << kGateErases << '\n';
  }
}

}  // namespace

TClarifonApp::TClarifonApp() {
  AddValueSwitch(
      "r", "rate",
      [this](TztConsoleApplication& S, const std::string& N, bool L, const std::string& V) { RateSwitch(S, N, L, V); },
      false, FormatFixed2(FDetectRate), std::string(kRateHelp) + FormatFixed2(FDetectRate) + "s");
  AddValueSwitch(
      "s", "silence",
      [this](TztConsoleApplication& S, const std::string& N, bool L, const std::string& V) {
        SilenceSwitch(S, N, L, V);
      },
      false, FormatFixed2(FSubtract), std::string(kSilenceHelp));
  AddValueSwitch(
      "p", "peak",
      [this](TztConsoleApplication& S, const std::string& N, bool L, const std::string& V) { PeakSwitch(S, N, L, V); },
      false, FormatFixed2(FPeakLevel), std::string(kPeakHelp) + FormatFixed2(FPeakLevel) + " percent");
  // 16-bit samples always, and with --all-widths integer samples of 8, 24
  // and 32 bits and float samples of 32 and 64 bits; other data is copied.
  UseWidthPolicy({{TSampleKind::Integer, 1}, {TSampleKind::Integer, 2}, {TSampleKind::Integer, 3},
                  {TSampleKind::Integer, 4}, {TSampleKind::Float, 4}, {TSampleKind::Float, 8}},
                 TSampleUse::Copied);
  UseLoudnessTarget();
}

TClarifonApp::~TClarifonApp() = default;

void TClarifonApp::RateSwitch(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  ParseTime(Value, FDetectRate, 0, 2147483647);
}

void TClarifonApp::SilenceSwitch(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  FSilenceGiven = true;
  ParseReal(Value, FSubtract, 0, 100);
}

void TClarifonApp::PeakSwitch(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  ParseReal(Value, FPeakLevel, 0, 100);
}

int64_t TClarifonApp::ProcessedBytes(const TWaveFormat& Format) const { return Widths()->Processed(Format).Bytes; }

void TClarifonApp::ConvertSettings(const TWaveFormat& Format) {
  // Levels of integer samples are whole sample values; those of float
  // samples, whose full scale is 1.0, are kept as they come.
  const bool Float = Widths()->Processed(Format).Kind == TSampleKind::Float && ProcessedBytes(Format) != 0;
  const long double Max = Float ? 1.0L : static_cast<long double>(MaxSample(Format.BitsPerSample));
  auto Level = [Float](long double X) { return Float ? X : static_cast<long double>(Trunc(X)); };
  FSilenceValue = Level(Max * (static_cast<long double>(FSubtract) / 100));
  FPeakValue = Level(Max * (static_cast<long double>(FPeakLevel) / 100));
  FWindowFrames = Trunc(static_cast<long double>(Format.SamplesPerSec) * FDetectRate);
}

TWaveStat TClarifonApp::NewWaveStat(const TWaveFormat& Format) {
  const int64_t Max = MaxSample(Format.BitsPerSample);
  const int64_t Min = MinSample(Format.BitsPerSample);
  TWaveStat Stat(Format.Channels);
  for (TChannelStat& S : Stat) {
    S.FloorPos = S.SilencePos = Max;
    S.FloorNeg = S.SilenceNeg = Min;
  }
  return Stat;
}

TFloatWaveStat TClarifonApp::NewFloatWaveStat(const TWaveFormat& Format) {
  TFloatWaveStat Stat(Format.Channels);
  for (TFloatChannelStat& S : Stat) {
    S.FloorPos = S.SilencePos = 1;
    S.FloorNeg = S.SilenceNeg = -1;
  }
  return Stat;
}

void TClarifonApp::AnalyseChunk(const TWaveFormat& Format, const unsigned char* Buffer, int64_t Frames,
                                TFloatWaveStat& Stat) const {
  AnalyseChunkOf(Format, Buffer, Frames, Stat);
}

void TClarifonApp::AnalyseChunk(const TWaveFormat& Format, const unsigned char* Buffer, int64_t Frames,
                                TWaveStat& Stat) const {
  AnalyseChunkOf(Format, Buffer, Frames, Stat);
}

template <class TStat>
void TClarifonApp::AnalyseChunkOf(const TWaveFormat& Format, const unsigned char* Buffer, int64_t Frames,
                                  std::vector<TStat>& Stat) const {
  // Only the forms whose levels are held in records of TStat.
  const size_t Channels = std::min<size_t>(Format.Channels, Stat.size());
  VisitSampleForm(Widths()->Processed(Format), [&](auto Lanes) {
    using TGate = TGateLanes<decltype(Lanes)>;
    if constexpr (std::is_same_v<typename TGate::TStat, TStat>) {
      if constexpr (TGate::kFloat)
        AnalyseFloats<TGate>(Buffer, Frames, Format.Channels, Channels, FWindowFrames, Stat);
      else
        AnalyseBlocks<TGate>(Buffer, Frames, Format.Channels, Channels, FWindowFrames, Stat);
    }
  });
}

void TClarifonApp::ComputeGains(TWaveStat& Stat) const { ComputeGainsOf(Stat); }
void TClarifonApp::ComputeGains(TFloatWaveStat& Stat) const { ComputeGainsOf(Stat); }

template <class TStat>
void TClarifonApp::ComputeGainsOf(std::vector<TStat>& Stat) const {
  using TValue = decltype(TStat::PeakPos);
  // The target is the largest magnitude of the file unless a peak is given.
  // Peaks come from samples of up to 32 bits, so negating them cannot
  // overflow; a channel holding MinSample makes it MaxSample + 1.
  TValue T = 0;
  for (const TStat& S : Stat) {
    if (S.PeakPos > T) T = S.PeakPos;
    if (-S.PeakNeg > T) T = -S.PeakNeg;
  }
  if (FPeakValue != 0) T = static_cast<TValue>(FPeakValue);
  // The differences are exact in extended precision, also for the 64-bit
  // extremes, whose magnitude does not fit a signed 64-bit integer.
  for (TStat& S : Stat) {
    if (FSilenceGiven) {
      S.SilencePos = static_cast<TValue>(FSilenceValue);
      S.SilenceNeg = static_cast<TValue>(-FSilenceValue);
    }
    const long double D = static_cast<long double>(S.PeakPos) - static_cast<long double>(S.SilencePos);
    S.GainPos = D == 0 ? 0 : static_cast<double>(static_cast<long double>(T) / D);
    const long double E = Magnitude(S.PeakNeg) - Magnitude(S.SilenceNeg);
    S.GainNeg = E == 0 ? 0 : static_cast<double>(static_cast<long double>(T) / E);
  }
}

void TClarifonApp::PrepareMapping(const TWaveFormat& Format, const TWaveStat& Stat) {
  // Extended-precision arithmetic per sample is slow; evaluating it once for
  // every possible sample value gives the same results at table speed.
  const size_t Channels = Format.Channels;
  if (Format.BitsPerSample != 16 || Channels > kMaxMappedChannels || Stat.size() != Channels) {
    FMapTables.clear();
    return;
  }
  FMapTables.resize(Channels * kMapSize);
  for (size_t C = 0; C < Channels; ++C) {
    int16_t* Table = FMapTables.data() + C * kMapSize;
    for (size_t U = 0; U < kMapSize; ++U)
      Table[U] = static_cast<int16_t>(MapSample(static_cast<int16_t>(static_cast<uint16_t>(U)), Stat[C]));
  }
}

void TClarifonApp::MapChunk(const TWaveFormat& Format, const unsigned char* Source, unsigned char* Target,
                            int64_t Frames, const TWaveStat& Stat) const {
  const size_t Channels = std::min<size_t>(Format.Channels, Stat.size());
  const bool Stereo16 = ProcessedBytes(Format) == 2 && Channels == 2 && Format.Channels == 2 &&
                        FMapTables.size() == 2 * kMapSize;
  if (Stereo16) {
    // The common case, mapped as it is moved.
    const int16_t* Left = FMapTables.data();
    const int16_t* Right = Left + kMapSize;
    for (int64_t J = 0; J < Frames; ++J) {
      const uint16_t L = LoadU16(Source + 4 * J), R = LoadU16(Source + 4 * J + 2);
      StoreU16(Target + 4 * J, static_cast<uint16_t>(Left[L]));
      StoreU16(Target + 4 * J + 2, static_cast<uint16_t>(Right[R]));
    }
    return;
  }
  if (Source != Target) std::memmove(Target, Source, static_cast<size_t>(Frames) * Format.BlockAlign);
  MapChunk(Format, Target, Frames, Stat);
}

void TClarifonApp::MapChunk(const TWaveFormat& Format, const unsigned char* Source, unsigned char* Target,
                            int64_t Frames, const TFloatWaveStat& Stat) const {
  if (Source != Target) std::memmove(Target, Source, static_cast<size_t>(Frames) * Format.BlockAlign);
  MapChunk(Format, Target, Frames, Stat);
}

void TClarifonApp::MapChunk(const TWaveFormat& Format, unsigned char* Buffer, int64_t Frames,
                            const TFloatWaveStat& Stat) const {
  MapChunkOf(Format, Buffer, Frames, Stat);
}

void TClarifonApp::MapChunk(const TWaveFormat& Format, unsigned char* Buffer, int64_t Frames,
                            const TWaveStat& Stat) const {
  MapChunkOf(Format, Buffer, Frames, Stat);
}

template <class TStat>
void TClarifonApp::MapChunkOf(const TWaveFormat& Format, unsigned char* Buffer, int64_t Frames,
                              const std::vector<TStat>& Stat) const {
  // Only the forms whose levels are held in records of TStat.
  const size_t Channels = std::min<size_t>(Format.Channels, Stat.size());
  int64_t NonNumbers = 0;
  VisitSampleForm(Widths()->Processed(Format), [&](auto Lanes) {
    using TGate = TGateLanes<decltype(Lanes)>;
    if constexpr (!std::is_same_v<typename TGate::TStat, TStat>) {
      return;
    } else if constexpr (TGate::kFloat) {
      NonNumbers = MapBlocks<TGate>(Buffer, Frames, Format.Channels, Channels, Stat, 1.0L, -1.0L);
    } else if constexpr (TGate::kWords) {
      // Spelled out for compilers that check this branch when TStat is
      // not the integer record, before the form is known.
      if constexpr (std::is_same_v<TStat, TChannelStat>) MapWords(Format, Buffer, Frames, Stat);
    } else {
      MapBlocks<TGate>(Buffer, Frames, Format.Channels, Channels, Stat, MaxSample(Format.BitsPerSample),
                       MinSample(Format.BitsPerSample));
    }
  });
  if constexpr (std::is_same_v<TStat, TFloatChannelStat>) Widths()->CountNonNumbers(NonNumbers);
}

void TClarifonApp::MapWords(const TWaveFormat& Format, unsigned char* Buffer, int64_t Frames,
                            const TWaveStat& Stat) const {
  // 16-bit samples are looked up in the channels' tables where there are
  // tables.
  const size_t Channels = std::min<size_t>(Format.Channels, Stat.size());
  if (FMapTables.size() != Channels * kMapSize || Channels != Format.Channels) {
    MapBlocks<TGateLanes<TIntLanes<2>>>(Buffer, Frames, Format.Channels, Channels, Stat,
                                        MaxSample(Format.BitsPerSample), MinSample(Format.BitsPerSample));
    return;
  }
  if (Channels == 2) {
    const int16_t* Left = FMapTables.data();
    const int16_t* Right = Left + kMapSize;
    for (unsigned char *P = Buffer, *Stop = Buffer + Frames * 4; P != Stop; P += 4) {
      const uint16_t L = LoadU16(P), R = LoadU16(P + 2);
      StoreU16(P, static_cast<uint16_t>(Left[L]));
      StoreU16(P + 2, static_cast<uint16_t>(Right[R]));
    }
    return;
  }
  const size_t Stride = size_t{Format.Channels} * 2;
  for (size_t C = 0; C < Channels; ++C) {
    unsigned char* P = Buffer + C * 2;
    const int16_t* Table = FMapTables.data() + C * kMapSize;
    for (int64_t J = 0; J < Frames; ++J, P += Stride) StoreU16(P, static_cast<uint16_t>(Table[LoadU16(P)]));
  }
}

void TClarifonApp::ProcessWave(TWaveIO& Input, const std::string& FileName) {
  const TWaveFormat& Format = Input.Format();
  if (Widths()->Processed(Format).Kind == TSampleKind::Float)
    Enhance(Input, FileName, NewFloatWaveStat(Format));
  else
    Enhance(Input, FileName, NewWaveStat(Format));
}

template <class TStat>
void TClarifonApp::Enhance(TWaveIO& Input, const std::string& FileName, std::vector<TStat> Stat) {
  const TWaveFormat Format = Input.Format();
  const int64_t BlockAlign = Format.BlockAlign;
  const int64_t DataStart = Input.Position();
  ConvertSettings(Format);

  // Both passes work on the blocks where the input holds them; the mapping
  // pass maps each one straight into the room the output has for it.
  StreamBlocks(Input, [&](const unsigned char* Block, int64_t Frames) { AnalyseChunk(Format, Block, Frames, Stat); });

  // Every whole frame reaches the output; its layout is chosen for that size.
  const std::unique_ptr<TWaveWriter> Made = CreateOutput(OutputName(std::string(kOutEnding)), Format,
                                                         Input.DataSize() / BlockAlign * Format.Packed().BlockAlign);
  TWaveWriter& Output = *Made;
  Input.SetPosition(DataStart);
  ComputeGains(Stat);
  if constexpr (std::is_same_v<TStat, TChannelStat>) PrepareMapping(Format, Stat);
  // Statistics only of samples that were measured: data that is copied has
  // none.
  if (Verbose() && ProcessedBytes(Format) != 0) WriteStatistics(Out(), Stat);

  StreamBlocks(Input, [&](const unsigned char* Block, int64_t Frames) {
    TDataRoom Room = Output.DataRoom(static_cast<int32_t>(Frames * BlockAlign));
    MapChunk(Format, Block, Room.Data(), Frames, Stat);
    Room.Write();
  });

  Output.Close();
  if (ProcessedBytes(Format) != 0 && !FSilenceGiven) WriteGateNotes(Out(), Err(), FileName, Stat);
  FFileGates.clear();
  for (const TStat& S : Stat)
    FFileGates.push_back({static_cast<double>(S.SilencePos), static_cast<double>(S.SilenceNeg), S.GainPos, S.GainNeg});
}

size_t TClarifonApp::OutEndingLength() const { return kOutEnding.size(); }

void TClarifonApp::ReportFigures(const TWaveFormat& Format, TToolFigures& Figures) {
  if (ProcessedBytes(Format) == 0 || FFileGates.empty()) return;
  // A sample value as stored: an integer for integer samples.
  constexpr uint16_t kFormatFloat = 3;  // IEEE floating-point samples
  const bool Float = Format.FormatTag == kFormatFloat;
  auto Sample = [Float](double Value) {
    return Float ? TFigure::Real(Value) : TFigure::Integer(static_cast<int64_t>(Value));
  };
  TFigure Channels = TFigure::List();
  for (size_t C = 0; C < FFileGates.size(); ++C) {
    const TGateFigures& G = FFileGates[C];
    Figures.Bands.push_back({G.SilenceNeg, G.SilencePos});
    TFigure Silence = TFigure::Record(), Makeup = TFigure::Record(), Channel = TFigure::Record();
    Silence.Add("positive", Sample(G.SilencePos)).Add("negative", Sample(G.SilenceNeg));
    Makeup.Add("positive", TFigure::Real(G.GainPos, 1e6)).Add("negative", TFigure::Real(G.GainNeg, 1e6));
    Channel.Add("silence", std::move(Silence))
        .Add("gated_share", TFigure::BandShare(static_cast<int64_t>(C)))
        .Add("makeup_gain", std::move(Makeup));
    Channels.Push(std::move(Channel));
  }
  TFigure Gate = TFigure::Record();
  Gate.Add("channels", std::move(Channels));
  Figures.Values.Add("gate", std::move(Gate));
  Figures.Series.Add("gated", TFigure::SliceBandShares());
}

int ClarifonMain(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err) {
  return SonivexMain<TClarifonApp>(TClarifonApp::kIdentity, Args, Out, Err);
}
