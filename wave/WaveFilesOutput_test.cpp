// Output files: written under a temporary name, put in place by Close,
// removed when abandoned or when a signal ends the process.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "WaveFiles.h"

namespace {

const TBytes kOld = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};

// Entry has the form ".<Name>.<6 letters or digits>.tmp".
bool IsTempOf(const std::string& Entry, const std::string& Name) {
  const std::string Head = "." + Name + ".", Tail = ".tmp";
  if (Entry.size() != Head.size() + 6 + Tail.size() || Entry.rfind(Head, 0) != 0 ||
      Entry.compare(Head.size() + 6, Tail.size(), Tail) != 0)
    return false;
  for (size_t I = Head.size(); I < Head.size() + 6; ++I)
    if (!std::isalnum(static_cast<unsigned char>(Entry[I]))) return false;
  return true;
}

TEST(TWaveIOOutputTest, ExistingFileIsReplacedOnlyByClose) {
  TTempDir Dir;
  WriteFile(Dir / "out.wav", kOld);
  const TBytes Data = Pattern(1001, 21);
  TWaveIO W(Dir / "out.wav", 3);
  W.WriteWaveData(Data.data(), 1001);
  W.Finish();
  EXPECT_EQ(ReadFile(Dir / "out.wav"), kOld);
  std::vector<std::string> Names = ListDir(Dir.Path());
  ASSERT_EQ(Names.size(), 2u);
  EXPECT_TRUE(IsTempOf(Names[0], "out.wav")) << Names[0];
  EXPECT_TRUE(ReadFile(Dir / Names[0]) == MakeWave({}, Data));
  W.Close();
  EXPECT_EQ(ListDir(Dir.Path()), std::vector<std::string>{"out.wav"});
  EXPECT_TRUE(ReadFile(Dir / "out.wav") == MakeWave({}, Data));
}

TEST(TWaveIOOutputTest, AbandonedOutputLeavesNothing) {
  const struct {
    const char* Name;
    bool OldFile;
    bool Finish;
  } Cases[] = {{"NoOldFile", false, false}, {"OldFile", true, false}, {"FinishedNotClosed", true, true}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTempDir Dir;
    if (C.OldFile) WriteFile(Dir / "out.wav", kOld);
    {
      TWaveIO W(Dir / "out.wav", 3);
      W.WriteWaveData(kOld.data(), 8);
      EXPECT_EQ(ListDir(Dir.Path()).size(), C.OldFile ? 2u : 1u);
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

TEST(TWaveIOOutputTest, SymlinkAtOutputNameIsReplacedNotFollowed) {
  TTempDir Dir;
  WriteFile(Dir / "target.bin", kOld);
  ASSERT_EQ(symlink("target.bin", (Dir / "out.wav").c_str()), 0);
  TWaveIO W(Dir / "out.wav", 3);
  W.WriteWaveData(kOld.data(), 8);
  W.Close();
  struct stat St;
  ASSERT_EQ(lstat((Dir / "out.wav").c_str(), &St), 0);
  EXPECT_TRUE(S_ISREG(St.st_mode));
  EXPECT_EQ(ReadFile(Dir / "out.wav"), MakeWave({}, kOld));
  EXPECT_EQ(ReadFile(Dir / "target.bin"), kOld);
}

TEST(TWaveIOOutputTest, UnwritablePlaceIsReported) {
  TTempDir Dir;
  WriteFile(Dir / "file", kOld);
  ASSERT_EQ(mkdir((Dir / "ro").c_str(), 0555), 0);
  for (const char* Sub : {"missing/out.wav", "file/out.wav"}) {
    const std::string Name = Dir / Sub;
    EXPECT_EQ(ErrorOf([&] { TWaveIO W(Name, 3); }), "unable to write wave file " + Name);
  }
  // Root writes anywhere: the read-only directory is tried as nobody.
  ASSERT_EQ(chmod(Dir.Path().c_str(), 0755), 0);
  const std::string Name = Dir / "ro/out.wav";
  int Status = RunInChild([&] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
    return ErrorOf([&] { TWaveIO W(Name, 3); }) == "unable to write wave file " + Name ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  EXPECT_TRUE(ListDir(Dir / "ro").empty());
  EXPECT_EQ(ListDir(Dir.Path()), (std::vector<std::string>{"file", "ro"}));
}

TEST(TWaveIOOutputTest, NewFileModeIsEveryoneReadWriteLessUmask) {
  for (mode_t Mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    TTempDir Dir;
    mode_t Old = umask(Mask);
    {
      TWaveIO W(Dir / "out.wav", 3);
      W.Close();
    }
    umask(Old);
    struct stat St;
    ASSERT_EQ(stat((Dir / "out.wav").c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0666 & ~Mask) << std::oct << Mask;
  }
}

TEST(TWaveIOOutputTest, SignalRemovesTempFileAndEndsTheProcess) {
  for (int Signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(Signal);
    struct sigaction Current;
    sigaction(Signal, nullptr, &Current);
    if (Current.sa_handler == SIG_IGN) continue;  // an ignored signal stays ignored
    TTempDir Dir;
    WriteFile(Dir / "out.wav", kOld);
    int Status = RunInChild([&] {
      TWaveIO W(Dir / "out.wav", 3);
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

TEST(TWaveIOOutputTest, OutputOfExtensibleInputIsPlainPcmForSox) {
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

  TWaveIO In(Dir / "in.wav", 0);
  EXPECT_EQ(In.Format().FormatTag, 1);
  TWaveIO Out(Dir / "out.wav", 3);
  Out.SetFormat(In.Format());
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

}  // namespace
