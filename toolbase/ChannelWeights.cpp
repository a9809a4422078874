// SPDX-License-Identifier: Apache-2.0
#include "ChannelWeights.h"

#include "WaveReader.h"

namespace {

// Speaker bits of a channel mask.
constexpr uint32_t kLowFrequency = 0x8;
// Back left and right, back centre, side left and right: the surrounds.
constexpr uint32_t kSurrounds = 0x10 | 0x20 | 0x100 | 0x200 | 0x400;
constexpr double kSurroundWeight = 1.41;

}  // namespace

std::vector<double> ChannelWeights(uint32_t Mask, unsigned Channels) {
  if (Mask == 0) return {};
  std::vector<double> Weights(Channels, 1.0);
  unsigned C = 0;
  for (uint32_t Bit = 1; Bit != 0 && C < Channels; Bit <<= 1) {
    if ((Mask & Bit) == 0) continue;
    Weights[C++] = Bit == kLowFrequency ? 0.0 : (Bit & kSurrounds) != 0 ? kSurroundWeight : 1.0;
  }
  return Weights;
}

std::vector<double> ChannelWeights(const TWaveIO& Wave) {
  return ChannelWeights(Wave.Header().ChannelMask, Wave.Format().Channels);
}
