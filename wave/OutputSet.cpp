// SPDX-License-Identifier: Apache-2.0
#include "OutputSet.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <random>

#include "WaveFormat.h"

namespace {

// The folder part of an output's name as the run context keys its folders:
// "" for the current directory, else up to and with the last "/".
std::string DirectoryOf(const std::string& Name) {
  size_t Slash = Name.rfind('/');
  return Slash == std::string::npos ? std::string() : Name.substr(0, Slash + 1);
}

std::string BaseOf(const std::string& Name) { return Name.substr(Name.rfind('/') + 1); }

// A name for a temporary file in an output's folder: ".svx-", eight random
// letters or digits and ".tmp", whatever the length of the output's name.
// Safe from any thread: the generator is shared by every job of the
// process and guarded by a lock of its own.
std::string TempName() {
  static std::mutex Lock;
  static std::mt19937_64 Random(std::random_device{}() ^ static_cast<uint64_t>(getpid()));
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string Temp = ".svx-";
  {
    std::lock_guard Guard(Lock);
    for (int I = 0; I < 8; ++I) Temp += kLetters[Random() % (sizeof kLetters - 1)];
  }
  return Temp + ".tmp";
}

// Finds a free temporary name: Take is tried with fresh names until it
// returns 0 (done) or an error other than EEXIST, at most 100 times.
// Returns 0 or the errno; the name tried last is in Temp.
template <class TTake>
int WithFreshName(std::string& Temp, TTake Take) {
  for (int Attempt = 0; Attempt < 100; ++Attempt) {
    Temp = TempName();
    const int Error = Take(Temp);
    if (Error != EEXIST) return Error;
  }
  return EEXIST;
}

std::string DescriptorPath(int Fd) { return "/proc/self/fd/" + std::to_string(Fd); }

// An unnamed file in the folder Dir, where the file system offers them and
// /proc can give it a name later; -1 otherwise. Mode 0666 less the
// file-creation mask.
int CreateUnnamedIn(int Dir) {
  static const bool HaveProc = access("/proc/self/fd", X_OK) == 0;
  if (!HaveProc) return -1;
  return openat(Dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
}

// The file system cannot swap or guard names atomically.
bool Unsupported(int Error) { return Error == EINVAL || Error == ENOSYS || Error == EOPNOTSUPP || Error == ENOTSUP; }

bool IsDirectoryAt(int Dir, const std::string& Base) {
  struct stat St;
  return fstatat(Dir, Base.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(St.st_mode);
}

using TPlacement = TOutputFile::TPlacement;
using TPlaced = TOutputFile::TPlaced;

[[noreturn]] void FailPlace(const std::string& Name, int Error) { FailCreate(Name, Error, true); }

// Puts the file at Temp under Base, both in the folder Dir, keeping what it
// replaces for Undo. Name is the output's name as the run gives it.
TPlacement Place(TRunContext& Context, int Dir, const std::string& Temp, const std::string& Base,
                 const std::string& Name) {
  for (int Attempt = 0; Attempt < 10; ++Attempt) {
    struct stat St;
    if (fstatat(Dir, Base.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) FailPlace(Name, errno);
      if (renameat2(Dir, Temp.c_str(), Dir, Base.c_str(), RENAME_NOREPLACE) == 0)
        return {Dir, Base, Temp, TPlaced::New, ""};
      if (errno == EEXIST) continue;  // it appeared meanwhile: replace it
      if (!Unsupported(errno)) FailPlace(Name, errno);
      if (renameat(Dir, Temp.c_str(), Dir, Base.c_str()) != 0) FailPlace(Name, errno);
      return {Dir, Base, Temp, TPlaced::New, ""};
    }
    // A directory could be swapped in, but never removed afterwards.
    if (S_ISDIR(St.st_mode)) FailPlace(Name, EISDIR);
    if (const TReplaceHook& Hook = Context.ReplaceHook()) Hook(Name);
    if (Context.ExchangeAllowed()) {
      if (renameat2(Dir, Temp.c_str(), Dir, Base.c_str(), RENAME_EXCHANGE) == 0)
        return {Dir, Base, Temp, TPlaced::Exchanged, ""};
      if (errno == ENOENT) continue;  // it went away meanwhile
      if (!Unsupported(errno)) FailPlace(Name, errno);
    }
    // No exchange here: the old file moves aside first, to a name that is
    // free, and comes back if the new one cannot take its place.
    std::string Aside;
    const int Free = WithFreshName(Aside, [&](const std::string& T) {
      struct stat Taken;
      return fstatat(Dir, T.c_str(), &Taken, AT_SYMLINK_NOFOLLOW) == 0 ? EEXIST : 0;
    });
    if (Free != 0) FailPlace(Name, Free);
    if (renameat(Dir, Base.c_str(), Dir, Aside.c_str()) != 0) {
      if (errno == ENOENT) continue;
      FailPlace(Name, errno);
    }
    if (renameat(Dir, Temp.c_str(), Dir, Base.c_str()) != 0) {
      const int Error = errno;
      renameat(Dir, Aside.c_str(), Dir, Base.c_str());
      FailPlace(Name, Error);
    }
    return {Dir, Base, Temp, TPlaced::MovedAside, Aside};
  }
  FailPlace(Name, EBUSY);
}

// Takes a placement back: the replaced file returns under its name, the new
// one is removed. False when the replaced file is still under the temporary
// name, which then must be kept.
bool Undo(const TPlacement& P) noexcept {
  switch (P.How) {
    case TPlaced::New: unlinkat(P.Dir, P.Name.c_str(), 0); break;
    case TPlaced::Exchanged: return renameat(P.Dir, P.Temp.c_str(), P.Dir, P.Name.c_str()) == 0;
    case TPlaced::MovedAside: renameat(P.Dir, P.Aside.c_str(), P.Dir, P.Name.c_str()); break;
  }
  return true;
}

// What a placement leaves to remove once every file of the set is in place.
void Commit(const TPlacement& P) noexcept {
  if (P.How == TPlaced::Exchanged) unlinkat(P.Dir, P.Temp.c_str(), 0);
  if (P.How == TPlaced::MovedAside) unlinkat(P.Dir, P.Aside.c_str(), 0);
}

}  // namespace

TOutputFile::TOutputFile(TRunContext& Context, const std::string& Name, bool Scratch)
    : FContext(Context), FName(Name), FDirName(DirectoryOf(Name)), FBase(BaseOf(Name)), FScratch(Scratch) {
  // The folder is opened once, here: every later step goes through it.
  FDir = FContext.HoldFolder(FDirName);
  if (FDir < 0) FailCreate(FName, errno);
  try {
    // A directory of that name could never be replaced; say so before
    // writing.
    if (IsDirectoryAt(FDir, FBase)) FailCreate(FName, EISDIR);
    // An unnamed file leaves nothing behind whatever ends the process. A
    // named one is created and registered with the signals held back, so a
    // signal can never leave a temporary file that the handler does not
    // know of.
    if (FContext.UnnamedAllowed() || FScratch) FFd = CreateUnnamedIn(FDir);
    FUnnamed = FFd >= 0;
    if (!FUnnamed && FScratch) {
      // No unnamed files here: a named one loses its name at once, before
      // anything is written into it.
      TSignalHold Hold;
      std::string Temp;
      const int Error = WithFreshName(Temp, [&](const std::string& T) {
        FFd = openat(FDir, T.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        return FFd >= 0 ? 0 : errno;
      });
      if (Error != 0) {
        FFd = -1;
        FailCreate(FName, Error);
      }
      unlinkat(FDir, Temp.c_str(), 0);
    } else if (!FUnnamed) {
      TSignalHold Hold;
      const int Error = WithFreshName(FTempName, [&](const std::string& T) {
        FFd = openat(FDir, T.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        return FFd >= 0 ? 0 : errno;
      });
      if (Error != 0) {
        FFd = -1;
        FTempName.clear();
        FailCreate(FName, Error);
      }
      FContext.RegisterTemp(FTempName, FDir);
    }
  } catch (...) {
    FContext.ReleaseFolder(FDirName);
    throw;
  }
  FPending = true;
  FContext.CountOutput(1);
}

TOutputFile::~TOutputFile() {
  Abandon();
  FContext.ReleaseFolder(FDirName);
}

void TOutputFile::Finish() {
  if (FFd < 0) return;
  try {
    if (IsDirectoryAt(FDir, FBase)) FailCreate(FName, EISDIR);
    // On disk before it takes its name: a crash after the run then leaves
    // the whole output, or the file it was to replace, never zeros.
    if (FContext.SyncOutputs() && fdatasync(FFd) != 0) FailWrite(FName, errno);
    const int Fd = FFd;
    FFd = -1;
    // An unnamed file stays open: it is linked in through its descriptor.
    if (FUnnamed && !FScratch) {
      FFinished = Fd;
      return;
    }
    if (close(Fd) != 0) FailWrite(FName, errno);
  } catch (...) {
    Abandon();
    throw;
  }
}

// Gives a finished unnamed file its temporary name, with the signals held
// back by the caller, and closes it.
void TOutputFile::NameUnnamed() {
  if (!FUnnamed) return;
  const std::string Source = DescriptorPath(FFinished);
  const int Error = WithFreshName(FTempName, [&](const std::string& T) {
    return linkat(AT_FDCWD, Source.c_str(), FDir, T.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  });
  if (Error != 0) {
    FTempName.clear();
    FailWrite(FName, Error);
  }
  FContext.RegisterTemp(FTempName, FDir);
  FUnnamed = false;
  const int Fd = FFinished;
  FFinished = -1;
  if (close(Fd) != 0) FailWrite(FName, errno);
}

void TOutputFile::Abandon() noexcept {
  if (FFd >= 0) close(FFd);
  FFd = -1;
  if (FFinished >= 0) close(FFinished);
  FFinished = -1;
  FUnnamed = false;
  if (!FTempName.empty()) {
    unlinkat(FDir, FTempName.c_str(), 0);
    FContext.UnregisterTemp(FTempName, FDir);
    FTempName.clear();
  }
  if (FPending) FContext.CountOutput(-1);
  FPending = false;
}

// The folders of a set, each locked (flock) while the set is put in place:
// two runs placing into one folder take turns, so that neither mixes its
// set with the other's. Each lock is a description of its own, opened
// through the folder's descriptor, so that the jobs of one run take turns
// too. A folder that cannot be opened or locked is placed into unlocked.
class TFolderLocks {
 public:
  explicit TFolderLocks(const std::vector<int>& Dirs) {
    for (const int Dir : Dirs) {
      const int Fd = openat(Dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (Fd < 0) continue;
      while (flock(Fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      FFds.push_back(Fd);
    }
  }
  ~TFolderLocks() {
    for (int Fd : FFds) close(Fd);  // closing releases the lock
  }
  TFolderLocks(const TFolderLocks&) = delete;
  TFolderLocks& operator=(const TFolderLocks&) = delete;

  // The new names on disk too. The outputs are in place whatever this says:
  // a folder that cannot be synced leaves them as durable as the file system
  // makes them.
  void Sync() const {
    for (int Fd : FFds) fsync(Fd);
  }

 private:
  std::vector<int> FFds;
};

TOutputFile::TPlacement TOutputFile::PlaceOne() {
  // A finished unnamed file takes a free name directly: no temporary name
  // exists for it at any moment.
  struct stat St;
  if (FUnnamed && fstatat(FDir, FBase.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    const std::string Source = DescriptorPath(FFinished);
    if (linkat(AT_FDCWD, Source.c_str(), FDir, FBase.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      FUnnamed = false;
      const int Fd = FFinished;
      FFinished = -1;
      const TPlacement Done{FDir, FBase, "", TPlaced::New, ""};
      if (close(Fd) != 0) {
        const int Error = errno;
        unlinkat(FDir, FBase.c_str(), 0);
        FailWrite(FName, Error);
      }
      return Done;
    }
    if (errno != EEXIST) FailPlace(FName, errno);
  }
  NameUnnamed();
  return Place(FContext, FDir, FTempName, FBase, FName);
}

void TOutputFile::PlaceTogether(const std::vector<TOutputFile*>& Files) {
  auto AbandonAll = [&] {
    for (TOutputFile* F : Files) F->Abandon();
  };
  try {
    for (TOutputFile* F : Files) F->Finish();
    if (!Files.empty())
      if (const TPlaceGate& Gate = Files.front()->FContext.PlaceGate()) Gate();
  } catch (...) {
    AbandonAll();
    throw;
  }
  // Scratch files are done once finished: there is nothing to place.
  bool ScratchDone = false;
  for (TOutputFile* F : Files) {
    if (!F->FPending || !F->FScratch) continue;
    F->FPending = false;
    F->FContext.CountOutput(-1);
    ScratchDone = true;
  }
  std::vector<int> Dirs;
  for (TOutputFile* F : Files)
    if (F->FPending && std::find(Dirs.begin(), Dirs.end(), F->FDir) == Dirs.end()) Dirs.push_back(F->FDir);
  const TFolderLocks Locks(Dirs);
  std::vector<TPlacement> Done;
  {
    // Every signal waits until the set is in place and listed, or back as
    // it was.
    TSignalHold Hold;
    std::vector<TOutputFile*> Placed;
    try {
      for (TOutputFile* F : Files) {
        if (!F->FPending) continue;
        Done.push_back(F->PlaceOne());
        Placed.push_back(F);
      }
    } catch (...) {
      for (size_t I = Done.size(); I-- > 0;) {
        if (Undo(Done[I])) continue;
        // Abandoning must not remove the replaced file.
        Placed[I]->FContext.UnregisterTemp(Placed[I]->FTempName, Placed[I]->FDir);
        Placed[I]->FTempName.clear();
      }
      AbandonAll();
      throw;
    }
    for (const TPlacement& P : Done) Commit(P);
    if (!Done.empty() || ScratchDone)
      if (const TPlacedHook& PlacedHook = Files.front()->FContext.PlacedHook()) PlacedHook();
    for (size_t I = Files.size(); I-- > 0;) {
      TOutputFile* F = Files[I];
      if (!F->FPending) continue;
      if (!F->FTempName.empty()) F->FContext.UnregisterTemp(F->FTempName, F->FDir);
      F->FTempName.clear();
      F->FContext.CountOutput(-1);
      F->FPending = false;
    }
  }
  // The folder's sync waits for the disk: outside the hold, so that a
  // signal, and the other jobs' steps under a hold, need not wait for it.
  // The set is in place and listed already.
  if (!Done.empty() && Files.front()->FContext.SyncOutputs()) Locks.Sync();
}
