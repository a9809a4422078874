// The enhancement written out step by step, sample by sample, in extended
// precision: the one reference model of clarifon's tests. The unit tests
// compare each step of TClarifonApp with it, the end-to-end tests the
// program's outputs and statistics.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ClarifonApp.h"
#include "SampleCodec.h"

namespace clarifonmodel {

using TValues = std::vector<int64_t>;

// The analysis, one sample at a time, into Stat (one record per channel of
// the interleaved Values, started as NewWaveStat starts them).
inline void ReferenceAnalyse(const TValues& Values, size_t Channels, int64_t WindowFrames, TWaveStat& Stat) {
  for (size_t C = 0; C < Channels; ++C) {
    TChannelStat& S = Stat[C];
    for (size_t J = C; J < Values.size(); J += Channels) {
      const int64_t V = Values[J];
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

struct TSettings {
  double Rate = 0.02;
  bool SilenceGiven = false;
  double Subtract = 0;
  double Peak = 0;
};

struct TEnhanced {
  TValues Out;
  std::string Statistics;  // the report of -v
  int64_t Held = 0;        // mapped values above full scale, stored as full scale
  TWaveStat Stat;          // the levels and gains used, a level given by -s in place
};

// A whole file of Bits-bit samples: analysis, target and gains, the report
// of -v, and every sample mapped.
inline TEnhanced Enhance(const TValues& In, size_t Channels, uint32_t Rate, const TSettings& Set, int Bits = 16) {
  const int64_t Max = (int64_t{1} << (Bits - 1)) - 1, Min = -Max - 1;
  const auto FullScale = static_cast<long double>(Max);
  const int64_t SilenceValue =
      static_cast<int64_t>(std::truncl(FullScale * (static_cast<long double>(Set.Subtract) / 100)));
  const int64_t PeakValue = static_cast<int64_t>(std::truncl(FullScale * (static_cast<long double>(Set.Peak) / 100)));
  const int64_t WindowFrames = static_cast<int64_t>(std::truncl(static_cast<long double>(Rate) * Set.Rate));
  const size_t Frames = In.size() / Channels;
  TWaveStat Stat(Channels);
  for (TChannelStat& S : Stat) {
    S.FloorPos = S.SilencePos = Max;
    S.FloorNeg = S.SilenceNeg = Min;
  }
  ReferenceAnalyse(TValues(In.begin(), In.begin() + static_cast<long>(Frames * Channels)), Channels, WindowFrames,
                   Stat);
  int64_t T = 0;
  for (const TChannelStat& S : Stat) {
    if (S.PeakPos > T) T = S.PeakPos;
    if (std::abs(S.PeakNeg) > T) T = std::abs(S.PeakNeg);
  }
  if (PeakValue != 0) T = PeakValue;
  TEnhanced E{TValues(Frames * Channels), "Statistics: \n", 0, {}};
  for (size_t C = 0; C < Channels; ++C) {
    TChannelStat& S = Stat[C];
    if (Set.SilenceGiven) S.SilencePos = SilenceValue, S.SilenceNeg = -SilenceValue;
    E.Statistics += "  Channel: " + std::to_string(C) + "\n    Peak Level:    " + std::to_string(S.PeakPos) + "," +
                    std::to_string(S.PeakNeg) + "\n    Silence Level: " + std::to_string(S.SilencePos) + "," +
                    std::to_string(S.SilenceNeg) + "\n";
    const int64_t D = S.PeakPos - S.SilencePos, F = std::abs(S.PeakNeg) - std::abs(S.SilenceNeg);
    S.GainPos = D == 0 ? 0 : static_cast<double>(static_cast<long double>(T) / D);
    S.GainNeg = F == 0 ? 0 : static_cast<double>(static_cast<long double>(T) / F);
    for (size_t J = 0; J < Frames; ++J) {
      bool Held = false;
      E.Out[J * Channels + C] = ReferenceMap(In[J * Channels + C], S, Bits, &Held);
      E.Held += Held;
    }
  }
  E.Stat = Stat;
  return E;
}

}  // namespace clarifonmodel
