// Writing: the empty header of a new file, sizes after writing, format
// changes, the length fix of an updated file and the sample ranges.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "WaveFiles.h"

namespace {

// The 44-byte header of an empty file in the default format.
const TBytes kEmptyHeader = {
    'R', 'I', 'F', 'F', 36, 0, 0,    0,    'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0,
    2,   0,   0x44, 0xAC, 0, 0, 0x10, 0xB1, 2,   0,   4,   0,   16,  0,   'd', 'a', 't', 'a', 0, 0, 0, 0};

uint32_t U32At(const TBytes& B, size_t Offset) {
  return B[Offset] | (B[Offset + 1] << 8) | (B[Offset + 2] << 16) | (static_cast<uint32_t>(B[Offset + 3]) << 24);
}

void Write(TWaveIO& W, const TBytes& Data) { W.WriteWaveData(Data.data(), static_cast<int32_t>(Data.size())); }

TEST(TWaveIOWriteTest, NewFileIsTheEmptyHeader) {
  const struct {
    uint8_t Mode;
    bool SetSameFormat;
  } Cases[] = {{3, false}, {2, false}, {3, true}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int{C.Mode} << (C.SetSameFormat ? " same format" : ""));
    TTempDir Dir;
    TWaveIO W(Dir / "out.wav", C.Mode);
    if (C.SetSameFormat) W.SetFormat(TWaveFormat{});
    EXPECT_EQ(W.Position(), 0);
    EXPECT_EQ(W.DataSize(), 0);
    EXPECT_EQ(W.RiffSize(), 36);
    EXPECT_FALSE(W.Modified());
    W.Close();
    EXPECT_EQ(ReadFile(Dir / "out.wav"), kEmptyHeader);
  }
}

TEST(TWaveIOWriteTest, WrittenFileIsHeaderPlusDataWithoutPad) {
  for (size_t N : {1u, 7u, 1000u, 300001u}) {
    SCOPED_TRACE(N);
    TTempDir Dir;
    const TBytes Data = Pattern(N, 7);
    TWaveIO W(Dir / "out.wav", 3);
    Write(W, Data);
    EXPECT_EQ(W.DataSize(), static_cast<int64_t>(N));
    EXPECT_EQ(W.RiffSize(), static_cast<int64_t>(36 + N));
    EXPECT_TRUE(W.Modified());
    W.Close();
    const TBytes File = ReadFile(Dir / "out.wav");
    ASSERT_EQ(File.size(), 44 + N);
    EXPECT_EQ(U32At(File, 4), 36 + N);
    EXPECT_EQ(U32At(File, 40), N);
    EXPECT_EQ(File, MakeWave({}, Data));
  }
}

TEST(TWaveIOWriteTest, OverwriteInsideDataKeepsItsSize) {
  TTempDir Dir;
  TWaveIO W(Dir / "out.wav", 3);
  Write(W, {1, 2, 3, 4, 5, 6});
  W.SetPosition(2);
  Write(W, {7, 8, 9, 10});
  EXPECT_EQ(W.DataSize(), 6);
  EXPECT_EQ(W.Position(), 6);
  W.Close();
  EXPECT_EQ(ReadFile(Dir / "out.wav"), MakeWave({}, {1, 2, 7, 8, 9, 10}));
}

TEST(TWaveIOWriteTest, WriteBeyondDataLeavesZeroGap) {
  TTempDir Dir;
  TWaveIO W(Dir / "out.wav", 3);
  W.SetPosition(10);
  Write(W, {5, 6});
  EXPECT_EQ(W.DataSize(), 12);
  W.Close();
  EXPECT_EQ(ReadFile(Dir / "out.wav"), MakeWave({}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6}));
}

TEST(TWaveIOWriteTest, MonoEightBitFileHasExactHeader) {
  TTempDir Dir;
  const TBytes Data = Pattern(1000, 8);
  TWaveIO W(Dir / "out.wav", 3);
  W.SetFormat({.Channels = 1, .SamplesPerSec = 8000, .AvgBytesPerSec = 77, .BlockAlign = 9, .BitsPerSample = 8});
  EXPECT_TRUE(W.Modified());
  Write(W, Data);
  W.Close();
  const TBytes File = ReadFile(Dir / "out.wav");
  const TBytes Header = {'R', 'I', 'F', 'F', 0x0C, 0x04, 0,    0, 'W', 'A', 'V',  'E',  'f', 'm', 't',
                         ' ', 16,  0,   0,   0,    1,    0,    1, 0,   0x40, 0x1F, 0,    0,   0x40, 0x1F,
                         0,   0,   1,   0,   8,    0,    'd', 'a', 't', 'a', 0xE8, 0x03, 0,   0};
  ASSERT_EQ(File.size(), 1044u);
  EXPECT_EQ(Slice(File, 0, 44), Header);
  EXPECT_EQ(Slice(File, 44, 1000), Data);
}

TEST(TWaveIOWriteTest, SetFormatRecomputesBlockAlignAndRate) {
  const struct {
    uint16_t Channels, Bits;
    uint32_t Rate;
    uint16_t BlockAlign;
    uint32_t AvgBytesPerSec;
  } Cases[] = {
      {1, 12, 8000, 2, 16000},       {2, 12, 44100, 3, 132300}, {6, 20, 48000, 15, 720000},
      {1, 8, 8000, 1, 8000},         {2, 24, 96000, 6, 576000}, {1, 1, 1000, 1, 1000},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Channels << "x" << C.Bits);
    TTempDir Dir;
    TWaveIO W(Dir / "out.wav", 3);
    W.SetFormat({.Channels = C.Channels, .SamplesPerSec = C.Rate, .AvgBytesPerSec = 1, .BlockAlign = 1,
                 .BitsPerSample = C.Bits});
    EXPECT_EQ(W.Format().BlockAlign, C.BlockAlign);
    EXPECT_EQ(W.Format().AvgBytesPerSec, C.AvgBytesPerSec);
    EXPECT_TRUE(W.Modified());
    W.Close();
    const TWaveSpec Shape{.Channels = C.Channels, .SamplesPerSec = C.Rate, .Bits = C.Bits, .BlockAlign = C.BlockAlign};
    EXPECT_EQ(ReadFile(Dir / "out.wav"), MakeWave(Shape, {}));
  }
}

TEST(TWaveIOWriteTest, WrongDerivedFieldCountsAsFormatChange) {
  TWaveFormat WrongAlign, WrongRate;
  WrongAlign.BlockAlign = 5;
  WrongRate.AvgBytesPerSec = 1;
  for (const TWaveFormat& F : {WrongAlign, WrongRate}) {
    TTempDir Dir;
    TWaveIO W(Dir / "out.wav", 3);
    W.SetFormat(F);
    EXPECT_TRUE(W.Modified());
    EXPECT_EQ(W.Format().BlockAlign, 4);
    EXPECT_EQ(W.Format().AvgBytesPerSec, 176400u);
    W.Close();
    EXPECT_EQ(ReadFile(Dir / "out.wav"), kEmptyHeader);
  }
}

TEST(TWaveIOWriteTest, UpdateModeFixesHeadersAndLength) {
  const TBytes Data4 = {1, 2, 3, 4};
  TBytes Fmt, Truncated, List;
  PutChunk(Fmt, "fmt ", FormatBlock({}));
  PutChunk(Truncated, "data", 100, Pattern(8, 9));
  PutChunk(List, "LIST", {'I', 'N', 'F', 'O'});
  TBytes TruncatedFile = Riff(Fmt);
  TruncatedFile.insert(TruncatedFile.end(), Truncated.begin(), Truncated.end());
  TruncatedFile[4] = 136;  // as if 100 data bytes were there
  TBytes TruncatedExpected = TruncatedFile;
  TruncatedExpected.resize(144, 0);
  TBytes Trailing = MakeWave({}, Data4);
  Trailing.insert(Trailing.end(), {7, 7, 7});
  // With "LIST" after the data the headers stay, but the length follows the
  // grown RIFF size.
  TBytes Listed = MakeWave({}, Data4);
  Listed.insert(Listed.end(), List.begin(), List.end());
  Listed[4] += static_cast<unsigned char>(List.size());
  TBytes ListedExpected = Listed;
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
    TTempDir Dir;
    WriteFile(Dir / "f.wav", C.File);
    TWaveIO W(Dir / "f.wav", 1);
    if (C.Append) {
      W.SetPosition(4);
      Write(W, {20, 21, 22, 23});
    }
    W.Close();
    EXPECT_EQ(ReadFile(Dir / "f.wav"), C.Expected);
  }
}

TEST(TWaveIOWriteTest, DurationIsDataOverByteRate) {
  TTempDir Dir;
  WriteFile(Dir / "a.wav", MakeWave({.Channels = 1, .SamplesPerSec = 8000, .Bits = 8}, TBytes(2000)));
  WriteFile(Dir / "b.wav", Riff({}));
  EXPECT_DOUBLE_EQ(TWaveIO(Dir / "a.wav", 0).Duration(), 0.25);
  EXPECT_DOUBLE_EQ(TWaveIO(Dir / "b.wav", 0).Duration(), 0.0);
}

TEST(SampleRangeTest, SignedRangeOfWidth) {
  const struct {
    int Bits;
    int64_t Max, Min;
  } Cases[] = {
      {1, 0, -1},
      {8, 127, -128},
      {16, 32767, -32768},
      {24, 8388607, -8388608},
      {64, INT64_MAX, INT64_MIN},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(MaxSample(C.Bits), C.Max) << C.Bits;
    EXPECT_EQ(MinSample(C.Bits), C.Min) << C.Bits;
  }
  EXPECT_EQ(ErrorOf([] { MaxSample(65); }), "invalid sample bit size");
  EXPECT_EQ(ErrorOf([] { MinSample(65); }), "invalid sample bit size");
}

}  // namespace
