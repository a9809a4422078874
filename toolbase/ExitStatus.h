// SPDX-License-Identifier: Apache-2.0
// ExitStatus: the one place the exit status of a program of the suite is
// decided, from what its run ended with.
#pragma once

#include <optional>

struct TFileOutcome;

// What a run ended with, as far as its exit status tells it.
struct TRunTally {
  // The program stopped before or instead of its files (help, version, a
  // command-line error, a report that cannot be made) with this status.
  std::optional<int> Stopped;
  int EndStatus = 0;        // a file ended the run with this status (0: none did)
  bool FileFailed = false;  // a file could not be processed
  bool NoFile = false;      // an argument gave no file
  bool RecordLost = false;  // the report or the page could not take everything
  bool OutputLost = false;  // standard output could not take every line

  // Adds the outcome of one file.
  void Add(const TFileOutcome& Outcome);
  // Whether a file ended the run.
  bool Ended() const { return EndStatus != 0; }
};

// 0 only when every argument gave a file, every file was processed (left
// as it was, with its note, counts) and everything written reached its
// place; 1 otherwise. A run stopped or ended with a status of its own keeps
// it, but never 0 when standard output lost lines.
int ExitStatus(const TRunTally& Tally);
