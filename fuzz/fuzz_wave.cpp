// SPDX-License-Identifier: Apache-2.0
// fuzz_wave: the input bytes as a WAVE file. Opens it for reading, queries
// every property, reads its sample data in blocks of 128 frames as the tools
// do, copies the data into a new file of the same format and checks that the
// new file holds exactly that, under a plain 44-byte header. The header codec
// parses the same bytes in memory and must agree with what the reader saw.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "RunContext.h"
#include "WaveHeader.h"
#include "WaveReader.h"
#include "WaveWriter.h"

namespace {

TRunContext& Context() {
  static TRunContext Run;
  return Run;
}

const std::string kInput = "in.wav";
const std::string kOutput = "copy.wav";
constexpr int64_t kBlockFrames = 128;

// What reading the input yields: its format and the bytes of every whole
// block read before the first failing read.
struct TReadResult {
  size_t InputSize = 0;
  TWaveFormat Format;
  std::vector<unsigned char> Data;
  TWaveHeader Header;
};

bool ReadInput(TReadResult& R) {
  try {
    TWaveIO Input(Context(), kInput, &fuzz::Out());
    const TWaveFormat& F = Input.Format();
    R.Format = F;
    R.Header = Input.Header();
    // Every property answers on any file that opened (a clipped chunk may
    // even have a small negative size).
    (void)Input.Modified();
    (void)Input.Position();
    if (Input.FileSize() != static_cast<int64_t>(R.InputSize)) fuzz::Fail("wrong file size");
    if (Input.FileName() != kInput) fuzz::Fail("wrong file name");
    if (F.BlockAlign == 0) return true;
    int64_t Remaining = Input.DataSize() / F.BlockAlign;
    std::vector<unsigned char> Block(static_cast<size_t>(kBlockFrames * F.BlockAlign));
    while (Remaining > 0) {
      int64_t Frames = Remaining < kBlockFrames ? Remaining : kBlockFrames;
      int32_t Bytes = static_cast<int32_t>(Frames * F.BlockAlign);
      int64_t Before = Input.Position();
      try {
        Input.ReadWaveData(Block.data(), Bytes);
      } catch (const std::exception&) {
        if (Input.Position() != Before) fuzz::Fail("a failed read moved the position");
        break;
      }
      if (Input.Position() != Before + Bytes) fuzz::Fail("a read did not advance the position");
      R.Data.insert(R.Data.end(), Block.begin(), Block.begin() + Bytes);
      Remaining -= Frames;
    }
    return true;
  } catch (const std::exception&) {
    return false;  // not a RIFF/WAVE file, or too damaged to parse
  }
}

void CopyAndCheck(const TReadResult& R) {
  // A frame that no output header can state is refused, and nothing made.
  const int64_t Frame = R.Format.PackedBlockAlign();
  if (Frame == 0 || Frame > 65535) {
    bool Refused = false;
    try {
      TWaveWriter Output(Context(), kOutput, R.Format, static_cast<int64_t>(R.Data.size()));
    } catch (const TWaveError&) {
      Refused = true;
    }
    if (!Refused) fuzz::Fail("an output header that cannot hold its frames was written");
    return;
  }
  TWaveFormat Expected = R.Format;
  const uint32_t Bits = static_cast<uint32_t>(Expected.Channels) * Expected.BitsPerSample;
  Expected.BlockAlign = static_cast<uint16_t>((Bits + 7) / 8);
  Expected.AvgBytesPerSec = static_cast<uint32_t>(Expected.BlockAlign) * Expected.SamplesPerSec;
  {
    TWaveWriter Output(Context(), kOutput, R.Format, static_cast<int64_t>(R.Data.size()));
    for (size_t Done = 0; Done < R.Data.size();) {
      size_t N = std::min<size_t>(R.Data.size() - Done, 65536);
      Output.WriteWaveData(R.Data.data() + Done, static_cast<int32_t>(N));
      Done += N;
    }
    Output.Close();
  }
  // The copy is checked from its bytes, not through the reader.
  fuzz::TOutputHeader H;
  if (!fuzz::ParseOutput(fuzz::ReadBytes(kOutput), H)) fuzz::Fail("the copy is not a plain new WAVE file");
  if (H.FormatTag != Expected.FormatTag || H.Channels != Expected.Channels ||
      H.SamplesPerSec != Expected.SamplesPerSec || H.AvgBytesPerSec != Expected.AvgBytesPerSec ||
      H.BlockAlign != Expected.BlockAlign || H.BitsPerSample != Expected.BitsPerSample)
    fuzz::Fail("the copy has another format");
  if (H.Data != R.Data) fuzz::Fail("the copy holds other data");
}

// Everything the reader printed is chunk remarks, numbered upwards:
// "error: chunk #<n> \"<four bytes as read>\" <text>". The identifier may
// hold any byte, a line feed included, so the lines are taken apart by
// position.
void CheckRemarks(const std::string& Out) {
  static const char* const kTexts[] = {"\" to many format blocks\n", "\" to many data blocks\n",
                                       "\" has unknown blocks\n"};
  const std::string Head = "error: chunk #";
  long Last = 0;
  for (size_t Pos = 0; Pos < Out.size();) {
    if (Out.compare(Pos, Head.size(), Head) != 0) fuzz::Fail("unexpected text on standard output");
    Pos += Head.size();
    size_t Digits = Pos;
    while (Digits < Out.size() && Out[Digits] >= '0' && Out[Digits] <= '9') ++Digits;
    if (Digits == Pos || Digits - Pos > 9) fuzz::Fail("bad chunk number in a remark");
    long Number = std::stol(Out.substr(Pos, Digits - Pos));
    if (Number <= Last) fuzz::Fail("chunk numbers do not rise");
    Last = Number;
    Pos = Digits;
    if (Out.compare(Pos, 2, " \"") != 0) fuzz::Fail("bad remark layout");
    Pos += 2 + 4;
    bool Known = false;
    for (const char* T : kTexts) {
      if (Out.compare(Pos, std::strlen(T), T) == 0) {
        Pos += std::strlen(T);
        Known = true;
        break;
      }
    }
    if (!Known) fuzz::Fail("unknown remark text");
  }
}

}  // namespace

// The codec on the bytes in memory, without diagnostics, sees what the
// reader saw through the file.
void CheckCodec(const uint8_t* Data, size_t Size, bool Opened, const TWaveHeader& Seen) {
  TMemorySource Source(Data, static_cast<int64_t>(Size));
  TWaveHeader H;
  try {
    H = ParseWaveHeader(Source, kInput, nullptr);
  } catch (const std::exception&) {
    if (Opened) fuzz::Fail("the codec refused what the reader opened");
    return;
  }
  if (!Opened) return;  // a failing standard output can fail the reader alone
  if (!(H.Format == Seen.Format) || H.Data.Size != Seen.Data.Size || H.Data.Offset != Seen.Data.Offset ||
      H.Modified != Seen.Modified || H.Wide != Seen.Wide)
    fuzz::Fail("the codec in memory and the reader disagree");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::TWorkDirScope Scope;
  fuzz::ClearOutput();
  fuzz::WriteBytes(kInput, Data, Size);
  TReadResult R;
  R.InputSize = Size;
  const bool Opened = ReadInput(R);
  CheckCodec(Data, Size, Opened, R.Header);
  if (Opened) {
    try {
      CopyAndCheck(R);
    } catch (const std::exception& E) {
      fuzz::Fail(std::string("copying failed: ") + E.what());
    }
  }
  CheckRemarks(fuzz::CapturedOut());
  fuzz::CheckWorkDir(kInput, Data, Size);
  fuzz::CleanWorkDir({});
  return 0;
}
