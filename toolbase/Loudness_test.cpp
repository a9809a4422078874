// SPDX-License-Identifier: Apache-2.0
// TLoudnessMeter: the figures of signals whose loudness is known, none for
// silence, and against libebur128 (its exact gating, not its histogram) on
// a table of recordings: rates, channel counts and weights, sample widths,
// lengths and signals that exercise each gate, the range's percentiles,
// the interpolator and the warm-up of the filter's stretches.
#include "Loudness.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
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

// The figures libebur128 gives for Samples, fed at once: each channel
// mapped to the position of its weight (1 front, 1.41 surround, 0 left
// out); empty weights keep the library's own map.
TLoudness Reference(unsigned Channels, unsigned long Rate, const std::vector<double>& Samples,
                    const std::vector<double>& Weights = {}) {
  ebur128_state* S = ebur128_init(Channels, Rate, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
  EXPECT_NE(S, nullptr);
  TLoudness R;
  if (S == nullptr) return R;
  for (unsigned C = 0; C < Weights.size(); ++C)
    ebur128_set_channel(S, C,
                        Weights[C] == 0      ? EBUR128_UNUSED
                        : Weights[C] == 1.41 ? EBUR128_LEFT_SURROUND
                                             : EBUR128_LEFT);
  const size_t Frames = Samples.size() / Channels;
  EXPECT_EQ(ebur128_add_frames_double(S, Samples.data(), Frames), EBUR128_SUCCESS);
  double Integrated = 0, Range = 0, Peak = 0;
  if (ebur128_loudness_global(S, &Integrated) == EBUR128_SUCCESS && std::isfinite(Integrated))
    R.Integrated = Integrated;
  if (R.Integrated && Frames >= Rate * 3 && ebur128_loudness_range(S, &Range) == EBUR128_SUCCESS) R.Range = Range;
  for (unsigned C = 0; C < Channels; ++C) {
    double P = 0;
    if (ebur128_true_peak(S, C, &P) == EBUR128_SUCCESS) Peak = std::max(Peak, P);
  }
  if (Peak > 0) R.TruePeak = 20 * std::log10(Peak);
  ebur128_destroy(&S);
  return R;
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

TEST(TLoudnessMeterTest, StreamsOutsideTheMetersLimitsAreNotMeasured) {
  for (auto [Channels, Rate] : {std::pair<unsigned, unsigned long>{65, 48000}, {0, 48000}, {2, 8}}) {
    TLoudnessMeter Meter(Channels, Rate);
    EXPECT_FALSE(Meter.Valid());
    const std::vector<double> Samples(static_cast<size_t>(Channels) * 1000, 0.5);
    Meter.Add(Samples.data(), 1000);
    const TLoudness L = Meter.Result();
    EXPECT_FALSE(L.Integrated || L.Range || L.TruePeak);
  }
}

TEST(TLoudnessMeterTest, TruePeakIsThatOfLibebur128OnHardCases) {
  const unsigned long Rate = 44100;
  const auto Frames = static_cast<int64_t>(Rate);  // a second
  // Places near the edges of the pieces the samples come in and of those
  // the interpolator works through.
  const double Stretch = 1024;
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
    const TLoudness Judge = Reference(C.Channels, Rate, Samples);
    ASSERT_TRUE(Judge.TruePeak);
    for (size_t Piece : {size_t{4096}, size_t{777}, size_t{65536}}) {
      SCOPED_TRACE(std::string(C.Name) + ", pieces of " + std::to_string(Piece));
      TLoudnessMeter Meter(C.Channels, Rate);
      const TLoudness L = Measured(Meter, Samples, C.Channels, Piece);
      ASSERT_TRUE(L.TruePeak);
      // The meter interpolates in single precision, the library sums in
      // double: some 1e-6 dB apart, where a wrong tap or phase is tenths.
      EXPECT_NEAR(*L.TruePeak, *Judge.TruePeak, 1e-5);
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

// White noise from a fixed seed, then pink by Paul Kellet's filter, one
// state per channel.
class TPink {
 public:
  explicit TPink(unsigned Channels, uint32_t Seed) : FState(Seed), FB(Channels) {}
  double operator()(unsigned C) {
    FState = FState * 1664525u + 1013904223u;
    const double W = static_cast<double>(FState >> 8) / 8388608.0 - 1;
    auto& B = FB[C];
    B[0] = 0.99886 * B[0] + W * 0.0555179;
    B[1] = 0.99332 * B[1] + W * 0.0750759;
    B[2] = 0.96900 * B[2] + W * 0.1538520;
    B[3] = 0.86650 * B[3] + W * 0.3104856;
    B[4] = 0.55000 * B[4] + W * 0.5329522;
    B[5] = -0.7616 * B[5] - W * 0.0168980;
    const double P = B[0] + B[1] + B[2] + B[3] + B[4] + B[5] + B[6] + W * 0.5362;
    B[6] = W * 0.115926;
    return P * 0.11;
  }

 private:
  uint32_t FState;
  std::vector<std::array<double, 7>> FB;
};

// Rounds X to a sample of Bits bits (8 to 32, integer) as a WAVE file
// would hold it, or to single precision for Bits 0 (float).
double Stored(double X, int Bits) {
  if (Bits == 0) return static_cast<double>(static_cast<float>(X));
  const double Full = std::ldexp(1.0, Bits - 1);
  return std::clamp(std::nearbyint(X * Full), -Full, Full - 1) / Full;
}

TEST(TLoudnessMeterTest, AgreesWithLibebur128) {
  struct TCase {
    const char* Name;
    unsigned Channels;
    unsigned long Rate;
    int Bits;  // 0: float
    double Seconds;
    std::vector<double> Weights;
    // Makes the signal: its sample of frame F, channel C, in full scale 1,
    // asked for frame by frame and channel by channel in order.
    std::function<std::function<double(int64_t, unsigned)>()> Signal;
    std::optional<double> Integrated;  // the loudness it is known to have
  };
  auto Time = [](int64_t F, unsigned long Rate) { return static_cast<double>(F) / static_cast<double>(Rate); };
  const std::vector<TCase> Cases = {
      {"1 kHz sine at -23 dBFS on two channels", 2, 48000, 16, 20, {}, [&] { return Sine(1000, -23, 48000); }, -23.0},
      // 2 s each: a tone at -18 dBFS, one below the relative gate, one
      // below the absolute gate.
      {"tone bursts across both gates",
       2,
       44100,
       24,
       60,
       {},
       [&] {
         return [&](int64_t F, unsigned C) {
           const double T = Time(F, 44100);
           const int Part = static_cast<int>(T / 2) % 3;
           const double Level = Part == 0 ? -18 : Part == 1 ? -33 : -85;
           return std::pow(10.0, Level / 20) * std::sin(2 * kPi * (500 + 250 * C) * T);
         };
       },
       std::nullopt},
      {"swelling pink noise, 8-bit at 8 kHz",
       1,
       8000,
       8,
       120,
       {},
       [&] {
         auto P = std::make_shared<TPink>(1, 7);
         return [=](int64_t F, unsigned C) {
           const double T = Time(F, 8000);
           return (0.55 + 0.45 * std::sin(2 * kPi * T / 37)) * (*P)(C);
         };
       },
       std::nullopt},
      {"pink noise, 5.1 at 48 kHz",
       6,
       48000,
       24,
       30,
       {},
       [&] {
         auto P = std::make_shared<TPink>(6, 11);
         return [=](int64_t F, unsigned C) {
           const double T = Time(F, 48000);
           return (C == 3 ? 1.0 : 0.3 + 0.25 * std::sin(2 * kPi * T / (5 + C))) * (*P)(C);
         };
       },
       std::nullopt},
      {"pink noise, 5.1 with its weights given",
       6,
       48000,
       16,
       12,
       {1, 1, 1, 0, 1.41, 1.41},
       [&] {
         auto P = std::make_shared<TPink>(6, 12);
         return [=](int64_t, unsigned C) { return 0.5 * (*P)(C); };
       },
       std::nullopt},
      {"three channels weighted as surrounds and left out",
       3,
       44100,
       16,
       8,
       {1.41, 0, 1.41},
       [&] {
         auto P = std::make_shared<TPink>(3, 13);
         return [=](int64_t F, unsigned C) { return (C == 1 ? 0.9 : 0.2 + 0.1 * (F % 44100 < 22050)) * (*P)(C); };
       },
       std::nullopt},
      {"8 channels, 32-bit at 96 kHz",
       8,
       96000,
       32,
       20,
       {},
       [&] {
         auto P = std::make_shared<TPink>(8, 17);
         return [=](int64_t F, unsigned C) {
           const double T = Time(F, 96000);
           return 0.4 * (*P)(C) + 0.2 * std::sin(2 * kPi * 9000 * T + C);
         };
       },
       std::nullopt},
      {"silence with clicks, float at 192 kHz",
       2,
       192000,
       0,
       10,
       {},
       [&] { return [](int64_t F, unsigned C) { return F % 47777 == 100 * C ? 0.8 : 0.0; }; },
       std::nullopt},
      {"three channels at 176.4 kHz",
       3,
       176400,
       24,
       7,
       {},
       [&] {
         auto P = std::make_shared<TPink>(3, 19);
         return [=](int64_t, unsigned C) { return 0.3 * (C + 1) * (*P)(C); };
       },
       std::nullopt},
      // Full-scale bass then a whisper 60 dB down, again and again: a
      // stretch whose filter had not forgotten the bass before it would
      // misread the whisper.
      {"loud bass then a whisper",
       2,
       44100,
       0,
       40,
       {},
       [&] {
         return [&](int64_t F, unsigned C) {
           const double T = Time(F, 44100);
           const bool Loud = std::fmod(T, 2.3) < 0.4;
           return Loud ? 0.99 * std::sin(2 * kPi * 41 * T + C) : 0.001 * std::sin(2 * kPi * 1000 * T);
         };
       },
       std::nullopt},
      {"0.3 s of noise",
       1,
       44100,
       16,
       0.3,
       {},
       [&] {
         auto P = std::make_shared<TPink>(1, 23);
         return [=](int64_t, unsigned C) { return (*P)(C); };
       },
       std::nullopt},
      {"2.9 s of noise at 11025 Hz",
       2,
       11025,
       16,
       2.9,
       {},
       [&] {
         auto P = std::make_shared<TPink>(2, 29);
         return [=](int64_t, unsigned C) { return (*P)(C); };
       },
       std::nullopt},
      // An hour of speech-like noise: syllables and pauses of varied length
      // at levels that drift over minutes.
      {"an hour of speech-like noise",
       1,
       8000,
       16,
       3600,
       {},
       [&] {
         auto P = std::make_shared<TPink>(1, 31);
         return [=](int64_t F, unsigned C) {
           const double T = Time(F, 8000);
           const double Syllable = std::max(0.0, std::sin(2 * kPi * 3.7 * T));
           const bool Pause = std::fmod(T * 1.3, 7.0) > 5.1;
           const double Drift = 0.5 + 0.4 * std::sin(2 * kPi * T / 900);
           return Pause ? 0.0 : 1.5 * Drift * Syllable * (*P)(C);
         };
       },
       std::nullopt},
  };
  double Worst[3] = {0, 0, 0};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TLoudnessMeter Meter(C.Channels, C.Rate, C.Weights);
    ASSERT_TRUE(Meter.Valid());
    ebur128_state* S = ebur128_init(C.Channels, C.Rate, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    ASSERT_NE(S, nullptr);
    for (unsigned Ch = 0; Ch < C.Weights.size(); ++Ch)
      ebur128_set_channel(S, Ch,
                          C.Weights[Ch] == 0      ? EBUR128_UNUSED
                          : C.Weights[Ch] == 1.41 ? EBUR128_LEFT_SURROUND
                                                  : EBUR128_LEFT);
    auto Signal = C.Signal();
    const auto Frames = static_cast<int64_t>(C.Seconds * static_cast<double>(C.Rate));
    std::vector<double> Piece;
    for (int64_t Done = 0; Done < Frames;) {
      const int64_t N = std::min<int64_t>(48000, Frames - Done);
      Piece.clear();
      for (int64_t F = Done; F < Done + N; ++F)
        for (unsigned Ch = 0; Ch < C.Channels; ++Ch) Piece.push_back(Stored(Signal(F, Ch), C.Bits));
      Meter.Add(Piece.data(), static_cast<size_t>(N));
      ASSERT_EQ(ebur128_add_frames_double(S, Piece.data(), static_cast<size_t>(N)), EBUR128_SUCCESS);
      Done += N;
    }
    TLoudness Judge;
    double Value = 0;
    if (ebur128_loudness_global(S, &Value) == EBUR128_SUCCESS && std::isfinite(Value)) Judge.Integrated = Value;
    if (Judge.Integrated && Frames >= static_cast<int64_t>(C.Rate) * 3 &&
        ebur128_loudness_range(S, &Value) == EBUR128_SUCCESS)
      Judge.Range = Value;
    double Peak = 0;
    for (unsigned Ch = 0; Ch < C.Channels; ++Ch)
      if (ebur128_true_peak(S, Ch, &Value) == EBUR128_SUCCESS) Peak = std::max(Peak, Value);
    if (Peak > 0) Judge.TruePeak = 20 * std::log10(Peak);
    ebur128_destroy(&S);

    const TLoudness L = Meter.Result();
    ASSERT_EQ(L.Integrated.has_value(), Judge.Integrated.has_value());
    ASSERT_EQ(L.Range.has_value(), Judge.Range.has_value());
    ASSERT_EQ(L.TruePeak.has_value(), Judge.TruePeak.has_value());
    double Differences[3] = {0, 0, 0};
    if (L.Integrated) {
      Differences[0] = std::fabs(*L.Integrated - *Judge.Integrated);
      EXPECT_NEAR(*L.Integrated, *Judge.Integrated, 0.01);
    }
    if (L.Range) {
      Differences[1] = std::fabs(*L.Range - *Judge.Range);
      EXPECT_NEAR(*L.Range, *Judge.Range, 0.01);
    }
    if (L.TruePeak) {
      Differences[2] = std::fabs(*L.TruePeak - *Judge.TruePeak);
      EXPECT_NEAR(*L.TruePeak, *Judge.TruePeak, 0.02);
    }
    if (C.Integrated) {
      ASSERT_TRUE(L.Integrated);
      EXPECT_NEAR(*L.Integrated, *C.Integrated, 0.05);
    }
    for (int K = 0; K < 3; ++K) Worst[K] = std::max(Worst[K], Differences[K]);
    std::printf("%-52s I %9.4f (%.2e)  LRA %8.4f (%.2e)  TP %9.4f (%.2e)\n", C.Name, L.Integrated.value_or(NAN),
                Differences[0], L.Range.value_or(NAN), Differences[1], L.TruePeak.value_or(NAN), Differences[2]);
  }
  std::printf("largest differences: integrated %.2e LU, range %.2e LU, true peak %.2e dB\n", Worst[0], Worst[1],
              Worst[2]);
}

TEST(TLoudnessMeterTest, PiecesAndEarlyResultsChangeNothing) {
  // The figures depend on the samples only: not on the pieces they come
  // in, nor on a result asked for on the way.
  const unsigned long Rate = 44100;
  TPink P(2, 41);
  const std::vector<double> Samples = Make(13.7, 2, Rate, [&](int64_t F, unsigned C) {
    return (0.2 + 0.15 * std::sin(static_cast<double>(F) / 30000.0)) * P(C);
  });
  TLoudnessMeter Whole(2, Rate);
  const TLoudness A = Measured(Whole, Samples, 2, Samples.size());
  ASSERT_TRUE(A.Integrated && A.Range && A.TruePeak);
  for (size_t Piece : {size_t{1}, size_t{777}, size_t{4410}, size_t{65536}}) {
    SCOPED_TRACE("pieces of " + std::to_string(Piece));
    TLoudnessMeter Meter(2, Rate);
    const size_t Frames = Samples.size() / 2;
    for (size_t Done = 0; Done < Frames; Done += Piece) {
      Meter.Add(Samples.data() + Done * 2, std::min(Piece, Frames - Done));
      if (Done % (Piece * 4999) == 0) (void)Meter.Result();
    }
    const TLoudness B = Meter.Result();
    EXPECT_EQ(A.Integrated, B.Integrated);
    EXPECT_EQ(A.Range, B.Range);
    EXPECT_EQ(A.TruePeak, B.TruePeak);
  }
}

TEST(TLoudnessMeterTest, WeightsThatAreNotOnePerChannelMeasureNothing) {
  const std::vector<std::vector<double>> Bad = {{1}, {1, 1, 1}, {1, -1}, {1, NAN}, {INFINITY, 1}};
  for (const std::vector<double>& W : Bad) {
    TLoudnessMeter Meter(2, 48000, W);
    EXPECT_FALSE(Meter.Valid());
    const std::vector<double> Samples(2 * 48000, 0.5);
    Meter.Add(Samples.data(), 48000);
    const TLoudness L = Meter.Result();
    EXPECT_FALSE(L.Integrated || L.Range || L.TruePeak);
  }
  // A channel weighted 0 adds nothing: a loud one beside a quiet one.
  TLoudnessMeter Quiet(1, 48000), Pair(2, 48000, {1, 0});
  const TLoudness One = Measured(Quiet, Make(2, 1, 48000, Sine(1000, -30, 48000)), 1, 4096);
  const TLoudness Two =
      Measured(Pair,
               Make(2, 2, 48000,
                    [](int64_t F, unsigned C) {
                      return C == 0 ? Sine(1000, -30, 48000)(F, C) : 0.9 * std::sin(0.1 * static_cast<double>(F));
                    }),
               2, 4096);
  ASSERT_TRUE(One.Integrated && Two.Integrated);
  EXPECT_DOUBLE_EQ(*One.Integrated, *Two.Integrated);
}

}  // namespace
