// SPDX-License-Identifier: Apache-2.0
// --loudness and --true-peak of gainflux and clarifon, end to end: varied
// recordings brought to a target, the outputs measured by the report and
// by ffmpeg's meter (the ebur128 filter with peak=true), each output one
// constant gain of the output without the switch; the notes, the report's
// target, the command line and --jobs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ClarifonApp.h"
#include "GainfluxApp.h"
#include "LanesplitApp.h"
#include "Signals.h"
#include "TestSupport.h"

using nlohmann::json;

namespace {

struct TRecording {
  const char* Name;
  uint16_t Channels;
  uint32_t Rate;
  uint16_t Bits;             // 16 or 24 integer, 32 float
  uint32_t Mask;             // an extensible header's channel mask; 0 for a plain header
  const char* FfmpegLayout;  // how ffmpeg is told the speakers of the mask
  double Seconds;
  std::function<double(int64_t F, int C)> Signal;  // full scale 1
  bool Gainflux;                                   // else clarifon
  std::vector<std::string> Switches;               // of the tool
  double Target;
  bool Held;  // the ceiling holds the output under the target
};

TBytes Encode(const TRecording& R) {
  const TBytes Data = EncodeSignal(static_cast<int64_t>(R.Seconds * R.Rate), R.Channels, R.Bits, R.Signal);
  const uint16_t Tag = R.Bits == 32 ? 3 : 1;
  if (R.Mask == 0) return MakeWave({Tag, R.Channels, R.Rate, R.Bits, 0}, Data);
  // WAVE_FORMAT_EXTENSIBLE: cbSize 22, valid bits, the mask, the GUID.
  TBytes Fmt = FormatBlock({65534, R.Channels, R.Rate, R.Bits, 0});
  PutLE(Fmt, 22, 2);
  PutLE(Fmt, R.Bits, 2);
  PutLE(Fmt, R.Mask, 4);
  const TBytes Guid = {static_cast<unsigned char>(Tag), 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  Fmt.insert(Fmt.end(), Guid.begin(), Guid.end());
  return Riff(Cat({Chunk("fmt ", Fmt), Chunk("data", Data)}));
}

// Noise with little above a few kHz, as recordings have (ffmpeg's true peak
// reads higher than the meter's near the Nyquist frequency).
std::function<double(int64_t, int)> SoftNoise(uint32_t Seed, int Channels, double Level, uint32_t Rate,
                                              double Seconds) {
  auto Noise = std::make_shared<TNoise>(Seed);
  auto Band = std::make_shared<std::vector<double>>(4 * Channels, 0.0);
  return [=](int64_t F, int C) {
    double X = (*Noise)();
    for (int K = 0; K < 4; ++K) X = (*Band)[4 * C + K] += 0.5 * (X - (*Band)[4 * C + K]);
    return Level * X * Fade(F, Rate, Seconds);
  };
}

std::vector<TRecording> Recordings() {
  auto Speech = std::make_shared<TNoise>(1);
  auto Low = std::make_shared<double>(0);
  // Pink noise: white noise through Paul Kellet's three-pole filter.
  auto White = std::make_shared<TNoise>(3);
  auto Pink = std::make_shared<std::vector<double>>(6, 0.0);
  auto Surround = SoftNoise(5, 6, 0.3, 48000, 8);
  auto Quad = SoftNoise(6, 5, 0.3, 48000, 8);
  const auto Music = [](int64_t F, int C) {
    const double T = Time(F, 44100);
    const double Env = 0.5 + 0.45 * std::sin(2 * kPi * T / 7);
    return Env *
           (0.4 * std::sin(2 * kPi * 220 * T) + 0.25 * std::sin(2 * kPi * 330 * T + C) +
            0.15 * std::sin(2 * kPi * 110 * T)) *
           Fade(F, 44100, 15);
  };
  return {
      {"music-like, gainflux", 2, 44100, 16, 0, nullptr, 15, Music, true, {}, -16, false},
      // Noise shaped toward the voice band, in syllables with pauses
      // between phrases.
      {"speech-like with pauses, clarifon",
       1,
       48000,
       16,
       0,
       nullptr,
       20,
       [=](int64_t F, int) {
         const double T = Time(F, 48000);
         *Low += 0.2 * ((*Speech)() - *Low);
         const double Syllable = std::max(0.0, std::sin(2 * kPi * 4 * T));
         return std::fmod(T, 3.0) > 2.2 ? 0.0 : 0.8 * Syllable * Syllable * *Low;
       },
       false,
       {},
       -19,
       false},
      {"steady tone, gainflux",
       2,
       48000,
       16,
       0,
       nullptr,
       10,
       [](int64_t F, int) { return 0.03 * std::sin(2 * kPi * 1000 * Time(F, 48000)) * Fade(F, 48000, 10); },
       true,
       {},
       -23,
       false},
      {"pink noise, clarifon",
       2,
       44100,
       16,
       0,
       nullptr,
       10,
       [=](int64_t F, int C) {
         if (C == 1) return (*Pink)[5];  // the same noise on both channels
         std::vector<double>& B = *Pink;
         const double W = (*White)() * 0.1;
         B[0] = 0.99765 * B[0] + W * 0.0990460;
         B[1] = 0.96300 * B[1] + W * 0.2965164;
         B[2] = 0.57000 * B[2] + W * 1.0526913;
         B[5] = (B[0] + B[1] + B[2] + W * 0.1848) * Fade(F, 44100, 10);
         return B[5];
       },
       false,
       {"-s", "0"},
       -20,
       false},
      // Held below unity gain by gainflux, then lifted by some 30 dB.
      {"quiet take, gainflux",
       1,
       48000,
       16,
       0,
       nullptr,
       10,
       [](int64_t F, int) {
         const double T = Time(F, 48000);
         return 0.01 * (0.6 + 0.4 * std::sin(2 * kPi * 0.5 * T)) * std::sin(2 * kPi * 300 * T) * Fade(F, 48000, 10);
       },
       true,
       {"-m", "100"},
       -16,
       false},
      {"24-bit, clarifon",
       2,
       48000,
       24,
       0,
       nullptr,
       10,
       SoftNoise(4, 2, 0.5, 48000, 10),
       false,
       {"--all-widths", "-s", "0"},
       -20,
       false},
      {"float 96 kHz, gainflux",
       2,
       96000,
       32,
       0,
       nullptr,
       8,
       [](int64_t F, int C) {
         const double T = Time(F, 96000);
         return (0.3 * std::sin(2 * kPi * 300 * T) + 0.2 * std::sin(2 * kPi * 3000 * T + C)) * Fade(F, 96000, 8);
       },
       true,
       {"--all-widths"},
       -16,
       false},
      // A loud low effects channel that counts for nothing.
      {"5.1, effects channel by the mask, clarifon",
       6,
       48000,
       16,
       0x3F,
       "FL+FR+FC+LFE+BL+BR",
       8,
       [=](int64_t F, int C) {
         return C == 3 ? 0.9 * std::sin(2 * kPi * 50 * Time(F, 48000)) * Fade(F, 48000, 8) : Surround(F, C);
       },
       false,
       {"-s", "0"},
       -23,
       false},
      // The effects channel third, where the meter's own weights for five
      // channels would count a centre.
      {"front, effects, back pair by the mask, clarifon",
       5,
       48000,
       16,
       0x3B,
       "FL+FR+LFE+BL+BR",
       8,
       [=](int64_t F, int C) {
         return C == 2 ? 0.9 * std::sin(2 * kPi * 50 * Time(F, 48000)) * Fade(F, 48000, 8) : Quad(F, C);
       },
       false,
       {"-s", "0"},
       -23,
       false},
      // Short struck notes far apart: loud peaks, little loudness.
      {"transients, the ceiling holds, clarifon",
       2,
       44100,
       16,
       0,
       nullptr,
       10,
       [](int64_t F, int) {
         const double T = Time(F, 44100);
         const double Since = std::fmod(T, 0.8);
         return 0.9 * std::exp(-Since * 60) * std::sin(2 * kPi * 180 * Since) * Fade(F, 44100, 10);
       },
       false,
       {"-s", "0"},
       -14,
       true},
  };
}

// The file lines of a report.
std::vector<json> FileLines(const std::string& Path) {
  const TBytes B = ReadFile(Path);
  std::istringstream In(std::string(B.begin(), B.end()));
  std::vector<json> Lines;
  for (std::string Line; std::getline(In, Line);) {
    json J = json::parse(Line);
    if (J["type"] == "file") Lines.push_back(J);
  }
  return Lines;
}

struct TFfmpeg {
  bool Ran = false;
  double Integrated = NAN;
  double TruePeak = NAN;
};

double LastValue(const std::string& Meta, const std::string& Key) {
  const size_t At = Meta.rfind(Key + "=");
  if (At == std::string::npos) return NAN;
  return std::stod(Meta.substr(At + Key.size() + 1));
}

// ffmpeg's integrated loudness and true peak (dBTP) of File in Dir, its
// channels placed on Layout when one is given.
TFfmpeg Ffmpeg(const std::string& Dir, const std::string& File, const char* Layout) {
  const std::string Map = Layout != nullptr ? std::string("channelmap=channel_layout=") + Layout + "," : "";
  const TRunResult R = RunProgram(
      "/bin/sh",
      {"-c", "command -v ffmpeg >/dev/null || exit 127; exec ffmpeg -nostdin -nostats -hide_banner -i '" + File +
                 "' -af " + Map + "ebur128=peak=true:metadata=1,ametadata=print:file=meta.txt -f null -"},
      Dir);
  TFfmpeg F;
  if (R.Status == 127) return F;
  EXPECT_EQ(R.Status, 0) << R.Err;
  const TBytes MetaBytes = ReadFile(Dir + "/meta.txt");
  const std::string Meta(MetaBytes.begin(), MetaBytes.end());
  F.Ran = true;
  F.Integrated = LastValue(Meta, "lavfi.r128.I");
  // The true peak: linear to 0.001 in the metadata, in dB to 0.1 in the
  // summary; the finer of the two.
  const double Linear = LastValue(Meta, "lavfi.r128.true_peak");
  const size_t Summary = R.Err.find("True peak:");
  const size_t Peak = R.Err.find("Peak:", Summary + 10);
  F.TruePeak = Linear >= 0.1 || Peak == std::string::npos ? 20 * std::log10(Linear) : std::stod(R.Err.substr(Peak + 5));
  return F;
}

// The samples of a WAVE file, as numbers.
std::vector<double> SamplesOf(const std::string& Path, uint16_t Bits) {
  const TBytes B = DataChunkOf(ReadFile(Path));
  std::vector<double> S;
  const size_t Bytes = Bits / 8;
  for (size_t At = 0; At + Bytes <= B.size(); At += Bytes) {
    uint32_t U = 0;
    for (size_t I = 0; I < Bytes; ++I) U |= uint32_t{B[At + I]} << (8 * I);
    if (Bits == 32)
      S.push_back(std::bit_cast<float>(U));
    else if (Bits == 24)
      S.push_back(static_cast<double>(static_cast<int32_t>(U << 8) >> 8));
    else
      S.push_back(static_cast<int16_t>(U));
  }
  return S;
}

TEST(LoudnessTarget, VariedRecordingsReachTheTargetOrTheCeiling) {
  TTempDir Dir;
  bool FfmpegThere = true;
  std::printf("%-48s %7s %8s %8s %8s %8s %8s %6s\n", "recording", "target", "gain dB", "I ours", "I ffmpeg", "TP ours",
              "TP ffm.", "held");
  for (const TRecording& R : Recordings()) {
    SCOPED_TRACE(R.Name);
    WriteFile(Dir / "in.wav", Encode(R));
    const TToolMain Main = R.Gainflux ? GainfluxMain : ClarifonMain;
    const char* Program = R.Gainflux ? "gainflux" : "clarifon";
    const std::string Out = R.Gainflux ? "waveout-0-damp.wav" : "waveout-0-enh.wav";
    // The output without the switch, then with it.
    std::vector<std::string> Args = R.Switches;
    Args.push_back("in.wav");
    ASSERT_EQ(RunTool(Main, Program, Args, Dir.Path()).Status, 0);
    const std::vector<double> Plain = SamplesOf(Dir / Out, R.Bits);
    char Target[16];
    std::snprintf(Target, sizeof Target, "%g", R.Target);
    Args.insert(Args.begin(), {"--loudness", Target, "--report", "r.jsonl"});
    const TRunResult Run = RunTool(Main, Program, Args, Dir.Path());
    ASSERT_EQ(Run.Status, 0) << Run.Err;
    const json Line = FileLines(Dir / "r.jsonl").at(0);
    const json T = Line["target"];
    ASSERT_TRUE(T.is_object()) << Line.dump();
    EXPECT_EQ(T["loudness"].get<double>(), R.Target);
    EXPECT_EQ(T["true_peak"].get<double>(), -1);
    EXPECT_EQ(T["held_by_true_peak"].get<bool>(), R.Held);
    const double Reached = T["reached"].get<double>();
    const double GainDb = T["gain_db"].get<double>();
    // The report's figures of the delivered output are those it reached.
    const json Loudness = Line["output"]["loudness"];
    EXPECT_EQ(Loudness["integrated"].get<double>(), Reached);
    const double TruePeak = Loudness["true_peak"].get<double>();
    EXPECT_LE(TruePeak, -1.0);
    if (R.Held) {
      EXPECT_LT(Reached, R.Target - 0.1);
      EXPECT_GE(TruePeak, -1.05) << "held by the ceiling, the true peak meets it";
      EXPECT_NE(Run.Err.find("LU under the target: the true peak would pass -1.0 dBTP"), std::string::npos) << Run.Err;
    } else {
      EXPECT_NEAR(Reached, R.Target, 0.1);
      EXPECT_EQ(Run.Err, "");
    }

    // One constant gain over the whole output: each sample is the one
    // without the switch times the same factor, rounded.
    const std::vector<double> Gained = SamplesOf(Dir / Out, R.Bits);
    ASSERT_EQ(Gained.size(), Plain.size());
    long double Cross = 0, Square = 0;
    for (size_t I = 0; I < Plain.size(); ++I) {
      Cross += static_cast<long double>(Plain[I]) * Gained[I];
      Square += static_cast<long double>(Plain[I]) * Plain[I];
    }
    const double Factor = static_cast<double>(Cross / Square);
    double Worst = 0;
    for (size_t I = 0; I < Plain.size(); ++I) {
      const double Off = std::fabs(Gained[I] - Factor * Plain[I]);
      // Integers: half a step of rounding, another where the gain was
      // corrected once, and what the fitted factor is off by.
      Worst = std::max(Worst,
                       R.Bits == 32 ? Off / std::max(std::fabs(Gained[I]), 1e-3) : Off - 1e-5 * std::fabs(Gained[I]));
    }
    EXPECT_LE(Worst, R.Bits == 32 ? 1e-6 : 1.0) << "not one gain";
    EXPECT_NEAR(20 * std::log10(Factor), GainDb, 0.006);

    const TFfmpeg F = Ffmpeg(Dir.Path(), Out, R.FfmpegLayout);
    if (!F.Ran) {
      FfmpegThere = false;
    } else {
      if (!R.Held) {
        EXPECT_NEAR(F.Integrated, R.Target, 0.1) << "ffmpeg";
      }
      EXPECT_LE(F.TruePeak, -1.0 + 0.1) << "ffmpeg";
    }
    std::printf("%-48s %7.1f %8.2f %8.2f %8.2f %8.2f %8.2f %6s\n", R.Name, R.Target, GainDb, Reached, F.Integrated,
                TruePeak, F.TruePeak, R.Held ? "yes" : "no");
  }
  if (!FfmpegThere) GTEST_SKIP() << "ffmpeg is not installed: checked by the report only";
}

TEST(LoudnessTarget, NotesSayWhatTheOutputIsGiven) {
  TTempDir Dir;
  // Silence, 64-bit integer samples that clarifon copies, and a loud click
  // train that the ceiling holds.
  WriteFile(Dir / "silent.wav", MakeWave({1, 2, 44100, 16, 0}, TBytes(4 * 44100, 0)));
  TBytes Wide;
  for (int F = 0; F < 2 * 48000; ++F)
    PutLE(Wide, static_cast<uint64_t>(std::llround(4e17 * std::sin(F / 20.0))), 8);
  WriteFile(Dir / "wide.wav", MakeWave({1, 1, 48000, 64, 0}, Wide));
  std::vector<int> Clicks;
  for (int F = 0; F < 4 * 44100; ++F)
    Clicks.push_back(F % 22050 < 200 ? static_cast<int>(30000 * std::sin(F / 8.0)) : 0);
  WriteFile(Dir / "clicks.wav", MakeWave({1, 1, 44100, 16, 0}, Samples16(Clicks)));

  const TRunResult Plain = RunTool(ClarifonMain, "clarifon", {"silent.wav", "wide.wav"}, Dir.Path());
  ASSERT_EQ(Plain.Status, 0);
  const TBytes SilentOut = ReadFile(Dir / "waveout-0-enh.wav"), WideOut = ReadFile(Dir / "waveout-1-enh.wav");
  const TRunResult R = RunTool(
      ClarifonMain, "clarifon",
      {"--loudness", "broadcast", "--true-peak", "-2", "--report", "r.jsonl", "silent.wav", "wide.wav", "clicks.wav"},
      Dir.Path());
  ASSERT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Out, "silent.wav\nwide.wav\nclicks.wav\n");
  const std::vector<json> Lines = FileLines(Dir / "r.jsonl");
  ASSERT_EQ(Lines.size(), 3u);
  // Outputs without a loudness, and copies, keep their bytes.
  EXPECT_EQ(ReadFile(Dir / "waveout-0-enh.wav"), SilentOut);
  EXPECT_EQ(ReadFile(Dir / "waveout-1-enh.wav"), WideOut);
  for (size_t I : {0, 1}) {
    const json T = Lines[I]["target"];
    EXPECT_EQ(T, json::parse(R"({"loudness":-23.0,"true_peak":-2.0,"gain_db":null,"reached":null,)"
                             R"("held_by_true_peak":false})"))
        << Lines[I].dump();
  }
  const json Held = Lines[2]["target"];
  ASSERT_TRUE(Held["reached"].is_number()) << Lines[2].dump();
  EXPECT_TRUE(Held["held_by_true_peak"].get<bool>());
  const double Reached = Held["reached"].get<double>();
  char Expected[200];
  std::snprintf(Expected, sizeof Expected,
                "clarifon: clicks.wav: %.1f LUFS, %.1f LU under the target: the true peak would pass -2.0 dBTP\n",
                Reached, -23 - Reached);
  EXPECT_EQ(R.Err,
            "clarifon: silent.wav: loudness not defined (silence, or less than 0.4 s); the output keeps its "
            "level\n"
            "clarifon: wide.wav: 64-bit samples copied unchanged\n" +
                std::string(Expected));
  const std::string Prefix = "clarifon: clicks.wav: ";
  EXPECT_EQ(Lines[2]["note"], std::string(Expected).substr(Prefix.size(), std::strlen(Expected) - Prefix.size() - 1));
  // Without the switch, no target in the report.
  RunTool(ClarifonMain, "clarifon", {"--report", "r.jsonl", "clicks.wav"}, Dir.Path());
  EXPECT_FALSE(FileLines(Dir / "r.jsonl").at(0).contains("target"));
}

TEST(LoudnessTarget, CommandLine) {
  struct TCase {
    TToolMain Main;
    const char* Program;
    std::vector<std::string> Args;
    int Status;
    std::string Err;  // the lines before the Try line
  };
  const std::string Loudness = "must be from -70 to -5 LUFS, to one decimal, or podcast, broadcast or streaming";
  const TCase Cases[] = {
      {GainfluxMain, "gainflux", {"--loudness=-16"}, 0, ""},
      {GainfluxMain, "gainflux", {"--loudness", "-16.5", "--true-peak", "-2", "-v"}, 0, ""},
      {ClarifonMain, "clarifon", {"--loudness", "-5", "--true-peak", "-0.5"}, 0, ""},
      {ClarifonMain, "clarifon", {"--loudness", "streaming", "--true-peak=-0.5"}, 0, ""},
      {GainfluxMain,
       "gainflux",
       {"--loudness", "-3"},
       1,
       "gainflux: invalid argument usage -3\ngainflux: --loudness -3: " + Loudness + "\n"},
      {ClarifonMain,
       "clarifon",
       {"--loudness=-16.25"},
       1,
       "clarifon: invalid argument usage -16.25\nclarifon: --loudness -16.25: " + Loudness + "\n"},
      {ClarifonMain,
       "clarifon",
       {"--loudness", "loud"},
       1,
       "clarifon: invalid argument usage loud\nclarifon: --loudness loud: " + Loudness + "\n"},
      {GainfluxMain,
       "gainflux",
       {"--loudness", "-16", "--true-peak", "0.5"},
       1,
       "gainflux: invalid argument usage 0.5\ngainflux: --true-peak 0.5: must be from -9 to 0 dBTP, to one decimal\n"},
      {GainfluxMain, "gainflux", {"--true-peak", "-2"}, 1, "gainflux: --true-peak needs --loudness\n"},
      {LanesplitMain, "lanesplit", {"--loudness", "-16"}, 1, "lanesplit: unrecognized option --loudness\n"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(testing::PrintToString(C.Args));
    TTempDir Dir;
    WriteFile(Dir / "song.wav", MakeWave({1, 1, 8000, 16, 0}, Samples16(std::vector<int>(8000, 0))));
    std::vector<std::string> Args = C.Args;
    Args.push_back("song.wav");
    const TRunResult R = RunTool(C.Main, C.Program, Args, Dir.Path());
    EXPECT_EQ(R.Status, C.Status);
    if (C.Status == 0) {
      EXPECT_EQ(R.Out, "song.wav\n");
    } else {
      EXPECT_EQ(R.Out, "");
      EXPECT_EQ(R.Err, C.Err + "Try `" + C.Program + " --help' for more information.\n");
    }
  }
}

TEST(LoudnessTarget, JobsGiveTheBytesOfASerialRun) {
  TTempDir Dir;
  std::vector<std::string> Names;
  for (int K = 0; K < 4; ++K) {
    std::vector<int> V;
    for (int F = 0; F < 3 * 22050; ++F)
      V.push_back(static_cast<int>((2000 + 6000 * K) * std::sin(F * (0.05 + 0.02 * K)) * (F % 11025 < 8000 ? 1 : 0.1)));
    Names.push_back("take" + std::to_string(K) + ".wav");
    WriteFile(Dir / Names.back(), MakeWave({1, 1, 22050, 16, 0}, Samples16(V)));
  }
  std::vector<TBytes> Outputs[2];
  std::string Text[2];
  std::vector<json> Lines[2];
  for (int Jobs : {0, 1}) {
    std::vector<std::string> Args = {"--loudness", "podcast", "--true-peak", "-3", "--report", "r.jsonl"};
    if (Jobs == 1) Args.insert(Args.end(), {"--jobs", "3"});
    Args.insert(Args.end(), Names.begin(), Names.end());
    const TRunResult R = RunTool(GainfluxMain, "gainflux", Args, Dir.Path());
    ASSERT_EQ(R.Status, 0) << R.Err;
    Text[Jobs] = R.Out + "|" + R.Err;
    for (int K = 0; K < 4; ++K) Outputs[Jobs].push_back(ReadFile(Dir / ("waveout-" + std::to_string(K) + "-damp.wav")));
    Lines[Jobs] = FileLines(Dir / "r.jsonl");
  }
  EXPECT_EQ(Outputs[1], Outputs[0]);
  EXPECT_EQ(Text[1], Text[0]);
  EXPECT_EQ(Lines[1], Lines[0]);
  EXPECT_TRUE(Lines[0].at(0)["target"]["gain_db"].is_number());
}

TEST(LoudnessTarget, ReadmeRecipeListsWhatMissedTheTarget) {
  const std::string Recipe = ReadmeRecipe(SONIVEX_README, "loudness-jq");
  ASSERT_NE(Recipe, "");
  TTempDir Dir;
  ASSERT_EQ(RunProgram("/bin/mkdir", {"interviews"}, Dir.Path()).Status, 0);
  // A voice-like take that reaches the target, one of clicks that the
  // ceiling holds under it, and one of silence.
  std::vector<int> Voice, Clicks;
  for (int F = 0; F < 5 * 22050; ++F) {
    Voice.push_back(static_cast<int>(3000 * std::sin(F * 0.07) * (0.6 + 0.4 * std::sin(F * 0.0003))));
    Clicks.push_back(F % 11025 < 100 ? static_cast<int>(30000 * std::sin(F / 6.0)) : 0);
  }
  WriteFile(Dir / "interviews/anna.wav", MakeWave({1, 1, 22050, 16, 0}, Samples16(Voice)));
  WriteFile(Dir / "interviews/ben.wav", MakeWave({1, 1, 22050, 16, 0}, Samples16(Clicks)));
  WriteFile(Dir / "interviews/cleo.wav", MakeWave({1, 1, 22050, 16, 0}, TBytes(2 * 22050, 0)));
  const TRunResult R = RunProgram("/bin/sh", {"-c", "command -v jq >/dev/null || exit 127\n" + Recipe}, Dir.Path(),
                                  {std::string("PATH=") + SONIVEX_BINDIR + ":/usr/local/bin:/usr/bin:/bin"});
  if (R.Status == 127) GTEST_SKIP() << "jq is not installed";
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(ListDir(Dir / "delivered"),
            (std::vector<std::string>{"anna-damp.wav", "ben-damp.wav", "cleo-damp.wav", "report.jsonl"}));
  // The name lines of the run, then what jq lists: the take the ceiling
  // held and the silent one, with what standard error said of them.
  const std::string Names = "interviews/anna.wav\ninterviews/ben.wav\ninterviews/cleo.wav\n";
  ASSERT_EQ(R.Out.substr(0, Names.size()), Names);
  const std::string Listed = R.Out.substr(Names.size());
  EXPECT_TRUE(std::regex_match(
      Listed,
      std::regex(
          "interviews/ben.wav: -[0-9]+\\.[0-9] LUFS, [0-9]+\\.[0-9] LU under the target: the true peak would pass "
          "-1\\.0 dBTP\n"
          "interviews/cleo.wav: loudness not defined \\(silence, or less than 0\\.4 s\\); the output keeps its "
          "level\n")))
      << Listed;
}

}  // namespace
