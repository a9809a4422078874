// SPDX-License-Identifier: Apache-2.0
// The enhancement written out step by step, sample by sample, in extended
// precision: the one reference model of clarifon's tests. The unit tests
// compare each step of TClarifonApp with it, the end-to-end tests the
// program's outputs and statistics.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "ClarifonApp.h"
#include "SampleCodec.h"

namespace clarifonmodel {

using TValues = std::vector<int64_t>;

// The analysis, one sample at a time, into Stat (one record per channel of
// the interleaved Values, started as NewWaveStat starts them).
// TValue is int64_t for integer samples, long double for float samples
// (which must all be numbers).
template <class TValue>
void ReferenceAnalyse(const std::vector<TValue>& Values, size_t Channels, int64_t WindowFrames,
                      std::vector<TChannelStatOf<TValue>>& Stat) {
  for (size_t C = 0; C < Channels; ++C) {
    TChannelStatOf<TValue>& S = Stat[C];
    for (size_t J = C; J < Values.size(); J += Channels) {
      const TValue V = Values[J];
      if (V >= 0) {
        S.HalfPos = std::max(S.HalfPos, V), S.PeakPos = std::max(S.PeakPos, V), S.FloorPos = std::min(S.FloorPos, V);
      } else {
        S.HalfNeg = std::min(S.HalfNeg, V), S.PeakNeg = std::min(S.PeakNeg, V), S.FloorNeg = std::max(S.FloorNeg, V);
      }
      S.WindowLen = S.WindowLen + 1;
      if ((S.LastSample >= 0 && V < 0) || (S.LastSample < 0 && V >= 0) || (S.LastSample == 0 && V == 0)) {
        S.EventCount = S.EventCount + 1;
        S.WindowPos = std::max(S.WindowPos, S.HalfPos), S.WindowNeg = std::min(S.WindowNeg, S.HalfNeg);
        if (S.WindowLen >= WindowFrames) {
          S.SilencePos = std::min(S.SilencePos, S.WindowPos), S.SilenceNeg = std::max(S.SilenceNeg, S.WindowNeg);
          S.WindowPos = S.WindowNeg = S.WindowLen = 0;
        }
        S.HalfPos = S.HalfNeg = 0;
      }
      S.LastSample = V;
    }
  }
}

// The mapping: gate, extended-precision product, truncation, with a
// positive result past full scale held there (Held says so); 16-bit results
// are stored as their low 16 bits. Results of the other widths are held
// within the width on both sides (below it only levels that no file gives
// lead).
inline int64_t ReferenceMap(int64_t V, const TChannelStat& S, int Bits = 16, bool* Held = nullptr) {
  const int64_t Max = (int64_t{1} << (Bits - 1)) - 1;
  int64_t R = V >= 0 ? std::max<int64_t>(V - S.SilencePos, 0) : std::min<int64_t>(V - S.SilenceNeg, 0);
  long double P = static_cast<long double>(R) * static_cast<long double>(R >= 0 ? S.GainPos : S.GainNeg);
  int64_t Out = samplecodec::Trunc(P);
  if (Held != nullptr) *Held = Out > Max;
  if (Out > Max) return Max;
  if (Bits == 16) return static_cast<int16_t>(static_cast<uint16_t>(Out & 0xFFFF));
  return std::max(Out, -Max - 1);
}

// The mapping of a float sample (a number): gate and product in extended
// precision, held within full scale (Held says when it was), a zero as +0;
// the caller stores the nearest value of the file's float type.
inline long double ReferenceMapFloat(long double V, const TFloatChannelStat& S, bool* Held = nullptr) {
  const long double R = V >= 0 ? std::max<long double>(V - S.SilencePos, 0) : std::min<long double>(V - S.SilenceNeg, 0);
  long double P = R * static_cast<long double>(R >= 0 ? S.GainPos : S.GainNeg);
  if (std::isnan(P)) P = 0;
  if (Held != nullptr) *Held = P > 1 || P < -1;
  return std::clamp<long double>(P, -1, 1) + 0;
}

struct TSettings {
  double Rate = 0.02;
  bool SilenceGiven = false;
  double Subtract = 0;
  double Peak = 0;
};

// A level of float samples as -v shows it: six decimals, "-0" as "0".
inline std::string Fixed6(long double V) {
  char Text[64];
  std::snprintf(Text, sizeof Text, "%.6Lf", V == 0 ? 0.0L : V);
  return Text;
}

template <class TValue>
struct TEnhancedOf {
  std::vector<TValue> Out;  // integer samples, or the reals to store as the file's float type
  std::string Statistics;   // the report of -v
  int64_t Held = 0;         // mapped values beyond full scale, stored as full scale
  int64_t NonNumbers = 0;   // float samples that were not numbers, written as 0
  std::vector<TChannelStatOf<TValue>> Stat;  // the levels and gains used, a level given by -s in place
};
using TEnhanced = TEnhancedOf<int64_t>;

// A whole file of Bits-bit integer samples (TValue int64_t), or of float
// samples (long double, full scale 1.0, non-numbers taken and written as
// 0): analysis, target and gains, the report of -v, and every sample
// mapped.
template <class TValue>
TEnhancedOf<TValue> EnhanceOf(const std::vector<TValue>& Raw, size_t Channels, uint32_t Rate, const TSettings& Set,
                              int Bits) {
  constexpr bool Float = std::is_floating_point_v<TValue>;
  using TStat = TChannelStatOf<TValue>;
  const int64_t IntMax = Float ? 0 : (int64_t{1} << (Bits - 1)) - 1;
  const TValue Max = Float ? TValue(1) : TValue(IntMax), Min = Float ? TValue(-1) : TValue(-IntMax - 1);
  const long double FullScale = Float ? 1.0L : static_cast<long double>(IntMax);
  auto Level = [](long double X) { return Float ? static_cast<TValue>(X) : static_cast<TValue>(std::truncl(X)); };
  const TValue SilenceValue = Level(FullScale * (static_cast<long double>(Set.Subtract) / 100));
  const TValue PeakValue = Level(FullScale * (static_cast<long double>(Set.Peak) / 100));
  const int64_t WindowFrames = static_cast<int64_t>(std::truncl(static_cast<long double>(Rate) * Set.Rate));
  const size_t Frames = Raw.size() / Channels;
  TEnhancedOf<TValue> E{std::vector<TValue>(Frames * Channels), "Statistics: \n", 0, 0, {}};
  std::vector<TValue> In(Raw.begin(), Raw.begin() + static_cast<long>(Frames * Channels));
  if constexpr (Float) {
    for (TValue& V : In)
      if (!std::isfinite(V)) V = 0, ++E.NonNumbers;
  }
  std::vector<TStat> Stat(Channels);
  for (TStat& S : Stat) {
    S.FloorPos = S.SilencePos = Max;
    S.FloorNeg = S.SilenceNeg = Min;
  }
  ReferenceAnalyse(In, Channels, WindowFrames, Stat);
  auto Abs = [](TValue V) { return V < 0 ? -V : V; };
  auto Text = [](TValue V) {
    if constexpr (Float)
      return Fixed6(V);
    else
      return std::to_string(V);
  };
  TValue T = 0;
  for (const TStat& S : Stat) {
    if (S.PeakPos > T) T = S.PeakPos;
    if (Abs(S.PeakNeg) > T) T = Abs(S.PeakNeg);
  }
  if (PeakValue != 0) T = PeakValue;
  for (size_t C = 0; C < Channels; ++C) {
    TStat& S = Stat[C];
    if (Set.SilenceGiven) S.SilencePos = SilenceValue, S.SilenceNeg = -SilenceValue;
    E.Statistics += "  Channel: " + std::to_string(C) + "\n    Peak Level:    " + Text(S.PeakPos) + "," +
                    Text(S.PeakNeg) + "\n    Silence Level: " + Text(S.SilencePos) + "," + Text(S.SilenceNeg) + "\n";
    const long double D = static_cast<long double>(S.PeakPos) - S.SilencePos, F = Abs(S.PeakNeg) - Abs(S.SilenceNeg);
    S.GainPos = D == 0 ? 0 : static_cast<double>(static_cast<long double>(T) / D);
    S.GainNeg = F == 0 ? 0 : static_cast<double>(static_cast<long double>(T) / F);
    for (size_t J = 0; J < Frames; ++J) {
      bool Held = false;
      const TValue V = In[J * Channels + C];
      if constexpr (Float)
        E.Out[J * Channels + C] = std::isfinite(Raw[J * Channels + C]) ? ReferenceMapFloat(V, S, &Held) : 0;
      else
        E.Out[J * Channels + C] = ReferenceMap(V, S, Bits, &Held);
      E.Held += Held;
    }
  }
  E.Stat = Stat;
  return E;
}

inline TEnhanced Enhance(const TValues& In, size_t Channels, uint32_t Rate, const TSettings& Set, int Bits = 16) {
  return EnhanceOf(In, Channels, Rate, Set, Bits);
}

}  // namespace clarifonmodel
