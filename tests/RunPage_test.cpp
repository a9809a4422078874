// SPDX-License-Identifier: Apache-2.0
// The series of the report and the page of a run (--html): slice levels
// that agree with a recording of known envelope, and the page as a browser
// sees it (headless Chromium, where it can run).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ClarifonApp.h"
#include "GainfluxApp.h"
#include "LanesplitApp.h"
#include "RunPage.h"
#include "TestSupport.h"

using nlohmann::json;

namespace {

struct TProgram {
  const char* Name;
  TToolMain Main;
};
const TProgram kPrograms[] = {{"gainflux", GainfluxMain}, {"clarifon", ClarifonMain}, {"lanesplit", LanesplitMain}};

constexpr uint32_t kRate = 8000;
constexpr int64_t kStepFrame = 80400;  // 10.05 s: inside slice 100 of 0.1 s
constexpr int64_t kFrames = 160000;    // 20 s

// A 1 kHz tone on two channels at -40 dBFS that steps to -6 dBFS at
// kStepFrame; the second channel 6 dB below the first throughout.
TBytes SteppedTone() {
  std::vector<int> Values;
  for (int64_t I = 0; I < kFrames; ++I) {
    const double Db = I < kStepFrame ? -40 : -6;
    const double Amplitude = 32767 * std::pow(10, Db / 20);
    const double S = std::sin(2 * M_PI * 1000 * static_cast<double>(I) / kRate);
    Values.push_back(static_cast<int>(std::lrint(Amplitude * S)));
    Values.push_back(static_cast<int>(std::lrint(Amplitude / 2 * S)));
  }
  return MakeWave({1, 2, kRate, 16}, Samples16(Values));
}

std::vector<json> FileLines(const std::string& Path) {
  std::ifstream In(Path);
  std::vector<json> Lines;
  for (std::string L; std::getline(In, L);) {
    json J = json::parse(L);
    if (J["type"] == "file") Lines.push_back(J);
  }
  return Lines;
}

std::string Slurp(const std::string& Path) {
  std::ifstream In(Path);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

TEST(Series, SlicePeaksFollowAKnownEnvelope) {
  for (const TProgram& P : kPrograms) {
    SCOPED_TRACE(P.Name);
    TTempDir Dir;
    WriteFile(Dir / "step.wav", SteppedTone());
    const TRunResult R = RunTool(P.Main, P.Name, {"--report", "r.jsonl", "step.wav"}, Dir.Path());
    ASSERT_EQ(R.Status, 0) << R.Err;
    const std::vector<json> Files = FileLines(Dir / "r.jsonl");
    ASSERT_EQ(Files.size(), 1u);
    const json& S = Files[0]["series"];
    ASSERT_TRUE(S.is_object()) << Files[0].dump();
    // 20 s in slices of at least 0.1 s: 200 of them.
    ASSERT_EQ(S["slices"], 200);
    EXPECT_DOUBLE_EQ(S["slice_seconds"].get<double>(), 0.1);
    const json& Levels = std::string(P.Name) == "lanesplit" ? S["lanes"] : S["input"];
    ASSERT_EQ(Levels.size(), 2u);
    for (size_t C = 0; C < 2; ++C) {
      const double Drop = C == 0 ? 0 : 20 * std::log10(2.0);
      ASSERT_EQ(Levels[C].size(), 200u);
      for (size_t I = 0; I < 200; ++I) {
        const double Expected = (I < 100 ? -40 : -6) - Drop;
        EXPECT_NEAR(Levels[C][I].get<double>(), Expected, 0.1) << "channel " << C << " slice " << I;
      }
    }
    if (std::string(P.Name) == "gainflux") {
      ASSERT_EQ(S["output"].size(), 2u);
      ASSERT_EQ(S["gain"]["min"].size(), 200u);
      ASSERT_EQ(S["gain"]["max"].size(), 200u);
      // The gain in force never lies outside the file's range of gains.
      for (size_t I = 0; I < 200; ++I) {
        EXPECT_LE(S["gain"]["min"][I].get<int64_t>(), S["gain"]["max"][I].get<int64_t>());
        EXPECT_GE(S["gain"]["min"][I].get<int64_t>(), Files[0]["gain"]["percent"]["min"].get<int64_t>());
        EXPECT_LE(S["gain"]["max"][I].get<int64_t>(), Files[0]["gain"]["percent"]["max"].get<int64_t>());
      }
    }
    if (std::string(P.Name) == "clarifon") {
      ASSERT_EQ(S["gated"].size(), 2u);
      // The share gated over the slices adds up to the channel's share.
      for (size_t C = 0; C < 2; ++C) {
        double Sum = 0;
        for (const json& Share : S["gated"][C]) Sum += Share.get<double>();
        EXPECT_NEAR(Sum / 200, Files[0]["gate"]["channels"][C]["gated_share"].get<double>(), 1e-3);
      }
    }
  }
}

// The browser that sees the pages: Debian's chromium, headless.
std::string Chromium() {
  for (const char* Path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (FileExists(Path)) return Path;
  return "";
}

// Runs the browser on the page at Path: its DOM after loading, or a
// screenshot of Width x Height into Shot.
TRunResult Browse(const std::string& Dir, const std::vector<std::string>& What) {
  std::vector<std::string> Args = {"--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                                   "--no-first-run", "--user-data-dir=" + Dir + "/profile"};
  Args.insert(Args.end(), What.begin(), What.end());
  return RunProgram(Chromium(), Args, Dir, {"HOME=" + Dir});
}

uint32_t BigEndian32(const TBytes& B, size_t At) {
  return uint32_t{B[At]} << 24 | uint32_t{B[At + 1]} << 16 | uint32_t{B[At + 2]} << 8 | uint32_t{B[At + 3]};
}

// The report's figure as the page shows it.
std::string Shown(const json& Value, const std::string& Unit) {
  if (!Value.is_number()) return "\xe2\x80\x93";
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.2f", Value.get<double>());
  std::string S = Text;
  if (S[0] == '-') S.replace(0, 1, "\xe2\x88\x92");
  return S + "\xc2\xa0" + Unit;
}

// A folder of a processed, an unprocessed (64-bit integer) and a failed file.
void MakeFolder(const TTempDir& Dir) {
  WriteFile(Dir / "a.wav", SteppedTone());
  WriteFile(Dir / "b.wav", MakeWave({1, 1, kRate, 64}, Pattern(8 * 8000, 3)));
  WriteFile(Dir / "c.wav", TBytes{'n', 'o', 't'});
}

TEST(Page, ABrowserShowsEveryFileWithItsPicturesAndTheReportsFigures) {
  if (Chromium().empty()) GTEST_SKIP() << "chromium is not installed";
  for (const TProgram& P : kPrograms) {
    SCOPED_TRACE(P.Name);
    TTempDir Dir;
    MakeFolder(Dir);
    const TRunResult R = RunTool(P.Main, P.Name, {"--report", "r.jsonl", "--html", "run.html", "a.wav", "b.wav", "c.wav"},
                                 Dir.Path());
    ASSERT_EQ(R.Status, 1) << R.Err;  // c.wav failed
    TRunResult Dom = Browse(Dir.Path(), {"--dump-dom", "file://" + Dir / "run.html"});
    if (Dom.Status != 0 || Dom.Out.find("<html") == std::string::npos)
      GTEST_SKIP() << "chromium cannot run here: " << Dom.Err.substr(0, 300);
    // The DOM is written back with named spaces.
    for (size_t At; (At = Dom.Out.find("&nbsp;")) != std::string::npos;) Dom.Out.replace(At, 6, "\xc2\xa0");
    const std::vector<json> Files = FileLines(Dir / "r.jsonl");
    ASSERT_EQ(Files.size(), 3u);
    // One section per file, in the order of the report.
    const std::regex Section("<section class=\"file\" id=\"file-(\\d)\"><h2>([^<]*)</h2>");
    std::vector<std::string> Names;
    for (std::sregex_iterator It(Dom.Out.begin(), Dom.Out.end(), Section), End; It != End; ++It) Names.push_back((*It)[2]);
    EXPECT_EQ(Names, (std::vector<std::string>{"a.wav", "b.wav", "c.wav"}));
    // The pictures: levels for every measured file, gainflux's gain and
    // clarifon's gate where the file was processed, none for the failed one.
    const size_t Plots = std::string(Dom.Out).find("<svg class=\"plot\"") == std::string::npos ? 0 : [&] {
      size_t N = 0;
      for (size_t At = Dom.Out.find("<svg class=\"plot\""); At != std::string::npos;
           At = Dom.Out.find("<svg class=\"plot\"", At + 1))
        ++N;
      return N;
    }();
    const size_t Expected = std::string(P.Name) == "lanesplit" ? 2 : 3;  // lanesplit: a.wav and b.wav strips
    EXPECT_EQ(Plots, Expected);
    // The table's loudness and true peaks are the report's.
    for (const char* Side : {"input", "output"})
      for (const auto& [Field, Unit, Cell] : {std::tuple{"integrated", "LUFS", "-integrated"},
                                              std::tuple{"true_peak", "dBTP", "-true-peak"}}) {
        const std::string Key = std::string("data-figure=\"") + Side + Cell + "\">";
        size_t At = 0;
        for (const json& F : Files) {
          At = Dom.Out.find(Key, At);
          ASSERT_NE(At, std::string::npos) << Key;
          At += Key.size();
          const json& Figure = F[Side].is_object() ? F[Side]["loudness"][Field] : json();
          EXPECT_EQ(Dom.Out.substr(At, Dom.Out.find('<', At) - At), Shown(Figure, Unit)) << F["file"] << " " << Key;
        }
      }

    // A screenshot of the expected size that is not one colour: a blank
    // page of this size compresses to a few kilobytes.
    const TRunResult Shot = Browse(Dir.Path(), {"--window-size=1200,900", "--screenshot=" + Dir / "shot.png",
                                                "file://" + Dir / "run.html"});
    ASSERT_EQ(Shot.Status, 0) << Shot.Err;
    const TBytes Png = ReadFile(Dir / "shot.png");
    ASSERT_GT(Png.size(), 24u);
    EXPECT_EQ(BigEndian32(Png, 16), 1200u);
    EXPECT_EQ(BigEndian32(Png, 20), 900u);
    EXPECT_GT(Png.size(), 30000u);
  }
}

TEST(Page, RefusedWhereItWouldReplaceWhatItMustNot) {
  TTempDir Dir;
  WriteFile(Dir / "a.wav", SteppedTone());
  WriteFile(Dir / "notes.html", TBytes{'k', 'e', 'e', 'p'});
  const struct {
    const char* Page;
    const char* Why;
  } Cases[] = {
      {"a.wav", "it is an input of this run"},
      {"notes.html", "it exists and is not the page of a run"},
      {"--report", "a page's name cannot start with \"-\""},
      {"waveout-0-enh.wav", "it is named like an output of this run"},
      {"take.WAV", "a page's name cannot end in \".wav\""},
  };
  for (const auto& C : Cases) {
    const TRunResult R = RunTool(ClarifonMain, "clarifon", {"--html", C.Page, "a.wav"}, Dir.Path());
    EXPECT_EQ(R.Status, 1) << C.Page;
    EXPECT_NE(R.Err.find(std::string("clarifon: cannot create page \"") + C.Page + "\": " + C.Why), std::string::npos)
        << R.Err;
    EXPECT_EQ(R.Out, "") << C.Page;
  }
  EXPECT_EQ(ReadFile(Dir / "notes.html"), (TBytes{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(ReadFile(Dir / "a.wav"), SteppedTone());
  EXPECT_FALSE(FileExists(Dir / "waveout-0-enh.wav"));
  // A page of an earlier run is replaced.
  ASSERT_EQ(RunTool(ClarifonMain, "clarifon", {"--html", "run.html", "a.wav"}, Dir.Path()).Status, 0);
  ASSERT_EQ(RunTool(ClarifonMain, "clarifon", {"--html", "run.html", "a.wav"}, Dir.Path()).Status, 0);
  EXPECT_NE(Slurp(Dir / "run.html").find("<section class=\"file\""), std::string::npos);
}

}  // namespace
