// GainfluxApp: TGainfluxApp, the automatic gain control of the gainflux
// program, for 16-bit PCM files and, with --all-widths, for 8-, 24- and
// 32-bit integer PCM as well.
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
// 24 and 32 bits in packed frames goes through the same gain control, with
// the levels taken from that width's full scale. Any other data is read but
// not processed: its output holds the input's format and an empty data
// chunk, and a line on standard error says so.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "SonivexApp.h"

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
// stand, and the levels derived from the file's format.
struct TGainfluxState {
  int64_t ScanPos = 0;     // frame where the scan goes on
  int64_t Remaining = 0;   // frames from ScanPos to the end of the data
  int64_t WritePos = 0;    // first frame not yet written; the open window starts here
  int64_t Pending = 0;     // frames scanned since WritePos (the open window's length)
  int64_t WindowPeak = 0;  // largest sample magnitude in the open window
  int64_t PrevSample = 0;  // the sample scanned last, the zero-crossing reference
  int64_t Channels = 0;
  int64_t ClipLevel = 0;    // no stored sample reaches past it
  int64_t TargetLevel = 0;  // the gain rises while the amplified peak is below it
  int64_t MuteLevel = 0;    // a window whose peak is below it fades the gain
  int64_t SampleBytes = 0;  // bytes of a processed sample; 0 when the data is not processed
  TGainFigures Figures;     // the gains applied, for the report
};

class TGainfluxApp : public TSonivexApp {
 public:
  // Registers -r, -u, -d, -p, -h, -l, -m, -n and --all-widths after the
  // base switches.
  TGainfluxApp();
  ~TGainfluxApp() override;

  static constexpr TProgramIdentity kIdentity = {"gainflux", "wave file dynamic amplification utility."};

  // 16-bit samples are processed, and with AllWidths 8-, 24- and 32-bit
  // integer PCM; other data is ignored.
  TSampleUse SampleUse(const TWaveFormat& Format) const override;
  // Amplifies the open input into "<OutName>-damp.wav". Data that it leaves
  // unprocessed is reported on standard error once the output is complete.
  void ProcessWave(TWaveIO& Input, const std::string& FileName) override;
  // The length of "-damp.wav".
  size_t OutEndingLength() const override;
  // The gains applied to the file just processed.
  void ReportFigures(const TWaveFormat& Format, TToolFigures& Figures) const override;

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
  virtual void AllWidthsSwitch(TztConsoleApplication& Sender, const std::string& Name, bool IsLong);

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
  // Whether 8-, 24- and 32-bit integer samples are processed too.
  bool AllWidths() const { return FAllWidths; }
  void SetAllWidths(bool Value) { FAllWidths = Value; }

  // The gain in force, percent.
  int64_t AmpLevel() const { return FAmpLevel; }
  // The gain remembered over a quiet stretch; 0 when none is.
  int64_t SavedLevel() const { return FSavedLevel; }
  // Per-file values: the minimum window length in frames and the peak limit
  // as a sample value.
  int64_t StepFrames() const { return FStepFrames; }
  int64_t PeakLimit() const { return FPeakLimit; }
  const TGainfluxState& State() const { return FState; }

  // The steps of the per-file work, public so that they can be driven on
  // buffers directly.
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
  // Scans Frames frames of interleaved 16-bit samples; true when a window
  // closed in them (the gain is then already adjusted), false when all were
  // scanned. Does nothing for data that is not 16-bit.
  bool ScanChunk(const int16_t* Samples, int64_t Frames);
  // Sets the gain from the peak of the window that just closed.
  void AdjustGain();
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
  // Reads the open window's frames again, amplifies and writes them, and
  // moves the scan to the frame after them.
  void FlushWindow(TWaveIO& Input, TWaveWriter& Output);

 private:
  // The scan over Frames frames whose samples, counted over all channels,
  // Load(I) gives as TValue; Extremes(Count, Hi, Lo) widens Hi and Lo to
  // the extremes of the first Count of them.
  template <class TValue, class TLoad, class TExtremes>
  bool ScanValues(int64_t Frames, TLoad Load, TExtremes Extremes);
  // The values of Frames (at most one block) stored frames of a wide width
  // into Values; false when the data is of no such width.
  bool DecodeWide(const unsigned char* Stored, int32_t* Values, int64_t Frames);
  // Room for the values of the window's block Block (counted from
  // WritePos); the blocks from FKeptBlocks on share one.
  int32_t* BlockValues(int64_t Block);
  // ApplyGain on Count values of a wide width, into FWideGained.
  void ApplyGainValues(const int32_t* Values, int64_t Count);
  // FWideGained as Frames frames of the wide width, into Amplified.
  void EncodeWide(unsigned char* Amplified, int64_t Frames);
  // FlushWindow for a wide width.
  void FlushWide(TWaveIO& Input, TWaveWriter& Output);
  // ApplyGain sample by sample, for chunks in which a value may overload.
  void ApplyGainWithOverloads(int16_t* Samples, int64_t Count);
  // The overload of sample V at Position, amplified to Amplified with Gain:
  // writes a line per try and lowers Gain until the value fits; returns the
  // value to store.
  int64_t Overload(int64_t Position, int64_t V, int64_t Amplified, int64_t& Gain);
  // The line on standard error for a file whose samples are not processed.
  void ReportUnprocessed(const std::string& FileName, const TWaveFormat& Format);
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
  int64_t FPeakLimit = 0;
  bool FAllWidths = false;
  TGainfluxState FState;

  // Room for 128 frames of the current input (FSampleBytes bytes), kept as
  // 16-bit words so that 16-bit data is used where it was read.
  std::vector<int16_t> FSampleBuffer;
  int64_t FSampleBytes = 0;
  // Work space of ApplyGain: the amplified samples, and a tie flag per
  // sample plus 64 bytes of padding.
  std::vector<int16_t> FGainedSamples;
  std::vector<uint8_t> FTieFlags;
  // Samples of a wide width: the values of the kept blocks and of one more,
  // ApplyGain's results for a block, and the amplified frames (FSampleBytes
  // bytes).
  int64_t FKeptBlocks = 0;
  std::vector<int32_t> FWideValues;
  std::vector<int32_t> FWideGained;
  std::vector<unsigned char> FAmplified;
  // Overload lines not yet written, and the part of a line that the tries
  // of one sample share.
  std::string FOverloadText;
  std::string FOverloadPrefix;
};

// The program entry: gainflux with Args (the program word first), writing
// to Out and Err; returns the exit status.
int GainfluxMain(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err);
