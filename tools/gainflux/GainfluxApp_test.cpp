// SPDX-License-Identifier: Apache-2.0
// In-process tests of the gain control pieces of TGainfluxApp.
#include "GainfluxApp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <vector>

#include "TestSupport.h"
#include "SampleCodec.h"
#include "WaveReader.h"
#include "WaveWriter.h"

// The per-width steps of TGainfluxApp, reached by the tests alone.
struct TGainfluxTestPeer {
  static bool ScanChunk(TGainfluxApp& App, const int16_t* Samples, int64_t Frames) {
    return App.ScanChunk(Samples, Frames);
  }
  static void ApplyGain(TGainfluxApp& App, int16_t* Samples, int64_t Frames) { App.ApplyGain(Samples, Frames); }
  static bool ScanWide(TGainfluxApp& App, const unsigned char* Stored, int64_t Frames) {
    return App.ScanWide(Stored, Frames);
  }
  static void ApplyGainWide(TGainfluxApp& App, const unsigned char* Stored, unsigned char* Amplified, int64_t Frames) {
    App.ApplyGainWide(Stored, Amplified, Frames);
  }
};

namespace {

using TPeer = TGainfluxTestPeer;

// Round(V / 100 * Gain) written out literally.
int64_t Literal(int64_t V, int64_t Gain) {
  return static_cast<int64_t>(std::nearbyintl(static_cast<long double>(V) / 100 * static_cast<long double>(Gain)));
}

TWaveFormat Format(uint16_t Channels, uint32_t Rate, uint16_t Bits) {
  TWaveFormat F;
  F.Channels = Channels;
  F.SamplesPerSec = Rate;
  F.BitsPerSample = Bits;
  F.BlockAlign = static_cast<uint16_t>(Channels * ((Bits + 7) / 8));
  return F;
}

using TValues = std::vector<int64_t>;

// Sample data of Bits-bit samples, little-endian: 8-bit samples unsigned
// with 128 as zero, the others signed.
TBytes Stored(const TValues& Values, int Bits) {
  TBytes B;
  for (int64_t V : Values) PutLE(B, static_cast<uint64_t>(Bits == 8 ? V + 128 : V), Bits / 8);
  return B;
}

TValues ValuesOf(const TBytes& Data, int Bits) {
  const size_t Bytes = static_cast<size_t>(Bits / 8);
  TValues V;
  for (size_t I = 0; I + Bytes <= Data.size(); I += Bytes) {
    uint64_t U = 0;
    for (size_t K = 0; K < Bytes; ++K) U |= uint64_t{Data[I + K]} << (8 * K);
    V.push_back(Bits == 8 ? static_cast<int64_t>(U) - 128 : static_cast<int64_t>(U << (64 - Bits)) >> (64 - Bits));
  }
  return V;
}

// Starts a mono file of Bits-bit samples whose first
// window, the single sample -1 at rate 0, sets the gain to Gain through
// VolMin = VolMax.
void BeginAtGain(TGainfluxApp& App, int Bits, int64_t Gain) {
  App.SetAmpRate(0);
  App.SetVolMin(Gain);
  App.SetVolMax(Gain);
  App.BeginFile(Format(1, 44100, static_cast<uint16_t>(Bits)));
  int16_t Word = -1;
  const TBytes One = Stored({-1}, Bits);
  ASSERT_TRUE(Bits == 16 ? TPeer::ScanChunk(App, &Word, 1) : TPeer::ScanWide(App, One.data(), 1));
  ASSERT_EQ(App.AmpLevel(), Gain);
}

// ApplyGain or ApplyGainWide on one block of mono samples of the width.
TValues Amplify(TGainfluxApp& App, int Bits, const TValues& In) {
  if (Bits == 16) {
    std::vector<int16_t> Words(In.begin(), In.end());
    TPeer::ApplyGain(App, Words.data(), static_cast<int64_t>(Words.size()));
    return TValues(Words.begin(), Words.end());
  }
  const TBytes From = Stored(In, Bits);
  TBytes To(From.size());
  TPeer::ApplyGainWide(App, From.data(), To.data(), static_cast<int64_t>(In.size()));
  return ValuesOf(To, Bits);
}

// Feeds mono samples one frame at a time and returns the gain after every
// window that closed.
std::vector<int64_t> GainsAfterWindows(TGainfluxApp& App, const std::vector<int16_t>& Samples) {
  std::vector<int64_t> Gains;
  for (int16_t S : Samples)
    if (TPeer::ScanChunk(App, &S, 1)) Gains.push_back(App.AmpLevel());
  return Gains;
}

TEST(GainfluxAmplify, IntegerPathEqualsTheExtendedFormulaForEverySample) {
  const int64_t Gains[] = {0,    1,    2,     3,     7,     25,    50,     98,         99,        100,
                           101,  150,  197,   333,   1000,  9999,  10000,  12345,      65537,     99999,
                           100000, 2147483647, 2147483747};
  for (int64_t G : Gains) {
    int Mismatches = 0;
    for (int64_t V = -32768; V <= 32767; ++V)
      if (AmplifySample(V, G) != Literal(V, G) && ++Mismatches <= 3)
        ADD_FAILURE() << "v=" << V << " gain=" << G << ": " << AmplifySample(V, G) << " vs " << Literal(V, G);
    EXPECT_EQ(Mismatches, 0) << "gain " << G;
  }
}

TEST(GainfluxAmplify, ApplyGainEqualsTheExtendedFormulaBelowTheClipLevel) {
  // Every sample value whose result stays clear of the clip level, in one
  // buffer, for gains forced through VolMin = VolMax.
  for (int64_t G : {1, 2, 3, 50, 75, 97, 98, 99, 100, 101, 105, 150, 333, 1000, 9999, 10000, 65537, 100000}) {
    TGainfluxApp App;
    App.SetAmpRate(0);
    App.SetVolMin(G);
    App.SetVolMax(G);
    App.BeginFile(Format(1, 44100, 16));
    ASSERT_EQ(GainsAfterWindows(App, {-1}), std::vector<int64_t>{G});
    std::vector<int16_t> Buffer;
    std::vector<int64_t> Expected;
    for (int64_t V = -32768; V <= 32767; ++V) {
      if (std::llabs(Literal(V, G)) >= 32438) continue;
      Buffer.push_back(static_cast<int16_t>(V));
      Expected.push_back(Literal(V, G));
    }
    TPeer::ApplyGain(App, Buffer.data(), static_cast<int64_t>(Buffer.size()));
    EXPECT_EQ(std::vector<int64_t>(Buffer.begin(), Buffer.end()), Expected) << "gain " << G;
    EXPECT_EQ(App.AmpLevel(), G);
  }
}

// Random samples of up to 32 bits, and for each gain samples whose product
// with it is an exact tie (V * Gain = 50 mod 100), spread over the range:
// those take the extended formula's own direction.
TEST(GainfluxAmplify, IntegerPathEqualsTheExtendedFormulaForWideSamples) {
  std::mt19937_64 Random(15);
  std::uniform_int_distribution<int64_t> Any(-(int64_t{1} << 31), int64_t{1} << 31);
  for (int64_t G : {1, 2, 3, 7, 25, 50, 98, 99, 101, 105, 110, 150, 197, 250, 333, 1050, 9999, 12345, 12799, 12850,
                    65537, 99999, 100000}) {
    TValues Values = {int64_t{1} << 31, -(int64_t{1} << 31), 8388607, -8388608, 32769, -32769};
    for (int I = 0; I < 20000; ++I) Values.push_back(Any(Random));
    // V * (G / D) = 50 / D mod 100 / D with D = gcd(G, 100); a tie needs D | 50.
    const int64_t D = std::gcd(G, int64_t{100});
    if (50 % D == 0) {
      int64_t First = 0;
      while ((First * G) % 100 != 50) ++First;
      for (int I = 0; I < 20000; ++I) {
        const int64_t V = First + (100 / D) * (Any(Random) / (100 / D));
        if (V > -(int64_t{1} << 31) && V < (int64_t{1} << 31)) Values.insert(Values.end(), {V, -V});
      }
    }
    int Mismatches = 0;
    for (int64_t V : Values)
      if (AmplifySample(V, G) != Literal(V, G) && ++Mismatches <= 3)
        ADD_FAILURE() << "v=" << V << " gain=" << G << ": " << AmplifySample(V, G) << " vs " << Literal(V, G);
    EXPECT_EQ(Mismatches, 0) << "gain " << G;
  }
}

// ApplyGainWide against the formula, block by block, for gains of both of
// its vector passes (the split one up to 12799 for 24-bit samples, the
// double one above and for 32-bit samples), with their ties.
TEST(GainfluxAmplify, ApplyGainWideEqualsTheExtendedFormulaBelowTheClipLevel) {
  std::mt19937_64 Random(24);
  for (int Bits : {8, 24, 32}) {
    const int64_t Top = (int64_t{1} << (Bits - 1)) - 1;
    const int64_t Clip = static_cast<int64_t>(static_cast<long double>(Top) / 100 * 99);
    for (int64_t G : {1, 3, 50, 99, 100, 101, 105, 150, 333, 1000, 12799, 12800, 12850, 65537, 100000}) {
      TGainfluxApp App;
      BeginAtGain(App, Bits, G);
      // Values whose results stay clear of the clip level.
      const int64_t Limit = std::min(Top, (Clip - 2) * 100 / G);
      std::uniform_int_distribution<int64_t> Any(-Limit, Limit);
      TValues In, Want;
      while (In.size() < 128 * 40) {
        const int64_t V = Any(Random);
        if (std::llabs(Literal(V, G)) >= Clip - 1) continue;
        In.push_back(V);
        Want.push_back(Literal(V, G));
      }
      TValues Got;
      for (size_t At = 0; At < In.size(); At += 128) {
        const TValues Block = Amplify(App, Bits, TValues(In.begin() + static_cast<long>(At), In.begin() + static_cast<long>(At + 128)));
        Got.insert(Got.end(), Block.begin(), Block.end());
      }
      EXPECT_EQ(Got, Want) << Bits << "-bit, gain " << G;
      EXPECT_EQ(App.AmpLevel(), G);
    }
  }
}

TEST(GainfluxClipGuard, EqualsTheLiteralLoopAndEndsAtZeroWhenAStepOvershoots) {
  auto LiteralGuard = [](int64_t P, int64_t L, int64_t D) {
    while (std::llabs(Literal(P, L)) >= 32439) L = std::max<int64_t>(L - D, 0);
    return L;
  };
  const struct {
    int64_t Peak, Level, Step;
  } Cases[] = {{32767, 99, 1},   {32767, 100, 1},   {32768, 1000, 7},  {16384, 400, 3}, {20000, 5000, 10},
               {1, 10000, 1},    {0, 10000, 5},     {32767, 60, 1},    {30000, 111, 13}, {32767, -50, 1},
               {32767, 500, 499}, {32767, 99, 1000}, {12000, 25000, 4}, {32768, 33, 33}, {32767, 200, 100}};
  for (const auto& C : Cases)
    EXPECT_EQ(ClipGuard(C.Peak, C.Level, C.Step, 32439), LiteralGuard(C.Peak, C.Level, C.Step))
        << C.Peak << " " << C.Level << " " << C.Step;
  // Too long for the literal loop; 327.67 * 98 = 32111.66 is the last fit,
  // 163.84 * 197 = 32276.48 likewise.
  EXPECT_EQ(ClipGuard(32767, 2147483747, 1, 32439), 98);
  EXPECT_EQ(ClipGuard(16384, 2147483752, 1, 32439), 197);
  EXPECT_EQ(ClipGuard(16384, 2147483752, 2, 32439), 196);
  // A step past the range of fitting gains lands on 0 instead of running
  // into ever larger negative gains.
  EXPECT_EQ(ClipGuard(32767, -2147483547, 2147483647, 32439), 0);
  EXPECT_EQ(ClipGuard(32767, 99, 2147483647, 32439), 0);
}

TEST(GainfluxBeginFile, DerivesThePerFileValuesInExtendedPrecision) {
  const struct {
    TWaveFormat F;
    double Rate;
    int64_t Clip, Step, Peak, Target, Mute;
  } Cases[] = {
      {Format(2, 44100, 16), 0.01, 32439, 441, 31128, 29490, 327},
      {Format(1, 8000, 8), 0.01, 125, 80, 120, 114, 1},
      {Format(2, 48000, 24), 0.01, 8304720, 480, 7969176, 7549746, 83886},
      {Format(2, 96000, 32), 0.01, 2126008810, 960, 2040109464, 1932735282, 21474836},
      {Format(1, 44100, 16), 120, 32439, 5292000, 31128, 29490, 327},
      // Values computed with 64-bit significands, rounding to nearest even.
      {Format(1, 4294967295u, 64), 2147483647, 9131138316486228049, 9223372030412324865, 8762203435012037016,
       8301034833169298226, 92233720368547758},
  };
  for (const auto& C : Cases) {
    TGainfluxApp App;
    App.SetAmpRate(C.Rate);
    App.BeginFile(C.F);
    EXPECT_EQ(App.State().ClipLevel, C.Clip) << C.F.BitsPerSample;
    EXPECT_EQ(App.StepFrames(), C.Step) << C.F.BitsPerSample;
    EXPECT_EQ(App.PeakLimit(), C.Peak) << C.F.BitsPerSample;
    EXPECT_EQ(App.State().TargetLevel, C.Target) << C.F.BitsPerSample;
    EXPECT_EQ(App.State().MuteLevel, C.Mute) << C.F.BitsPerSample;
    EXPECT_EQ(App.AmpLevel(), 100);
  }
  TGainfluxApp App;
  EXPECT_THROW(App.BeginFile(Format(1, 44100, 72)), std::runtime_error);
  EXPECT_EQ(samplecodec::Trunc(1e30L), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(samplecodec::Trunc(-2.9L), -2);
}

TEST(GainfluxSwitches, BoundsFollowTheOtherSettingsAndTheFileAdjustsThem) {
  TGainfluxApp App;
  App.HighSwitch(App, "h", false, "70");
  App.PeakSwitch(App, "p", false, "80");
  App.RateSwitch(App, "r", false, "2m");
  App.MaxSwitch(App, "m", false, "500");
  App.MinSwitch(App, "n", false, "499");
  App.UpSwitch(App, "u", false, "$10");
  EXPECT_EQ(App.AmpHigh(), 70);
  EXPECT_EQ(App.AmpPeak(), 80);
  EXPECT_EQ(App.AmpRate(), 120);
  EXPECT_EQ(App.VolMax(), 500);
  EXPECT_EQ(App.VolMin(), 499);
  EXPECT_EQ(App.AmpStepUp(), 16);

  TGainfluxApp Raised;
  Raised.HighSwitch(Raised, "high", true, "97");
  EXPECT_EQ(Raised.AmpPeak(), 95);
  Raised.AdjustSettings();
  EXPECT_EQ(Raised.AmpPeak(), 97);
  // A muting level above the target (only reachable by setting it directly)
  // lifts the target and with it the peak limit.
  Raised.SetAmpLow(99);
  Raised.AdjustSettings();
  EXPECT_EQ(Raised.AmpHigh(), 99);
  EXPECT_EQ(Raised.AmpPeak(), 99);
}

TEST(GainfluxScan, TheWindowClosesAtTheFirstCrossingAfterTheMinimumLength) {
  // 441 frames at 44100 Hz. The crossing at frame 300 comes too early; the
  // one at frame 450 closes the window inside the fourth chunk.
  std::vector<int16_t> Mono(700, 1000);
  for (int I = 300; I < 450; ++I) Mono[I] = -1000;
  TGainfluxApp App;
  App.BeginFile(Format(1, 44100, 16));
  EXPECT_FALSE(TPeer::ScanChunk(App, Mono.data(), 128));
  EXPECT_FALSE(TPeer::ScanChunk(App, Mono.data() + 128, 128));
  EXPECT_FALSE(TPeer::ScanChunk(App, Mono.data() + 256, 128));
  EXPECT_EQ(App.State().Pending, 384);
  EXPECT_EQ(App.State().WindowPeak, 1000);
  EXPECT_TRUE(TPeer::ScanChunk(App, Mono.data() + 384, 128));
  EXPECT_EQ(App.State().Pending, 451);
  EXPECT_EQ(App.State().PrevSample, 1000);
  EXPECT_EQ(App.State().WindowPeak, 0);
  EXPECT_EQ(App.AmpLevel(), 105);  // 1000 is below the target: one step up

  // The window is read again from frame 0 and the scan goes on at 451.
  TTempDir Dir;
  std::vector<int> Values(Mono.begin(), Mono.end());
  WriteFile(Dir / "in.wav", MakeWave({1, 1, 44100, 16, 0}, Samples16(Values)));
  TWaveIO Input(TestContext(), Dir / "in.wav");
  TWaveWriter Output(TestContext(), Dir / "out.wav", Input.Format(), Input.DataSize());
  App.FlushWindow(Input, Output);
  EXPECT_EQ(App.State().WritePos, 451);
  EXPECT_EQ(App.State().ScanPos, 451);
  EXPECT_EQ(App.State().Remaining, 700 - 451);
  EXPECT_EQ(App.State().Pending, 0);
  Output.Close();
  std::vector<int> Expected(451, 1050);
  for (int I = 300; I < 450; ++I) Expected[I] = -1050;
  EXPECT_EQ(ReadFile(Dir / "out.wav"), MakeWave({1, 1, 44100, 16, 0}, Samples16(Expected)));
}

TEST(GainfluxAdjust, OneWindowFromGain100) {
  // With rate 0 a negative first sample is a window of its own.
  const struct {
    int16_t Peak;
    int64_t VolMin, VolMax, Gain, Saved;
  } Cases[] = {
      {-32767, 0, 10000, 98, 0},   // above the peak limit, then cut to 98 by the clip guard
      {-16384, 0, 10000, 105, 0},  // below the target: one step up
      {-29490, 0, 10000, 100, 0},  // exactly at the target: hold
      {-31128, 0, 10000, 100, 0},  // at the peak limit: hold
      {-31129, 0, 10000, 99, 0},   // just above the peak limit: one step down
      {-326, 0, 10000, 99, 100},   // below the muting level: down, 100 remembered
      {-327, 0, 10000, 105, 0},    // at the muting level: not quiet
      {-20000, 200, 10000, 200, 0},  // VolMin wins over the step
      {-1000, 0, 103, 103, 0},       // VolMax caps it
  };
  for (const auto& C : Cases) {
    TGainfluxApp App;
    App.SetAmpRate(0);
    App.SetVolMin(C.VolMin);
    App.SetVolMax(C.VolMax);
    App.BeginFile(Format(1, 44100, 16));
    EXPECT_EQ(GainsAfterWindows(App, {C.Peak}), std::vector<int64_t>{C.Gain}) << C.Peak;
    EXPECT_EQ(App.SavedLevel(), C.Saved) << C.Peak;
  }
}

TEST(GainfluxAdjust, QuietWindowsFadeAndTheRememberedGainReturns) {
  TGainfluxApp App;
  App.SetAmpRate(0);
  App.SetVolMin(97);
  App.BeginFile(Format(1, 44100, 16));
  // Zeros: every one crosses. The fade stops at VolMin.
  EXPECT_EQ(GainsAfterWindows(App, {0, 0, 0, 0}), (std::vector<int64_t>{99, 98, 97, 97}));
  EXPECT_EQ(App.SavedLevel(), 100);
  // -30200 at the faded gain 97 gives 29294, below the target, so the
  // restored 100 rises to 105 (at gain 100 it would have held).
  EXPECT_EQ(GainsAfterWindows(App, {-30200}), std::vector<int64_t>{105});
  EXPECT_EQ(App.SavedLevel(), 0);
  // A new file forgets both the gain and anything remembered.
  EXPECT_EQ(GainsAfterWindows(App, {300}), std::vector<int64_t>{104});
  EXPECT_EQ(App.SavedLevel(), 105);
  App.BeginFile(Format(1, 44100, 16));
  EXPECT_EQ(App.SavedLevel(), 0);
  EXPECT_EQ(GainsAfterWindows(App, {-16384}), std::vector<int64_t>{105});
}

TEST(GainfluxApply, OverloadsAreReportedPerTryAndLowerTheGain) {
  const struct {
    int Bits;
    int64_t StepDn;
    TValues In, Out;
    const char* Lines;
  } Cases[] = {
      // Gain 300 (forced by VolMin): 10813 lands exactly on the clip level
      // (reported, kept); 20000 gives 40000 at gain 200, kept at 100.
      {16, 100, {10813, 20000, 5, -5}, {32439, 20000, 5, -5}, "Overload 0 10813 32439\nOverload 1 20000 40000\n"},
      // Exactly on the negative clip level: reported, kept, gain 200 after.
      {16, 100, {-10813, -5}, {-32439, -10}, "Overload 0 -10813 -32439\n"},
      // A step past every fitting gain stops at gain 0.
      {16, 2147483647, {20000, 7}, {0, 0}, "Overload 0 20000 60000\n"},
      // The clip levels of the other widths: 125, 8304720, 2126008810. The
      // tries of a 32-bit sample go beyond 32 bits.
      {8, 100, {42, 127, -3}, {84, 0, 0}, "Overload 0 42 126\nOverload 1 127 254\nOverload 1 127 127\n"},
      {24, 100, {2768240, 8388607, -3}, {8304720, 0, 0},
       "Overload 0 2768240 8304720\nOverload 1 8388607 16777214\nOverload 1 8388607 8388607\n"},
      {32, 100, {2000000000, 5, -2147483648}, {2000000000, 5, 0},
       "Overload 0 2000000000 6000000000\nOverload 0 2000000000 4000000000\nOverload 2 -2147483648 -2147483648\n"},
  };
  for (const auto& C : Cases) {
    TGainfluxApp App;
    App.SetAmpStepDn(C.StepDn);
    BeginAtGain(App, C.Bits, 300);
    std::ostringstream Out, Err;
    App.SetStreams(Out, Err);
    EXPECT_EQ(Amplify(App, C.Bits, C.In), C.Out) << C.Bits;
    EXPECT_EQ(Out.str(), C.Lines) << C.Bits;
  }
}

TEST(GainfluxScan, OtherWidthsAreNeitherCountedNorChanged) {
  TGainfluxApp App;
  App.SetAmpRate(0);
  App.BeginFile(Format(1, 44100, 24));
  std::vector<int16_t> Words = {0, 0, -5, 7};
  EXPECT_FALSE(TPeer::ScanChunk(App, Words.data(), 2));
  EXPECT_EQ(App.State().Pending, 0);
  TPeer::ApplyGain(App, Words.data(), 2);
  EXPECT_EQ(Words, (std::vector<int16_t>{0, 0, -5, 7}));
}

}  // namespace
