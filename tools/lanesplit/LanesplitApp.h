// LanesplitApp: TLanesplitApp writes every channel of each input file to a
// mono WAVE file of its own, "<OutName>-ch<n>.wav". Samples of any width
// are copied as they are stored.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "SonivexApp.h"

class TLanesplitApp : public TSonivexApp {
 public:
  static constexpr TProgramIdentity kIdentity = {"lanesplit", "wave file channel export utility."};

  // Every width is exported: a sample takes its bits rounded up to bytes.
  TSampleUse SampleUse(const TWaveFormat& Format) const override;
  // Writes one output per channel; all of them or, on failure, none.
  void ProcessWave(TWaveIO& Input, const std::string& FileName) override;
  // "-ch" and a channel number of up to five digits, then ".wav".
  size_t OutEndingLength() const override;
  // Output n holds channel n; being copies, outputs are not measured again.
  void ReportFigures(const TWaveFormat& Format, TToolFigures& Figures) const override;
  bool MeasureOutputs() const override { return false; }
};

// The program entry: lanesplit with Args (the program word first), writing
// to Out and Err; returns the exit status.
int LanesplitMain(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err);
