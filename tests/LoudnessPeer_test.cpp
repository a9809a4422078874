// SPDX-License-Identifier: Apache-2.0
// The report's integrated loudness and true peak of varied recordings
// against ffmpeg's meter (the ebur128 filter with peak=true), an
// implementation of its own: within 0.1 LU and 0.2 dB. Skipped without
// ffmpeg.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "LanesplitApp.h"
#include "Signals.h"
#include "TestSupport.h"

using nlohmann::json;

namespace {

struct TRecording {
  const char* Name;
  uint16_t Channels;
  uint32_t Rate;
  uint16_t Bits;  // 16 or 24 integer, 32 float
  double Seconds;
  // Sample of frame F, channel C, in full scale 1.
  std::function<double(int64_t F, int C)> Signal;
};

TBytes Encode(const TRecording& R) {
  const TBytes Data = EncodeSignal(static_cast<int64_t>(R.Seconds * R.Rate), R.Channels, R.Bits, R.Signal);
  return MakeWave({static_cast<uint16_t>(R.Bits == 32 ? 3 : 1), R.Channels, R.Rate, R.Bits, 0}, Data);
}

std::vector<TRecording> Recordings() {
  auto Speech = std::make_shared<TNoise>(1);
  auto Hiss = std::make_shared<TNoise>(2);
  auto Low = std::make_shared<double>(0);
  auto Band = std::make_shared<std::vector<double>>(8, 0.0);
  return {
      // Noise shaped toward the voice band, in syllables of a quarter
      // second with pauses between phrases.
      {"speech-like, mono 48 kHz", 1, 48000, 16, 20,
       [=](int64_t F, int) {
         const double T = Time(F, 48000);
         *Low += 0.2 * ((*Speech)() - *Low);
         const double Syllable = std::max(0.0, std::sin(2 * kPi * 4 * T));
         const bool Pause = std::fmod(T, 3.0) > 2.2;
         return Pause ? 0.0 : 0.8 * Syllable * Syllable * *Low;
       }},
      {"tones, stereo 44.1 kHz", 2, 44100, 16, 10,
       [](int64_t F, int C) {
         const double T = Time(F, 44100);
         return 0.12 * std::sin(2 * kPi * 1000 * T) + 0.05 * std::sin(2 * kPi * 100 * T + C);
       }},
      // Noise with little above 5 kHz, as recordings have. Near the
      // Nyquist frequency 4-times oversampling (libebur128) reads true
      // peaks lower than ffmpeg's resampling to 192 kHz, by up to the
      // 0.7 dB that BS.1770 allows for it.
      {"noise, stereo 24-bit", 2, 44100, 24, 10,
       [=](int64_t F, int C) {
         double X = (*Hiss)();
         for (int K = 0; K < 4; ++K) X = (*Band)[4 * C + K] += 0.5 * (X - (*Band)[4 * C + K]);
         return 0.8 * X * Fade(F, 44100, 10);
       }},
      {"quiet tone, mono", 1, 48000, 16, 10,
       [](int64_t F, int) { return 0.00316 * std::sin(2 * kPi * 440 * Time(F, 48000)); }},
      // A quarter-rate sine at 45 degrees: its samples lie at -1 dBFS, its
      // peaks 3 dB above them, over full scale.
      {"loud, peaks between samples", 2, 44100, 16, 10,
       [](int64_t F, int) {
         return 1.2589 * std::sin(kPi / 2 * static_cast<double>(F) + kPi / 4) * Fade(F, 44100, 10);
       }},
      {"music-like, swelling", 2, 44100, 16, 15,
       [](int64_t F, int C) {
         const double T = Time(F, 44100);
         const double Env = 0.5 + 0.45 * std::sin(2 * kPi * T / 7);
         return Env * (0.4 * std::sin(2 * kPi * 220 * T) + 0.25 * std::sin(2 * kPi * 330 * T + C) +
                       0.15 * std::sin(2 * kPi * 110 * T));
       }},
      {"float, 96 kHz", 2, 96000, 32, 8,
       [](int64_t F, int C) {
         const double T = Time(F, 96000);
         return 0.3 * std::sin(2 * kPi * 300 * T) + 0.2 * std::sin(2 * kPi * 3000 * T + C);
       }},
  };
}

// The last value of Key in ffmpeg's printed metadata.
double LastValue(const std::string& Meta, const std::string& Key) {
  const size_t At = Meta.rfind(Key + "=");
  if (At == std::string::npos) return NAN;
  return std::stod(Meta.substr(At + Key.size() + 1));
}

TEST(LoudnessPeer, AgreesWithFfmpeg) {
  TTempDir Dir;
  for (const TRecording& R : Recordings()) {
    SCOPED_TRACE(R.Name);
    WriteFile(Dir / "in.wav", Encode(R));
    const TRunResult Ff =
        RunProgram("/bin/sh",
                   {"-c",
                    "command -v ffmpeg >/dev/null || exit 127; exec ffmpeg -nostdin -nostats -hide_banner -i in.wav "
                    "-af ebur128=peak=true:metadata=1,ametadata=print:file=meta.txt -f null -"},
                   Dir.Path());
    if (Ff.Status == 127) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_EQ(Ff.Status, 0) << Ff.Err;
    const TBytes MetaBytes = ReadFile(Dir / "meta.txt");
    const std::string Meta(MetaBytes.begin(), MetaBytes.end());
    const double Integrated = LastValue(Meta, "lavfi.r128.I");
    // The true peak: linear to 0.001 in the metadata, in dB to 0.1 in the
    // summary; the finer of the two.
    const double Linear = LastValue(Meta, "lavfi.r128.true_peak");
    const size_t Summary = Ff.Err.find("True peak:");
    const size_t Peak = Ff.Err.find("Peak:", Summary + 10);
    ASSERT_TRUE(Summary != std::string::npos && Peak != std::string::npos) << Ff.Err;
    const double TruePeak = Linear >= 0.1 ? 20 * std::log10(Linear) : std::stod(Ff.Err.substr(Peak + 5));

    RunTool(LanesplitMain, "lanesplit", {"--dry-run", "--report", "r.jsonl", "in.wav"}, Dir.Path());
    const TBytes Report = ReadFile(Dir / "r.jsonl");
    std::istringstream Lines(std::string(Report.begin(), Report.end()));
    std::string Line;
    std::getline(Lines, Line);
    std::getline(Lines, Line);
    const json Loudness = json::parse(Line)["input"]["loudness"];
    ASSERT_TRUE(Loudness["integrated"].is_number()) << Line;
    EXPECT_NEAR(Loudness["integrated"].get<double>(), Integrated, 0.1);
    EXPECT_NEAR(Loudness["true_peak"].get<double>(), TruePeak, 0.2);
  }
}

}  // namespace
