// SPDX-License-Identifier: Apache-2.0
// TLoudnessMeter: the figures of signals whose loudness is known, none for
// silence, and a true peak found on the stretches that can raise it that is
// the one found on every sample.
#include "Loudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Seconds of Channels channels at Rate, each sample Signal(frame, channel).
std::vector<double> Make(double Seconds, unsigned Channels, unsigned long Rate,
                         const std::function<double(int64_t, unsigned)>& Signal) {
  const auto Frames = static_cast<int64_t>(Seconds * static_cast<double>(Rate));
  std::vector<double> S;
  S.reserve(static_cast<size_t>(Frames) * Channels);
  for (int64_t F = 0; F < Frames; ++F)
    for (unsigned C = 0; C < Channels; ++C) S.push_back(Signal(F, C));
  return S;
}

std::function<double(int64_t, unsigned)> Sine(double Hz, double Dbfs, unsigned long Rate, double Phase = 0) {
  const double Amplitude = std::pow(10.0, Dbfs / 20);
  return [=](int64_t F, unsigned) {
    return Amplitude * std::sin(2 * kPi * Hz * static_cast<double>(F) / static_cast<double>(Rate) + Phase);
  };
}

// Sample K of a pattern whose signs are those of the interpolator halfway
// between samples 0 and 1 (a sinc there), Before up to sample 0, After from
// sample 1 on; 0 outside.
double Signs(int64_t K, double Before, double After) {
  if (K < -6 || K > 7) return 0.0;
  const double X = kPi * (static_cast<double>(K) - 0.5);
  return (std::sin(X) / X > 0 ? 1 : -1) * (K <= 0 ? Before : After);
}

// Adds Samples in pieces of Piece frames.
TLoudness Measured(TLoudnessMeter& Meter, const std::vector<double>& Samples, unsigned Channels, size_t Piece) {
  const size_t Frames = Samples.size() / Channels;
  for (size_t Done = 0; Done < Frames; Done += Piece)
    Meter.Add(Samples.data() + Done * Channels, std::min(Piece, Frames - Done));
  return Meter.Result();
}

TEST(TLoudnessMeterTest, ToneReadsTheLoudnessOfItsLevel) {
  // A 1 kHz sine at -20 dBFS: -23 LUFS on one channel (-20 dBFS peak, -23
  // dB RMS, the K-filter almost flat at 1 kHz), 3 LU more on two. Its true
  // peak is its level, and a steady tone has no loudness range.
  struct TCase {
    unsigned Channels;
    unsigned long Rate;
    double Integrated;
  } Cases[] = {{1, 48000, -23.0}, {2, 44100, -20.0}, {1, 96000, -23.0}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Channels) + " channels at " + std::to_string(C.Rate));
    TLoudnessMeter Meter(C.Channels, C.Rate);
    ASSERT_TRUE(Meter.Valid());
    const TLoudness L = Measured(Meter, Make(5, C.Channels, C.Rate, Sine(997, -20, C.Rate)), C.Channels, 4096);
    ASSERT_TRUE(L.Integrated && L.Range && L.TruePeak);
    EXPECT_NEAR(*L.Integrated, C.Integrated, 0.1);
    EXPECT_NEAR(*L.TruePeak, -20, 0.05);
    EXPECT_NEAR(*L.Range, 0, 0.1);
  }
}

TEST(TLoudnessMeterTest, LouderPassagesWidenTheRange) {
  // 10 s alternating 5 s at -30 and 5 s at -20 dBFS: about 10 LU apart.
  const unsigned long Rate = 48000;
  TLoudnessMeter Meter(1, Rate);
  const TLoudness L = Measured(Meter,
                               Make(20, 1, Rate,
                                    [&](int64_t F, unsigned C) {
                                      const bool Loud = (F / (5 * static_cast<int64_t>(Rate))) % 2 == 1;
                                      return Sine(1000, Loud ? -20 : -30, Rate)(F, C);
                                    }),
                               1, 4096);
  ASSERT_TRUE(L.Range);
  EXPECT_NEAR(*L.Range, 10, 1);
}

TEST(TLoudnessMeterTest, SilenceAndShortSoundsHaveNoLoudness) {
  const unsigned long Rate = 44100;
  {
    TLoudnessMeter Meter(2, Rate);
    const TLoudness L = Measured(Meter, Make(4, 2, Rate, [](int64_t, unsigned) { return 0.0; }), 2, 1000);
    EXPECT_FALSE(L.Integrated);
    EXPECT_FALSE(L.Range);
    EXPECT_FALSE(L.TruePeak);
  }
  {
    // Shorter than one 0.4 s block: a true peak, but no loudness.
    TLoudnessMeter Meter(1, Rate);
    const TLoudness L = Measured(Meter, Make(0.3, 1, Rate, Sine(1000, -6, Rate)), 1, 1000);
    EXPECT_FALSE(L.Integrated);
    EXPECT_FALSE(L.Range);
    ASSERT_TRUE(L.TruePeak);
    EXPECT_NEAR(*L.TruePeak, -6, 0.05);
  }
}

TEST(TLoudnessMeterTest, StreamsLibebur128TakesNoneOfAreNotMeasured) {
  for (auto [Channels, Rate] : {std::pair<unsigned, unsigned long>{65, 48000}, {0, 48000}, {2, 8}}) {
    TLoudnessMeter Meter(Channels, Rate);
    EXPECT_FALSE(Meter.Valid());
    const std::vector<double> Samples(static_cast<size_t>(Channels) * 1000, 0.5);
    Meter.Add(Samples.data(), 1000);
    const TLoudness L = Meter.Result();
    EXPECT_FALSE(L.Integrated || L.Range || L.TruePeak);
  }
}

TEST(TLoudnessMeterTest, TruePeakOfTheStretchesFedIsThatOfEverySample) {
  const unsigned long Rate = 44100;
  const auto Frames = static_cast<int64_t>(Rate);  // a second
  const double Stretch = static_cast<double>(TLoudnessMeter::kStretchFrames);
  struct TCase {
    const char* Name;
    unsigned Channels;
    double Seconds;
    std::function<double(int64_t, unsigned)> Signal;
  } Cases[] = {
      // Tones under a slowly swelling envelope, as music.
      {"swelling tones", 2, 8,
       [&](int64_t F, unsigned C) {
         const double T = static_cast<double>(F) / Rate;
         const double Env = 0.5 + 0.45 * std::sin(2 * kPi * T / 7);
         return Env * (0.5 * std::sin(2 * kPi * 220 * T) + 0.3 * std::sin(2 * kPi * 330 * T + C)) / 0.8;
       }},
      // A quarter-rate sine at 45 degrees: its samples lie 3 dB below its
      // peaks. A short burst of it, after a long quiet stretch, starting
      // right at a stretch's first frame.
      {"inter-sample peaks after silence", 1, 3,
       [&](int64_t F, unsigned) {
         const bool Burst = F >= 2 * Frames && F < 2 * Frames + 300;
         return Burst ? 0.7 * std::sin(kPi / 2 * static_cast<double>(F) + kPi / 4) : 0.001 * std::sin(0.01 * F);
       }},
      // The same burst starting a few frames before a stretch ends.
      {"burst across a stretch boundary", 3, 2,
       [&](int64_t F, unsigned C) {
         const auto Start = static_cast<int64_t>(Stretch * 40) - 5;
         const bool Burst = F >= Start && F < Start + 12;
         return Burst && C == 1 ? 0.9 * std::sin(kPi / 2 * static_cast<double>(F) + kPi / 4) : 0.01;
       }},
      // Bursts growing louder, each a little after the last one.
      {"growing bursts", 1, 6,
       [&](int64_t F, unsigned) {
         const int64_t Period = Frames / 2;
         const double Level = 0.1 + 0.15 * static_cast<double>(F / Period);
         return F % Period < 2000 ? Level * std::sin(2 * kPi * 5000 * static_cast<double>(F) / Rate + 1) : 0.0;
       }},
      // A click sets the peak; a murmur far below it follows; then four
      // samples just below the click, right at a stretch's start, whose
      // peak between them rises above it. Their interpolation takes in the
      // murmur before them.
      {"short burst after a murmur", 1, 1,
       [&](int64_t F, unsigned) {
         const int64_t Start = static_cast<int64_t>(Stretch * 20);
         if (F == 1000) return 1.0;
         if (F >= Start && F < Start + 4) return F < Start + 2 ? 0.95 : -0.95;
         return 0.02 * std::sin(0.3 * static_cast<double>(F)) + 0.01 * std::sin(0.05 * static_cast<double>(F));
       }},
      // After a click, samples whose signs follow those of the interpolator
      // halfway between two of them: the peak there is almost twice their
      // level, and above the click.
      {"signs of the interpolator", 2, 1,
       [&](int64_t F, unsigned C) {
         const int64_t Middle = static_cast<int64_t>(Stretch * 30) + 500;
         if (F == 700 && C == 0) return 1.0;
         return Signs(F - Middle, 0.6, 0.6);
       }},
      // The same at a level that takes the peak between them only just
      // above the click: the skipping must use the interpolator's gain
      // bound itself, not a smaller one.
      {"signs just loud enough", 1, 1,
       [&](int64_t F, unsigned) {
         const int64_t Middle = static_cast<int64_t>(Stretch * 30) + 500;
         if (F == 700) return 1.0;
         return Signs(F - Middle, 0.54, 0.54);
       }},
      // The same across the end of a stretch, the samples after it too
      // quiet for their own stretch to be fed: the peak between the two
      // stretches lies in what the first one's last samples reach.
      {"signs across a stretch's end", 1, 1,
       [&](int64_t F, unsigned) {
         const int64_t Middle = static_cast<int64_t>(Stretch * 30) - 1;
         if (F == 700) return 1.0;
         return Signs(F - Middle, 0.99, 0.25);
       }},
      // Single full-scale clicks on silence.
      {"clicks", 2, 2, [&](int64_t F, unsigned C) { return F % 30011 == 7 + C ? (C == 0 ? 1.0 : -0.9) : 0.0; }},
  };
  for (const TCase& C : Cases) {
    const std::vector<double> Samples = Make(C.Seconds, C.Channels, Rate, C.Signal);
    for (size_t Piece : {size_t{4096}, size_t{777}, size_t{65536}}) {
      SCOPED_TRACE(std::string(C.Name) + ", pieces of " + std::to_string(Piece));
      TLoudnessMeter Every(C.Channels, Rate), Some(C.Channels, Rate);
      Every.FeedEveryStretch();
      const TLoudness A = Measured(Every, Samples, C.Channels, Piece);
      const TLoudness B = Measured(Some, Samples, C.Channels, Piece);
      ASSERT_TRUE(A.TruePeak && B.TruePeak);
      EXPECT_EQ(*A.TruePeak, *B.TruePeak);
      EXPECT_EQ(A.Integrated, B.Integrated);
      EXPECT_EQ(A.Range, B.Range);
    }
  }
}

TEST(TLoudnessMeterTest, TruePeakLiesAboveSamplesBetweenThem) {
  // The quarter-rate sine at 45 degrees peaks 3 dB above its samples.
  const unsigned long Rate = 48000;
  TLoudnessMeter Meter(1, Rate);
  const TLoudness L = Measured(
      Meter, Make(1, 1, Rate, [](int64_t F, unsigned) { return 0.5 * std::sin(kPi / 2 * F + kPi / 4); }), 1, 4096);
  ASSERT_TRUE(L.TruePeak);
  const double SampleDb = 20 * std::log10(0.5 * std::sqrt(0.5));
  EXPECT_GT(*L.TruePeak, SampleDb + 2.5);
  EXPECT_LT(*L.TruePeak, 20 * std::log10(0.5) + 0.3);
}

}  // namespace
