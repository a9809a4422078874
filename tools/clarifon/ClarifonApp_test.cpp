// SPDX-License-Identifier: Apache-2.0
// In-process tests of the enhancement steps: settings, analysis, gains and
// the sample maps.
#include "ClarifonApp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "ClarifonModel.h"
#include "SampleCodec.h"
#include "TestSupport.h"

namespace {

// 16-bit integer PCM at 44100 frames per second with two bytes per channel in each frame. The
// fourth field is left at 0 in every format of these tests.
TWaveFormat Format16(uint16_t Channels) { return {1, Channels, 44100, 0, static_cast<uint16_t>(Channels * 2), 16}; }

// Integer PCM of Bits bits in packed frames.
TWaveFormat FormatOf(uint16_t Channels, int Bits) {
  // The block align is Channels × Bits / 8, so three channels of 24 bits give 9 bytes, as in the
  // statistics test.
  return {1, Channels, 44100, 0, static_cast<uint16_t>(Channels * Bits / 8), static_cast<uint16_t>(Bits)};
}

using clarifonmodel::ReferenceAnalyse;
using clarifonmodel::ReferenceMap;
using clarifonmodel::TValues;

// Sample data of Bits-bit samples, little-endian: 8-bit samples unsigned
// with 128 as zero, the others signed.
TBytes Stored(const TValues& Values, int Bits) {
  TBytes B;
  // For 8 bits the value is offset by 128, so -128 is stored as 0 and 127 as 255. A negative value
  // of a wider width passes on as its two's-complement bit pattern, and Bits / 8 bytes of it are
  // written.
  for (int64_t V : Values) PutLE(B, static_cast<uint64_t>(Bits == 8 ? V + 128 : V), Bits / 8);
  return B;
}

TValues ValuesOf(const TBytes& Data, int Bits) {
  const size_t Bytes = static_cast<size_t>(Bits / 8);
  TValues V;
  // Reads whole samples only; a trailing partial sample is ignored.
  for (size_t I = 0; I + Bytes <= Data.size(); I += Bytes) {
    uint64_t U = 0;
    // Assembles the sample little-endian, with the first byte lowest.
    for (size_t K = 0; K < Bytes; ++K) U |= uint64_t{Data[I + K]} << (8 * K);
    // 8-bit bytes lose their offset of 128. Wider samples are sign-extended: the sample's top bit
    // is moved to bit 63 and shifted back arithmetically, so the 24-bit bytes FF FF FF give -1 and
    // 00 00 80 give -8388608.
    V.push_back(Bits == 8 ? static_cast<int64_t>(U) - 128 : static_cast<int64_t>(U << (64 - Bits)) >> (64 - Bits));
  }
  return V;
}

// Analyses Values (mono) in one chunk with the given window length.
TChannelStat AnalyseMono(TClarifonApp& App, const std::vector<int>& Values, double Rate) {
  TWaveFormat F = Format16(1);
  // The rate must be set before ConvertSettings, which derives WindowFrames from it and the
  // format's rate. At 44100 frames per second, 0.0001 gives 4.41, truncated to a window of 4
  // frames.
  App.SetDetectRate(Rate);
  App.ConvertSettings(F);
  // A fresh record per channel, started at the width's limits. Only channel 0 is returned because
  // the format is mono.
  TWaveStat Stat = TClarifonApp::NewWaveStat(F);
  TBytes Data = Samples16(Values);
  // The whole input goes in as one chunk, and its frame count equals the number of values because
  // the data is mono.
  App.AnalyseChunk(F, Data.data(), static_cast<int64_t>(Values.size()), Stat);
  return Stat[0];
}

TEST(ClarifonApp, SwitchesKeepTheirDefaultsAndConvertPerFile) {
  TClarifonApp App;
  // The defaults hold until a switch is used: a rate of 0.02 and no silence level given.
  EXPECT_DOUBLE_EQ(App.DetectRate(), 0.02);
  EXPECT_FALSE(App.SilenceGiven());
  // ConvertSettings must derive three values from each row. The window is SamplesPerSec × rate,
  // truncated (8000 × 0.02 = 160). The silence and peak values are that percentage of the width's
  // full scale, truncated (1% of 32767 is 327.67, so 327; 25% of 8388607 is 2097151.75, so
  // 2097151). "1.5m" at 1000 frames per second gives 90000 frames, that is 90 seconds. 2147483647
  // × 4294967295 = 9223372030412324865 still fits in int64_t.
  const struct {
    const char* Rate;
    const char* Silence;  // nullptr: not given
    const char* Peak;
    uint16_t Bits;
    uint32_t SamplesPerSec;
    int64_t WindowFrames, SilenceValue, PeakValue;
  } Cases[] = {
      {"0.02", nullptr, "0", 16, 44100, 882, 0, 0},
      {"0.02", "1", "100", 16, 8000, 160, 327, 32767},
      {"0", "50", "0.003", 16, 44100, 0, 16383, 0},  // 0.98 truncates to 0
      {"1.5m", "100", "0.0031", 16, 1000, 90000, 32767, 1},
      {"0.5", "50", "25", 24, 48000, 24000, 4194303, 2097151},
      {"0.001", "100", "100", 64, 44100, 44, INT64_MAX, INT64_MAX},
      {"0", "10", "10", 8, 8000, 0, 12, 12},
      {"2147483647", "0", "0", 16, 4294967295u, 9223372030412324865, 0, 0},
  };
  for (const auto& C : Cases) {
    // A new app for each row, so a silence given in one row cannot carry over into the next.
    TClarifonApp A;
    A.RateSwitch(A, "r", false, C.Rate);
    if (C.Silence != nullptr) A.SilenceSwitch(A, "s", false, C.Silence);
    A.PeakSwitch(A, "p", false, C.Peak);
    EXPECT_EQ(A.SilenceGiven(), C.Silence != nullptr);
    // The block align stays 2 for every width; the expected values depend only on the rate and the
    // bits.
    A.ConvertSettings({1, 1, C.SamplesPerSec, 0, 2, C.Bits});
    EXPECT_EQ(A.WindowFrames(), C.WindowFrames) << C.Rate << " " << C.SamplesPerSec;
    EXPECT_EQ(A.SilenceValue(), C.SilenceValue) << C.Silence << " bits " << C.Bits;
    EXPECT_EQ(A.PeakValue(), C.PeakValue) << C.Peak << " bits " << C.Bits;
  }
}

TEST(ClarifonApp, StatisticsStartAtTheLimitsOfTheSampleWidth) {
  // Silence and floor levels start at the opposite extremes of 24 bits, so any measured value
  // replaces them through min or max. Peaks start at 0.
  TWaveStat Stat = TClarifonApp::NewWaveStat({1, 3, 44100, 0, 9, 24});
  ASSERT_EQ(Stat.size(), 3u);
  EXPECT_EQ(Stat[2].SilencePos, 8388607);
  EXPECT_EQ(Stat[2].FloorPos, 8388607);
  EXPECT_EQ(Stat[2].SilenceNeg, -8388608);
  EXPECT_EQ(Stat[2].FloorNeg, -8388608);
  EXPECT_EQ(Stat[2].PeakPos, 0);
  // 72-bit samples cannot be held in int64_t, so NewWaveStat throws.
  EXPECT_THROW(TClarifonApp::NewWaveStat({1, 1, 44100, 0, 9, 72}), std::runtime_error);
}

// Each row traced by hand through the half-wave and window rules.
TEST(ClarifonApp, AnalysisFollowsHalfWavesAndWindows) {
  // Rate 0 gives a window of 0 frames, so each half-wave's end closes a window. The rates 0.00008,
  // 0.0001 and 0.00015 give 3.528, 4.41 and 6.615, truncated to 3, 4 and 6 frames. An event is a
  // change of sign across 0, or a zero following a zero. The sample that ends a half-wave is
  // counted in it.
  const struct {
    const char* Name;
    std::vector<int> Values;
    double Rate;  // at 44100 frames per second
    int64_t PeakPos, PeakNeg, SilencePos, SilenceNeg, Events, FloorPos, FloorNeg;
  } Cases[] = {
      // -2 ends the first half-wave (window 5/-2); 1 ends the second and is
      // taken into it, so that window is 1/-4.
      {"every half-wave closes", {5, 3, -2, -4, 1}, 0, 5, -4, 1, -2, 2, 1, -2},
      // Window of 3 frames: the second half-wave stays in an open window.
      // A window of 3 frames closes at -2, exactly 3 frames long.
      {"window closes at its length", {5, 3, -2, -4, 1}, 0.00008, 5, -4, 5, -2, 2, 1, -2},
      // A window of 4 frames spans both half-waves.
      {"window of two half-waves", {5, 3, -2, -4, 1}, 0.0001, 5, -4, 5, -4, 2, 1, -2},
      // A window of 6 frames never closes: the levels keep their limits.
      {"open window ignored", {5, 3, -2, -4, 1}, 0.00015, 5, -4, 32767, -32768, 2, 1, -2},
      {"all positive", {1, 2, 3, 2, 1}, 0, 3, 0, 32767, -32768, 0, 1, -32768},
      {"zeros end half-waves", {0, 0, 0}, 0, 0, 0, 0, 0, 3, 0, -32768},
      // A first negative sample ends a half-wave; every later one here is a
      // single sample, which leaves 0 on the other side of its window.
      {"leading negative", {-3, 4, -5, 6}, 0, 6, -5, 0, 0, 4, 4, -3},
      {"extremes", {32767, -32768, 32767}, 0, 32767, -32768, 32767, 0, 2, 32767, -32768},
  };
  // Trace of "leading negative": -3 follows the starting 0 and closes a window of 0/-3, giving
  // silence 0/-3. Then 4 closes a window of 4/0 and raises SilenceNeg to 0. The remaining two
  // events keep silence at 0/0, for 4 events in all.
  for (const auto& C : Cases) {
    TClarifonApp App;
    TChannelStat S = AnalyseMono(App, C.Values, C.Rate);
    EXPECT_EQ(S.PeakPos, C.PeakPos) << C.Name;
    EXPECT_EQ(S.PeakNeg, C.PeakNeg) << C.Name;
    EXPECT_EQ(S.SilencePos, C.SilencePos) << C.Name;
    EXPECT_EQ(S.SilenceNeg, C.SilenceNeg) << C.Name;
    EXPECT_EQ(S.EventCount, C.Events) << C.Name;
    EXPECT_EQ(S.FloorPos, C.FloorPos) << C.Name;
    EXPECT_EQ(S.FloorNeg, C.FloorNeg) << C.Name;
  }
}

// Every field, after every chunk, as the step-by-step model leaves it: for
// tones, noise, runs of zeros, constant stretches and full-scale samples,
// several window lengths, channel counts and chunk sizes, and every width
// (the others than 16 bits have the 16-bit values
// scaled, with low bits of their own).
TEST(ClarifonApp, AnalysisMatchesTheStepByStepModelInEveryField) {
  TValues Source16;
  uint32_t Noise = 12345;
  for (int I = 0; I < 6000; ++I) {
    Noise = Noise * 1664525u + 1013904223u;
    // Six kinds of signal take turns in blocks of 500 samples: a sine of amplitude 9000;
    // full-range noise from the top 16 bits of a linear congruential generator; groups of seven
    // where one group in three is zeros and the rest are noise from -8 to 7; a constant 1200; both
    // full-scale extremes alternating; and a sine of 300 plus noise from -4 to 3.
    const int Kind = (I / 500) % 6;
    int V = Kind == 0   ? static_cast<int>(9000 * std::sin(I * 0.02))
            : Kind == 1 ? static_cast<int>(Noise >> 16) - 32768
            : Kind == 2 ? ((I / 7) % 3 == 0 ? 0 : static_cast<int>(Noise >> 28) - 8)
            : Kind == 3 ? 1200
            : Kind == 4 ? (I % 2 ? 32767 : -32768)
                        : static_cast<int>(300 * std::sin(I * 0.3)) + static_cast<int>(Noise >> 29) - 4;
    Source16.push_back(V);
  }
  for (int Bits : {16, 8, 24, 32}) {
    TValues Source;
    for (size_t I = 0; I < Source16.size(); ++I) {
      // Low is 16 bits that vary with the index. Shifted right by 32 - Bits, it fills the 8 new
      // low bits of a 24-bit sample or the 16 new low bits of a 32-bit one, below the scaled
      // 16-bit value.
      const int64_t V = Source16[I], Low = static_cast<int64_t>(I * 2654435761u) & 0xFFFF;
      // Zeros and full scale stay what they are.
      const bool Edge = V == 0 || V == 32767 || V == -32768;
      // 8-bit values take the top byte by arithmetic shift (-32768 → -128, 32767 → 127). 32767
      // becomes the wider width's own maximum, which 32767 × 2^(Bits-16) would fall short of.
      Source.push_back(Bits == 8    ? V >> 8
                       : Bits == 16 ? V
                       : Edge       ? (V == 32767 ? (int64_t{1} << (Bits - 1)) - 1 : V * (int64_t{1} << (Bits - 16)))
                                    : V * (int64_t{1} << (Bits - 16)) + (Low >> (32 - Bits)));
    }
    for (uint16_t Channels : {uint16_t{1}, uint16_t{2}, uint16_t{3}}) {
      const TWaveFormat F = FormatOf(Channels, Bits);
      // 6000 values divide evenly by 1, 2 and 3 channels, so no value is dropped.
      const int64_t Frames = static_cast<int64_t>(Source.size() / Channels);
      const TBytes Data = Stored(TValues(Source.begin(), Source.begin() + Frames * Channels), Bits);
      for (int64_t Window : {0, 1, 3, 50, 1000}) {
        for (int64_t Chunk : {1, 7, 128, 300}) {
          TClarifonApp App;
          // The added 1e-9 keeps Window / 44100 × 44100 from rounding just below Window and
          // truncating one frame short; the assertion checks this.
          App.SetDetectRate(static_cast<double>(Window) / 44100 + 1e-9);
          App.ConvertSettings(F);
          ASSERT_EQ(App.WindowFrames(), Window);
          TWaveStat Got = TClarifonApp::NewWaveStat(F), Want = TClarifonApp::NewWaveStat(F);
          // Each chunk goes to the app and then to the model, which keeps its running state in its
          // records between calls. Every field, including the open window and half-wave, is
          // compared after each chunk, and the first difference stops the test at its frame.
          for (int64_t J = 0; J < Frames; J += Chunk) {
            const int64_t N = std::min(Chunk, Frames - J);
            App.AnalyseChunk(F, Data.data() + J * F.BlockAlign, N, Got);
            ReferenceAnalyse(TValues(Source.begin() + J * Channels, Source.begin() + (J + N) * Channels), Channels,
                             Window, Want);
            for (size_t C = 0; C < Channels; ++C) {
              const TChannelStat &G = Got[C], &W = Want[C];
              const std::vector<int64_t> GotFields = {
                  G.PeakPos,    G.FloorPos,   G.PeakNeg,    G.FloorNeg,  G.EventCount, G.SilencePos, G.SilenceNeg,
                  G.LastSample, G.WindowLen,  G.WindowPos,  G.WindowNeg, G.HalfPos,    G.HalfNeg};
              const std::vector<int64_t> WantFields = {
                  W.PeakPos,    W.FloorPos,  W.PeakNeg,   W.FloorNeg,  W.EventCount, W.SilencePos, W.SilenceNeg,
                  W.LastSample, W.WindowLen, W.WindowPos, W.WindowNeg, W.HalfPos,    W.HalfNeg};
              ASSERT_EQ(GotFields, WantFields) << Bits << "-bit, " << Channels << " channels, window " << Window
                                               << ", chunk " << Chunk << ", frame " << J << ", channel " << C;
            }
          }
        }
      }
    }
  }
}

// The analysis of float samples runs on integer keys in the order of the
// values; against the model on the values themselves, in every field, with
// values beyond full scale, the smallest and largest floats, negative zeros
// and non-numbers (0 to the model).
TEST(ClarifonApp, FloatAnalysisMatchesTheStepByStepModelInEveryField) {
  std::vector<long double> Source;
  uint32_t Noise = 777;
  for (int I = 0; I < 5000; ++I) {
    Noise = Noise * 1664525u + 1013904223u;
    // Five kinds of signal take turns in blocks of 400: a sine of amplitude 1.3, past full scale;
    // small noise; groups of seven where one in three is zero and the rest are of order 1e-40,
    // below the smallest normal float; 0.25; and 3.0 alternating with -1.0. The generator's
    // remainders then put in NaNs, infinities, negative zeros, the smallest float denormal and the
    // most negative finite float.
    const int Kind = (I / 400) % 5;
    long double V = Kind == 0   ? 1.3 * std::sin(I * 0.02)
                    : Kind == 1 ? (static_cast<double>(Noise >> 8) / (1 << 23) - 1) * 0.01
                    : Kind == 2 ? ((I / 7) % 3 == 0 ? 0.0 : (static_cast<double>(Noise >> 28) - 8) * 1e-40)
                    : Kind == 3 ? 0.25
                                : (I % 2 ? 3.0 : -1.0);
    if (Noise % 97 == 0) V = std::numeric_limits<long double>::quiet_NaN();
    if (Noise % 89 == 0) V = (Noise & 1) ? std::numeric_limits<long double>::infinity() : -0.0L;
    if (Noise % 83 == 0) V = (Noise & 2) ? std::numeric_limits<float>::denorm_min() : -std::numeric_limits<float>::max();
    Source.push_back(V);
  }
  for (int Bits : {32, 64}) {
    std::vector<long double> Values;
    // Each value is first rounded to the file's float type, so the model sees exactly what is
    // stored.
    for (long double V : Source) Values.push_back(Bits == 32 ? static_cast<float>(V) : static_cast<double>(V));
    for (uint16_t Channels : {uint16_t{1}, uint16_t{2}, uint16_t{3}}) {
      // Tag 3 marks float samples, and each frame holds Bits / 8 bytes per channel.
      const TWaveFormat F = {3, Channels, 44100, 0, static_cast<uint16_t>(Channels * Bits / 8), static_cast<uint16_t>(Bits)};
      const int64_t Frames = static_cast<int64_t>(Values.size() / Channels);
      TBytes Data;
      for (int64_t I = 0; I < Frames * Channels; ++I) {
        const size_t At = Data.size();
        Data.resize(At + static_cast<size_t>(Bits / 8));
        const float Single = static_cast<float>(Values[static_cast<size_t>(I)]);
        const double Double = static_cast<double>(Values[static_cast<size_t>(I)]);
        // Copies the bytes of the float or double in the host's representation; Data.size() - At
        // is 4 or 8.
        std::memcpy(Data.data() + At, Bits == 32 ? static_cast<const void*>(&Single) : &Double, Data.size() - At);
      }
      std::vector<long double> Clean;
      // The model is given 0 in place of infinities and NaNs, and adding 0 turns a negative zero
      // into +0.
      for (long double V : Values) Clean.push_back(std::isfinite(V) ? V + 0 : 0);
      for (int64_t Window : {0, 3, 50, 1000}) {
        for (int64_t Chunk : {1, 128, 300}) {
          TClarifonApp App;
          App.SetDetectRate(static_cast<double>(Window) / 44100 + 1e-9);
          App.ConvertSettings(F);
          TFloatWaveStat Got = TClarifonApp::NewFloatWaveStat(F), Want = TClarifonApp::NewFloatWaveStat(F);
          for (int64_t J = 0; J < Frames; J += Chunk) {
            const int64_t N = std::min(Chunk, Frames - J);
            App.AnalyseChunk(F, Data.data() + J * F.BlockAlign, N, Got);
            ReferenceAnalyse(std::vector<long double>(Clean.begin() + J * Channels, Clean.begin() + (J + N) * Channels),
                             Channels, Window, Want);
          }
          // The fields are compared once, after the last chunk. The long doubles are compared
          // exactly, which works because the model's input holds no NaN.
          for (size_t C = 0; C < Channels; ++C) {
            const TFloatChannelStat &G = Got[C], &W = Want[C];
            const std::vector<long double> GotFields = {
                G.PeakPos,    G.FloorPos,   G.PeakNeg,   G.FloorNeg,  static_cast<long double>(G.EventCount),
                G.SilencePos, G.SilenceNeg, G.LastSample, static_cast<long double>(G.WindowLen),
                G.WindowPos,  G.WindowNeg,  G.HalfPos,   G.HalfNeg};
            const std::vector<long double> WantFields = {
                W.PeakPos,    W.FloorPos,   W.PeakNeg,   W.FloorNeg,  static_cast<long double>(W.EventCount),
                W.SilencePos, W.SilenceNeg, W.LastSample, static_cast<long double>(W.WindowLen),
                W.WindowPos,  W.WindowNeg,  W.HalfPos,   W.HalfNeg};
            EXPECT_EQ(GotFields, WantFields) << Bits << "-bit, " << Channels << " channels, window " << Window
                                             << ", chunk " << Chunk << ", channel " << C;
            // The sine of amplitude 1.3 takes each channel's positive peak past full scale, and
            // the frequent sign changes give well over 100 events.
            EXPECT_GT(W.PeakPos, 1);  // beyond full scale
            EXPECT_GT(W.EventCount, 100);
          }
        }
      }
    }
  }
}

TEST(ClarifonApp, ChunkBoundariesDoNotChangeTheStatistics) {
  std::vector<int> Values;
  // Values from -1000 to 1000 in a scrambled order, scaled by 1 to 4 in steps of 300 values. As
  // stereo frames, the two channels take alternate values.
  for (int I = 0; I < 3000; ++I) Values.push_back(((I * 7919) % 2001 - 1000) * ((I / 300) % 4 + 1));
  TWaveFormat F = Format16(2);
  TBytes Data = Samples16(Values);
  TClarifonApp App;
  // 0.0005 × 44100 = 22.05, so the window is 22 frames and spans several chunks of 1 or 7 frames.
  App.SetDetectRate(0.0005);
  App.ConvertSettings(F);
  TWaveStat Whole = TClarifonApp::NewWaveStat(F);
  // All 1500 frames are analysed in one call. The same app is reused for the chunked runs, each of
  // which starts from a fresh record.
  App.AnalyseChunk(F, Data.data(), 1500, Whole);
  for (int64_t Chunk : {1, 7, 128}) {
    TWaveStat Parts = TClarifonApp::NewWaveStat(F);
    for (int64_t J = 0; J < 1500; J += Chunk)
      App.AnalyseChunk(F, Data.data() + J * 4, std::min<int64_t>(Chunk, 1500 - J), Parts);
    for (size_t C = 0; C < 2; ++C) {
      EXPECT_EQ(Parts[C].SilencePos, Whole[C].SilencePos) << Chunk;
      EXPECT_EQ(Parts[C].SilenceNeg, Whole[C].SilenceNeg) << Chunk;
      EXPECT_EQ(Parts[C].EventCount, Whole[C].EventCount) << Chunk;
      EXPECT_EQ(Parts[C].WindowLen, Whole[C].WindowLen) << Chunk;
    }
  }
  EXPECT_NE(Whole[0].SilencePos, Whole[1].SilencePos);  // the channels are kept apart
}

TEST(ClarifonApp, GainsReachTheLoudestPeakOfAllChannels) {
  TClarifonApp App;
  TWaveStat Stat = TClarifonApp::NewWaveStat(Format16(3));
  Stat[0].PeakPos = 100, Stat[0].PeakNeg = -50, Stat[0].SilencePos = 10, Stat[0].SilenceNeg = -5;
  Stat[1].PeakPos = 30, Stat[1].PeakNeg = -200, Stat[1].SilencePos = 30, Stat[1].SilenceNeg = -300;
  // The target is the largest peak magnitude of any channel, here 200 from channel 1's -200. Each
  // gain is the target over peak minus silence on its side, taken as magnitudes on the negative
  // side and divided in long double before rounding to double. Channel 0 gets 200 / 90 and 200 /
  // (50 - 5). A zero difference gives a gain of 0, and channel 2's untouched limits give negative
  // gains.
  App.ComputeGains(Stat);  // channel 2 saw nothing: silence levels stay at the limits
  EXPECT_EQ(Stat[0].GainPos, static_cast<double>(200.0L / 90));
  EXPECT_EQ(Stat[0].GainNeg, static_cast<double>(200.0L / 45));
  EXPECT_EQ(Stat[1].GainPos, 0.0);                                 // PeakPos = SilencePos
  EXPECT_EQ(Stat[1].GainNeg, static_cast<double>(200.0L / -100));  // silence beyond the peak
  EXPECT_EQ(Stat[2].GainPos, static_cast<double>(200.0L / -32767));
  EXPECT_EQ(Stat[2].GainNeg, static_cast<double>(200.0L / -32768));

  // A given peak replaces the target; a given silence replaces both levels.
  App.PeakSwitch(App, "p", false, "50");
  App.SilenceSwitch(App, "s", false, "1");
  App.ConvertSettings(Format16(3));
  App.ComputeGains(Stat);
  EXPECT_EQ(Stat[1].SilencePos, 327);
  EXPECT_EQ(Stat[1].SilenceNeg, -327);
  EXPECT_EQ(Stat[0].GainPos, static_cast<double>(16383.0L / (100 - 327)));
  EXPECT_EQ(Stat[1].GainNeg, static_cast<double>(16383.0L / (200 - 327)));
}

TEST(ClarifonApp, WideSampleLimitsDoNotOverflowTheGains) {
  TClarifonApp App;
  // A 64-bit record: silence starts at INT64_MAX and INT64_MIN, whose magnitude exceeds INT64_MAX.
  // With no peaks the target is 0, and both gains must come out as zero; EXPECT_EQ also accepts
  // -0.0.
  TWaveStat Stat = TClarifonApp::NewWaveStat({1, 1, 44100, 0, 8, 64});
  App.ComputeGains(Stat);
  EXPECT_EQ(Stat[0].SilenceNeg, INT64_MIN);
  EXPECT_EQ(Stat[0].GainPos, 0.0);
  EXPECT_EQ(Stat[0].GainNeg, 0.0);
}

TEST(ClarifonApp, WorkedExampleMapsAsCalculated) {
  TClarifonApp App;
  // A silence of 1% gives levels of ±327, and the peaks 16000 and -20000 give a target of 20000.
  // The steps run in order: settings, analysis, gains, PrepareMapping, then MapChunk rewriting
  // Data in place. 300 is below 327 and gates to 0. For 16000, 15673 times the rounded gain falls
  // just short of 20000 and truncates to 19999. -328 gates to -1, which gives -1.016…, truncated
  // toward zero to -1.
  App.SilenceSwitch(App, "s", false, "1");
  TWaveFormat F = Format16(1);
  App.ConvertSettings(F);
  TWaveStat Stat = TClarifonApp::NewWaveStat(F);
  TBytes Data = Samples16({300, 16000, -20000, -327, 328, -328, 0});
  App.AnalyseChunk(F, Data.data(), 7, Stat);
  App.ComputeGains(Stat);
  App.PrepareMapping(F, Stat);
  App.MapChunk(F, Data.data(), 7, Stat);
  // 1 x 20000/15673 = 1.276..., 1 x 20000/19673 = 1.016...
  EXPECT_EQ(Values16(Data), (std::vector<int>{0, 19999, -20000, 0, 1, -1, 0}));
}

// The maps hold, for every 16-bit pattern, what the formula gives; so does
// the sample-by-sample path taken for many channels.
TEST(ClarifonApp, MapsAgreeWithTheFormulaForEverySample) {
  // Each row sets one channel's levels and gains directly. The rows cover measured levels,
  // products past full scale, silence at the limits with negative gains, zero gains, and gains
  // large enough that negative products leave 16 bits, where the model keeps the low 16 bits.
  const struct {
    int64_t SilencePos, SilenceNeg;
    double GainPos, GainNeg;
  } Cases[] = {
      {327, -327, static_cast<double>(20000.0L / 15673), static_cast<double>(20000.0L / 19673)},
      {0, 0, 2.0, 1.0},  // target 32768: 16384 x 2 is held at 32767
      {0, 0, static_cast<double>(32768.0L / 32767), 1.0},
      {142, -150, static_cast<double>(30512.0L / 30370), static_cast<double>(30512.0L / 29830)},
      {32767, -32768, static_cast<double>(1000.0L / -32767), static_cast<double>(1000.0L / -32768)},
      {5, -3, 0.0, 0.0},
      {1, -1, static_cast<double>(32767.0L / 7), static_cast<double>(32767.0L / 11)},
  };
  const size_t N = std::size(Cases);
  // One channel runs every row in turn. 65 channels run once, with channel C taking row C mod 7,
  // so all rows are mixed in one file.
  for (uint16_t Channels : {uint16_t{1}, uint16_t{65}}) {
    for (size_t First = 0; First < (Channels == 1 ? N : 1); ++First) {
      TWaveFormat F = Format16(Channels);
      TWaveStat Stat = TClarifonApp::NewWaveStat(F);
      for (size_t C = 0; C < Channels; ++C) {
        const auto& K = Cases[(First + C) % N];
        Stat[C].SilencePos = K.SilencePos, Stat[C].SilenceNeg = K.SilenceNeg;
        Stat[C].GainPos = K.GainPos, Stat[C].GainNeg = K.GainNeg;
      }
      std::vector<int> All;
      // Each of the 65536 values is repeated once per channel, so every channel maps every 16-bit
      // pattern and the chunk is 65536 frames long.
      for (int V = -32768; V <= 32767; ++V)
        for (size_t C = 0; C < Channels; ++C) All.push_back(V);
      TBytes Data = Samples16(All);
      TClarifonApp App;
      App.PrepareMapping(F, Stat);
      App.MapChunk(F, Data.data(), 65536, Stat);
      std::vector<int> Got = Values16(Data);
      size_t Wrong = 0;
      for (size_t I = 0; I < All.size(); ++I)
        if (Got[I] != ReferenceMap(All[I], Stat[I % Channels])) ++Wrong;
      EXPECT_EQ(Wrong, 0u) << "channels " << Channels << " case " << First;
    }
  }
  TWaveStat Held = TClarifonApp::NewWaveStat(Format16(1));
  Held[0].SilencePos = Held[0].SilenceNeg = 0, Held[0].GainPos = 2.0, Held[0].GainNeg = 1.0;
  // 16384 × 2 = 32768 is held at 32767, while -32768 × 1 stays in range.
  EXPECT_EQ(ReferenceMap(16384, Held[0]), 32767);
  EXPECT_EQ(ReferenceMap(-32768, Held[0]), -32768);
}

// TruncProduct, the fast form of the truncated extended-precision product,
// against that product written out, for samples up to 2^32 and gains of
// every kind: quotients of levels, random doubles of any size, gains whose
// products land on or next to integers, exact ones, and the odd ones out.
TEST(ClarifonApp, ProductsTruncateAsInExtendedPrecision) {
  std::mt19937_64 Random(5);
  std::uniform_int_distribution<int64_t> Sample(-(int64_t{1} << 32), int64_t{1} << 32);
  std::uniform_int_distribution<int64_t> Level(1, int64_t{1} << 31);
  std::uniform_real_distribution<double> Unit(1, 2);
  std::uniform_int_distribution<int> Exponent(-40, 40);
  TValues Samples = {0, 1, -1, 2, 3, 7, 100, 8388607, -8388608, 2147483647, -2147483648, int64_t{1} << 32};
  // Random samples shifted right by 0 to 31 bits, so every magnitude up to 2^32 occurs.
  for (int I = 0; I < 2000; ++I) Samples.push_back(Sample(Random) >> (I % 32));
  std::vector<double> Gains = {0.0, -0.0, 1.0, 2.0, 1.5, 0.75, 3.0, 0.1, -2.0, 1e-300, 5e-324, 1e300,
                               std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  for (int I = 0; I < 300; ++I) {
    // A quotient of two levels, rounded to double in the same way the gains above are formed.
    Gains.push_back(static_cast<double>(static_cast<long double>(Level(Random)) / Level(Random)));
    // A mantissa in [1, 2) scaled by 2^-40 to 2^40, with alternating sign.
    Gains.push_back(std::ldexp(Unit(Random), Exponent(Random)) * (I % 2 ? 1 : -1));
    // Products of one sample land on an integer or one step beside it.
    const int64_t R = Samples[static_cast<size_t>(I) % Samples.size()] | 1;
    const double OnInteger = static_cast<double>(Level(Random) % 1000000) / static_cast<double>(R);
    Gains.insert(Gains.end(), {OnInteger, std::nextafter(OnInteger, 1e300), std::nextafter(OnInteger, -1e300)});
  }
  size_t Wrong = 0;
  for (double G : Gains)
    for (int64_t R : Samples) {
      const int64_t Want = samplecodec::Trunc(static_cast<long double>(R) * static_cast<long double>(G));
      // Every mismatch is counted, but only the first three are reported.
      if (samplecodec::TruncProduct(R, G) != Want && ++Wrong <= 3)
        ADD_FAILURE() << R << " x " << G << ": " << samplecodec::TruncProduct(R, G) << " vs " << Want;
    }
  EXPECT_EQ(Wrong, 0u);
}

// The maps of the other widths against the formula, for
// mono, stereo and three channels (mapped one by one), over every 8-bit
// value and over the values around the levels and random ones of 24 and 32
// bits.
TEST(ClarifonApp, MapsOfOtherWidthsAgreeWithTheFormula) {
  std::mt19937_64 Random(8);
  for (int Bits : {8, 24, 32}) {
    // The width's full scale, such as 8388607 and -8388608 for 24 bits.
    const int64_t Max = (int64_t{1} << (Bits - 1)) - 1, Min = -Max - 1;
    const long double Top = static_cast<long double>(Max);
    // Gains are a long double quotient rounded to double, matching how the gains in the tests
    // above are formed.
    auto Quotient = [](long double T, long double D) { return static_cast<double>(T / D); };
    // "Measured levels" aims at 60% of full scale over peaks at 50% and 60% less silence of 1/100
    // and 1/90. In "products on integers", 3 × (1 + 2^-52) is the double just above 3 and 0.5 × (1
    // - 2^-53) the one just below 0.5.
    const struct {
      const char* Name;
      int64_t SilencePos, SilenceNeg;
      double GainPos, GainNeg;
    } Cases[] = {
        {"measured levels", Max / 100, -Max / 90, Quotient(Top * 0.6L, Top * 0.5L - Max / 100),
         Quotient(Top * 0.6L, Top * 0.6L - Max / 90)},
        {"target above full scale, exact gains", 0, 0, 2.0, 1.0},
        {"target above full scale", 0, 0, Quotient(Top + 1, Top), 1.0},
        {"silence beyond the peaks", Max, Min, Quotient(1000, -Top), Quotient(1000, -Top - 1)},
        {"zero gains", 5, -3, 0.0, 0.0},
        {"gains past 32-bit products", 1, -1, Quotient(Top, 7), Quotient(Top, 11)},
        {"products on integers", 0, 0, 3.0 * (1 + 0x1p-52), 0.5 * (1 - 0x1p-53)},
    };
    TValues Values;
    // 8 bits take all 256 values. The wider widths take 2001 values around each chosen point, kept
    // in range, plus 20000 random ones.
    if (Bits == 8) {
      for (int64_t V = Min; V <= Max; ++V) Values.push_back(V);
    } else {
      for (int64_t Around : {int64_t{0}, Max / 100, -Max / 90, Max / 2, Max, Min, Max / 7})
        for (int64_t D = -1000; D <= 1000; ++D)
          if (Around + D >= Min && Around + D <= Max) Values.push_back(Around + D);
      std::uniform_int_distribution<int64_t> Any(Min, Max);
      for (int I = 0; I < 20000; ++I) Values.push_back(Any(Random));
    }
    const size_t N = std::size(Cases);
    for (uint16_t Channels : {uint16_t{1}, uint16_t{2}, uint16_t{3}}) {
      // Every rotation of the rows over the channels is run, so each row is mapped in each channel
      // position.
      for (size_t First = 0; First < N; ++First) {
        const TWaveFormat F = FormatOf(Channels, Bits);
        TWaveStat Stat = TClarifonApp::NewWaveStat(F);
        for (size_t C = 0; C < Channels; ++C) {
          const auto& K = Cases[(First + C) % N];
          Stat[C].SilencePos = K.SilencePos, Stat[C].SilenceNeg = K.SilenceNeg;
          Stat[C].GainPos = K.GainPos, Stat[C].GainNeg = K.GainNeg;
        }
        TValues All;
        for (int64_t V : Values)
          for (size_t C = 0; C < Channels; ++C) All.push_back(V);
        TBytes Data = Stored(All, Bits);
        TClarifonApp App;
        App.PrepareMapping(F, Stat);
        // The frame count is Values.size() because each value is repeated once per channel.
        App.MapChunk(F, Data.data(), static_cast<int64_t>(Values.size()), Stat);
        const TValues Got = ValuesOf(Data, Bits);
        size_t Wrong = 0;
        for (size_t I = 0; I < All.size(); ++I)
          if (Got[I] != ReferenceMap(All[I], Stat[I % Channels], Bits) && ++Wrong <= 3)
            ADD_FAILURE() << Bits << "-bit " << Cases[(First + I % Channels) % N].Name << ": " << All[I] << " -> "
                          << Got[I] << ", not " << ReferenceMap(All[I], Stat[I % Channels], Bits);
        EXPECT_EQ(Wrong, 0u) << Bits << "-bit, " << Channels << " channels, case " << Cases[First].Name;
      }
    }
  }
}

// Which data the steps process: integer PCM of 8, 16, 24 and 32 bits and
// floats of 32 and 64 bits; anything else is neither analysed nor mapped,
// and is copied.
TEST(ClarifonApp, OnlyWholeByteIntegerAndFloatSamplesAreProcessed) {
  // Tag 1 of 8, 16, 24 or 32 bits and tag 3 of 32 or 64 bits give the bytes of one sample. The
  // other rows give 0, including 64-bit integer PCM, which NewWaveStat and ComputeGains accept
  // elsewhere.
  const struct {
    TWaveFormat Format;
    int64_t Bytes;  // ProcessedBytes
  } Cases[] = {
      {{1, 2, 44100, 0, 4, 16}, 2},
      {{3, 1, 44100, 0, 2, 16}, 0},  // 16 bits of the float tag are no float
      {{0, 2, 44100, 0, 4, 16}, 0},
      {{1, 2, 44100, 0, 6, 24}, 3},
      {{1, 1, 8000, 0, 1, 8}, 1},
      {{1, 2, 44100, 0, 8, 32}, 4},
      {{3, 2, 44100, 0, 8, 32}, 4},  // float
      {{3, 1, 44100, 0, 8, 64}, 8},
      {{6, 1, 8000, 0, 1, 8}, 0},  // A-law
      {{1, 1, 44100, 0, 8, 64}, 0},
      {{1, 2, 44100, 0, 6, 20}, 0},  // 20 bits in 3 bytes
      {{1, 1, 44100, 0, 2, 12}, 0},
  };
  for (const auto& C : Cases) {
    const TWaveFormat& F = C.Format;
    TClarifonApp App;
    EXPECT_EQ(App.ProcessedBytes(F), C.Bytes) << F.FormatTag << "/" << F.BitsPerSample;
    EXPECT_EQ(App.SampleUse(F), C.Bytes != 0 ? TSampleUse::Processed : TSampleUse::Copied);
    // For a copied format, the whole chain of steps runs and must leave both the data and the
    // records unchanged.
    if (C.Bytes != 0) continue;
    App.ConvertSettings(F);
    TWaveStat Stat = TClarifonApp::NewWaveStat(F);
    TBytes Data;
    // Four frames of arbitrary bytes, compared afterwards with a copy taken before.
    for (int I = 0; I < 4 * F.BlockAlign; ++I) Data.push_back(static_cast<unsigned char>(I * 77 + 1));
    const TBytes Before = Data;
    App.AnalyseChunk(F, Data.data(), 4, Stat);
    App.ComputeGains(Stat);
    App.PrepareMapping(F, Stat);
    App.MapChunk(F, Data.data(), 4, Stat);
    EXPECT_EQ(Data, Before) << F.FormatTag << "/" << F.BitsPerSample;
    // The records keep their starting values: no peak, and silence at the width's maximum.
    EXPECT_EQ(Stat[0].PeakPos, 0);
    EXPECT_EQ(Stat[0].SilencePos, MaxSample(F.BitsPerSample));
  }
}

}  // namespace
