// SPDX-License-Identifier: Apache-2.0
#include "SonivexApp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "TestSupport.h"
#include "ztSysUtils.h"
#include "ztSystem.h"

namespace {


// A tool whose per-file operation records what it saw and returns scripted
// results.
class TScriptedApp : public TSonivexApp {
 public:
  std::vector<int32_t> Results;  // per call; an entry of 99 throws
  std::vector<std::string> SeenNames, SeenOutNames;
  int32_t AfterResult = -100;

  // Each call records the name as it was handed over and the OutName current at that moment, so
  // tests can watch naming and the loop without reading any wave.
  int32_t ProcessFile(const std::string& FileName) override {
    SeenNames.push_back(FileName);
    SeenOutNames.push_back(OutName());
    // After the push, SeenNames.size() is the number of this call, so the third call reads
    // Results[2]. Calls past the end of Results return 0, a processed file.
    int32_t R = SeenNames.size() <= Results.size() ? Results[SeenNames.size() - 1] : 0;
    // Exercises the escaping-exception path of RunFile, which ends the run with status 1.
    if (R == 99) throw std::runtime_error("boom");
    return R;
  }
  // AfterResult starts at -100, so a test can tell whether AfterFiles was reached and with which
  // status.
  void AfterFiles(int32_t Result) override { AfterResult = Result; }
  // Goes through HandleText as a plain argument would. Most tests never call HandleDoneArgs, so
  // names are not expanded and paths that do not exist, such as "/f0", still reach ProcessFile.
  void AddFile(const std::string& Name) { HandleText(*this, "", false, Name); }
};

class SonivexAppTest : public ::testing::Test {
 protected:
  // The ExitHook makes anything that would end the process throw TztQuit instead, which the tests
  // catch. Standard error is redirected into Err so its lines can be compared.
  void SetUp() override {
    const char* Argv[] = {"./tool"};
    ztStartUp(1, Argv);
    TRunContext::Process().Console.ExitHook = ztThrowQuit;
    OldErr = std::cerr.rdbuf(Err.rdbuf());
  }
  // Puts back the original buffer before Err is destroyed; otherwise std::cerr would keep writing
  // into a dead stream.
  void TearDown() override {
    std::cerr.rdbuf(OldErr);
    TRunContext::Process().Console.ExitHook = nullptr;
  }
  std::ostringstream Err;
  std::streambuf* OldErr = nullptr;
};

// The width is files div 10 + 1: 9 files give 1 digit, 10 give 2, 20 give 3, 100 give 11. The
// first output index is always 0.
TEST_F(SonivexAppTest, OutputWidthGrowsWithEveryTenFiles) {
  const struct {
    int Files;
    const char* First;
  } Cases[] = {{1, "waveout-0"}, {9, "waveout-0"}, {10, "waveout-00"}, {19, "waveout-00"},
               {20, "waveout-000"}, {100, "waveout-00000000000"}};
  for (const auto& C : Cases) {
    TScriptedApp App;
    for (int I = 0; I < C.Files; ++I) App.AddFile("/f" + std::to_string(I));
    EXPECT_EQ(App.Run(), 0);
    EXPECT_EQ(App.SeenOutNames.front(), C.First) << C.Files << " files";
    // Between files, FileIndex counts the processed files.
    EXPECT_EQ(App.FileIndex(), C.Files);
  }
}

// The width stops growing where "waveout-", the number and the tool's
// longest ending fill 255 bytes: 235 digits with the default room of 12
// bytes, 238 for an ending of 9, from 2350 and 2380 files on.
TEST_F(SonivexAppTest, OutputWidthStopsWhereTheNameWouldNotFit) {
  class TEndingApp : public TScriptedApp {
   public:
    size_t Room = 0;
    size_t OutEndingLength() const override { return Room != 0 ? Room : TScriptedApp::OutEndingLength(); }
  };
  const struct {
    int Files;
    size_t Room;  // 0: the default
    size_t Width;
  } Cases[] = {{2349, 0, 235}, {2350, 0, 235}, {3000, 0, 235}, {2379, 9, 238}, {2380, 9, 238}, {10000, 9, 238}};
  for (const auto& C : Cases) {
    TEndingApp App;
    App.Room = C.Room;
    for (int I = 0; I < C.Files; ++I) App.AddFile("/f");
    EXPECT_EQ(App.Run(), 0);
    EXPECT_EQ(App.SeenOutNames.front(), "waveout-" + std::string(C.Width, '0')) << C.Files << " files";
    // The last output's index is Files - 1, padded to the same capped width.
    EXPECT_EQ(App.SeenOutNames.back(), "waveout-" + ZeroPad(static_cast<int>(C.Width), C.Files - 1));
  }
}

// A skipped file does not stop the loop, but the run ends with status 1.
TEST_F(SonivexAppTest, SkippedFileDoesNotAdvanceTheOutputIndex) {
  TScriptedApp App;
  // The second file fails. The third still gets waveout-1 because a failed file does not use up an
  // index, and only two files count as processed.
  App.Results = {0, -1, 0};
  for (const char* N : {"/a", "/b", "/c"}) App.AddFile(N);
  EXPECT_EQ(App.Run(), 1);
  EXPECT_EQ(App.SeenOutNames, (std::vector<std::string>{"waveout-0", "waveout-1", "waveout-1"}));
  EXPECT_EQ(App.FileIndex(), 2);
  EXPECT_EQ(App.AfterResult, 1);
}

TEST_F(SonivexAppTest, OtherResultsAndExceptionsEndTheLoop) {
  const struct {
    std::vector<int32_t> Results;
    int Expected;
    size_t Calls;
  } Cases[] = {{{0, 7, 0}, 7, 2}, {{0, 99, 0}, 1, 2}, {{-1, -1, -1}, 1, 3}, {{0, 0, 0}, 0, 3}, {{-1, 7, 0}, 7, 2}};
  for (const auto& C : Cases) {
    TScriptedApp App;
    App.Results = C.Results;
    for (const char* N : {"/a", "/b", "/c"}) App.AddFile(N);
    EXPECT_EQ(App.Run(), C.Expected);
    EXPECT_EQ(App.SeenNames.size(), C.Calls);
    // AfterFiles receives the same status that Run returns.
    EXPECT_EQ(App.AfterResult, C.Expected);
  }
}

TEST_F(SonivexAppTest, NamesAreHandedOverRelativeToTheCurrentDirectory) {
  TTempDir Dir;
  std::string Deep = Dir / "home/u";
  ASSERT_EQ(system(("mkdir -p " + Deep).c_str()), 0);
  std::string Old = CurrentDir();
  // The current directory is restored before any EXPECT, so a failed check never leaves later
  // tests in the temporary tree.
  ASSERT_EQ(chdir(Deep.c_str()), 0);
  TScriptedApp App;
  App.AddFile(Deep + "/a.wav");
  App.AddFile(Deep + "/sub/./b.wav");
  App.AddFile(Dir / "tmp/x/../c.wav");
  App.Run();
  ASSERT_EQ(chdir(Old.c_str()), 0);
  // "./" and ".." are resolved before the name is made relative. c.wav lies two levels above
  // home/u, hence "../../".
  EXPECT_EQ(App.SeenNames, (std::vector<std::string>{"a.wav", "sub/b.wav", "../../tmp/c.wav"}));
}

TEST_F(SonivexAppTest, UseOldNameTakesTheInputNameWithoutExtension) {
  TScriptedApp App;
  App.SetUseOldName(true);
  App.AddFile("/d/song.take1.wav");
  App.AddFile("/d/noext");
  App.Run();
  // Only the last extension is dropped, and a name without one is kept whole.
  EXPECT_EQ(App.SeenOutNames, (std::vector<std::string>{"song.take1", "noext"}));
}

TEST_F(SonivexAppTest, ExpansionKeepsArgumentOrderAndDropsMissingFiles) {
  TTempDir Dir;
  for (const char* N : {"b.wav", "A.wav", "c.txt"}) WriteFile(Dir / N, {});
  std::string Old = CurrentDir();
  ASSERT_EQ(chdir(Dir.Path().c_str()), 0);
  TScriptedApp App;
  App.AddFile("c.txt");
  App.AddFile("*.wav");
  App.AddFile("missing.wav");
  // Expansion happens here, and the missing name is reported at once. Run then processes the other
  // files but still returns 1.
  App.HandleDoneArgs(App, "", false);
  EXPECT_EQ(Err.str(), "tool: missing.wav: No such file or directory\n");
  EXPECT_EQ(App.Run(), 1);
  ASSERT_EQ(chdir(Old.c_str()), 0);
  // Argument order is kept: c.txt comes first, then the pattern's matches, with "A.wav" sorted
  // before "b.wav".
  EXPECT_EQ(App.SeenNames, (std::vector<std::string>{"c.txt", "A.wav", "b.wav"}));
}

// A name that matches nothing as a pattern but names an existing file is
// that file; a pattern that matches keeps its matches only, and a
// directory is never a file.
TEST_F(SonivexAppTest, NamesThatLookLikePatternsAreTheFilesTheyName) {
  TTempDir Dir;
  for (const char* N : {"take[1].wav", "back\\slash.wav", "t[ab].wav", "ta.wav", "odd*"}) WriteFile(Dir / N, {});
  ASSERT_EQ(mkdir((Dir / "dir[1]").c_str(), 0755), 0);
  std::string Old = CurrentDir();
  ASSERT_EQ(chdir(Dir.Path().c_str()), 0);
  TScriptedApp App;
  // "t[ab].wav" matches ta.wav as a pattern, so only that match is taken and the literal file is
  // not. "odd*" matches the file of that very name. "dir[1]" names a directory, and "gone[1].wav"
  // names nothing.
  for (const char* N : {"take[1].wav", "back\\slash.wav", "t[ab].wav", "dir[1]", "gone[1].wav", "odd*"}) App.AddFile(N);
  App.HandleDoneArgs(App, "", false);
  App.Run();
  ASSERT_EQ(chdir(Old.c_str()), 0);
  EXPECT_EQ(App.SeenNames, (std::vector<std::string>{"take[1].wav", "back\\slash.wav", "ta.wav", "odd*"}));
  EXPECT_EQ(Err.str(), "tool: dir[1]: Is a directory\ntool: 'gone[1].wav': no file matches\n");
}

TEST_F(SonivexAppTest, IntegerParsing) {
  const struct {
    const char* Text;
    bool Valid;
    int64_t Value;
  } Cases[] = {{"10", true, 10},       {"  -7", true, -7},    {"+3", true, 3},     {"$10", true, 16},
               {"0x10", true, 16},     {"0XfF", true, 255},   {"-$10", true, -16}, {"10k", false, 0},
               {"1.5", false, 0},      {"", false, 0},        {"-", false, 0},     {"$", false, 0},
               {"9223372036854775807", true, INT64_MAX},      {"-9223372036854775808", true, INT64_MIN},
               {"9223372036854775808", false, 0},             {"10 ", false, 0},   {"--5", false, 0}};
  for (const auto& C : Cases) {
    TScriptedApp App;
    int64_t V = -1;
    bool Ok = false;
    try {
      // An invalid value is reported as invalid argument usage, which under the test's ExitHook
      // throws TztQuit with status 1. Ok then stays false.
      Ok = App.ParseInteger(C.Text, V, INT64_MIN, INT64_MAX);
    } catch (const TztQuit& Q) {
      EXPECT_EQ(Q.Status, 1);
    }
    EXPECT_EQ(Ok, C.Valid) << '"' << C.Text << '"';
    if (C.Valid) {
      EXPECT_EQ(V, C.Value) << C.Text;
    }
  }
}

TEST_F(SonivexAppTest, RealParsingIgnoresTheLocale) {
  // A locale with a decimal comma must not change what is accepted.
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  const struct {
    const char* Text;
    bool Valid;
    double Value;
  } Cases[] = {{"100", true, 100}, {"100.01", false, 0}, {"-0.5", false, 0}, {"1e2", true, 100},
               {".5", true, 0.5},  {"1.", true, 1},      {"0,5", false, 0}, {"1E-1", true, 0.1},
               {"inf", false, 0},  {"nan", false, 0},    {"1e", false, 0},  {" 2.5", true, 2.5}};
  for (const auto& C : Cases) {
    TScriptedApp App;
    double V = -1;
    bool Ok = false;
    try {
      // The range [0, 100] rejects 100.01 and -0.5, while inf and nan fail the conversion itself.
      Ok = App.ParseReal(C.Text, V, 0, 100);
    } catch (const TztQuit&) {
    }
    EXPECT_EQ(Ok, C.Valid) << '"' << C.Text << '"';
    if (C.Valid) {
      EXPECT_DOUBLE_EQ(V, C.Value) << C.Text;
    }
  }
  std::setlocale(LC_ALL, "C");
}

TEST_F(SonivexAppTest, TimeParsingAndTheReportedText) {
  const struct {
    const char* Text;
    bool Valid;
    double Value;
    const char* Reported;
  } Cases[] = {{"30s", true, 30, ""},  {"2m", true, 120, ""},    {"1h", true, 3600, ""},
               {"5", true, 5, ""},     {"1.5m", true, 90, ""},   {"5H", false, 0, "5H"},
               {"abcs", false, 0, "abc"}, {"-1s", false, 0, "-1"}};
  for (const auto& C : Cases) {
    TScriptedApp App;
    Err.str("");
    double V = -1;
    bool Ok = false;
    try {
      // Called directly rather than from a switch handler, only the framework's plain usage line
      // appears, carrying the value as reported.
      Ok = App.ParseTime(C.Text, V, 0, 2147483647);
    } catch (const TztQuit& Q) {
      EXPECT_EQ(Q.Status, 1);
    }
    EXPECT_EQ(Ok, C.Valid) << C.Text;
    if (C.Valid) {
      EXPECT_DOUBLE_EQ(V, C.Value) << C.Text;
    }
    if (!C.Valid) {
      EXPECT_EQ(Err.str(), std::string("./tool: invalid argument usage ") + C.Reported +
                               "\nTry `tool --help' for more information.\n");
    }
  }
}

TEST_F(SonivexAppTest, PackageIdentity) {
  SonivexStartUp();
  const TztProgramInfo& Info = TRunContext::Process().Console.Info;
  EXPECT_EQ(Info.PackageName, "sonivex");
  EXPECT_EQ(Info.CopyrightYear, "2004");
  // The framework's placeholder is replaced by no address at all.
  EXPECT_EQ(Info.BugReportAddress, "");
}

TEST_F(SonivexAppTest, FixedFormatShowsTwoDecimals) {
  EXPECT_EQ(FormatFixed2(0.01), "0.01");
  EXPECT_EQ(FormatFixed2(95), "95.00");
  EXPECT_EQ(FormatFixed2(0.125), "0.12");  // the binary value lies below the tie
}

TEST_F(SonivexAppTest, FixedFormatUsesTheLocaleSeparator) {
  // The locale is reset before the EXPECT, so a failure cannot leak the decimal comma into later
  // tests.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
  std::string Text = FormatFixed2(0.02);
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(Text, "0,02");
}

// A step that runs out of memory fails its file with a cause a user reads.
TEST_F(SonivexAppTest, MemoryRunningOutFailsTheFileInAUsersWords) {
  struct TGreedyApp : TSonivexApp {
    // ProcessFile has to catch std::bad_alloc like any other failure and turn it into the failure
    // line.
    void ProcessWave(TWaveIO&, const std::string&) override { throw std::bad_alloc(); }
  };
  TTempDir Dir;
  WriteFile(Dir / "in.wav", MakeWave({}, Samples16({1, 2})));
  std::ostringstream Out, Errors;
  TGreedyApp App;
  App.SetStreams(Out, Errors);
  EXPECT_EQ(App.ProcessFile(Dir / "in.wav"), -1);
  // The name line is written first, then the one failure line that ReportUnusableFile gives for
  // whatever went wrong. The actual cause goes only to standard error.
  EXPECT_EQ(Out.str(), Dir / "in.wav\nFileName: " + Dir / "in.wav is not a wave file.\n");
  EXPECT_EQ(Errors.str(), "tool: " + Dir / "in.wav: out of memory\n");
}

// Cause lines stay one line whatever the name holds; plain names are left
// as they are.
TEST(MessageNamesTest, ControlCharactersAreQuotedAsGnuToolsDo) {
  const struct {
    std::string Name, Quoted;
  } Cases[] = {
      {"song.wav", "song.wav"},
      {"my song's.wav", "my song's.wav"},
      {"a\nb.wav", "'a'$'\\n''b.wav'"},
      {"\tx", "$'\\t''x'"},
      {"it's\r", "'it'\\''s'$'\\r'"},
      {std::string("z\x1b", 2), "'z'$'\\033'"},
  };
  // Names without control characters are left unchanged, even with an apostrophe. Otherwise runs
  // are single-quoted, a control character becomes $'\n' or an octal $'\033', and an apostrophe
  // becomes '\''. EscapeControls only writes newlines as \n.
  for (const auto& C : Cases) EXPECT_EQ(QuoteName(C.Name), C.Quoted) << C.Quoted;
  EXPECT_EQ(EscapeControls("cannot create \"a\nb\": x"), "cannot create \"a\\nb\": x");
}

}  // namespace
