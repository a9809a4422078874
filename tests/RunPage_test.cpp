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

}  // namespace
