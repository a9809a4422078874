// SPDX-License-Identifier: Apache-2.0
// Measure: the levels of a recording for the run's report, taken in one
// pass over its sample data: per channel the sample peak, the RMS level, the
// DC offset and the samples at full scale, and the loudness of the whole
// (Loudness). It reads integer PCM of 8 to 64 bits (8-bit unsigned, the
// others signed; a width that does not fill its bytes is taken as its
// bytes hold it, high bits first) and IEEE float of 32 and 64 bits, in
// frames of Channels samples.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Loudness.h"
#include "WaveFormat.h"

class TWaveIO;

struct TChannelLevels {
  double Peak = 0;                 // the sample of the largest magnitude, as stored
                                   // (8-bit samples with 0 at 128)
  std::optional<double> PeakDbfs;  // its level; none for silence
  std::optional<double> RmsDbfs;   // none for silence
  std::optional<double> DcOffset;  // the mean, in full scale; none without samples
  int64_t FullScale = 0;           // samples at the ends of the integer range, or
                                   // of magnitude 1 or more for float samples
  int64_t InBand = 0;              // samples within the band asked for, if any
};

// The levels of each time slice of a recording, where they were asked
// for: per channel the largest magnitude (full scale 1) and the samples
// within the channel's band in each slice of SliceFrames frames (the last
// slice may be shorter).
struct TSliceLevels {
  int64_t SliceFrames = 0;
  std::vector<std::vector<float>> Peak;       // [channel][slice]
  std::vector<std::vector<int64_t>> InBand;   // [channel][slice], where a band was given
};

struct TWaveLevels {
  bool Float = false;  // float samples (else integer)
  int64_t Frames = 0;  // frames measured
  std::vector<TChannelLevels> Channels;
  TLoudness Loudness;
  TSliceLevels Slices;  // empty unless asked for
};

// A band of sample values, as stored, from Low to High.
struct TValueBand {
  double Low = 0;
  double High = 0;
};

// Whether Measure can read the samples of Format.
bool Measurable(const TWaveFormat& Format);

// Measures every whole frame of Wave's sample data from its start, counting
// per channel the samples that lie within Bands[channel] where Bands has an
// entry for it, and keeping the levels of each slice of SliceFrames frames
// where that is above 0; the loudness weighs the channels with Weights (see
// TLoudnessMeter). The caller checks Measurable first. Read failures are
// thrown as TWaveIO throws them.
TWaveLevels Measure(TWaveIO& Wave, const std::vector<TValueBand>& Bands = {}, const std::vector<double>& Weights = {},
                    int64_t SliceFrames = 0);
