// SPDX-License-Identifier: Apache-2.0
// Output files: written as unnamed files or under a temporary name, put in
// place by Close (a set of them as one), removed when abandoned or when a
// signal ends the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "TestSupport.h"
#include "WaveReader.h"
#include "WaveWriter.h"

namespace {

const TBytes kOld = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};

// Entry has the form ".svx-<8 letters or digits>.tmp".
bool IsTempName(const std::string& Entry) {
  if (Entry.size() != 17 || Entry.rfind(".svx-", 0) != 0 || Entry.compare(13, 4, ".tmp") != 0) return false;
  for (size_t I = 5; I < 13; ++I)
    if (!std::isalnum(static_cast<unsigned char>(Entry[I]))) return false;
  return true;
}

// True when Dir's file system makes unnamed files.
bool OffersUnnamed(const std::string& Dir) {
  const int Fd = open(Dir.c_str(), O_TMPFILE | O_RDWR, 0600);
  if (Fd >= 0) close(Fd);
  return Fd >= 0;
}

// The ways a created file is written and put in place: unnamed where the
// file system offers it, a named temporary file elsewhere; the replaced
// file swapped out at once, or moved aside first.
struct TWays {
  const char* Name;
  bool Unnamed;
  bool Exchange;
};
const TWays kWays[] = {{"unnamed", true, true}, {"named", false, true}, {"named_moved_aside", false, false}};

// Sets the ways for as long as it lives.
class TWaysScope {
 public:
  explicit TWaysScope(const TWays& W) { TestContext().SetOutputWays(W.Unnamed, W.Exchange); }
  ~TWaysScope() { TestContext().SetOutputWays(true, true); }
};

// While a created file is written: the entries a directory holding Old
// files shows, a temporary name only for a named way.
size_t EntriesWhileWriting(const TWays& W, const std::string& Dir, size_t Old) {
  return Old + (W.Unnamed && OffersUnnamed(Dir) ? 0 : 1);
}

TEST(TWaveWriterOutputTest, ExistingFileIsReplacedOnlyByClose) {
  for (const TWays& Way : kWays) {
    SCOPED_TRACE(Way.Name);
    TWaysScope Scope(Way);
    TTempDir Dir;
    WriteFile(Dir / "out.wav", kOld);
    const TBytes Data = Pattern(1001, 21);
    TWaveWriter W(TestContext(), Dir / "out.wav", TWaveFormat{}, TWaveWriter::kUnknownSize);
    W.WriteWaveData(Data.data(), 1001);
    W.Finish();
    EXPECT_EQ(ReadFile(Dir / "out.wav"), kOld);
    std::vector<std::string> Names = ListDir(Dir.Path());
    ASSERT_EQ(Names.size(), EntriesWhileWriting(Way, Dir.Path(), 1));
    if (Names.size() == 2) {
      EXPECT_TRUE(IsTempName(Names[0])) << Names[0];
      EXPECT_TRUE(ReadFile(Dir / Names[0]) == MakeWave({}, Data));
    }
    W.Close();
    EXPECT_EQ(ListDir(Dir.Path()), std::vector<std::string>{"out.wav"});
    EXPECT_TRUE(ReadFile(Dir / "out.wav") == MakeWave({}, Data));
  }
}

TEST(TWaveWriterOutputTest, AbandonedOutputLeavesNothing) {
  const struct {
    const char* Name;
    bool OldFile;
    bool Finish;
  } Cases[] = {{"NoOldFile", false, false}, {"OldFile", true, false}, {"FinishedNotClosed", true, true}};
  for (const TWays& Way : kWays) {
    TWaysScope Scope(Way);
    for (const auto& C : Cases) {
      SCOPED_TRACE(std::string(Way.Name) + " " + C.Name);
      TTempDir Dir;
      if (C.OldFile) WriteFile(Dir / "out.wav", kOld);
      {
        TWaveWriter W(TestContext(), Dir / "out.wav", TWaveFormat{}, TWaveWriter::kUnknownSize);
        W.WriteWaveData(kOld.data(), 8);
        EXPECT_EQ(ListDir(Dir.Path()).size(), EntriesWhileWriting(Way, Dir.Path(), C.OldFile ? 1 : 0));
        if (C.Finish) W.Finish();
      }
      if (C.OldFile) {
        EXPECT_EQ(ListDir(Dir.Path()), std::vector<std::string>{"out.wav"});
        EXPECT_EQ(ReadFile(Dir / "out.wav"), kOld);
      } else {
        EXPECT_TRUE(ListDir(Dir.Path()).empty());
      }
    }
  }
}

// Clears the replace hook however the test ends.
struct THookScope {
  explicit THookScope(TReplaceHook Hook) { TestContext().SetReplaceHook(std::move(Hook)); }
  ~THookScope() { TestContext().SetReplaceHook(nullptr); }
};

// Created files for the names given, each holding its name's bytes as data.
std::vector<std::unique_ptr<TWaveWriter>> Outputs(const TTempDir& Dir, const std::vector<std::string>& Names) {
  std::vector<std::unique_ptr<TWaveWriter>> Files;
  for (const std::string& N : Names) {
    Files.push_back(std::make_unique<TWaveWriter>(TestContext(), Dir / N, TWaveFormat{}, TWaveWriter::kUnknownSize));
    Files.back()->WriteWaveData(N.data(), static_cast<int32_t>(N.size()));
  }
  return Files;
}

std::vector<TWaveWriter*> Pointers(const std::vector<std::unique_ptr<TWaveWriter>>& Files) {
  std::vector<TWaveWriter*> P;
  for (const auto& F : Files) P.push_back(F.get());
  return P;
}

TBytes WaveOf(const std::string& Name) { return MakeWave({}, TBytes(Name.begin(), Name.end())); }

// A set of outputs takes its names as one: a failure while a later one is
// put in place (here the hook refuses it) brings back every file replaced
// and removes every new one, whichever way the files were written.
TEST(TWaveWriterOutputTest, OutputsArePutInPlaceAllOrNothing) {
  for (const TWays& Way : kWays) {
    SCOPED_TRACE(Way.Name);
    TWaysScope Scope(Way);
    for (bool Refuse : {true, false}) {
      TTempDir Dir;
      WriteFile(Dir / "b.wav", kOld);
      WriteFile(Dir / "c.wav", {'c'});
      std::vector<std::string> Replaced;
      THookScope Hook([&](const std::string& Name) {
        Replaced.push_back(Name);
        if (Refuse && Name == Dir / "c.wav") throw std::runtime_error("refused");
      });
      const auto Files = Outputs(Dir, {"a.wav", "b.wav", "c.wav"});
      const std::string Error = ErrorOf([&] { TWaveWriter::CloseTogether(Pointers(Files)); });
      // The hook hears of the files replaced only, in order.
      EXPECT_EQ(Replaced, (std::vector<std::string>{Dir / "b.wav", Dir / "c.wav"}));
      if (Refuse) {
        EXPECT_EQ(Error, "refused");
        EXPECT_EQ(ListDir(Dir.Path()), (std::vector<std::string>{"b.wav", "c.wav"}));
        EXPECT_EQ(ReadFile(Dir / "b.wav"), kOld);
        EXPECT_EQ(ReadFile(Dir / "c.wav"), TBytes{'c'});
      } else {
        EXPECT_EQ(Error, "");
        EXPECT_EQ(ListDir(Dir.Path()), (std::vector<std::string>{"a.wav", "b.wav", "c.wav"}));
        for (const char* N : {"a.wav", "b.wav", "c.wav"}) EXPECT_EQ(ReadFile(Dir / N), WaveOf(N)) << N;
      }
    }
  }
}

// A directory at one of the names stops the whole set before any name
// changes: a directory could be swapped in, but never removed again.
TEST(TWaveWriterOutputTest, DirectoryAtANameStopsTheWholeSet) {
  TTempDir Dir;
  WriteFile(Dir / "a.wav", kOld);
  const auto Files = Outputs(Dir, {"a.wav", "b.wav"});
  for (const auto& F : Files) F->Finish();
  ASSERT_EQ(mkdir((Dir / "b.wav").c_str(), 0755), 0);
  EXPECT_NE(ErrorOf([&] { TWaveWriter::CloseTogether(Pointers(Files)); }), "");
  EXPECT_EQ(ListDir(Dir.Path()), (std::vector<std::string>{"a.wav", "b.wav"}));
  EXPECT_EQ(ReadFile(Dir / "a.wav"), kOld);
}

// A termination signal that arrives while the outputs take their names
// waits until all of them have, then ends the process.
TEST(TWaveWriterOutputTest, SignalWhilePuttingInPlaceActsOnceAllAreInPlace) {
  for (const TWays& Way : kWays) {
    SCOPED_TRACE(Way.Name);
    TTempDir Dir;
    for (const char* N : {"a.wav", "b.wav", "c.wav"}) WriteFile(Dir / N, kOld);
    const int Status = RunInChild([&] {
      TestContext().SetOutputWays(Way.Unnamed, Way.Exchange);
      signal(SIGTERM, SIG_DFL);
      const auto Files = Outputs(Dir, {"a.wav", "b.wav", "c.wav"});
      TestContext().SetReplaceHook([](const std::string&) { raise(SIGTERM); });
      TWaveWriter::CloseTogether(Pointers(Files));
      return 3;
    });
    ASSERT_TRUE(WIFSIGNALED(Status)) << Status;
    EXPECT_EQ(WTERMSIG(Status), SIGTERM);
    EXPECT_EQ(ListDir(Dir.Path()), (std::vector<std::string>{"a.wav", "b.wav", "c.wav"}));
    for (const char* N : {"a.wav", "b.wav", "c.wav"}) EXPECT_EQ(ReadFile(Dir / N), WaveOf(N)) << N;
  }
}

// Temporary names do not grow with the output's name: an output may have
// the longest name a directory entry takes.
TEST(TWaveWriterOutputTest, LongestNameIsWritten) {
  for (const TWays& Way : kWays) {
    SCOPED_TRACE(Way.Name);
    TWaysScope Scope(Way);
    TTempDir Dir;
    const std::string Name = std::string(251, 'n') + ".wav";
    WriteFile(Dir / Name, kOld);
    TWaveWriter W(TestContext(), Dir / Name, TWaveFormat{}, TWaveWriter::kUnknownSize);
    W.WriteWaveData(kOld.data(), 8);
    W.Close();
    EXPECT_EQ(ListDir(Dir.Path()), std::vector<std::string>{Name});
    EXPECT_EQ(ReadFile(Dir / Name), MakeWave({}, kOld));
  }
}

// An input opened from a descriptor kept earlier is the file as it was,
// under the name given, though its name now holds another file.
TEST(TWaveIOOpenTest, InputIsReadFromAKeptDescriptor) {
  TTempDir Dir;
  const TBytes Data = Pattern(400, 24);
  WriteFile(Dir / "in.wav", MakeWave({1, 1, 8000, 8, 0}, Data));
  const int Fd = open((Dir / "in.wav").c_str(), O_RDONLY);
  ASSERT_GE(Fd, 0);
  WriteFile(Dir / "other", kOld);
  ASSERT_EQ(rename((Dir / "other").c_str(), (Dir / "in.wav").c_str()), 0);
  TWaveIO In(TestContext(), Fd, "in.wav", nullptr);
  EXPECT_EQ(In.FileName(), "in.wav");
  EXPECT_EQ(In.Format().BitsPerSample, 8);
  TBytes Got(400);
  In.ReadWaveData(Got.data(), 400);
  EXPECT_EQ(Got, Data);
  // Not a wave file: the descriptor is closed with the failure.
  const int Bad = open((Dir / "in.wav").c_str(), O_RDONLY);
  EXPECT_EQ(ErrorOf([&] { TWaveIO X(TestContext(), Bad, "in.wav", nullptr); }), "in.wav is not a riff/wave file");
  EXPECT_EQ(fcntl(Bad, F_GETFD), -1);
}

TEST(TWaveWriterOutputTest, SymlinkAtOutputNameIsReplacedNotFollowed) {
  TTempDir Dir;
  WriteFile(Dir / "target.bin", kOld);
  ASSERT_EQ(symlink("target.bin", (Dir / "out.wav").c_str()), 0);
  TWaveWriter W(TestContext(), Dir / "out.wav", TWaveFormat{}, TWaveWriter::kUnknownSize);
  W.WriteWaveData(kOld.data(), 8);
  W.Close();
  struct stat St;
  ASSERT_EQ(lstat((Dir / "out.wav").c_str(), &St), 0);
  EXPECT_TRUE(S_ISREG(St.st_mode));
  EXPECT_EQ(ReadFile(Dir / "out.wav"), MakeWave({}, kOld));
  EXPECT_EQ(ReadFile(Dir / "target.bin"), kOld);
}

TEST(TWaveWriterOutputTest, UnwritablePlaceIsReported) {
  TTempDir Dir;
  WriteFile(Dir / "file", kOld);
  ASSERT_EQ(mkdir((Dir / "ro").c_str(), 0555), 0);
  for (const char* Sub : {"missing/out.wav", "file/out.wav"}) {
    const std::string Name = Dir / Sub;
    EXPECT_EQ(ErrorOf([&] { TWaveWriter W(TestContext(), Name, TWaveFormat{}, TWaveWriter::kUnknownSize); }),
              "unable to write wave file " + Name);
  }
  // Root writes anywhere: the read-only directory is tried as nobody.
  ASSERT_EQ(chmod(Dir.Path().c_str(), 0755), 0);
  const std::string Name = Dir / "ro/out.wav";
  int Status = RunInChild([&] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
    return ErrorOf([&] { TWaveWriter W(TestContext(), Name, TWaveFormat{}, TWaveWriter::kUnknownSize); }) ==
                   "unable to write wave file " + Name
               ? 0
               : 1;
  });
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  EXPECT_TRUE(ListDir(Dir / "ro").empty());
  EXPECT_EQ(ListDir(Dir.Path()), (std::vector<std::string>{"file", "ro"}));
}

TEST(TWaveWriterOutputTest, NewFileModeIsEveryoneReadWriteLessUmask) {
  for (mode_t Mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    TTempDir Dir;
    mode_t Old = umask(Mask);
    {
      TWaveWriter W(TestContext(), Dir / "out.wav", TWaveFormat{}, TWaveWriter::kUnknownSize);
      W.Close();
    }
    umask(Old);
    struct stat St;
    ASSERT_EQ(stat((Dir / "out.wav").c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0666 & ~Mask) << std::oct << Mask;
  }
}

TEST(TWaveWriterOutputTest, SignalRemovesTempFileAndEndsTheProcess) {
  for (int Signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF,
                     SIGIO, SIGPWR, SIGSTKFLT, SIGSYS, SIGTRAP, SIGRTMIN, SIGRTMIN + 5, SIGRTMAX}) {
    SCOPED_TRACE(Signal);
    struct sigaction Current;
    sigaction(Signal, nullptr, &Current);
    if (Current.sa_handler == SIG_IGN) continue;  // an ignored signal stays ignored
    TTempDir Dir;
    WriteFile(Dir / "out.wav", kOld);
    int Status = RunInChild([&] {
      // The named way: the only one with a file to remove.
      TestContext().SetOutputWays(false, true);
      const rlimit NoCore{0, 0};
      setrlimit(RLIMIT_CORE, &NoCore);
      TWaveWriter W(TestContext(), Dir / "out.wav", TWaveFormat{}, TWaveWriter::kUnknownSize);
      const TBytes Data = Pattern(5000, 22);
      W.WriteWaveData(Data.data(), 5000);
      raise(Signal);
      return 1;
    });
    ASSERT_TRUE(WIFSIGNALED(Status));
    EXPECT_EQ(WTERMSIG(Status), Signal);
    EXPECT_EQ(ListDir(Dir.Path()), std::vector<std::string>{"out.wav"});
    EXPECT_EQ(ReadFile(Dir / "out.wav"), kOld);
  }
}

std::string FindOnPath(const std::string& Program) {
  const char* Path = std::getenv("PATH");
  std::string Rest = Path != nullptr ? Path : "";
  while (!Rest.empty()) {
    size_t Colon = Rest.find(':');
    std::string Candidate = Rest.substr(0, Colon) + "/" + Program;
    if (access(Candidate.c_str(), X_OK) == 0) return Candidate;
    Rest = Colon == std::string::npos ? "" : Rest.substr(Colon + 1);
  }
  return "";
}

TEST(TWaveWriterOutputTest, OutputOfExtensibleInputIsPlainPcmForSox) {
  const std::string Sox = FindOnPath("sox");
  if (Sox.empty()) GTEST_SKIP() << "sox is not installed";
  TTempDir Dir;
  // 24-bit stereo WAVE_FORMAT_EXTENSIBLE: cbSize 22, 24 valid bits, front
  // left and right, the PCM sub-format GUID.
  TBytes Fmt = FormatBlock({.FormatTag = 65534, .Channels = 2, .SamplesPerSec = 48000, .Bits = 24});
  Fmt.insert(Fmt.end(), {22, 0, 24, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71});
  const TBytes Data = Pattern(6 * 480, 23);
  TBytes Chunks;
  PutChunk(Chunks, "fmt ", Fmt);
  PutChunk(Chunks, "data", Data);
  WriteFile(Dir / "in.wav", Riff(Chunks));

  TWaveIO In(TestContext(), Dir / "in.wav");
  EXPECT_EQ(In.Format().FormatTag, 1);
  TWaveWriter Out(TestContext(), Dir / "out.wav", In.Format(), In.DataSize());
  TBytes Buffer(Data.size());
  In.ReadWaveData(Buffer.data(), static_cast<int32_t>(Buffer.size()));
  Out.WriteWaveData(Buffer.data(), static_cast<int32_t>(Buffer.size()));
  Out.Close();

  const struct {
    const char* Switch;
    const char* Expected;
  } Fields[] = {{"-b", "24\n"}, {"-c", "2\n"}, {"-r", "48000\n"}, {"-e", "Signed Integer PCM\n"}, {"-s", "480\n"}};
  for (const auto& F : Fields) {
    TRunResult R = RunProgram(Sox, {"--i", F.Switch, "out.wav"}, Dir.Path());
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Out, F.Expected) << F.Switch;
  }
}

// A folder renamed, and replaced by a symbolic link to another, while its
// outputs are written: they take their names in the folder they were
// created in, whatever the way, and nothing appears in the other; a signal
// meanwhile removes the temporary file from that folder too.
TEST(TWaveWriterOutputTest, FolderReplacedMeanwhileIsNotFollowed) {
  const struct {
    const char* Name;
    bool OldFile;  // the output replaces a file
    bool Signal;   // a signal ends the process before the outputs are closed
  } Cases[] = {{"free_name", false, false}, {"replacing", true, false}, {"signal", true, true}};
  for (const TWays& Way : kWays) {
    for (const auto& C : Cases) {
      SCOPED_TRACE(std::string(Way.Name) + " " + C.Name);
      TTempDir Dir;
      ASSERT_EQ(mkdir((Dir / "out").c_str(), 0755), 0);
      ASSERT_EQ(mkdir((Dir / "elsewhere").c_str(), 0755), 0);
      if (C.OldFile) WriteFile(Dir / "out/a.wav", kOld);
      const int Status = RunInChild([&] {
        TWaysScope Scope(Way);
        const std::vector<std::unique_ptr<TWaveWriter>> Files = Outputs(Dir, {"out/a.wav", "out/b.wav"});
        if (rename((Dir / "out").c_str(), (Dir / "out.old").c_str()) != 0) return 3;
        if (symlink((Dir / "elsewhere").c_str(), (Dir / "out").c_str()) != 0) return 4;
        if (C.Signal) raise(SIGTERM);
        TWaveWriter::CloseTogether(Pointers(Files));
        return 0;
      });
      EXPECT_TRUE(ListDir(Dir / "elsewhere").empty());
      if (C.Signal) {
        ASSERT_TRUE(WIFSIGNALED(Status));
        EXPECT_EQ(ListDir(Dir / "out.old"), std::vector<std::string>{"a.wav"});
        EXPECT_EQ(ReadFile(Dir / "out.old/a.wav"), kOld);
        continue;
      }
      ASSERT_TRUE(WIFEXITED(Status));
      ASSERT_EQ(WEXITSTATUS(Status), 0);
      EXPECT_EQ(ListDir(Dir / "out.old"), (std::vector<std::string>{"a.wav", "b.wav"}));
      EXPECT_TRUE(ReadFile(Dir / "out.old/a.wav") == WaveOf("out/a.wav"));
      EXPECT_TRUE(ReadFile(Dir / "out.old/b.wav") == WaveOf("out/b.wav"));
    }
  }
}

}  // namespace
