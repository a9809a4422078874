// SPDX-License-Identifier: Apache-2.0
// DryRun: the outputs of a run with --dry-run. Each output is written as in
// a real run, through the wave module, but under a name of its own in a
// scratch directory made for the run under $TMPDIR (or /tmp), and removed
// once its file is done, so that nothing appears where the outputs would
// have gone. Their bytes can still be read back (for the report) until
// then. The scratch names are registered with the run context: a signal
// that ends the run removes them as it removes any unfinished output; only
// the empty scratch directory may then stay behind.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class TRunContext;

class TDryRun {
 public:
  // Outputs registered with Context; with Shared, in the scratch directory
  // of Shared (a run's other jobs), which must outlive this one.
  explicit TDryRun(TRunContext& Context, TDryRun* Shared = nullptr);
  // Removes what is left of its outputs, then the directory it made.
  ~TDryRun();
  TDryRun(const TDryRun&) = delete;
  TDryRun& operator=(const TDryRun&) = delete;

  // The name to write the output Name under. Fails as creating Name would
  // fail before anything is written (Name is a directory, its directory
  // cannot be written into), with the same TWaveError; and with "cannot
  // create" when the scratch directory cannot be made.
  std::string ScratchName(const std::string& Name);
  // Removes the outputs named so far.
  void RemoveOutputs();

 private:
  // A fresh name in the scratch directory, made on first use; throws as
  // ScratchName does for Name when it cannot be made.
  std::string NewScratchName(const std::string& Name);

  TRunContext& FContext;
  TDryRun* FShared;
  std::mutex FLock;                 // guards FDir and FCount for the jobs sharing them
  std::string FDir;                 // made on first use
  std::vector<std::string> FNames;  // scratch names not yet removed
  unsigned long FCount = 0;
};
