// SPDX-License-Identifier: Apache-2.0
// End-to-end runs of gainflux compared with a reference model of the gain
// control: plain frame-by-frame loops in long double, one rule per line, no
// shortcuts, for every sample width the program processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <cstdlib>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "GainfluxApp.h"
#include "TestSupport.h"

namespace {

const std::string kProgram = GAINFLUX_PATH;

using TValues = std::vector<int64_t>;

struct TSettings {
  double Rate = 0.01, High = 90, Low = 1, Peak = 95;
  int64_t Up = 5, Dn = 1, Min = 0, Max = 10000;
};

// What a run gives: the stored values (integers, or the reals that float
// samples hold), the lines on standard output and the samples that were
// not numbers.
template <class TValue>
struct TModelRun {
  std::vector<TValue> Out;
  std::string Lines;
  int64_t NonNumbers = 0;
};

int64_t FullScale(int Bits) { return (int64_t{1} << (Bits - 1)) - 1; }

// A level or sample of float data as the overload lines show it.
std::string Fixed6(long double V) {
  char Text[64];
  std::snprintf(Text, sizeof Text, "%.6Lf", V);
  return Text;
}
std::string Number(int64_t V) { return std::to_string(V); }
std::string Number(long double V) { return Fixed6(V); }

// TValue is int64_t for integer samples of Bits bits, long double for float
// samples (full scale 1.0; levels and products as they come, a stored value
// the nearest TFloat held within +-1, zero as +0; non-numbers read as 0).
template <class TValue, class TFloat = float>
TModelRun<TValue> Model(TSettings S, const std::vector<TValue>& Raw, int64_t Channels, uint32_t SamplesPerSec,
                        int Bits) {
  using LD = long double;
  constexpr bool Float = std::is_floating_point_v<TValue>;
  if (S.Low > S.High) S.High = S.Low;
  if (S.Peak < S.High) S.Peak = S.High;
  const LD Max = Float ? 1.0L : static_cast<LD>(FullScale(Bits));
  auto Level = [](LD X) { return Float ? X : static_cast<LD>(static_cast<int64_t>(X)); };
  const LD Clip = Level(Max / 100 * 99);
  const int64_t StepFrames = static_cast<int64_t>(static_cast<LD>(SamplesPerSec) * static_cast<LD>(S.Rate));
  const LD PeakLimit = Level(Max * (static_cast<LD>(S.Peak) / 100));
  const LD Target = Level(Max / 100 * static_cast<LD>(S.High));
  const LD Mute = Level(Max / 100 * static_cast<LD>(S.Low));
  auto Amp = [](TValue V, int64_t Gain) -> TValue {
    const LD X = static_cast<LD>(V) / 100 * static_cast<LD>(Gain);
    if constexpr (Float)
      return X;
    else
      return static_cast<int64_t>(std::nearbyintl(X));
  };
  auto Magnitude = [](TValue V) { return V < 0 ? -V : V; };

  TModelRun<TValue> R;
  std::vector<TValue> In = Raw;
  if constexpr (Float) {
    for (TValue& V : In)
      if (!std::isfinite(V)) V = 0, ++R.NonNumbers;
  }
  R.Out = In;
  int64_t Level100 = 100, Saved = 0, WritePos = 0, Pending = 0;
  TValue Peak = 0, Prev = 0;
  int64_t& Gain = Level100;
  auto Flush = [&] {
    while (Pending > 0) {
      const int64_t N = std::min<int64_t>(Pending, 128);
      for (int64_t K = 0; K < N * Channels; ++K) {
        const TValue V = In[static_cast<size_t>(WritePos * Channels + K)];
        TValue A = 0;
        for (;;) {
          A = Amp(V, Gain);
          if (Magnitude(A) >= Clip) {
            R.Lines += "Overload " + std::to_string(WritePos + K) + " " + Number(V) + " " + Number(A) + "\n";
            Gain = std::max<int64_t>(Gain - S.Dn, 0);
          }
          if (Magnitude(A) <= Clip) break;
        }
        if constexpr (Float) A = static_cast<TFloat>(std::clamp<LD>(A, -1, 1)) + TFloat{0};
        R.Out[static_cast<size_t>(WritePos * Channels + K)] = A;
      }
      WritePos += N;
      Pending -= N;
    }
  };
  const int64_t Frames = static_cast<int64_t>(In.size()) / Channels;
  for (int64_t F = 0; F < Frames; ++F) {
    ++Pending;
    bool Crossed = false;
    for (int64_t C = 0; C < Channels; ++C) {
      const TValue V = In[static_cast<size_t>(F * Channels + C)];
      if ((Prev >= 0 && V < 0) || (Prev < 0 && V >= 0) || (Prev == 0 && V == 0)) Crossed = true;
      Prev = V;
      if (Magnitude(V) > Peak) Peak = Magnitude(V);
    }
    if (!Crossed || Pending < StepFrames) continue;
    const TValue A = Amp(Peak, Gain);
    int64_t Step = 0;
    if (Peak < Mute) {
      if (Saved == 0) Saved = Gain;
      Step = -S.Dn;
    } else {
      if (Saved != 0) {
        Gain = Saved;
        Saved = 0;
      }
      if (A > PeakLimit && A > Target) Step = -S.Dn;
      if (A < Target) Step = S.Up;
    }
    Gain += Step;
    while (Magnitude(Amp(Peak, Gain)) >= Clip) Gain = std::max<int64_t>(Gain - S.Dn, 0);
    if (Gain < S.Min) Gain = S.Min;
    if (Gain > S.Max) Gain = S.Max;
    Peak = 0;
    Flush();
  }
  Flush();
  return R;
}

// Sample data of Bits-bit samples, little-endian: 8-bit samples unsigned
// with 128 as zero, the others signed.
TBytes SamplesOf(const TValues& Values, int Bits) {
  TBytes B;
  for (int64_t V : Values) PutLE(B, static_cast<uint64_t>(Bits == 8 ? V + 128 : V), Bits / 8);
  return B;
}

// Sections of sines with random length, level, pitch and now and then an
// offset (long stretches without a crossing); levels range from silence
// through the muting level to beyond full scale (clipped). Levels are those
// of 16-bit samples, scaled to the width.
TValues Signal(int64_t Frames, int64_t Channels, uint32_t Seed, int Bits = 16) {
  uint32_t State = Seed;
  auto Next = [&] { return (State = State * 1664525u + 1013904223u) >> 8; };
  const double Levels[] = {0, 150, 2500, 9000, 16384, 26000, 31500, 32767, 40000};
  const double Scale = std::ldexp(1.0, Bits - 16);
  const int64_t Top = FullScale(Bits);
  TValues Out;
  double Phase = 0;
  while (static_cast<int64_t>(Out.size()) < Frames * Channels) {
    const int64_t Length = 100 + Next() % 3000;
    const double Level = Levels[Next() % 9] * Scale;
    const double Step = 2 * std::numbers::pi * (20 + Next() % 2000) / 44100;
    const double Offset = Next() % 4 == 0 ? (static_cast<double>(Next() % 2000) - 1000) * Scale : 0;
    for (int64_t I = 0; I < Length && static_cast<int64_t>(Out.size()) < Frames * Channels; ++I, Phase += Step)
      for (int64_t C = 0; C < Channels; ++C)
        Out.push_back(std::clamp<int64_t>(std::llround(Level * std::sin(Phase + 0.7 * C) + Offset), -Top - 1, Top));
  }
  return Out;
}

using TReals = std::vector<long double>;

// Float samples: sines of random length, level, pitch and offset, with
// levels from silence through full scale to three times beyond it (float
// files may hold them). With Odd, now and then a NaN, an infinity or a
// negative zero. Every value is one of TFloat.
template <class TFloat>
TReals FloatSignal(int64_t Frames, int64_t Channels, uint32_t Seed, bool Odd) {
  uint32_t State = Seed;
  auto Next = [&] { return (State = State * 1664525u + 1013904223u) >> 8; };
  const double Levels[] = {0, 0.004, 0.02, 0.3, 0.5, 0.8, 0.93, 0.97, 1.0, 1.5, 3.0};
  const TFloat Odds[] = {std::numeric_limits<TFloat>::quiet_NaN(), std::numeric_limits<TFloat>::infinity(),
                         -std::numeric_limits<TFloat>::infinity(), TFloat{-0.0}};
  TReals Out;
  double Phase = 0;
  while (static_cast<int64_t>(Out.size()) < Frames * Channels) {
    const int64_t Length = 100 + Next() % 3000;
    const double Level = Levels[Next() % 11];
    const double Step = 2 * std::numbers::pi * (20 + Next() % 2000) / 44100;
    const double Offset = Next() % 4 == 0 ? (static_cast<double>(Next() % 2000) - 1000) / 30000 : 0;
    for (int64_t I = 0; I < Length && static_cast<int64_t>(Out.size()) < Frames * Channels; ++I, Phase += Step)
      for (int64_t C = 0; C < Channels; ++C) {
        const bool OddOne = Odd && Next() % 1500 == 0;
        Out.push_back(OddOne ? Odds[Next() % 4] : static_cast<TFloat>(Level * std::sin(Phase + 0.7 * C) + Offset));
      }
  }
  return Out;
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

TEST(GainfluxModel, OutputAndOverloadLinesMatchTheModel) {
  TSettings Rate0, UpDown, Min300, Narrow, Long, Fast;
  Rate0.Rate = 0;
  UpDown.Up = 7, UpDown.Dn = 3;
  Min300.Min = 300, Min300.Dn = 7;
  Narrow.High = 50, Narrow.Low = 20, Narrow.Peak = 60, Narrow.Max = 400;
  Long.Rate = 0.05, Long.Up = 25, Long.Dn = 2, Long.Low = 0;
  Fast.Rate = 0.003, Fast.Up = 40, Fast.Dn = 20, Fast.Min = 50;
  const std::vector<std::string> Wide = {"--all-widths"};
  const struct {
    const char* Name;
    TWaveSpec Shape;
    int64_t Frames;
    std::vector<std::string> Switches;
    TSettings Settings;
    bool Overloads;  // the case must make overload lines
  } Cases[] = {
      {"mono, defaults", {1, 1, 44100, 16, 0}, 40000, {}, TSettings(), false},
      {"stereo, -r 0", {1, 2, 44100, 16, 0}, 8000, {"-r", "0"}, Rate0, false},
      {"mono, -u 7 -d 3", {1, 1, 22050, 16, 0}, 30000, {"-u", "7", "-d", "3"}, UpDown, false},
      {"stereo, -n 300", {1, 2, 48000, 16, 0}, 20000, {"-n", "300", "-d", "7"}, Min300, true},
      {"mono, narrow levels", {1, 1, 8000, 16, 0}, 20000, {"-h", "50", "-l", "20", "-p", "60", "-m", "400"}, Narrow,
       false},
      {"stereo, long windows", {1, 2, 44100, 16, 0}, 30000, {"-r", "0.05s", "-u", "25", "-d", "2", "-l", "0"}, Long,
       false},
      {"three channels, short windows", {1, 3, 44100, 16, 0}, 15000,
       {"--rate", "0.003", "--up", "40", "--down", "20", "--min", "50"}, Fast, false},
      // The switch leaves 16-bit data as it is.
      {"16-bit stereo, --all-widths -n 300", {1, 2, 48000, 16, 0}, 20000, {"--all-widths", "-n", "300", "-d", "7"},
       Min300, true},
      {"8-bit mono, defaults", {1, 1, 8000, 8, 0}, 20000, Wide, TSettings(), false},
      {"8-bit stereo, -u 7 -d 3", {1, 2, 11025, 8, 0}, 15000, {"--all-widths", "-u", "7", "-d", "3"}, UpDown, false},
      {"24-bit mono, defaults", {1, 1, 44100, 24, 0}, 40000, Wide, TSettings(), false},
      {"24-bit stereo, -n 300 overloads", {1, 2, 48000, 24, 0}, 20000, {"--all-widths", "-n", "300", "-d", "7"},
       Min300, true},
      {"24-bit stereo, long windows", {1, 2, 44100, 24, 0}, 30000,
       {"-r", "0.05s", "-u", "25", "-d", "2", "-l", "0", "--all-widths"}, Long, false},
      {"24-bit three channels, short windows", {1, 3, 44100, 24, 0}, 15000,
       {"--all-widths", "--rate", "0.003", "--up", "40", "--down", "20", "--min", "50"}, Fast, false},
      {"32-bit mono, -n 300 overloads", {1, 1, 44100, 32, 0}, 20000, {"--all-widths", "-n", "300", "-d", "7"}, Min300,
       true},
      {"32-bit stereo, -r 0", {1, 2, 44100, 32, 0}, 8000, {"--all-widths", "-r", "0"}, Rate0, false},
      {"32-bit stereo, narrow levels", {1, 2, 8000, 32, 0}, 20000,
       {"--all-widths", "-h", "50", "-l", "20", "-p", "60", "-m", "400"}, Narrow, false},
  };
  uint32_t Seed = 1;
  for (const auto& C : Cases) {
    const TValues In = Signal(C.Frames, C.Shape.Channels, Seed++, C.Shape.Bits);
    const TModelRun Expected = Model(C.Settings, In, C.Shape.Channels, C.Shape.SamplesPerSec, C.Shape.Bits);
    TTempDir Dir;
    WriteFile(Dir / "in.wav", MakeWave(C.Shape, SamplesOf(In, C.Shape.Bits)));
    std::vector<std::string> Args = C.Switches;
    Args.push_back("in.wav");
    TRunResult R = RunTool(GainfluxMain, kProgram, Args, Dir.Path());
    EXPECT_EQ(R.Status, 0) << C.Name;
    EXPECT_EQ(R.Out, "in.wav\n" + Expected.Lines) << C.Name;
    EXPECT_EQ(R.Err, "") << C.Name;
    EXPECT_EQ(ReadFile(Dir / "waveout-0-damp.wav"), MakeWave(C.Shape, SamplesOf(Expected.Out, C.Shape.Bits)))
        << C.Name;
    EXPECT_NE(Expected.Out, In) << C.Name << ": the signal should be changed";
    if (C.Overloads) {
      EXPECT_NE(Expected.Lines, "") << C.Name;
    }
    EXPECT_EQ(SoxView(Dir / "waveout-0-damp.wav"), SoxView(Dir / "in.wav", C.Shape.Bits)) << C.Name;
  }
}

// Float samples, full scale 1.0: the same gain control in extended
// precision, with peaks beyond full scale, non-numbers (0 in, 0 out, one
// note) and overloads, sample for sample.
TEST(GainfluxModel, FloatOutputAndOverloadLinesMatchTheModel) {
  TSettings Min300, Min2000, Fast, Narrow, Rate0;
  Min300.Min = 300, Min300.Dn = 7;
  Min2000.Min = 2000, Min2000.Dn = 7;
  Fast.Rate = 0.003, Fast.Up = 40, Fast.Dn = 20, Fast.Min = 50;
  Narrow.High = 50, Narrow.Low = 20, Narrow.Peak = 60, Narrow.Max = 400;
  Rate0.Rate = 0;
  const struct {
    const char* Name;
    TWaveSpec Shape;
    int64_t Frames;
    std::vector<std::string> Switches;
    TSettings Settings;
    bool Odd;        // with non-numbers and negative zeros
    bool Overloads;  // the case must make overload lines
  } Cases[] = {
      {"32-bit mono, defaults", {3, 1, 44100, 32, 0}, 40000, {}, TSettings(), false, false},
      {"32-bit stereo, -n 300 overloads", {3, 2, 48000, 32, 0}, 20000, {"-n", "300", "-d", "7"}, Min300, true, true},
      {"32-bit three channels, short windows", {3, 3, 44100, 32, 0}, 15000,
       {"--rate", "0.003", "--up", "40", "--down", "20", "--min", "50"}, Fast, true, false},
      {"32-bit stereo, narrow levels", {3, 2, 8000, 32, 0}, 20000, {"-h", "50", "-l", "20", "-p", "60", "-m", "400"},
       Narrow, false, false},
      {"64-bit mono, defaults", {3, 1, 44100, 64, 0}, 30000, {}, TSettings(), true, false},
      {"64-bit stereo, -r 0", {3, 2, 44100, 64, 0}, 8000, {"-r", "0"}, Rate0, false, true},
      {"64-bit three channels, -n 2000 overloads", {3, 3, 22050, 64, 0}, 12000, {"-n", "2000", "-d", "7"}, Min2000,
       true, true},
  };
  uint32_t Seed = 100;
  for (const auto& C : Cases) {
    const bool Single = C.Shape.Bits == 32;
    const TReals In = Single ? FloatSignal<float>(C.Frames, C.Shape.Channels, Seed++, C.Odd)
                             : FloatSignal<double>(C.Frames, C.Shape.Channels, Seed++, C.Odd);
    const TModelRun<long double> Expected =
        Single ? Model<long double, float>(C.Settings, In, C.Shape.Channels, C.Shape.SamplesPerSec, C.Shape.Bits)
               : Model<long double, double>(C.Settings, In, C.Shape.Channels, C.Shape.SamplesPerSec, C.Shape.Bits);
    TTempDir Dir;
    WriteFile(Dir / "in.wav", MakeWave(C.Shape, FloatSamplesOf(In, C.Shape.Bits)));
    std::vector<std::string> Args = C.Switches;
    Args.insert(Args.end(), {"--all-widths", "in.wav"});
    TRunResult R = RunTool(GainfluxMain, kProgram, Args, Dir.Path());
    EXPECT_EQ(R.Status, 0) << C.Name;
    EXPECT_EQ(R.Out, "in.wav\n" + Expected.Lines) << C.Name;
    const std::string Note =
        "gainflux: in.wav: " + std::to_string(Expected.NonNumbers) + " samples were not numbers and were written as 0\n";
    EXPECT_EQ(R.Err, C.Odd ? Note : "") << C.Name;
    EXPECT_EQ(ReadFile(Dir / "waveout-0-damp.wav"), OutputWave(C.Shape, FloatSamplesOf(Expected.Out, C.Shape.Bits)))
        << C.Name;
    EXPECT_EQ(Expected.NonNumbers > 0, C.Odd) << C.Name;
    EXPECT_EQ(Expected.Lines != "", C.Overloads) << C.Name;
    EXPECT_GT(*std::max_element(In.begin(), In.end()), 1) << C.Name << ": samples beyond full scale";
    EXPECT_EQ(SoxView(Dir / "waveout-0-damp.wav"), SoxView(Dir / "in.wav")) << C.Name;
  }
}

TEST(GainfluxModel, EachFileStartsWithoutARememberedGain) {
  // The first file ends quiet after its gain has risen, so a gain is
  // remembered at its end; the second must still come out as on its own.
  const TWaveSpec Mono{1, 1, 44100, 16, 0};
  TValues First;
  for (int F = 0; F < 3000; ++F) First.push_back(std::lround(16384 * std::sin(F * 0.1)));
  First.resize(6000, 0);
  TValues Second;
  for (int F = 0; F < 2000; ++F) Second.push_back(std::lround(20000 * std::sin(F * 0.05)));
  for (int64_t V : Signal(18000, 1, 99)) Second.push_back(V);
  TTempDir Both, Alone;
  WriteFile(Both / "a.wav", MakeWave(Mono, SamplesOf(First, 16)));
  WriteFile(Both / "b.wav", MakeWave(Mono, SamplesOf(Second, 16)));
  WriteFile(Alone / "b.wav", MakeWave(Mono, SamplesOf(Second, 16)));
  ASSERT_EQ(RunTool(GainfluxMain, kProgram, {"a.wav", "b.wav"}, Both.Path()).Out, "a.wav\nb.wav\n");
  ASSERT_EQ(RunTool(GainfluxMain, kProgram, {"b.wav"}, Alone.Path()).Status, 0);
  EXPECT_EQ(ReadFile(Both / "waveout-1-damp.wav"), ReadFile(Alone / "waveout-0-damp.wav"));
  EXPECT_EQ(ReadFile(Both / "waveout-1-damp.wav"),
            MakeWave(Mono, SamplesOf(Model(TSettings{}, Second, 1, 44100, 16).Out, 16)));
}

}  // namespace
