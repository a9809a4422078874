// SPDX-License-Identifier: Apache-2.0
#include "Loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

struct TLoudnessMeter::State {
  ebur128_state* S = nullptr;
  ~State() {
    if (S != nullptr) ebur128_destroy(&S);
  }
};

namespace {

// Without the library's histogram, which would round every block's loudness
// to 0.1 LU (a -20 LUFS tone reads -19.95): the exact gating keeps one
// value per 0.1 s block instead, some 1.2 MB per hour measured.
constexpr int kLevelMode = EBUR128_MODE_I | EBUR128_MODE_LRA;

// An interpolator that would look back further than this is not taken for
// a short linear filter: every stretch is then fed.
constexpr size_t kMaxContext = 256;
// The longest reach whose runs of signs are all tried for the exact bound.
constexpr size_t kMaxSignRun = 16;

void Check(int Error) {
  if (Error == EBUR128_ERROR_NOMEM) throw std::bad_alloc();
}

// A de Bruijn sequence of +1 and -1 of order Order: every run of Order signs
// appears in it exactly once, the last ones across its end, so the first
// Order - 1 signs are repeated after it.
std::vector<double> SignSequence(size_t Order) {
  std::vector<double> Out;
  std::vector<size_t> A(Order + 1, 0);
  // The Lyndon words over {0, 1} whose length divides Order, in order.
  auto Generate = [&](auto& Self, size_t T, size_t P) -> void {
    if (T > Order) {
      if (Order % P == 0)
        for (size_t I = 1; I <= P; ++I) Out.push_back(A[I] != 0 ? 1.0 : -1.0);
      return;
    }
    A[T] = A[T - P];
    Self(Self, T + 1, P);
    if (A[T - P] == 0) {
      A[T] = 1;
      Self(Self, T + 1, T);
    }
  };
  Generate(Generate, 1, 1);
  for (size_t I = 0; I + 1 < Order; ++I) Out.push_back(Out[I]);
  return Out;
}

// The largest magnitude a one-channel true-peak state at Rate gives for
// Samples, fed at once; 0 where the library fails.
double PeakOf(unsigned long Rate, const std::vector<double>& Samples) {
  ebur128_state* S = ebur128_init(1, Rate, EBUR128_MODE_TRUE_PEAK);
  if (S == nullptr) return 0;
  ebur128_set_channel(S, 0, EBUR128_UNUSED);
  double P = 0;
  if (ebur128_add_frames_double(S, Samples.data(), Samples.size()) != EBUR128_SUCCESS ||
      ebur128_prev_true_peak(S, 0, &P) != EBUR128_SUCCESS)
    P = 0;
  ebur128_destroy(&S);
  return P;
}

// The reach and the gain bound of the library's true-peak interpolator at
// Rate, each phase of it a short linear filter over the last Context frames:
// - Context: the frames after which a unit impulse no longer shows;
// - Bound: the largest sum of the magnitudes of one phase's coefficients,
//   its answer to the run of signs that matches them, which a sequence
//   holding every run of signs of that length contains. Where the reach is
//   too long for such a sequence, the sum over the frames of the impulse
//   answer's highest magnitude bounds it instead, less tightly.
void ProbeInterpolator(unsigned long Rate, double& Bound, size_t& Context) {
  Bound = 0;
  Context = 0;
  ebur128_state* S = ebur128_init(1, Rate, EBUR128_MODE_TRUE_PEAK);
  if (S == nullptr) return;
  ebur128_set_channel(S, 0, EBUR128_UNUSED);
  size_t Last = 0;
  double Sum = 0;
  for (size_t M = 0; M < kMaxContext; ++M) {
    const double X = M == 0 ? 1.0 : 0.0;
    double P = 0;
    if (ebur128_add_frames_double(S, &X, 1) != EBUR128_SUCCESS || ebur128_prev_true_peak(S, 0, &P) != EBUR128_SUCCESS) {
      Sum = 0;
      break;
    }
    Sum += P;
    if (P > 0) Last = M;
  }
  ebur128_destroy(&S);
  if (Sum <= 0 || Last + 1 >= kMaxContext) return;
  const size_t Reach = Last + 1;
  if (Reach <= kMaxSignRun) {
    const double Exact = PeakOf(Rate, SignSequence(Reach));
    if (Exact > 0 && Exact <= Sum) Sum = Exact;
  }
  // A margin for the single-precision samples the interpolator works on.
  Bound = Sum * 1.001;
  Context = Reach;
}

double ToDb(double Value) { return 20 * std::log10(Value); }

}  // namespace

TLoudnessMeter::TLoudnessMeter(unsigned Channels, unsigned long Rate, const std::vector<double>& Weights)
    : FChannels(Channels), FRate(Rate) {
  ebur128_state* Level = ebur128_init(Channels, Rate, kLevelMode);
  // The library knows its weights by the speakers that have them.
  for (size_t C = 0; Level != nullptr && C < Weights.size() && C < Channels; ++C)
    ebur128_set_channel(Level, static_cast<unsigned>(C),
                        Weights[C] <= 0 ? EBUR128_UNUSED : Weights[C] > 1 ? EBUR128_LEFT_SURROUND : EBUR128_CENTER);
  ebur128_state* Peak = Level != nullptr ? ebur128_init(Channels, Rate, EBUR128_MODE_TRUE_PEAK) : nullptr;
  if (Peak == nullptr) {
    if (Level != nullptr) ebur128_destroy(&Level);
    return;
  }
  FLevel = new State{Level};
  FPeak = new State{Peak};
  // The peak state only interpolates: its loudness filter is not needed.
  for (unsigned C = 0; C < Channels; ++C) ebur128_set_channel(Peak, C, EBUR128_UNUSED);
  ProbeInterpolator(Rate, FBound, FContext);
  FSkip = FBound > 0;
}

TLoudnessMeter::~TLoudnessMeter() {
  delete FLevel;
  delete FPeak;
}

void TLoudnessMeter::Add(const double* Samples, size_t Frames) {
  if (!Valid() || Frames == 0) return;
  Check(ebur128_add_frames_double(FLevel->S, Samples, Frames));
  AddPeak(Samples, Frames);
}

void TLoudnessMeter::FeedPeak(const double* Samples, size_t Frames) {
  if (Frames == 0) return;
  Check(ebur128_add_frames_double(FPeak->S, Samples, Frames));
  for (unsigned C = 0; C < FChannels; ++C) {
    double P = 0;
    if (ebur128_true_peak(FPeak->S, C, &P) == EBUR128_SUCCESS) FFedPeak = std::max(FFedPeak, P);
  }
}

double TLoudnessMeter::PeakSoFar() const { return std::max(FSamplePeak, FFedPeak); }

void TLoudnessMeter::AddPeak(const double* Samples, size_t Frames) {
  const size_t C = FChannels;
  const int64_t Base = FFrames;  // the frame number of Samples[0]
  const int64_t TailStart = Base - static_cast<int64_t>(FTail.size() / C);
  // Feeds the frames [From, To) of the recording, from the tail kept of the
  // previous call or from Samples.
  auto FeedFrames = [&](int64_t From, int64_t To) {
    if (From < Base) {
      const int64_t End = std::min(To, Base);
      FeedPeak(FTail.data() + (From - TailStart) * C, static_cast<size_t>(End - From));
      From = End;
    }
    if (From < To) FeedPeak(Samples + (From - Base) * C, static_cast<size_t>(To - From));
  };
  const int64_t Context = static_cast<int64_t>(FContext);
  for (size_t Off = 0; Off < Frames; Off += kStretchFrames) {
    const size_t N = std::min(kStretchFrames, Frames - Off);
    const double* S = Samples + Off * C;
    double Peak = 0;
    for (size_t I = 0; I < N * C; ++I) Peak = std::max(Peak, std::fabs(S[I]));
    FSamplePeak = std::max(FSamplePeak, Peak);
    const int64_t Start = Base + static_cast<int64_t>(Off);
    const int64_t End = Start + static_cast<int64_t>(N);
    if (!FSkip || Peak * FBound > PeakSoFar()) {
      // The frames before the stretch that the interpolator looks back on,
      // unless it has just been fed them.
      if (FFedTo < Start) FeedFrames(std::max({Start - Context, FFedTo, TailStart, int64_t{0}}), Start);
      FeedFrames(Start, End);
      FFedTo = End;
      FOwedTo = End + Context;
    } else if (FFedTo == Start && FOwedTo > Start) {
      // The frames after a fed stretch that its last samples still reach.
      const int64_t To = std::min(End, FOwedTo);
      FeedFrames(Start, To);
      FFedTo = To;
    }
  }
  FFrames += static_cast<int64_t>(Frames);
  // The tail: the last FContext frames of everything added.
  const size_t Keep = std::min<size_t>(FContext, static_cast<size_t>(FFrames));
  std::vector<double> Tail(Keep * C);
  const size_t FromSamples = std::min(Keep, Frames);
  const size_t FromTail = Keep - FromSamples;
  std::copy(FTail.end() - static_cast<std::ptrdiff_t>(FromTail * C), FTail.end(), Tail.begin());
  std::copy(Samples + (Frames - FromSamples) * C, Samples + Frames * C,
            Tail.begin() + static_cast<std::ptrdiff_t>(FromTail * C));
  FTail.swap(Tail);
}

TLoudness TLoudnessMeter::Result() const {
  TLoudness R;
  if (!Valid()) return R;
  double Integrated = 0;
  if (ebur128_loudness_global(FLevel->S, &Integrated) == EBUR128_SUCCESS && std::isfinite(Integrated))
    R.Integrated = Integrated;
  double Range = 0;
  const bool Long = FFrames >= static_cast<int64_t>(FRate) * 3;
  if (R.Integrated && Long && ebur128_loudness_range(FLevel->S, &Range) == EBUR128_SUCCESS) R.Range = Range;
  const double Peak = PeakSoFar();
  if (Peak > 0) R.TruePeak = ToDb(Peak);
  return R;
}
