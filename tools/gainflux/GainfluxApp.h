// SPDX-License-Identifier: Apache-2.0
// GainfluxApp: TGainfluxApp, the automatic gain control of the gainflux
// program, for 16-bit PCM files and, with --all-widths, for 8-, 24- and
// 32-bit integer PCM and 32- and 64-bit float samples as well.
//
// The sample data is scanned in windows that start at the first frame not yet
// written and end at the first frame, at least StepFrames frames in, in which
// the signal crosses zero. When a window closes, the gain (AmpLevel, percent)
// is set from the window's peak: it rises by AmpStepUp while the amplified
// peak is below the target level, falls by AmpStepDn while it is above the
// peak limit or while the window is below the muting level, and is cut back
// until the peak stays below the clip level (99 % of full scale); VolMin and
// VolMax bound it last. Then the window is read again, amplified and written
// to "<OutName>-damp.wav". Levels are percent of the largest positive sample.
//
// 16-bit samples are always processed. With --all-widths, integer PCM of 8,
// 24 and 32 bits and float samples of 32 and 64 bits, in packed frames, go
// through the same gain control, with the levels taken from that width's
// full scale (1.0 for floats, whose levels and amplified samples are not
// rounded to steps). Any other data is read but not processed: its output
// holds the input's format and an empty data chunk, and the width policy
// of the tool base says so on standard error.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "SonivexApp.h"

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

  // The smallest and largest gain in force in each slice of SliceFrames
  // frames (--html), where SliceFrames was set; -1 where none was.
  int64_t SliceFrames = 0;
  std::vector<int64_t> SliceMin, SliceMax;

  // Keeps the gains per slice of SliceFramesOf(Frames, Rate) frames.
  void KeepSlices(int64_t TotalFrames, uint32_t Rate) {
    SliceFrames = SliceFramesOf(TotalFrames, Rate);
    const size_t Count = SliceFrames > 0 ? static_cast<size_t>((TotalFrames + SliceFrames - 1) / SliceFrames) : 0;
    SliceMin.assign(Count, -1);
    SliceMax.assign(Count, -1);
  }

  // A window of Frames frames written with Gain in force when it began.
  void AddWindow(int64_t Gain, int64_t WindowFrames) {
    Note(Gain);
    NoteSlices(Gain, Frames, Frames + WindowFrames);
    ++Windows;
    GainFrames += static_cast<long double>(Gain) * static_cast<long double>(WindowFrames);
    Frames += WindowFrames;
  }
  // A sample that overloaded; GainAfter is the gain it left in force.
  void AddOverload(int64_t GainAfter) {
    Note(GainAfter);
    NoteSlices(GainAfter, Frames, Frames + 1);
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
  // Gain was in force from frame Begin up to End.
  void NoteSlices(int64_t Gain, int64_t Begin, int64_t End) {
    if (SliceFrames <= 0 || End <= Begin) return;
    const size_t Last = std::min(static_cast<size_t>((End - 1) / SliceFrames) + 1, SliceMin.size());
    for (size_t S = static_cast<size_t>(Begin / SliceFrames); S < Last; ++S) {
      if (SliceMin[S] < 0 || Gain < SliceMin[S]) SliceMin[S] = Gain;
      if (Gain > SliceMax[S]) SliceMax[S] = Gain;
    }
  }
};

// Round(V / 100 * Gain) with the division first and the product in extended
// precision, ties to even, computed with integer arithmetic. On an exact tie
// (V * Gain = 50 mod 100) the side the extended product falls on follows
// from the rounding error of V / 100. Valid while |V * Gain| stays below
// 2^62, which holds for every sample of up to 32 bits at every gain up to
// 100000.
int64_t AmplifySample(int64_t V, int64_t Gain);

// The same value through the extended-precision formula alone.
int64_t AmplifyExtended(int64_t V, int64_t Gain);

// The clip guard: lowers Level by StepDn (never below 0) until
// |AmplifyExtended(Peak, Level)| < ClipLevel and returns the result. Peak is
// a magnitude (>= 0) and ClipLevel > 0. Finds the step count by bisection,
// so a huge Level with a tiny step costs a few dozen evaluations.
int64_t ClipGuard(int64_t Peak, int64_t Level, int64_t StepDn, int64_t ClipLevel);


// The state of one file's gain control: where the scan and the writing
// stand, and the levels derived from the file's format. Sample values and
// levels are held in extended precision, which holds every integer sample
// exactly.
struct TGainfluxState {
  int64_t ScanPos = 0;           // frame where the scan goes on
  int64_t Remaining = 0;         // frames from ScanPos to the end of the data
  int64_t WritePos = 0;          // first frame not yet written; the open window starts here
  int64_t Pending = 0;           // frames scanned since WritePos (the open window's length)
  long double WindowPeak = 0;    // largest sample magnitude in the open window
  long double PrevSample = 0;    // the sample scanned last, the zero-crossing reference
  int64_t Channels = 0;
  long double ClipLevel = 0;     // no stored sample reaches past it
  long double TargetLevel = 0;   // the gain rises while the amplified peak is below it
  long double MuteLevel = 0;     // a window whose peak is below it fades the gain
  TSampleForm Form;              // the form processed; Bytes 0 when the data is not processed
  TGainFigures Figures;          // the gains applied, for the report
  // Float samples far beyond full scale are taken at 2^-FloatShift of
  // their value, so that a gain of whole percent can bring them down.
  int FloatShift = 0;
  long double FilePeak = 0;      // the largest window peak of the file
};

template <class TLane>
struct TGainLane;

class TGainfluxApp : public TSonivexApp {
 public:
  // Registers -r, -u, -d, -p, -h, -l, -m, -n and --all-widths after the
  // base switches.
  TGainfluxApp();
  ~TGainfluxApp() override;

  static constexpr TProgramIdentity kIdentity = {"gainflux", "wave file dynamic amplification utility."};

  // Amplifies the open input into "<OutName>-damp.wav"; data of a form that
  // the width policy leaves gives an output without samples.
  void ProcessWave(TWaveIO& Input, const std::string& FileName) override;
  // After ProcessWave: one line on standard error when a file that is not
  // silent came out silent.
  void WriteQuietNote(const std::string& FileName);
  // The length of "-damp.wav".
  size_t OutEndingLength() const override;
  // The gains applied to the file just processed.
  void ReportFigures(const TWaveFormat& Format, TToolFigures& Figures) override;
  const TToolPage* ToolPage() const override;

  // Switch handlers: each parses and range-checks its value against the
  // settings in force when it is dispatched; a bad value ends the program.
  virtual void RateSwitch(TztConsoleApplication& Sender, const std::string& Name, bool IsLong,
                          const std::string& Value);
  virtual void UpSwitch(TztConsoleApplication& Sender, const std::string& Name, bool IsLong,
                        const std::string& Value);
  virtual void DownSwitch(TztConsoleApplication& Sender, const std::string& Name, bool IsLong,
                          const std::string& Value);
  virtual void PeakSwitch(TztConsoleApplication& Sender, const std::string& Name, bool IsLong,
                          const std::string& Value);
  virtual void HighSwitch(TztConsoleApplication& Sender, const std::string& Name, bool IsLong,
                          const std::string& Value);
  virtual void LowSwitch(TztConsoleApplication& Sender, const std::string& Name, bool IsLong,
                         const std::string& Value);
  virtual void MaxSwitch(TztConsoleApplication& Sender, const std::string& Name, bool IsLong,
                         const std::string& Value);
  virtual void MinSwitch(TztConsoleApplication& Sender, const std::string& Name, bool IsLong,
                         const std::string& Value);

  // Settings: steps in percentage points, gains in percent, levels in
  // percent of full scale, AmpRate in seconds.
  int64_t AmpStepDn() const { return FAmpStepDn; }
  void SetAmpStepDn(int64_t Value) { FAmpStepDn = Value; }
  int64_t AmpStepUp() const { return FAmpStepUp; }
  void SetAmpStepUp(int64_t Value) { FAmpStepUp = Value; }
  int64_t VolMin() const { return FVolMin; }
  void SetVolMin(int64_t Value) { FVolMin = Value; }
  int64_t VolMax() const { return FVolMax; }
  void SetVolMax(int64_t Value) { FVolMax = Value; }
  double AmpRate() const { return FAmpRate; }
  void SetAmpRate(double Value) { FAmpRate = Value; }
  double AmpHigh() const { return FAmpHigh; }
  void SetAmpHigh(double Value) { FAmpHigh = Value; }
  double AmpLow() const { return FAmpLow; }
  void SetAmpLow(double Value) { FAmpLow = Value; }
  double AmpPeak() const { return FAmpPeak; }

  // The gain in force, percent.
  int64_t AmpLevel() const { return FAmpLevel; }
  // The gain remembered over a quiet stretch; 0 when none is.
  int64_t SavedLevel() const { return FSavedLevel; }
  // Per-file values: the minimum window length in frames and the peak limit
  // as a sample value.
  int64_t StepFrames() const { return FStepFrames; }
  long double PeakLimit() const { return FPeakLimit; }
  const TGainfluxState& State() const { return FState; }

  // The steps of the per-file work, public so that they can be driven on
  // buffers directly; the per-width steps are private (TGainfluxTestPeer).
  //
  // Raises the target level to the muting level and then the peak limit to
  // the target level where they lie below; the change stays for later files.
  void AdjustSettings();
  // Starts a file of Format: clears the scan state, notes whether its
  // samples are processed (SampleUse), sizes the sample buffer for 128
  // frames, derives the per-file levels and sets the gain to 100 with
  // nothing remembered. Throws "invalid sample bit size" for widths above 64
  // bits.
  void BeginFile(const TWaveFormat& Format);
  // Sets the gain from the peak of the window that just closed.
  void AdjustGain();
  // Reads the open window's frames again, amplifies and writes them, and
  // moves the scan to the frame after them.
  void FlushWindow(TWaveIO& Input, TWaveWriter& Output);

 private:
  // The tests drive the per-width steps below on buffers of their own.
  friend struct TGainfluxTestPeer;

  // Scans Frames frames of interleaved 16-bit samples; true when a window
  // closed in them (the gain is then already adjusted), false when all were
  // scanned. Does nothing for data that is not 16-bit.
  bool ScanChunk(const int16_t* Samples, int64_t Frames);
  // Multiplies Frames frames in place by the gain; a sample that would
  // reach the clip level writes an "Overload" line and lowers the gain.
  // The first frame is the one at WritePos. Does nothing for data that is
  // not 16-bit.
  void ApplyGain(int16_t* Samples, int64_t Frames);
  // ScanChunk and ApplyGain for 8-, 24- and 32-bit data being processed,
  // on at most one block (128 frames) as stored in the file; they do
  // nothing for other data. ApplyGainWide writes the amplified frames to
  // Amplified, in the same layout.
  bool ScanWide(const unsigned char* Stored, int64_t Frames);
  void ApplyGainWide(const unsigned char* Stored, unsigned char* Amplified, int64_t Frames);

  // The pieces of the gain control, written once for every lane type
  // (TGainLane in the .cpp), or for every form's lane traits TLanes
  // (SampleForm.h), which VisitSampleForm picks.
  //
  // The scan over Frames frames of Values.
  template <class TLane>
  bool ScanLanes(const TLane* Values, int64_t Frames);
  // Where the lanes of the window's block Block (counted from WritePos) are
  // kept; the blocks from FKeptBlocks on share one place.
  template <class TLane>
  TLane* LaneSlot(int64_t Block);
  // Reads Frames frames from frame Frame on and returns their lanes, those
  // of the window's block Block.
  template <class TLanes>
  const typename TLanes::TLane* ReadLanes(TWaveIO& Input, int64_t Frame, int64_t Frames, int64_t Block);
  // Count values amplified by the gain, in work space of their own, which
  // is returned; a value that would reach the clip level writes an
  // "Overload" line and lowers the gain.
  template <class TLane>
  TLane* ApplyLanes(const TLane* Values, int64_t Count);
  // The same into Gained, Count lanes anywhere but in the work space.
  template <class TLane>
  void ApplyLanes(const TLane* Values, int64_t Count, TLane* Gained);
  // Notes that the lanes of the window's block Block were just read or
  // decoded into their slot, so that FlushWindow need not read them again.
  void NoteKept(int64_t Block);
  // The clip level in the values of TLane.
  template <class TLane>
  typename TGainLane<TLane>::TValue ClipOf() const;
  // The same, sample by sample, for blocks in which a value may overload.
  template <class TLane>
  void ApplyEach(const TLane* Values, TLane* Gained, int64_t Count);
  // The overload of sample V at Position, amplified to Amplified with Gain:
  // writes a line per try and lowers Gain until the value fits; returns the
  // value to store.
  template <class TLane>
  typename TGainLane<TLane>::TValue Overload(int64_t Position, typename TGainLane<TLane>::TValue V,
                                             typename TGainLane<TLane>::TValue Amplified, int64_t& Gain);
  // FlushWindow and the whole scan of a file, in the lanes of TLanes.
  template <class TLanes>
  void FlushLanes(TWaveIO& Input, TWaveWriter& Output);
  template <class TLanes>
  void ScanAndFlush(TWaveIO& Input, TWaveWriter& Output);
  // Writes the collected overload lines to standard output.
  void FlushOverloads();

  int64_t FAmpStepDn = 1;
  int64_t FVolMin = 0;
  int64_t FStepFrames = 0;
  int64_t FAmpStepUp = 5;
  int64_t FAmpLevel = 100;
  int64_t FSavedLevel = 0;
  int64_t FVolMax = 10000;
  double FAmpRate = 0.01;
  double FAmpHigh = 90;
  double FAmpLow = 1;
  double FAmpPeak = 95;
  long double FPeakLimit = 0;
  TGainfluxState FState;
  // FState.ClipLevel as an integer sample, converted once per file rather
  // than for every block.
  int64_t FClipValue = 0;

  // Room for 128 frames of the current input (FSampleBytes bytes); 16-bit
  // samples are read into their lanes instead.
  TByteBuffer FSampleBuffer;
  int64_t FSampleBytes = 0;
  // The lanes of the samples: those of the kept blocks and of one more.
  int64_t FKeptBlocks = 0;
  // The window's first blocks whose lanes the scan left in their slots
  // (FlushWindow reads the others again).
  int64_t FKeptFilled = 0;
  TByteBuffer FLanes;
  // Work space of ApplyLanes: the amplified lanes, a flag per sample plus
  // 64 bytes of padding, and the amplified frames of decoded lanes
  // (FSampleBytes bytes).
  TByteBuffer FGained;
  std::vector<uint8_t> FTieFlags;
  TByteBuffer FAmplified;
  TByteBuffer FScaled;  // float lanes at 2^-FloatShift, for writing
  // Overload lines not yet written, and the part of a line that the tries
  // of one sample share.
  std::string FOverloadText;
  std::string FOverloadPrefix;
};

// The program entry: gainflux with Args (the program word first), writing
// to Out and Err; returns the exit status.
int GainfluxMain(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err);
