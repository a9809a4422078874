// SPDX-License-Identifier: Apache-2.0
#include "Signals.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <sstream>

// Raised-cosine gain over 0.1 s at each end, Edge being the distance to the nearer end: at T =
// 0.05 s it gives 0.5 - 0.5 cos(pi / 2) = 0.5, and from 0.1 s on it gives 1.
double Fade(int64_t F, uint32_t Rate, double Seconds) {
  const double T = Time(F, Rate);
  const double Edge = std::min(T, Seconds - T);
  return Edge >= 0.1 ? 1.0 : 0.5 - 0.5 * std::cos(kPi * Edge / 0.1);
}

TBytes EncodeSignal(int64_t Frames, int Channels, int Bits, const TSignal& Signal) {
  TBytes Data;
  for (int64_t F = 0; F < Frames; ++F) {
    for (int C = 0; C < Channels; ++C) {
      const double X = std::clamp(Signal(F, C), -1.0, 1.0);
      // X = 1.0 becomes 32767 or 8388607 through the min, while -1.0 becomes -32768 or -8388608,
      // whose casts wrap to two's complement; PutLE keeps only the low 3 or 2 bytes.
      if (Bits == 32)
        PutLE(Data, std::bit_cast<uint32_t>(static_cast<float>(X)), 4);
      else if (Bits == 24)
        PutLE(Data, static_cast<uint32_t>(std::lround(std::min(X * 8388608, 8388607.0))), 3);
      else
        PutLE(Data, static_cast<uint16_t>(std::lround(std::min(X * 32768, 32767.0))), 2);
    }
  }
  return Data;
}

std::string ReadmeRecipe(const std::string& Path, const std::string& Name) {
  const TBytes B = ReadFile(Path);
  std::istringstream In(std::string(B.begin(), B.end()));
  std::string Code;
  bool Inside = false;
  for (std::string Line; std::getline(In, Line);) {
    // Only lines indented by four spaces are taken, so unindented lines inside the recipe are
    // dropped; without the start marker the result is empty.
    if (Line == "<!-- recipe " + Name + " -->")
      Inside = true;
    else if (Inside && Line == "<!-- /recipe -->")
      break;
    else if (Inside && Line.rfind("    ", 0) == 0)
      Code += Line.substr(4) + "\n";
  }
  return Code;
}
