#include "ChildRun.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

std::string ReadAll(int Fd) {
  std::string S;
  char Buf[65536];
  lseek(Fd, 0, SEEK_SET);
  for (ssize_t N; (N = read(Fd, Buf, sizeof Buf)) > 0;) S.append(Buf, static_cast<size_t>(N));
  close(Fd);
  return S;
}

int Scratch() {
  char Name[] = "/tmp/sonivex-child-XXXXXX";
  int Fd = mkstemp(Name);
  unlink(Name);
  return Fd;
}

bool TempOfSize(const std::string& Dir, int64_t Bytes) {
  bool Found = false;
  if (DIR* D = opendir(Dir.c_str())) {
    while (dirent* E = readdir(D)) {
      struct stat St;
      if (IsTempName(E->d_name) && stat((Dir + "/" + E->d_name).c_str(), &St) == 0 && St.st_size >= Bytes) Found = true;
    }
    closedir(D);
  }
  return Found;
}

void SetLimit(int Resource, int64_t Value) {
  if (Value < 0) return;
  struct rlimit L;
  L.rlim_cur = L.rlim_max = static_cast<rlim_t>(Value);
  setrlimit(Resource, &L);
}

}  // namespace

bool IsTempName(const std::string& Name) {
  // "." + name + "." + six characters + ".tmp"
  return Name.size() > 12 && Name[0] == '.' && Name.compare(Name.size() - 4, 4, ".tmp") == 0 &&
         Name[Name.size() - 11] == '.';
}

TChildResult RunChild(const std::string& Program, const std::vector<std::string>& Args, const std::string& Cwd,
                      const TChildOptions& Options) {
  const int OutFd = Scratch(), ErrFd = Scratch();
  std::vector<std::string> Argv{Program};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  std::vector<char*> ArgP;
  for (std::string& A : Argv) ArgP.push_back(A.data());
  ArgP.push_back(nullptr);

  const pid_t Pid = fork();
  if (Pid == 0) {
    dup2(OutFd, 1);
    dup2(ErrFd, 2);
    const int Null = open("/dev/null", O_RDONLY);
    dup2(Null, 0);
    close(Null);
    // Nothing the test process holds reaches the program: the descriptor
    // limit below then counts the program's own files only.
    close_range(3, ~0U, 0);
    for (int S : {SIGINT, SIGTERM, SIGHUP}) signal(S, SIG_DFL);
    signal(SIGXFSZ, Options.FileSizeLimit >= 0 ? SIG_IGN : SIG_DFL);
    sigset_t None;
    sigemptyset(&None);
    sigprocmask(SIG_SETMASK, &None, nullptr);
    SetLimit(RLIMIT_FSIZE, Options.FileSizeLimit);
    SetLimit(RLIMIT_NOFILE, Options.OpenFileLimit);
    if (chdir(Cwd.c_str()) != 0) _exit(126);
    execv(Program.c_str(), ArgP.data());
    _exit(127);
  }

  TChildResult R;
  const auto Start = std::chrono::steady_clock::now();
  int WaitStatus = 0;
  for (;;) {
    if (waitpid(Pid, &WaitStatus, WNOHANG) == Pid) break;
    const double Elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    if (!R.TimedOut && Elapsed > Options.TimeoutSeconds) {
      kill(Pid, SIGKILL);
      R.TimedOut = true;
    }
    if (Options.SignalOnTemp != 0 && !R.Signalled && TempOfSize(Cwd, Options.SignalAfterBytes)) {
      kill(Pid, Options.SignalOnTemp);
      R.Signalled = true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (WIFEXITED(WaitStatus)) {
    R.Status = WEXITSTATUS(WaitStatus);
  } else if (WIFSIGNALED(WaitStatus)) {
    R.Signal = WTERMSIG(WaitStatus);
    R.Status = 128 + R.Signal;
  }
  R.Out = ReadAll(OutFd);
  R.Err = ReadAll(ErrFd);
  return R;
}
