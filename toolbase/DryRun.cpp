// SPDX-License-Identifier: Apache-2.0
#include "DryRun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "RunContext.h"
#include "WaveFormat.h"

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

TDryRun::TDryRun(TRunContext& Context, TDryRun* Shared) : FContext(Context), FShared(Shared) {}

TDryRun::~TDryRun() {
  RemoveOutputs();
  if (!FDir.empty()) rmdir(FDir.c_str());
}

std::string TDryRun::NewScratchName(const std::string& Name) {
  if (FShared != nullptr) return FShared->NewScratchName(Name);
  std::lock_guard Guard(FLock);
  if (FDir.empty()) {
    std::string Template = ScratchParent() + "/sonivex-dry-run-XXXXXX";
    if (mkdtemp(Template.data()) == nullptr) FailCreate(Name, errno);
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
  const std::string Scratch = NewScratchName(Name);
  {
    TSignalHold Hold;
    FContext.RegisterTemp(Scratch);
  }
  FNames.push_back(Scratch);
  return Scratch;
}

void TDryRun::RemoveOutputs() {
  TSignalHold Hold;
  for (const std::string& Name : FNames) {
    unlink(Name.c_str());
    FContext.UnregisterTemp(Name);
  }
  FNames.clear();
}
