// SPDX-License-Identifier: Apache-2.0
// DryRun: the outputs of a run with --dry-run. Each output is written as in
// a real run, through the wave module, but as a scratch file: unnamed, in a
// scratch directory made for the run under $TMPDIR (or /tmp) (where the file
// system makes no unnamed files, created and unlinked at once), so that
// nothing appears where the outputs would have gone and nothing is left
// whatever ends the run, SIGKILL too; only the empty scratch directory may
// then stay behind. The first output of a file can still be read back (for
// the report) through a descriptor kept until the file is done.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class TRunContext;

class TDryRun {
 public:
  // With Shared, the outputs go into the scratch directory of Shared (a
  // run's other jobs), which must outlive this one.
  explicit TDryRun(TRunContext& Context, TDryRun* Shared = nullptr);
  // Closes what is left of its outputs, then removes the directory it made.
  ~TDryRun();
  TDryRun(const TDryRun&) = delete;
  TDryRun& operator=(const TDryRun&) = delete;

  // The name to write the output Name under: in the scratch directory, a
  // name the scratch file never takes. Fails as creating Name would fail
  // before anything is written (Name is a directory, its directory cannot
  // be written into), with the same TWaveError; and, naming the scratch
  // directory, when that cannot be made.
  std::string ScratchName(const std::string& Name);
  // Keeps Fd (owned from here on; -1 for none) as the next output's: it can
  // be read back through Reopen until RemoveOutputs.
  void Keep(int Fd);
  // A new descriptor of the output kept Index-th since RemoveOutputs, for
  // reading; -1 when there is none.
  int Reopen(size_t Index) const;
  // Lets go of the outputs so far: nothing of them is left.
  void RemoveOutputs();

 private:
  // A fresh name in the scratch directory, made on first use; throws
  // ("cannot create scratch folder ...") when it cannot be made.
  std::string NewScratchName();

  TDryRun* FShared;
  std::mutex FLock;          // guards FDir and FCount for the jobs sharing them
  std::string FDir;          // made on first use
  std::vector<int> FKept;    // descriptors of the outputs kept
  unsigned long FCount = 0;
};
