// SPDX-License-Identifier: Apache-2.0
#include "ChildRun.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// Rewinds first because the child wrote through the same open file, which leaves the offset at the
// end. Closes the descriptor once read, so each scratch file can be read only once.
std::string ReadAll(int Fd) {
  std::string S;
  char Buf[65536];
  lseek(Fd, 0, SEEK_SET);
  for (ssize_t N; (N = read(Fd, Buf, sizeof Buf)) > 0;) S.append(Buf, static_cast<size_t>(N));
  close(Fd);
  return S;
}

// The name is unlinked at once, so only the descriptor keeps the file alive and nothing stays in
// /tmp after it is closed.
int Scratch() {
  char Name[] = "/tmp/sonivex-child-XXXXXX";
  int Fd = mkstemp(Name);
  unlink(Name);
  return Fd;
}

// An output being written holds Bytes: a temporary file in Dir, or an
// unnamed file (no link to it yet) that the child holds open.
bool OutputOfSize(const std::string& Dir, pid_t Pid, int64_t Bytes) {
  // Found is set rather than returned early so that each directory handle is always closed.
  bool Found = false;
  struct stat St;
  if (DIR* D = opendir(Dir.c_str())) {
    while (dirent* E = readdir(D))
      if (IsTempName(E->d_name) && stat((Dir + "/" + E->d_name).c_str(), &St) == 0 && St.st_size >= Bytes) Found = true;
    closedir(D);
  }
  const std::string Fds = "/proc/" + std::to_string(Pid) + "/fd";
  if (DIR* D = opendir(Fds.c_str())) {
    while (dirent* E = readdir(D))
      if (std::atoi(E->d_name) > 2 && stat((Fds + "/" + E->d_name).c_str(), &St) == 0 && S_ISREG(St.st_mode) &&
          St.st_nlink == 0 && St.st_size >= Bytes)
        Found = true;
    closedir(D);
  }
  return Found;
}

bool NameBeginsWith(const std::string& Dir, const std::string& Prefix) {
  bool Found = false;
  if (DIR* D = opendir(Dir.c_str())) {
    while (dirent* E = readdir(D))
      if (std::string(E->d_name).rfind(Prefix, 0) == 0) Found = true;
    closedir(D);
  }
  return Found;
}

void SetLimit(int Resource, int64_t Value) {
  // Soft and hard limits are both set, so an unprivileged child cannot raise the limit again.
  if (Value < 0) return;
  struct rlimit L;
  L.rlim_cur = L.rlim_max = static_cast<rlim_t>(Value);
  setrlimit(Resource, &L);
}

// chdir, one component at a time where the path is too long for one call.
bool ChangeDir(const std::string& Path) {
  // For example, with "/a/b" too long, the walk does chdir("/"), then "a", then "b". Empty parts
  // from doubled or trailing slashes are skipped, and a relative path starts from the current
  // directory.
  if (chdir(Path.c_str()) == 0) return true;
  if (errno != ENAMETOOLONG) return false;
  if (!Path.empty() && Path[0] == '/' && chdir("/") != 0) return false;
  size_t Start = 0;
  while (Start < Path.size()) {
    size_t Slash = Path.find('/', Start);
    if (Slash == std::string::npos) Slash = Path.size();
    const std::string Part = Path.substr(Start, Slash - Start);
    if (!Part.empty() && chdir(Part.c_str()) != 0) return false;
    Start = Slash + 1;
  }
  return true;
}

}  // namespace

bool IsTempName(const std::string& Name) {
  // ".svx-Ab3xY9z0.tmp" is 5 + 8 + 4 = 17 characters, and positions 5 to 12 must be letters or
  // digits.
  if (Name.size() != 17 || Name.rfind(".svx-", 0) != 0 || Name.compare(13, 4, ".tmp") != 0) return false;
  for (size_t I = 5; I < 13; ++I)
    if (!std::isalnum(static_cast<unsigned char>(Name[I]))) return false;
  return true;
}

TChildResult RunChild(const std::string& Program, const std::vector<std::string>& Args, const std::string& Cwd,
                      const TChildOptions& Options) {
  const int OutFd = Scratch(), ErrFd = Scratch();
  std::vector<std::string> Argv{Program};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  std::vector<char*> ArgP;
  // ArgP points into the strings of Argv, which stays alive until execv.
  for (std::string& A : Argv) ArgP.push_back(A.data());
  ArgP.push_back(nullptr);
  int Pipe[2] = {-1, -1};
  // With the reading end closed at once, the child's writes get EPIPE or SIGPIPE. The parent
  // closes Pipe[1] after the fork.
  if (Options.OutputPipeBroken && pipe(Pipe) == 0) close(Pipe[0]);
  if (Options.OutputPipe && pipe2(Pipe, O_CLOEXEC) != 0) Pipe[0] = Pipe[1] = -1;

  const pid_t Pid = fork();
  if (Pid == 0) {
    int Out = OutFd;
    if (!Options.OutputFile.empty()) Out = open(Options.OutputFile.c_str(), O_WRONLY);
    // A pipe takes precedence over OutputFile when both are set. dup2 clears close-on-exec on
    // descriptor 1.
    if (Options.OutputPipeBroken || Options.OutputPipe) Out = Pipe[1];
    dup2(Out, 1);
    dup2(ErrFd, 2);
    const int Null = open("/dev/null", O_RDONLY);
    dup2(Null, 0);
    close(Null);
    // Nothing the test process holds reaches the program: the descriptor
    // limit below then counts the program's own files only.
    close_range(3, ~0U, 0);
    // Runs after the dup2 calls so that these closes override the redirections.
    for (int Fd : Options.ClosedDescriptors) close(Fd);
    for (int S = 1; S < NSIG; ++S)
      if (S != SIGKILL && S != SIGSTOP) signal(S, SIG_DFL);
    for (int S : Options.IgnoredSignals) signal(S, SIG_IGN);
    sigset_t None;
    sigemptyset(&None);
    sigprocmask(SIG_SETMASK, &None, nullptr);
    SetLimit(RLIMIT_CORE, 0);
    SetLimit(RLIMIT_FSIZE, Options.FileSizeLimit);
    SetLimit(RLIMIT_NOFILE, Options.OpenFileLimit);
    // Exit codes 126, 125, 124 and 127 show in Status which setup step failed.
    if (!ChangeDir(Cwd)) _exit(126);
    // Runs after the chdir, so the child keeps a working directory that no longer has a name.
    if (Options.RemoveCwd && rmdir(Cwd.c_str()) != 0) _exit(125);
    // Groups are set before setuid, because once root is dropped setgroups and setgid would fail.
    if (Options.RunAsUser != 0 && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(Options.RunAsUser) != 0 || setuid(Options.RunAsUser) != 0))
      _exit(124);
    execv(Program.c_str(), ArgP.data());
    _exit(127);
  }
  if (Options.OutputPipeBroken || Options.OutputPipe) close(Pipe[1]);
  // Non-blocking, so Drain returns when no data is waiting instead of stalling the polling loop.
  if (Options.OutputPipe) fcntl(Pipe[0], F_SETFL, O_NONBLOCK);
  std::string Piped;
  auto Drain = [&] {
    char Buf[65536];
    ssize_t N;
    while (Options.OutputPipe && (N = read(Pipe[0], Buf, sizeof Buf)) > 0) Piped.append(Buf, static_cast<size_t>(N));
  };

  TChildResult R;
  const auto Start = std::chrono::steady_clock::now();
  int WaitStatus = 0;
  for (;;) {
    rusage Usage{};
    // WNOHANG only polls. The loop ends only when the child is reaped, even after a timeout kill.
    if (wait4(Pid, &WaitStatus, WNOHANG, &Usage) == Pid) {
      R.PeakResidentKb = Usage.ru_maxrss;
      break;
    }
    const double Elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    if (!R.TimedOut && Elapsed > Options.TimeoutSeconds) {
      kill(Pid, SIGKILL);
      R.TimedOut = true;
    }
    Drain();
    // SignalAfterSeconds takes precedence when not negative. Otherwise an empty SignalOnFile
    // selects the size check, and a name selects the prefix check. The signal is sent at most
    // once.
    if (Options.SignalOnTemp != 0 && !R.Signalled &&
        (Options.SignalAfterSeconds >= 0 ? Elapsed >= Options.SignalAfterSeconds
         : Options.SignalOnFile.empty()  ? OutputOfSize(Cwd, Pid, Options.SignalAfterBytes)
                                         : NameBeginsWith(Cwd, Options.SignalOnFile))) {
      kill(Pid, Options.SignalOnTemp);
      R.Signalled = true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (WIFEXITED(WaitStatus)) {
    R.Status = WEXITSTATUS(WaitStatus);
  } else if (WIFSIGNALED(WaitStatus)) {
    R.Signal = WTERMSIG(WaitStatus);
    // For example, SIGKILL (9) gives Status 137.
    R.Status = 128 + R.Signal;
  }
  // Collects whatever stayed in the pipe after the child ended.
  Drain();
  if (Options.OutputPipe) close(Pipe[0]);
  // With OutputFile set, nothing reached OutFd, so Out is empty.
  R.Out = Options.OutputPipe ? Piped : ReadAll(OutFd);
  R.Err = ReadAll(ErrFd);
  return R;
}
