// SPDX-License-Identifier: Apache-2.0
// The exit status from what a run ended with.
#include "ExitStatus.h"

#include <gtest/gtest.h>

#include "FileRoad.h"

namespace {

// Only Status and EndStatus are set; Cause and Figures keep their defaults.
TFileOutcome Outcome(TFileStatus Status, int EndStatus = 0) {
  TFileOutcome O;
  O.Status = Status;
  O.EndStatus = EndStatus;
  return O;
}

// Each case adds its files first and then sets the flags. "{Failed, Ends7}" with every flag set
// still gives 7, because an end status outranks the failure flags. An empty run gives 0, and
// Stopped 7 keeps 7 despite lost output.
TEST(ExitStatusTest, EachEndOfARunGivesItsStatus) {
  const TFileOutcome Processed = Outcome(TFileStatus::Processed), Unprocessed = Outcome(TFileStatus::Unprocessed),
                     Failed = Outcome(TFileStatus::Failed), Ends7 = Outcome(TFileStatus::Processed, 7);
  const struct {
    const char* Case;
    std::vector<TFileOutcome> Files;
    bool NoFile, RecordLost, OutputLost;
    std::optional<int> Stopped;
    int Expected;
  } Cases[] = {
      {"every file processed", {Processed, Processed}, false, false, false, std::nullopt, 0},
      {"a file left as it was counts", {Unprocessed, Processed}, false, false, false, std::nullopt, 0},
      {"no file at all", {}, false, false, false, std::nullopt, 0},
      {"a file failed", {Processed, Failed, Processed}, false, false, false, std::nullopt, 1},
      {"an argument gave no file", {Processed}, true, false, false, std::nullopt, 1},
      {"the report lost lines", {Processed}, false, true, false, std::nullopt, 1},
      {"standard output lost lines", {Processed}, false, false, true, std::nullopt, 1},
      {"a file ended the run with its own status", {Failed, Ends7}, true, true, true, std::nullopt, 7},
      {"help, then nothing lost", {}, false, false, false, 0, 0},
      {"help, then standard output lost lines", {}, false, false, true, 0, 1},
      {"a command-line error keeps its status", {}, false, false, true, 1, 1},
      {"a run's own status passed on keeps it", {Processed}, false, false, true, 7, 7},
  };
  // Each case gets a fresh tally, so no outcome carries over between cases.
  for (const auto& C : Cases) {
    TRunTally Tally;
    for (const TFileOutcome& O : C.Files) Tally.Add(O);
    Tally.NoFile = C.NoFile;
    Tally.RecordLost = C.RecordLost;
    Tally.OutputLost = C.OutputLost;
    Tally.Stopped = C.Stopped;
    EXPECT_EQ(ExitStatus(Tally), C.Expected) << C.Case;
  }
}

// A file that ends the run ends it: what came after it does not count.
TEST(ExitStatusTest, AFileThatEndsTheRunIsSeen) {
  // A failed file alone does not end the run. Any nonzero end status does, here 1.
  TRunTally Tally;
  EXPECT_FALSE(Tally.Ended());
  Tally.Add(Outcome(TFileStatus::Failed));
  EXPECT_FALSE(Tally.Ended());
  Tally.Add(Outcome(TFileStatus::Processed, 1));
  EXPECT_TRUE(Tally.Ended());
  // An outcome that ends the run never counts, even when it is Processed. Unprocessed does count.
  EXPECT_FALSE(Outcome(TFileStatus::Processed, 1).Counts());
  EXPECT_FALSE(Outcome(TFileStatus::Failed).Counts());
  EXPECT_TRUE(Outcome(TFileStatus::Unprocessed).Counts());
}

}  // namespace
