// RunContext: what one run of a program shares between its files, made
// once by the program's entry and handed down by reference: the I/O thread,
// the names of the temporary files that a fatal signal must remove, the
// hook called before an output replaces a file, and the ways outputs may be
// written and put in place.
//
// Threads and signals: every thread of a run other than the program's own
// (the I/O thread) runs with every signal blocked, so the cleanup handler
// only ever runs on the program's thread, between two of its steps. A
// TSignalHold on that thread therefore keeps the handler from running for
// as long as it lives; the registry is changed only under one, so the
// handler never sees it half-changed, and a set of outputs is put in place
// under one, so it is never half in place when a signal ends the run. The
// handler itself reads only what existed before it was installed: it never
// allocates.
#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "IoWorker.h"

// Called with the name of an existing file that an output is about to
// replace, right before it does, with every signal held back; it may throw
// to stop the files being put in place (none of them then is).
using TReplaceHook = std::function<void(const std::string& FileName)>;

class TRunContext {
 public:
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

  // Temporary names of outputs, removed by a signal that ends the run.
  // Change them only with the signals held (TSignalHold).
  void RegisterTemp(const std::string& Name);
  void UnregisterTemp(const std::string& Name);

  // Outputs created and not yet put in place or abandoned; they share one
  // budget of write-behind memory.
  int64_t OpenOutputs() const { return FOpenOutputs; }
  void CountOutput(int Delta) { FOpenOutputs += Delta; }

  const TReplaceHook& ReplaceHook() const { return FReplaceHook; }
  void SetReplaceHook(TReplaceHook Hook) { FReplaceHook = std::move(Hook); }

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

  // The signal handler's walk over the live contexts.
  static void RemoveTempFiles() noexcept;

 private:
  TIoWorker FWorker;
  std::vector<std::string> FTempFiles;
  int64_t FOpenOutputs = 0;
  TReplaceHook FReplaceHook;
  bool FUnnamed = true;
  bool FExchange = true;
  bool FSync = true;
  TRunContext* FOuter = nullptr;  // the context that was live before this one
};

// Holds back every signal that can be held, on the calling thread, for as
// long as it lives; they act once it is gone.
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
