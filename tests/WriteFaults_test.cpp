// Faults while an output is written: it cannot be created or renamed into
// place, the disk fills up, the process is interrupted. Each fault is run
// through every program; whatever happens, no partial output and no
// temporary file is left, and an earlier file under the output's name
// keeps its contents.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "ChildRun.h"
#include "TestSupport.h"

namespace {

struct TProgram {
  const char* Name;
  const char* Path;
  const char* FirstOutput;  // for a stereo input
};

const std::vector<TProgram> kPrograms = {
    {"lanesplit", LANESPLIT_PATH, "waveout-0-ch0.wav"},
#ifdef GAINFLUX_PATH
    {"gainflux", GAINFLUX_PATH, "waveout-0-damp.wav"},
#endif
#ifdef CLARIFON_PATH
    {"clarifon", CLARIFON_PATH, "waveout-0-enh.wav"},
#endif
};

const TBytes kEarlier{'e', 'a', 'r', 'l', 'i', 'e', 'r'};

// Quiet stereo 16-bit data: no overload lines from any program.
TBytes QuietStereo(size_t Frames) {
  std::vector<int> V;
  for (size_t I = 0; I < 2 * Frames; ++I) V.push_back(static_cast<int>(I % 40) * 10 - 200);
  return MakeWave({1, 2, 44100, 16, 0}, Samples16(V));
}

enum TFault { kOutputIsDirectory, kNotWritable, kNoDescriptors, kDiskFull };

struct TFaultRow {
  const char* Name;
  TFault Fault;
  size_t Frames;
  const char* Cause;  // on standard error: Cause "<output>": Error
  const char* Error;
};

void PrintTo(const TFaultRow& Row, std::ostream* Os) { *Os << Row.Name; }

class WriteFault : public testing::TestWithParam<TFaultRow> {};

// The program reports the file as unusable and goes on: name line, failure
// line, status 0; nothing of the output is left.
TEST_P(WriteFault, ReportsTheFileAndLeavesNoOutput) {
  const TFaultRow& Row = GetParam();
  if (Row.Fault == kNotWritable && geteuid() == 0)
    GTEST_SKIP() << "running as root: a directory without write permission does not stop root (the "
                    "no_file_descriptors and output_name_is_a_directory rows cover failed creation)";
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens descriptors of its own (a pipe to check
  // memory before printing it) and reports false errors without them.
  if (Row.Fault == kNoDescriptors) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  const TBytes Input = QuietStereo(Row.Frames);
  for (const TProgram& P : kPrograms) {
    SCOPED_TRACE(P.Name);
    TTempDir Dir;
    WriteFile(Dir / "in.wav", Input);
    TChildOptions Options;
    Options.TimeoutSeconds = 60;
    switch (Row.Fault) {
      case kOutputIsDirectory:
        // The output cannot take its name: rename onto a directory fails for
        // root too. For lanesplit it is channel 0, the output renamed last.
        ASSERT_EQ(mkdir((Dir / P.FirstOutput).c_str(), 0755), 0);
        WriteFile(Dir / P.FirstOutput + "/keep", kEarlier);
        break;
      case kNotWritable:
        WriteFile(Dir / P.FirstOutput, kEarlier);
        chmod(Dir.Path().c_str(), 0555);
        break;
      case kNoDescriptors:
        // Standard streams and the input take 0 to 3: the first output (for
        // lanesplit the second) finds no descriptor left.
        WriteFile(Dir / P.FirstOutput, kEarlier);
        Options.OpenFileLimit = P.FirstOutput == std::string("waveout-0-ch0.wav") ? 5 : 4;
        break;
      case kDiskFull:
        WriteFile(Dir / P.FirstOutput, kEarlier);
        Options.FileSizeLimit = 64 << 10;
        break;
    }
    const TChildResult R = RunChild(P.Path, {"in.wav"}, Dir.Path(), Options);
    chmod(Dir.Path().c_str(), 0755);
    EXPECT_FALSE(R.TimedOut);
    EXPECT_EQ(R.Status, 0);
    // Without descriptors lanesplit fails on its second output.
    const std::string Failing = Row.Fault == kNoDescriptors && P.Name == std::string("lanesplit")
                                    ? "waveout-0-ch1.wav"
                                    : P.FirstOutput;
    EXPECT_EQ(R.Err, std::string(P.Name) + ": in.wav: " + Row.Cause + " \"" + Failing + "\": " + Row.Error + "\n");
    EXPECT_EQ(R.Out, "in.wav\nFileName: in.wav is not a wave file.\n");
    EXPECT_EQ(ReadFile(Dir / "in.wav"), Input);
    EXPECT_EQ(ListDir(Dir.Path()), (std::vector<std::string>{"in.wav", P.FirstOutput}));
    const std::string Earlier = Row.Fault == kOutputIsDirectory ? Dir / P.FirstOutput + "/keep" : Dir / P.FirstOutput;
    EXPECT_EQ(ReadFile(Earlier), kEarlier);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteFault,
                         testing::Values(TFaultRow{"output_name_is_a_directory", kOutputIsDirectory, 500, "cannot create",
                                                   "Is a directory"},
                                         TFaultRow{"directory_not_writable", kNotWritable, 500, "cannot create",
                                                   "Permission denied"},
                                         TFaultRow{"no_file_descriptors", kNoDescriptors, 500, "cannot create",
                                                   "Too many open files"},
                                         TFaultRow{"disk_full", kDiskFull, 256 << 10, "write error on",
                                                   "File too large"}),
                         [](const testing::TestParamInfo<TFaultRow>& I) { return std::string(I.param.Name); });

// A 200 MB recording, made once: long enough that a signal sent once an
// output holds 1 MB arrives while the file is being written.
const std::string& LargeInput() {
  static TTempDir Dir;
  static const std::string Name = Dir / "large.wav";
  if (!FileExists(Name)) {
    TRunResult R = RunProgram(MAKESIGNAL_PATH, {Name, "--bytes", "200000000"}, Dir.Path());
    EXPECT_EQ(R.Status, 0) << R.Err;
  }
  return Name;
}

class Interrupted : public testing::TestWithParam<int> {};

// The program dies of the signal, after removing its temporary outputs.
TEST_P(Interrupted, DiesOfTheSignalAndRemovesItsTemporaryOutput) {
  const int Signal = GetParam();
  for (const TProgram& P : kPrograms) {
    SCOPED_TRACE(P.Name);
    TTempDir Dir;
    ASSERT_EQ(symlink(LargeInput().c_str(), (Dir / "in.wav").c_str()), 0);
    WriteFile(Dir / P.FirstOutput, kEarlier);
    TChildOptions Options;
    Options.SignalOnTemp = Signal;
    Options.SignalAfterBytes = 1 << 20;
    const TChildResult R = RunChild(P.Path, {"in.wav"}, Dir.Path(), Options);
    ASSERT_TRUE(R.Signalled) << "the program ended before it was interrupted";
    EXPECT_EQ(R.Signal, Signal);
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(ListDir(Dir.Path()), (std::vector<std::string>{"in.wav", P.FirstOutput}));
    EXPECT_EQ(ReadFile(Dir / P.FirstOutput), kEarlier);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& I) { return std::string(sigabbrev_np(I.param)); });

}  // namespace
