// SPDX-License-Identifier: Apache-2.0
// Loudness: the loudness meter of the run's report. A TLoudnessMeter takes
// the interleaved samples of a recording, scaled to full scale 1, and gives
// its integrated loudness (LUFS), loudness range (LU) and true peak (dBTP)
// after ITU-R BS.1770-4 / EBU R 128 and EBU Tech 3342, in one pass and in
// memory that does not grow with the recording:
//
// - The K-weighting filter (a high shelf and a high-pass, one fourth-order
//   recursion per channel with coefficients derived for the rate from their
//   analogue prototypes) squares and sums every sample into 100 ms
//   segments. Several stretches of the recording run side by side in vector
//   lanes, channels beside them: each stretch starts its filter at rest a
//   warm-up of whole segments before its first frame, which the filter's
//   slowest pole forgets to within 1e-10 of the signal level. With a single
//   stretch (five or more channels, or a filter that settles too slowly) the
//   filter state is carried instead.
// - 400 ms blocks every 100 ms for the integrated loudness (absolute gate
//   -70 LUFS, relative gate -10 LU), 3 s blocks every second for the range
//   (gates -70 LUFS and -20 LU, 10th to 95th percentile). Each block goes
//   into a histogram of kHistogramStep LU bins from -70 to +40 LUFS that
//   keeps per bin the count, the exact energy sum and the smallest and
//   largest energy. The gates and percentiles are exact where they fall
//   between bins or on a bin's smallest or largest block; inside a bin
//   they are interpolated, within one bin's width.
// - The true peak by 4x oversampling below 96 kHz, 2x below 192 kHz and
//   none above: a 49-tap Hann-windowed sinc in polyphase form, in single
//   precision, the highest magnitude of its outputs and of the samples
//   themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct TLoudness {
  std::optional<double> Integrated;  // LUFS; none for silence or less than 0.4 s
  std::optional<double> Range;       // LU; none below 3 s or without a loudness
  std::optional<double> TruePeak;    // dBTP, the highest of all channels; none for silence
};

class TLoudnessMeter {
 public:
  // A meter for Channels channels at Rate frames per second. Weights gives
  // each channel's weight in the loudness (1 for front channels, 1.41 for
  // surround channels, 0 to leave one out, such as a low-frequency one);
  // empty, the weights of the usual layout for that many channels: front
  // left, right and centre 1; with 4 channels the last two, with 5 the last
  // two, with 6 or more the fifth and sixth 1.41 as surrounds; the fourth
  // channel of 6 or more (low-frequency effects) and any beyond the sixth 0.
  // Valid() is false for no channel or more than 64, a rate below 16 Hz or
  // above 2822400 Hz, or weights that are not one finite non-negative value
  // per channel; such a meter measures nothing.
  TLoudnessMeter(unsigned Channels, unsigned long Rate, const std::vector<double>& Weights = {});
  ~TLoudnessMeter();
  TLoudnessMeter(const TLoudnessMeter&) = delete;
  TLoudnessMeter& operator=(const TLoudnessMeter&) = delete;

  bool Valid() const { return F != nullptr; }
  // Frames frames of interleaved samples, full scale 1, following those
  // added before. Samples that are no number must not be given.
  void Add(const double* Samples, size_t Frames);
  // The figures of everything added so far; more may be added after.
  TLoudness Result() const;

  // Which parts Add runs: both unless a benchmark times one of them alone
  // (the loudness filter with its blocks, or the true peak).
  void TimeParts(bool Level, bool Peak) {
    FLevel = Level;
    FPeak = Peak;
  }

  // The width of a bin of the block histograms, in LU.
  static constexpr double kHistogramStep = 0.005;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> F;
  bool FLevel = true;
  bool FPeak = true;
};
