// SPDX-License-Identifier: Apache-2.0
// Test recordings made from a formula: a fixed noise, fades, samples of
// every width from a signal of full scale 1, and README's code blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "TestSupport.h"

inline constexpr double kPi = 3.14159265358979323846;

// A fixed pseudo-random sequence in [-1, 1).
class TNoise {
 public:
  explicit TNoise(uint32_t Seed) : FState(Seed) {}
  double operator()() {
    FState = FState * 1664525u + 1013904223u;
    return static_cast<double>(FState >> 8) / 8388608.0 - 1;
  }

 private:
  uint32_t FState;
};

// Seconds of frame F at Rate frames per second.
inline double Time(int64_t F, uint32_t Rate) { return static_cast<double>(F) / Rate; }

// 0 to 1 over the first and last tenth of a second of Seconds: a sound
// that starts at full level rings in any interpolator, differently in
// each.
double Fade(int64_t F, uint32_t Rate, double Seconds);

// Sample of frame F, channel C, in full scale 1.
using TSignal = std::function<double(int64_t F, int C)>;

// Frames frames of Channels channels of Signal, clamped to full scale, as
// sample data of Bits bits: 16 or 24 integer, 32 float.
TBytes EncodeSignal(int64_t Frames, int Channels, int Bits, const TSignal& Signal);

// The code block of the recipe Name of the README at Path, its indent
// removed: the lines between "<!-- recipe Name -->" and "<!-- /recipe -->".
std::string ReadmeRecipe(const std::string& Path, const std::string& Name);
