// SPDX-License-Identifier: Apache-2.0
// ChannelWeights: how much each channel of a recording counts in its
// loudness, after ITU-R BS.1770, from the speakers that an extensible
// header's channel mask names: the low-frequency effects channel not at
// all, the surrounds (back and side, left, right and centre) 1.41 times,
// every other channel once. The report's levels and the loudness target
// take the same weights, so that their figures agree.
#pragma once

#include <cstdint>
#include <vector>

class TWaveIO;

// The weight of each of Channels channels whose speakers Mask names, bit
// by bit from the lowest, in channel order; channels beyond the named
// speakers count once. Empty when Mask names none: the meter's default
// weights for that many channels then apply.
std::vector<double> ChannelWeights(uint32_t Mask, unsigned Channels);

// The weights of Wave's channels, as its header names their speakers.
std::vector<double> ChannelWeights(const TWaveIO& Wave);
