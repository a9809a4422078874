// SPDX-License-Identifier: Apache-2.0
// FuzzSupport: what the fuzz targets share. Each target runs in a private
// working directory and runs the programs through their in-process entry,
// with standard output and error captured in memory (so that a run of
// millions of inputs writes nothing to the terminal and the targets can
// check what a tool printed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "SonivexApp.h"

namespace fuzz {

// Once per process: makes a fresh directory under $TMPDIR (removed at
// exit), sends file descriptor 1 to /dev/null and takes the locale from the
// environment as the programs do.
void SetUpOnce();

// Runs one input inside the private directory: the programs write their
// outputs into the current directory, while libFuzzer needs its own to stay
// put for relative corpus paths. Calls SetUpOnce; clears the captured text
// on entry and on exit.
class TWorkDirScope {
 public:
  TWorkDirScope();
  ~TWorkDirScope();
  TWorkDirScope(const TWorkDirScope&) = delete;
  TWorkDirScope& operator=(const TWorkDirScope&) = delete;

 private:
  int FHome;
};

// The streams handed to the programs as their standard output and error.
std::ostream& Out();
std::ostream& Err();
// Empties the captured standard output and error and releases their memory.
void ClearOutput();
// What was written to Out (without gainflux's "Overload " lines) and to Err
// since ClearOutput.
std::string CapturedOut();
std::string CapturedErr();

// Reports a broken invariant with the input's details on standard error and
// aborts, so that libFuzzer records the input as a finding.
[[noreturn]] void Fail(const std::string& What);

// Consumes the leading bytes of an input as settings; reads past the end
// give 0, so every input is usable.
class TFuzzInput {
 public:
  TFuzzInput(const uint8_t* Data, size_t Size) : FData(Data), FSize(Size) {}
  uint8_t Byte();
  uint32_t Bits(int Bytes);  // little-endian, 1 to 4 bytes
  // A value in [Lo, Hi] from 5 bytes: a selector (0 mod 8: Lo, 1: Hi,
  // 2-5: Lo plus a small offset, 6-7: anywhere) and 4 value bytes. The
  // fixed width keeps the file bytes at a fixed offset.
  static constexpr int kPickBytes = 5;
  int64_t Pick(int64_t Lo, int64_t Hi);
  const uint8_t* Rest() const { return FData + FPos; }
  size_t RestSize() const { return FSize - FPos; }

 private:
  const uint8_t* FData;
  size_t FSize;
  size_t FPos = 0;
};

// Decimal text of Hundredths / 100 with exactly two decimals, written
// without the locale ("12.05").
std::string Fixed2(int64_t Hundredths);

void WriteBytes(const std::string& Name, const uint8_t* Data, size_t Size);
std::vector<uint8_t> ReadBytes(const std::string& Name);
// Names in the working directory, sorted, without "." and "..".
std::vector<std::string> ListWorkDir();
// Removes every entry of the working directory not in Keep.
void CleanWorkDir(const std::vector<std::string>& Keep);

// Runs a program of the suite in-process through its entry, with Argv (the
// program word first; may be empty) and the captured streams. Returns the
// exit status.
template <class TApp>
int RunApp(const TProgramIdentity& Identity, const std::vector<std::string>& Argv) {
  return SonivexMain<TApp>(Identity, Argv, Out(), Err());
}

// The header of a finished output, read straight from its bytes: a new file
// is always "RIFF", size, "WAVE", a 16-byte "fmt " chunk and "data", and its
// two sizes agree with its length. With Carries, chunks of metadata may
// stand around the data (and "fact" after "fmt "), each with a pad byte
// after odd data. False when the bytes are not that.
struct TOutputHeader {
  uint16_t FormatTag, Channels, BlockAlign, BitsPerSample;
  uint32_t SamplesPerSec, AvgBytesPerSec;
  std::vector<uint8_t> Data;
};
bool ParseOutput(const std::vector<uint8_t>& File, TOutputHeader& H, bool Carries = false);

// Checks that a program left no temporary output behind, that Input still
// holds Original, and that every finished output ("waveout-*") has the
// header of a new file, a block alignment that fits its channels and width,
// and whole frames of data. With RawOtherWidths, outputs of widths other
// than 16 bits are exempt from the last check: clarifon copies their frames
// as the input stores them, while the header takes the packed alignment.
// With Carries, outputs may hold metadata (see ParseOutput).
void CheckWorkDir(const std::string& Input, const uint8_t* Original, size_t Size, bool RawOtherWidths = false,
                  bool Carries = false);

}  // namespace fuzz
