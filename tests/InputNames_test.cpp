// SPDX-License-Identifier: Apache-2.0
// --input-names across the programs: outputs take the name of the file
// being processed (also after a file that failed), and a name that an
// earlier file of the run has written fails the later file instead of
// replacing that output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ClarifonApp.h"
#include "GainfluxApp.h"
#include "LanesplitApp.h"
#include "TestSupport.h"

namespace {

struct TProgram {
  const char* Name;
  TToolMain Main;
  std::vector<std::string> Endings;  // outputs of a stereo file
};

const TProgram kPrograms[] = {
    {"lanesplit", LanesplitMain, {"-ch0.wav", "-ch1.wav"}},
    {"gainflux", GainfluxMain, {"-damp.wav"}},
    {"clarifon", ClarifonMain, {"-enh.wav"}},
};

// A stereo ramp whose first 200 frames (a detection window of clarifon at
// 8000 Hz) are an eighth as loud as the rest: every program's output
// depends on the samples, clarifon's too.
TBytes Stereo(int Level) {
  std::vector<int> V;
  for (int I = 0; I < 800; ++I) V.push_back((I % 20 - 10) * (I < 400 ? Level / 8 : Level));
  return MakeWave({1, 2, 8000, 16, 0}, Samples16(V));
}

struct TCase {
  const char* Name;
  std::vector<std::string> Args;
  const char* Out;
  // "<program>: " is put in front of the line.
  const char* ErrAfterProgram;
  std::vector<std::string> Bases;  // output base names expected, in the working directory
  int Status;                      // 1 where a file failed
};

TEST(InputNames, OutputsAreNamedAfterTheFileBeingProcessed) {
  const TCase Cases[] = {
      {"one file in a folder", {"--input-names", "a/song.wav"}, "a/song.wav\n", "", {"song"}, 0},
      {"after a failed file",
       {"--input-names", "a/bad.wav", "b/take.two.wav"},
       "a/bad.wav\nFileName: a/bad.wav is not a wave file.\nb/take.two.wav\n",
       "a/bad.wav: frame layout does not match its format: 3-byte frames for 2 channels of 16-bit samples\n",
       {"take.two"},
       1},
      {"same name in two folders",
       {"--input-names", "a/song.wav", "b/song.wav"},
       "a/song.wav\nb/song.wav\nFileName: b/song.wav is not a wave file.\n",
       "b/song.wav: output \"song",
       {"song"},
       1},
  };
  for (const TProgram& P : kPrograms) {
    for (const TCase& C : Cases) {
      SCOPED_TRACE(std::string(P.Name) + ": " + C.Name);
      TTempDir Dir;
      mkdir((Dir / "a").c_str(), 0755);
      mkdir((Dir / "b").c_str(), 0755);
      WriteFile(Dir / "a/song.wav", Stereo(100));
      WriteFile(Dir / "b/song.wav", Stereo(300));
      WriteFile(Dir / "b/take.two.wav", Stereo(200));
      WriteFile(Dir / "a/bad.wav", MakeWave({1, 2, 44100, 16, 3}, Samples16({1, 2, 3})));
      const TRunResult R = RunTool(P.Main, P.Name, C.Args, Dir.Path());
      EXPECT_EQ(R.Status, C.Status);
      EXPECT_EQ(R.Out, C.Out);
      const std::string Err = std::string(C.ErrAfterProgram);
      if (Err.empty())
        EXPECT_EQ(R.Err, "");
      else
        EXPECT_EQ(R.Err.rfind(std::string(P.Name) + ": " + Err, 0), 0u) << R.Err;
      std::vector<std::string> Want{"a", "b"};
      for (const std::string& Base : C.Bases)
        for (const std::string& Ending : P.Endings) Want.push_back(Base + Ending);
      std::sort(Want.begin(), Want.end());
      EXPECT_EQ(ListDir(Dir.Path()), Want);
      // An output keeps what its own input gave: the same as a run over that
      // input alone, under its number.
      const std::string First = C.Args.back() == "b/take.two.wav" ? "b/take.two.wav" : "a/song.wav";
      TTempDir Alone;
      WriteFile(Alone / "in.wav", ReadFile(Dir / First));
      ASSERT_EQ(RunTool(P.Main, P.Name, {"in.wav"}, Alone.Path()).Status, 0);
      for (const std::string& Ending : P.Endings)
        EXPECT_EQ(ReadFile(Dir / C.Bases[0] + Ending), ReadFile(Alone / "waveout-0" + Ending)) << Ending;
    }
  }
}

TEST(InputNames, ALongNameIsCutToLeaveRoomForTheEnding) {
  // 249 bytes before ".wav": 241 letters, then four two-byte characters.
  std::string Stem(241, 'x');
  for (int I = 0; I < 4; ++I) Stem += "\xc3\xa9";
  for (const TProgram& P : kPrograms) {
    SCOPED_TRACE(P.Name);
    TTempDir Dir;
    WriteFile(Dir / (Stem + ".wav"), Stereo(100));
    const TRunResult R = RunTool(P.Main, P.Name, {"--input-names", Stem + ".wav"}, Dir.Path());
    EXPECT_EQ(R.Status, 0) << R.Err;
    std::vector<std::string> Want{Stem + ".wav"};
    // 255 bytes in all where a character ends there ("-enh.wav", "-ch0.wav":
    // 247 bytes of name), else one byte less ("-damp.wav": 246 would split
    // a character, so 245).
    for (const std::string& Ending : P.Endings) Want.push_back(Stem.substr(0, Ending.size() == 9 ? 245 : 247) + Ending);
    std::sort(Want.begin(), Want.end());
    EXPECT_EQ(ListDir(Dir.Path()), Want);
  }
}

}  // namespace
