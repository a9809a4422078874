// SPDX-License-Identifier: Apache-2.0
// ToolFigures: what a tool tells about the file it has just processed, for
// the run's report. Plain values: the tools fill them with a few counters
// kept beside their per-file state, the report writes them as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// gainflux: the gains it applied. Gains are percent (100 leaves a sample as
// it is).
struct TGainFigures {
  int64_t Windows = 0;         // windows written, the last unfinished one included
  int64_t Overloads = 0;       // samples that reached the clip level (each shown
                               // by one or more "Overload" lines)
  int64_t MinGain = 0;         // over the windows' gains and the gains an
  int64_t MaxGain = 0;         // overload left in force; valid once Windows > 0
  long double GainFrames = 0;  // sum of each window's gain times its frames
  int64_t Frames = 0;          // frames of all windows

  // A window of Frames frames written with Gain in force when it began.
  void AddWindow(int64_t Gain, int64_t WindowFrames) {
    Note(Gain);
    ++Windows;
    GainFrames += static_cast<long double>(Gain) * static_cast<long double>(WindowFrames);
    Frames += WindowFrames;
  }
  // A sample that overloaded; GainAfter is the gain it left in force.
  void AddOverload(int64_t GainAfter) {
    Note(GainAfter);
    ++Overloads;
  }
  // The mean over frames of the gain each window began with.
  std::optional<double> MeanGain() const {
    if (Frames == 0) return std::nullopt;
    return static_cast<double>(GainFrames / static_cast<long double>(Frames));
  }

 private:
  void Note(int64_t Gain) {
    const bool First = Windows == 0 && Overloads == 0;
    if (First || Gain < MinGain) MinGain = Gain;
    if (First || Gain > MaxGain) MaxGain = Gain;
  }
};

// clarifon: the gate and make-up gain of one channel, in the sample values
// of the input (integers as stored, 8-bit samples with 0 at 128; floats as
// stored). Samples from SilenceNeg to SilencePos are gated to 0.
struct TGateFigures {
  double SilencePos = 0;
  double SilenceNeg = 0;
  double GainPos = 0;  // factor for gated samples >= 0
  double GainNeg = 0;  // factor for gated samples < 0
};

// --loudness: the target asked for and what the output was given. Gain and
// Reached are none where the output kept its level (a loudness that is not
// defined, samples the tool leaves as they are).
struct TTargetFigures {
  double Loudness = 0;  // LUFS
  double TruePeak = 0;  // the ceiling, dBTP
  std::optional<double> GainDb;
  std::optional<double> Reached;  // LUFS of the delivered output
  bool HeldByTruePeak = false;    // the gain was lowered to keep the ceiling
};

struct TToolFigures {
  std::optional<TGainFigures> Gain;  // gainflux
  std::vector<TGateFigures> Gates;   // clarifon: one per channel, when processed
  std::vector<int> OutputChannels;   // lanesplit: the channel of each output
  std::vector<std::string> TrackNames;  // the name of the track on each input
                                        // channel, "" where none is named
  std::optional<TTargetFigures> Target;  // with --loudness
};
