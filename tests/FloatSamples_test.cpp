// SPDX-License-Identifier: Apache-2.0
// Float recordings against the same recordings as 24-bit integers, through
// gainflux and clarifon with --all-widths, run in-process.
//
// A 24-bit sample V becomes the float V * 2^-23 exactly, so both files hold
// the same signal. The outputs cannot agree to the bit, for two reasons.
// The integer path stores whole steps: gainflux rounds every product,
// clarifon truncates it, where the float path keeps the nearest float
// (within half a step, and the 24-bit significand of a float holds 2^-23
// steps below 1.0 exactly). And the full scales differ by one step: the
// integer levels are fractions of 8388607, truncated to whole steps, the
// float levels fractions of 1.0, that is of 8388608 steps, as they come. So
// a threshold (clip, target, peak limit, muting level, a given silence or
// peak level) can lie a step or two apart in the two files, and a decision
// taken on a sample right at it can go the other way. For clarifon that
// gates a sample or not, a step or two apart. For gainflux it changes the
// gain by a step: a clipped passage, whose peak is full scale, amplified at
// gain 95 lies exactly on the float peak limit 0.95 (the gain holds) but
// 1.6 steps above the integer one, 7969176 (the gain falls by a step), and
// the two outputs then differ by 1 % of the signal while that lasts.
// Everywhere else they lie within a step or two of each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <numbers>
#include <string>
#include <vector>

#include "ClarifonApp.h"
#include "GainfluxApp.h"
#include "TestSupport.h"

namespace {

using TValues = std::vector<int64_t>;

constexpr int64_t kTop = 8388607;

// Stereo sections of sines with random length, level and pitch, from
// silence to just below full scale, over a little noise; with Clipped, some
// go beyond full scale and are clipped there.
TValues Signal(int64_t Frames, uint32_t Seed, bool Clipped) {
  uint32_t State = Seed;
  auto Next = [&] { return (State = State * 1664525u + 1013904223u) >> 8; };
  const double Levels[] = {0, 0.003, 0.02, 0.2, 0.5, 0.8, 0.93, 0.97, Clipped ? 1.2 : 0.99};
  TValues Out;
  double Phase = 0;
  while (static_cast<int64_t>(Out.size()) < 2 * Frames) {
    const int64_t Length = 500 + Next() % 5000;
    const double Level = Levels[Next() % 9] * kTop;
    const double Step = 2 * std::numbers::pi * (40 + Next() % 1500) / 44100;
    for (int64_t I = 0; I < Length && static_cast<int64_t>(Out.size()) < 2 * Frames; ++I, Phase += Step)
      for (int C = 0; C < 2; ++C) {
        const double Noise = (static_cast<double>(Next() % 2001) - 1000) * 4;
        const auto V = std::llround(Level * std::sin(Phase + 0.5 * C) + Noise);
        Out.push_back(std::clamp<int64_t>(V, -kTop - 1, kTop));
      }
  }
  return Out;
}

TBytes Samples24(const TValues& Values) {
  TBytes B;
  for (int64_t V : Values) PutLE(B, static_cast<uint64_t>(V), 3);
  return B;
}

TBytes Floats(const TValues& Values) {
  TBytes B(Values.size() * 4);
  for (size_t I = 0; I < Values.size(); ++I) {
    const float F = std::ldexp(static_cast<float>(Values[I]), -23);
    std::memcpy(B.data() + 4 * I, &F, 4);
  }
  return B;
}

// The samples of an output written from those of an input of Bits bits.
std::vector<double> OutputSteps(const std::string& Path, int Bits) {
  const TBytes File = DataChunkOf(ReadFile(Path));
  std::vector<double> Steps;
  for (size_t I = 0; I + static_cast<size_t>(Bits / 8) <= File.size(); I += static_cast<size_t>(Bits / 8)) {
    if (Bits == 24) {
      uint64_t U = 0;
      for (int K = 0; K < 3; ++K) U |= uint64_t{File[I + static_cast<size_t>(K)]} << (8 * K);
      Steps.push_back(static_cast<double>(static_cast<int64_t>(U << 40) >> 40));
    } else {
      float F;
      std::memcpy(&F, File.data() + I, 4);
      Steps.push_back(std::ldexp(static_cast<double>(F), 23));
    }
  }
  return Steps;
}

TEST(FloatSamples, OutputsAgreeWithThoseOfTheSame24BitRecording) {
  const double OneGainStep = std::ldexp(1.0, 23) / 100;
  const struct {
    const char* Name;
    TToolMain Main;
    std::vector<std::string> Args;
    const char* Output;
    bool Clipped;
    double MaxSteps;   // the largest difference allowed
    double MaxShare;   // of samples more than 3 steps apart
  } Runs[] = {
      {"gainflux", GainfluxMain, {}, "waveout-0-damp.wav", false, 1, 0},
      {"gainflux -n 300", GainfluxMain, {"-n", "300", "-d", "7"}, "waveout-0-damp.wav", false, 1, 0},
      {"clarifon", ClarifonMain, {}, "waveout-0-enh.wav", false, 1, 0},
      {"clarifon -s 1 -p 90", ClarifonMain, {"-s", "1", "-p", "90"}, "waveout-0-enh.wav", false, 3, 0},
      {"gainflux, clipped", GainfluxMain, {}, "waveout-0-damp.wav", true, OneGainStep + 2, 0.1},
      {"clarifon, clipped", ClarifonMain, {}, "waveout-0-enh.wav", true, 1, 0},
  };
  for (const auto& Run : Runs) {
    const TValues In = Signal(3 * 44100, 22, Run.Clipped);
    std::vector<double> Out[2];
    for (int Kind = 0; Kind < 2; ++Kind) {
      TTempDir Dir;
      WriteFile(Dir / "in.wav", Kind == 0 ? MakeWave({1, 2, 44100, 24, 0}, Samples24(In))
                                          : MakeWave({3, 2, 44100, 32, 0}, Floats(In)));
      std::vector<std::string> Args = Run.Args;
      Args.insert(Args.end(), {"--all-widths", "in.wav"});
      const TRunResult R = RunTool(Run.Main, "sonivex", Args, Dir.Path());
      ASSERT_EQ(R.Status, 0) << Run.Name;
      ASSERT_EQ(R.Err, "") << Run.Name;
      Out[Kind] = OutputSteps(Dir / Run.Output, Kind == 0 ? 24 : 32);
    }
    ASSERT_EQ(Out[0].size(), In.size()) << Run.Name;
    ASSERT_EQ(Out[1].size(), In.size()) << Run.Name;
    size_t Apart = 0, Beyond = 0;
    double Largest = 0;
    for (size_t I = 0; I < In.size(); ++I) {
      const double D = std::fabs(Out[1][I] - Out[0][I]);
      Apart += D > 0;
      Beyond += D > 3;
      Largest = std::max(Largest, D);
    }
    const double Share = static_cast<double>(Beyond) / static_cast<double>(In.size());
    std::cout << Run.Name << ": " << Apart << " of " << In.size() << " samples apart, " << Beyond
              << " by more than 3 steps, largest " << Largest << " steps\n";
    EXPECT_GT(Apart, 0u) << Run.Name << ": the two paths never store the same steps throughout";
    EXPECT_LE(Largest, Run.MaxSteps) << Run.Name;
    EXPECT_LE(Share, Run.MaxShare) << Run.Name;
  }
}

}  // namespace
