// SPDX-License-Identifier: Apache-2.0
// ToolFigures: what a tool tells about the file it has just processed, for
// the run's report: named values and series that the report writes as they
// are, whatever the tool. The base names no tool's figures.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Measure.h"

// The length of the time slices in which a recording of Frames frames at
// Rate frames per second is drawn (--html) and its series are kept: about
// a thousand slices, none shorter than 0.1 s; 0 for no frames.
inline int64_t SliceFramesOf(int64_t Frames, uint32_t Rate) {
  if (Frames <= 0) return 0;
  const int64_t Shortest = std::max<int64_t>(Rate / 10, 1);
  return std::max((Frames + 999) / 1000, Shortest);
}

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

// A value a tool tells about a file, written into the file's report line
// as it is: none, yes or no, a whole number, a number (rounded to 1/Units
// where Units is above 0), a name (its bytes beside it, under the key and
// "_bytes", where it is no UTF-8), a list, or a record of named values in
// the order they were added. Or one that the record fills in from what it
// measured of the file: the share of the frames of an input channel that
// lay within its value band (see TToolFigures::Bands); the name of an
// output; per time slice, an input channel's peak levels, or every
// channel's share within its band (left out, key and all, where no band
// was measured).
class TFigure {
 public:
  enum class TKind : uint8_t {
    None, Bool, Integer, Real, Name, List, Record,
    BandShare, OutputName, SlicePeaks, SliceBandShares,
  };
  TFigure() = default;
  static TFigure Bool(bool Value) { return Make(TKind::Bool, Value ? 1 : 0); }
  static TFigure Integer(int64_t Value) { return Make(TKind::Integer, Value); }
  static TFigure Real(double Value, double Units = 0) {
    TFigure F = Make(TKind::Real, 0);
    F.FReal = Value;
    F.FUnits = Units;
    return F;
  }
  static TFigure Name(std::string Value) {
    TFigure F = Make(TKind::Name, 0);
    F.FText = std::move(Value);
    return F;
  }
  static TFigure List() { return Make(TKind::List, 0); }
  static TFigure Record() { return Make(TKind::Record, 0); }
  static TFigure BandShare(int64_t Channel) { return Make(TKind::BandShare, Channel); }
  static TFigure OutputName(int64_t Output) { return Make(TKind::OutputName, Output); }
  static TFigure SlicePeaks(int64_t Channel) { return Make(TKind::SlicePeaks, Channel); }
  static TFigure SliceBandShares() { return Make(TKind::SliceBandShares, 0); }

  // Adds Value under Key to a record; to a list, Value at its end.
  TFigure& Add(std::string Key, TFigure Value) {
    FFields.emplace_back(std::move(Key), std::move(Value));
    return *this;
  }
  TFigure& Push(TFigure Value) {
    FFields.emplace_back(std::string(), std::move(Value));
    return *this;
  }

  TKind Kind() const { return FKind; }
  // Bool, Integer, and the channel or output of the measured kinds.
  int64_t Whole() const { return FWhole; }
  double RealValue() const { return FReal; }
  double Units() const { return FUnits; }
  const std::string& Text() const { return FText; }
  // The fields of a record (the items of a list, with empty keys).
  const std::vector<std::pair<std::string, TFigure>>& Fields() const { return FFields; }
  bool Empty() const { return FFields.empty(); }

 private:
  static TFigure Make(TKind Kind, int64_t Whole) {
    TFigure F;
    F.FKind = Kind;
    F.FWhole = Whole;
    return F;
  }
  TKind FKind = TKind::None;
  int64_t FWhole = 0;
  double FReal = 0;
  double FUnits = 0;
  std::string FText;
  std::vector<std::pair<std::string, TFigure>> FFields;
};

// What a tool tells about the file it has just processed.
struct TToolFigures {
  // Each field a key of the file's report line, after its levels.
  TFigure Values = TFigure::Record();
  // Each field a key of the line's series (the page of the run draws
  // them), after the peak levels of input and output.
  TFigure Series = TFigure::Record();
  // The tool's series stand in for the peak levels of input and output
  // (its outputs hold the input's channels as they were).
  bool SeriesReplaceLevels = false;
  // Per input channel, the band of sample values whose share the report
  // measures; empty for none.
  std::vector<TValueBand> Bands;
  std::optional<TTargetFigures> Target;  // with --loudness
};
