// SPDX-License-Identifier: Apache-2.0
// LanesplitApp: TLanesplitApp writes every channel of each input file to a
// mono WAVE file of its own, "<OutName>-ch<n>.wav", or with --track-names
// "<OutName>-<track name>.wav". Samples of any width are copied as they are
// stored.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "SonivexApp.h"

class TLanesplitApp : public TSonivexApp {
 public:
  static constexpr TProgramIdentity kIdentity = {"lanesplit", "wave file channel export utility."};

  // Registers --track-names.
  TLanesplitApp();

  // Every width is exported: a sample takes its bits rounded up to bytes.
  TSampleUse SampleUse(const TWaveFormat& Format) const override;
  // Writes one output per channel; all of them or, on failure, none.
  void ProcessWave(TWaveIO& Input, const std::string& FileName) override;
  // Each output holds one channel as it was.
  TMetadataPolicy MetadataPolicy() const override;
  // "-ch" and a channel number of up to five digits, then ".wav"; with
  // --track-names, room for a track name and a channel number.
  size_t OutEndingLength() const override;
  size_t MostOutputsOfAFile() override;
  // Output n holds channel n; being copies, outputs are not measured again.
  void ReportFigures(const TWaveFormat& Format, TToolFigures& Figures) override;
  const TToolPage* ToolPage() const override;
  bool MeasureOutputs() const override { return false; }

 private:
  // The ending of each channel's output name.
  std::vector<std::string> Endings(int64_t Channels);

  bool FTrackNames = false;  // --track-names
};

// The program entry: lanesplit with Args (the program word first), writing
// to Out and Err; returns the exit status.
int LanesplitMain(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err);
