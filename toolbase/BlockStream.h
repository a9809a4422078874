// SPDX-License-Identifier: Apache-2.0
// BlockStream: the one loop by which tools that stream a file read its
// sample data, block after block, where the input holds it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "SonivexApp.h"
#include "WaveReader.h"

// Reads as many frames as Input's data holds whole frames, from its
// position on (the start of the data, for a pass over it), in blocks of
// StreamFrames(BlockAlign) frames, the last one shorter, and hands each to
// Take(Block, Frames): Block points into the input's buffer and stays valid
// until the next read. BlockAlign must be above 0. Read failures throw as
// ReadWaveView does. Take is a template argument, so that it is inlined:
// it runs once per block.
template <class TTake>
void StreamBlocks(TWaveIO& Input, TTake&& Take) {
  const int64_t BlockAlign = Input.Format().BlockAlign;
  const int64_t BlockFrames = StreamFrames(BlockAlign);
  for (int64_t Remaining = Input.DataSize() / BlockAlign; Remaining > 0;) {
    const int64_t Frames = std::min(Remaining, BlockFrames);
    const unsigned char* Block = Input.ReadWaveView(static_cast<int32_t>(Frames * BlockAlign));
    Remaining -= Frames;
    Take(Block, Frames);
  }
}
