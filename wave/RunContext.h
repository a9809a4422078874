// SPDX-License-Identifier: Apache-2.0
// RunContext: what one run of a program shares between its files, made
// once by the program's entry and handed down by reference: the I/O thread,
// the names of the temporary files that a fatal signal must remove, the
// hook called before an output replaces a file, and the ways outputs may be
// written and put in place. What the whole process shares whichever runs
// are live (the program's texts and exit hook, the standard output's state
// at start-up, the progress line's delay, the I/O workers a fork must
// renew) is its Process part: the one place a run's process state lives.
//
// Threads and signals: every thread of a run other than the program's own
// (the I/O thread, the threads of --jobs) runs with every signal blocked,
// so the cleanup handler only ever runs on the program's thread. A
// TSignalHold keeps the handler from running for as long as it lives,
// whichever thread makes it: on its own thread the signals are blocked, and
// on the others the handler waits for the hold to end before it touches
// anything (holds are short and never wait for the program's thread). The
// registries are changed only under one, so the handler never sees them
// half-changed, and a set of outputs is put in place under one, so it is
// never half in place when a signal ends the run. The handler itself reads
// only what existed before it was installed: it never allocates.
#pragma once

#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IoWorker.h"
#include "ztProcess.h"

// Called with the name of an existing file that an output is about to
// replace, right before it does, with every signal held back; it may throw
// to stop the files being put in place (none of them then is).
using TReplaceHook = std::function<void(const std::string& FileName)>;

// Called before a set of outputs takes its names, once every output of it
// is complete, outside any signal hold; it may wait, and may throw to
// abandon the set (nothing of it is then put in place).
using TPlaceGate = std::function<void()>;

// Called right after a set of outputs has taken its names, with every
// signal still held back: what lists the outputs is written out or staged
// here, so that a signal never finds outputs in place that nothing lists.
// It must not throw.
using TPlacedHook = std::function<void()>;

// The state of the process that every run context shares. It is process
// wide by nature: a fork, a signal and the program's exit act on the whole
// process, and what pthread_atfork calls can reach only what is global. One
// exists, made on first use and never destroyed (a fork may come while the
// process ends); reached as TRunContext::Process().
struct TProcessState {
  explicit TProcessState(TztProcess& ConsolePart) : Console(ConsolePart) {}
  TProcessState(const TProcessState&) = delete;
  TProcessState& operator=(const TProcessState&) = delete;

  // The console layer's part, its own object (ztProcess.h): the program's
  // help, version and diagnostic texts and the exit hook. Filled at
  // start-up, before any other thread runs; read-only afterwards.
  TztProcess& Console;
  // Standard output was closed when the program's entry began, so what is
  // written to it is lost, as a write error says at the end of the run.
  std::atomic<bool> OutputWasClosed{false};
  // How long a run goes on before its progress line appears, in
  // milliseconds: one second. Tests set 0.
  std::atomic<int64_t> ProgressDelayMs{1000};
  // The I/O workers of every live context, renewed in a forked child by the
  // pthread_atfork handlers that the making of this state registers.
  TIoWorkerList Workers;
};

class TRunContext {
 public:
  // The process's state (TProcessState).
  static TProcessState& Process();

  // Installs the cleanup handler on every signal whose default action ends
  // the process and that is still at that default (an ignored signal stays
  // ignored, as nohup wants; a process that runs the programs inside itself
  // keeps its own handlers), and ignores SIGXFSZ, so that a write past the
  // file-size limit fails like a full disk instead of ending the run.
  // Contexts nest: the handler removes the files of every live one.
  TRunContext();
  // Joins the I/O thread; the outermost context puts the signal actions
  // back as they were.
  ~TRunContext();
  TRunContext(const TRunContext&) = delete;
  TRunContext& operator=(const TRunContext&) = delete;

  TIoWorker& Worker() { return FWorker; }

  // Temporary names of outputs, removed by a signal that ends the run: Name
  // in the folder open as Dir (by default relative to the current
  // directory). Change them only with the signals held (TSignalHold).
  void RegisterTemp(const std::string& Name, int Dir = AT_FDCWD);
  void UnregisterTemp(const std::string& Name, int Dir = AT_FDCWD);

  // The folder Dir (its name as an output's name begins: "" for the current
  // directory, else ending in "/"), opened once (O_PATH) and held while an
  // output is placed in it, so that a folder renamed or replaced meanwhile
  // never redirects an output: every step of placing goes through this
  // descriptor. Returns it (shared: not to be closed), or -1 with errno.
  // Each HoldFolder is matched by a ReleaseFolder; a folder kept
  // (KeepFolder, the output folder when it is checked) stays open for the
  // run.
  int HoldFolder(const std::string& Dir);
  void ReleaseFolder(const std::string& Dir);
  int KeepFolder(const std::string& Dir);
  // The jobs of a run place into the folders of the program's context.
  void ShareFolders(TRunContext& Main) { FFolders = Main.FFolders; }

  // Outputs created and not yet put in place or abandoned; they share one
  // budget of write-behind memory.
  int64_t OpenOutputs() const { return FOpenOutputs; }
  void CountOutput(int Delta) { FOpenOutputs += Delta; }

  const TReplaceHook& ReplaceHook() const { return FReplaceHook; }
  void SetReplaceHook(TReplaceHook Hook) { FReplaceHook = std::move(Hook); }

  // What a set of outputs passes before taking its names (none by default):
  // a file run beside others waits there for its turn.
  const TPlaceGate& PlaceGate() const { return FPlaceGate; }
  void SetPlaceGate(TPlaceGate Gate) { FPlaceGate = std::move(Gate); }

  const TPlacedHook& PlacedHook() const { return FPlacedHook; }
  void SetPlacedHook(TPlacedHook Hook) { FPlacedHook = std::move(Hook); }

  // Text that a signal ending the run writes to descriptor Fd before the
  // process ends: the lines of a file (Key, its place in the run) whose
  // outputs are in place but whose lines are not yet written out. Written
  // in the order of the keys, each text once. Change them only with the
  // signals held (TSignalHold).
  void StageText(size_t Key, int Fd, std::string Bytes);
  // The texts of Key are written out by the program itself (or no longer
  // owed): a signal leaves them alone.
  void UnstageTexts(size_t Key);

  // How outputs are written and put in place, for tests of the ways taken
  // where the file system offers less: Unnamed false always writes a named
  // temporary file; Exchange false moves a replaced file aside under a
  // temporary name rather than swapping the two names at once.
  bool UnnamedAllowed() const { return FUnnamed; }
  bool ExchangeAllowed() const { return FExchange; }
  void SetOutputWays(bool Unnamed, bool Exchange) {
    FUnnamed = Unnamed;
    FExchange = Exchange;
  }

  // Whether an output's bytes reach the disk before it takes its name, and
  // its directory entry once it has (true unless the run is scratch work).
  bool SyncOutputs() const { return FSync; }
  void SetSyncOutputs(bool Value) { FSync = Value; }

  // The signal handler's walks over the live contexts.
  static void RemoveTempFiles() noexcept;
  static void WriteStagedTexts() noexcept;

 private:
  int OpenFolder(const std::string& Dir, bool Keep);

  TIoWorker FWorker;
  struct TTemp {
    int Dir;
    std::string Name;
  };
  std::vector<TTemp> FTempFiles;
  struct TFolders;
  std::shared_ptr<TFolders> FFolders;
  int64_t FOpenOutputs = 0;
  TReplaceHook FReplaceHook;
  TPlaceGate FPlaceGate;
  TPlacedHook FPlacedHook;
  struct TStaged {
    size_t Key;
    int Fd;
    std::string Bytes;
  };
  std::vector<TStaged> FStaged;  // in the order of their keys
  bool FUnnamed = true;
  bool FExchange = true;
  bool FSync = true;
  TRunContext* FOuter = nullptr;  // the context that was live before this one
};

// Holds back every signal that can be held, on the calling thread, and the
// cleanup handler on any other, for as long as it lives; they act once it
// is gone. Holds nest on one thread; on different threads they take turns.
class TSignalHold {
 public:
  TSignalHold();
  ~TSignalHold();
  TSignalHold(const TSignalHold&) = delete;
  TSignalHold& operator=(const TSignalHold&) = delete;

 private:
  sigset_t FOld;
};

// The signals whose default action ends the process, but for those that
// report a fault of the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT): each first removes the temporary files. SIGXFSZ is not among
// them: runs ignore it.
std::vector<int> CleanupSignals();
