// SPDX-License-Identifier: Apache-2.0
// Faults at the edges of a run: an output that cannot be created or put in
// place, a disk that fills up, standard streams that are closed or full, an
// output that takes the name of an input still to come, a run of thousands
// of files, an unknown current directory, the process interrupted. Each is
// run through every program; whatever happens, no partial output and no
// temporary file is left, and an earlier file under an output's name keeps
// its contents unless a complete output replaced it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <map>
#include <memory>
#include <set>

#include "ChildRun.h"
#include "TestSupport.h"

namespace {

struct TProgram {
  const char* Name;
  const char* Path;
  const char* Ending;  // after "waveout-<n>" for the first output
  // The room the longest ending takes in a file name.
  size_t EndingRoom;
  // Switches that make the program write to standard output while it works.
  std::vector<std::string> LoudArgs;
  std::string FirstOutput() const { return std::string("waveout-0") + Ending; }
};

const std::vector<TProgram> kPrograms = {
    {"lanesplit", LANESPLIT_PATH, "-ch0.wav", 12, {}},
#ifdef GAINFLUX_PATH
    {"gainflux", GAINFLUX_PATH, "-damp.wav", 9, {"-n", "1000"}},
#endif
#ifdef CLARIFON_PATH
    {"clarifon", CLARIFON_PATH, "-enh.wav", 8, {}},
#endif
};

bool IsLanesplit(const TProgram& P) { return std::string(P.Name) == "lanesplit"; }

const TBytes kEarlier{'e', 'a', 'r', 'l', 'i', 'e', 'r'};
constexpr unsigned kNobody = 65534;

// The frames at the start of Quiet and Loud that are quieter than the
// rest: at 8000 Hz more than one detection window of clarifon, whose gate
// then measures a silence level well below the peak, so that its outputs
// hold the waveform and it has no note to make.
constexpr size_t kQuietOpening = 200;

// Quiet 16-bit data: no overload lines from any program, and a peak above
// gainflux's muting level, so no note on fading.
// Seed shifts the waveform, so that two files differ.
TBytes Quiet(size_t Frames, uint16_t Channels = 2, size_t Seed = 0) {
  std::vector<int> V;
  for (size_t I = 0; I < Channels * Frames; ++I) {
    const int Level = static_cast<int>((I + Seed) % 40) * 40 - 800;
    V.push_back(I < Channels * kQuietOpening ? Level / 8 : Level);
  }
  return MakeWave({1, Channels, 8000, 16, 0}, Samples16(V));
}

// Near full scale: with its LoudArgs gainflux reports overloads at once,
// in the quieter opening too.
TBytes Loud(size_t Frames) {
  std::vector<int> V;
  for (size_t I = 0; I < 2 * Frames; ++I)
    V.push_back((static_cast<int>(I % 40) - 20) * (I < 2 * kQuietOpening ? 200 : 1000));
  return MakeWave({1, 2, 8000, 16, 0}, Samples16(V));
}

using TOutputs = std::map<std::string, TBytes>;  // name -> bytes

// The finished outputs in Dir.
TOutputs OutputsIn(const std::string& Dir) {
  TOutputs O;
  for (const std::string& Name : ListDir(Dir))
    if (Name.rfind("waveout-", 0) == 0) O[Name] = ReadFile(Dir + "/" + Name);
  return O;
}

// What P writes for File when it is the only file of a run (with Args
// before it), named as the outputs of file Index of a run of fewer than ten.
TOutputs Alone(const TProgram& P, const TBytes& File, std::vector<std::string> Args = {}, int Index = 0) {
  TTempDir Dir;
  WriteFile(Dir / "x.wav", File);
  Args.push_back("x.wav");
  const TRunResult R = RunProgram(P.Path, Args, Dir.Path());
  EXPECT_EQ(R.Status, 0) << P.Name << ": " << R.Err;
  TOutputs O;
  for (const auto& [Name, Bytes] : OutputsIn(Dir.Path()))
    O["waveout-" + std::to_string(Index) + Name.substr(std::string("waveout-0").size())] = Bytes;
  EXPECT_FALSE(O.empty()) << P.Name;
  return O;
}

std::vector<std::string> Sorted(std::vector<std::string> Names) {
  std::sort(Names.begin(), Names.end());
  return Names;
}

std::vector<std::string> Plus(std::vector<std::string> Names, const TOutputs& Outputs) {
  for (const auto& [Name, Bytes] : Outputs) Names.push_back(Name);
  return Sorted(Names);
}

// ---- faults while outputs are written and put in place ----

enum TFault {
  kOutputIsDirectory,
  kNotWritable,
  kNoDescriptors,
  kDiskFull,
  kPlacedAmongOthersFiles,
  kStandardOutputFull,
  kStandardStreamsClosed
};

// What becomes of the file: it fails (name line and failure line, nothing
// replaced), or it is processed; kWriteError: processed, but standard
// output lost its lines (status 1 and the write error line).
enum TOutcome { kFileFails, kFileDone, kWriteError };

struct TFaultRow {
  const char* Name;
  TFault Fault;
  size_t Frames;
  uint16_t Channels;
  TOutcome Outcome;
  // A failed file's cause on standard error: Cause "<output>": Error.
  const char* Cause = "";
  const char* Error = "";
};

void PrintTo(const TFaultRow& Row, std::ostream* Os) { *Os << Row.Name; }

class WriteFault : public testing::TestWithParam<TFaultRow> {};

TEST_P(WriteFault, LeavesCompleteOutputsOrNone) {
  const TFaultRow& Row = GetParam();
  if (Row.Fault == kNotWritable && geteuid() == 0)
    GTEST_SKIP() << "running as root: a directory without write permission does not stop root (the "
                    "no_file_descriptors and output_name_is_a_directory rows cover failed creation)";
  if (Row.Fault == kPlacedAmongOthersFiles && geteuid() != 0)
    GTEST_SKIP() << "needs root to give files to another user and run the program as that user";
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens descriptors of its own (a pipe to check
  // memory before printing it) and reports false errors without them.
  if (Row.Fault == kNoDescriptors) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  const TBytes Input = Row.Fault == kStandardStreamsClosed ? Loud(Row.Frames) : Quiet(Row.Frames, Row.Channels);
  for (const TProgram& P : kPrograms) {
    SCOPED_TRACE(P.Name);
    TTempDir Dir;
    WriteFile(Dir / "in.wav", Input);
    std::vector<std::string> Earlier{P.FirstOutput()};  // files holding kEarlier before the run
    std::vector<std::string> Args{"in.wav"};
    TChildOptions Options;
    Options.TimeoutSeconds = 60;
    switch (Row.Fault) {
      case kOutputIsDirectory:
        // The output cannot take its name: rename onto a directory fails for
        // root too.
        ASSERT_EQ(mkdir((Dir / P.FirstOutput()).c_str(), 0755), 0);
        Earlier = {P.FirstOutput() + "/keep"};
        break;
      case kNotWritable:
        chmod(Dir.Path().c_str(), 0555);
        break;
      case kNoDescriptors:
        // Standard streams, the input and the output folder take 0 to 4:
        // the first output (for lanesplit the second) finds no descriptor
        // left.
        Options.OpenFileLimit = IsLanesplit(P) ? 6 : 5;
        break;
      case kDiskFull:
        Options.FileSizeLimit = 64 << 10;
        break;
      case kPlacedAmongOthersFiles:
        // A shared directory: the program, run as nobody, may not replace
        // root's file. lanesplit's four outputs take their names in channel
        // order: channel 0 is new, channel 1 replaces nobody's file, channel
        // 2 meets root's, so the first two must be taken back.
        ASSERT_EQ(chmod(Dir.Path().c_str(), 01777), 0);
        if (IsLanesplit(P)) Earlier = {"waveout-0-ch1.wav", "waveout-0-ch2.wav"};
        Options.RunAsUser = kNobody;
        break;
      case kStandardOutputFull:
        Options.OutputFile = "/dev/full";
        break;
      case kStandardStreamsClosed:
        // The outputs would take descriptor 1 and get what is written to
        // standard output while they are open.
        Options.ClosedDescriptors = {0, 1};
        Args.insert(Args.begin(), P.LoudArgs.begin(), P.LoudArgs.end());
        break;
    }
    for (const std::string& E : Earlier) WriteFile(Dir / E, kEarlier);
    if (Row.Fault == kPlacedAmongOthersFiles && IsLanesplit(P)) {
      ASSERT_EQ(chown((Dir / "waveout-0-ch1.wav").c_str(), kNobody, kNobody), 0);
    }

    const TChildResult R = RunChild(P.Path, Args, Dir.Path(), Options);
    chmod(Dir.Path().c_str(), 0755);
    EXPECT_FALSE(R.TimedOut);
    EXPECT_EQ(ReadFile(Dir / "in.wav"), Input);
    if (Row.Outcome == kFileFails) {
      EXPECT_EQ(R.Status, 1);
      // lanesplit fails on its second output without descriptors, and on
      // the first that meets another user's file.
      std::string Failing = P.FirstOutput();
      if (IsLanesplit(P) && Row.Fault == kNoDescriptors) Failing = "waveout-0-ch1.wav";
      if (IsLanesplit(P) && Row.Fault == kPlacedAmongOthersFiles) Failing = "waveout-0-ch2.wav";
      EXPECT_EQ(R.Err, std::string(P.Name) + ": in.wav: " + Row.Cause + " \"" + Failing + "\": " + Row.Error + "\n");
      EXPECT_EQ(R.Out, "in.wav\nFileName: in.wav is not a wave file.\n");
      std::vector<std::string> Want{"in.wav"};
      for (const std::string& E : Earlier) Want.push_back(E.substr(0, E.find('/')));
      EXPECT_EQ(ListDir(Dir.Path()), Sorted(Want));
      for (const std::string& E : Earlier) EXPECT_EQ(ReadFile(Dir / E), kEarlier) << E;
      continue;
    }
    // Processed: every output complete, the earlier file replaced.
    const TOutputs Expected = Alone(P, Input, std::vector<std::string>(Args.begin(), Args.end() - 1));
    EXPECT_EQ(OutputsIn(Dir.Path()), Expected);
    EXPECT_EQ(ListDir(Dir.Path()), Plus({"in.wav"}, Expected));
    EXPECT_EQ(R.Out, "");
    if (Row.Outcome == kWriteError) {
      EXPECT_EQ(R.Status, 1);
      EXPECT_EQ(R.Err, std::string(P.Name) + ": write error: " + Row.Error + "\n");
    } else {
      EXPECT_EQ(R.Status, 0);
      EXPECT_EQ(R.Err, "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriteFault,
    testing::Values(TFaultRow{"output_name_is_a_directory", kOutputIsDirectory, 500, 2, kFileFails, "cannot create",
                              "Is a directory"},
                    TFaultRow{"directory_not_writable", kNotWritable, 500, 2, kFileFails, "cannot create",
                              "Permission denied"},
                    TFaultRow{"no_file_descriptors", kNoDescriptors, 500, 2, kFileFails, "cannot create",
                              "Too many open files"},
                    // The program ignores SIGXFSZ: the write fails as on a full disk.
                    TFaultRow{"disk_full", kDiskFull, 256 << 10, 2, kFileFails, "write error on", "File too large"},
                    TFaultRow{"placed_among_another_users_files", kPlacedAmongOthersFiles, 500, 4, kFileFails,
                              "cannot create", "Operation not permitted"},
                    TFaultRow{"standard_output_full", kStandardOutputFull, 500, 2, kWriteError, "", "No space left on device"},
                    // The name lines are lost: a write error, as GNU tools report it.
                    TFaultRow{"standard_input_and_output_closed", kStandardStreamsClosed, 500, 2, kWriteError, "",
                              "Bad file descriptor"}),
    [](const testing::TestParamInfo<TFaultRow>& I) { return std::string(I.param.Name); });

// ---- outputs named like an input of the run ----

enum TLaterInput { kSecondIsFirstOutput, kNamedTwice, kLinkToFirstOutput, kSecondRunOverAll };

struct TLaterRow {
  const char* Name;
  TLaterInput Kind;
};

void PrintTo(const TLaterRow& Row, std::ostream* Os) { *Os << Row.Name; }

class LaterInput : public testing::TestWithParam<TLaterRow> {};

// An output is never put in place of an input of the run, whether it is
// the file itself, an earlier or a later one: each such file fails with its
// cause, nothing is written for it, and every input stays as it was. Here
// every file's first output is named like an input.
TEST_P(LaterInput, IsNeverReplacedByAnOutput) {
  const TLaterRow& Row = GetParam();
  const TBytes First = Quiet(500), Second = Quiet(700, 2, 7);
  for (const TProgram& P : kPrograms) {
    SCOPED_TRACE(P.Name);
    TTempDir Dir;
    WriteFile(Dir / "in.wav", First);
    const std::string Out0 = P.FirstOutput();
    std::vector<std::string> Args;
    std::vector<std::pair<std::string, TBytes>> Inputs;  // in the order of the run
    std::vector<std::string> Kept{"in.wav", Out0};       // the files before the run
    switch (Row.Kind) {
      case kSecondIsFirstOutput:
        WriteFile(Dir / Out0, Second);
        Args = {"in.wav", Out0};
        break;
      case kNamedTwice:
        WriteFile(Dir / Out0, Second);
        Args = {"in.wav", Out0, Out0};
        break;
      case kLinkToFirstOutput:
        WriteFile(Dir / Out0, Second);
        ASSERT_EQ(symlink(Out0.c_str(), (Dir / "link.wav").c_str()), 0);
        Args = {"in.wav", "link.wav"};
        Kept = {"in.wav", "link.wav", Out0};
        break;
      case kSecondRunOverAll:
        // The outputs of a first run over '*.wav' come after in.wav in the
        // second: the second run's first outputs replace them. in.wav
        // changes in between, so that its new outputs differ from the old.
        WriteFile(Dir / "in.wav", Second);
        ASSERT_EQ(RunProgram(P.Path, {"*.wav"}, Dir.Path()).Status, 0);
        WriteFile(Dir / "in.wav", First);
        Args = {"*.wav"};
        Kept = ListDir(Dir.Path());
        break;
    }
    for (const std::string& A : Args) {
      if (A == "*.wav") {
        for (const std::string& Name : ListDir(Dir.Path())) Inputs.emplace_back(Name, ReadFile(Dir / Name));
        continue;
      }
      Inputs.emplace_back(A, ReadFile(Dir / A));
    }
    ASSERT_LT(Inputs.size(), 10u);

    std::vector<std::pair<std::string, TBytes>> Before;
    for (const std::string& Name : ListDir(Dir.Path())) Before.emplace_back(Name, ReadFile(Dir / Name));
    const TChildResult R = RunChild(P.Path, Args, Dir.Path());
    std::string Lines, Causes;
    for (const auto& [Name, Bytes] : Inputs) {
      Lines += Name + "\nFileName: " + Name + " is not a wave file.\n";
      Causes += std::string(P.Name) + ": " + Name + ": output \"" + Out0 + "\" would replace an input of this run\n";
    }
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Err, Causes);
    EXPECT_EQ(R.Out, Lines);
    std::sort(Kept.begin(), Kept.end());
    EXPECT_EQ(ListDir(Dir.Path()), Kept);
    for (const auto& [Name, Bytes] : Before) EXPECT_TRUE(ReadFile(Dir / Name) == Bytes) << Name;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, LaterInput,
                         testing::Values(TLaterRow{"second_input_is_the_first_output", kSecondIsFirstOutput},
                                         TLaterRow{"first_output_named_twice_later", kNamedTwice},
                                         TLaterRow{"link_to_the_first_output", kLinkToFirstOutput},
                                         TLaterRow{"second_run_over_the_outputs_of_the_first", kSecondRunOverAll}),
                         [](const testing::TestParamInfo<TLaterRow>& I) { return std::string(I.param.Name); });

// ---- runs of any size ----

// Three thousand files: the numbers are padded only as far as the names fit
// in 255 bytes, all to one width, and every file gets its output.
TEST(LongRun, ThreeThousandFilesGetThreeThousandOutputs) {
  constexpr int kFiles = 3000;
  // A detection window of clarifon of near silence, then two samples that
  // tell the files apart, above gainflux's muting level.
  auto Tiny = [](int I) {
    std::vector<int> V;
    for (size_t J = 0; J < 170; ++J) V.push_back(J % 2 == 0 ? 1 : -1);
    V.push_back(I % 1000 + 400);
    V.push_back(-(I % 1000 + 400));
    return MakeWave({1, 1, 8000, 16, 0}, Samples16(V));
  };
  for (const TProgram& P : kPrograms) {
    SCOPED_TRACE(P.Name);
    TTempDir Dir;
    std::string Lines;
    std::set<std::string> Names;
    for (int I = 0; I < kFiles; ++I) {
      const std::string Name = "f" + std::string(4 - std::to_string(I).size(), '0') + std::to_string(I) + ".wav";
      WriteFile(Dir / Name, Tiny(I));
      Lines += Name + "\n";
      Names.insert(Name);
    }
    TChildOptions Options;
    Options.TimeoutSeconds = 200;
    const TChildResult R = RunChild(P.Path, {"*.wav"}, Dir.Path(), Options);
    EXPECT_FALSE(R.TimedOut);
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(R.Out, Lines);
    // Files div 10 + 1 digits would be 301.
    const size_t Width = 255 - std::string("waveout-").size() - P.EndingRoom;
    std::set<std::string> Want = Names;
    for (int I = 0; I < kFiles; ++I) Want.insert("waveout-" + std::string(Width - std::to_string(I).size(), '0') +
                                                 std::to_string(I) + P.Ending);
    const std::vector<std::string> Found = ListDir(Dir.Path());
    EXPECT_EQ(std::set<std::string>(Found.begin(), Found.end()), Want);
    for (int I : {0, 1234, kFiles - 1}) {
      const std::string Out = "waveout-" + std::string(Width - std::to_string(I).size(), '0') + std::to_string(I) + P.Ending;
      EXPECT_EQ(ReadFile(Dir / Out), Alone(P, Tiny(I)).begin()->second) << I;
    }
  }
}

// ---- an unknown current directory ----

// Directories Levels deep below Base, each named Name, made and removed
// through descriptors: the path may be longer than a system call takes.
class TDeepDir {
 public:
  TDeepDir(const std::string& Base, int Levels, const std::string& Name) : FName(Name) {
    FPath = Base;
    int Fd = open(Base.c_str(), O_RDONLY | O_DIRECTORY);
    for (int I = 0; I < Levels && Fd >= 0; ++I) {
      mkdirat(Fd, Name.c_str(), 0755);
      FFds.push_back(Fd);
      Fd = openat(Fd, Name.c_str(), O_RDONLY | O_DIRECTORY);
      FPath += "/" + Name;
    }
    FFds.push_back(Fd);
  }
  ~TDeepDir() {
    close(FFds.back());
    for (size_t I = FFds.size() - 1; I-- > 0;) {
      unlinkat(FFds[I], FName.c_str(), AT_REMOVEDIR);
      close(FFds[I]);
    }
  }
  const std::string& Path() const { return FPath; }
  // Entries of the deepest directory.
  size_t Entries() const {
    const int Fd = dup(FFds.back());
    DIR* D = fdopendir(Fd);
    size_t N = 0;
    while (dirent* E = readdir(D)) N += std::string(E->d_name) != "." && std::string(E->d_name) != "..";
    closedir(D);
    return N;
  }

 private:
  std::string FName, FPath;
  std::vector<int> FFds;
};

struct TCwdRow {
  const char* Name;
  bool Removed;  // else a path longer than 4096 bytes
  const char* Cause;
};

void PrintTo(const TCwdRow& Row, std::ostream* Os) { *Os << Row.Name; }

class UnknownCurrentDir : public testing::TestWithParam<TCwdRow> {};

// Nothing is read or written: the names could only be guessed.
TEST_P(UnknownCurrentDir, IsReportedBeforeAnyFileIsTouched) {
  const TCwdRow& Row = GetParam();
  const TBytes Input = Quiet(100);
  for (const TProgram& P : kPrograms) {
    SCOPED_TRACE(P.Name);
    TTempDir Dir;
    WriteFile(Dir / "in.wav", Input);
    TChildOptions Options;
    std::unique_ptr<TDeepDir> Deep;
    std::string Cwd = Dir / "gone";
    if (Row.Removed) {
      ASSERT_EQ(mkdir(Cwd.c_str(), 0755), 0);
      Options.RemoveCwd = true;
    } else {
      Deep = std::make_unique<TDeepDir>(Dir.Path(), 17, std::string(250, 'd'));
      Cwd = Deep->Path();
      ASSERT_GT(Cwd.size(), 4096u);
    }
    const TChildResult R = RunChild(P.Path, {Dir / "in.wav", "*"}, Cwd, Options);
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, std::string(P.Name) + ": cannot determine the current directory: " + Row.Cause + "\n");
    EXPECT_EQ(ReadFile(Dir / "in.wav"), Input);
    if (Row.Removed) {
      EXPECT_EQ(ListDir(Dir.Path()), std::vector<std::string>{"in.wav"});
    } else {
      EXPECT_EQ(ListDir(Dir.Path()), (std::vector<std::string>{std::string(250, 'd'), "in.wav"}));
      EXPECT_EQ(Deep->Entries(), 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, UnknownCurrentDir,
                         testing::Values(TCwdRow{"removed", true, "No such file or directory"},
                                         TCwdRow{"path_longer_than_4096_bytes", false, "File name too long"}),
                         [](const testing::TestParamInfo<TCwdRow>& I) { return std::string(I.param.Name); });

// ---- interrupted runs ----

// A 200 MB recording of silence, made once per test process: long enough
// that a signal sent once an output holds 1 MB arrives while the file is
// being written. Its data is a hole in the file, so it costs no disk space.
const std::string& LargeInput() {
  static TTempDir Dir;
  static const std::string Name = Dir / "large.wav";
  if (!FileExists(Name)) {
    constexpr size_t kData = 200000000;
    TBytes Header = MakeWave({1, 2, 44100, 16, 0}, {});
    for (int I = 0; I < 4; ++I) {
      Header[4 + I] = static_cast<unsigned char>((36 + kData) >> (8 * I));
      Header[40 + I] = static_cast<unsigned char>(kData >> (8 * I));
    }
    WriteFile(Name, Header);
    EXPECT_EQ(truncate(Name.c_str(), 44 + kData), 0);
  }
  return Name;
}

bool OffersUnnamedFiles(const std::string& Dir) {
  const int Fd = open(Dir.c_str(), O_TMPFILE | O_RDWR, 0600);
  if (Fd >= 0) close(Fd);
  return Fd >= 0;
}

// When the signal comes: while the output is written; while it is written,
// but the signal was ignored when the program started; as soon as the first
// output of a file takes its name (a second file keeps the program busy);
// or from standard output, a pipe nobody reads.
enum TMoment { kWhileWriting, kIgnoredAtStart, kWhilePuttingInPlace, kFromAClosedPipe };

struct TSignalRow {
  const char* Name;
  int Signal;
  TMoment Moment;
};

void PrintTo(const TSignalRow& Row, std::ostream* Os) { *Os << Row.Name; }

class Interrupted : public testing::TestWithParam<TSignalRow> {};

TEST_P(Interrupted, LeavesCompleteOutputsOrNone) {
  const TSignalRow& Row = GetParam();
  // Many channels: lanesplit puts hundreds of outputs in place at once.
  const TBytes Many = Quiet(kQuietOpening + 100, 300);
  for (const TProgram& P : kPrograms) {
    SCOPED_TRACE(P.Name);
    if (Row.Moment == kFromAClosedPipe && P.LoudArgs.empty()) continue;  // writes only when it ends
    TTempDir Dir;
    if (Row.Signal == SIGKILL && !OffersUnnamedFiles(Dir.Path()))
      GTEST_SKIP() << "the file system makes no unnamed files: a named temporary file survives SIGKILL";
    // A loud input: its overload lines fill standard output at once.
    if (Row.Moment == kFromAClosedPipe) {
      WriteFile(Dir / "in.wav", Loud(20000));
    } else {
      ASSERT_EQ(symlink(LargeInput().c_str(), (Dir / "in.wav").c_str()), 0);
    }
    std::vector<std::string> Args{"in.wav"};
    TChildOptions Options;
    Options.SignalOnTemp = Row.Signal;
    Options.SignalAfterBytes = 1 << 20;
    if (Row.Moment == kWhilePuttingInPlace) {
      WriteFile(Dir / "many.wav", Many);
      Args = {"many.wav", "in.wav"};
      Options.SignalOnFile = "waveout-0-";
    } else {
      WriteFile(Dir / P.FirstOutput(), kEarlier);
    }
    if (Row.Moment == kIgnoredAtStart) Options.IgnoredSignals = {Row.Signal};
    if (Row.Moment == kFromAClosedPipe) {
      Options.SignalOnTemp = 0;
      Options.OutputPipeBroken = true;
      Args.insert(Args.begin(), P.LoudArgs.begin(), P.LoudArgs.end());
    }
    const TChildResult R = RunChild(P.Path, Args, Dir.Path(), Options);
    EXPECT_EQ(R.Err, "");
    if (Row.Moment != kFromAClosedPipe) {
      ASSERT_TRUE(R.Signalled) << "the program ended before it was interrupted";
    }

    switch (Row.Moment) {
      case kWhileWriting:
      case kFromAClosedPipe:
        EXPECT_EQ(R.Signal, Row.Signal);
        EXPECT_EQ(ListDir(Dir.Path()), (std::vector<std::string>{"in.wav", P.FirstOutput()}));
        EXPECT_EQ(ReadFile(Dir / P.FirstOutput()), kEarlier);
        break;
      case kIgnoredAtStart: {
        // The run went on to the end: outputs of the full length.
        EXPECT_EQ(R.Status, 0);
        EXPECT_EQ(R.Out.substr(0, 7), "in.wav\n");
        struct stat In, Out;
        ASSERT_EQ(stat(LargeInput().c_str(), &In), 0);
        ASSERT_EQ(stat((Dir / P.FirstOutput()).c_str(), &Out), 0);
        EXPECT_EQ(Out.st_size, IsLanesplit(P) ? 44 + (In.st_size - 44) / 2 : In.st_size);
        EXPECT_EQ(ListDir(Dir.Path()).size(), IsLanesplit(P) ? 3u : 2u);
        break;
      }
      case kWhilePuttingInPlace: {
        // Every output of the first file, none of the second.
        EXPECT_EQ(R.Signal, Row.Signal);
        const TOutputs Expected = Alone(P, Many);
        EXPECT_EQ(OutputsIn(Dir.Path()), Expected);
        EXPECT_EQ(ListDir(Dir.Path()), Plus({"in.wav", "many.wav"}, Expected));
        break;
      }
    }
  }
}

std::vector<TSignalRow> SignalRows() {
  std::vector<TSignalRow> Rows;
  for (int S : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGKILL})
    Rows.push_back({sigabbrev_np(S), S, kWhileWriting});
  Rows.push_back({"TERM_ignored_at_start", SIGTERM, kIgnoredAtStart});
  Rows.push_back({"TERM_while_outputs_take_their_names", SIGTERM, kWhilePuttingInPlace});
  Rows.push_back({"PIPE_from_standard_output", SIGPIPE, kFromAClosedPipe});
  return Rows;
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, testing::ValuesIn(SignalRows()),
                         [](const testing::TestParamInfo<TSignalRow>& I) { return std::string(I.param.Name); });

// A dry run's outputs are scratch files that never have a name, not even
// while the report reads the first one back: at no moment does the scratch
// folder hold a file, and SIGKILL (which nothing can handle) leaves at most
// the empty folder.
TEST(DryRunScratch, NeverNamedSoNothingIsLeft) {
  for (const TProgram& P : kPrograms) {
    for (const bool Kill : {false, true}) {
      SCOPED_TRACE(std::string(P.Name) + (Kill ? ", killed" : ", to its end"));
      TTempDir Dir, Scratch;
      if (Kill && !OffersUnnamedFiles(Scratch.Path()))
        GTEST_SKIP() << "the file system makes no unnamed files: a file created and unlinked can be left by SIGKILL";
      ASSERT_EQ(symlink(LargeInput().c_str(), (Dir / "in.wav").c_str()), 0);
      // Files anywhere under the scratch folder, looked for while the run
      // goes on.
      auto FilesUnder = [&] {
        size_t Files = 0;
        for (const std::string& Name : ListDir(Scratch.Path())) {
          const std::string Path = Scratch / Name;
          struct stat St;
          if (lstat(Path.c_str(), &St) != 0) continue;
          if (!S_ISDIR(St.st_mode)) ++Files;
          if (S_ISDIR(St.st_mode)) Files += ListDir(Path).size();
        }
        return Files;
      };
      std::atomic<bool> Done{false};
      std::atomic<size_t> Seen{0};
      std::thread Watch([&] {
        while (!Done) {
          Seen = std::max<size_t>(Seen, FilesUnder());
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
      const char* Old = std::getenv("TMPDIR");
      const std::string Kept = Old != nullptr ? Old : "";
      setenv("TMPDIR", Scratch.Path().c_str(), 1);
      TChildOptions Options;
      if (Kill) {
        Options.SignalOnTemp = SIGKILL;
        Options.SignalAfterBytes = 1 << 20;
      }
      const TChildResult R = RunChild(P.Path, {"--dry-run", "--report", "r.jsonl", "in.wav"}, Dir.Path(), Options);
      if (Old != nullptr)
        setenv("TMPDIR", Kept.c_str(), 1);
      else
        unsetenv("TMPDIR");
      Done = true;
      Watch.join();
      EXPECT_EQ(Seen, 0u) << "a scratch file had a name";
      EXPECT_EQ(FilesUnder(), 0u);
      if (Kill) {
        EXPECT_EQ(R.Signal, SIGKILL);
      } else {
        EXPECT_EQ(R.Status, 0) << R.Err;
        EXPECT_TRUE(ListDir(Scratch.Path()).empty());
      }
      EXPECT_EQ(ListDir(Dir.Path()), (std::vector<std::string>{"in.wav", "r.jsonl"}));
    }
  }
}


}  // namespace
