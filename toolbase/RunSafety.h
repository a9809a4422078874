// SPDX-License-Identifier: Apache-2.0
// RunSafety: what keeps a run from losing data at its edges. The standard
// descriptors are open before any file is, so that no output can take one
// of them; a standard output that lost text is reported when the program
// ends; and every input is read as it was when the run began, even when an
// output of an earlier input replaces it first.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. False
// when a closed descriptor could not be opened.
bool PrepareStandardStreams();

// Name as a message line shows it: as it is, or, when it holds control
// characters, quoted as GNU tools quote such names for the shell:
// 'take'$'\n''1.wav'.
std::string QuoteName(const std::string& Name);
// Text with each control character written as a C escape (\n, \t, \033).
std::string EscapeControls(const std::string& Text);

// Routes everything written to a stream through itself for as long as it
// lives and notes the cause of the first write that fails.
class TOutputWatch {
 public:
  explicit TOutputWatch(std::ostream& Stream);
  ~TOutputWatch();
  TOutputWatch(const TOutputWatch&) = delete;
  TOutputWatch& operator=(const TOutputWatch&) = delete;

  // Flushes the stream. When it could not take everything written to it,
  // writes "<program>: write error: <cause>" to Err and returns true.
  bool Finish(std::ostream& Err);

 private:
  class TBuffer;
  std::ostream& FStream;
  std::unique_ptr<TBuffer> FBuffer;
  std::streambuf* FOld;
};

// The inputs of one run, each read as it was when the run began: before an
// output replaces a file that is an input still to come, a read-only
// descriptor of it is kept, and that input is later opened from there.
// Safe to use from the threads of --jobs at once.
class TInputKeeper {
 public:
  // Notes which file each of Files is (links followed).
  explicit TInputKeeper(const std::vector<std::string>& Files);
  ~TInputKeeper();
  TInputKeeper(const TInputKeeper&) = delete;
  TInputKeeper& operator=(const TInputKeeper&) = delete;

  // The input at Index is being processed; the inputs before it are done.
  void SetCurrent(size_t Index);
  // FileName is about to be replaced: keeps a descriptor of it for every
  // input still to come that is that file. Throws when one cannot be kept.
  void BeforeReplace(const std::string& FileName);
  // The descriptor kept for the input at Index, handed over to the caller;
  // -1 when none is kept.
  int Take(size_t Index);
  // A copy of that descriptor for the caller, the kept one staying kept
  // until SetCurrent passes Index (a file run beside others may have to be
  // read once more); -1 when none is kept.
  int Copy(size_t Index);
  // Whether putting a file under Name would replace an input of the run:
  // the file there is one of them, or one of them goes by that name.
  bool IsInput(const std::string& Name) const;

 private:
  std::map<std::pair<unsigned long long, unsigned long long>, std::vector<size_t>> FInputs;  // by device, inode
  mutable std::mutex FLock;     // guards FKept and FCurrent
  std::map<size_t, int> FKept;  // input index -> descriptor
  std::set<std::string> FNames;  // the inputs' absolute names
  size_t FCurrent = 0;
};
