// SPDX-License-Identifier: Apache-2.0
// The parts of the loudness target: the weights of the channels from a
// channel mask (and the meter taking them), the switch values, the gain on
// stored samples, and the step on an output's data where its loudness is
// not defined or the samples are too coarse for the target. The step on
// real recordings, against ffmpeg, is in tests/LoudnessTarget_test.cpp.
#include "LoudnessTarget.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ChannelWeights.h"
#include "Loudness.h"
#include "TestSupport.h"
#include "WaveReader.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(ChannelWeightsTest, FollowTheSpeakersOfTheMask) {
  struct TCase {
    const char* Name;
    uint32_t Mask;
    unsigned Channels;
    std::vector<double> Weights;
  };
  const TCase Cases[] = {
      {"no mask: the meter's own", 0, 6, {}},
      {"5.1", 0x3F, 6, {1, 1, 1, 0, 1.41, 1.41}},
      {"5.1 with side surrounds", 0x60F, 6, {1, 1, 1, 0, 1.41, 1.41}},
      // The effects channel third, where the meter's own weights would
      // count a centre.
      {"front pair, effects, back pair", 0x3B, 5, {1, 1, 0, 1.41, 1.41}},
      {"7.1", 0x63F, 8, {1, 1, 1, 0, 1.41, 1.41, 1.41, 1.41}},
      {"centre alone", 0x4, 1, {1}},
      {"back centre", 0x103, 3, {1, 1, 1.41}},
      {"channels beyond the named speakers count once", 0x3, 4, {1, 1, 1, 1}},
      {"speakers beyond the channels are left", 0x3F, 2, {1, 1}},
      {"top speakers count once", 0x1000 | 0x8000, 2, {1, 1}},
  };
  for (const TCase& C : Cases) EXPECT_EQ(ChannelWeights(C.Mask, C.Channels), C.Weights) << C.Name;
}

TEST(ChannelWeightsTest, ComeFromTheExtensibleHeader) {
  // Six channels of 16 bits, WAVE_FORMAT_EXTENSIBLE with the 5.1 mask,
  // and the same samples under a plain header.
  TBytes Ext = FormatBlock({.FormatTag = 65534, .Channels = 6, .SamplesPerSec = 48000, .Bits = 16});
  const TBytes Tail = {22, 0, 16, 0, 0x3F, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  Ext.insert(Ext.end(), Tail.begin(), Tail.end());
  const TBytes Data = Samples16(std::vector<int>(60, 100));
  TTempDir Dir;
  WriteFile(Dir / "ext.wav", Riff(Cat({Chunk("fmt ", Ext), Chunk("data", Data)})));
  WriteFile(Dir / "plain.wav", MakeWave({1, 6, 48000, 16, 0}, Data));
  TWaveIO Extensible(TestContext(), Dir / "ext.wav");
  EXPECT_EQ(Extensible.Header().ChannelMask, 0x3Fu);
  EXPECT_EQ(Extensible.Format().FormatTag, 1);
  EXPECT_EQ(ChannelWeights(Extensible), (std::vector<double>{1, 1, 1, 0, 1.41, 1.41}));
  TWaveIO Plain(TestContext(), Dir / "plain.wav");
  EXPECT_EQ(Plain.Header().ChannelMask, 0u);
  EXPECT_TRUE(ChannelWeights(Plain).empty());
}

TEST(ChannelWeightsTest, TheMeterWeighsTheChannelsAsTold) {
  // A 1 kHz tone at -20 dBFS on both channels of a stereo recording: -20
  // LUFS with both counted once, 3 LU less with one left out, and with one
  // a surround 10 log10(2.41) above a single channel.
  const unsigned long Rate = 48000;
  std::vector<double> Samples;
  for (int64_t F = 0; F < 5 * static_cast<int64_t>(Rate); ++F) {
    const double X = 0.1 * std::sin(2 * kPi * 1000 * static_cast<double>(F) / Rate);
    Samples.push_back(X);
    Samples.push_back(X);
  }
  struct TCase {
    std::vector<double> Weights;
    double Lufs;
  };
  const TCase Cases[] = {{{}, -20.0}, {{1, 1}, -20.0}, {{1, 0}, -23.0}, {{0, 1.41}, -21.5}, {{1, 1.41}, -19.18}};
  for (const TCase& C : Cases) {
    TLoudnessMeter Meter(2, Rate, C.Weights);
    Meter.Add(Samples.data(), Samples.size() / 2);
    const TLoudness L = Meter.Result();
    ASSERT_TRUE(L.Integrated.has_value());
    EXPECT_NEAR(*L.Integrated, C.Lufs, 0.05) << ::testing::PrintToString(C.Weights);
  }
}

TEST(LoudnessTargetSwitchTest, TakesNamesAndTenthsWithinTheRanges) {
  struct TCase {
    const char* Text;
    bool Valid;
    double Value;
  };
  const TCase Loudness[] = {
      {"podcast", true, -16}, {"broadcast", true, -23}, {"streaming", true, -14}, {"-16", true, -16},
      {"-70", true, -70},     {"-5", true, -5},         {"-16.5", true, -16.5},   {"-23.0", true, -23},
      {"-70.1", false, 0},    {"-4.9", false, 0},       {"-16.25", false, 0},     {"Podcast", false, 0},
      {"", false, 0},         {"-16,5", false, 0},      {"16", false, 0},         {"-16 LUFS", false, 0},
  };
  for (const TCase& C : Loudness) {
    double V = 0;
    EXPECT_EQ(ParseLoudnessTarget(C.Text, V), C.Valid) << C.Text;
    if (C.Valid) {
      EXPECT_EQ(V, C.Value) << C.Text;
    }
  }
  const TCase Ceiling[] = {
      {"-1", true, -1},  {"0", true, 0},     {"-9", true, -9},    {"-0.5", true, -0.5},  {"-0", true, 0},
      {"0.1", false, 0}, {"-9.1", false, 0}, {"-1.25", false, 0}, {"podcast", false, 0}, {"", false, 0},
  };
  for (const TCase& C : Ceiling) {
    double V = 99;
    EXPECT_EQ(ParseTruePeakCeiling(C.Text, V), C.Valid) << C.Text;
    if (C.Valid) {
      EXPECT_EQ(V, C.Value) << C.Text;
      if (V == 0) {
        EXPECT_FALSE(std::signbit(V)) << C.Text << " gives -0";
      }
    }
  }
}

TBytes Stored(int Bytes, const std::vector<int64_t>& Values) {
  TBytes B;
  for (int64_t V : Values) PutLE(B, static_cast<uint64_t>(Bytes == 1 ? V + 128 : V), Bytes);
  return B;
}

TEST(ApplyGainTest, RoundsIntegersToNearestTiesToEvenWithinTheirRange) {
  struct TCase {
    const char* Name;
    int Bytes;
    double Gain;
    std::vector<int64_t> In, Out;
  };
  const int64_t Max32 = 2147483647, Max64 = INT64_MAX;
  const TCase Cases[] = {
      {"16-bit halves go to even", 2, 0.5, {1, 3, 5, 7, -1, -3, -5, -7}, {0, 2, 2, 4, 0, -2, -2, -4}},
      {"16-bit to nearest", 2, 1.1, {10, 14, -14, 1000}, {11, 15, -15, 1100}},
      {"16-bit held at the ends", 2, 2, {20000, -20000, 16384, -16384}, {32767, -32768, 32767, -32768}},
      {"8-bit, 0 at 128", 1, 0.5, {3, -3, 127, -128}, {2, -2, 64, -64}},
      {"8-bit held", 1, 3, {100, -100}, {127, -128}},
      {"24-bit", 3, 0.5, {5, 8388607, -8388608}, {2, 4194304, -4194304}},
      {"24-bit held", 3, 1.5, {8388607, -8388608, 4}, {8388607, -8388608, 6}},
      {"32-bit", 4, 0.5, {Max32, -Max32 - 1, 3}, {1073741824, -1073741824, 2}},
      {"32-bit held", 4, 1.01, {Max32, -Max32 - 1}, {Max32, -Max32 - 1}},
      {"64-bit", 8, 0.25, {Max64 - 1, 6}, {2305843009213693952, 2}},
  };
  for (const TCase& C : Cases) {
    TBytes Data = Stored(C.Bytes, C.In);
    const uint16_t Bits = static_cast<uint16_t>(8 * C.Bytes);
    ApplyGain(Data.data(), static_cast<int64_t>(C.In.size()), TWaveFormat{1, 1, 48000, 0, 0, Bits}, C.Gain);
    EXPECT_EQ(Data, Stored(C.Bytes, C.Out)) << C.Name;
  }
}

TEST(ApplyGainTest, MultipliesFloatsInTheirOwnType) {
  // The gain 1 + 2^-24 + 2^-30 is 1 + 2^-23 as a float. 1.5 times that
  // float lies halfway between two floats and goes to the even one, 1.5 +
  // 2^-22; the product in double, rounded to float, would be 1.5 + 2^-23.
  const double Gain = 1 + std::ldexp(1.0, -24) + std::ldexp(1.0, -30);
  const float In32[] = {1.5f, -0.5f, 0.0f};
  TBytes Data32(sizeof In32);
  std::memcpy(Data32.data(), In32, sizeof In32);
  ApplyGain(Data32.data(), 3, TWaveFormat{3, 1, 48000, 0, 0, 32}, Gain);
  float Out32[3];
  std::memcpy(Out32, Data32.data(), sizeof Out32);
  EXPECT_EQ(Out32[0], 1.5f + std::ldexp(1.0f, -22));
  EXPECT_EQ(Out32[1], -0.5f - std::ldexp(1.0f, -24));
  EXPECT_EQ(Out32[2], 0.0f);
  // Beyond full scale, float samples are not held.
  const double In64[] = {0.75, 1.5};
  TBytes Data64(sizeof In64);
  std::memcpy(Data64.data(), In64, sizeof In64);
  ApplyGain(Data64.data(), 2, TWaveFormat{3, 1, 48000, 0, 0, 64}, 2);
  double Out64[2];
  std::memcpy(Out64, Data64.data(), sizeof Out64);
  EXPECT_EQ(Out64[0], 1.5);
  EXPECT_EQ(Out64[1], 3.0);
}

// An unnamed scratch file holding a header-sized gap and then Data.
struct TDataFile {
  explicit TDataFile(const TBytes& Data) {
    Fd = open(Dir.Path().c_str(), O_TMPFILE | O_RDWR, 0600);
    if (Fd < 0) {
      Fd = open((Dir / "data").c_str(), O_CREAT | O_RDWR, 0600);
    }
    const TBytes Gap(44, 0xEE);
    EXPECT_EQ(pwrite(Fd, Gap.data(), Gap.size(), 0), 44);
    EXPECT_EQ(pwrite(Fd, Data.data(), Data.size(), 44), static_cast<ssize_t>(Data.size()));
  }
  ~TDataFile() { close(Fd); }
  TBytes Read(size_t Count) const {
    TBytes B(Count);
    EXPECT_EQ(pread(Fd, B.data(), Count, 44), static_cast<ssize_t>(Count));
    return B;
  }
  TTempDir Dir;
  int Fd = -1;
};

TEST(BringToTargetTest, KeepsWhatHasNoLoudness) {
  using TKind = TTargetOutcome::TKind;
  std::vector<int> Quiet;
  for (int F = 0; F < 14400; ++F) Quiet.push_back(F % 2 == 0 ? 3000 : -3000);  // 0.3 s of mono at 48 kHz
  struct TCase {
    const char* Name;
    TBytes Data;
    TKind Kind;
  };
  const TCase Cases[] = {
      {"silence", Samples16(std::vector<int>(96000, 0)), TKind::NotDefined},
      {"less than 0.4 s", Samples16(Quiet), TKind::NotDefined},
      {"no samples", {}, TKind::NotDefined},
  };
  for (const TCase& C : Cases) {
    TDataFile File(C.Data);
    const TTargetOutcome O = BringToTarget(File.Fd, "out.wav", 44, static_cast<int64_t>(C.Data.size()),
                                           TWaveFormat{1, 1, 48000, 96000, 2, 16}, {}, -16, -1);
    EXPECT_EQ(O.Kind, C.Kind) << C.Name;
    EXPECT_FALSE(O.Reached.has_value()) << C.Name;
    EXPECT_EQ(File.Read(C.Data.size()), C.Data) << C.Name;
  }
  // 65 channels: more than the meter takes.
  const TBytes Many = Samples16(std::vector<int>(65 * 48000, 1000));
  TDataFile File(Many);
  const TTargetOutcome O = BringToTarget(File.Fd, "out.wav", 44, static_cast<int64_t>(Many.size()),
                                         TWaveFormat{1, 65, 48000, 0, 130, 16}, {}, -16, -1);
  EXPECT_EQ(O.Kind, TKind::NotMeasurable);
  EXPECT_EQ(File.Read(Many.size()), Many);
}

TEST(BringToTargetTest, SaysWhereTheStepsOfTheSamplesAreTooCoarse) {
  // An 8-bit tone at -10 dBFS taken down to -70 LUFS: a few steps of 8 bits
  // cannot draw it at that level.
  TBytes Data;
  for (int F = 0; F < 48000 * 3; ++F)
    Data.push_back(static_cast<unsigned char>(128 + std::lround(40 * std::sin(2 * kPi * 440 * F / 48000.0))));
  TDataFile File(Data);
  const TTargetOutcome O = BringToTarget(File.Fd, "out.wav", 44, static_cast<int64_t>(Data.size()),
                                         TWaveFormat{1, 1, 48000, 48000, 1, 8}, {}, -70, -1);
  EXPECT_EQ(O.Kind, TTargetOutcome::TKind::Coarse);
  if (O.Reached) {
    EXPECT_GT(std::fabs(*O.Reached + 70), 0.1);
  }
}

}  // namespace
