// SPDX-License-Identifier: Apache-2.0
#include "Measure.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "SampleCodec.h"
#include "WaveReader.h"

namespace {

// Bytes read at a time.
constexpr int64_t kReadBytes = 256 << 10;

// The byte widths Scan is instantiated for. Any other width makes Measurable return false.
bool IntegerBytes(int64_t Bytes) { return Bytes == 1 || Bytes == 2 || Bytes == 3 || Bytes == 4 || Bytes == 8; }

// Only IEEE float of 32 or 64 bits counts as float. A float tag with another width is not
// measurable.
bool FloatSamples(const TWaveFormat& Format) {
  return Format.FormatTag == kFormatFloat && (Format.BitsPerSample == 32 || Format.BitsPerSample == 64);
}

// The sample at P as a number in full scale 1, and as stored.
template <int Bytes, bool Float>
struct TLoad {
  // Float bytes are assembled little-endian one byte at a time, so the result does not depend on
  // the host's byte order, and then reinterpreted with bit_cast.
  static double Stored(const unsigned char* P) {
    if constexpr (Float && Bytes == 4) {
      uint32_t U = 0;
      for (int I = 0; I < 4; ++I) U |= uint32_t{P[I]} << (8 * I);
      return std::bit_cast<float>(U);
    } else if constexpr (Float) {
      uint64_t U = 0;
      for (int I = 0; I < 8; ++I) U |= uint64_t{P[I]} << (8 * I);
      return std::bit_cast<double>(U);
    } else {
      return static_cast<double>(samplecodec::LoadSample<Bytes>(P));
    }
  }
};

// Running totals of one channel across blocks. PeakMagnitude and Peak are in stored units; Sum and
// Squares are in full scale 1.
struct TTotals {
  double PeakMagnitude = 0;
  double Peak = 0;  // as stored
  long double Sum = 0;
  long double Squares = 0;
  int64_t FullScale = 0;
  int64_t InBand = 0;
};

// Decodes Frames frames at Stored into X (full scale 1) and adds them to
// the totals of each channel.
template <int Bytes, bool Float>
void Scan(const unsigned char* Stored, int64_t Frames, size_t Channels, double Scale, double FullHigh,
          const std::vector<TValueBand>& Bands, double* X, std::vector<TTotals>& Totals) {
  for (size_t C = 0; C < Channels; ++C) {
    TTotals& T = Totals[C];
    const bool Band = C < Bands.size();
    const double Low = Band ? Bands[C].Low : 0, High = Band ? Bands[C].High : 0;
    // P starts at this channel's sample within the first frame and advances a whole frame
    // (Channels * Bytes) per step. Out follows the same interleaved layout in X.
    const unsigned char* P = Stored + C * Bytes;
    double* Out = X + C;
    // Sums are kept in double within one block and only then added to the long double totals,
    // which limits rounding across many blocks.
    double Sum = 0, Squares = 0, Magnitude = T.PeakMagnitude, Peak = T.Peak;
    int64_t Full = 0, InBand = 0;
    for (int64_t J = 0; J < Frames; ++J, P += Channels * Bytes, Out += Channels) {
      double V = TLoad<Bytes, Float>::Stored(P);
      // Float samples that are no number are measured as silence.
      if constexpr (Float)
        if (!std::isfinite(V)) V = 0;
      const double Y = V * Scale;
      *Out = Y;
      Sum += Y;
      Squares += Y * Y;
      const double M = std::fabs(V);
      // Strict comparison keeps the first sample of the largest magnitude. A later sample of equal
      // magnitude and opposite sign does not replace it.
      if (M > Magnitude) {
        Magnitude = M;
        Peak = V;
      }
      // FullHigh is the top of the range and -1 the bottom, both in full scale 1, so both ends of
      // the integer range count.
      if (Y >= FullHigh || Y <= -1) ++Full;
      // The band is compared on stored values (V), as TValueBand is given.
      if (Band && V >= Low && V <= High) ++InBand;
    }
    T.Sum += Sum;
    T.Squares += Squares;
    T.PeakMagnitude = Magnitude;
    T.Peak = Peak;
    T.FullScale += Full;
    T.InBand += InBand;
  }
}

using TScan = void (*)(const unsigned char*, int64_t, size_t, double, double, const std::vector<TValueBand>&, double*,
                       std::vector<TTotals>&);

// Float is checked first, because 32-bit float and 32-bit integer share 4 bytes. The default
// covers 8 bytes, the only other width Measurable admits.
TScan ScanFor(const TWaveFormat& Format) {
  if (FloatSamples(Format)) return Format.BitsPerSample == 32 ? Scan<4, true> : Scan<8, true>;
  switch (Format.SampleBytes()) {
    case 1:
      return Scan<1, false>;
    case 2:
      return Scan<2, false>;
    case 3:
      return Scan<3, false>;
    case 4:
      return Scan<4, false>;
    default:
      return Scan<8, false>;
  }
}

// Amplitude ratio to decibels, e.g. 0.5 gives about -6.02.
double Db(double Ratio) { return 20 * std::log10(Ratio); }

// Adds Frames decoded frames X (full scale 1), the first of them frame
// First of the recording, to the slices. The band is compared on the
// decoded values: scaling by a power of two keeps every comparison as it
// is on the stored ones.
void AddSlices(const double* X, int64_t First, int64_t Frames, size_t Channels, double Scale,
               const std::vector<TValueBand>& Bands, TSliceLevels& S) {
  for (int64_t J = 0; J < Frames;) {
    // The slice index comes from the absolute frame number. For example, with SliceFrames 1000,
    // First 2500 and Frames 1200, frames 0..499 go to slice 2, then End becomes 1200 for slice 3.
    const size_t Slice = static_cast<size_t>((First + J) / S.SliceFrames);
    const int64_t End = std::min(Frames, (static_cast<int64_t>(Slice) + 1) * S.SliceFrames - First);
    for (size_t C = 0; C < Channels; ++C) {
      double Peak = S.Peak[C][Slice];
      int64_t InBand = 0;
      const bool Band = C < Bands.size();
      // The band limits are scaled to full scale 1, because X holds decoded values.
      const double Low = Band ? Bands[C].Low * Scale : 0, High = Band ? Bands[C].High * Scale : 0;
      for (int64_t K = J; K < End; ++K) {
        const double Y = X[static_cast<size_t>(K) * Channels + C];
        Peak = std::max(Peak, std::fabs(Y));
        if (Band && Y >= Low && Y <= High) ++InBand;
      }
      // The slice peak is stored as float in full scale 1. It builds on any peak from an earlier
      // block that shared this slice.
      S.Peak[C][Slice] = static_cast<float>(Peak);
      if (Band) S.InBand[C][Slice] += InBand;
    }
    J = End;
  }
}

}  // namespace

// Only PCM whose bytes per sample is 1, 2, 3, 4 or 8, or float of 32 or 64 bits, with at least one
// channel and a nonzero rate, is measurable.
bool Measurable(const TWaveFormat& Format) {
  if (Format.Channels == 0 || Format.SamplesPerSec == 0 || !Format.FramesAddressable(TSampleUse::Processed))
    return false;
  if (Format.FormatTag == kFormatPcm) return Format.BitsPerSample > 0 && IntegerBytes(Format.SampleBytes());
  return FloatSamples(Format);
}

// Reads every whole frame once, in blocks, from position 0. Each block is decoded into X, which
// the slice levels and the loudness meter then read. The per-channel totals turn into levels only
// after the last block.
TWaveLevels Measure(TWaveIO& Wave, const std::vector<TValueBand>& Bands, const std::vector<double>& Weights,
                    int64_t SliceFrames) {
  const TWaveFormat& Format = Wave.Format();
  const size_t Channels = Format.Channels;
  const int64_t Align = Format.BlockAlign;
  TWaveLevels L;
  L.Float = FloatSamples(Format);
  // Integer samples have their full scale at the top of their bytes: a
  // width that does not fill them is stored in the high bits.
  const int64_t Bytes = Format.SampleBytes();
  // Integer full scale is 2^(8*Bytes-1). For 16-bit this is 32768, so a stored -32768 decodes to
  // -1.
  const double FullValue = L.Float ? 1.0 : std::ldexp(1.0, static_cast<int>(8 * Bytes - 1));
  const double Scale = 1 / FullValue;
  // The count of low bits left free, e.g. 20 bits in 3 bytes leaves 4.
  const int Unused = L.Float ? 0 : static_cast<int>(8 * Bytes - Format.BitsPerSample);
  // The largest value of BitsPerSample bits, shifted into the high bits as it is stored, then
  // scaled.
  const double FullHigh =
      L.Float ? 1.0 : std::ldexp(static_cast<double>(MaxSample(Format.BitsPerSample)), Unused) * Scale;
  const TScan ScanBlock = ScanFor(Format);

  TLoudnessMeter Meter(Format.Channels, Format.SamplesPerSec, Weights);
  std::vector<TTotals> Totals(Channels);
  // Frames per read are about 256 KiB worth, e.g. 65536 for 16-bit stereo (Align 4), but never
  // fewer than one.
  const int64_t BlockFrames = std::max<int64_t>(kReadBytes / Align, 1);
  std::vector<double> X(static_cast<size_t>(BlockFrames) * Channels);
  // A trailing partial frame is ignored, and an empty or negative data size gives 0 frames.
  const int64_t Frames = Wave.DataSize() > 0 ? Wave.DataSize() / Align : 0;
  if (SliceFrames > 0 && Frames > 0) {
    // Ceiling division, e.g. 2500 frames in slices of 1000 gives 3 slices, the last one shorter.
    const size_t Count = static_cast<size_t>((Frames + SliceFrames - 1) / SliceFrames);
    L.Slices.SliceFrames = SliceFrames;
    L.Slices.Peak.assign(Channels, std::vector<float>(Count, 0.0f));
    // InBand rows exist only for channels that have a band.
    L.Slices.InBand.assign(std::min(Bands.size(), Channels), std::vector<int64_t>(Count, 0));
  }
  Wave.SetPosition(0);
  for (int64_t Done = 0; Done < Frames;) {
    const int64_t N = std::min(BlockFrames, Frames - Done);
    // N * Align is at most kReadBytes unless one frame is larger, so the cast fits for such sizes.
    const unsigned char* Block = Wave.ReadWaveView(static_cast<int32_t>(N * Align));
    // Scan must run first: AddSlices and Meter read the X it fills, and X is overwritten by each
    // block.
    ScanBlock(Block, N, Channels, Scale, FullHigh, Bands, X.data(), Totals);
    if (L.Slices.SliceFrames > 0) AddSlices(X.data(), Done, N, Channels, Scale, Bands, L.Slices);
    Meter.Add(X.data(), static_cast<size_t>(N));
    Done += N;
  }

  L.Frames = Frames;
  L.Loudness = Meter.Result();
  for (const TTotals& T : Totals) {
    TChannelLevels C;
    C.Peak = T.Peak;
    // PeakDbfs is relative to full scale, e.g. 16-bit magnitude 16384 gives 0.5 and about -6.02
    // dBFS. Silence leaves it unset.
    if (T.PeakMagnitude > 0) C.PeakDbfs = Db(T.PeakMagnitude * Scale);
    if (Frames > 0) {
      const long double Count = static_cast<long double>(Frames);
      // Mean square in full scale 1. RMS in dB is 10*log10 of it, the same as 20*log10 of the RMS.
      const double MeanSquare = static_cast<double>(T.Squares / Count);
      if (MeanSquare > 0) C.RmsDbfs = 10 * std::log10(MeanSquare);
      // The mean sample in full scale 1. It is set whenever there are frames.
      C.DcOffset = static_cast<double>(T.Sum / Count);
    }
    C.FullScale = T.FullScale;
    C.InBand = T.InBand;
    L.Channels.push_back(C);
  }
  return L;
}
