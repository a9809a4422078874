// SPDX-License-Identifier: Apache-2.0
#include "ztConsole.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ztSystem.h"

namespace {

// ---------------------------------------------------------------------------
// The table and the reporting operations, in process. Quit is turned into an
// exception so that a test survives the end of the "process".

class ztConsoleTableTest : public ::testing::Test {
 protected:
  // Every application in this fixture sees "./bin/prog" as its invocation. With ztThrowQuit as the
  // exit hook, Quit throws TztQuit instead of ending the test process. std::cerr's buffer is
  // swapped for Err, so diagnostics written through Err() can be compared.
  void SetUp() override {
    const char* Argv[] = {"./bin/prog"};
    ztStartUp(1, Argv);
    ztProcess().ExitHook = ztThrowQuit;
    OldErr = std::cerr.rdbuf(Err.rdbuf());
  }
  // Restores both, so that a later test neither writes into this fixture's stream nor has its Quit
  // turned into a throw.
  void TearDown() override {
    std::cerr.rdbuf(OldErr);
    ztProcess().ExitHook = nullptr;
  }
  std::ostringstream Err;
  std::streambuf* OldErr = nullptr;
};

// The eight built-ins in registration order, each with an empty default and ShortOptional false.
// Entries a program adds come after them.
TEST_F(ztConsoleTableTest, ConstructorRegistersTheBuiltInEntriesFirst) {
  TztConsoleApplication App;
  const struct {
    const char* Short;
    const char* Long;
    const char* Help;
    TztSwitchKind Kind;
  } Expected[] = {
      {"!Invalid", "", "internal", skValue},
      {"!Unrecognized", "", "internal", skValue},
      {"!Missing", "", "internal", skValue},
      {"!TextOnly", "", "internal", skValue},
      {"!NoArgs", "", "internal", skFlag},
      {"!DoneArgs", "", "internal", skFlag},
      {"", "help", "display this help and exit", skFlag},
      {"", "version", "output version information and exit", skFlag},
  };
  ASSERT_EQ(App.Switches().size(), std::size(Expected));
  for (size_t I = 0; I < std::size(Expected); ++I) {
    const TztApplicationSwitchData& D = App.Switches()[I];
    EXPECT_EQ(D.ShortName, Expected[I].Short) << I;
    EXPECT_EQ(D.LongName, Expected[I].Long) << I;
    EXPECT_EQ(D.HelpText, Expected[I].Help) << I;
    EXPECT_EQ(D.Kind, Expected[I].Kind) << I;
    EXPECT_EQ(D.DefaultValue, "") << I;
    EXPECT_FALSE(D.ShortOptional) << I;
  }
}

// Positions continue from 8. The later "r" entry is shadowed, because FindSwitch by short name
// returns the rate switch. Lookups are exact and case-sensitive, and short and long names are
// searched apart, so "Rate", long "r" and short "rate" all fail.
TEST_F(ztConsoleTableTest, RegistrationAppendsAndFindSwitchTakesTheFirstExactMatch) {
  TztConsoleApplication App;
  int Rate = App.AddValueSwitch("r", "rate", nullptr, true, "5", "set the rate");
  int Blank = App.AddBlankLine("Global1");
  int Second = App.AddSwitch("r", "other", nullptr, "shadowed");
  EXPECT_EQ(Rate, 8);
  EXPECT_EQ(Blank, 9);
  EXPECT_EQ(Second, 10);

  const TztApplicationSwitchData& B = App.Switches()[9];
  EXPECT_EQ(B.ShortName, "!Blank.Global1");
  EXPECT_EQ(B.LongName, "!Blank.Global1");
  EXPECT_EQ(B.HelpText, "Blank Line Global1");
  EXPECT_EQ(B.Kind, skFlag);

  TztApplicationSwitchData D;
  ASSERT_TRUE(App.FindSwitch(false, "r", D));
  EXPECT_EQ(D.LongName, "rate");
  EXPECT_EQ(D.Kind, skValue);
  EXPECT_TRUE(D.ShortOptional);
  EXPECT_EQ(D.DefaultValue, "5");
  ASSERT_TRUE(App.FindSwitch(true, "other", D));
  EXPECT_EQ(D.HelpText, "shadowed");
  EXPECT_FALSE(App.FindSwitch(true, "Rate", D));
  EXPECT_FALSE(App.FindSwitch(true, "r", D));
  EXPECT_FALSE(App.FindSwitch(false, "rate", D));
}

// Each report reaches WriteError through its pseudo-switch. The whole invocation "./bin/prog"
// starts the diagnostic and the Try line uses the base "prog"; with no explanation, nothing comes
// between the two lines.
TEST_F(ztConsoleTableTest, ReportsPrintTheirDiagnosticAndQuitWithOne) {
  const struct {
    void (TztConsoleApplication::*Report)(const std::string&);
    const char* FirstLine;
  } Cases[] = {
      {&TztConsoleApplication::ReportUnrecognized, "./bin/prog: unrecognized option -q\n"},
      {&TztConsoleApplication::ReportMissing, "./bin/prog: missing argument -q\n"},
      {&TztConsoleApplication::ReportInvalid, "./bin/prog: invalid argument usage -q\n"},
      // Plain text is an unrecognized option when nothing overrides HandleText.
      {&TztConsoleApplication::DispatchText, "./bin/prog: unrecognized option -q\n"},
  };
  for (const auto& C : Cases) {
    Err.str("");
    TztConsoleApplication App;
    int Status = -1;
    // QuitWith(1) calls the hook, which throws. The status is then read both from the exception
    // and from ExitStatus.
    try {
      (App.*C.Report)("-q");
    } catch (const TztQuit& Q) {
      Status = Q.Status;
    }
    EXPECT_EQ(Status, 1) << C.FirstLine;
    EXPECT_EQ(App.ExitStatus(), 1) << C.FirstLine;
    EXPECT_EQ(Err.str(), std::string(C.FirstLine) + "Try `prog --help' for more information.\n");
  }
}

// ---------------------------------------------------------------------------
// Whole processes: ztdemo run as a child.

const std::string kTryDemo = "Try `demo --help' for more information.\n";

// Runs the ztdemo binary as a child with the given arguments, extra environment and argv[0], so
// its real exit status and output streams are what is compared.
TRunResult Demo(const std::vector<std::string>& Args, const std::vector<std::string>& Env = {},
                const std::string& Argv0 = "./demo") {
  return RunProgram(ZTDEMO_PATH, Args, "/", Env, Argv0);
}

// The complete standard error of a child that stops at the unrecognized Text.
std::string Unrecognized(const std::string& Text) {
  return "./demo: unrecognized option " + Text + "\n" + kTryDemo;
}

// Quotes each argument for the failure message, so empty arguments and arguments with spaces stay
// visible.
std::string Joined(const std::vector<std::string>& V) {
  std::string S;
  for (const std::string& A : V) S += "\"" + A + "\" ";
  return S;
}

// With ZTDEMO_SWITCHES=1, the demo's handlers write one line per call, such as "flag:v:0" (name
// and IsLong). The first error ends the output. Worked cases: "-vr 5" arrives as "-v", "-r", "5",
// and "-r5" as "-r", "-5", so the rate gets "-5".
TEST(ztConsoleDispatchTest, HandlersRunInArgumentOrderUntilTheFirstError) {
  const std::string Done = "doneargs\nrun\n";
  const std::string Missing = "./demo: missing argument ";
  const struct {
    std::vector<std::string> Args;
    std::string Out;
    std::string Err;
    int Status;
  } Cases[] = {
      {{}, "noargs\n" + Done, "", 0},
      {{"-v", "--verbose", "-x"}, "flag:v:0\nflag:verbose:1\nflag:x:0\n" + Done, "", 0},
      {{"-vr", "5"}, "flag:v:0\nvalue:r:5\n" + Done, "", 0},
      {{"-r5"}, "value:r:-5\n" + Done, "", 0},
      {{"--rate", "-v"}, "value:rate:-v\n" + Done, "", 0},
      {{"-r", "--help"}, "value:r:--help\n" + Done, "", 0},
      {{"-r", "-12"}, "value:r:-1\n", Unrecognized("-2"), 1},
      // A long switch takes a negative number whole, the next argument
      // after it on; anything else that looks like a cluster is split.
      {{"--rate", "-12", "-v"}, "value:rate:-12\nflag:v:0\n" + Done, "", 0},
      {{"--rate", "-1.5", "x", "--size", "-.5"}, "value:rate:-1.5\ntext:x\nvalue:size:-.5\n" + Done, "", 0},
      {{"--rate", "-1e3x"}, "value:rate:-1e3x\n" + Done, "", 0},
      {{"--rate", "-vx"}, "value:rate:-v\nflag:x:0\n" + Done, "", 0},
      {{"--rate", "-.v"}, "value:rate:-.\nflag:v:0\n" + Done, "", 0},
      {{"-v1", "--rate", "-2"}, "flag:v:0\n", Unrecognized("-1"), 1},
      {{"--", "--rate", "-12"}, "text:--rate\ntext:-12\n" + Done, "", 0},
      // A long value switch takes its value after "=", whatever it ends with;
      // a switch that takes no value takes none this way.
      {{"--rate=5"}, "value:rate:5\n" + Done, "", 0},
      {{"--rate=-5-", "--size=", "--rate=a=b"}, "value:rate:-5-\nvalue:size:\nvalue:rate:a=b\n" + Done, "", 0},
      {{"--verbose=1"}, "", Unrecognized("--verbose=1"), 1},
      {{"--help=x", "--help"}, "", Unrecognized("--help=x"), 1},
      {{"--nope=1"}, "", Unrecognized("--nope=1"), 1},
      {{"--=1"}, "", Unrecognized("--=1"), 1},
      // Short forms keep their rules: "-r=5" is "-r", "-=", "-5".
      {{"-r=5"}, "value:r:-=\n", Unrecognized("-5"), 1},
      {{"--verbose+"}, "", Unrecognized("--verbose+"), 1},
      {{"-v-"}, "", Unrecognized("-v-"), 1},
      {{"-r+", "5"}, "", Unrecognized("-r+"), 1},
      {{"--Verbose"}, "", Unrecognized("--Verbose"), 1},
      {{"--x"}, "", Unrecognized("--x"), 1},
      {{"-h"}, "", Unrecognized("-h"), 1},
      {{"-V"}, "", Unrecognized("-V"), 1},
      // "--" ends the switches: what follows is text, not split, even "--".
      {{"--"}, Done, "", 0},
      {{"-v", "--", "-x", "--rate", "--", "-vx", "a+"},
       "flag:v:0\ntext:-x\ntext:--rate\ntext:--\ntext:-vx\ntext:a+\n" + Done, "", 0},
      // As a value it is the value; split off a cluster it is no end.
      {{"-r", "--", "-v"}, "value:r:--\nflag:v:0\n" + Done, "", 0},
      {{"-o--", "-q"}, "onoff:o:off\n", Unrecognized("--"), 1},
      {{"-"}, "text:-\n" + Done, "", 0},
      {{"take-", "in.wav", "a+"}, "text:take-\ntext:in.wav\ntext:a+\n" + Done, "", 0},
      {{"--!Blank.Global1"}, Done, "", 0},
      {{"--rate"}, "", Missing + "--rate\n" + kTryDemo, 1},
      {{"-v", "-r"}, "flag:v:0\n", Missing + "-r\n" + kTryDemo, 1},
      {{"-o", "-o-", "-o+"}, "onoff:o:on\nonoff:o:off\nonoff:o:on\n" + Done, "", 0},
      {{"-q+", "-q-"}, "onoff:q:on\nonoff:q:off\n" + Done, "", 0},
      {{"-n", "-n+"}, "onoff:n:off\nonoff:n:on\n" + Done, "", 0},
      {{"-q"}, "", Unrecognized("-q"), 1},
      {{"-s", "7", "--size", "8"}, "value:s:9\ntext:7\nvalue:size:8\n" + Done, "", 0},
      {{"--size"}, "", Missing + "--size\n" + kTryDemo, 1},
      {{"--nope+"}, "", Unrecognized("--nope+"), 1},
      {{"-v", "-z", "--help", "-v"}, "flag:v:0\n", Unrecognized("-z"), 1},
  };
  // Each case runs in a new child process, since every error and --help ends it.
  for (const auto& C : Cases) {
    TRunResult R = Demo(C.Args, {"ZTDEMO_SWITCHES=1"});
    EXPECT_EQ(R.Out, C.Out) << Joined(C.Args);
    EXPECT_EQ(R.Err, C.Err) << Joined(C.Args);
    EXPECT_EQ(R.Status, C.Status) << Joined(C.Args);
  }
}

// Without the demo switches only the built-ins exist. No arguments produce no output, and the
// first plain argument is an unrecognized option, so "-z" is never looked at.
TEST(ztConsoleDispatchTest, BareApplicationTreatsTextAsUnrecognizedAndIsSilentWithoutArguments) {
  TRunResult R = Demo({});
  EXPECT_EQ(R.Out, "");
  EXPECT_EQ(R.Err, "");
  EXPECT_EQ(R.Status, 0);

  R = Demo({"in.wav", "-z"});
  EXPECT_EQ(R.Out, "");
  EXPECT_EQ(R.Err, Unrecognized("in.wav"));
  EXPECT_EQ(R.Status, 1);
}

// The exit status the parent sees keeps only the low eight bits, so a Run result of 258 arrives as
// 2.
TEST(ztConsoleDispatchTest, RunResultBecomesTheExitStatus) {
  const struct {
    const char* RunStatus;
    int Expected;
  } Cases[] = {{"0", 0}, {"3", 3}, {"258", 2}};
  for (const auto& C : Cases) {
    TRunResult R = Demo({"-v"}, {"ZTDEMO_SWITCHES=1", std::string("ZTDEMO_RUN_STATUS=") + C.RunStatus});
    EXPECT_EQ(R.Out, "flag:v:0\ndoneargs\nrun\n") << C.RunStatus;
    EXPECT_EQ(R.Err, "") << C.RunStatus;
    EXPECT_EQ(R.Status, C.Expected) << C.RunStatus;
  }
}

// argv[0] is a full path here. The diagnostic repeats it whole, while the Try line keeps only
// "clarifon".
TEST(ztConsoleDispatchTest, DiagnosticNamesTheWholePathAndTryNamesTheBase) {
  TRunResult R = Demo({"-x"}, {}, "/usr/bin/clarifon");
  EXPECT_EQ(R.Out, "");
  EXPECT_EQ(R.Err, "/usr/bin/clarifon: unrecognized option -x\nTry `clarifon --help' for more information.\n");
  EXPECT_EQ(R.Status, 1);
}

// ---------------------------------------------------------------------------
// Help and version texts.

TEST(ztConsoleHelpTest, BareApplicationUsesColumnWidthOfVersion) {
  // --help quits with status 0 before "-z" is reached. With only the built-ins, the widest long
  // name is "version" (7 characters), so help texts start at column 4 + 7 + 6 = 17. An empty
  // description, bug address or trailer drops its line.
  const struct {
    std::vector<std::string> Env;
    std::string Argv0;
    std::string Out;
  } Cases[] = {
      {{"ZTDEMO_BugReportAddress=bugs@demo.test"},
       "./demo",
       "Usage: demo [OPTION]\n"
       "A program.\n"
       "\n"
       "      --help     display this help and exit\n"
       "      --version  output version information and exit\n"
       "\n"
       "Report bugs to <bugs@demo.test>\n"},
      {{"ZTDEMO_BugReportAddress=", "ZTDEMO_ProgramDescription=", "ZTDEMO_UsageArguments=[file...]",
        "ZTDEMO_HelpTrailer=See the manual."},
       "/usr/bin/clarifon",
       "Usage: clarifon [file...]\n"
       "\n"
       "      --help     display this help and exit\n"
       "      --version  output version information and exit\n"
       "\n"
       "See the manual.\n"},
  };
  for (const auto& C : Cases) {
    TRunResult R = Demo({"--help", "-z"}, C.Env, C.Argv0);
    EXPECT_EQ(R.Out, C.Out);
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(R.Status, 0);
  }
}

// "-v" runs before --help, so its line comes first. The column moves to 24, which fits 4 + 14 + 6
// for the 14 characters of "!Blank.Global1". Short-only entries are padded across the empty long
// column.
TEST(ztConsoleHelpTest, SeparatorWidensTheColumnAndShortOnlyEntriesArePadded) {
  TRunResult R = Demo({"-v", "--help"}, {"ZTDEMO_SWITCHES=1", "ZTDEMO_BugReportAddress=bugs@demo.test"});
  EXPECT_EQ(R.Out,
            "flag:v:0\n"
            "Usage: demo [OPTION]\n"
            "A program.\n"
            "\n"
            "      --help            display this help and exit\n"
            "      --version         output version information and exit\n"
            "\n"
            "Demo switches:\n"
            "  -r, --rate            set the rate\n"
            "  -s, --size            set the size (9 when short)\n"
            "  -v, --verbose         enable verbose comments\n"
            "  -x                    a short-only switch\n"
            "  -o                    an on/off switch, on by default\n"
            "  -n                    an on/off switch, off by default\n"
            "  -q                    an on/off switch without a default\n"
            "\n"
            "Report bugs to <bugs@demo.test>\n");
  EXPECT_EQ(R.Err, "");
  EXPECT_EQ(R.Status, 0);
}

// The first line is the base name, then the program name in quotes when it differs, then package
// and version. With those fields, the author and the rights notice empty, the output is
// "clarifon", an empty line and an empty notice line.
TEST(ztConsoleHelpTest, VersionText) {
  const std::string Rest = "Written by some people.\n\nAll rights reserved.\n";
  const struct {
    std::string Argv0;
    std::vector<std::string> Env;
    std::string Out;
  } Cases[] = {
      {"./demo", {}, "demo \"./demo\" (nopackage) 0.0.0\n" + Rest},
      {"clar2", {"ZTDEMO_ProgramName=clarifon"}, "clar2 \"clarifon\" (nopackage) 0.0.0\n" + Rest},
      {"/usr/bin/clarifon", {"ZTDEMO_ProgramName=clarifon"}, "clarifon (nopackage) 0.0.0\n" + Rest},
      {"clarifon",
       {"ZTDEMO_PackageName=", "ZTDEMO_ProgramVersion=", "ZTDEMO_ProgramAuthor=", "ZTDEMO_RightsNotice="},
       "clarifon\n\n\n"},
  };
  for (const auto& C : Cases) {
    TRunResult R = Demo({"--version", "-z"}, C.Env, C.Argv0);
    EXPECT_EQ(R.Out, C.Out) << C.Argv0;
    EXPECT_EQ(R.Err, "") << C.Argv0;
    EXPECT_EQ(R.Status, 0) << C.Argv0;
  }
}

}  // namespace
