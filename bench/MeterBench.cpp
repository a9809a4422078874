// SPDX-License-Identifier: Apache-2.0
// meterbench: the loudness meter of the report against libebur128, in
// nanoseconds of processor time per frame (the best of three runs), on a
// generated recording held in memory (noise and tones at a music-like
// level, 16-bit values): the loudness filter and
// gating alone (libebur128's mode I with range), the true peak alone
// (libebur128's true-peak mode with every channel left out of its filter),
// and both, the way the report measures. Run by hand, never by the tests.
//
//   meterbench [SECONDS [CHANNELS [RATE]]]     default 60 s, 2, 44100
#include <ebur128.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Loudness.h"

namespace {

constexpr size_t kPiece = 65536;  // frames added at a time, as Measure does

// Processor time of this thread, in seconds: on a shared machine it is
// steadier than the time on the wall.
double CpuSeconds() {
  timespec T{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
  return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) * 1e-9;
}

template <typename F>
double Best(F&& Run) {
  double Fastest = INFINITY;
  for (int I = 0; I < 3; ++I) {
    const double Start = CpuSeconds();
    Run();
    Fastest = std::min(Fastest, CpuSeconds() - Start);
  }
  return Fastest;
}

double Library(const std::vector<double>& X, unsigned Channels, unsigned long Rate, int Mode, bool FilterOff) {
  ebur128_state* S = ebur128_init(Channels, Rate, Mode);
  if (S == nullptr) std::exit(1);
  if (FilterOff)
    for (unsigned C = 0; C < Channels; ++C) ebur128_set_channel(S, C, EBUR128_UNUSED);
  const size_t Frames = X.size() / Channels;
  for (size_t Done = 0; Done < Frames; Done += kPiece)
    ebur128_add_frames_double(S, X.data() + Done * Channels, std::min(kPiece, Frames - Done));
  double Out = 0;
  if (Mode & EBUR128_MODE_I) ebur128_loudness_global(S, &Out);
  if (Mode & EBUR128_MODE_LRA) ebur128_loudness_range(S, &Out);
  if (Mode & EBUR128_MODE_TRUE_PEAK) ebur128_true_peak(S, 0, &Out);
  ebur128_destroy(&S);
  return Out;
}

}  // namespace

int main(int argc, char** argv) {
  const double Length = argc > 1 ? std::atof(argv[1]) : 60;
  const unsigned Channels = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 2;
  const unsigned long Rate = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 44100;
  const auto Frames = static_cast<size_t>(Length * static_cast<double>(Rate));
  std::vector<double> X(Frames * Channels);
  uint32_t State = 1;
  for (size_t F = 0; F < Frames; ++F)
    for (unsigned C = 0; C < Channels; ++C) {
      State = State * 1664525u + 1013904223u;
      const double T = static_cast<double>(F) / static_cast<double>(Rate);
      const double V = 0.2 * (static_cast<double>(State >> 8) / 8388608.0 - 1) +
                       0.3 * std::sin(2 * 3.14159265358979 * (220 + 110 * C) * T) * (0.6 + 0.4 * std::sin(T));
      X[F * Channels + C] = std::nearbyint(V * 32767) / 32768;
    }
  const double PerFrame = 1e9 / static_cast<double>(Frames);
  TLoudness Mine;
  auto Ours = [&](bool Level, bool Peak) {
    return Best([&] {
      TLoudnessMeter M(Channels, Rate);
      M.TimeParts(Level, Peak);
      for (size_t Done = 0; Done < Frames; Done += kPiece)
        M.Add(X.data() + Done * Channels, std::min(kPiece, Frames - Done));
      Mine = M.Result();
    });
  };
  const double MeterFilter = Ours(true, false);
  const double MeterPeak = Ours(false, true);
  const double Meter = Ours(true, true);
  const double Filter = Best([&] { Library(X, Channels, Rate, EBUR128_MODE_I | EBUR128_MODE_LRA, false); });
  const double Peak = Best([&] { Library(X, Channels, Rate, EBUR128_MODE_TRUE_PEAK, true); });
  const double Both =
      Best([&] { Library(X, Channels, Rate, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK, false); });
  std::printf("%zu frames of %u channels at %lu Hz (%.2f I, %.2f LRA, %.2f dBTP)\n", Frames, Channels, Rate,
              Mine.Integrated.value_or(NAN), Mine.Range.value_or(NAN), Mine.TruePeak.value_or(NAN));
  std::printf("libebur128 filter and gating  %8.2f ns/frame\n", Filter * PerFrame);
  std::printf("libebur128 true peak          %8.2f ns/frame\n", Peak * PerFrame);
  std::printf("libebur128 both               %8.2f ns/frame\n", Both * PerFrame);
  std::printf("meter filter and gating       %8.2f ns/frame\n", MeterFilter * PerFrame);
  std::printf("meter true peak               %8.2f ns/frame\n", MeterPeak * PerFrame);
  std::printf("meter both                    %8.2f ns/frame\n", Meter * PerFrame);
  return 0;
}
