// SPDX-License-Identifier: Apache-2.0
// Loudness: the one adapter to libebur128. A TLoudnessMeter takes the
// interleaved samples of a recording, scaled to full scale 1, and gives its
// integrated loudness (LUFS), loudness range (LU) and true peak (dBTP) after
// ITU-R BS.1770 / EBU R 128, as libebur128 measures them.
//
// Two libebur128 states share the work. One measures the loudness (modes I
// and LRA; it keeps the energy of every 0.1 s block, about 1.2 MB per hour
// of recording). The other finds the true peak (mode TRUE_PEAK, its channels
// left out of the loudness filter) and is fed only the stretches that can
// still raise it: the library's interpolator is a linear filter whose gain
// is bounded, so a stretch whose samples all lie below the peak found so far
// divided by that bound cannot produce a higher value. Each fed stretch
// takes the samples just before and after it along, so that the filter sees
// exactly what it would see on the whole recording; the result equals that
// of one state fed every sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct TLoudness {
  std::optional<double> Integrated;  // LUFS; none for silence or less than 0.4 s
  std::optional<double> Range;       // LU; none below 3 s or without a loudness
  std::optional<double> TruePeak;    // dBTP, the highest of all channels; none for silence
};

class TLoudnessMeter {
 public:
  // A meter for Channels channels at Rate frames per second. Valid() is
  // false where libebur128 takes no such stream (no channel or more than 64,
  // a rate below 16 Hz or above 2822400 Hz); it then measures nothing.
  // Weights holds the loudness weight of each channel (0 leaves it out,
  // 1.41 a surround); empty takes libebur128's weights for Channels.
  TLoudnessMeter(unsigned Channels, unsigned long Rate, const std::vector<double>& Weights = {});
  ~TLoudnessMeter();
  TLoudnessMeter(const TLoudnessMeter&) = delete;
  TLoudnessMeter& operator=(const TLoudnessMeter&) = delete;

  bool Valid() const { return FLevel != nullptr && FPeak != nullptr; }
  // Frames frames of interleaved samples, full scale 1, following those
  // added before. Throws std::bad_alloc when the library runs out of memory.
  void Add(const double* Samples, size_t Frames);
  // The figures of everything added so far.
  TLoudness Result() const;

  // Frames of the stretches on which the true peak is decided, fed or left.
  static constexpr size_t kStretchFrames = 1024;
  // Every stretch is fed to the true-peak state, as a single state would be;
  // for tests that compare the two.
  void FeedEveryStretch() { FSkip = false; }

 private:
  struct State;
  void AddPeak(const double* Samples, size_t Frames);
  void FeedPeak(const double* Samples, size_t Frames);
  double PeakSoFar() const;

  unsigned FChannels;
  unsigned long FRate;
  State* FLevel = nullptr;  // loudness and range
  State* FPeak = nullptr;   // true peak
  double FBound = 0;        // the interpolator's gain bound
  size_t FContext = 0;      // frames the interpolator looks back
  bool FSkip = true;        // stretches that cannot raise the peak are left out
  int64_t FFedTo = 0;       // the peak state has been fed every frame up to
                            // this one, without a gap since the last stretch
  int64_t FOwedTo = 0;      // frames after the last fed stretch that its
                            // samples still reach, up to this one
  double FSamplePeak = 0;   // highest magnitude of every sample added
  double FFedPeak = 0;      // highest true peak of the fed stretches
  int64_t FFrames = 0;
  std::vector<double> FTail;  // the last FContext frames added
};
