// SPDX-License-Identifier: Apache-2.0
// The command line across the programs, run in-process through their
// entries: the exit status of a run tells whether every argument gave a
// file and every file was processed; --output-dir; the GNU forms
// "--name=value" and "--"; and the line that explains a rejected value.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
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
};

const TProgram kPrograms[] = {{"lanesplit", LanesplitMain}, {"gainflux", GainfluxMain}, {"clarifon", ClarifonMain}};

const TProgram& Program(const std::string& Name) {
  for (const TProgram& P : kPrograms)
    if (Name == P.Name) return P;
  throw std::invalid_argument(Name);
}

// A stereo ramp at 8000 Hz whose first 200 frames, more than a detection
// window of clarifon, are an eighth as loud as the rest: every program's
// output depends on every sample, and none has a note to make. Level tells
// two songs apart.
TBytes Song(int Level = 400) {
  std::vector<int> V;
  for (int I = 0; I < 1200; ++I) V.push_back((I % 40 - 20) * (I < 400 ? Level / 8 : Level));
  return MakeWave({1, 2, 8000, 16, 0}, Samples16(V));
}

using TOutputs = std::map<std::string, TBytes>;  // name -> bytes

// The files in Dir whose names begin with Prefix ("waveout-"; "song-" for
// --input-names), by name.
TOutputs OutputsIn(const std::string& Dir, const std::string& Prefix = "waveout-") {
  TOutputs O;
  for (const std::string& Name : ListDir(Dir))
    if (Name.rfind(Prefix, 0) == 0) O[Name] = ReadFile(Dir + "/" + Name);
  return O;
}

// What P writes into its current directory for File alone, with Switches.
TOutputs Alone(const TProgram& P, const TBytes& File, std::vector<std::string> Switches = {},
               const std::string& Prefix = "waveout-") {
  TTempDir Dir;
  WriteFile(Dir / "song.wav", File);
  Switches.push_back("song.wav");
  const TRunResult R = RunTool(P.Main, P.Name, Switches, Dir.Path());
  EXPECT_EQ(R.Status, 0) << P.Name << ": " << R.Err;
  TOutputs O = OutputsIn(Dir.Path(), Prefix);
  EXPECT_FALSE(O.empty()) << P.Name;
  return O;
}

// ---- every argument and every file counts ----

// Arguments that give no file are said on standard error when they are
// expanded, in their order, and the other arguments are processed; the
// status is 1 when an argument gave no file or a file failed. Standard
// output is what it always was.
TEST(Arguments, TheExitStatusSaysWhetherEveryArgumentAndFileWasProcessed) {
  const std::string NotWave = "FileName: bad.wav is not a wave file.\n";
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    std::string Out;
    std::string Err;  // lines after "<program>: "
    int Status;
    int Processed;  // files with outputs
  } Cases[] = {
      {"every file processed", {"song.wav", "*.WAV"}, "song.wav\nTAKE.WAV\n", "", 0, 2},
      {"a file fails",
       {"bad.wav", "song.wav"},
       "bad.wav\n" + NotWave + "song.wav\n",
       "bad.wav: frame layout does not match its format: 3-byte frames for 2 channels of 16-bit samples\n",
       1,
       1},
      {"a name that does not exist",
       {"speach16.wav", "song.wav"},
       "song.wav\n",
       "speach16.wav: No such file or directory\n",
       1,
       1},
      {"a directory", {"song.wav", "takes"}, "song.wav\n", "takes: Is a directory\n", 1, 1},
      {"a directory named with a slash", {"takes/"}, "", "takes/: Is a directory\n", 1, 0},
      {"a pattern that matches nothing", {"*.flac", "song.wav"}, "song.wav\n", "'*.flac': no file matches\n", 1, 1},
      {"a pattern in a folder that does not exist", {"gone/*.wav"}, "", "'gone/*.wav': no file matches\n", 1, 0},
      {"a name in a folder that does not exist",
       {"gone/song.wav"},
       "",
       "gone/song.wav: No such file or directory\n",
       1,
       0},
      // Whatever bytes it holds, a name stays on its line.
      {"a name holding a line feed", {"new\nline.wav"}, "", "'new'$'\\n''line.wav': No such file or directory\n", 1, 0},
      {"a pattern holding a tab", {"*\t.wav"}, "", "'*'$'\\t''.wav': no file matches\n", 1, 0},
      {"all of them, in argument order",
       {"takes", "song.wav", "nope.wav", "bad.wav", "*.mp3"},
       "song.wav\nbad.wav\n" + NotWave,
       "takes: Is a directory\nnope.wav: No such file or directory\n'*.mp3': no file matches\nbad.wav: frame "
       "layout does not match its format: 3-byte frames for 2 channels of 16-bit samples\n",
       1,
       1},
      // After "--" a name may begin with "-".
      {"a name after --", {"--input-names", "--", "-take.wav"}, "-take.wav\n", "", 0, 0},
      {"only switches", {"-v"}, "", "", 0, 0},
  };
  for (const TProgram& P : kPrograms) {
    for (const auto& C : Cases) {
      SCOPED_TRACE(std::string(P.Name) + ": " + C.Name);
      TTempDir Dir;
      WriteFile(Dir / "song.wav", Song());
      WriteFile(Dir / "TAKE.WAV", Song(300));
      WriteFile(Dir / "-take.wav", Song(200));
      WriteFile(Dir / "bad.wav", MakeWave({1, 2, 8000, 16, 3}, Samples16({1, 2, 3})));
      ASSERT_EQ(mkdir((Dir / "takes").c_str(), 0755), 0);
      WriteFile(Dir / "takes/take.wav", Song());
      const TRunResult R = RunTool(P.Main, P.Name, C.Args, Dir.Path());
      EXPECT_EQ(R.Status, C.Status);
      EXPECT_EQ(R.Out, C.Out);
      std::string Err;
      for (size_t Start = 0; Start < C.Err.size(); Start = C.Err.find('\n', Start) + 1)
        Err += std::string(P.Name) + ": " + C.Err.substr(Start, C.Err.find('\n', Start) + 1 - Start);
      EXPECT_EQ(R.Err, Err);
      std::map<std::string, int> Files;
      for (const auto& [Name, Bytes] : OutputsIn(Dir.Path())) ++Files[Name.substr(0, Name.find('-', 8))];
      EXPECT_EQ(Files.size(), static_cast<size_t>(C.Processed));
      EXPECT_EQ(ListDir(Dir / "takes"), std::vector<std::string>{"take.wav"});
    }
  }
}

// ---- --output-dir ----

struct TOutputDirCase {
  const char* Name;
  std::vector<std::string> Args;  // "<dir>" stands for the absolute path of the run's directory
  const char* Cwd;                // below the run's directory
  const char* Written;            // where the outputs land, below the run's directory
  std::string Out;
  bool InputNames = false;
};

// Outputs land in the folder given, named and made as in the current
// directory; the name lines still show the inputs.
TEST(OutputDir, OutputsAreWrittenIntoTheFolderGiven) {
  const TOutputDirCase Cases[] = {
      {"relative", {"--output-dir", "out", "song.wav"}, "", "out", "song.wav\n"},
      {"with = and a slash", {"--output-dir=out/", "song.wav"}, "", "out", "song.wav\n"},
      {"absolute", {"--output-dir", "<dir>/out", "song.wav"}, "", "out", "song.wav\n"},
      {"relative to the current directory", {"--output-dir", "../out", "song.wav"}, "in", "out", "song.wav\n"},
      {"input names", {"--input-names", "--output-dir", "out", "in/song.wav"}, "", "out", "in/song.wav\n", true},
      // An input inside the folder is an input like any other.
      {"an input in the folder", {"--output-dir", "in", "in/song.wav"}, "", "in", "in/song.wav\n"},
      {"the current directory", {"--output-dir", ".", "song.wav"}, "", "", "song.wav\n"},
  };
  const TBytes Input = Song();
  for (const TProgram& P : kPrograms) {
    for (const TOutputDirCase& C : Cases) {
      SCOPED_TRACE(std::string(P.Name) + ": " + C.Name);
      TTempDir Dir;
      ASSERT_EQ(mkdir((Dir / "out").c_str(), 0755), 0);
      ASSERT_EQ(mkdir((Dir / "in").c_str(), 0755), 0);
      WriteFile(Dir / "song.wav", Input);
      WriteFile(Dir / "in/song.wav", Input);
      std::vector<std::string> Args;
      for (const std::string& A : C.Args) Args.push_back(A.rfind("<dir>", 0) == 0 ? Dir.Path() + A.substr(5) : A);
      const TRunResult R = RunTool(P.Main, P.Name, Args, Dir / C.Cwd);
      EXPECT_EQ(R.Status, 0);
      EXPECT_EQ(R.Err, "");
      EXPECT_EQ(R.Out, C.Out);
      const std::string Prefix = C.InputNames ? "song-" : "waveout-";
      const TOutputs Expected = Alone(
          P, Input, C.InputNames ? std::vector<std::string>{"--input-names"} : std::vector<std::string>{}, Prefix);
      EXPECT_EQ(OutputsIn(Dir / C.Written, Prefix), Expected);
      // Nothing anywhere else, no temporary file left.
      const std::string Written = C.Written;
      std::vector<std::string> Top{"in", "out", "song.wav"}, In{"song.wav"}, Out;
      std::vector<std::string>& Where = Written.empty() ? Top : Written == "in" ? In : Out;
      for (const auto& [Name, Bytes] : Expected) Where.push_back(Name);
      for (std::vector<std::string>* L : {&Top, &In, &Out}) std::sort(L->begin(), L->end());
      EXPECT_EQ(ListDir(Dir.Path()), Top);
      EXPECT_EQ(ListDir(Dir / "in"), In);
      EXPECT_EQ(ListDir(Dir / "out"), Out);
    }
  }
}

struct TBadDirRow {
  const char* Name;
  std::vector<std::string> Args;
  std::string Err;  // after "<program>", before the "Try" line
};

void PrintTo(const TBadDirRow& Row, std::ostream* Os) { *Os << Row.Name; }

class BadOutputDir : public testing::TestWithParam<TBadDirRow> {};

// A folder that cannot take the outputs is a command-line error, before
// any file is read.
TEST_P(BadOutputDir, IsACommandLineErrorBeforeAnyFileIsRead) {
  const TBadDirRow& Row = GetParam();
  if (std::string(Row.Name) == "read_only" && geteuid() == 0)
    GTEST_SKIP() << "running as root: a directory without write permission does not stop root";
  for (const TProgram& P : kPrograms) {
    SCOPED_TRACE(P.Name);
    TTempDir Dir;
    WriteFile(Dir / "song.wav", Song());
    WriteFile(Dir / "bad.wav", MakeWave({1, 2, 8000, 16, 3}, Samples16({1, 2, 3})));
    ASSERT_EQ(mkdir((Dir / "locked").c_str(), 0555), 0);
    const TRunResult R = RunTool(P.Main, P.Name, Row.Args, Dir.Path());
    chmod((Dir / "locked").c_str(), 0755);
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, P.Name + Row.Err + "Try `" + P.Name + " --help' for more information.\n");
    EXPECT_EQ(ListDir(Dir.Path()), (std::vector<std::string>{"bad.wav", "locked", "song.wav"}));
    EXPECT_EQ(ListDir(Dir / "locked"), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BadOutputDir,
    testing::Values(
        TBadDirRow{"missing",
                   {"bad.wav", "--output-dir", "nowhere", "song.wav"},
                   ": --output-dir nowhere: No such file or directory\n"},
        TBadDirRow{"a_file", {"--output-dir=song.wav", "bad.wav"}, ": --output-dir song.wav: Not a directory\n"},
        TBadDirRow{"read_only", {"--output-dir", "locked", "bad.wav"}, ": --output-dir locked: Permission denied\n"},
        TBadDirRow{"no_value", {"bad.wav", "--output-dir"}, ": missing argument --output-dir\n"}),
    [](const testing::TestParamInfo<TBadDirRow>& I) { return std::string(I.param.Name); });

// ---- switch forms ----

// "--name=value" is the switch with that value; a switch without a value
// takes none that way.
TEST(SwitchForms, LongSwitchesTakeTheirValueAfterAnEqualsSign) {
  const struct {
    const char* Program;
    std::vector<std::string> Equals;    // the switches in "=" form
    std::vector<std::string> Separate;  // the same, value as a word of its own
  } Cases[] = {
      {"gainflux",
       {"--rate=0.02", "--up=7", "--down=3", "--high=60", "--peak=70", "--low=5"},
       {"-r", "0.02", "-u", "7", "-d", "3", "-h", "60", "-p", "70", "-l", "5"}},
      {"gainflux", {"--max=300", "--min=150"}, {"--max", "300", "--min", "150"}},
      {"clarifon", {"--rate=0.005", "--silence=2", "--peak=50"}, {"-r", "0.005", "-s", "2", "-p", "50"}},
      {"clarifon", {"--rate=-0", "--peak=1e2"}, {"--rate", "-0", "--peak", "1e2"}},
  };
  for (const auto& C : Cases) {
    const TProgram& P = Program(C.Program);
    SCOPED_TRACE(std::string(P.Name) + " " + testing::PrintToString(C.Equals));
    TTempDir Dir;
    WriteFile(Dir / "song.wav", Song());
    std::vector<std::string> Args = C.Equals;
    Args.push_back("song.wav");
    const TRunResult R = RunTool(P.Main, P.Name, Args, Dir.Path());
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(R.Out, "song.wav\n");
    const TOutputs Separate = Alone(P, Song(), C.Separate);
    EXPECT_EQ(OutputsIn(Dir.Path()), Separate);
    EXPECT_NE(Separate, Alone(P, Song()));  // the settings make a difference
  }
  for (const TProgram& P : kPrograms) {
    for (const char* Flag : {"--verbose=1", "--input-names=yes", "--help=", "--version=2"}) {
      SCOPED_TRACE(std::string(P.Name) + " " + Flag);
      TTempDir Dir;
      const TRunResult R = RunTool(P.Main, P.Name, {Flag, "song.wav"}, Dir.Path());
      EXPECT_EQ(R.Status, 1);
      EXPECT_EQ(R.Out, "");
      EXPECT_EQ(R.Err, std::string(P.Name) + ": unrecognized option " + Flag + "\nTry `" + P.Name +
                           " --help' for more information.\n");
    }
  }
}

// ---- values out of range ----

// Every bounded switch of every program: the usual two lines, and between
// them one that names the switch by its long name, the value as given and
// the range in force, with the switch that sets a bound and its value.
TEST(SwitchValues, ARejectedValueIsExplained) {
  const std::string Whole = "must be a whole number ";
  const struct {
    const char* Program;
    std::vector<std::string> Args;
    const char* Reported;     // after "invalid argument usage "
    std::string Explanation;  // after "<program>: "
  } Cases[] = {
      {"gainflux", {"-r", "-1"}, "-1", "--rate -1: must be from 0 to 2147483647 seconds"},
      {"gainflux", {"--rate=1x"}, "1x", "--rate 1x: must be from 0 to 2147483647 seconds"},
      {"gainflux", {"--up", "0"}, "0", "--up 0: " + Whole + "from 1 to 2147483647"},
      {"gainflux", {"--down=0x"}, "0x", "--down 0x: " + Whole + "from 1 to 2147483647"},
      {"gainflux", {"--peak=80"}, "80", "--peak 80: must be from --high (90.00) to 100"},
      {"gainflux", {"-h", "101"}, "101", "--high 101: must be from --low (1.00) to 100"},
      {"gainflux", {"--low", "91"}, "91", "--low 91: must be from 0 to --high (90.00)"},
      {"gainflux", {"--max=-5"}, "-5", "--max -5: " + Whole + "above --min (0) and at most 100000"},
      {"gainflux", {"-n", "-1"}, "-1", "--min -1: " + Whole + "at least 0 and below --max (10000)"},
      {"clarifon", {"--rate=-0.5"}, "-0.5", "--rate -0.5: must be from 0 to 2147483647 seconds"},
      {"clarifon", {"-s", "100.5"}, "100.5", "--silence 100.5: must be from 0 to 100"},
      {"clarifon", {"--peak", "half"}, "half", "--peak half: must be from 0 to 100"},
      {"lanesplit", {"--jobs", "-1"}, "-1", "--jobs -1: " + Whole + "from 0 to 256"},
      {"gainflux", {"--jobs=257"}, "257", "--jobs 257: " + Whole + "from 0 to 256"},
      {"clarifon", {"--jobs", "two"}, "two", "--jobs two: " + Whole + "from 0 to 256"},
  };
  for (const auto& C : Cases) {
    const TProgram& P = Program(C.Program);
    SCOPED_TRACE(std::string(P.Name) + " " + testing::PrintToString(C.Args));
    TTempDir Dir;
    WriteFile(Dir / "song.wav", Song());
    std::vector<std::string> Args = C.Args;
    Args.push_back("song.wav");
    const TRunResult R = RunTool(P.Main, std::string("/usr/bin/") + P.Name, Args, Dir.Path());
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, std::string("/usr/bin/") + P.Name + ": invalid argument usage " + C.Reported + "\n" + P.Name +
                         ": " + C.Explanation + "\nTry `" + P.Name + " --help' for more information.\n");
    EXPECT_EQ(ListDir(Dir.Path()), std::vector<std::string>{"song.wav"});
  }
}

}  // namespace
