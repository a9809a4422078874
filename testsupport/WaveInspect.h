// SPDX-License-Identifier: Apache-2.0
// What the tests read from a parsed WAVE header beyond what the programs
// need: the duration of its samples, and the header rewritten to what a
// changed layout says (to check the sizes and layout the parser settled on
// by the file they describe).
#pragma once

#include <cstdint>
#include <vector>

#include "WaveHeader.h"

// Seconds of sample data in H; 0 without a data chunk or with an empty
// format.
double Duration(const TWaveHeader& H);

// Bytes to write at Offset.
struct THeaderPatch {
  int64_t Offset = 0;
  std::vector<unsigned char> Bytes;
};

// The chunk headers of H's layout that no longer say what H does (the Dirty
// ones, the format block with H.Format when Fmt is Dirty, and always the
// ds64 chunk's sizes and frame count), serialised. Empty unless H is
// Modified and LayoutOnly: only a file that holds nothing else is rewritten.
// With the file then cut to Riff.Size + 8 bytes, the header says what the
// file holds.
std::vector<THeaderPatch> HeaderPatches(const TWaveHeader& H);
