// SPDX-License-Identifier: Apache-2.0
#include "DryRun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "RunContext.h"
#include "WaveFormat.h"
#include "ztSysUtils.h"

namespace {

std::string DirectoryOf(const std::string& Name) {
  const size_t Slash = Name.rfind('/');
  if (Slash == std::string::npos) return ".";
  return Slash == 0 ? "/" : Name.substr(0, Slash);
}

std::string ScratchParent() {
  const char* Tmp = std::getenv("TMPDIR");
  return Tmp != nullptr && *Tmp == '/' ? Tmp : "/tmp";
}

}  // namespace

TDryRun::TDryRun(TRunContext&, TDryRun* Shared) : FShared(Shared) {}

TDryRun::~TDryRun() {
  RemoveOutputs();
  if (!FDir.empty()) rmdir(FDir.c_str());
}

std::string TDryRun::NewScratchName() {
  if (FShared != nullptr) return FShared->NewScratchName();
  std::lock_guard Guard(FLock);
  if (FDir.empty()) {
    // mkdtemp fills in the template even when it fails: the cause shows it
    // as it was.
    const std::string Pattern = ScratchParent() + "/sonivex-dry-run-XXXXXX";
    std::string Template = Pattern;
    if (mkdtemp(Template.data()) == nullptr) {
      const std::string Cause = "cannot create scratch folder " + Pattern + ": " + PosixErrorText(errno);
      throw TWaveError(Cause, Cause);
    }
    FDir = Template;
  }
  // Short names: any output name fits, whatever its length.
  return FDir + "/out-" + std::to_string(FCount++) + ".wav";
}

std::string TDryRun::ScratchName(const std::string& Name) {
  // What a real run finds before it writes a byte.
  struct stat St;
  if (lstat(Name.c_str(), &St) == 0 && S_ISDIR(St.st_mode)) FailCreate(Name, EISDIR);
  if (access(DirectoryOf(Name).c_str(), W_OK | X_OK) != 0) FailCreate(Name, errno);
  return NewScratchName();
}

void TDryRun::Keep(int Fd) { FKept.push_back(Fd); }

int TDryRun::Reopen(size_t Index) const {
  if (Index >= FKept.size() || FKept[Index] < 0) return -1;
  return fcntl(FKept[Index], F_DUPFD_CLOEXEC, 0);
}

void TDryRun::RemoveOutputs() {
  for (int Fd : FKept)
    if (Fd >= 0) close(Fd);
  FKept.clear();
}
