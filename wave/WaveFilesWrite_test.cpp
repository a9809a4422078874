// SPDX-License-Identifier: Apache-2.0
// Writing: the header of a new file, sizes after writing, the format an
// output states, the chunk headers and pad bytes the header codec writes,
// the rewriting of an existing file's sizes, and the sample ranges.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "WaveHeader.h"
#include "WaveInspect.h"
#include "WaveReader.h"
#include "WaveWriter.h"

namespace {

// The 44-byte header of an empty file in the default format.
const TBytes kEmptyHeader = {'R', 'I', 'F', 'F', 36, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                             ' ', 16,  0,   0,   0,  1, 0,   2,   0,   0x44, 0xAC, 0,   0,   0x10, 0xB1,
                             2,   0,   4,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};

// Reads four bytes at Offset as a little-endian value. The top byte is widened to uint32_t before
// the 24-bit shift, so a byte of 0x80 or more does not shift into the sign bit of int. For
// example, 0xE8, 0x03, 0, 0 gives 1000. Offset + 3 must lie inside B, because nothing is checked.
uint32_t U32At(const TBytes& B, size_t Offset) {
  return B[Offset] | (B[Offset + 1] << 8) | (B[Offset + 2] << 16) | (static_cast<uint32_t>(B[Offset + 3]) << 24);
}

// Writes all of Data at the writer's position. The size is narrowed to int32_t, so only buffers
// that fit in it are passed whole.
void Write(TWaveWriter& W, const TBytes& Data) { W.WriteWaveData(Data.data(), static_cast<int32_t>(Data.size())); }

// The size given up front, whether unknown, 0 or 1000, reserves nothing and changes no field. A
// writer closed with no data gives the 44-byte header with data size 0 and RIFF size 36.
TEST(TWaveWriterTest, NewFileIsTheEmptyHeader) {
  for (int64_t Size : {TWaveWriter::kUnknownSize, int64_t{0}, int64_t{1000}}) {
    SCOPED_TRACE(Size);
    TTempDir Dir;
    TWaveWriter W(TestContext(), Dir / "out.wav", TWaveFormat{}, Size);
    EXPECT_EQ(W.Position(), 0);
    EXPECT_EQ(W.DataSize(), 0);
    EXPECT_FALSE(W.Wide());
    W.Close();
    EXPECT_EQ(ReadFile(Dir / "out.wav"), kEmptyHeader);
  }
}

// Odd sizes such as 1 and 7 get no pad byte, so the file is exactly 44 + N. For N = 7 the file is
// 51 bytes, the RIFF size at offset 4 is 43 and the data size at offset 40 is 7.
TEST(TWaveWriterTest, WrittenFileIsHeaderPlusDataWithoutPad) {
  for (size_t N : {1u, 7u, 1000u, 300001u}) {
    SCOPED_TRACE(N);
    TTempDir Dir;
    const TBytes Data = Pattern(N, 7);
    TWaveWriter W(TestContext(), Dir / "out.wav", TWaveFormat{}, static_cast<int64_t>(N));
    Write(W, Data);
    EXPECT_EQ(W.DataSize(), static_cast<int64_t>(N));
    W.Close();
    const TBytes File = ReadFile(Dir / "out.wav");
    ASSERT_EQ(File.size(), 44 + N);
    EXPECT_EQ(U32At(File, 4), 36 + N);
    EXPECT_EQ(U32At(File, 40), N);
    EXPECT_EQ(File, MakeWave({}, Data));
  }
}

// Writing four bytes from position 2 ends at 6, which is the old size, so DataSize stays 6.
// Position is then just past the last byte written.
TEST(TWaveWriterTest, OverwriteInsideDataKeepsItsSize) {
  TTempDir Dir;
  TWaveWriter W(TestContext(), Dir / "out.wav", TWaveFormat{}, 6);
  Write(W, {1, 2, 3, 4, 5, 6});
  W.SetPosition(2);
  Write(W, {7, 8, 9, 10});
  EXPECT_EQ(W.DataSize(), 6);
  EXPECT_EQ(W.Position(), 6);
  W.Close();
  EXPECT_EQ(ReadFile(Dir / "out.wav"), MakeWave({}, {1, 2, 7, 8, 9, 10}));
}

// Writing two bytes at position 10 of empty data makes the data 12 bytes long. Bytes 0 to 9 read
// back as zeros.
TEST(TWaveWriterTest, WriteBeyondDataLeavesZeroGap) {
  TTempDir Dir;
  TWaveWriter W(TestContext(), Dir / "out.wav", TWaveFormat{}, TWaveWriter::kUnknownSize);
  W.SetPosition(10);
  Write(W, {5, 6});
  EXPECT_EQ(W.DataSize(), 12);
  W.Close();
  EXPECT_EQ(ReadFile(Dir / "out.wav"), MakeWave({}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6}));
}

// The AvgBytesPerSec of 77 and BlockAlign of 9 that are passed in are not what gets written. The
// header holds 8000 (0x1F40) bytes per second and a block align of 1. The RIFF size is 0x040C = 36
// + 1000 and the data size is 0x03E8 = 1000.
TEST(TWaveWriterTest, MonoEightBitFileHasExactHeader) {
  TTempDir Dir;
  const TBytes Data = Pattern(1000, 8);
  TWaveWriter W(TestContext(), Dir / "out.wav",
                {.Channels = 1, .SamplesPerSec = 8000, .AvgBytesPerSec = 77, .BlockAlign = 9, .BitsPerSample = 8},
                1000);
  Write(W, Data);
  W.Close();
  const TBytes File = ReadFile(Dir / "out.wav");
  const TBytes Header = {'R', 'I', 'F', 'F', 0x0C, 0x04, 0,   0,   'W', 'A',  'V',  'E',  'f', 'm',  't',
                         ' ', 16,  0,   0,   0,    1,    0,   1,   0,   0x40, 0x1F, 0,    0,   0x40, 0x1F,
                         0,   0,   1,   0,   8,    0,    'd', 'a', 't', 'a',  0xE8, 0x03, 0,   0};
  ASSERT_EQ(File.size(), 1044u);
  EXPECT_EQ(Slice(File, 0, 44), Header);
  EXPECT_EQ(Slice(File, 44, 1000), Data);
}

// The four-character id comes first, then the size with its low byte first: 0x00010002 becomes 2,
// 0, 1, 0.
TEST(TWaveHeaderTest, ChunkHeaderIsIdThenLittleEndianSize) {
  const TChunkHeader Head = ChunkHeader("bext", 0x00010002);
  EXPECT_EQ(TBytes(Head.begin(), Head.end()), (TBytes{'b', 'e', 'x', 't', 2, 0, 1, 0}));
}

// A chunk of odd size gets one zero pad byte; sample data gets it only in a
// file with extras.
TEST(TWaveHeaderTest, PadBytesAfterOddChunksAndData) {
  // Three kinds of extras are checked: none, a "fact" chunk only, and bytes after the data only.
  // The odd sizes 1, 3 and 1001 each expect one zero byte from ChunkPad, and from DataPad only
  // when either extra is present.
  const TNewFileExtras Plain, WithFact{.Fact = true}, Carrying{.AfterBytes = 10};
  for (int64_t Size : {0, 1, 2, 3, 1001}) {
    SCOPED_TRACE(Size);
    const TBytes Pad = Size % 2 != 0 ? TBytes{0} : TBytes{};
    const auto Bytes = [](std::span<const unsigned char> S) { return TBytes(S.begin(), S.end()); };
    EXPECT_EQ(Bytes(ChunkPad(Size)), Pad);
    EXPECT_EQ(Bytes(DataPad(Size, Plain)), TBytes{});
    EXPECT_EQ(Bytes(DataPad(Size, WithFact)), Pad);
    EXPECT_EQ(Bytes(DataPad(Size, Carrying)), Pad);
  }
}

// The plain header is the header with no extras: the same two pieces, the
// 44-byte header. With a "fact" chunk and odd data, the pad byte counts.
TEST(TWaveHeaderTest, NewFileHeaderPieces) {
  // With the default format and no data, Head followed by DataHead is kEmptyHeader. Samples start
  // at offset 44.
  const TNewFileHeader Plain = NewFileHeader(false, TWaveFormat{}, 0);
  EXPECT_EQ(Cat({Plain.Head, Plain.DataHead}), kEmptyHeader);
  EXPECT_EQ(Plain.DataStart, 44);
  EXPECT_EQ(Plain.RiffSize, 36);
  const TWaveFormat Mono8{.Channels = 1, .SamplesPerSec = 8000, .AvgBytesPerSec = 8000, .BlockAlign = 1,
                          .BitsPerSample = 8};
  // The 12-byte "fact" chunk at offset 36 grows Head to 48 bytes. It holds 3, one per byte of mono
  // 8-bit data. DataStart is Head, then the 20 bytes before the data, then the 8-byte data header:
  // 76.
  const TNewFileHeader Fact = NewFileHeader(false, Mono8, 3, {.Fact = true, .BeforeBytes = 20});
  EXPECT_EQ(Fact.Head.size(), 48u);
  EXPECT_EQ(Slice(Fact.Head, 36, 12), (TBytes{'f', 'a', 'c', 't', 4, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_EQ(Fact.DataHead, (TBytes{'d', 'a', 't', 'a', 3, 0, 0, 0}));
  EXPECT_EQ(Fact.DataStart, 48 + 20 + 8);
  // 48 + 20 + 8 + 3 samples + 1 pad byte, less the first 8.
  EXPECT_EQ(Fact.RiffSize, 72);
  // The RIFF size inside Head agrees with RiffSize.
  EXPECT_EQ(U32At(Fact.Head, 4), 72u);
}

// Each expected BlockAlign is Channels × Bits / 8 rounded up, and AvgBytesPerSec is BlockAlign ×
// Rate. For 2 channels of 12 bits: 24 / 8 = 3, and 3 × 44100 = 132300. For 1 channel of 1 bit: 1
// byte. The 1 and 1 passed in are ignored.
TEST(TWaveWriterTest, HeaderStatesThePackedFrameSizeAndRate) {
  const struct {
    uint16_t Channels, Bits;
    uint32_t Rate;
    uint16_t BlockAlign;
    uint32_t AvgBytesPerSec;
  } Cases[] = {
      {1, 12, 8000, 2, 16000}, {2, 12, 44100, 3, 132300}, {6, 20, 48000, 15, 720000},
      {1, 8, 8000, 1, 8000},   {2, 24, 96000, 6, 576000}, {1, 1, 1000, 1, 1000},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Channels << "x" << C.Bits);
    TTempDir Dir;
    TWaveWriter W(TestContext(), Dir / "out.wav",
                  {.Channels = C.Channels,
                   .SamplesPerSec = C.Rate,
                   .AvgBytesPerSec = 1,
                   .BlockAlign = 1,
                   .BitsPerSample = C.Bits},
                  0);
    EXPECT_EQ(W.Format().BlockAlign, C.BlockAlign);
    EXPECT_EQ(W.Format().AvgBytesPerSec, C.AvgBytesPerSec);
    W.Close();
    const TWaveSpec Shape{.Channels = C.Channels, .SamplesPerSec = C.Rate, .Bits = C.Bits, .BlockAlign = C.BlockAlign};
    EXPECT_EQ(ReadFile(Dir / "out.wav"), MakeWave(Shape, {}));
  }
}

// Either wrong field is derived again from the default stereo 16-bit 44100 Hz format: a block
// align of 4 and 4 × 44100 = 176400 bytes per second. The file is then the plain empty header.
TEST(TWaveWriterTest, WrongDerivedFieldsAreRecomputed) {
  TWaveFormat WrongAlign, WrongRate;
  WrongAlign.BlockAlign = 5;
  WrongRate.AvgBytesPerSec = 1;
  for (const TWaveFormat& F : {WrongAlign, WrongRate}) {
    TTempDir Dir;
    TWaveWriter W(TestContext(), Dir / "out.wav", F, 0);
    EXPECT_EQ(W.Format().BlockAlign, 4);
    EXPECT_EQ(W.Format().AvgBytesPerSec, 176400u);
    W.Close();
    EXPECT_EQ(ReadFile(Dir / "out.wav"), kEmptyHeader);
  }
}

// What rewriting a file's header in place gives: File parsed, Appended
// written after its 4th data byte (growing the data and RIFF sizes), the
// codec's patches applied, the length set to the RIFF size + 8.
TBytes Rewritten(TBytes File, const TBytes& Appended) {
  TMemorySource Source(File.data(), static_cast<int64_t>(File.size()));
  TWaveHeader H = ParseWaveHeader(Source, "f.wav", nullptr);
  if (!Appended.empty()) {
    // At is just past the fourth data byte. End is the data size the append reaches, counted from
    // the data start.
    const int64_t At = H.DataStart() + 4;
    const int64_t End = 4 + static_cast<int64_t>(Appended.size());
    if (File.size() < static_cast<size_t>(At) + Appended.size()) File.resize(static_cast<size_t>(At) + Appended.size());
    std::copy(Appended.begin(), Appended.end(), File.begin() + At);
    // Only an append past the stated data size grows the RIFF and data sizes by the difference. It
    // also marks both sizes dirty so that HeaderPatches rewrites them.
    if (End > H.Data.Size) {
      H.Riff.Size += End - H.Data.Size;
      H.Data.Size = End;
      H.Riff.Dirty = H.Data.Dirty = H.Modified = true;
    }
  }
  for (const THeaderPatch& P : HeaderPatches(H)) {
    // A patch may lie beyond the file's end, so the file grows to hold it.
    if (File.size() < P.Offset + P.Bytes.size()) File.resize(P.Offset + P.Bytes.size());
    std::copy(P.Bytes.begin(), P.Bytes.end(), File.begin() + P.Offset);
  }
  // Modified can also come from parsing. The truncated and trailing cases below expect a new
  // length with nothing appended.
  if (H.Modified) File.resize(static_cast<size_t>(H.Riff.Size + 8), 0);
  return File;
}

TEST(TWaveHeaderTest, RewritingSizesFixesHeadersAndLength) {
  const TBytes Data4 = {1, 2, 3, 4};
  TBytes Fmt, Truncated, List;
  PutChunk(Fmt, "fmt ", FormatBlock({}));
  PutChunk(Truncated, "data", 100, Pattern(8, 9));
  PutChunk(List, "LIST", {'I', 'N', 'F', 'O'});
  TBytes TruncatedFile = Riff(Fmt);
  TruncatedFile.insert(TruncatedFile.end(), Truncated.begin(), Truncated.end());
  // 136 = 4 bytes of "WAVE" + the 24-byte fmt chunk + the 8-byte data header + 100 data bytes. The
  // expected length is 136 + 8 = 144.
  TruncatedFile[4] = 136;  // as if 100 data bytes were there
  TBytes TruncatedExpected = TruncatedFile;
  TruncatedExpected.resize(144, 0);
  TBytes Trailing = MakeWave({}, Data4);
  Trailing.insert(Trailing.end(), {7, 7, 7});
  // With "LIST" after the data the headers stay, but the length follows the
  // grown RIFF size.
  TBytes Listed = MakeWave({}, Data4);
  Listed.insert(Listed.end(), List.begin(), List.end());
  // The RIFF size grows by the 12 bytes of the "LIST" chunk.
  Listed[4] += static_cast<unsigned char>(List.size());
  TBytes ListedExpected = Listed;
  // The appended bytes land at offset 48, over the start of the "LIST" chunk. No header byte
  // changes, yet the length grows by the 4 bytes added to the RIFF size.
  for (int I = 0; I < 4; ++I) ListedExpected[48 + I] = static_cast<unsigned char>(20 + I);
  ListedExpected.resize(Listed.size() + 4, 0);

  const struct {
    const char* Name;
    TBytes File;
    bool Append;
    TBytes Expected;
  } Cases[] = {
      {"TruncatedIsExtendedWithZeros", TruncatedFile, false, TruncatedExpected},
      {"TrailingBytesAreCut", Trailing, false, MakeWave({}, Data4)},
      {"AppendRewritesHeaders", MakeWave({}, Data4), true, MakeWave({}, {1, 2, 3, 4, 20, 21, 22, 23})},
      {"UnknownChunkKeepsHeaders", Listed, true, ListedExpected},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Rewritten(C.File, C.Append ? TBytes{20, 21, 22, 23} : TBytes{}), C.Expected);
  }
}

// 2000 bytes at 8000 bytes per second (mono 8-bit) is 0.25 s. A file with no chunks gives 0.0.
TEST(TWaveIOReadTest, DurationIsDataOverByteRate) {
  TTempDir Dir;
  WriteFile(Dir / "a.wav", MakeWave({.Channels = 1, .SamplesPerSec = 8000, .Bits = 8}, TBytes(2000)));
  WriteFile(Dir / "b.wav", Riff({}));
  EXPECT_DOUBLE_EQ(Duration(TWaveIO(TestContext(), Dir / "a.wav").Header()), 0.25);
  EXPECT_DOUBLE_EQ(Duration(TWaveIO(TestContext(), Dir / "b.wav").Header()), 0.0);
}

// The range is that of a two's-complement integer of Bits bits. One bit gives -1 to 0, and 64 bits
// give the full int64_t range.
TEST(SampleRangeTest, SignedRangeOfWidth) {
  const struct {
    int Bits;
    int64_t Max, Min;
  } Cases[] = {
      {1, 0, -1}, {8, 127, -128}, {16, 32767, -32768}, {24, 8388607, -8388608}, {64, INT64_MAX, INT64_MIN},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(MaxSample(C.Bits), C.Max) << C.Bits;
    EXPECT_EQ(MinSample(C.Bits), C.Min) << C.Bits;
  }
  // Widths above 64 throw.
  EXPECT_EQ(ErrorOf([] { MaxSample(65); }), "invalid sample bit size");
  EXPECT_EQ(ErrorOf([] { MinSample(65); }), "invalid sample bit size");
}

}  // namespace
