// SPDX-License-Identifier: Apache-2.0
#include "LoudnessTarget.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ostream>

#include "ChannelWeights.h"
#include "IoWorker.h"
#include "Loudness.h"
#include "SampleCodec.h"
#include "SonivexApp.h"
#include "WaveReader.h"
#include "WaveWriter.h"
#include "ztSystem.h"

namespace {

// Bytes read and rewritten at a time.
constexpr int64_t kBlockBytes = 256 << 10;
// How far from the target an output counts as having reached it.
constexpr double kTolerance = 0.1;
// A factor by which the meter's interpolation cannot raise a change of the
// samples: libebur128's impulse answer, its largest magnitude summed over
// the frames it reaches, stays under 3.7 at every rate. With it, the room
// the ceiling keeps for rounding integer samples after the gain.
constexpr double kInterpolatorGain = 4;
// The least of that room, for float samples, whose products round too.
constexpr double kLeastRoomDb = 1e-5;

// Every format tag other than the float one is handled as integer samples by Decode, ApplyGain and
// RoundingRoom.
bool FloatSamples(const TWaveFormat& Format) { return Format.FormatTag == kFormatFloat; }

// A number with at most one decimal, within [Min, Max].
bool ParseTenths(const std::string& Text, double& V, double Min, double Max) {
  double X = 0;
  if (!TextToReal(Text, X)) return false;
  // One decimal is checked by scaling by ten and comparing with the nearest integer, with 1e-9 of
  // slack for the binary error of values such as -16.5; -16.25 gives -162.5, half a unit off, and
  // is refused.
  const double Tenths = X * 10;
  if (std::fabs(Tenths - std::nearbyint(Tenths)) > 1e-9 || X < Min || X > Max) return false;
  V = X == 0 ? 0 : X;  // never "-0"
  return true;
}

// Text of Value with one decimal, "." whatever the locale.
std::string OneDecimal(double Value) {
  char Buf[32];
  const std::to_chars_result R = std::to_chars(Buf, Buf + sizeof Buf, Value, std::chars_format::fixed, 1);
  std::string S(Buf, R.ptr);
  // A small negative value such as -0.04 rounds to "-0.0", which is shown as "0.0".
  return S == "-0.0" ? "0.0" : S;
}

// Db and Factor are inverses between an amplitude ratio and decibels: Db(2) is about 6.02, and
// Factor(-6.02) is about 0.5.
double Db(double Ratio) { return 20 * std::log10(Ratio); }
double Factor(double DbValue) { return std::pow(10.0, DbValue / 20); }

// The sample at P in full scale 1.
template <int Bytes, bool Float>
double Load(const unsigned char* P) {
  if constexpr (Float) {
    uint64_t U = 0;
    // Bytes are assembled least significant first, so the stored little-endian layout is read the
    // same on any host.
    for (int I = 0; I < Bytes; ++I) U |= uint64_t{P[I]} << (8 * I);
    double V;
    if constexpr (Bytes == 4)
      V = std::bit_cast<float>(static_cast<uint32_t>(U));
    else
      V = std::bit_cast<double>(U);
    // Samples that are no number are measured as silence.
    return std::isfinite(V) ? V : 0.0;
  } else {
    // Dividing by 2^(8*Bytes-1) puts the signed integer on full scale 1: for 16 bits, -32768
    // becomes -1 and 32767 becomes just under 1.
    return std::ldexp(static_cast<double>(samplecodec::LoadSample<Bytes>(P)), 1 - 8 * Bytes);
  }
}

template <int Bytes, bool Float>
void DecodeAs(const unsigned char* Data, int64_t Count, double* X) {
  // Count is in samples, that is frames times channels, not in frames.
  for (int64_t I = 0; I < Count; ++I) X[I] = Load<Bytes, Float>(Data + I * Bytes);
}

void Decode(const unsigned char* Data, int64_t Count, const TWaveFormat& Format, double* X) {
  // A float format whose sample width is not 4 bytes is read as 8-byte doubles.
  if (FloatSamples(Format))
    return Format.SampleBytes() == 4 ? DecodeAs<4, true>(Data, Count, X) : DecodeAs<8, true>(Data, Count, X);
  switch (Format.SampleBytes()) {
    case 1: return DecodeAs<1, false>(Data, Count, X);
    case 2: return DecodeAs<2, false>(Data, Count, X);
    case 3: return DecodeAs<3, false>(Data, Count, X);
    case 4: return DecodeAs<4, false>(Data, Count, X);
    // Widths other than 1, 2, 3 and 4 bytes are read as 8 bytes.
    default: return DecodeAs<8, false>(Data, Count, X);
  }
}

template <int Bytes>
void GainIntegers(unsigned char* Data, int64_t Count, double Gain) {
  const int64_t Max = MaxSample(8 * Bytes), Min = MinSample(8 * Bytes);
  // The product is taken in long double so that 64-bit samples lose less precision than they would
  // in double where long double is wider.
  const long double G = Gain;
  for (unsigned char* P = Data; P < Data + Count * Bytes; P += Bytes) {
    const long double Y = static_cast<long double>(samplecodec::LoadSample<Bytes>(P)) * G;
    // The product is rounded first and then held to the width's range: at 16 bits with gain 2,
    // 20000 gives 40000, which is stored as 32767.
    samplecodec::StoreSample<Bytes>(P, samplecodec::Saturate(samplecodec::Round(Y), Min, Max));
  }
}

template <class TFloat>
void GainFloats(unsigned char* Data, int64_t Count, double Gain) {
  using TBits = std::conditional_t<sizeof(TFloat) == 4, uint32_t, uint64_t>;
  // The gain is narrowed to the sample type so that the multiplication and its rounding happen in
  // that type, not in double.
  const auto G = static_cast<TFloat>(Gain);
  for (unsigned char* P = Data; P < Data + Count * sizeof(TFloat); P += sizeof(TFloat)) {
    TBits U = 0;
    for (size_t I = 0; I < sizeof(TFloat); ++I) U |= static_cast<TBits>(P[I]) << (8 * I);
    // Float products are not clamped, so values beyond full scale stay as they are.
    U = std::bit_cast<TBits>(std::bit_cast<TFloat>(U) * G);
    for (size_t I = 0; I < sizeof(TFloat); ++I) P[I] = static_cast<unsigned char>(U >> (8 * I));
  }
}

// The output's data, read and written a block at a time.
class TDataPass {
 public:
  TDataPass(int Fd, const std::string& Name, int64_t Start, int64_t Bytes, const TWaveFormat& Format)
      : FFd(Fd), FName(Name), FStart(Start), FFormat(Format) {
    const int64_t Align = Format.BlockAlign;
    // Only whole frames count: trailing bytes that do not fill a frame are neither read nor
    // written, and an alignment of 0 gives no frames.
    FFrames = Align > 0 ? Bytes / Align : 0;
    // A block holds as many whole frames as fit in 256 KiB, and at least one: 16-bit stereo with
    // 4-byte frames gives 65536 frames.
    FBlockFrames = std::max<int64_t>(kBlockBytes / std::max<int64_t>(Align, 1), 1);
    FBlock.resize(static_cast<size_t>(FBlockFrames * Align));
  }

  // Calls Visit(block, frames) for every block of whole frames in order;
  // with Write, the block is written back afterwards.
  template <class TVisit>
  void Each(bool Write, TVisit Visit) {
    const int64_t Align = FFormat.BlockAlign;
    for (int64_t Done = 0; Done < FFrames;) {
      const int64_t N = std::min(FBlockFrames, FFrames - Done);
      const int64_t Offset = FStart + Done * Align;
      // A short read is reported as a write error with EIO on the output, as the header promises
      // for read failures.
      if (iow::ReadFully(FFd, FBlock.data(), N * Align, Offset) != N * Align) FailWrite(FName, EIO);
      Visit(FBlock.data(), N);
      if (Write) {
        // The block goes back to the same offset it came from, so the data is rewritten in place.
        const int Error = iow::WriteFully(FFd, FBlock.data(), N * Align, Offset);
        if (Error != 0) FailWrite(FName, Error);
      }
      Done += N;
    }
  }

 private:
  int FFd;
  // Only a reference is kept, so the caller's name string has to live as long as the pass.
  const std::string& FName;
  int64_t FStart;
  TWaveFormat FFormat;
  int64_t FFrames = 0;
  int64_t FBlockFrames = 1;
  TByteBuffer FBlock;
};

struct TMeasured {
  bool Valid = false;  // the meter takes the layout
  std::optional<double> Integrated;
  std::optional<double> TruePeak;
};

TMeasured MeasureData(TDataPass& Pass, const TWaveFormat& Format, const std::vector<double>& Weights) {
  TLoudnessMeter Meter(Format.Channels, Format.SamplesPerSec, Weights);
  // A layout the meter refuses returns Valid false without reading the data.
  if (!Meter.Valid()) return {};
  std::vector<double> X;
  Pass.Each(false, [&](const unsigned char* Block, int64_t Frames) {
    const int64_t Count = Frames * Format.Channels;
    // The decode buffer only grows and is reused for every block.
    if (X.size() < static_cast<size_t>(Count)) X.resize(static_cast<size_t>(Count));
    Decode(Block, Count, Format, X.data());
    Meter.Add(X.data(), static_cast<size_t>(Frames));
  });
  const TLoudness L = Meter.Result();
  return {true, L.Integrated, L.TruePeak};
}

void GainData(TDataPass& Pass, const TWaveFormat& Format, double Gain) {
  Pass.Each(true,
            [&](unsigned char* Block, int64_t Frames) { ApplyGain(Block, Frames * Format.Channels, Format, Gain); });
}

// The room in dB below the ceiling that rounding integer samples of Format
// after a gain may take up at a true peak of Ceiling dBTP.
double RoundingRoom(const TWaveFormat& Format, double Ceiling) {
  if (FloatSamples(Format)) return kLeastRoomDb;
  const double HalfStep = std::ldexp(0.5, 1 - 8 * static_cast<int>(Format.SampleBytes()));
  // Rounding moves each sample by at most half a step, and the interpolator can raise that by at
  // most kInterpolatorGain, taken relative to the ceiling's amplitude. For 16 bits at -1 dBTP this
  // is Db(1 + 4 * 2^-16 / 0.891), about 0.0006 dB, and for 8 bits about 0.15 dB.
  return std::max(Db(1 + kInterpolatorGain * HalfStep / Factor(Ceiling)), kLeastRoomDb);
}

}  // namespace

bool ParseLoudnessTarget(const std::string& Text, double& Loudness) {
  // Names must match exactly, so "Podcast" falls through to the number check and is refused there.
  for (const TNamedTarget& T : kNamedTargets) {
    if (Text == T.Name) {
      Loudness = T.Loudness;
      return true;
    }
  }
  return ParseTenths(Text, Loudness, -70, -5);
}

bool ParseTruePeakCeiling(const std::string& Text, double& Ceiling) { return ParseTenths(Text, Ceiling, -9, 0); }

void ApplyGain(unsigned char* Data, int64_t Count, const TWaveFormat& Format, double Gain) {
  // ApplyGain takes the same widths as Decode, so the samples that are measured and the samples
  // that are rewritten are read the same way.
  if (FloatSamples(Format)) {
    if (Format.SampleBytes() == 4) return GainFloats<float>(Data, Count, Gain);
    return GainFloats<double>(Data, Count, Gain);
  }
  switch (Format.SampleBytes()) {
    case 1: return GainIntegers<1>(Data, Count, Gain);
    case 2: return GainIntegers<2>(Data, Count, Gain);
    case 3: return GainIntegers<3>(Data, Count, Gain);
    case 4: return GainIntegers<4>(Data, Count, Gain);
    default: return GainIntegers<8>(Data, Count, Gain);
  }
}

TTargetOutcome BringToTarget(int Fd, const std::string& Name, int64_t Start, int64_t Bytes, const TWaveFormat& Format,
                             const std::vector<double>& Weights, double Target, double Ceiling) {
  using TKind = TTargetOutcome::TKind;
  TTargetOutcome Outcome;
  TDataPass Pass(Fd, Name, Start, Bytes, Format);
  // The first pass only reads. The file changes only once both figures are known.
  TMeasured M = MeasureData(Pass, Format, Weights);
  if (!M.Valid) {
    Outcome.Kind = TKind::NotMeasurable;
    return Outcome;
  }
  // With no loudness or no true peak, nothing is written, so the output keeps its samples.
  if (!M.Integrated || !M.TruePeak) {
    Outcome.Kind = TKind::NotDefined;
    Outcome.TruePeak = M.TruePeak;
    return Outcome;
  }
  // The one gain: to the target, or as far as the ceiling lets the true
  // peak go, with room for rounding the samples.
  const double Room = RoundingRoom(Format, Ceiling);
  double Gain = Target - *M.Integrated;
  bool Held = *M.TruePeak + Gain > Ceiling - Room;
  // An example: measured at -20 LUFS and -3 dBTP, with target -16 and ceiling -1. The full 4 dB
  // would take the peak to +1, so the gain is held at 2 dB minus the room.
  if (Held) Gain = Ceiling - Room - *M.TruePeak;
  GainData(Pass, Format, Factor(Gain));
  // The second measurement reads the rewritten file, so it includes the rounding of every sample.
  M = MeasureData(Pass, Format, Weights);

  // Rounding moves loudness and true peak a little; where that took the
  // output out of what was asked for, one correction.
  auto Fits = [&](const TMeasured& R, bool HeldNow) {
    if (!R.Integrated || !R.TruePeak || *R.TruePeak > Ceiling) return false;
    // A held output only needs to stay no more than 0.1 LU above the target. Otherwise the output
    // must lie within 0.1 LU on both sides, and in both cases the true peak must not pass the
    // ceiling itself, without the room.
    return HeldNow ? *R.Integrated <= Target + kTolerance : std::fabs(*R.Integrated - Target) <= kTolerance;
  };
  // At most one correction is made, and only when both figures still exist. It multiplies the
  // already rounded samples, so they are rounded a second time.
  if (!Fits(M, Held) && M.Integrated && M.TruePeak) {
    double Correction = Target - *M.Integrated;
    if (*M.TruePeak + Correction > Ceiling - Room) {
      Correction = Ceiling - Room - *M.TruePeak;
      Held = true;
    }
    GainData(Pass, Format, Factor(Correction));
    // GainDb reports the total applied, the first gain plus the correction, in dB.
    Gain += Correction;
    M = MeasureData(Pass, Format, Weights);
  }
  Outcome.GainDb = Gain;
  Outcome.Reached = M.Integrated;
  Outcome.TruePeak = M.TruePeak;
  // Coarse wins over Held whenever the final measurement still does not fit.
  Outcome.Kind = !Fits(M, Held) ? TKind::Coarse : Held ? TKind::Held : TKind::Reached;
  return Outcome;
}

// ---- the switches and the files ----

TLoudnessTarget::TLoudnessTarget(TztConsoleApplication& App) {
  auto Reject = [&App](const std::string& Value, const std::string& Requirement) {
    App.ReportInvalid(Value,
                      InvocationBaseName() + ": " + App.ValueSwitch() + " " + Value + ": must be " + Requirement);
  };
  App.AddValueSwitch(
      "", "loudness",
      [this, Reject](TztConsoleApplication&, const std::string&, bool, const std::string& V) {
        // A value that does not parse goes to App.ReportInvalid with the allowed ranges and names.
        if (!ParseLoudnessTarget(V, FLoudness))
          Reject(V, "from -70 to -5 LUFS, to one decimal, or podcast, broadcast or streaming");
        FAsked = true;
      },
      false, "",
      "bring outputs to a loudness, [-70..-5] LUFS or podcast, broadcast, streaming");
  App.AddValueSwitch(
      "", "true-peak",
      [this, Reject](TztConsoleApplication&, const std::string&, bool, const std::string& V) {
        if (!ParseTruePeakCeiling(V, FCeiling)) Reject(V, "from -9 to 0 dBTP, to one decimal");
        FCeilingGiven = true;
      },
      false, "-1", "with --loudness, the highest true peak, [-9..0] dBTP default -1");
}

void TLoudnessTarget::CheckSwitches(TztConsoleApplication& App) const {
  // --true-peak given without --loudness is reported as an error.
  if (FCeilingGiven && !FAsked) App.WriteError(": --true-peak needs --loudness");
}

void TLoudnessTarget::BeginFile(const TWaveIO& Input, bool Processed) {
  FProcessed = Processed;
  FWeights = ChannelWeights(Input);
  // Clearing the outcome keeps a file whose output is never brought to the target from showing the
  // previous file's note or figures.
  FOutcome.reset();
}

void TLoudnessTarget::Attach(TWaveWriter& Output) {
  // Outputs of files whose samples the tool does not process are left untouched.
  if (!FAsked || !FProcessed) return;
  // The step captures this, so this object must still exist when the writer finishes. Its outcome
  // is what WriteNote and Figures report.
  Output.SetFinishingStep([this](TWaveWriter& W) {
    FOutcome =
        BringToTarget(W.Fd(), W.FileName(), W.DataStart(), W.DataSize(), W.Format(), FWeights, FLoudness, FCeiling);
  });
}

void TLoudnessTarget::WriteNote(std::ostream& Out, std::ostream& Err, const std::string& Program,
                                const std::string& Shown) const {
  if (!FOutcome) return;
  using TKind = TTargetOutcome::TKind;
  const TTargetOutcome& O = *FOutcome;
  std::string Note;
  switch (O.Kind) {
    // An output that reached its target gets no note.
    case TKind::Reached: return;
    case TKind::Held:
    case TKind::Coarse: {
      if (!O.Reached) {
        Note = "no loudness left after rounding the samples";
        break;
      }
      // A positive difference means the output is quieter than the target: target -16 and reached
      // -18.3 give "-18.3 LUFS, 2.3 LU under the target".
      const double Away = FLoudness - *O.Reached;
      Note = OneDecimal(*O.Reached) + " LUFS, " + OneDecimal(std::fabs(Away)) + " LU " +
             (Away >= 0 ? "under" : "over") + " the target: ";
      Note += O.Kind == TKind::Held ? "the true peak would pass " + OneDecimal(FCeiling) + " dBTP"
                                    : "the steps of the samples are too coarse for it";
      break;
    }
    case TKind::NotDefined:
      Note = "loudness not defined (silence, or less than 0.4 s); the output keeps its level";
      break;
    case TKind::NotMeasurable: Note = "loudness cannot be measured for this layout; the output keeps its level"; break;
  }
  // Standard output is flushed first so that the note comes after anything already written there.
  Out.flush();
  Err << Program << ": " << Shown << ": " << Note << '\n';
}

TTargetFigures TLoudnessTarget::Figures() const {
  TTargetFigures F;
  F.Loudness = FLoudness;
  F.TruePeak = FCeiling;
  // The gain and the level reached are only filled in when the output ended with a measured
  // loudness.
  if (FOutcome && FOutcome->Reached) {
    F.GainDb = FOutcome->GainDb;
    F.Reached = FOutcome->Reached;
    F.HeldByTruePeak = FOutcome->Kind == TTargetOutcome::TKind::Held;
  }
  return F;
}
