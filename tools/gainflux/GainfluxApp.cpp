#include "GainfluxApp.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "WaveFiles.h"

namespace {

// The texts users see, exactly as printed.
constexpr std::string_view kRateHelp = "dynamic amp rate of change, [0+] default ";
constexpr std::string_view kUpHelp = "speed of volume increase, [1+] default ";
constexpr std::string_view kDownHelp = "speed of volume reduction, [1+] default ";
constexpr std::string_view kPeakHelp = "target peak volume percentage, [high..100] default ";
constexpr std::string_view kHighHelp = "target volume percentage, [low..100] default ";
constexpr std::string_view kLowHelp = "volume muting percentage, [0..high] default ";
constexpr std::string_view kMaxHelp = "maximum amount of amplification, [min..100000] ";
constexpr std::string_view kMinHelp = "minimum amount of amplification, [0..max] ";
constexpr std::string_view kSecondsUnit = "s";
constexpr std::string_view kCorrupt = " -- Corrupt";
constexpr std::string_view kOutEnding = "-damp.wav";
constexpr std::string_view kOverload = "Overload ";
constexpr std::string_view kFailurePrefix = "FileName: ";
constexpr std::string_view kFailureSuffix = " is not a wave file.";

// Bounds of the settings that do not depend on other settings.
constexpr double kMaxRate = 2147483647;
constexpr int64_t kMaxStep = 2147483647;
constexpr int64_t kMaxGain = 100000;

// Frames per block: the data is read and written in blocks of this many.
constexpr int64_t kBlockFrames = 128;

// The program-level sample buffer: room for kBlockFrames frames of the
// current input (SampleBytes bytes), kept as 16-bit words so that 16-bit
// data is used where it was read.
std::vector<int16_t> SampleBuffer;
int64_t SampleBytes = 0;

// Sample data is little-endian; on a big-endian host the words are turned
// after reading and back before writing.
void SwapWords(int16_t* Words, int64_t Count) {
  if constexpr (std::endian::native == std::endian::big) {
    for (int64_t I = 0; I < Count; ++I) {
      const auto W = static_cast<uint16_t>(Words[I]);
      Words[I] = static_cast<int16_t>(static_cast<uint16_t>((W >> 8) | (W << 8)));
    }
  } else {
    (void)Words;
    (void)Count;
  }
}

// The integer form of Round(V / 100 * Gain). Away from a tie the extended
// product differs from the exact quotient Q / 100 by far less than the 0.01
// that separates Q / 100 from the nearest half, so rounding the exact
// quotient gives the same integer. On a tie the binary value of V / 100
// decides the direction, so the formula itself is used there.
inline int64_t AmplifyFast(int64_t V, int64_t Gain) {
  const int64_t Q = V * Gain;
  const int64_t D = Q / 100;
  const int64_t R = Q - D * 100;
  if (R == 50 || R == -50) [[unlikely]]
    return AmplifyExtended(V, Gain);
  return D + (R > 50) - (R < -50);
}

inline bool WithinClip(int64_t V, int64_t ClipLevel) { return V < ClipLevel && V > -ClipLevel; }

}  // namespace

int64_t TruncSaturated(long double X) {
  constexpr long double kLimit = 9223372036854775808.0L;  // 2^63
  if (std::isnan(X)) return 0;
  if (X >= kLimit) return std::numeric_limits<int64_t>::max();
  if (X <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(X);
}

int64_t AmplifyExtended(int64_t V, int64_t Gain) {
  return TruncSaturated(std::nearbyintl(static_cast<long double>(V) / 100 * static_cast<long double>(Gain)));
}

int64_t AmplifySample(int64_t V, int64_t Gain) { return AmplifyFast(V, Gain); }

int64_t ClipGuard(int64_t Peak, int64_t Level, int64_t StepDn, int64_t ClipLevel) {
  auto Fits = [&](int64_t L) { return WithinClip(AmplifyExtended(Peak, L), ClipLevel); };
  if (Fits(Level)) return Level;
  // One step reaches gain 0, where every value fits. A step below 1 would
  // never get there; it ends at 0 as well.
  if (StepDn < 1 || Level <= StepDn) return 0;
  // The level after K steps is max(Level - K * StepDn, 0). For gains >= 0
  // the amplified magnitude grows with the gain, so "fits after K steps" is
  // false up to some K and true from there on: bisect for that K.
  const int64_t Whole = Level / StepDn;
  auto After = [&](int64_t K) { return K <= Whole ? Level - K * StepDn : 0; };
  int64_t Lo = 1, Hi = Whole + (Level % StepDn != 0 ? 1 : 0);
  while (Lo < Hi) {
    const int64_t Mid = Lo + (Hi - Lo) / 2;
    if (Fits(After(Mid)))
      Hi = Mid;
    else
      Lo = Mid + 1;
  }
  return After(Lo);
}

TGainfluxApp::TGainfluxApp() {
  using TMethod = void (TGainfluxApp::*)(TztConsoleApplication&, const std::string&, bool, const std::string&);
  auto Add = [this](const char* Short, const char* Long, TMethod Method, const std::string& Default,
                    const std::string& Help) {
    AddValueSwitch(
        Short, Long,
        [this, Method](TztConsoleApplication& S, const std::string& N, bool L, const std::string& V) {
          (this->*Method)(S, N, L, V);
        },
        false, Default, Help);
  };
  const std::string Rate = FormatFixed2(FAmpRate) + std::string(kSecondsUnit);
  const std::string Up = std::to_string(FAmpStepUp);
  const std::string Down = std::to_string(FAmpStepDn);
  const std::string Peak = FormatFixed2(FAmpPeak);
  const std::string High = FormatFixed2(FAmpHigh);
  const std::string Low = FormatFixed2(FAmpLow);
  Add("r", "rate", &TGainfluxApp::RateSwitch, Rate, std::string(kRateHelp) + Rate);
  Add("u", "up", &TGainfluxApp::UpSwitch, Up, std::string(kUpHelp) + Up);
  Add("d", "down", &TGainfluxApp::DownSwitch, Down, std::string(kDownHelp) + Down);
  Add("p", "peak", &TGainfluxApp::PeakSwitch, Peak, std::string(kPeakHelp) + Peak);
  Add("h", "high", &TGainfluxApp::HighSwitch, High, std::string(kHighHelp) + High);
  Add("l", "low", &TGainfluxApp::LowSwitch, Low, std::string(kLowHelp) + Low);
  Add("m", "max", &TGainfluxApp::MaxSwitch, std::to_string(FVolMax), std::string(kMaxHelp));
  Add("n", "min", &TGainfluxApp::MinSwitch, std::to_string(FVolMin), std::string(kMinHelp));
}

TGainfluxApp::~TGainfluxApp() = default;

// ---- switches ----

void TGainfluxApp::RateSwitch(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  ParseTime(Value, FAmpRate, 0, kMaxRate);
}

void TGainfluxApp::UpSwitch(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  ParseInteger(Value, FAmpStepUp, 1, kMaxStep);
}

void TGainfluxApp::DownSwitch(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  ParseInteger(Value, FAmpStepDn, 1, kMaxStep);
}

void TGainfluxApp::PeakSwitch(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  ParseReal(Value, FAmpPeak, FAmpHigh, 100);
}

void TGainfluxApp::HighSwitch(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  ParseReal(Value, FAmpHigh, FAmpLow, 100);
}

void TGainfluxApp::LowSwitch(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  ParseReal(Value, FAmpLow, 0, FAmpHigh);
}

void TGainfluxApp::MaxSwitch(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  ParseInteger(Value, FVolMax, FVolMin + 1, kMaxGain);
}

void TGainfluxApp::MinSwitch(TztConsoleApplication&, const std::string&, bool, const std::string& Value) {
  ParseInteger(Value, FVolMin, 0, FVolMax - 1);
}

// ---- gain control ----

void TGainfluxApp::AdjustSettings() {
  if (FAmpLow > FAmpHigh) FAmpHigh = FAmpLow;
  if (FAmpPeak < FAmpHigh) FAmpPeak = FAmpHigh;
}

void TGainfluxApp::BeginFile(const TWaveFormat& Format) {
  FState = TGainfluxState();
  FState.Channels = Format.Channels;
  FState.Samples16 = Format.BitsPerSample == 16;
  const long double Max = static_cast<long double>(MaxSample(Format.BitsPerSample));
  FState.ClipLevel = TruncSaturated(Max / 100 * 99);
  // A rate of up to 2147483647 s at up to 4294967295 frames per second stays
  // just below 2^63; saturation only guards the conversion.
  FStepFrames =
      TruncSaturated(static_cast<long double>(Format.SamplesPerSec) * static_cast<long double>(FAmpRate));
  FPeakLimit = TruncSaturated(Max * (static_cast<long double>(FAmpPeak) / 100));
  FState.TargetLevel = TruncSaturated(Max / 100 * static_cast<long double>(FAmpHigh));
  FState.MuteLevel = TruncSaturated(Max / 100 * static_cast<long double>(FAmpLow));
  SampleBytes = kBlockFrames * int64_t{Format.BlockAlign};
  SampleBuffer.resize(static_cast<size_t>((SampleBytes + 1) / 2));
  FAmpLevel = 100;
  // A gain remembered at the end of the previous file must not reach into
  // this one.
  FSavedLevel = 0;
}

bool TGainfluxApp::ScanChunk(const int16_t* Samples, int64_t Frames) {
  if (!FState.Samples16 || Frames <= 0) return false;
  const int64_t Channels = FState.Channels;
  // Frames that leave the window shorter than StepFrames cannot close it,
  // whatever their signs: for them only the peak and the last sample count.
  int64_t Short = FStepFrames - FState.Pending - 1;
  if (Short < 0) Short = 0;
  if (Short > Frames) Short = Frames;
  if (Short > 0) {
    const int64_t Count = Short * Channels;
    int16_t Hi = 0, Lo = 0;
    for (int64_t I = 0; I < Count; ++I) {
      Hi = Samples[I] > Hi ? Samples[I] : Hi;
      Lo = Samples[I] < Lo ? Samples[I] : Lo;
    }
    const int64_t Peak = std::max<int64_t>(Hi, -static_cast<int64_t>(Lo));
    if (Peak > FState.WindowPeak) FState.WindowPeak = Peak;
    if (Count > 0) FState.PrevSample = Samples[Count - 1];
    FState.Pending += Short;
  }
  int64_t Prev = FState.PrevSample;
  int64_t Peak = FState.WindowPeak;
  const int16_t* P = Samples + Short * Channels;
  for (int64_t J = Short; J < Frames; ++J) {
    ++FState.Pending;
    bool Crossed = false;
    for (int64_t C = 0; C < Channels; ++C, ++P) {
      const int64_t V = *P;
      // Zero counts as non-negative; a zero after a zero crosses as well.
      Crossed |= ((Prev < 0) != (V < 0)) || (Prev == 0 && V == 0);
      Prev = V;
      const int64_t Magnitude = V < 0 ? -V : V;
      if (Magnitude > Peak) Peak = Magnitude;
    }
    if (Crossed && FState.Pending >= FStepFrames) {
      FState.PrevSample = Prev;
      FState.WindowPeak = Peak;
      AdjustGain();
      FState.WindowPeak = 0;
      return true;
    }
  }
  FState.PrevSample = Prev;
  FState.WindowPeak = Peak;
  return false;
}

void TGainfluxApp::AdjustGain() {
  const int64_t P = FState.WindowPeak;
  const int64_t A = AmplifyExtended(P, FAmpLevel);
  int64_t Step = 0;
  if (P < FState.MuteLevel) {
    if (FSavedLevel == 0) FSavedLevel = FAmpLevel;
    Step = -FAmpStepDn;
  } else {
    // The gain from before the quiet stretch returns at once; A still
    // describes the gain that was in force.
    if (FSavedLevel != 0) {
      FAmpLevel = FSavedLevel;
      FSavedLevel = 0;
    }
    if (A > FState.TargetLevel)
      Step = A > FPeakLimit ? -FAmpStepDn : 0;
    else if (A < FState.TargetLevel)
      Step = FAmpStepUp;
  }
  FAmpLevel += Step;
  FAmpLevel = ClipGuard(P, FAmpLevel, FAmpStepDn, FState.ClipLevel);
  if (FAmpLevel < FVolMin) FAmpLevel = FVolMin;
  if (FAmpLevel > FVolMax) FAmpLevel = FVolMax;
  FState.WindowPeak = 0;
}

void TGainfluxApp::ApplyGain(int16_t* Samples, int64_t Frames) {
  if (!FState.Samples16 || Frames <= 0) return;
  const int64_t Count = Frames * FState.Channels;
  const int64_t Clip = FState.ClipLevel;
  int64_t Gain = FAmpLevel;
  for (int64_t K = 0; K < Count; ++K) {
    const int64_t V = Samples[K];
    int64_t Amplified = AmplifyFast(V, Gain);
    if (!WithinClip(Amplified, Clip)) [[unlikely]] {
      // Only a gain forced up by VolMin, or the last unfinished window, gets
      // here. Each try that reaches the clip level is reported and lowers the
      // gain for the rest of the data; a value past it is tried again.
      for (;;) {
        const bool Over = Amplified > Clip || Amplified < -Clip;
        if (!WithinClip(Amplified, Clip)) {
          WriteOverload(FState.WritePos + K, V, Amplified);
          Gain = std::max<int64_t>(Gain - FAmpStepDn, 0);
        }
        if (!Over) break;
        Amplified = AmplifyFast(V, Gain);
      }
    }
    Samples[K] = static_cast<int16_t>(Amplified);
  }
  FAmpLevel = Gain;
}

void TGainfluxApp::WriteOverload(int64_t Position, int64_t V, int64_t Amplified) {
  char Line[96];
  char* End = Line + sizeof Line;
  char* P = std::copy(kOverload.begin(), kOverload.end(), Line);
  P = std::to_chars(P, End, Position).ptr;
  *P++ = ' ';
  P = std::to_chars(P, End, V).ptr;
  *P++ = ' ';
  P = std::to_chars(P, End, Amplified).ptr;
  *P++ = '\n';
  std::cout.write(Line, P - Line);
}

void TGainfluxApp::FlushWindow(TWaveIO& Input, TWaveIO& Output) {
  const int64_t InAlign = Input.Format().BlockAlign;
  const int64_t OutAlign = Output.Format().BlockAlign;
  if (InAlign == 0 || SampleBytes < InAlign) throw std::runtime_error("no room for a frame");
  while (FState.Pending > 0) {
    int64_t N = FState.Pending;
    if (N * InAlign > SampleBytes) N = SampleBytes / InAlign;
    Input.SetPosition(FState.WritePos * InAlign);
    Input.ReadWaveData(SampleBuffer.data(), static_cast<int32_t>(N * InAlign));
    SwapWords(SampleBuffer.data(), N * InAlign / 2);
    ApplyGain(SampleBuffer.data(), N);
    SwapWords(SampleBuffer.data(), N * OutAlign / 2);
    Output.WriteWaveData(SampleBuffer.data(), static_cast<int32_t>(N * OutAlign));
    FState.Pending -= N;
    FState.WritePos += N;
  }
  FState.ScanPos = FState.WritePos;
  FState.Remaining = Input.DataSize() / InAlign - FState.ScanPos;
}

// ---- per file ----

int32_t TGainfluxApp::ProcessFile(const std::string& FileName) {
  try {
    TWaveIO Input(FileName, 0);
    std::cout << FileName;
    AdjustSettings();
    if (Input.Modified()) std::cout << kCorrupt;
    std::cout << '\n';

    const TWaveFormat Format = Input.Format();
    const int64_t BlockAlign = Format.BlockAlign;
    // The frame layout must be what the sample loops assume: whole 16-bit
    // words, one per channel. Refused before any output exists.
    if (BlockAlign == 0) throw std::runtime_error("block alignment 0");
    if (Format.BitsPerSample == 16 && BlockAlign != int64_t{Format.Channels} * 2)
      throw std::runtime_error("block alignment does not match the channels");

    TWaveIO Output(OutName() + std::string(kOutEnding), 3);
    Output.SetFormat(Format);

    BeginFile(Format);
    FState.Remaining = Input.DataSize() / BlockAlign;

    while (FState.Remaining > 0) {
      int64_t Frames = FState.Remaining;
      if (Frames * BlockAlign > SampleBytes) Frames = SampleBytes / BlockAlign;
      Input.SetPosition(FState.ScanPos * BlockAlign);
      Input.ReadWaveData(SampleBuffer.data(), static_cast<int32_t>(Frames * BlockAlign));
      SwapWords(SampleBuffer.data(), Frames * BlockAlign / 2);
      if (ScanChunk(SampleBuffer.data(), Frames)) {
        FlushWindow(Input, Output);
      } else {
        FState.Remaining -= Frames;
        FState.ScanPos += Frames;
      }
    }
    // The frames of the window still open when the data ends, with the gain
    // in force.
    FlushWindow(Input, Output);

    SampleBuffer.clear();
    Output.Close();
    return 0;  // the input is released on the way out
  } catch (...) {
    std::cout << kFailurePrefix << FileName << kFailureSuffix << '\n';
    return -1;
  }
}
