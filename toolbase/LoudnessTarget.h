// SPDX-License-Identifier: Apache-2.0
// LoudnessTarget: --loudness and --true-peak of a tool that asks for them. Once
// the tool has written an output, complete but still unnamed, its
// integrated loudness is measured and one constant gain is applied to all
// of its samples, in place, so that it reaches the target; where that gain
// would take its true peak over the ceiling, the gain is lowered until the
// true peak meets the ceiling, the output stays quieter than the target and
// a note on standard error says so. Nothing else changes the sound: no
// limiter, no compression. The output then takes its name as every output
// does.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "ToolFigures.h"
#include "WaveFormat.h"

class TztConsoleApplication;
class TWaveIO;
class TWaveWriter;

// The named targets, in LUFS.
struct TNamedTarget {
  const char* Name;
  double Loudness;
};
inline constexpr TNamedTarget kNamedTargets[] = {{"podcast", -16}, {"broadcast", -23}, {"streaming", -14}};

// The text of --loudness: a name of kNamedTargets, or a number of LUFS from
// -70 to -5 with at most one decimal. False for anything else.
bool ParseLoudnessTarget(const std::string& Text, double& Loudness);
// The text of --true-peak: dBTP from -9 to 0 with at most one decimal.
bool ParseTruePeakCeiling(const std::string& Text, double& Ceiling);

// Multiplies Count samples of Format's samples at Data by Gain, in place:
// integer samples rounded to the nearest value, ties to even, and held
// within the range of their width; float samples multiplied in their own
// type. Format is a processed form (integer of 1, 2, 3, 4 or 8 bytes, float
// of 4 or 8).
void ApplyGain(unsigned char* Data, int64_t Count, const TWaveFormat& Format, double Gain);

// What bringing one output to its target gave.
struct TTargetOutcome {
  enum class TKind : uint8_t {
    Reached,        // within 0.1 LU of the target
    Held,           // quieter than the target: the true peak meets the ceiling
    Coarse,         // rounding to the sample width kept it more than 0.1 LU away
    NotDefined,     // silence or less than 0.4 s: the output keeps its level
    NotMeasurable,  // a layout the meter does not take: the output keeps its level
  };
  TKind Kind = TKind::NotDefined;
  double GainDb = 0;               // applied in all
  std::optional<double> Reached;   // LUFS of the output as delivered
  std::optional<double> TruePeak;  // dBTP of the output as delivered
};

// Brings the Bytes bytes of samples of Format (a processed form) from file
// offset Start of Fd, the unnamed output Name, to Target LUFS with one
// gain, its true peak at most Ceiling dBTP, the channels weighed with
// Weights (see TLoudnessMeter). The result is measured once more: where
// rounding took it out of 0.1 LU of the target or over the ceiling, the
// gain is corrected once. Read and write failures are thrown as write
// errors on Name.
TTargetOutcome BringToTarget(int Fd, const std::string& Name, int64_t Start, int64_t Bytes, const TWaveFormat& Format,
                             const std::vector<double>& Weights, double Target, double Ceiling);

class TLoudnessTarget {
 public:
  // Registers --loudness TARGET and --true-peak CEILING on App.
  explicit TLoudnessTarget(TztConsoleApplication& App);

  // A target was asked for.
  bool Asked() const { return FAsked; }
  // After the arguments: --true-peak alone is a command-line error.
  void CheckSwitches(TztConsoleApplication& App) const;

  // A file begins: its outputs are brought to the target where the tool
  // processes its samples (Processed), with the weights of Input's channels.
  void BeginFile(const TWaveIO& Input, bool Processed);
  // Output, which holds every channel of the file, is brought to the target
  // when it is finished, before it takes its name.
  void Attach(TWaveWriter& Output);
  // The file's note on Err, after Out is flushed: the ceiling held it under
  // the target, rounding kept it away, or it kept its level. Shown is the
  // file's name as notes show it.
  void WriteNote(std::ostream& Out, std::ostream& Err, const std::string& Program, const std::string& Shown) const;
  // For the report.
  TTargetFigures Figures() const;

  static constexpr double kDefaultCeiling = -1;

 private:
  double FLoudness = 0;
  double FCeiling = kDefaultCeiling;
  bool FAsked = false;
  bool FCeilingGiven = false;
  bool FProcessed = false;
  std::vector<double> FWeights;
  std::optional<TTargetOutcome> FOutcome;  // of the file's output, once brought
};
