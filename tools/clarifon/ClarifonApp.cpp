#include "ClarifonApp.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "SampleCodec.h"
#include "ztSystem.h"

using samplecodec::LoadSample;
using samplecodec::LoadU16;
using samplecodec::StoreSample;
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
constexpr std::string_view kAllWidthsHelp = "process 8-, 24- and 32-bit samples too";
constexpr std::string_view kCopied = " copied unchanged";
constexpr std::string_view kTryAllWidths = " (try --all-widths)";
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

long double Magnitude(int64_t V) { return V < 0 ? -static_cast<long double>(V) : static_cast<long double>(V); }

// The gate of a channel: a sample no further from zero than the silence
// level on its side becomes 0, the others move toward zero by that level.
int64_t Gated(int64_t V, const TChannelStat& S) {
  if (V >= 0) return std::max<int64_t>(V - S.SilencePos, 0);
  return std::min<int64_t>(V - S.SilenceNeg, 0);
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
template <class TLane>
void Extremes(const TLane* X, int64_t From, int64_t To, int64_t& Max, int64_t& Min) {
  TLane Hi = 0, Lo = 0;
  for (int64_t J = From; J < To; ++J) {
    Hi = std::max(Hi, X[J]);
    Lo = std::min(Lo, X[J]);
  }
  Max = std::max<int64_t>(Max, Hi);
  Min = std::min<int64_t>(Min, Lo);
}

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
template <class TLane>
int64_t FirstSet(const TLane* E, int64_t From, int64_t To) {
  constexpr int64_t kPerWord = 8 / sizeof(TLane);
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
template <class TLane>
int64_t LastSet(const TLane* E, int64_t From, int64_t To) {
  constexpr int64_t kPerWord = 8 / sizeof(TLane);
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
// comparisons in lanes of the sample's type (16 bits, or 32 bits for the
// other widths), which the compiler vectorises. The record is left exactly
// as sample-by-sample processing would leave it.
template <class TLane, int64_t Fixed>
void AnalyseRunOf(TLane* G, int64_t Count, int64_t WindowFrames, TChannelStat& S) {
  using TPattern = std::make_unsigned_t<TLane>;
  constexpr TPattern kSignBit = TPattern{1} << (8 * sizeof(TLane) - 1);
  const int64_t N = Fixed != 0 ? Fixed : Count;
  TLane End[kBlockFrames];  // 1 where a half-wave ends
  const TLane* X = G + 1;

  // Peaks and half-wave ends, all in lanes of the sample's type. As
  // unsigned patterns the negative samples lie above all others: the
  // smallest pattern is the smallest non-negative sample if there is one,
  // the largest the negative sample nearest zero if there is one.
  TLane Hi = 0, Lo = 0, Events = 0;
  TPattern LowPattern = std::numeric_limits<TPattern>::max(), HighPattern = 0;
  for (int64_t J = 0; J < N; ++J) {
    const TLane V = G[J + 1];
    Hi = std::max(Hi, V);
    Lo = std::min(Lo, V);
    LowPattern = std::min(LowPattern, static_cast<TPattern>(V));
    HighPattern = std::max(HighPattern, static_cast<TPattern>(V));
    End[J] = EndsHalfWave(G[J], V);
    Events = static_cast<TLane>(Events + End[J]);
  }
  // The first flag is redone against the real previous sample. Storing that
  // in G[0] just before the loop reads it back would stall the loop.
  Events = static_cast<TLane>(Events - End[0]);
  End[0] = EndsHalfWave(static_cast<TLane>(S.LastSample), X[0]);
  Events = static_cast<TLane>(Events + End[0]);
  S.PeakPos = std::max<int64_t>(S.PeakPos, Hi);
  S.PeakNeg = std::min<int64_t>(S.PeakNeg, Lo);
  if (LowPattern < kSignBit) S.FloorPos = std::min<int64_t>(S.FloorPos, LowPattern);
  if (HighPattern >= kSignBit) S.FloorNeg = std::max<int64_t>(S.FloorNeg, static_cast<TLane>(HighPattern));
  S.EventCount += Events;

  // Windows: the open one closes at the first half-wave end at which it is
  // WindowFrames samples long. From is its first sample within the run.
  int64_t From = 0;
  for (;;) {
    const int64_t Short = WindowFrames - S.WindowLen;  // samples it still lacks
    if (Short - 1 >= N - From) break;
    const int64_t Close = FirstSet(End, From + std::max<int64_t>(Short - 1, 0), N);
    if (Close == N) break;
    int64_t WindowPos = std::max(S.WindowPos, S.HalfPos), WindowNeg = std::min(S.WindowNeg, S.HalfNeg);
    Extremes(X, From, Close + 1, WindowPos, WindowNeg);
    S.SilencePos = std::min(S.SilencePos, WindowPos);
    S.SilenceNeg = std::max(S.SilenceNeg, WindowNeg);
    S.WindowPos = S.WindowNeg = S.WindowLen = 0;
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
template <class TLane>
void AnalyseRun(TLane* G, int64_t N, int64_t WindowFrames, TChannelStat& S) {
  if (N == kBlockFrames)
    AnalyseRunOf<TLane, kBlockFrames>(G, N, WindowFrames, S);
  else
    AnalyseRunOf<TLane, 0>(G, N, WindowFrames, S);
}

// Count consecutive stored samples of Bytes bytes as 32-bit values.
template <int Bytes>
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void Decode(const unsigned char* Stored, int32_t* Values, int64_t Count) {
  samplecodec::LoadSamples32<Bytes>(Stored, Values, Count);
}

// Stereo frames of Bytes-byte samples as the values of their channels, and
// back.
template <int Bytes>
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void DecodeStereo(const unsigned char* Stored, int32_t* Left, int32_t* Right, int64_t Frames) {
  samplecodec::LoadStereo32<Bytes>(Stored, Left, Right, Frames);
}

template <int Bytes>
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void EncodeStereo(const int32_t* Left, const int32_t* Right, unsigned char* Stored, int64_t Frames) {
  samplecodec::StoreStereo32<Bytes>(Stored, Left, Right, Frames);
}

// AnalyseChunk for samples of 8, 24 and 32 bits, in 32-bit lanes. Mono and
// stereo blocks are turned into values in one pass over their bytes. Built
// with everything it calls, also for AVX2 (picked at load time where the
// processor has it), whose 32-bit lanes are twice as many.
template <int Bytes>
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default"), flatten))
#endif
void AnalyseWide(const unsigned char* Buffer, int64_t Frames, size_t FileChannels, size_t Channels,
                 int64_t WindowFrames, TWaveStat& Stat) {
  const size_t Stride = FileChannels * Bytes;
  int32_t Lanes[2][kBlockFrames + 1];
  Lanes[0][0] = Lanes[1][0] = 0;
  for (int64_t Done = 0; Done < Frames; Done += kBlockFrames) {
    const int64_t N = std::min(kBlockFrames, Frames - Done);
    const unsigned char* Block = Buffer + static_cast<size_t>(Done) * Stride;
    if (FileChannels == 1 && Channels == 1) {
      Decode<Bytes>(Block, Lanes[0] + 1, N);
      AnalyseRun(Lanes[0], N, WindowFrames, Stat[0]);
      continue;
    }
    if (FileChannels == 2 && Channels == 2) {
      DecodeStereo<Bytes>(Block, Lanes[0] + 1, Lanes[1] + 1, N);
      AnalyseRun(Lanes[0], N, WindowFrames, Stat[0]);
      AnalyseRun(Lanes[1], N, WindowFrames, Stat[1]);
      continue;
    }
    for (size_t C = 0; C < Channels; ++C) {
      const unsigned char* P = Block + C * Bytes;
      for (int64_t J = 0; J < N; ++J)
        Lanes[0][J + 1] = static_cast<int32_t>(LoadSample<Bytes>(P + static_cast<size_t>(J) * Stride));
      AnalyseRun(Lanes[0], N, WindowFrames, Stat[C]);
    }
  }
}

// The analysis of 16-bit frames: each channel's samples are gathered into
// a lane of their own, behind room for the sample before them; stereo is
// split in one pass. Built with everything it calls, also for AVX2, whose
// lanes are twice as many.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default"), flatten))
#endif
void Analyse16(const unsigned char* Buffer, int64_t Frames, size_t FileChannels, size_t Channels,
               int64_t WindowFrames, TWaveStat& Stat) {
  const size_t Stride = FileChannels * 2;
  int16_t Lanes[2][kBlockFrames + 1];
  Lanes[0][0] = Lanes[1][0] = 0;
  for (int64_t Done = 0; Done < Frames; Done += kBlockFrames) {
    const int64_t N = std::min(kBlockFrames, Frames - Done);
    const unsigned char* Block = Buffer + static_cast<size_t>(Done) * Stride;
    if (Channels == 2 && Stride == 4) {
      for (int64_t J = 0; J < N; ++J) {
        Lanes[0][J + 1] = static_cast<int16_t>(LoadU16(Block + 4 * J));
        Lanes[1][J + 1] = static_cast<int16_t>(LoadU16(Block + 4 * J + 2));
      }
      AnalyseRun(Lanes[0], N, WindowFrames, Stat[0]);
      AnalyseRun(Lanes[1], N, WindowFrames, Stat[1]);
      continue;
    }
    for (size_t C = 0; C < Channels; ++C) {
      const unsigned char* P = Block + C * 2;
      for (int64_t J = 0; J < N; ++J)
        Lanes[0][J + 1] = static_cast<int16_t>(LoadU16(P + static_cast<size_t>(J) * Stride));
      AnalyseRun(Lanes[0], N, WindowFrames, Stat[C]);
    }
  }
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

// Stores Count 32-bit values as consecutive samples of Bytes bytes.
template <int Bytes>
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void Encode(const int32_t* Values, unsigned char* Stored, int64_t Count) {
  samplecodec::StoreSamples32<Bytes>(Stored, Values, Count);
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
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
int32_t MapLane(const int32_t* X, int32_t* Out, int64_t N, const TLaneMap& Map) {
  const TLaneMap M = Map;
  int32_t Undecided = 0;
  for (int64_t J = 0; J < N; ++J) Out[J] = MapInLane(X[J], M, Undecided);
  return Undecided;
}

// A channel's levels and gains for MapLane. False unless the levels lie
// within the width's range on their side (as every level measured or given
// does) and every product of a sample of the width stays below 2^31 - 1.
bool LaneMapOf(const TChannelStat& S, int64_t Max, int64_t Min, TLaneMap& M) {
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

template <int Bytes>
void MapWide(unsigned char* Buffer, int64_t Frames, size_t FileChannels, size_t Channels, const TWaveStat& Stat,
             int64_t Max, int64_t Min) {
  const size_t Stride = FileChannels * Bytes;
  auto MapEach = [&](unsigned char* From, int64_t Count) {
    for (size_t C = 0; C < Channels; ++C) {
      unsigned char* P = From + C * Bytes;
      for (int64_t J = 0; J < Count; ++J, P += Stride)
        StoreSample<Bytes>(P, MapWideSample(LoadSample<Bytes>(P), Stat[C], Max, Min));
    }
  };
  // Mono and stereo are mapped block by block: the block's values, each
  // channel's mapped in a lane of their own, stored again.
  TLaneMap Maps[2];
  bool InLanes = (FileChannels == 1 || FileChannels == 2) && Channels == FileChannels;
  for (size_t C = 0; C < Channels && InLanes; ++C) InLanes = LaneMapOf(Stat[C], Max, Min, Maps[C]);
  if (!InLanes) {
    MapEach(Buffer, Frames);
    return;
  }
  int32_t Lanes[2][kBlockFrames], Mapped[2][kBlockFrames];
  for (int64_t Done = 0; Done < Frames; Done += kBlockFrames) {
    const int64_t N = std::min(kBlockFrames, Frames - Done);
    unsigned char* Block = Buffer + static_cast<size_t>(Done) * Stride;
    if (FileChannels == 1) {
      Decode<Bytes>(Block, Lanes[0], N);
      if (MapLane(Lanes[0], Mapped[0], N, Maps[0]) == 0)
        Encode<Bytes>(Mapped[0], Block, N);
      else
        MapEach(Block, N);
    } else {
      DecodeStereo<Bytes>(Block, Lanes[0], Lanes[1], N);
      if ((MapLane(Lanes[0], Mapped[0], N, Maps[0]) | MapLane(Lanes[1], Mapped[1], N, Maps[1])) == 0)
        EncodeStereo<Bytes>(Mapped[0], Mapped[1], Block, N);
      else
        MapEach(Block, N);
    }
  }
}

void WriteStatistics(std::ostream& Out, const TWaveStat& Stat) {
  Out << kStatistics << '\n';
  for (size_t C = 0; C < Stat.size(); ++C) {
    const TChannelStat& S = Stat[C];
    Out << kChannel << C << '\n'
              << kPeakLevel << S.PeakPos << ',' << S.PeakNeg << '\n'
              << kSilenceLevel << S.SilencePos << ',' << S.SilenceNeg << '\n';
  }
}

// A detected silence level of a quarter of the peak or more gates most of a
// channel to 0; it comes from a recording without a quiet passage, or one
// too short for a detection window to close. Peak and silence level are
// the larger magnitudes of the two sides, the share in whole percent,
// truncated, so that 100% means the level reaches the peak.
void WriteGateNotes(std::ostream& Out, std::ostream& Err, const std::string& FileName, const TWaveStat& Stat) {
  for (size_t C = 0; C < Stat.size(); ++C) {
    const TChannelStat& S = Stat[C];
    const int64_t Peak = std::max(S.PeakPos, -S.PeakNeg);
    const int64_t Silence = std::max(S.SilencePos, -S.SilenceNeg);
    if (Peak == 0 || Silence * 4 < Peak) continue;
    Out.flush();
    Err << InvocationBaseName() << ": " << QuoteName(FileName) << kGateChannel << C << kGateSilence << Silence
        << kGateShare << Silence * 100 / Peak << kGatePeak << Peak << kGateErases << '\n';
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
  AddSwitch(
      "", "all-widths",
      [this](TztConsoleApplication& S, const std::string& N, bool L) { AllWidthsSwitch(S, N, L); },
      std::string(kAllWidthsHelp));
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

void TClarifonApp::AllWidthsSwitch(TztConsoleApplication&, const std::string&, bool) { FAllWidths = true; }

int64_t TClarifonApp::ProcessedBytes(const TWaveFormat& Format) const {
  if (Format.BitsPerSample == 16) return 2;
  if (FAllWidths && samplecodec::WideIntegerSamples(Format.FormatTag, Format.BitsPerSample))
    return Format.SampleBytes();
  return 0;
}

void TClarifonApp::ConvertSettings(const TWaveFormat& Format) {
  const long double Max = static_cast<long double>(MaxSample(Format.BitsPerSample));
  FSilenceValue = Trunc(Max * (static_cast<long double>(FSubtract) / 100));
  FPeakValue = Trunc(Max * (static_cast<long double>(FPeakLevel) / 100));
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

void TClarifonApp::AnalyseChunk(const TWaveFormat& Format, const unsigned char* Buffer, int64_t Frames,
                                TWaveStat& Stat) const {
  const size_t Channels = std::min<size_t>(Format.Channels, Stat.size());
  switch (ProcessedBytes(Format)) {
    case 1: AnalyseWide<1>(Buffer, Frames, Format.Channels, Channels, FWindowFrames, Stat); return;
    case 2: break;
    case 3: AnalyseWide<3>(Buffer, Frames, Format.Channels, Channels, FWindowFrames, Stat); return;
    case 4: AnalyseWide<4>(Buffer, Frames, Format.Channels, Channels, FWindowFrames, Stat); return;
    default: return;
  }
  Analyse16(Buffer, Frames, Format.Channels, Channels, FWindowFrames, Stat);
}

void TClarifonApp::ComputeGains(TWaveStat& Stat) const {
  // The target is the largest magnitude of the file unless a peak is given.
  // Peaks come from samples of up to 32 bits, so negating them cannot
  // overflow; a channel holding MinSample makes it MaxSample + 1.
  int64_t T = 0;
  for (const TChannelStat& S : Stat) {
    if (S.PeakPos > T) T = S.PeakPos;
    if (-S.PeakNeg > T) T = -S.PeakNeg;
  }
  if (FPeakValue != 0) T = FPeakValue;
  // The differences are exact in extended precision, also for the 64-bit
  // extremes, whose magnitude does not fit a signed 64-bit integer.
  for (TChannelStat& S : Stat) {
    if (FSilenceGiven) {
      S.SilencePos = FSilenceValue;
      S.SilenceNeg = -FSilenceValue;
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

void TClarifonApp::MapChunk(const TWaveFormat& Format, unsigned char* Buffer, int64_t Frames,
                            const TWaveStat& Stat) const {
  const size_t Channels = std::min<size_t>(Format.Channels, Stat.size());
  const int64_t Bytes = ProcessedBytes(Format);
  if (Bytes != 2) {
    if (Bytes == 0) return;
    const int64_t Max = MaxSample(Format.BitsPerSample), Min = MinSample(Format.BitsPerSample);
    if (Bytes == 1)
      MapWide<1>(Buffer, Frames, Format.Channels, Channels, Stat, Max, Min);
    else if (Bytes == 3)
      MapWide<3>(Buffer, Frames, Format.Channels, Channels, Stat, Max, Min);
    else
      MapWide<4>(Buffer, Frames, Format.Channels, Channels, Stat, Max, Min);
    return;
  }
  const size_t Stride = size_t{Format.Channels} * 2;
  const bool Mapped = FMapTables.size() == Channels * kMapSize && Channels == Format.Channels;
  if (Mapped && Channels == 2) {
    const int16_t* Left = FMapTables.data();
    const int16_t* Right = Left + kMapSize;
    for (unsigned char *P = Buffer, *Stop = Buffer + Frames * 4; P != Stop; P += 4) {
      const uint16_t L = LoadU16(P), R = LoadU16(P + 2);
      StoreU16(P, static_cast<uint16_t>(Left[L]));
      StoreU16(P + 2, static_cast<uint16_t>(Right[R]));
    }
    return;
  }
  for (size_t C = 0; C < Channels; ++C) {
    unsigned char* P = Buffer + C * 2;
    if (Mapped) {
      const int16_t* Table = FMapTables.data() + C * kMapSize;
      for (int64_t J = 0; J < Frames; ++J, P += Stride) StoreU16(P, static_cast<uint16_t>(Table[LoadU16(P)]));
    } else {
      for (int64_t J = 0; J < Frames; ++J, P += Stride)
        StoreU16(P, MapSample(static_cast<int16_t>(LoadU16(P)), Stat[C]));
    }
  }
}

TSampleUse TClarifonApp::SampleUse(const TWaveFormat& Format) const {
  return ProcessedBytes(Format) != 0 ? TSampleUse::Processed : TSampleUse::Copied;
}

void TClarifonApp::ReportCopied(const std::string& FileName, const TWaveFormat& Format) {
  // The hint only where the switch would make the difference.
  const bool Helps = !FAllWidths && samplecodec::WideIntegerSamples(Format.FormatTag, Format.BitsPerSample) &&
                     Format.FramesAddressable(TSampleUse::Processed);
  Out().flush();
  Err() << InvocationBaseName() << ": " << FileName << ": "
        << samplecodec::SamplesText(Format.FormatTag, Format.BitsPerSample) << kCopied
        << (Helps ? kTryAllWidths : "") << '\n';
}

void TClarifonApp::ProcessWave(TWaveIO& Input, const std::string& FileName) {
  const TWaveFormat Format = Input.Format();
  const int64_t BlockAlign = Format.BlockAlign;
  const int64_t BufferFrames = StreamFrames(BlockAlign);
  TWaveStat Stat = NewWaveStat(Format);
  const int64_t DataStart = Input.Position();
  int64_t Remaining = Input.DataSize() / BlockAlign;
  ConvertSettings(Format);

  // Both passes work on the blocks where the input holds them; the mapping
  // pass maps each one straight into the room the output has for it.
  while (Remaining > 0) {
    const int64_t Frames = std::min(Remaining, BufferFrames);
    const unsigned char* Block = Input.ReadWaveView(static_cast<int32_t>(Frames * BlockAlign));
    Remaining -= Frames;
    AnalyseChunk(Format, Block, Frames, Stat);
  }

  // Every whole frame reaches the output; its layout is chosen for that size.
  const std::unique_ptr<TWaveWriter> Made = CreateOutput(OutputName(std::string(kOutEnding)), Format,
                                                         Input.DataSize() / BlockAlign * Format.Packed().BlockAlign);
  TWaveWriter& Output = *Made;
  Input.SetPosition(DataStart);
  Remaining = Input.DataSize() / BlockAlign;
  ComputeGains(Stat);
  PrepareMapping(Format, Stat);
  if (Verbose()) WriteStatistics(Out(), Stat);

  while (Remaining > 0) {
    const int64_t Frames = std::min(Remaining, BufferFrames);
    const int32_t Bytes = static_cast<int32_t>(Frames * BlockAlign);
    const unsigned char* Block = Input.ReadWaveView(Bytes);
    Remaining -= Frames;
    TDataRoom Room = Output.DataRoom(Bytes);
    MapChunk(Format, Block, Room.Data(), Frames, Stat);
    Room.Write();
  }

  Output.Close();
  if (ProcessedBytes(Format) == 0) ReportCopied(FileName, Format);
  if (ProcessedBytes(Format) != 0 && !FSilenceGiven) WriteGateNotes(Out(), Err(), FileName, Stat);
  FFileStat = std::move(Stat);
}

size_t TClarifonApp::OutEndingLength() const { return kOutEnding.size(); }

void TClarifonApp::ReportFigures(const TWaveFormat& Format, TToolFigures& Figures) const {
  if (ProcessedBytes(Format) == 0) return;
  for (const TChannelStat& S : FFileStat)
    Figures.Gates.push_back(
        {static_cast<double>(S.SilencePos), static_cast<double>(S.SilenceNeg), S.GainPos, S.GainNeg});
}

int ClarifonMain(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err) {
  return SonivexMain<TClarifonApp>(TClarifonApp::kIdentity, Args, Out, Err);
}
