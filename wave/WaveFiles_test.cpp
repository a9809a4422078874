// SPDX-License-Identifier: Apache-2.0
// Opening existing files: signature checks, the chunk walk and its
// diagnostics, and that an input is never written.
#include <gtest/gtest.h>
#include <malloc.h>

#include <initializer_list>
#include <sstream>
#include <streambuf>

#include "TestSupport.h"
#include "WaveReader.h"

namespace {

// Counts the lines written to it and keeps nothing.
struct TCountingSink : std::streambuf {
  size_t Count = 0;
  int overflow(int C) override {
    Count += C == '\n';
    return C;
  }
};

TBytes SizedChunk(const char* Id, int32_t Size, const TBytes& Data) {
  TBytes B;
  PutChunk(B, Id, Size, Data);
  return B;
}

// Mono, 8 bits, 8000 frames per second.
const TBytes kMono8 = FormatBlock({.Channels = 1, .SamplesPerSec = 8000, .Bits = 8});
const TBytes kData4 = {1, 2, 3, 4};

TBytes WithRiffSize(TBytes B, uint32_t Size) {
  for (int I = 0; I < 4; ++I) B[4 + I] = static_cast<unsigned char>(Size >> (8 * I));
  return B;
}

struct TOpenCase {
  const char* Name;
  TBytes File;
  std::string Out;  // the walk's exact standard output
  bool Modified;
  int64_t DataSize;
  int64_t Position;
  uint16_t Tag, Channels, Bits;  // the format in effect
  TBytes Data;                   // read from Position 0 when not empty
};

std::vector<TOpenCase> OpenCases() {
  const TBytes Fmt = Chunk("fmt ", kMono8);
  const TBytes Data = Chunk("data", kData4);
  TBytes Stereo24 = FormatBlock({.Channels = 2, .Bits = 24});
  TBytes Ext = FormatBlock({.FormatTag = 65534, .Channels = 2, .SamplesPerSec = 48000, .Bits = 24});
  // cbSize 22, 24 valid bits, channel mask 3, then the sub-format GUID.
  const TBytes ExtTail = {22, 0, 24, 0, 3, 0, 0, 0};
  const TBytes Guid3 = {3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  const TBytes Tail8 = Pattern(8, 1);
  const TBytes List = Chunk("LIST", {'I', 'N', 'F', 'O'});
  const TBytes Data65 = Pattern(65, 4);
  const TBytes Unprintable8 = {0x81, 0x02, 0x83, 0x04, 0x85, 0x06, 0x87, 0x08};
  return {
      {"TwelveByteFile", Riff({}), "", false, -1, -1, 1, 2, 16, {}},
      // Sizes that writers never came back to fill in: the chunks that are
      // there are taken.
      {"RiffSizeZeroTakesTheChunksThatFollow", WithRiffSize(Riff(Cat({Fmt, Data})), 0), "", true, 4, 0, 1, 1, 8, kData4},
      {"RiffSizeZeroWithListAfterData", WithRiffSize(Riff(Cat({Fmt, Data, List})), 0),
       "error: chunk #3 \"LIST\" has unknown blocks\n", true, 4, 0, 1, 1, 8, kData4},
      {"RiffSizeEndingInsideTheData", WithRiffSize(Riff(Cat({Fmt, Data})), 30), "", true, 4, 0, 1, 1, 8, kData4},
      {"SoxPipePlaceholders", WithRiffSize(Riff(Cat({Fmt, SizedChunk("data", 0x7FFFF000, Unprintable8)})), 0x7FFFF024),
       "", true, 8, 0, 1, 1, 8, Unprintable8},
      {"DataSizeZeroThenSamples", WithRiffSize(Riff(Cat({Fmt, SizedChunk("data", 0, Unprintable8)})), 36), "", true, 8,
       0, 1, 1, 8, Unprintable8},
      {"EmptyDataThenAChunk", Riff(Cat({Fmt, Chunk("data", {}), List})), "error: chunk #3 \"LIST\" has unknown blocks\n",
       false, 0, 0, 1, 1, 8, {}},
      {"ListBeforeData", Riff(Cat({Fmt, List, Data})), "error: chunk #2 \"LIST\" has unknown blocks\n", false, 4, 0, 1,
       1, 8, kData4},
      // 65 data bytes: one byte past the odd chunk reads "ata" and 'A', which
      // looks like an identifier but must not pull the walk forward.
      {"OddChunkWithoutPad", Riff(Cat({Fmt, Chunk("bext", {'x', 'y', 'z'}), Chunk("data", Data65)})),
       "error: chunk #2 \"bext\" has unknown blocks\n", false, 65, 0, 1, 1, 8, Data65},
      {"OddChunkBeforeUnprintableId", Riff(Cat({Fmt, Chunk("bext", {'x', 'y', 'z'}), Chunk("\1\2\3\4", {5, 6}), Data})),
       "error: chunk #2 \"bext\" has unknown blocks\nerror: chunk #3 \"????\" has unknown blocks\n", false, 4, 0, 1,
       1, 8, kData4},
      // Identifiers that would clear a terminal, split the line or end a C
      // string are shown with "?" for every byte outside printable ASCII;
      // printable ones (a blank included) as they are.
      {"EscapeSequenceId", Riff(Cat({Fmt, Chunk("\x1b[2J", {1, 2}), Data})),
       "error: chunk #2 \"?[2J\" has unknown blocks\n", false, 4, 0, 1, 1, 8, kData4},
      {"LineBreaksInId", Riff(Cat({Fmt, Chunk("a\nb\r", {1, 2}), Data})), "error: chunk #2 \"a?b?\" has unknown blocks\n",
       false, 4, 0, 1, 1, 8, kData4},
      {"NulAndHighBytesInId", Riff(Cat({Fmt, Chunk("\0x\xff ", {1, 2}), Data})),
       "error: chunk #2 \"?x? \" has unknown blocks\n", false, 4, 0, 1, 1, 8, kData4},
      {"OddChunkWithPadByte", Riff(Cat({Fmt, Chunk("bext", {'x', 'y', 'z'}), {0}, Data})),
       "error: chunk #2 \"bext\" has unknown blocks\n", false, 4, 0, 1, 1, 8, kData4},
      // sox and others count the pad byte of an odd last chunk in the RIFF
      // size.
      {"PadByteEndsTheRiffChunk", Riff(Cat({Fmt, Chunk("data", {1, 2, 3}), {0}})), "", false, 3, 0, 1, 1, 8, {1, 2, 3}},
      {"FortyByteFormatChunk", Riff(Cat({Chunk("fmt ", Cat({kMono8, TBytes(24, 0xEE)})), Data})), "", false, 4, 0, 1, 1,
       8, kData4},
      // The 16-byte block runs 2 bytes into the next header: "da" is 0x6164.
      {"FourteenByteFormatChunk", Riff(Cat({Chunk("fmt ", Slice(kMono8, 0, 14)), Data})), "", false, 4, 0, 1, 1, 0x6164,
       kData4},
      {"SecondFormatChunkTakesEffect", Riff(Cat({Fmt, Chunk("fmt ", Stereo24), Data})),
       "error: chunk #2 \"fmt \" to many format blocks\n", false, 4, 0, 1, 2, 24, kData4},
      // A format that follows the data is the format in effect; nothing is
      // reported for it.
      {"FormatAfterData", Riff(Cat({Data, Chunk("fmt ", Stereo24)})), "", false, 4, 0, 1, 2, 24, kData4},
      {"FormatAfterDataAndAList", Riff(Cat({Data, List, Fmt})), "error: chunk #2 \"LIST\" has unknown blocks\n", false,
       4, 0, 1, 1, 8, kData4},
      {"FirstOfTwoDataChunks", Riff(Cat({Fmt, Data, Chunk("data", Pattern(6, 2))})),
       "error: chunk #3 \"data\" to many data blocks\n", false, 4, 0, 1, 1, 8, kData4},
      // Clipped to the end of the RIFF chunk: the walk ends, LIST is unseen.
      {"NegativeSizeClipped", Riff(Cat({Fmt, SizedChunk("data", -1, Tail8), List})), "", true, 20, 0, 1, 1, 8,
       Cat({Tail8, List})},
      {"OversizedChunkClipped", Riff(Cat({Fmt, SizedChunk("data", 1000, Tail8)})), "", true, 8, 0, 1, 1, 8, Tail8},
      {"TruncatedDataKeepsDeclaredSize", WithRiffSize(Riff(Cat({Fmt, SizedChunk("data", 100, Tail8)})), 136), "", true,
       100, 0, 1, 1, 8, Tail8},
      {"TrailingBytesNeverWalked", Cat({Riff(Cat({Fmt, Data})), List}), "", true, 4, 0, 1, 1, 8, kData4},
      {"ExtensibleTakesSubFormatTag", Riff(Cat({Chunk("fmt ", Cat({Ext, ExtTail, Guid3})), Data})), "", false, 4, 0, 3,
       2, 24, kData4},
      {"ExtensibleOf26Bytes", Riff(Cat({Chunk("fmt ", Cat({Ext, ExtTail, {1, 0}})), Data})), "", false, 4, 0, 1, 2, 24,
       kData4},
      {"ShortExtensibleKeepsTag", Riff(Cat({Chunk("fmt ", Cat({Ext, {0, 0}})), Data})), "", false, 4, 0, 65534, 2, 24,
       kData4},
  };
}

TEST(TWaveIOOpenTest, WalksChunksAsLaidOut) {
  for (const TOpenCase& C : OpenCases()) {
    SCOPED_TRACE(C.Name);
    TTempDir Dir;
    WriteFile(Dir / "in.wav", C.File);
    std::ostringstream Out;
    TWaveIO W(TestContext(), Dir / "in.wav", &Out);
    EXPECT_EQ(Out.str(), C.Out);
    EXPECT_EQ(W.Modified(), C.Modified);
    EXPECT_EQ(W.DataSize(), C.DataSize);
    EXPECT_EQ(W.Position(), C.Position);
    EXPECT_EQ(W.FileSize(), static_cast<int64_t>(C.File.size()));
    EXPECT_EQ(W.Format().FormatTag, C.Tag);
    EXPECT_EQ(W.Format().Channels, C.Channels);
    EXPECT_EQ(W.Format().BitsPerSample, C.Bits);
    if (!C.Data.empty()) {
      TBytes Got(C.Data.size());
      W.ReadWaveData(Got.data(), static_cast<int32_t>(Got.size()));
      EXPECT_EQ(Got, C.Data);
    }
  }
}

TEST(TWaveIOOpenTest, RejectsWhatIsNotRiffWave) {
  const struct {
    const char* Name;
    bool Exists;
    TBytes File;
  } Cases[] = {
      {"Missing", false, {}},
      {"Empty", true, {}},
      {"ElevenBytes", true, {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V'}},
      {"OtherForm", true, {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}},
      {"BigEndianRifx", true, {'R', 'I', 'F', 'X', 0, 0, 0, 4, 'W', 'A', 'V', 'E'}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTempDir Dir;
    const std::string Name = Dir / "x.wav";
    if (C.Exists) WriteFile(Name, C.File);
    EXPECT_EQ(ErrorOf([&] { TWaveIO W(TestContext(), Name); }), Name + " is not a riff/wave file");
  }
}

TEST(TWaveIOOpenTest, CutOffHeaderIsSeverlyCorrupt) {
  const struct {
    const char* Name;
    TBytes File;
  } Cases[] = {
      {"SixteenByteFile", {'R', 'I', 'F', 'F', 8, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '}},
      {"FormatBlockAtEndOfFile", Riff(Chunk("fmt ", Slice(kMono8, 0, 14)))},
      {"ChunkHeaderAtEndOfFile", Riff(Cat({Chunk("fmt ", kMono8), {'d', 'a', 't', 'a', 1}}))},
      // Samples whose format is given nowhere are not guessed at.
      {"DataWithoutFormat", Riff(Chunk("data", kData4))},
      {"DataWithoutFormatBeforeAList", Riff(Cat({Chunk("data", kData4), Chunk("LIST", {})}))},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTempDir Dir;
    WriteFile(Dir / "x.wav", C.File);
    EXPECT_EQ(ErrorOf([&] { TWaveIO W(TestContext(), Dir / "x.wav"); }), Dir / "x.wav" + " is severly corrupt");
  }
}

// A file of a million empty chunks: the walk reports every one and keeps
// none of them (a chunk header kept per chunk would take some 60 MB).
TEST(TWaveIOOpenTest, MemoryStaysFlatWhateverTheNumberOfChunks) {
  TTempDir Dir;
  constexpr size_t kChunks = 1000000;
  TBytes Chunks = Chunk("fmt ", kMono8);
  Chunks.reserve(Chunks.size() + kChunks * 8 + 16);
  for (size_t I = 0; I < kChunks; ++I) PutChunk(Chunks, "JUNK", TBytes{});
  const TBytes Data = Chunk("data", kData4);
  Chunks.insert(Chunks.end(), Data.begin(), Data.end());
  WriteFile(Dir / "many.wav", Riff(Chunks));
  TBytes().swap(Chunks);
  TCountingSink Lines;
  std::ostream Out(&Lines);
  const size_t Before = mallinfo2().uordblks;
  TWaveIO W(TestContext(), Dir / "many.wav", &Out);
  const size_t After = mallinfo2().uordblks;
  EXPECT_EQ(Lines.Count, kChunks);
  EXPECT_LT(After, Before + (4u << 20));
  TBytes Got(4);
  W.ReadWaveData(Got.data(), 4);
  EXPECT_EQ(Got, kData4);
}

TEST(TWaveIOOpenTest, FailingStdoutFailsOnlyFilesThatNeedALine) {
  TTempDir Dir;
  WriteFile(Dir / "clean.wav", MakeWave({}, kData4));
  WriteFile(Dir / "list.wav", Riff(Cat({Chunk("fmt ", kMono8), Chunk("LIST", {}), Chunk("data", kData4)})));
  std::ostringstream Out;
  Out.setstate(std::ios::badbit);
  std::string Clean = ErrorOf([&] { TWaveIO W(TestContext(), Dir / "clean.wav", &Out); });
  std::string List = ErrorOf([&] { TWaveIO W(TestContext(), Dir / "list.wav", &Out); });
  EXPECT_EQ(Clean, "");
  EXPECT_EQ(List, Dir / "list.wav" + " is severly corrupt");
}

TEST(TWaveIOReadTest, ReadPastEndOfFileFailsAndKeepsPosition) {
  TTempDir Dir;
  // Declares 100 data bytes, holds 8.
  const TBytes Tail8 = Pattern(8, 3);
  WriteFile(Dir / "cut.wav", WithRiffSize(Riff(Cat({Chunk("fmt ", kMono8), SizedChunk("data", 100, Tail8)})), 136));
  TWaveIO W(TestContext(), Dir / "cut.wav");
  W.SetPosition(5);
  TBytes Got(4);
  EXPECT_NE(ErrorOf([&] { W.ReadWaveData(Got.data(), 4); }), "");
  EXPECT_EQ(W.Position(), 5);
  TBytes Rest(3);
  W.ReadWaveData(Rest.data(), 3);
  EXPECT_EQ(Rest, Slice(Tail8, 5, 3));
  EXPECT_EQ(W.Position(), 8);
}

TEST(TWaveIOReadTest, ReadBeyondDataReturnsTheBytesThatFollow) {
  TTempDir Dir;
  const TBytes List = Chunk("LIST", {'I', 'N', 'F', 'O'});
  WriteFile(Dir / "in.wav", Riff(Cat({Chunk("fmt ", kMono8), Chunk("data", kData4), List})));
  TWaveIO W(TestContext(), Dir / "in.wav");
  TBytes Got(4 + List.size());
  W.ReadWaveData(Got.data(), static_cast<int32_t>(Got.size()));
  EXPECT_EQ(Got, Cat({kData4, List}));
}

TEST(TWaveIOReadTest, InputIsNeverWritten) {
  const TBytes Fmt = Chunk("fmt ", kMono8);
  const struct {
    const char* Name;
    TBytes File;
    bool CallClose;
  } Cases[] = {
      {"Truncated", WithRiffSize(Riff(Cat({Fmt, SizedChunk("data", 100, kData4)})), 136), true},
      {"TrailingBytes", Cat({MakeWave({}, kData4), {9, 9, 9}}), false},
      {"Clipped", Riff(Cat({Fmt, SizedChunk("data", -1, kData4)})), true},
      {"RiffSizeZero", WithRiffSize(Riff(Cat({Fmt, Chunk("data", kData4)})), 0), false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTempDir Dir;
    WriteFile(Dir / "in.wav", C.File);
    {
      TWaveIO W(TestContext(), Dir / "in.wav");
      ASSERT_TRUE(W.Modified());
      TBytes Sample(1);
      if (W.DataSize() > 0) W.ReadWaveData(Sample.data(), 1);
      if (C.CallClose) W.Close();
    }
    EXPECT_EQ(ReadFile(Dir / "in.wav"), C.File);
    EXPECT_EQ(ListDir(Dir.Path()), std::vector<std::string>{"in.wav"});
  }
}

}  // namespace
