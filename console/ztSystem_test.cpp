// SPDX-License-Identifier: Apache-2.0
#include "ztSystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Starts the unit over with Argv0 followed by Args as the raw argument vector.
void StartWith(const std::string& Argv0, const std::vector<std::string>& Args) {
  // Argv0 goes first, so Argument(0) returns it and the normalised list holds only the entries of
  // Args.
  std::vector<const char*> Argv{Argv0.c_str()};
  for (const std::string& A : Args) Argv.push_back(A.c_str());
  ztStartUp(static_cast<int>(Argv.size()), Argv.data());
}

// Collects entries 1 to ArgumentCount, which is the normalised list without the program word at
// index 0.
std::vector<std::string> NormalisedList() {
  std::vector<std::string> List;
  for (int I = 1; I <= ArgumentCount(); ++I) List.push_back(Argument(I));
  return List;
}

// Each case starts the unit over, so lists never build up across cases. A trailing "+" or "-"
// stays with the letter before it ("-a+b-" gives "-a+", "-b-"). Text with a space and text after a
// leading "--" are never split. "-12" after "-r" is split like any cluster.
TEST(ztSystemTest, SplitsClustersAndLeavesEverythingElseAlone) {
  const struct {
    std::vector<std::string> Raw;
    std::vector<std::string> Expected;
  } Cases[] = {
      {{"-abc"}, {"-a", "-b", "-c"}},
      {{"-v+"}, {"-v+"}},
      {{"-a+b-"}, {"-a+", "-b-"}},
      {{"-+a"}, {"-+", "-a"}},
      {{"-++"}, {"-++"}},
      {{"-x--"}, {"-x-", "--"}},
      {{"-r5"}, {"-r", "-5"}},
      {{"-r", "-12"}, {"-r", "-1", "-2"}},
      {{"-vr", "in.wav"}, {"-v", "-r", "in.wav"}},
      {{"--rate=5"}, {"--rate=5"}},
      {{"--a+b"}, {"--a+b"}},
      {{"-r 5"}, {"-r 5"}},
      {{"-a b"}, {"-a b"}},
      {{"file.wav"}, {"file.wav"}},
      {{"take-"}, {"take-"}},
      {{""}, {""}},
      {{"-"}, {"-"}},
      {{"--"}, {"--"}},
      // A raw "--" ends the switches: nothing after it is split.
      {{"--", "-ab"}, {"--", "-ab"}},
      {{"-ab", "--", "-cd", "--", "-e"}, {"-a", "-b", "--", "-cd", "--", "-e"}},
  };
  // C.Raw is never empty in these cases, so front() is valid and names the failing case.
  for (const auto& C : Cases) {
    StartWith("prog", C.Raw);
    EXPECT_EQ(NormalisedList(), C.Expected) << "first raw argument \"" << C.Raw.front() << '"';
  }
}

// Indices count normalised entries from 1. In {"-abc", "--", "-d"} the cluster becomes three
// entries, so the raw "--" lands at 4. With two raw "--", only the first counts, giving 1.
TEST(ztSystemTest, EndOfSwitchesIsWhereTheRawDoubleDashLands) {
  const struct {
    std::vector<std::string> Raw;
    int End;
  } Cases[] = {
      {{}, 0},
      {{"a", "-b"}, 0},
      {{"a", "--", "b"}, 2},
      {{"-abc", "--", "-d"}, 4},
      {{"--", "--"}, 1},
      // Split off a cluster, "--" is an entry like any other.
      {{"-x--", "y"}, 0},
      {{"--rate=5", "--"}, 2},
  };
  for (const auto& C : Cases) {
    StartWith("prog", C.Raw);
    EXPECT_EQ(EndOfSwitches(), C.End) << ::testing::PrintToString(C.Raw);
  }
}

// "-vr" splits into "-v" and "-r", so there are three entries. Index 4 and index -1 both fall
// outside 0 to 3 and give "".
TEST(ztSystemTest, ArgumentIndexZeroIsTheProgramWordAndOthersOutOfRangeAreEmpty) {
  StartWith("./bin/clarifon", {"-vr", "x"});
  EXPECT_EQ(ArgumentCount(), 3);
  EXPECT_EQ(Argument(0), "./bin/clarifon");
  EXPECT_EQ(Argument(1), "-v");
  EXPECT_EQ(Argument(3), "x");
  EXPECT_EQ(Argument(4), "");
  EXPECT_EQ(Argument(-1), "");

  StartWith("prog", {});
  EXPECT_EQ(ArgumentCount(), 0);
  EXPECT_EQ(Argument(1), "");
}

// Two fields are changed between the two start-ups, so the second ztStartUp must overwrite them.
// ProgramName is argv[0] as received.
TEST(ztSystemTest, StartUpAssignsTheDefaultsAgain) {
  TztProgramInfo& Info = ztProcess().Info;
  StartWith("./demo", {});
  Info.PackageName = "changed";
  Info.HelpTrailer = "changed";
  StartWith("./demo", {});
  EXPECT_EQ(Info.CopyrightHolder, "by a unknown company");
  EXPECT_EQ(Info.PackageName, "nopackage");
  EXPECT_EQ(Info.ProgramName, "./demo");
  EXPECT_EQ(Info.ProgramVersion, "0.0.0");
  EXPECT_EQ(Info.CopyrightYear, "2003");
  EXPECT_NE(Info.BugReportAddress, "");
  EXPECT_EQ(Info.ProgramAuthor, "some people");
  EXPECT_EQ(Info.RightsNotice, "All rights reserved.");
  EXPECT_EQ(Info.UsageArguments, "[OPTION]");
  EXPECT_EQ(Info.ProgramDescription, "A program.");
  EXPECT_EQ(Info.HelpTrailer, "");
}

// The base name is the text after the last "/", or the whole word when it holds none ("clarifon").
TEST(ztSystemTest, InvocationNameIsTheProgramWordAndItsBaseName) {
  const struct {
    const char* Word;
    const char* Base;
  } Cases[] = {{"./bin/clarifon", "clarifon"}, {"/usr/bin/clarifon", "clarifon"}, {"clarifon", "clarifon"}};
  for (const auto& C : Cases) {
    StartWith(C.Word, {});
    EXPECT_EQ(InvocationName(), C.Word);
    EXPECT_EQ(InvocationBaseName(), C.Base) << C.Word;
  }
}

// For 4095, 4096 and 5000 bytes, InvocationName keeps only the first 4095 while Argument(0)
// returns the whole word.
TEST(ztSystemTest, LongInvocationNameIsCutButArgumentZeroIsNot) {
  for (size_t Length : {4095, 4096, 5000}) {
    std::string Long(Length, 'a');
    Long[0] = '/';
    StartWith(Long, {});
    EXPECT_EQ(InvocationName().size(), 4095u) << Length;
    EXPECT_EQ(InvocationName(), Long.substr(0, 4095)) << Length;
    EXPECT_EQ(Argument(0), Long) << Length;
  }
}

// readlink adds no terminating null, so Target is built from the returned length N.
TEST(ztSystemTest, WithoutAProgramWordTheExecutableLinkNamesTheProgram) {
  char Link[PATH_MAX];
  ssize_t N = readlink("/proc/self/exe", Link, sizeof Link);
  ASSERT_GT(N, 0);
  const std::string Target(Link, static_cast<size_t>(N));
  // With argc 0 and a null argv, and again below with an empty program word, InvocationName falls
  // back to the executable link while Argument(0) stays "".
  ztStartUp(0, nullptr);
  EXPECT_EQ(InvocationName(), Target);
  EXPECT_EQ(Argument(0), "");
  EXPECT_EQ(ArgumentCount(), 0);

  StartWith("", {"-v"});
  EXPECT_EQ(InvocationName(), Target);
  EXPECT_EQ(Argument(0), "");
  EXPECT_EQ(Argument(1), "-v");
}

// A width at or below the length, or a negative one, leaves S unchanged. ZeroPad pads in front of
// the sign, so -5 at width 4 gives "00-5". INT64_MIN, whose magnitude does not fit in int64_t,
// still gives all 20 characters.
TEST(ztSystemTest, Padding) {
  EXPECT_EQ(PadLeft("ab", '*', 5), "***ab");
  EXPECT_EQ(PadLeft("abcde", '*', 5), "abcde");
  EXPECT_EQ(PadLeft("abcdef", '*', 5), "abcdef");
  EXPECT_EQ(PadLeft("ab", '*', -3), "ab");
  const struct {
    int Width;
    int64_t Value;
    const char* Expected;
  } Cases[] = {{3, 7, "007"},   {1, 12, "12"},     {0, 5, "5"},
               {4, -5, "00-5"}, {2, 0, "00"},      {20, INT64_MIN, "-9223372036854775808"},
               {12, 1234567890123, "1234567890123"}};
  for (const auto& C : Cases) EXPECT_EQ(ZeroPad(C.Width, C.Value), C.Expected) << C.Width << ' ' << C.Value;
}

}  // namespace
