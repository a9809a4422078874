// SPDX-License-Identifier: Apache-2.0
// ClarifonApp: TClarifonApp, the tool class of clarifon. For every channel of
// a 16-bit file (and with --all-widths of 8-, 24- and 32-bit integer PCM and
// 32- and 64-bit float samples, in packed frames) it measures the peak level
// and a silence level (the amplitude of the quietest detection window) on
// each side of zero, then writes "<OutName>-enh.wav", in which samples no
// louder than the silence level become 0 and the others are moved toward
// zero by that level and scaled so that every channel's peaks reach one
// common target. Float samples have full scale 1.0, and their levels and
// mapped samples are not rounded to steps. Files of other sample widths are
// copied unchanged, and the width policy of the tool base says so.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "SonivexApp.h"
#include "WaveReader.h"
#include "WaveWriter.h"

// clarifon: the gate and make-up gain of one channel, in the sample values
// of the input (integers as stored, 8-bit samples with 0 at 128; floats as
// stored). Samples from SilenceNeg to SilencePos are gated to 0.
struct TGateFigures {
  double SilencePos = 0;
  double SilenceNeg = 0;
  double GainPos = 0;  // factor for gated samples >= 0
  double GainNeg = 0;  // factor for gated samples < 0
};

// Level statistics of one channel. Levels are sample values of TValue:
// signed 64-bit for integer samples, extended-precision reals in full scale
// (1.0) for float samples. Counts are signed 64-bit; "positive" means >= 0
// throughout.
template <class TValue>
struct TChannelStatOf {
  TValue PeakPos = 0;      // largest sample >= 0
  TValue FloorPos = 0;     // smallest sample >= 0 (starts at full scale)
  TValue PeakNeg = 0;      // most negative sample
  TValue FloorNeg = 0;     // negative sample nearest zero (starts at the most negative sample)
  int64_t EventCount = 0;  // half-wave ends seen
  TValue SilencePos = 0;   // quietest closed window, positive side (starts at full scale)
  TValue SilenceNeg = 0;   // quietest closed window, negative side (starts at the most negative sample)
  double GainPos = 0;      // factor for gated samples >= 0
  double GainNeg = 0;      // factor for gated samples < 0
  TValue LastSample = 0;   // the previous sample
  int64_t WindowLen = 0;   // samples since the last window closed
  TValue WindowPos = 0;    // highest half-wave peak of the open window
  TValue WindowNeg = 0;    // deepest half-wave trough of the open window
  TValue HalfPos = 0;      // highest sample of the open half-wave
  TValue HalfNeg = 0;      // deepest sample of the open half-wave
};

using TChannelStat = TChannelStatOf<int64_t>;
using TFloatChannelStat = TChannelStatOf<long double>;

// One element per channel of the file being processed.
using TWaveStat = std::vector<TChannelStat>;
using TFloatWaveStat = std::vector<TFloatChannelStat>;

class TClarifonApp : public TSonivexApp {
 public:
  // Registers -r/--rate, -s/--silence, -p/--peak and --all-widths after the
  // base switches.
  TClarifonApp();
  ~TClarifonApp() override;

  static constexpr TProgramIdentity kIdentity = {"clarifon", "wave file enhancement utility."};

  // Enhances the open input into "<OutName>-enh.wav": analysis pass,
  // statistics (verbose), mapping pass; data of a form that the width
  // policy leaves is copied.
  void ProcessWave(TWaveIO& Input, const std::string& FileName) override;
  // The length of "-enh.wav".
  size_t OutEndingLength() const override;
  // The analysis passes and the mapping pass each read the input.
  int InputPasses() const override { return 2; }
  // Per channel of the file just processed, when its samples were: the
  // silence levels that gated it and the make-up gains.
  void ReportFigures(const TWaveFormat& Format, TToolFigures& Figures) override;
  const TToolPage* ToolPage() const override;

  // Switch handlers. Values outside their range end the program as invalid
  // argument usage. -s also marks the silence level as given.
  virtual void RateSwitch(TztConsoleApplication& Sender, const std::string& Name, bool IsLong,
                          const std::string& Value);
  virtual void SilenceSwitch(TztConsoleApplication& Sender, const std::string& Name, bool IsLong,
                             const std::string& Value);
  virtual void PeakSwitch(TztConsoleApplication& Sender, const std::string& Name, bool IsLong,
                          const std::string& Value);

  // Minimum detection window length in seconds (default 0.02).
  double DetectRate() const { return FDetectRate; }
  void SetDetectRate(double Value) { FDetectRate = Value; }
  // Silence level in percent of MaxSample; used only when SilenceGiven.
  double Subtract() const { return FSubtract; }
  void SetSubtract(double Value) { FSubtract = Value; }
  bool SilenceGiven() const { return FSilenceGiven; }
  // Bytes of a sample of Format as the steps process it: 2 for 16-bit data,
  // 1, 3 or 4 for the other integer widths and 4 or 8 for floats with
  // --all-widths, 0 for data that is copied.
  int64_t ProcessedBytes(const TWaveFormat& Format) const;
  // The settings converted for the current file by ConvertSettings.
  int64_t WindowFrames() const { return FWindowFrames; }
  // Sample values: whole ones for integer samples, reals in full scale for
  // float samples.
  long double SilenceValue() const { return FSilenceValue; }
  long double PeakValue() const { return FPeakValue; }

  // The steps of ProcessFile, callable on their own. Chunks are whole frames
  // of Format exactly as stored; only the data that ProcessedBytes names is
  // analysed or mapped, and its frames must be Format.Channels samples of
  // that many bytes.

  // Converts the percent and second settings to sample values and a frame
  // count for a file of Format.
  void ConvertSettings(const TWaveFormat& Format);
  // One record per channel, with the initial values for Format's sample
  // width; throws for more than 64 bits per sample. For float samples the
  // levels start at full scale, 1.0 and -1.0.
  static TWaveStat NewWaveStat(const TWaveFormat& Format);
  static TFloatWaveStat NewFloatWaveStat(const TWaveFormat& Format);
  // Takes Frames frames into the peaks and silence levels of Stat. Float
  // samples that are not numbers count as 0.
  void AnalyseChunk(const TWaveFormat& Format, const unsigned char* Buffer, int64_t Frames, TWaveStat& Stat) const;
  void AnalyseChunk(const TWaveFormat& Format, const unsigned char* Buffer, int64_t Frames,
                    TFloatWaveStat& Stat) const;
  // Sets the common target, the given silence level (if any) and the gains.
  void ComputeGains(TWaveStat& Stat) const;
  void ComputeGains(TFloatWaveStat& Stat) const;
  // Derives the per-channel sample maps from the gains of Stat; must run
  // after ComputeGains and before MapChunk.
  void PrepareMapping(const TWaveFormat& Format, const TWaveStat& Stat);
  // Replaces every sample of Frames frames by its gated and scaled value;
  // for widths other than 16 bits a value above MaxSample is stored as
  // MaxSample, and float values are held within full scale (1.0). Float
  // samples that are not numbers are written as 0, and counted in the width
  // policy.
  void MapChunk(const TWaveFormat& Format, unsigned char* Buffer, int64_t Frames, const TWaveStat& Stat) const;
  void MapChunk(const TWaveFormat& Format, unsigned char* Buffer, int64_t Frames, const TFloatWaveStat& Stat) const;
  // The same, from Source into Target (the whole frames, data that is not
  // processed copied as it is); the two may be the same place.
  void MapChunk(const TWaveFormat& Format, const unsigned char* Source, unsigned char* Target, int64_t Frames,
                const TWaveStat& Stat) const;
  void MapChunk(const TWaveFormat& Format, const unsigned char* Source, unsigned char* Target, int64_t Frames,
                const TFloatWaveStat& Stat) const;

 private:
  // The passes of ProcessWave, on statistics of TStat.
  template <class TStat>
  void Enhance(TWaveIO& Input, const std::string& FileName, std::vector<TStat> Stat);
  template <class TStat>
  void ComputeGainsOf(std::vector<TStat>& Stat) const;
  // AnalyseChunk and MapChunk in place for the forms whose levels are held
  // in records of TStat; data of other forms is left as it is.
  template <class TStat>
  void AnalyseChunkOf(const TWaveFormat& Format, const unsigned char* Buffer, int64_t Frames,
                      std::vector<TStat>& Stat) const;
  template <class TStat>
  void MapChunkOf(const TWaveFormat& Format, unsigned char* Buffer, int64_t Frames,
                  const std::vector<TStat>& Stat) const;
  // MapChunk in place of 16-bit samples: through the channels' tables where
  // PrepareMapping made them, else sample by sample.
  void MapWords(const TWaveFormat& Format, unsigned char* Buffer, int64_t Frames, const TWaveStat& Stat) const;

  double FDetectRate = 0.02;
  double FSubtract = 0;
  double FPeakLevel = 0;
  int64_t FWindowFrames = 0;
  long double FSilenceValue = 0;
  long double FPeakValue = 0;
  bool FSilenceGiven = false;
  // 65536 mapped values per channel, indexed by the sample's 16-bit pattern;
  // empty when samples are mapped one by one instead.
  std::vector<int16_t> FMapTables;
  // The gates of the file processed last, for the report.
  std::vector<TGateFigures> FFileGates;
};

// The program entry: clarifon with Args (the program word first), writing
// to Out and Err; returns the exit status.
int ClarifonMain(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err);
