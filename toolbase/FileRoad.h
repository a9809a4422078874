// SPDX-License-Identifier: Apache-2.0
// FileRoad: the road of one file, as the run that walks it sees it. The
// road (a tool's app) runs one file from open to placed outputs and returns
// its outcome; the file's own state lives in a TFileState the run hands it;
// what the road must ask of its run (names earlier files wrote, the input
// kept for the file, whether the file may count yet) it asks of a
// TFileSeat. The serial loop and each job of --jobs are seats alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "Report.h"

class TCarriedMetadata;
class TInputKeeper;
class TRunContext;

// How one file went.
struct TFileOutcome {
  // Processed or Unprocessed (both count as processed), or Failed.
  TFileStatus Status = TFileStatus::Processed;
  std::string Cause;  // Failed: why, as said on standard error
  // Not 0 when something other than the file's failure stopped it: the run
  // ends, with this status.
  int EndStatus = 0;
  TToolFigures Figures;  // what the tool told about it, when a record asked

  bool EndsRun() const { return EndStatus != 0; }
  // Whether it counts as processed (its outputs are numbered on).
  bool Counts() const { return !EndsRun() && Status != TFileStatus::Failed; }
};

// One file of a run while it is under way.
struct TFileState {
  TFileState();
  ~TFileState();
  TFileState(const TFileState&) = delete;
  TFileState& operator=(const TFileState&) = delete;

  size_t Index = 0;      // its place in the run
  std::string Name;      // as its lines show it, relative to the current directory
  std::string Argument;  // the argument it was found for
  int64_t Number = 0;    // the number of its outputs
  // The output names it asked for (with numbered outputs only their
  // endings), the place among them of one refused as written by an earlier
  // file (-1: none), and with --input-names the names it took.
  std::vector<std::string> Asked;
  int64_t Refused = -1;
  std::vector<std::string> Named;
  std::unique_ptr<TCarriedMetadata> Metadata;  // of its input, while it is open
  TFileOutcome Outcome;                        // as far as its road has found it
};

// What the road of a file asks of the run it is part of.
class TFileSeat {
 public:
  virtual ~TFileSeat() = default;
  // Whether an output called Name was written by a file before File.
  virtual bool WrittenEarlier(const TFileState& File, const std::string& Name) = 0;
  // The tool's step on File is through: it may wait for the files before
  // it, or throw a TFileRetry.
  virtual void Processed(TFileState& File) = 0;
  // The descriptor kept for File's input (the caller's to close); -1 when
  // it is opened by name.
  virtual int KeptInput(const TFileState& File) = 0;
  // The inputs of the run, to keep an output from replacing one.
  virtual TInputKeeper* Inputs() = 0;
};

// Thrown by a seat through the tool's step when the file is to be processed
// again, or given up: no failure of the file, so the road lets it through.
struct TFileRetry {};

// A road files are run on: a tool's app, set up for the run.
class TFileRoad {
 public:
  virtual ~TFileRoad() = default;
  // Runs File from open to placed outputs, with its record, asking Seat.
  // A TFileRetry and the program's quitting pass through.
  virtual TFileOutcome RunFile(TFileState& File, TFileSeat& Seat) = 0;
  // A file given up after RunFile was left by a TFileRetry: its record ends.
  virtual void GiveUpFile() = 0;
  // The report line of the file run last, handed over (a job's record
  // keeps it for the run to write in turn); empty when there is none.
  virtual std::string TakeLine() = 0;
  // The current file's outputs have taken their names: its report line so
  // far is staged with Main, the run's context, as file File.
  virtual void StageLine(TRunContext& Main, size_t File) = 0;
};
