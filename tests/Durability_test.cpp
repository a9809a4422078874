// SPDX-License-Identifier: Apache-2.0
// Outputs survive a crash right after the run, and runs in one folder take
// turns to put their outputs in place.
//
// The crash: on a loop-mounted ext4 file
// system, the programs run, the file system is shut down at once without
// writing its data (as a power loss would leave it), mounted again, and
// every output must be whole, the same bytes as those of a run elsewhere.
// Needs root, loop devices, mkfs.ext4 and xfs_io (Debian xfsprogs); skipped
// with the reason where the machine cannot give them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "TestSupport.h"

namespace {

struct TProgram {
  const char* Name;
  const char* Path;
  std::vector<std::string> Endings;
};

const std::vector<TProgram> kPrograms = {
    {"lanesplit", LANESPLIT_PATH, {"-ch0.wav", "-ch1.wav"}},
#ifdef GAINFLUX_PATH
    {"gainflux", GAINFLUX_PATH, {"-damp.wav"}},
#endif
#ifdef CLARIFON_PATH
    {"clarifon", CLARIFON_PATH, {"-enh.wav"}},
#endif
};

// Runs a shell command; its status.
int Shell(const std::string& Command, std::string* Err = nullptr) {
  const TRunResult R = RunProgram("/bin/sh", {"-c", Command}, "/");
  if (Err != nullptr) *Err = R.Out + R.Err;
  return R.Status;
}

// A few seconds of a loud tone: several MiB of data for the page cache to
// hold back.
TBytes Recording() {
  std::vector<int> V;
  for (int F = 0; F < 44100 * 6; ++F) {
    const int S = static_cast<int>(std::lround(20000 * std::sin(F * 0.0627)));
    V.push_back(S);
    V.push_back(-S / 2);
  }
  return MakeWave({}, Samples16(V));
}

// A file system on an image in Dir, mounted at Dir/mnt while it lives.
class TLoopMount {
 public:
  explicit TLoopMount(const TTempDir& Dir) : FImage(Dir / "fs.img"), FMount(Dir / "mnt") {}
  ~TLoopMount() {
    if (FMounted) Shell("umount '" + FMount + "'");
  }
  // Empty when mounted, else why not.
  std::string Make() {
    if (geteuid() != 0) return "not root: cannot mount";
    std::string Out;
    if (Shell("command -v mkfs.ext4 && command -v xfs_io", &Out) != 0) return "mkfs.ext4 or xfs_io is missing";
    if (Shell("truncate -s 128M '" + FImage + "' && mkfs.ext4 -q -F '" + FImage + "' && mkdir '" + FMount + "'",
              &Out) != 0)
      return "cannot make an ext4 image: " + Out;
    if (!Mount(&Out)) return "cannot loop-mount an image here: " + Out;
    return "";
  }
  bool Mount(std::string* Out = nullptr) {
    FMounted = Shell("mount -o loop '" + FImage + "' '" + FMount + "'", Out) == 0;
    return FMounted;
  }
  // Stops the file system at once: its journal is written, data still in
  // the page cache is not.
  void Crash() {
    ASSERT_EQ(Shell("xfs_io -x -c 'shutdown -f' '" + FMount + "'"), 0);
    ASSERT_EQ(Shell("umount '" + FMount + "'"), 0);
    FMounted = false;
  }
  const std::string& Path() const { return FMount; }

 private:
  std::string FImage, FMount;
  bool FMounted = false;
};

TEST(Durability, OutputsAreWholeAfterACrashRightAfterTheRun) {
  const TBytes In = Recording();
  for (const TProgram& P : kPrograms) {
    SCOPED_TRACE(P.Name);
    TTempDir Dir;
    TLoopMount Fs(Dir);
    const std::string Why = Fs.Make();
    if (!Why.empty()) GTEST_SKIP() << Why;
    // The outputs of a run elsewhere, and an old file of each output name.
    ASSERT_EQ(mkdir((Dir / "ref").c_str(), 0755), 0);
    WriteFile(Dir / "ref/in.wav", In);
    ASSERT_EQ(RunProgram(P.Path, {"in.wav"}, Dir / "ref").Status, 0);
    WriteFile(Fs.Path() + "/in.wav", In);
    for (const std::string& E : P.Endings) WriteFile(Fs.Path() + "/waveout-0" + E, TBytes(1000, 0x55));
    ASSERT_EQ(Shell("sync"), 0);

    const TRunResult R = RunProgram(P.Path, {"in.wav"}, Fs.Path());
    ASSERT_EQ(R.Status, 0) << R.Err;
    Fs.Crash();
    ASSERT_TRUE(Fs.Mount());
    for (const std::string& E : P.Endings) {
      SCOPED_TRACE(E);
      EXPECT_TRUE(ReadFile(Fs.Path() + "/waveout-0" + E) == ReadFile(Dir / ("ref/waveout-0" + E)));
    }
  }
}

// A run puts its outputs in place only while no other run does so in that
// folder: with the folder locked (as a run locks it while placing), the
// program finishes writing and then waits; once the lock is gone, its
// outputs appear.
TEST(Placing, WaitsWhileAnotherRunPlacesInTheFolder) {
  for (const TProgram& P : kPrograms) {
    SCOPED_TRACE(P.Name);
    TTempDir Dir;
    WriteFile(Dir / "in.wav", MakeWave({}, Samples16({100, -100, 200, -200})));
    const int Folder = open(Dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(Folder, 0);
    ASSERT_EQ(flock(Folder, LOCK_EX), 0);
    pid_t Child = -1;
    const std::string In = Dir / "in.wav";
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addchdir_np(&Actions, Dir.Path().c_str());
    posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
    char* const Argv[] = {const_cast<char*>(P.Path), const_cast<char*>("in.wav"), nullptr};
    ASSERT_EQ(posix_spawn(&Child, P.Path, &Actions, nullptr, Argv, environ), 0);
    posix_spawn_file_actions_destroy(&Actions);
    // Whatever the machine's speed, the run cannot have placed anything.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int Status = 0;
    EXPECT_EQ(waitpid(Child, &Status, WNOHANG), 0) << "the run ended while the folder was locked";
    EXPECT_EQ(ListDir(Dir.Path()), std::vector<std::string>{"in.wav"});
    close(Folder);
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
    EXPECT_EQ(ListDir(Dir.Path()).size(), 1 + P.Endings.size());
  }
}

}  // namespace
