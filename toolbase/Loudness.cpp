// SPDX-License-Identifier: Apache-2.0
#include "Loudness.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>

#include "SampleCodec.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr unsigned kMaxChannels = 64;
constexpr unsigned long kMinRate = 16;
constexpr unsigned long kMaxRate = 2822400;

// Lanes of one filter group: one AVX-512 register of doubles.
constexpr size_t kLanes = 8;
// Steps of a group's input gathered at a time.
constexpr size_t kGather = 256;
// A stretch is this many segments long at least, and four warm-ups.
constexpr size_t kStretchSegments = 10;
// The part of the signal level that a stretch's filter may still remember
// of its start at rest when its first frame comes.
constexpr double kForget = 1e-10;
// A warm-up longer than this many segments: the filter state is carried.
constexpr size_t kMaxWarmSegments = 10;

// The histograms reach from the absolute gate to +40 LUFS.
constexpr double kHistogramTop = 40.0;

// Flushes results too small for a double's full precision to zero while it
// lives: a filter ringing out over silence would otherwise slow down on
// them. Their share of any block energy is far below a double's precision.
class TFlushToZero {
 public:
#if defined(__SSE2__)
  TFlushToZero() : FSaved(_mm_getcsr()) { _mm_setcsr(FSaved | _MM_FLUSH_ZERO_ON); }
  ~TFlushToZero() { _mm_setcsr(FSaved); }

 private:
  unsigned FSaved;
#endif
};

// The K-weighting filter at Rate: a high shelf and a high-pass, each from
// its analogue prototype by the bilinear transform, in one fourth-order
// recursion (B over A, A[0] = 1).
struct TKFilter {
  std::array<double, 5> B{}, A{};
  double SlowestPole = 0;  // the largest magnitude of a pole
};

double PoleMagnitude(double A1, double A2) {
  const std::complex<double> Root = std::sqrt(std::complex<double>(A1 * A1 - 4 * A2, 0));
  return std::max(std::abs((-A1 + Root) / 2.0), std::abs((-A1 - Root) / 2.0));
}

TKFilter KFilter(unsigned long Rate) {
  const double Fs = static_cast<double>(Rate);
  // The high shelf.
  double F0 = 1681.974450955533;
  const double G = 3.999843853973347;
  double Q = 0.7071752369554196;
  double K = std::tan(kPi * F0 / Fs);
  const double Vh = std::pow(10.0, G / 20.0);
  const double Vb = std::pow(Vh, 0.4996667741545416);
  const double A0 = 1.0 + K / Q + K * K;
  const double Pb[3] = {(Vh + Vb * K / Q + K * K) / A0, 2.0 * (K * K - Vh) / A0, (Vh - Vb * K / Q + K * K) / A0};
  const double Pa[3] = {1.0, 2.0 * (K * K - 1.0) / A0, (1.0 - K / Q + K * K) / A0};
  // The high-pass.
  F0 = 38.13547087602444;
  Q = 0.5003270373238773;
  K = std::tan(kPi * F0 / Fs);
  const double Rb[3] = {1.0, -2.0, 1.0};
  const double Ra[3] = {1.0, 2.0 * (K * K - 1.0) / (1.0 + K / Q + K * K),
                        (1.0 - K / Q + K * K) / (1.0 + K / Q + K * K)};
  TKFilter F;
  F.B = {Pb[0] * Rb[0], Pb[0] * Rb[1] + Pb[1] * Rb[0], Pb[0] * Rb[2] + Pb[1] * Rb[1] + Pb[2] * Rb[0],
         Pb[1] * Rb[2] + Pb[2] * Rb[1], Pb[2] * Rb[2]};
  F.A = {Pa[0] * Ra[0], Pa[0] * Ra[1] + Pa[1] * Ra[0], Pa[0] * Ra[2] + Pa[1] * Ra[1] + Pa[2] * Ra[0],
         Pa[1] * Ra[2] + Pa[2] * Ra[1], Pa[2] * Ra[2]};
  F.SlowestPole = std::max(PoleMagnitude(Pa[1], Pa[2]), PoleMagnitude(Ra[1], Ra[2]));
  return F;
}

// Frames after which a filter started at rest has forgotten its start to
// within kForget: the slowest pole may be double, so its trace decays as
// n * r^n.
double SettlingFrames(double R) {
  if (!(R < 1) || !(R > 0)) return INFINITY;
  const double Rate = -std::log(R);
  double N = -std::log(kForget) / Rate;
  for (int I = 0; I < 8; ++I) N = (std::log(std::max(N, 1.0)) - std::log(kForget)) / Rate;
  return N;
}

// The default weight of channel C of Channels.
double DefaultWeight(unsigned C, unsigned Channels) {
  if (Channels == 4) return C < 2 ? 1.0 : 1.41;
  if (Channels == 5) return C < 3 ? 1.0 : 1.41;
  if (C < 3) return 1.0;
  if (C == 4 || C == 5) return 1.41;
  return 0.0;
}

// The filter of kLanes lanes over Steps steps: X holds each step's inputs
// lane by lane; V the lanes' states (the last four recursion values, V[0]
// the newest), Acc the sums of the squared outputs. Lane arrays are passed
// whole so that every lane loop is one vector operation.
SONIVEX_CLONES_V4
void FilterLanes(const TKFilter& K, const double* X, size_t Steps, double (*V)[kLanes], double* Acc) {
  const double A1 = K.A[1], A2 = K.A[2], A3 = K.A[3], A4 = K.A[4];
  const double B0 = K.B[0], B1 = K.B[1], B2 = K.B[2], B3 = K.B[3], B4 = K.B[4];
  double V1[kLanes], V2[kLanes], V3[kLanes], V4[kLanes], S[kLanes];
  for (size_t L = 0; L < kLanes; ++L) {
    V1[L] = V[0][L];
    V2[L] = V[1][L];
    V3[L] = V[2][L];
    V4[L] = V[3][L];
    S[L] = Acc[L];
  }
  for (size_t I = 0; I < Steps; ++I, X += kLanes) {
    for (size_t L = 0; L < kLanes; ++L) {
      const double V0 = X[L] - A1 * V1[L] - A2 * V2[L] - A3 * V3[L] - A4 * V4[L];
      const double Y = B0 * V0 + B1 * V1[L] + B2 * V2[L] + B3 * V3[L] + B4 * V4[L];
      S[L] += Y * Y;
      V4[L] = V3[L];
      V3[L] = V2[L];
      V2[L] = V1[L];
      V1[L] = V0;
    }
  }
  for (size_t L = 0; L < kLanes; ++L) {
    V[0][L] = V1[L];
    V[1][L] = V2[L];
    V[2][L] = V3[L];
    V[3][L] = V4[L];
    Acc[L] = S[L];
  }
}

// The oversampling interpolator: per phase its coefficients and the frames
// back (0 the newest) that they weigh.
struct TInterpolator {
  unsigned Factor = 0;  // 0: no oversampling
  size_t Reach = 0;     // frames of history the phases use
  std::vector<std::vector<float>> Coeff;
  std::vector<std::vector<unsigned>> Back;
};

TInterpolator Interpolator(unsigned long Rate) {
  TInterpolator P;
  if (Rate < 96000)
    P.Factor = 4;
  else if (Rate < 192000)
    P.Factor = 2;
  else
    return P;
  constexpr unsigned kTaps = 49;
  const unsigned Delay = (kTaps + P.Factor - 1) / P.Factor;
  P.Coeff.resize(P.Factor);
  P.Back.resize(P.Factor);
  for (unsigned J = 0; J < kTaps; ++J) {
    const double M = static_cast<double>(J) - static_cast<double>(kTaps - 1) / 2.0;
    double C = 1.0;
    if (std::fabs(M) > 0.000001) C = std::sin(M * kPi / P.Factor) / (M * kPi / P.Factor);
    C *= 0.5 * (1 - std::cos(2 * kPi * J / (kTaps - 1)));
    // Coefficients that are zero but for rounding are left out.
    if (std::fabs(C) > 0.000001) {
      P.Coeff[J % P.Factor].push_back(static_cast<float>(C));
      P.Back[J % P.Factor].push_back(J / P.Factor);
    }
  }
  P.Reach = Delay - 1;
  return P;
}

// Outputs computed at a time by the true-peak loop: kPeakRows vectors of
// kPeakBlock, each summing its taps on its own. The interpolator works in
// single precision, as its input is: its sums of a dozen products differ
// from sums in double by some 1e-7 of the peak, 1e-6 dB.
constexpr size_t kPeakBlock = 16;
constexpr size_t kPeakRows = 4;
typedef float TPeakVector __attribute__((vector_size(kPeakBlock * sizeof(float))));
typedef int32_t TPeakBits __attribute__((vector_size(kPeakBlock * sizeof(int32_t))));

// Max with the magnitude of X, lane by lane.
[[gnu::always_inline]] inline void RaiseMax(TPeakVector& Max, const TPeakVector& X) {
  // Casts between vectors of one size keep the bits.
  const TPeakBits Magnitude = (TPeakBits)X & INT32_MAX;
  const TPeakBits Higher = (TPeakVector)Magnitude > Max;
  Max = (TPeakVector)((Magnitude & Higher) | ((TPeakBits)Max & ~Higher));
}

// The highest magnitude of the interpolator's outputs at the frames of Z
// from Z[Reach] on (Z holds one channel's samples, Reach frames of history
// first). Each tap adds to vectors of consecutive outputs.
SONIVEX_CLONES_V4
float InterpolatedPeak(const TInterpolator& P, const float* Z, size_t Frames) {
  constexpr size_t kStep = kPeakBlock * kPeakRows;
  TPeakVector Max = {};
  float Rest = 0;
  const size_t Whole = Frames - Frames % kStep;
  const float* Base = Z + P.Reach;
  for (unsigned Phase = 0; Phase < P.Factor; ++Phase) {
    const float* C = P.Coeff[Phase].data();
    const unsigned* Back = P.Back[Phase].data();
    const size_t Taps = P.Coeff[Phase].size();
    for (size_t I = 0; I < Whole; I += kStep) {
      TPeakVector Acc[kPeakRows] = {};
      for (size_t T = 0; T < Taps; ++T) {
        const float* In = Base + I - Back[T];
        for (size_t R = 0; R < kPeakRows; ++R) {
          TPeakVector X;
          std::memcpy(&X, In + R * kPeakBlock, sizeof X);
          Acc[R] += X * C[T];
        }
      }
      for (size_t R = 0; R < kPeakRows; ++R) RaiseMax(Max, Acc[R]);
    }
    for (size_t I = Whole; I < Frames; ++I) {
      float Acc = 0;
      for (size_t T = 0; T < Taps; ++T) Acc += Base[I - Back[T]] * C[T];
      Rest = std::max(Rest, std::fabs(Acc));
    }
  }
  for (size_t L = 0; L < kPeakBlock; ++L) Rest = std::max(Rest, Max[L]);
  return Rest;
}

// The highest magnitude of N samples.
SONIVEX_CLONES_V4
double SamplePeak(const double* X, size_t N) {
  constexpr size_t kLanes = 8;
  double Max[kLanes] = {};
  size_t I = 0;
  for (; I + kLanes <= N; I += kLanes)
    for (size_t L = 0; L < kLanes; ++L) {
      const double M = std::fabs(X[I + L]);
      Max[L] = Max[L] < M ? M : Max[L];
    }
  for (; I < N; ++I) Max[0] = std::max(Max[0], std::fabs(X[I]));
  double Out = 0;
  for (double M : Max) Out = std::max(Out, M);
  return Out;
}

// Block energies by loudness, in bins of kHistogramStep LU from the
// absolute gate up.
class THistogram {
 public:
  explicit THistogram(double Gate)
      : FGate(Gate), FBins(static_cast<size_t>((kHistogramTop + 70.0) / TLoudnessMeter::kHistogramStep)) {}

  // A block of energy E, at or above the gate.
  void Add(double E) {
    const double Steps = 10 * std::log10(E / FGate) / TLoudnessMeter::kHistogramStep;
    const size_t I =
        Steps < static_cast<double>(FBins.size()) ? static_cast<size_t>(std::max(Steps, 0.0)) : FBins.size() - 1;
    TBin& B = FBins[I];
    if (B.Count == 0) {
      B.Min = B.Max = E;
    } else {
      B.Min = std::min(B.Min, E);
      B.Max = std::max(B.Max, E);
    }
    ++B.Count;
    B.Sum += E;
    ++FCount;
  }

  int64_t Count() const { return FCount; }

  double Sum() const {
    double S = 0;
    for (const TBin& B : FBins) S += B.Sum;
    return S;
  }

  // The count and energy sum of the blocks at or above Gate. In the bin the
  // gate falls into, the smallest and largest blocks are known exactly; the
  // others are taken as spread evenly between them.
  void Above(double Gate, double& Count, double& Sum) const {
    Count = 0;
    Sum = 0;
    for (const TBin& B : FBins) {
      if (B.Count == 0 || B.Max < Gate) continue;
      if (B.Min >= Gate) {
        Count += static_cast<double>(B.Count);
        Sum += B.Sum;
        continue;
      }
      const double Middle = static_cast<double>(B.Count - 2);
      const double MiddleSum = B.Count > 2 ? B.Sum - B.Min - B.Max : 0.0;
      const double Share = (B.Max - Gate) / (B.Max - B.Min);
      Count += 1 + Share * Middle;
      Sum += B.Max + Share * MiddleSum;
    }
  }

  // The energy of the block of rank Rank (from 0, ascending) among those at
  // or above Gate, and their number; within a bin the blocks between its
  // smallest and largest are taken as spread evenly in loudness.
  int64_t CountAbove(double Gate) const {
    int64_t N = 0;
    for (const TBin& B : FBins) N += Included(B, Gate);
    return N;
  }

  double Ranked(double Gate, int64_t Rank) const {
    for (const TBin& B : FBins) {
      const int64_t N = Included(B, Gate);
      if (Rank >= N) {
        Rank -= N;
        continue;
      }
      const double Low = B.Min >= Gate ? B.Min : Gate;
      if (Rank == N - 1) return B.Max;
      if (Rank == 0) return Low;
      return Low * std::pow(B.Max / Low, static_cast<double>(Rank) / static_cast<double>(N - 1));
    }
    return 0;
  }

 private:
  struct TBin {
    int64_t Count = 0;
    double Sum = 0;
    double Min = 0;
    double Max = 0;
  };

  static int64_t Included(const TBin& B, double Gate) {
    if (B.Count == 0 || B.Max < Gate) return 0;
    if (B.Min >= Gate) return B.Count;
    const double Share = (B.Max - Gate) / (B.Max - B.Min);
    return 1 + std::llrint(Share * static_cast<double>(B.Count - 2));
  }

  double FGate;
  std::vector<TBin> FBins;
  int64_t FCount = 0;
};

double EnergyToLoudness(double E) { return 10 * (std::log(E) / std::log(10.0)) - 0.691; }

}  // namespace

// The blocks: the energies of the last 30 segments per channel and the
// histograms of the blocks that passed the absolute gate.
struct TGating {
  static constexpr size_t kShortSegments = 30;
  TGating(unsigned Channels, size_t SegmentFrames, double Gate)
      : Channels(Channels),
        SegmentFrames(SegmentFrames),
        AbsoluteGate(Gate),
        Ring(kShortSegments * Channels, 0.0),
        Momentary(Gate),
        ShortTerm(Gate) {}

  // The next segment's per-channel energies, weighted by Weights.
  void AddSegment(const double* E, const std::vector<double>& Weights) {
    std::copy(E, E + Channels, Ring.begin() + static_cast<std::ptrdiff_t>((Segments % kShortSegments) * Channels));
    ++Segments;
    if (Segments >= 4) {
      const double B = Energy(4, Weights);
      if (B >= AbsoluteGate) Momentary.Add(B);
    }
    if (Segments >= kShortSegments && (Segments - kShortSegments) % 10 == 0) {
      const double B = Energy(kShortSegments, Weights);
      if (B >= AbsoluteGate) ShortTerm.Add(B);
    }
  }

  // The mean weighted energy of the last N segments.
  double Energy(size_t N, const std::vector<double>& Weights) const {
    double Sum = 0;
    for (unsigned C = 0; C < Channels; ++C) {
      if (Weights[C] == 0) continue;
      double Channel = 0;
      for (size_t K = Segments - N; K < Segments; ++K) Channel += Ring[(K % kShortSegments) * Channels + C];
      if (Weights[C] != 1) Channel *= Weights[C];
      Sum += Channel;
    }
    return Sum / static_cast<double>(N * SegmentFrames);
  }

  unsigned Channels;
  size_t SegmentFrames;
  double AbsoluteGate;
  std::vector<double> Ring;
  size_t Segments = 0;
  THistogram Momentary;
  THistogram ShortTerm;
};

struct TLoudnessMeter::TImpl {
  unsigned Channels;
  std::vector<double> Weights;
  TKFilter K;
  size_t SegmentFrames;  // frames of 100 ms, rounded
  size_t Stretches;      // stretches side by side
  size_t Warm;           // frames of warm-up before each stretch
  size_t Stretch;        // frames of a stretch
  size_t Groups;         // groups of kLanes lanes
  // The frames of the chunk being filled, interleaved, Warm frames of the
  // chunk before first.
  std::vector<double> Buffer;
  size_t Filled = 0;
  // With one stretch: the filter states, carried from chunk to chunk.
  std::vector<double> Carried;
  TGating Gating;
  // The true peak.
  TInterpolator Interp;
  std::vector<float> PeakHistory;  // per channel its last Reach samples
  std::vector<float> PeakInput;    // one channel's samples of a piece, history first
  double Peak = 0;                 // of the samples and the interpolator's outputs
  int64_t Frames = 0;
  unsigned long Rate;

  TImpl(unsigned Channels, unsigned long Rate, std::vector<double> Weights)
      : Channels(Channels),
        Weights(std::move(Weights)),
        K(KFilter(Rate)),
        SegmentFrames((Rate + 5) / 10),
        Gating(Channels, SegmentFrames, std::pow(10.0, (-70.0 + 0.691) / 10.0)),
        Interp(Interpolator(Rate)),
        Rate(Rate) {
    Stretches = Channels < kLanes ? kLanes / Channels : 1;
    const double Settle = SettlingFrames(K.SlowestPole);
    const double WarmSegments = std::ceil(Settle / static_cast<double>(SegmentFrames));
    size_t StretchSegments = kStretchSegments;
    if (Stretches > 1 && WarmSegments <= static_cast<double>(kMaxWarmSegments)) {
      Warm = static_cast<size_t>(WarmSegments) * SegmentFrames;
      StretchSegments = std::max(kStretchSegments, 4 * static_cast<size_t>(WarmSegments));
    } else {
      // One stretch, its filter state carried: a chunk of one segment.
      Stretches = 1;
      Warm = 0;
      StretchSegments = 1;
    }
    Stretch = StretchSegments * SegmentFrames;
    Groups = (Stretches * Channels + kLanes - 1) / kLanes;
    Buffer.assign((Warm + Stretches * Stretch) * Channels, 0.0);
    Carried.assign(Groups * 4 * kLanes, 0.0);
    PeakHistory.assign(static_cast<size_t>(Channels) * Interp.Reach, 0.0F);
  }

  // Runs the filter over the complete segments of the Filled frames of the
  // chunk and gives their energies to G, segment by segment; State holds
  // the carried filter states with one stretch.
  void Filter(size_t Filled, std::vector<double>& State, TGating& G) const {
    const size_t Segments = Filled / SegmentFrames;
    if (Segments == 0) return;
    const size_t C = Channels;
    const size_t Lanes = Groups * kLanes;
    // The energies of each segment of each stretch, per channel.
    std::vector<double> Energy(Stretches * (Stretch / SegmentFrames) * C, 0.0);
    const size_t Steps = Warm + std::min(Stretch, Segments * SegmentFrames);
    alignas(64) double X[kGather * kLanes];
    for (size_t Group = 0; Group < Groups; ++Group) {
      double V[4][kLanes] = {};
      if (Warm == 0) std::memcpy(V, State.data() + Group * 4 * kLanes, sizeof V);
      double Acc[kLanes] = {};
      size_t SegmentEnd = SegmentFrames;
      for (size_t Step = 0; Step < Steps;) {
        const size_t N = std::min({kGather, Steps - Step, SegmentEnd - Step});
        for (size_t L = 0; L < kLanes; ++L) {
          const size_t Lane = Group * kLanes + L;
          if (Lane >= Stretches * C) {
            for (size_t I = 0; I < N; ++I) X[I * kLanes + L] = 0;
            continue;
          }
          const size_t S = Lane / C, Ch = Lane % C;
          const double* In = Buffer.data() + (S * Stretch + Step) * C + Ch;
          for (size_t I = 0; I < N; ++I) X[I * kLanes + L] = In[I * C];
        }
        FilterLanes(K, X, N, V, Acc);
        Step += N;
        if (Step == SegmentEnd) {
          if (Step > Warm) {
            const size_t Segment = (Step - Warm) / SegmentFrames - 1;
            for (size_t L = 0; L < kLanes; ++L) {
              const size_t Lane = Group * kLanes + L;
              if (Lane >= Stretches * C) break;
              const size_t S = Lane / C, Ch = Lane % C;
              Energy[(S * (Stretch / SegmentFrames) + Segment) * C + Ch] = Acc[L];
            }
          }
          std::fill(Acc, Acc + kLanes, 0.0);
          SegmentEnd += SegmentFrames;
        }
      }
      if (Warm == 0) std::memcpy(State.data() + Group * 4 * kLanes, V, sizeof V);
    }
    (void)Lanes;
    for (size_t S = 0; S < Segments; ++S) G.AddSegment(Energy.data() + S * C, Weights);
  }

  void AddLevel(const double* Samples, size_t Frames) {
    const size_t C = Channels;
    const size_t Capacity = Stretches * Stretch;
    while (Frames > 0) {
      const size_t N = std::min(Frames, Capacity - Filled);
      std::copy(Samples, Samples + N * C, Buffer.begin() + static_cast<std::ptrdiff_t>((Warm + Filled) * C));
      Filled += N;
      Samples += N * C;
      Frames -= N;
      if (Filled == Capacity) {
        Filter(Filled, Carried, Gating);
        // The chunk's last frames warm up the next one's first stretch.
        std::copy(Buffer.end() - static_cast<std::ptrdiff_t>(Warm * C), Buffer.end(), Buffer.begin());
        Filled = 0;
      }
    }
  }

  void AddPeak(const double* Samples, size_t Frames) {
    const size_t C = Channels;
    Peak = std::max(Peak, SamplePeak(Samples, Frames * C));
    if (Interp.Factor == 0) return;
    const size_t Reach = Interp.Reach;
    constexpr size_t kPiece = 4096;
    for (size_t Off = 0; Off < Frames; Off += kPiece) {
      const size_t N = std::min(kPiece, Frames - Off);
      PeakInput.resize(Reach + N);
      for (size_t Ch = 0; Ch < C; ++Ch) {
        float* Z = PeakInput.data();
        float* History = PeakHistory.data() + Ch * Reach;
        std::copy(History, History + Reach, Z);
        const double* In = Samples + Off * C + Ch;
        for (size_t I = 0; I < N; ++I) Z[Reach + I] = static_cast<float>(In[I * C]);
        Peak = std::max(Peak, static_cast<double>(InterpolatedPeak(Interp, Z, N)));
        std::copy(Z + N, Z + N + Reach, History);
      }
    }
  }
};

TLoudnessMeter::TLoudnessMeter(unsigned Channels, unsigned long Rate, const std::vector<double>& Weights) {
  if (Channels == 0 || Channels > kMaxChannels || Rate < kMinRate || Rate > kMaxRate) return;
  std::vector<double> W = Weights;
  if (W.empty())
    for (unsigned C = 0; C < Channels; ++C) W.push_back(DefaultWeight(C, Channels));
  if (W.size() != Channels) return;
  for (double X : W)
    if (!std::isfinite(X) || X < 0) return;
  F = std::make_unique<TImpl>(Channels, Rate, std::move(W));
}

TLoudnessMeter::~TLoudnessMeter() = default;

void TLoudnessMeter::Add(const double* Samples, size_t Frames) {
  if (!F || Frames == 0) return;
  TFlushToZero Flush;
  if (FLevel) F->AddLevel(Samples, Frames);
  if (FPeak) F->AddPeak(Samples, Frames);
  F->Frames += static_cast<int64_t>(Frames);
}

TLoudness TLoudnessMeter::Result() const {
  TLoudness R;
  if (!F) return R;
  // The complete segments of the chunk being filled, on copies.
  TGating G = F->Gating;
  {
    TFlushToZero Flush;
    std::vector<double> State = F->Carried;
    F->Filter(F->Filled, State, G);
  }
  if (G.Momentary.Count() > 0) {
    const double Gate = G.Momentary.Sum() / static_cast<double>(G.Momentary.Count()) * std::pow(10.0, -10.0 / 10.0);
    double Count = 0, Sum = 0;
    G.Momentary.Above(Gate, Count, Sum);
    if (Count > 0) {
      const double L = EnergyToLoudness(Sum / Count);
      if (std::isfinite(L)) R.Integrated = L;
    }
  }
  if (R.Integrated && F->Frames >= static_cast<int64_t>(F->Rate) * 3) {
    R.Range = 0.0;
    const THistogram& H = G.ShortTerm;
    if (H.Count() > 0) {
      const double Gate = H.Sum() / static_cast<double>(H.Count()) * std::pow(10.0, -20.0 / 10.0);
      const int64_t N = H.CountAbove(Gate);
      if (N > 0) {
        const auto Low = static_cast<int64_t>(static_cast<double>(N - 1) * 0.1 + 0.5);
        const auto High = static_cast<int64_t>(static_cast<double>(N - 1) * 0.95 + 0.5);
        R.Range = EnergyToLoudness(H.Ranked(Gate, High)) - EnergyToLoudness(H.Ranked(Gate, Low));
      }
    }
  }
  if (F->Peak > 0) R.TruePeak = 20 * std::log10(F->Peak);
  return R;
}
