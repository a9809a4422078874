// SPDX-License-Identifier: Apache-2.0
#include "ExitStatus.h"

#include "FileRoad.h"

// A later ending outcome overwrites EndStatus. Only a Failed outcome that does not end the run
// sets FileFailed.
void TRunTally::Add(const TFileOutcome& Outcome) {
  if (Outcome.EndsRun())
    EndStatus = Outcome.EndStatus;
  else if (Outcome.Status == TFileStatus::Failed)
    FileFailed = true;
}

// The order of precedence is: stopped status, then a file's end status, then any failure flag
// giving 1. OutputLost can only turn 0 into 1.
int ExitStatus(const TRunTally& Tally) {
  int Status = 0;
  if (Tally.Stopped)
    Status = *Tally.Stopped;
  else if (Tally.Ended())
    Status = Tally.EndStatus;
  else if (Tally.FileFailed || Tally.NoFile || Tally.RecordLost)
    Status = 1;
  if (Status == 0 && Tally.OutputLost) Status = 1;
  return Status;
}
