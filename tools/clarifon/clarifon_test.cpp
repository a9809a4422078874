// SPDX-License-Identifier: Apache-2.0
// End-to-end runs of the clarifon program in a fresh directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

#include "ClarifonApp.h"
#include "ClarifonModel.h"
#include "TestSupport.h"

namespace {

const std::string kProgram = CLARIFON_PATH;
const std::string kTry = "Try `clarifon --help' for more information.\n";

using clarifonmodel::Enhance;
using clarifonmodel::TEnhanced;
using clarifonmodel::TSettings;
using clarifonmodel::TValues;

// A tone whose loudness changes every few hundred frames, over a noise
// floor, so that windows of different levels occur on every channel. Levels
// are those of 16-bit samples, scaled to the width.
TValues Signal(size_t Frames, size_t Channels, unsigned Seed, int Loudest, int Bits = 16) {
  const double Scale = std::ldexp(1.0, Bits - 16);
  TValues V;
  uint32_t Noise = Seed * 2654435761u + 1;
  for (size_t J = 0; J < Frames; ++J)
    for (size_t C = 0; C < Channels; ++C) {
      Noise = Noise * 1664525u + 1013904223u;
      const double Level = Loudest * (0.05 + 0.95 * (((J / 400 + C + Seed) * 7) % 10) / 9.0);
      const double Tone = Level * std::sin(0.031 * static_cast<double>(J) * (C + 1) + Seed);
      V.push_back(static_cast<int64_t>(Tone * Scale) + static_cast<int64_t>((static_cast<int>(Noise >> 24) - 128) * Scale));
    }
  return V;
}

// Sample data of Bits-bit samples, little-endian: 8-bit samples unsigned
// with 128 as zero, the others signed.
TBytes SamplesOf(const TValues& Values, int Bits) {
  TBytes B;
  for (int64_t V : Values) PutLE(B, static_cast<uint64_t>(Bits == 8 ? V + 128 : V), Bits / 8);
  return B;
}

// The path of Name in $PATH, or "" when it is not there.
std::string OnPath(const std::string& Name) {
  const char* Path = std::getenv("PATH");
  std::istringstream Dirs(Path != nullptr ? Path : "");
  for (std::string Dir; std::getline(Dirs, Dir, ':');)
    if (!Dir.empty() && access((Dir + "/" + Name).c_str(), X_OK) == 0) return Dir + "/" + Name;
  return "";
}

// What soxi reads from File (channels, rate, precision, duration in
// samples, encoding), without the lines naming the file and its size; ""
// without sox. With Bits, sox must read samples of that precision.
std::string SoxView(const std::string& File, int Bits = 0) {
  static const std::string Soxi = OnPath("soxi");
  if (Soxi.empty()) return "";
  std::istringstream Lines(RunProgram(Soxi, {File}, "/").Out);
  std::string View;
  for (std::string Line; std::getline(Lines, Line);)
    if (Line.rfind("Input File", 0) != 0 && Line.rfind("File Size", 0) != 0 && Line.rfind("Bit Rate", 0) != 0)
      View += Line + "\n";
  if (Bits != 0) {
    EXPECT_NE(View.find("Precision      : " + std::to_string(Bits) + "-bit"), std::string::npos) << View;
  }
  return View;
}

// The 16-bit sample values of a program output (data after its 44-byte header).
std::vector<int> OutputValues(const std::string& Path) {
  TBytes File = ReadFile(Path);
  return Values16(TBytes(File.begin() + std::min<size_t>(44, File.size()), File.end()));
}

// In-process, unless the run needs an environment of its own.
TRunResult RunClarifon(const TTempDir& Dir, const std::vector<std::string>& Args,
                       const std::vector<std::string>& Env = {}) {
  if (Env.empty()) return RunTool(ClarifonMain, "clarifon", Args, Dir.Path());
  return RunProgram(kProgram, Args, Dir.Path(), Env, "clarifon");
}

// The notes clarifon writes for File whose channels got the levels of
// Stat: one for each channel whose silence level is a quarter of its peak
// or more (the larger magnitudes of the two sides, the share in whole
// percent, truncated); none when -s gave the level.
std::string LevelOf(int64_t V) { return std::to_string(V); }
std::string LevelOf(long double V) { return FormatFullScale(V); }

template <class TStat>
std::string GateNotes(const std::string& File, const std::vector<TStat>& Stat, bool SilenceGiven) {
  std::string Notes;
  for (size_t C = 0; C < Stat.size() && !SilenceGiven; ++C) {
    const auto Peak = std::max(Stat[C].PeakPos, -Stat[C].PeakNeg);
    const auto Silence = std::max(Stat[C].SilencePos, -Stat[C].SilenceNeg);
    if (Peak > 0 && 4 * Silence >= Peak)
      Notes += "clarifon: " + File + ": channel " + std::to_string(C) + ": silence level " + LevelOf(Silence) +
               " is " + std::to_string(static_cast<int64_t>(Silence * 100 / Peak)) + "% of its peak " +
               LevelOf(Peak) + "; most of the channel is gated to 0 (set -s to choose the silence level)\n";
  }
  return Notes;
}

TEST(Clarifon, OutputMatchesTheAlgorithmOnVariedSignals) {
  const struct {
    const char* Name;
    size_t Channels;
    uint32_t Rate;
    size_t Frames;
    std::vector<std::string> Args;
    TSettings Set;
    int Bits = 16;
    bool Verbose = false;  // -v is among Args: the report follows the name line
    bool FullScale = false;  // a channel holds the most negative sample: values above full scale are held
  } Cases[] = {
      {"mono defaults", 1, 44100, 5000, {}, {}},
      {"stereo -r 0", 2, 44100, 3000, {"-r", "0"}, {0, false, 0, 0}},
      {"stereo -s 1", 2, 8000, 4001, {"-s", "1"}, {0.02, true, 1, 0}},
      {"mono -p 50", 1, 22050, 4000, {"-p", "50"}, {0.02, false, 0, 50}},
      {"three channels", 3, 48000, 2500, {"--rate", "0.003", "-s", "0", "-p", "100"}, {0.003, true, 0, 100}},
      {"full scale", 2, 44100, 2000, {"-r", "5e-4", "-p", "0"}, {0.0005, false, 0, 0}, 16, false, true},
      // The switch leaves 16-bit data as it is.
      {"16-bit stereo -v --all-widths", 2, 44100, 3000, {"-v", "--all-widths", "-s", "1"}, {0.02, true, 1, 0}, 16,
       true},
      {"8-bit mono -v", 1, 8000, 5000, {"--all-widths", "-v"}, {}, 8, true},
      {"8-bit stereo -v -s 2 -p 90", 2, 11025, 4000, {"-v", "--all-widths", "-s", "2", "-p", "90"},
       {0.02, true, 2, 90}, 8, true},
      {"24-bit mono -v -r 0", 1, 48000, 5000, {"--all-widths", "-v", "-r", "0"}, {0, false, 0, 0}, 24, true},
      {"24-bit stereo -v -s 1", 2, 44100, 4001, {"--all-widths", "-v", "-s", "1"}, {0.02, true, 1, 0}, 24, true},
      {"24-bit stereo full scale -v", 2, 44100, 2000, {"-v", "-r", "5e-4", "--all-widths"}, {0.0005, false, 0, 0},
       24, true, true},
      {"24-bit three channels -p 100", 3, 48000, 2500, {"--all-widths", "--rate", "0.003", "-s", "0", "-p", "100"},
       {0.003, true, 0, 100}, 24},
      {"32-bit mono -v -p 50", 1, 22050, 4000, {"-v", "--all-widths", "-p", "50"}, {0.02, false, 0, 50}, 32, true},
      {"32-bit stereo full scale -v -s 0", 2, 44100, 3000, {"--all-widths", "-v", "-s", "0"}, {0.02, true, 0, 0}, 32,
       true, true},
  };
  for (const auto& C : Cases) {
    TTempDir Dir;
    TValues In = Signal(C.Frames, C.Channels, static_cast<unsigned>(C.Frames), C.Channels == 2 ? 32000 : 20000,
                        C.Bits);
    if (C.FullScale) In[101] = -(int64_t{1} << (C.Bits - 1));
    TWaveSpec Layout{1, static_cast<uint16_t>(C.Channels), C.Rate, static_cast<uint16_t>(C.Bits), 0};
    WriteFile(Dir / "in.wav", MakeWave(Layout, SamplesOf(In, C.Bits)));
    std::vector<std::string> Args = C.Args;
    Args.push_back("in.wav");
    TRunResult R = RunClarifon(Dir, Args);
    const TEnhanced Want = Enhance(In, C.Channels, C.Rate, C.Set, C.Bits);
    EXPECT_EQ(R.Status, 0) << C.Name;
    EXPECT_EQ(R.Out, "in.wav\n" + (C.Verbose ? Want.Statistics : "")) << C.Name;
    EXPECT_EQ(R.Err, GateNotes("in.wav", Want.Stat, C.Set.SilenceGiven)) << C.Name;
    EXPECT_EQ(ReadFile(Dir / "waveout-0-enh.wav"), MakeWave(Layout, SamplesOf(Want.Out, C.Bits))) << C.Name;
    EXPECT_NE(Want.Out, TValues(Want.Out.size(), 0)) << C.Name;  // the comparison shows something
    EXPECT_EQ(Want.Held > 0, C.FullScale) << C.Name;
    EXPECT_EQ(SoxView(Dir / "waveout-0-enh.wav"), SoxView(Dir / "in.wav", C.Bits)) << C.Name;
  }
}

using TReals = std::vector<long double>;

// The signal of Signal in full scale (Loudest / 32767, so beyond full scale
// for Loudest above 32767), as values of TFloat; with Odd, now and then a
// NaN, an infinity or a negative zero.
template <class TFloat>
TReals FloatSignal(size_t Frames, size_t Channels, unsigned Seed, int Loudest, bool Odd) {
  const TFloat Odds[] = {std::numeric_limits<TFloat>::quiet_NaN(), std::numeric_limits<TFloat>::infinity(),
                         -std::numeric_limits<TFloat>::infinity(), TFloat{-0.0}};
  TReals V;
  uint32_t Pick = Seed;
  for (int64_t X : Signal(Frames, Channels, Seed, Loudest)) {
    Pick = Pick * 1664525u + 1013904223u;
    const bool OddOne = Odd && (Pick >> 8) % 1000 == 0;
    V.push_back(OddOne ? Odds[(Pick >> 20) % 4] : static_cast<TFloat>(static_cast<double>(X) / 32767 * 1.25));
  }
  return V;
}

// Float samples, full scale 1.0, against the model: statistics, every
// sample, the note on samples that were not numbers (counted once, though
// the file is read twice), values beyond full scale in and held at full
// scale out.
TEST(Clarifon, FloatOutputMatchesTheAlgorithm) {
  const struct {
    const char* Name;
    size_t Channels;
    int Bits;
    size_t Frames;
    int Loudest;  // beyond 26214 the signal goes beyond full scale
    bool Odd;     // with non-numbers and negative zeros
    std::vector<std::string> Args;
    TSettings Set;
  } Cases[] = {
      {"32-bit mono", 1, 32, 5000, 20000, false, {}, {}},
      {"32-bit stereo -s 1", 2, 32, 4001, 32000, true, {"-s", "1"}, {0.02, true, 1, 0}},
      {"32-bit stereo beyond full scale", 2, 32, 6000, 60000, true, {}, {}},
      {"32-bit three channels -p 50", 3, 32, 2500, 20000, false, {"--rate", "0.003", "-p", "50"}, {0.003, false, 0, 50}},
      {"32-bit stereo -s 0 -p 100", 2, 32, 3000, 32000, false, {"-s", "0", "-p", "100"}, {0.02, true, 0, 100}},
      {"64-bit mono -r 0", 1, 64, 5000, 20000, true, {"-r", "0"}, {0, false, 0, 0}},
      {"64-bit stereo beyond full scale -s 2", 2, 64, 4000, 50000, true, {"-s", "2"}, {0.02, true, 2, 0}},
      {"64-bit three channels", 3, 64, 2500, 30000, false, {}, {}},
  };
  for (const auto& C : Cases) {
    TTempDir Dir;
    const unsigned Seed = static_cast<unsigned>(C.Frames);
    const TReals In = C.Bits == 32 ? FloatSignal<float>(C.Frames, C.Channels, Seed, C.Loudest, C.Odd)
                                   : FloatSignal<double>(C.Frames, C.Channels, Seed, C.Loudest, C.Odd);
    const TWaveSpec Layout{3, static_cast<uint16_t>(C.Channels), 44100, static_cast<uint16_t>(C.Bits), 0};
    WriteFile(Dir / "in.wav", MakeWave(Layout, FloatSamplesOf(In, C.Bits)));
    std::vector<std::string> Args = C.Args;
    Args.insert(Args.end(), {"-v", "--all-widths", "in.wav"});
    const TRunResult R = RunClarifon(Dir, Args);
    const clarifonmodel::TEnhancedOf<long double> Want = clarifonmodel::EnhanceOf(In, C.Channels, 44100, C.Set, C.Bits);
    EXPECT_EQ(R.Status, 0) << C.Name;
    EXPECT_EQ(R.Out, "in.wav\n" + Want.Statistics) << C.Name;
    const std::string Note = "clarifon: in.wav: " + std::to_string(Want.NonNumbers) +
                             " samples were not numbers and were written as 0\n";
    EXPECT_EQ(R.Err, GateNotes("in.wav", Want.Stat, C.Set.SilenceGiven) + (C.Odd ? Note : "")) << C.Name;
    EXPECT_EQ(ReadFile(Dir / "waveout-0-enh.wav"), OutputWave(Layout, FloatSamplesOf(Want.Out, C.Bits))) << C.Name;
    EXPECT_EQ(Want.NonNumbers > 0, C.Odd) << C.Name;
    EXPECT_EQ(Want.Held > 0, C.Loudest > 26214) << C.Name;
    EXPECT_NE(Want.Out, TReals(Want.Out.size(), 0)) << C.Name;
    EXPECT_EQ(SoxView(Dir / "waveout-0-enh.wav"), SoxView(Dir / "in.wav")) << C.Name;
  }
}

// Small inputs whose outputs were worked out by hand.
TEST(Clarifon, HandWorkedCases) {
  const std::string W = "--all-widths";
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    TValues In, Out;
    int Bits = 16;
  } Cases[] = {
      {"gains 20000/15673, 20000/19673",
       {"-s", "1"},
       {300, 16000, -20000, -327, 328, -328},
       {0, 19999, -20000, 0, 1, -1}},
      {"no window closes", {}, {1000, -2000, 3000, -4000, 5}, {0, 0, 0, 0, 0}},
      {"all positive", {"-r", "0"}, {100, 200, 300, 1}, {0, 0, 0, 0}},
      {"zero window: no gate", {"-r", "0"}, {0, 0, 100, -200, 50}, {0, 0, 200, -200, 100}},
      // Silence 0/-20 (the last half-wave, -420 alone, has 0 on top);
      // gains 500/500 and 500/400.
      {"-r 0",
       {"-r", "0"},
       {50, 40, -60, -30, 70, 60, -80, -20, 500, -420},
       {50, 40, -50, -12, 70, 60, -75, 0, 500, -500}},
      {"peak equals silence", {"-s", "1"}, {327, -654, 100, -327, -328}, {0, -654, 0, 0, -2}},
      {"-s 0 scales only", {"-s", "0"}, {1000, -500, 250, -1}, {1000, -1000, 250, -2}},
      {"-p 100 is 32767", {"-s", "0", "-p", "100"}, {1, -1, 0}, {32767, -32767, 0}},
      {"target 32768 holds 32767", {"-s", "0"}, {0, 16384, -32768, 8192, -1}, {0, 32767, -32768, 16384, -1}},
      // 20000 / 4443 rounded once to a double gives 20000 for 4443; taken
      // from the extended quotient it gives 19999.
      {"quotient in extended precision", {"-s", "0"}, {4443, -20000, 0}, {19999, -20000, 0}},
      {"-p below one sample", {"-s", "0", "-p", "0.003"}, {1000, -500}, {1000, -1000}},
      // -s 1 is 83886; the extended product for -5000000 lies just short of
      // -5000000 (the double product would be -5000000 itself).
      {"24-bit: gains 5000000/3916114, 5000000/4916114",
       {W, "-s", "1"},
       {83886, 4000000, -5000000, -83886, 83887, -83887, 2000000},
       {0, 5000000, -4999999, 0, 1, -1, 2446448},
       24},
      {"24-bit: -p 100 is 8388607", {W, "-s", "0", "-p", "100"}, {1, -1, 0}, {8388607, -8388607, 0}, 24},
      // Gains 2 and 1: every product exact.
      {"8-bit: target 128 holds 127", {W, "-s", "0"}, {0, 64, -128, 32, -1}, {0, 127, -128, 64, -1}, 8},
      {"24-bit: target 2^23 holds 2^23 - 1",
       {W, "-s", "0"},
       {0, 4194304, -8388608, 2097152, -1},
       {0, 8388607, -8388608, 4194304, -1},
       24},
      {"32-bit: target 2^31 holds 2^31 - 1",
       {W, "-s", "0"},
       {0, 1073741824, -2147483648, 536870912, -1},
       {0, 2147483647, -2147483648, 1073741824, -1},
       32},
  };
  for (const auto& C : Cases) {
    TTempDir Dir;
    const TWaveSpec Mono{1, 1, 44100, static_cast<uint16_t>(C.Bits), 0};
    WriteFile(Dir / "in.wav", MakeWave(Mono, SamplesOf(C.In, C.Bits)));
    std::vector<std::string> Args = C.Args;
    Args.push_back("in.wav");
    TRunResult R = RunClarifon(Dir, Args);
    EXPECT_EQ(R.Status, 0) << C.Name;
    EXPECT_EQ(ReadFile(Dir / "waveout-0-enh.wav"), MakeWave(Mono, SamplesOf(C.Out, C.Bits))) << C.Name;
  }
}

// Float inputs worked out by hand: full scale is 1.0, values beyond it are
// held there on the way out, and samples that are not numbers count as 0
// and are written as 0.
TEST(Clarifon, FloatHandWorkedCases) {
  const long double NaN = std::numeric_limits<float>::quiet_NaN(), Inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    TReals In, Out;
    std::string Report, Err;
  } Cases[] = {
      // Target 2.0: gains 2.0 / 2.0 and 2.0 / 1.0.
      {"beyond full scale, held",
       {"-s", "0"},
       {0.5, -0.25, 0, 2, -1},
       {0.5, -0.5, 0, 1, -1},
       "2.000000,-1.000000\n    Silence Level: 0.000000,0.000000", ""},
      // The non-numbers are 0 in the analysis: target 0.5, gains 1 and 1.
      {"not numbers",
       {"-s", "0"},
       {NaN, 0.5, Inf, -0.5, -Inf},
       {0, 0.5, 0, -0.5, 0},
       "0.500000,-0.500000\n    Silence Level: 0.000000,0.000000",
       "clarifon: in.wav: 3 samples were not numbers and were written as 0\n"},
      // -p 100 is 1.0: gains 4 and 8.
      {"-p 100 is 1.0", {"-s", "0", "-p", "100"}, {0.25, -0.125}, {1, -1},
       "0.250000,-0.125000\n    Silence Level: 0.000000,0.000000", ""},
      // -s 10 is 0.1 (no float): 0.05 is gated, 0.625 - 0.1 comes out times
      // 0.625 / (0.625 - 0.1), as 0.625 itself.
      {"-s 10", {"-s", "10"}, {0.05, 0.625, -0.625}, {0, 0.625, -0.625},
       "0.625000,-0.625000\n    Silence Level: 0.100000,-0.100000", ""},
  };
  for (const auto& C : Cases) {
    TTempDir Dir;
    const TWaveSpec Mono{3, 1, 44100, 32, 0};
    WriteFile(Dir / "in.wav", MakeWave(Mono, FloatSamplesOf(C.In, 32)));
    std::vector<std::string> Args = C.Args;
    Args.insert(Args.end(), {"--all-widths", "-v", "in.wav"});
    const TRunResult R = RunClarifon(Dir, Args);
    EXPECT_EQ(R.Out, "in.wav\nStatistics: \n  Channel: 0\n    Peak Level:    " + C.Report + "\n") << C.Name;
    EXPECT_EQ(R.Err, C.Err) << C.Name;
    EXPECT_EQ(ReadFile(Dir / "waveout-0-enh.wav"), OutputWave(Mono, FloatSamplesOf(C.Out, 32))) << C.Name;
  }
}

TEST(Clarifon, SwitchesThatChangeNothingOrSomething) {
  TTempDir Dir;
  TWaveSpec Stereo{1, 2, 44100, 16, 0};
  WriteFile(Dir / "in.wav", MakeWave(Stereo, SamplesOf(Signal(3000, 2, 7, 12000), 16)));
  auto Output = [&](std::vector<std::string> Args) {
    Args.push_back("in.wav");
    EXPECT_EQ(RunClarifon(Dir, Args).Status, 0);
    return ReadFile(Dir / "waveout-0-enh.wav");
  };
  const TBytes Plain = Output({});
  EXPECT_EQ(Output({"-p", "0"}), Plain);
  EXPECT_EQ(Output({"-r", "0.02s"}), Plain);
  const TBytes NoGate = Output({"-s", "0"});
  EXPECT_NE(NoGate, Plain);
  EXPECT_EQ(Output({"-s", "50", "--silence", "0"}), NoGate);  // the last occurrence counts
  EXPECT_NE(Output({"-r", "0"}), Plain);
}

TEST(Clarifon, VerboseReportShowsTheLevelsInUse) {
  TTempDir Dir;
  std::vector<int> In;
  const std::vector<int> Left = {50, 40, -60, -30, 70, 60, -80, -20, 500, -420};
  for (size_t J = 0; J < Left.size(); ++J) In.insert(In.end(), {Left[J], static_cast<int>(10 * J + 10)});
  WriteFile(Dir / "st.wav", MakeWave({1, 2, 44100, 16, 0}, Samples16(In)));
  WriteFile(Dir / "w24.wav", MakeWave({1, 2, 48000, 24, 0}, TBytes(60, 0x7F)));
  TRunResult R = RunClarifon(Dir, {"-v", "-r", "0", "st.wav"});
  EXPECT_EQ(R.Out,
            "st.wav\n"
            "Statistics: \n"
            "  Channel: 0\n"
            "    Peak Level:    500,-420\n"
            "    Silence Level: 0,-20\n"
            "  Channel: 1\n"
            "    Peak Level:    100,0\n"
            "    Silence Level: 32767,-32768\n");
  EXPECT_EQ(OutputValues(Dir / "waveout-0-enh.wav"),
            (std::vector<int>{50, 0, 40, 0, -50, 0, -12, 0, 70, 0, 60, 0, -75, 0, 0, 0, 500, 0, -500, 0}));
  R = RunClarifon(Dir, {"--verbose", "-s", "50", "w24.wav"});
  EXPECT_EQ(R.Out,
            "w24.wav\nStatistics: \n"
            "  Channel: 0\n    Peak Level:    8355711,0\n    Silence Level: 4194303,-4194303\n"
            "  Channel: 1\n    Peak Level:    8355711,0\n    Silence Level: 4194303,-4194303\n");
}

// Data that clarifon does not process is copied unchanged; standard output
// has only the name line, and standard error one line naming the file and
// its samples. Every width it can process is processed, and --all-widths
// changes nothing.
TEST(Clarifon, CopiedSamplesAreNotedOnStandardError) {
  const std::string Copied = " copied unchanged";
  // A failed file gets its cause instead of a note.
  const std::string Unpacked24 = "frame layout does not match its format: 4-byte frames for 1 channel of 24-bit samples";
  enum TEnd { kCopied, kProcessed, kFails };
  const struct {
    const char* Name;
    TWaveSpec Shape;
    bool AllWidths;
    std::string Note;  // after "clarifon: in.wav: ": a note, or the cause of a failure
    TEnd End = kCopied;
  } Cases[] = {
      {"8-bit", {1, 2, 22050, 8, 0}, false, "", kProcessed},
      {"24-bit", {1, 2, 22050, 24, 0}, false, "", kProcessed},
      {"32-bit", {1, 2, 22050, 32, 0}, false, "", kProcessed},
      {"float", {3, 2, 44100, 32, 0}, false, "", kProcessed},
      {"64-bit float", {3, 1, 44100, 64, 0}, false, "", kProcessed},
      {"64-bit", {1, 1, 44100, 64, 0}, false, "64-bit samples" + Copied},
      {"float, --all-widths", {3, 1, 44100, 32, 0}, true, "", kProcessed},
      {"64-bit, --all-widths", {1, 1, 44100, 64, 0}, true, "64-bit samples" + Copied},
      // 16-bit samples are integer PCM or nothing the tools know.
      {"16 bits of format 3", {3, 2, 44100, 16, 0}, false, "16-bit samples of format 3" + Copied},
      {"16 bits of format 6, --all-widths", {6, 1, 8000, 16, 0}, true, "16-bit samples of format 6" + Copied},
      {"16 bits of format 0", {0, 1, 8000, 16, 0}, false, "16-bit samples of format 0" + Copied},
      {"12 bits in 2 bytes, --all-widths", {1, 1, 44100, 12, 2}, true, "12-bit samples" + Copied},
      {"A-law, --all-widths", {6, 1, 8000, 8, 0}, true, "8-bit samples of format 6" + Copied},
      // Frames that are not packed are refused either way.
      {"24-bit in 4-byte frames", {1, 1, 44100, 24, 4}, false, Unpacked24, kFails},
      {"24-bit in 4-byte frames, --all-widths", {1, 1, 44100, 24, 4}, true, Unpacked24, kFails},
      {"24-bit, --all-widths", {1, 2, 22050, 24, 0}, true, "", kProcessed},
      {"16-bit", {1, 2, 22050, 16, 0}, false, "", kProcessed},
  };
  for (const auto& C : Cases) {
    TTempDir Dir;
    TBytes Data;
    for (int I = 0; I < 192; ++I) Data.push_back(static_cast<unsigned char>(I * 37 + 5));
    WriteFile(Dir / "in.wav", MakeWave(C.Shape, Data));
    std::vector<std::string> Args = {"-s", "3", "-p", "40", "in.wav"};
    if (C.AllWidths) Args.insert(Args.begin() + 2, "--all-widths");
    const TRunResult R = RunClarifon(Dir, Args);
    EXPECT_EQ(R.Status, C.End == kFails ? 1 : 0) << C.Name;
    EXPECT_EQ(R.Out, C.End == kFails ? "in.wav\nFileName: in.wav is not a wave file.\n" : "in.wav\n") << C.Name;
    EXPECT_EQ(R.Err, C.Note.empty() ? "" : "clarifon: in.wav: " + C.Note + "\n") << C.Name;
    EXPECT_EQ(FileExists(Dir / "waveout-0-enh.wav"), C.End != kFails) << C.Name;
    if (C.End == kCopied) {
      EXPECT_EQ(ReadFile(Dir / "waveout-0-enh.wav"), MakeWave(C.Shape, Data)) << C.Name;
    }
  }
  // The note names the program as invoked, without its directory, and the
  // file as the name line does; it follows the statistics of -v, which
  // stay on standard output; numbering goes on as before.
  TTempDir Dir;
  mkdir((Dir / "sub").c_str(), 0755);
  WriteFile(Dir / "sub/a.wav", MakeWave({1, 1, 48000, 64, 0}, TBytes(96, 0x81)));
  std::vector<int> Quiet(170, 1);
  for (size_t J = 1; J < Quiet.size(); J += 2) Quiet[J] = -1;
  Quiet.insert(Quiet.end(), {2000, -2000});
  WriteFile(Dir / "sub/b.wav", MakeWave({1, 1, 8000, 16, 0}, Samples16(Quiet)));
  const TRunResult R = RunTool(ClarifonMain, "/opt/sonivex/bin/clarifon", {"-v", "sub/*.wav"}, Dir.Path());
  EXPECT_EQ(R.Out.substr(0, R.Out.find('\n') + 1), "sub/a.wav\n");
  EXPECT_NE(R.Out.find("\nsub/b.wav\n"), std::string::npos);
  EXPECT_EQ(R.Err, "clarifon: sub/a.wav: 64-bit samples" + Copied + "\n");
  EXPECT_EQ(ListDir(Dir.Path()), (std::vector<std::string>{"sub", "waveout-0-enh.wav", "waveout-1-enh.wav"}));
}

// Channels at 8000 Hz, where a detection window is 160 frames: Quiet
// frames alternating +Pos and -Neg (one closed window of them), then Loud
// frames alternating +Peak and -Peak (in a window still open at the end).
TValues Passage(size_t Quiet, int64_t Pos, int64_t Neg, size_t Loud, int64_t Peak) {
  TValues V;
  for (size_t J = 0; J < Quiet; ++J) V.push_back(J % 2 == 0 ? Pos : -Neg);
  for (size_t J = 0; J < Loud; ++J) V.push_back(J % 2 == 0 ? Peak : -Peak);
  return V;
}

// Interleaves channels of equal length.
TValues Frames(const std::vector<TValues>& Channels) {
  TValues V;
  for (size_t J = 0; J < Channels[0].size(); ++J)
    for (const TValues& C : Channels) V.push_back(C[J]);
  return V;
}

// A channel whose silence level is a quarter of its peak or more gets a
// note on standard error; the output and standard output stay as they are.
TEST(Clarifon, AGateThatSilencesMostOfAChannelIsNoted) {
  const std::string Tail = "; most of the channel is gated to 0 (set -s to choose the silence level)\n";
  const TValues Fine = Passage(200, 100, 100, 100, 1000);
  const struct {
    const char* Name;
    std::vector<TValues> Channels;
    std::vector<std::string> Switches;
    std::string Notes;  // after "clarifon: in.wav: channel "
    int Bits = 16;
  } Cases[] = {
      {"a quarter of the peak", {Passage(200, 250, 250, 100, 1000)}, {}, "0: silence level 250 is 25% of its peak 1000"},
      {"less than a quarter", {Passage(200, 249, 249, 100, 1000)}, {}, ""},
      // The levels of the side that is louder: 300 of the negative side,
      // 1000 of either.
      {"the sides differ", {Passage(200, 10, 300, 100, 1000)}, {}, "0: silence level 300 is 30% of its peak 1000"},
      // A pad that never gets quieter; channels are counted from 0, as -v
      // counts them, and the share is truncated: 10362 of 10363 is 99%.
      {"a pad on the second channel",
       {Fine, Passage(299, 10362, 10362, 1, 10363)},
       {},
       "1: silence level 10362 is 99% of its peak 10363"},
      {"two such channels",
       {Passage(200, 500, 500, 100, 1000), Passage(300, 700, 700, 0, 0)},
       {"-v"},
       "0: silence level 500 is 50% of its peak 1000" + Tail + "clarifon: in.wav: channel 1: silence level 700 is "
       "100% of its peak 700"},
      // No window closes: the silence level stays at full scale, as -v
      // shows it, and the whole channel is gated.
      {"shorter than a detection window", {Passage(100, 500, 500, 0, 0)}, {}, "0: silence level 32768 is 6553% of its peak 500"},
      {"a level given by -s", {Passage(299, 10362, 10362, 1, 10363)}, {"-s", "40"}, ""},
      {"a silent channel", {Fine, TValues(300, 0)}, {}, ""},
      {"24-bit samples", {Passage(200, 64000, 64000, 100, 256000)}, {"--all-widths"},
       "0: silence level 64000 is 25% of its peak 256000", 24},
  };
  for (const auto& C : Cases) {
    TTempDir Dir;
    const TValues In = Frames(C.Channels);
    const TWaveSpec Layout{1, static_cast<uint16_t>(C.Channels.size()), 8000, static_cast<uint16_t>(C.Bits), 0};
    WriteFile(Dir / "in.wav", MakeWave(Layout, SamplesOf(In, C.Bits)));
    std::vector<std::string> Args = C.Switches;
    Args.push_back("in.wav");
    const TRunResult R = RunClarifon(Dir, Args);
    TSettings Set;
    if (!C.Switches.empty() && C.Switches[0] == "-s") Set = {0.02, true, 40, 0};
    const TEnhanced Want = Enhance(In, C.Channels.size(), 8000, Set, C.Bits);
    const bool Verbose = !C.Switches.empty() && C.Switches[0] == "-v";
    EXPECT_EQ(R.Status, 0) << C.Name;
    EXPECT_EQ(R.Out, "in.wav\n" + (Verbose ? Want.Statistics : "")) << C.Name;
    EXPECT_EQ(R.Err, C.Notes.empty() ? "" : "clarifon: in.wav: channel " + C.Notes + Tail) << C.Name;
    EXPECT_EQ(ReadFile(Dir / "waveout-0-enh.wav"), MakeWave(Layout, SamplesOf(Want.Out, C.Bits))) << C.Name;
  }
  // Data that is copied is not analysed: the copy note alone.
  TTempDir Dir;
  WriteFile(Dir / "in.wav", MakeWave({3, 1, 8000, 16, 0}, SamplesOf(Passage(300, 700, 700, 0, 0), 16)));
  EXPECT_EQ(RunClarifon(Dir, {"in.wav"}).Err, "clarifon: in.wav: 16-bit samples of format 3 copied unchanged\n");
}

TEST(Clarifon, LayoutOddities) {
  TTempDir Dir;
  TWaveSpec Stereo{1, 2, 44100, 16, 0};
  WriteFile(Dir / "a-partial.wav", MakeWave(Stereo, Samples16({0, 0, 100, -100, 7})));
  WriteFile(Dir / "b-empty.wav", MakeWave(Stereo, {}));
  TBytes NoData, Extra;
  PutChunk(NoData, "fmt ", FormatBlock(Stereo));
  WriteFile(Dir / "c-nodata.wav", Riff(NoData));
  PutChunk(Extra, "fmt ", FormatBlock(Stereo));
  PutChunk(Extra, "LIST", TBytes{'I', 'N', 'F', 'O'});
  PutChunk(Extra, "data", Samples16({0, 0, 9, -9}));
  WriteFile(Dir / "d-list.wav", Riff(Extra));
  TRunResult R = RunClarifon(Dir, {"-r", "0", "*.wav"});
  EXPECT_EQ(R.Status, 0);
  EXPECT_EQ(R.Out,
            "a-partial.wav\nb-empty.wav\nc-nodata.wav\n"
            "error: chunk #2 \"LIST\" has unknown blocks\nd-list.wav\n");
  EXPECT_EQ(ReadFile(Dir / "waveout-0-enh.wav"), MakeWave(Stereo, Samples16({0, 0, 100, -100})));
  EXPECT_EQ(ReadFile(Dir / "waveout-1-enh.wav"), MakeWave(Stereo, {}));
  EXPECT_EQ(ReadFile(Dir / "waveout-2-enh.wav"), MakeWave(Stereo, {}));
  EXPECT_EQ(ReadFile(Dir / "waveout-3-enh.wav"), MakeWave(Stereo, Samples16({0, 0, 9, -9})));
}

TEST(Clarifon, CommandLineErrors) {
  const struct {
    std::vector<std::string> Args;
    std::string Err;
  } Cases[] = {
      {{"-s", "101", "x.wav"}, "clarifon: invalid argument usage 101\nclarifon: --silence 101: must be from 0 to 100\n"},
      {{"-p", "-1", "x.wav"}, "clarifon: invalid argument usage -1\nclarifon: --peak -1: must be from 0 to 100\n"},
      {{"-r", "abc", "x.wav"},
       "clarifon: invalid argument usage abc\nclarifon: --rate abc: must be from 0 to 2147483647 seconds\n"},
      {{"--rate", "5H", "x.wav"},
       "clarifon: invalid argument usage 5H\nclarifon: --rate 5H: must be from 0 to 2147483647 seconds\n"},
      {{"x.wav", "--peak"}, "clarifon: missing argument --peak\n"},
      {{}, "clarifon: missing argument - file name required\n"},
  };
  for (const auto& C : Cases) {
    TTempDir Dir;
    WriteFile(Dir / "x.wav", MakeWave({1, 1, 8000, 8, 0}, {1}));
    TRunResult R = RunClarifon(Dir, C.Args);
    EXPECT_EQ(R.Status, 1) << C.Err;
    EXPECT_EQ(R.Err, C.Err + kTry);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(ListDir(Dir.Path()).size(), 1u) << C.Err;
  }
}

TEST(Clarifon, HelpListsTheDefaultsInTheLocaleOfTheUser) {
  TTempDir Dir;
  const std::string Head =
      "Usage: clarifon [file...]\n"
      "wave file enhancement utility.\n"
      "\n"
      "      --help            display this help and exit\n"
      "      --version         output version information and exit\n"
      "\n"
      "  -v, --verbose         enable verbose comments\n"
      "      --input-names     name outputs after their input files\n"
      "      --output-dir      write outputs into the directory given, not the current one\n"
      "      --no-sync         do not wait for outputs to reach the disk (scratch work)\n"
      "      --keep-metadata   carry the input's metadata chunks to the outputs\n"
      "      --report          write a record of the run to the file given (JSON Lines)\n"
      "      --html            draw the run on a web page written to the file given\n"
      "      --dry-run         read and analyse every file, write no output\n"
      "      --jobs            process N files at a time, [0..256] default 1 (0: one per core)\n"
      "      --salvage         process the whole frames of a file cut short inside its data\n";
  TRunResult R = RunClarifon(Dir, {"--help"}, {"LC_ALL=C"});
  EXPECT_EQ(R.Status, 0);
  EXPECT_EQ(R.Out, Head +
                       "  -r, --rate            silence detection rate, [0.0+] default 0.02s\n"
                       "  -s, --silence         silence level, [0..100] (not specified then detect)\n"
                       "  -p, --peak            peak volume level, [0..100] (0=detect) default 0.00 percent\n"
                       "      --all-widths      accepted for older scripts; every width is processed\n"
                       "      --loudness        bring outputs to a loudness, [-70..-5] LUFS or podcast, broadcast, streaming\n"
                       "      --true-peak       with --loudness, the highest true peak, [-9..0] dBTP default -1\n");
  R = RunClarifon(Dir, {"--help"}, {"LC_ALL=de_DE.UTF-8"});
  if (R.Out.find("0,02s") == std::string::npos) GTEST_SKIP() << "no German locale";
  EXPECT_NE(R.Out.find("default 0,00 percent\n"), std::string::npos);
  // The parsers take "." whatever the locale.
  WriteFile(Dir / "x.wav", MakeWave({1, 1, 8000, 8, 0}, {1}));
  EXPECT_EQ(RunClarifon(Dir, {"-r", "0.5", "x.wav"}, {"LC_ALL=de_DE.UTF-8"}).Status, 0);
  EXPECT_EQ(RunClarifon(Dir, {"-r", "0,5", "x.wav"}, {"LC_ALL=de_DE.UTF-8"}).Status, 1);
  // Float levels are shown with the same separator.
  WriteFile(Dir / "f.wav", MakeWave({3, 1, 8000, 32, 0}, FloatSamplesOf({0.5, -0.25}, 32)));
  R = RunClarifon(Dir, {"-v", "--all-widths", "-s", "0", "f.wav"}, {"LC_ALL=de_DE.UTF-8"});
  EXPECT_EQ(R.Out, "f.wav\nStatistics: \n  Channel: 0\n    Peak Level:    0,500000,-0,250000\n"
                   "    Silence Level: 0,000000,0,000000\n");
}

// A steady float tone, where the detected silence level reaches the peak,
// gets the same note as integer samples; with -v a file whose samples are
// copied shows no statistics, as none were measured.
TEST(Clarifon, FloatGateNoteAndNoStatisticsForCopiedSamples) {
  TTempDir Dir;
  std::vector<long double> Tone;
  for (int I = 0; I < 8000; ++I) Tone.push_back(0.5L * std::sin(2 * 3.14159265358979L * 400 * I / 8000));
  WriteFile(Dir / "tone.wav", MakeWave({3, 1, 8000, 32, 0}, FloatSamplesOf(Tone, 32)));
  TRunResult R = RunClarifon(Dir, {"tone.wav"});
  EXPECT_EQ(R.Status, 0);
  EXPECT_EQ(R.Err, "clarifon: tone.wav: channel 0: silence level 0.500000 is 100% of its peak 0.500000; most of the "
                   "channel is gated to 0 (set -s to choose the silence level)\n");
  // A level given with -s is the user's choice: no note.
  EXPECT_EQ(RunClarifon(Dir, {"-s", "10", "tone.wav"}).Err, "");

  WriteFile(Dir / "c64.wav", MakeWave({1, 2, 8000, 64, 0}, Pattern(160, 3)));
  R = RunClarifon(Dir, {"-v", "c64.wav"});
  EXPECT_EQ(R.Status, 0);
  EXPECT_EQ(R.Out, "c64.wav\n");
  EXPECT_EQ(R.Err, "clarifon: c64.wav: 64-bit samples copied unchanged\n");
}

}  // namespace
