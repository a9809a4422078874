// SPDX-License-Identifier: Apache-2.0
// WaveFormat: the plain values every part of the wave module shares: the
// format block, the failure type and its texts, the sample range of a
// width and the rule by which a tool may address the frames of a format.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// A failure of WAVE access. The message is the system's own text; Cause()
// says in a user's words what went wrong ("not a RIFF/WAVE file", "cut
// short inside its data (1000 bytes missing)", "write error on \"x.wav\":
// No space left on device").
class TWaveError : public std::runtime_error {
 public:
  TWaveError(const std::string& Message, std::string Cause) : std::runtime_error(Message), FCause(std::move(Cause)) {}
  const std::string& Cause() const { return FCause; }

 private:
  std::string FCause;
};

// The failure of a write to, or the closing of, the file Name with errno
// Error: message "unable to write wave file <name> (<error>)", cause "write
// error on "<name>": <error>".
[[noreturn]] void FailWrite(const std::string& Name, int Error);
// The failure to create the file Name: message "unable to write wave file
// <name>" (with the error in parentheses when Detailed), cause "cannot
// create "<name>": <error>".
[[noreturn]] void FailCreate(const std::string& Name, int Error, bool Detailed = false);

// How a tool uses the samples of a width: it addresses them one by one
// (Processed), moves whole frames as they are under an output header that
// states the packed frame size (Copied), or does not touch them (Ignored).
enum class TSampleUse : uint8_t { Processed, Copied, Ignored };

// The format tags of the two codings whose samples the programs address:
// integer PCM and IEEE float.
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;

struct TWaveFormat {
  uint16_t FormatTag = 1;
  uint16_t Channels = 2;
  uint32_t SamplesPerSec = 44100;
  uint32_t AvgBytesPerSec = 176400;
  uint16_t BlockAlign = 4;
  uint16_t BitsPerSample = 16;

  // Bytes that hold one sample: the bits rounded up to whole bytes.
  int64_t SampleBytes() const { return (int64_t{BitsPerSample} + 7) / 8; }
  // The frame size of a packed layout, as an output header states it:
  // Channels * BitsPerSample bits rounded up to whole bytes.
  int64_t PackedBlockAlign() const { return (int64_t{Channels} * BitsPerSample + 7) / 8; }
  // The one rule by which a tool may address the frames: BlockAlign is not
  // 0, and it is Channels samples of SampleBytes each when the samples are
  // processed, or the packed frame size when frames are copied.
  bool FramesAddressable(TSampleUse Use) const;
  // This format as an output header states it: BlockAlign the packed frame
  // size, AvgBytesPerSec recomputed from it.
  TWaveFormat Packed() const;
  bool operator==(const TWaveFormat&) const = default;
};

// Signed range of a sample of Bits bits; throws "invalid sample bit size"
// for more than 64 bits. Widths below 1 give 0.
int64_t MaxSample(int Bits);
int64_t MinSample(int Bits);

// Bytes that are always written before they are read: growing a buffer of
// them leaves the new bytes as they are instead of filling them with zeros,
// which for a file of a thousand channels would cost more than its data.
template <class T>
struct TUninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = TUninitialisedAllocator<U>;
  };
  template <class U>
  void construct(U* P) noexcept {
    ::new (static_cast<void*>(P)) U;
  }
  template <class U, class... A>
  void construct(U* P, A&&... Args) {
    ::new (static_cast<void*>(P)) U(std::forward<A>(Args)...);
  }
};
using TByteBuffer = std::vector<unsigned char, TUninitialisedAllocator<unsigned char>>;
