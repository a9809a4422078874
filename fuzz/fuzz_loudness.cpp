// SPDX-License-Identifier: Apache-2.0
// fuzz_loudness: the report's loudness meter against libebur128 (its exact
// gating) on the same recording, made from the input bytes:
//
//   byte 0   channels, 1 to 8
//   byte 1   the rate, from a table of 8 kHz to 384 kHz
//   byte 2   0: the default channel weights; else each channel's weight
//            from two of its bits (0, 1 or 1.41)
//   byte 3   the size of the pieces the samples are added in
//   then     pairs of bytes, each 20 ms of every channel: the first picks
//            silence, a tone, noise or a click and the tone's pitch, the
//            second the level, from -100 dBFS to +6 dBFS.
//
// The recording is at most 30 s long (1500 pieces of 20 ms) and holds at
// most 4 million samples, so that each input runs in a fraction of a
// second however many channels at however high a rate. The integrated
// loudness and the range must agree within 0.01 LU, the true peak within
// 0.02 dB, and both must find the same figures undefined.
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Loudness.h"

namespace {

constexpr unsigned long kRates[] = {8000,  11025, 16000, 22050,  32000,  44100,
                                    48000, 88200, 96000, 176400, 192000, 384000};
constexpr size_t kMaxPieces = 1500;
constexpr size_t kMaxSamples = 4000000;

[[noreturn]] void Disagree(const char* Figure, double Ours, double Theirs) {
  std::fprintf(stderr, "fuzz_loudness: %s %.6f, libebur128 %.6f\n", Figure, Ours, Theirs);
  std::abort();
}

void Compare(const char* Figure, bool OursDefined, double Ours, bool TheirsDefined, double Theirs, double Tolerance) {
  if (OursDefined != TheirsDefined) Disagree(Figure, OursDefined ? Ours : NAN, TheirsDefined ? Theirs : NAN);
  if (OursDefined && !(std::fabs(Ours - Theirs) <= Tolerance)) Disagree(Figure, Ours, Theirs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 4) return 0;
  const unsigned Channels = 1 + Data[0] % 8;
  const unsigned long Rate = kRates[Data[1] % std::size(kRates)];
  std::vector<double> Weights;
  if (Data[2] != 0)
    for (unsigned C = 0; C < Channels; ++C) {
      const unsigned Bits = (Data[2] >> (2 * (C % 4))) & 3;
      Weights.push_back(Bits == 0 ? 0.0 : Bits == 1 ? 1.41 : 1.0);
    }
  const size_t Piece = 1 + static_cast<size_t>(Data[3]) * 997;
  Data += 4;
  Size -= 4;

  // The recording, 20 ms per pair of bytes.
  const size_t PieceFrames = (Rate + 25) / 50;
  const size_t Pieces = std::min({Size / 2, kMaxPieces, kMaxSamples / (PieceFrames * Channels)});
  std::vector<double> X(Pieces * PieceFrames * Channels);
  uint32_t Noise = 1;
  for (size_t P = 0; P < Pieces; ++P) {
    const unsigned Kind = Data[2 * P] & 3;
    const double Pitch = 20.0 * std::pow(1.04, Data[2 * P] >> 2);  // 20 Hz to about 240 Hz x 45
    const double Level = std::pow(10.0, (-100.0 + 106.0 * Data[2 * P + 1] / 255.0) / 20.0);
    for (size_t I = 0; I < PieceFrames; ++I) {
      const size_t F = P * PieceFrames + I;
      for (unsigned C = 0; C < Channels; ++C) {
        double V = 0;
        if (Kind == 1) {
          V = std::sin(2 * 3.14159265358979323846 * Pitch * static_cast<double>(F) / static_cast<double>(Rate) + C);
        } else if (Kind == 2) {
          Noise = Noise * 1664525u + 1013904223u;
          V = static_cast<double>(Noise >> 8) / 8388608.0 - 1;
        } else if (Kind == 3) {
          V = I == C ? 1.0 : 0.0;
        }
        X[F * Channels + C] = V * Level;
      }
    }
  }
  const size_t Frames = Pieces * PieceFrames;

  TLoudnessMeter Meter(Channels, Rate, Weights);
  if (!Meter.Valid()) std::abort();
  ebur128_state* S = ebur128_init(Channels, Rate, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
  if (S == nullptr) return 0;
  for (unsigned C = 0; C < Weights.size(); ++C)
    ebur128_set_channel(S, C,
                        Weights[C] == 0      ? EBUR128_UNUSED
                        : Weights[C] == 1.41 ? EBUR128_LEFT_SURROUND
                                             : EBUR128_LEFT);
  for (size_t Done = 0; Done < Frames; Done += Piece) {
    const size_t N = std::min(Piece, Frames - Done);
    Meter.Add(X.data() + Done * Channels, N);
    if (ebur128_add_frames_double(S, X.data() + Done * Channels, N) != EBUR128_SUCCESS) std::abort();
  }
  const TLoudness L = Meter.Result();

  double Integrated = 0, Range = 0, Peak = 0;
  const bool HasIntegrated = ebur128_loudness_global(S, &Integrated) == EBUR128_SUCCESS && std::isfinite(Integrated);
  const bool HasRange = HasIntegrated && Frames >= Rate * 3 && ebur128_loudness_range(S, &Range) == EBUR128_SUCCESS;
  for (unsigned C = 0; C < Channels; ++C) {
    double P = 0;
    if (ebur128_true_peak(S, C, &P) == EBUR128_SUCCESS) Peak = std::max(Peak, P);
  }
  ebur128_destroy(&S);

  Compare("integrated", L.Integrated.has_value(), L.Integrated.value_or(0), HasIntegrated, Integrated, 0.01);
  Compare("range", L.Range.has_value(), L.Range.value_or(0), HasRange, Range, 0.01);
  Compare("true peak", L.TruePeak.has_value(), L.TruePeak.value_or(0), Peak > 0, Peak > 0 ? 20 * std::log10(Peak) : 0,
          0.02);
  return 0;
}
