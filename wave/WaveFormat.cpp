// SPDX-License-Identifier: Apache-2.0
#include "WaveFormat.h"

#include "ztSysUtils.h"

void FailWrite(const std::string& Name, int Error) {
  throw TWaveError("unable to write wave file " + Name + " (" + PosixErrorText(Error) + ")",
                   "write error on \"" + Name + "\": " + PosixErrorText(Error));
}

void FailCreate(const std::string& Name, int Error, bool Detailed) {
  throw TWaveError("unable to write wave file " + Name + (Detailed ? " (" + PosixErrorText(Error) + ")" : ""),
                   "cannot create \"" + Name + "\": " + PosixErrorText(Error));
}

bool TWaveFormat::FramesAddressable(TSampleUse Use) const {
  if (BlockAlign == 0) return false;
  switch (Use) {
    // A processed sample takes whole bytes, so 2 channels of 20 bits need a BlockAlign of 2 * 3 =
    // 6.
    case TSampleUse::Processed: return BlockAlign == int64_t{Channels} * SampleBytes();
    // Copied frames are packed bit to bit, so 2 channels of 20 bits give (40 + 7) / 8 = 5.
    case TSampleUse::Copied: return BlockAlign == PackedBlockAlign();
    case TSampleUse::Ignored: return true;
  }
  return false;
}

TWaveFormat TWaveFormat::Packed() const {
  TWaveFormat F = *this;
  // The same 2 by 20-bit format at 48000 frames per second becomes BlockAlign 5 and AvgBytesPerSec
  // 240000.
  F.BlockAlign = static_cast<uint16_t>(PackedBlockAlign());
  F.AvgBytesPerSec = static_cast<uint32_t>(F.BlockAlign) * F.SamplesPerSec;
  return F;
}

namespace {

[[noreturn]] void FailWidth(int Bits) {
  throw TWaveError("invalid sample bit size", "unsupported sample width (" + std::to_string(Bits) + " bits)");
}

}  // namespace

int64_t MaxSample(int Bits) {
  if (Bits > 64) FailWidth(Bits);
  if (Bits < 1) return 0;
  // Bits 8 gives 2^7 - 1 = 127. Bits 64 gives 2^63 - 1, because the shift is done on an unsigned
  // value.
  return static_cast<int64_t>((uint64_t{1} << (Bits - 1)) - 1);
}

int64_t MinSample(int Bits) {
  if (Bits > 64) FailWidth(Bits);
  if (Bits < 1) return 0;
  // Shifting all ones left keeps every bit from the sign bit up set, so Bits 8 clears only the low
  // 7 bits and reads as -128.
  return static_cast<int64_t>(~uint64_t{0} << (Bits - 1));
}
