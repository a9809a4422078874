// SPDX-License-Identifier: Apache-2.0
// End-to-end runs of the lanesplit program in a fresh directory.
#include <gtest/gtest.h>

#include <cstdlib>

#include "LanesplitApp.h"
#include "TestSupport.h"

namespace {

const std::string kProgram = LANESPLIT_PATH;

// The bytes of channel C, taken independently of the program: sample C of
// every whole frame.
TBytes Lane(const TBytes& Data, size_t Channels, size_t Width, size_t C) {
  TBytes Out;
  size_t Frame = Channels * Width;
  for (size_t F = 0; F + Frame <= Data.size(); F += Frame)
    Out.insert(Out.end(), Data.begin() + static_cast<long>(F + C * Width),
               Data.begin() + static_cast<long>(F + C * Width + Width));
  return Out;
}

TEST(Lanesplit, ExportsEveryChannelOfEveryWidth) {
  const struct {
    const char* Name;
    TWaveSpec Shape;
    size_t Frames;
  } Cases[] = {
      {"mono 16", {1, 1, 44100, 16, 0}, 300},   {"stereo 16", {1, 2, 44100, 16, 0}, 1000},
      {"stereo 8", {1, 2, 8000, 8, 0}, 777},    {"stereo 24", {1, 2, 48000, 24, 0}, 513},
      {"float 32", {3, 2, 44100, 32, 0}, 129},  {"stereo 64", {1, 2, 96000, 64, 0}, 255},
      {"12-bit", {1, 3, 22050, 12, 0}, 200},    {"12 channels", {1, 12, 44100, 16, 0}, 130},
  };
  for (const auto& C : Cases) {
    TTempDir Dir;
    const size_t Width = (C.Shape.Bits + 7) / 8;
    TBytes Data = Pattern(C.Frames * C.Shape.Channels * Width, C.Shape.Channels);
    WriteFile(Dir / "in.wav", MakeWave(C.Shape, Data));
    TRunResult R = RunTool(LanesplitMain, kProgram, {"in.wav"}, Dir.Path());
    EXPECT_EQ(R.Status, 0) << C.Name;
    EXPECT_EQ(R.Out, "in.wav\n") << C.Name;
    for (size_t Ch = 0; Ch < C.Shape.Channels; ++Ch) {
      TWaveSpec Mono = C.Shape;
      Mono.Channels = 1;
      std::string Name = "waveout-0-ch" + std::to_string(Ch) + ".wav";
      ASSERT_TRUE(FileExists(Dir / Name)) << C.Name << " " << Name;
      EXPECT_EQ(ReadFile(Dir / Name), OutputWave(Mono, Lane(Data, C.Shape.Channels, Width, Ch))) << C.Name << " " << Name;
    }
    EXPECT_EQ(ListDir(Dir.Path()).size(), C.Shape.Channels + 1) << C.Name;
  }
}

TEST(Lanesplit, DropsAPartialTrailingFrameAndHandlesEmptyData) {
  TTempDir Dir;
  TWaveSpec Stereo{1, 2, 44100, 16, 0};
  TBytes Data = Samples16({1, -1, 2, -2, 3});  // two frames and half of a third
  WriteFile(Dir / "a.wav", MakeWave(Stereo, Data));
  WriteFile(Dir / "b.wav", MakeWave(Stereo, {}));
  TBytes NoData;
  PutChunk(NoData, "fmt ", FormatBlock(Stereo));
  WriteFile(Dir / "c.wav", Riff(NoData));
  TRunResult R = RunTool(LanesplitMain, kProgram, {"a.wav", "b.wav", "c.wav"}, Dir.Path());
  EXPECT_EQ(R.Status, 0);
  EXPECT_EQ(R.Out, "a.wav\nb.wav\nc.wav\n");
  TWaveSpec Mono{1, 1, 44100, 16, 0};
  EXPECT_EQ(ReadFile(Dir / "waveout-0-ch0.wav"), MakeWave(Mono, Samples16({1, 2})));
  EXPECT_EQ(ReadFile(Dir / "waveout-0-ch1.wav"), MakeWave(Mono, Samples16({-1, -2})));
  for (const char* N : {"waveout-1-ch0.wav", "waveout-1-ch1.wav", "waveout-2-ch0.wav", "waveout-2-ch1.wav"})
    EXPECT_EQ(ReadFile(Dir / N), MakeWave(Mono, {})) << N;
}

TEST(Lanesplit, OutputNamesFollowTheIndexAndTheFileCount) {
  const struct {
    int Files;
    const char* Last;
  } Cases[] = {{1, "waveout-0-ch0.wav"}, {10, "waveout-09-ch0.wav"}, {20, "waveout-019-ch0.wav"}};
  for (const auto& C : Cases) {
    TTempDir Dir;
    for (int I = 0; I < C.Files; ++I)
      WriteFile(Dir / ("f" + std::to_string(100 + I) + ".wav"), MakeWave({1, 1, 8000, 8, 0}, {1, 2, 3}));
    TRunResult R = RunTool(LanesplitMain, kProgram, {"*.wav"}, Dir.Path());
    EXPECT_EQ(R.Status, 0);
    EXPECT_TRUE(FileExists(Dir / C.Last)) << C.Files;
    EXPECT_EQ(ListDir(Dir.Path()).size(), static_cast<size_t>(2 * C.Files)) << C.Files;
  }
}

TEST(Lanesplit, PatternsAreSortedWithoutRegardToCase) {
  TTempDir Dir;
  TWaveSpec Mono{1, 1, 8000, 8, 0};
  WriteFile(Dir / "b.wav", MakeWave(Mono, {2}));
  WriteFile(Dir / "A.wav", MakeWave(Mono, {1}));
  WriteFile(Dir / "C.WAV", MakeWave(Mono, {3}));
  TRunResult R = RunTool(LanesplitMain, kProgram, {"*.wav", "*.WAV", "missing.wav"}, Dir.Path());
  EXPECT_EQ(R.Out, "A.wav\nb.wav\nC.WAV\n");
  EXPECT_EQ(ReadFile(Dir / "waveout-0-ch0.wav"), MakeWave(Mono, {1}));
  EXPECT_EQ(ReadFile(Dir / "waveout-2-ch0.wav"), MakeWave(Mono, {3}));
}

TEST(Lanesplit, CommandLineErrorsAndTexts) {
  TTempDir Dir;
  TRunResult None = RunTool(LanesplitMain, "./lanesplit", {}, Dir.Path());
  EXPECT_EQ(None.Status, 1);
  EXPECT_EQ(None.Out, "");
  EXPECT_EQ(None.Err,
            "./lanesplit: missing argument - file name required\nTry `lanesplit --help' for more information.\n");
  TRunResult OnlyV = RunTool(LanesplitMain, kProgram, {"-v"}, Dir.Path());
  EXPECT_EQ(OnlyV.Status, 0);
  EXPECT_EQ(OnlyV.Out + OnlyV.Err, "");
  TRunResult Help = RunTool(LanesplitMain, "lanesplit", {"--help"}, Dir.Path());
  EXPECT_EQ(Help.Status, 0);
  EXPECT_EQ(Help.Out.substr(0, Help.Out.find("\nReport")),
            "Usage: lanesplit [file...]\n"
            "wave file channel export utility.\n"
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
            "      --salvage         process the whole frames of a file cut short inside its data\n"
            "      --track-names     name outputs after the tracks in the metadata\n"
            "      --all-widths      accepted for older scripts; every width is processed\n");
  TRunResult Version = RunTool(LanesplitMain, "lanesplit", {"--version"}, Dir.Path());
  EXPECT_EQ(Version.Out.substr(0, Version.Out.find('\n')), "lanesplit (sonivex) 0.1.0");
}

TEST(Lanesplit, AnOutputNamedLikeTheInputReplacesItOnlyAfterReadingIt) {
  TTempDir Dir;
  TWaveSpec Mono{1, 1, 44100, 16, 0};
  TBytes Original = MakeWave(Mono, Samples16({10, 20, 30}));
  WriteFile(Dir / "waveout-0-ch0.wav", Original);
  TRunResult R = RunTool(LanesplitMain, kProgram, {"waveout-0-ch0.wav"}, Dir.Path());
  // The file fails rather than have its output replace it.
  EXPECT_EQ(R.Status, 1);
  EXPECT_EQ(ReadFile(Dir / "waveout-0-ch0.wav"), Original);
}

TEST(Lanesplit, SoxReadsTheOutputs) {
  if (std::system("sox --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox not installed";
  TTempDir Dir;
  WriteFile(Dir / "in.wav", MakeWave({1, 2, 48000, 24, 0}, Pattern(6 * 100, 3)));
  ASSERT_EQ(RunTool(LanesplitMain, kProgram, {"in.wav"}, Dir.Path()).Status, 0);
  TRunResult R = RunProgram("/bin/sh", {"-c", "for f in -c -r -b -s; do sox --i $f waveout-0-ch1.wav; done"}, Dir.Path());
  EXPECT_EQ(R.Out, "1\n48000\n24\n100\n");
}

}  // namespace
