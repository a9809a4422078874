// SPDX-License-Identifier: Apache-2.0
// Files beyond the 32-bit signed range: unsigned sizes, RF64/BW64 with its
// ds64 chunk, the sizes that streaming writers and writers without RF64
// leave, and outputs that reserve 4 GiB or more. The large files are sparse:
// a header, a hole, and a few marked bytes near the end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <sstream>

#include "TestSupport.h"
#include "WaveHeader.h"
#include "WaveInspect.h"
#include "WaveReader.h"
#include "WaveWriter.h"

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t k4GiB = int64_t{1} << 32;

TBytes Id(const char* Four) { return TBytes(Four, Four + 4); }
TBytes U32(uint64_t V) {
  TBytes B;
  PutLE(B, V, 4);
  return B;
}
TBytes U64(uint64_t V) {
  TBytes B;
  PutLE(B, V, 8);
  return B;
}

const TBytes kStereo16 = FormatBlock({});
const TBytes kFmt = Chunk("fmt ", kStereo16);
const TBytes kList = Chunk("LIST", {'I', 'N', 'F', 'O'});

// "RIFF", Size, "WAVE", then Chunks.
TBytes RiffHead(uint64_t Size, const TBytes& Chunks) { return Cat({Id("RIFF"), U32(Size), Id("WAVE"), Chunks}); }

// A 64-bit file's header up to the data chunk's header: Form, 0xFFFFFFFF,
// "WAVE", a ds64 chunk with the given sizes, then Chunks.
TBytes WideHead(const char* Form, uint64_t Riff, uint64_t Data, const TBytes& Chunks) {
  const TBytes Ds64 = Chunk("ds64", Cat({U64(Riff), U64(Data), U64(Data / 4), U32(0)}));
  return Cat({Id(Form), U32(0xFFFFFFFF), Id("WAVE"), Ds64, Chunks});
}

TBytes DataHead(uint64_t Size) { return Cat({Id("data"), U32(Size)}); }

struct TLargeCase {
  const char* Name;
  TBytes Head;  // from offset 0 to the first sample byte
  int64_t Length;
  std::vector<TSparsePiece> More;  // bytes after the sample data, if any
  std::string Out;                 // the walk's exact standard output
  bool Modified;
  int64_t RiffSize, DataSize;
  bool DataHeld;  // the file holds all of DataSize
};

std::vector<TLargeCase> LargeCases() {
  const int64_t G3 = 3 * kGiB, G45 = 4 * kGiB + kGiB / 2;
  // A small file whose RIFF size says 2 GiB or more: walked as far as the
  // file goes, so the real format and data are found.
  const int64_t SmallLength = 12 + 24 + 12 + 8 + 1000;
  // The largest plain file: RIFF size 0xFFFFFFFE.
  const int64_t MaxData = 0xFFFFFFFE - 36;
  return {
      {"ThreeGiB", RiffHead(36 + G3, Cat({kFmt, DataHead(G3)})), 44 + G3, {}, "", false, 36 + G3, G3, true},
      {"LargestPlainFile",
       RiffHead(0xFFFFFFFE, Cat({kFmt, DataHead(MaxData)})),
       44 + MaxData,
       {},
       "",
       false,
       0xFFFFFFFE,
       MaxData,
       true},
      {"ListAfterDataBeyond2GiB",
       RiffHead(36 + G3 + 12, Cat({kFmt, DataHead(G3)})),
       44 + G3 + 12,
       {{44 + G3, kList}},
       "error: chunk #3 \"LIST\" has unknown blocks\n",
       false,
       36 + G3 + 12,
       G3,
       true},
      {"DataLargerThanRiffIsClipped",
       RiffHead(36 + G3, Cat({kFmt, DataHead(G3 + 4)})),
       44 + G3,
       {},
       "",
       true,
       36 + G3,
       G3,
       true},
      {"RiffSizeOver2GiBInSmallFile",
       RiffHead(0x80000000u, Cat({kFmt, kList, DataHead(1000)})),
       SmallLength,
       {},
       "error: chunk #2 \"LIST\" has unknown blocks\n",
       true,
       0x80000000u,
       1000,
       true},
      {"DataSizeOver2GiBInSmallFileIsClipped",
       RiffHead(SmallLength - 8, Cat({kFmt, kList, DataHead(0x80000000u)})),
       SmallLength,
       {},
       "error: chunk #2 \"LIST\" has unknown blocks\n",
       true,
       SmallLength - 8,
       1000,
       true},
      // Streamed: both sizes unknown; the data runs to the end of the file
      // in whole frames (1001 bytes hold 250 frames of 4 bytes).
      {"StreamedSmall",
       RiffHead(0xFFFFFFFF, Cat({kFmt, kList, DataHead(0xFFFFFFFF)})),
       SmallLength + 1,
       {},
       "error: chunk #2 \"LIST\" has unknown blocks\n",
       true,
       0xFFFFFFFF,
       1000,
       true},
      {"StreamedBeyond4GiB",
       RiffHead(0xFFFFFFFF, Cat({kFmt, kList, DataHead(0xFFFFFFFF)})),
       56 + G45 + 3,
       {},
       "error: chunk #2 \"LIST\" has unknown blocks\n",
       true,
       0xFFFFFFFF,
       G45,
       true},
      {"StreamedDataWithRightRiffSize",
       RiffHead(36 + 1000, Cat({kFmt, DataHead(0xFFFFFFFF)})),
       44 + 1000,
       {},
       "",
       true,
       1036,
       1000,
       true},
      // Written without RF64: both sizes modulo 2^32.
      {"WrappedSizes",
       RiffHead(36 + 80, Cat({kFmt, DataHead(80)})),
       44 + k4GiB + 80,
       {},
       "",
       true,
       36 + k4GiB + 80,
       k4GiB + 80,
       true},
      {"WrappedSizesPartFrame",
       RiffHead(36 + 83, Cat({kFmt, DataHead(83)})),
       44 + k4GiB + 83,
       {},
       "",
       true,
       36 + k4GiB + 83,
       k4GiB + 80,
       true},
      // RIFF size 12 would end the walk inside the format chunk.
      {"WrappedRiffSizeOnly",
       RiffHead(12, Cat({kFmt, DataHead(k4GiB - 24)})),
       k4GiB + 20,
       {},
       "",
       true,
       k4GiB + 12,
       k4GiB - 24,
       true},
      // RIFF size wrapped to 28, data size right, a chunk after the data.
      {"WrappedRiffSizeListAfterData",
       RiffHead(28, Cat({kFmt, DataHead(k4GiB - 20)})),
       k4GiB + 36,
       {{k4GiB + 24, kList}},
       "error: chunk #3 \"LIST\" has unknown blocks\n",
       true,
       k4GiB + 28,
       k4GiB - 20,
       true},
      {"Rf64",
       WideHead("RF64", 72 + G45, G45, Cat({kFmt, DataHead(0xFFFFFFFF)})),
       80 + G45,
       {},
       "",
       false,
       72 + G45,
       G45,
       true},
      {"Bw64JunkAfterDs64",
       WideHead("BW64", 84 + G45, G45, Cat({Chunk("JUNK", {0, 0, 0, 0}), kFmt, DataHead(0xFFFFFFFF)})),
       92 + G45,
       {},
       "error: chunk #2 \"JUNK\" has unknown blocks\n",
       false,
       84 + G45,
       G45,
       true},
      {"Rf64Small",
       WideHead("RF64", 72 + 1000, 1000, Cat({kFmt, DataHead(0xFFFFFFFF)})),
       80 + 1000,
       {},
       "",
       false,
       1072,
       1000,
       true},
      {"Rf64DataSizeIn32Bits",
       WideHead("RF64", 72 + 1000, 77, Cat({kFmt, DataHead(1000)})),
       80 + 1000,
       {},
       "",
       false,
       1072,
       1000,
       true},
      {"Rf64SecondDs64IsUnknown",
       WideHead("RF64", 72 + 12 + 1000, 1000, Cat({kFmt, Chunk("ds64", {1, 2, 3, 4}), DataHead(0xFFFFFFFF)})),
       92 + 1000,
       {},
       "error: chunk #3 \"ds64\" has unknown blocks\n",
       false,
       1084,
       1000,
       true},
      // ds64 chunks that lie. A RIFF size that ends inside the data does not
      // hide the rest of it.
      {"Rf64RiffSizeShort",
       WideHead("RF64", 72 + G45 - 100, G45, Cat({kFmt, DataHead(0xFFFFFFFF)})),
       80 + G45,
       {},
       "",
       true,
       72 + G45,
       G45,
       true},
      // Written to a pipe: every ds64 size is 0.
      {"Rf64ZeroSizesFromAPipe",
       WideHead("RF64", 0, 0, Cat({kFmt, DataHead(0xFFFFFFFF)})),
       80 + G45,
       {},
       "",
       true,
       72 + G45,
       G45,
       true},
      {"Rf64DataSizeBeyondRiff",
       WideHead("RF64", 72 + G45, G45 + 400, Cat({kFmt, DataHead(0xFFFFFFFF)})),
       80 + G45,
       {},
       "",
       true,
       72 + G45,
       G45,
       true},
      {"Rf64BothSizesBeyondFile",
       WideHead("RF64", 72 + G45 + 400, G45 + 400, Cat({kFmt, DataHead(0xFFFFFFFF)})),
       80 + G45,
       {},
       "",
       true,
       72 + G45 + 400,
       G45 + 400,
       false},
      {"Rf64SizesAllOnes",
       WideHead("RF64", ~uint64_t{0}, ~uint64_t{0}, Cat({kFmt, DataHead(0xFFFFFFFF)})),
       80 + 1000,
       {},
       "",
       true,
       int64_t{1} << 60,
       (int64_t{1} << 60) - 72,
       false},
      {"RiffWithDs64ChunkIsUnknown",
       RiffHead(36 + 12 + 1000, Cat({Chunk("ds64", {1, 2, 3, 4}), kFmt, DataHead(1000)})),
       56 + 1000,
       {},
       "error: chunk #1 \"ds64\" has unknown blocks\n",
       false,
       1048,
       1000,
       true},
  };
}

TEST(TWaveIOLargeTest, OpensFilesOfAnySize) {
  for (const TLargeCase& C : LargeCases()) {
    SCOPED_TRACE(C.Name);
    TTempDir Dir;
    const std::string Name = Dir / "in.wav";
    const int64_t DataStart = static_cast<int64_t>(C.Head.size());
    // Marks the first and the last 8 bytes the file holds after the header.
    const TBytes First = Pattern(8, 1), Last = Pattern(8, 2);
    std::vector<TSparsePiece> Pieces = {{0, C.Head}, {DataStart, First}};
    const int64_t HeldEnd = C.More.empty() ? C.Length : C.More.front().At;
    Pieces.push_back({HeldEnd - 8, Last});
    Pieces.insert(Pieces.end(), C.More.begin(), C.More.end());
    WriteSparse(Name, C.Length, Pieces);
    {
      std::ostringstream Out;
      TWaveIO W(TestContext(), Name, &Out);
      EXPECT_EQ(Out.str(), C.Out);
      EXPECT_EQ(W.Modified(), C.Modified);
      EXPECT_EQ(W.Header().Riff.Size, C.RiffSize);
      EXPECT_EQ(W.DataSize(), C.DataSize);
      EXPECT_EQ(W.FileSize(), C.Length);
      EXPECT_EQ(W.Format().Channels, 2);
      EXPECT_EQ(W.Format().BitsPerSample, 16);
      TBytes Got(8);
      W.ReadWaveData(Got.data(), 8);
      EXPECT_EQ(Got, First);
      // The last bytes the file holds, by a 64-bit position.
      W.SetPosition(HeldEnd - 8 - DataStart);
      W.ReadWaveData(Got.data(), 8);
      EXPECT_EQ(Got, Last);
      // The last 4 bytes of the data, or a failure where the file ends first.
      W.SetPosition(C.DataSize - 4);
      const std::string Error = ErrorOf([&] { W.ReadWaveData(Got.data(), 4); });
      EXPECT_EQ(Error.empty(), C.DataHeld) << Error;
      EXPECT_EQ(W.Position(), C.DataHeld ? C.DataSize : C.DataSize - 4);
    }
    // Read-only: the file is left as it was.
    EXPECT_EQ(FileLength(Name), C.Length);
    EXPECT_EQ(ReadPart(Name, 0, C.Head.size()), C.Head);
  }
}

TEST(TWaveIOLargeTest, Rf64WithoutDs64IsNotAWaveFile) {
  const struct {
    const char* Name;
    TBytes File;
    const char* Message;
  } Cases[] = {
      {"FormatFirst", Cat({Id("RF64"), U32(0xFFFFFFFF), Id("WAVE"), kFmt, Chunk("data", {1, 2, 3, 4})}),
       " is not a riff/wave file"},
      {"SignatureOnly", Cat({Id("BW64"), U32(0xFFFFFFFF), Id("WAVE")}), " is not a riff/wave file"},
      {"Ds64TooSmall", Cat({Id("RF64"), U32(0xFFFFFFFF), Id("WAVE"), Chunk("ds64", TBytes(24, 0)), kFmt}),
       " is not a riff/wave file"},
      {"OtherForm",
       [] {
         TBytes F = WideHead("RF64", 72, 0, kFmt);
         F[8] = 'A';  // "AAVE"
         return F;
       }(),
       " is not a riff/wave file"},
      {"LowerCaseSignature", Cat({Id("rf64"), U32(0xFFFFFFFF), Id("WAVE"), Chunk("ds64", TBytes(28, 0))}),
       " is not a riff/wave file"},
      // The ds64 chunk's header is there but its sizes are cut off.
      {"Ds64CutOff", Cat({Id("RF64"), U32(0xFFFFFFFF), Id("WAVE"), Id("ds64"), U32(28), TBytes(20, 0)}),
       " is severly corrupt"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTempDir Dir;
    WriteFile(Dir / "x.wav", C.File);
    EXPECT_EQ(ErrorOf([&] { TWaveIO W(TestContext(), Dir / "x.wav"); }), Dir / "x.wav" + C.Message);
  }
}

// ---- outputs ----

// The 80-byte header of an RF64 file of Data bytes in Format.
TBytes Rf64Header(const TWaveSpec& Format, uint64_t Data) {
  const uint64_t Align = Format.Channels * ((Format.Bits + 7u) / 8u);
  const TBytes Ds64 = Chunk("ds64", Cat({U64(72 + Data), U64(Data), U64(Data / Align), U32(0)}));
  return Cat({Id("RF64"), U32(0xFFFFFFFF), Id("WAVE"), Ds64, Chunk("fmt ", FormatBlock(Format)), DataHead(0xFFFFFFFF)});
}

// The frame count another reader takes from the header of Dir/Name:
// ffprobe's, or sox's for a 32-bit file (sox reads an RF64 file through to
// count its frames, minutes for a sparse one); -1 when neither can tell.
int64_t PeerFrames(const std::string& Dir, const std::string& Name, bool Wide) {
  const char* Script =
      "if command -v ffprobe >/dev/null; then"
      "  ffprobe -v error -select_streams a:0 -show_entries "
      "stream=duration_ts -of csv=p=0 \"$0\";"
      "elif [ \"$1\" = plain ] && command -v sox >/dev/null; "
      "then sox --i -s \"$0\";"
      "else exit 127; fi";
  const TRunResult R = RunProgram("/bin/sh", {"-c", Script, Name, Wide ? "wide" : "plain"}, Dir);
  if (R.Status == 127) return -1;
  EXPECT_EQ(R.Status, 0) << R.Err;
  return std::strtoll(R.Out.c_str(), nullptr, 10);
}

// An output of Data bytes that reserved Reserved bytes: only its last four
// bytes are written, the rest is a hole.
TEST(TWaveIOLargeTest, ReservationChoosesTheLayout) {
  const TWaveSpec Stereo16{};
  const int64_t MaxPlain = 0xFFFFFFFE - 36;
  const struct {
    const char* Name;
    int64_t Reserved, Data;
    bool Wide;
  } Cases[] = {
      {"Nothing", 0, 1000, false},
      {"Small", 1000, 1000, false},
      {"ThreeGiB", 3 * kGiB, 3 * kGiB, false},
      {"LargestPlain", MaxPlain, MaxPlain, false},
      {"SmallestWide", MaxPlain + 1, MaxPlain + 1, true},
      {"FourAndAHalfGiB", 4 * kGiB + kGiB / 2, 4 * kGiB + kGiB / 2, true},
      {"WideWithLessWritten", 5 * kGiB, 1000, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTempDir Dir;
    const std::string Name = Dir / "out.wav";
    const TBytes Tail = Pattern(4, 3);
    {
      TWaveWriter W(TestContext(), Name, TWaveFormat{}, C.Reserved);
      EXPECT_EQ(W.Wide(), C.Wide);
      EXPECT_EQ(W.DataSize(), 0);
      W.SetPosition(C.Data - 4);
      W.WriteWaveData(Tail.data(), 4);
      EXPECT_EQ(W.DataSize(), C.Data);
      W.Close();
    }
    const int64_t HeaderSize = C.Wide ? 80 : 44;
    EXPECT_EQ(FileLength(Name), HeaderSize + C.Data);
    const TBytes Expected = C.Wide ? Rf64Header(Stereo16, static_cast<uint64_t>(C.Data))
                                   : Cat({RiffHead(36 + static_cast<uint64_t>(C.Data), kFmt), DataHead(C.Data)});
    EXPECT_EQ(ReadPart(Name, 0, static_cast<size_t>(HeaderSize)), Expected);
    EXPECT_EQ(ReadPart(Name, HeaderSize + C.Data - 4, 8), Tail);
    // And it reads back as written, here and by ffprobe or sox where
    // installed.
    {
      TWaveIO R(TestContext(), Name);
      EXPECT_FALSE(R.Modified());
      EXPECT_EQ(R.DataSize(), C.Data);
      EXPECT_EQ(R.Header().Wide, C.Wide);
    }
    const int64_t Frames = PeerFrames(Dir.Path(), "out.wav", C.Wide);
    if (Frames >= 0) {
      EXPECT_EQ(Frames, C.Data / 4);
    }
  }
}

TEST(TWaveIOLargeTest, SmallReservedOutputIsTheUsualFile) {
  TTempDir Dir;
  const TBytes Data = Pattern(1001, 4);
  TWaveWriter W(TestContext(), Dir / "out.wav", {.Channels = 1, .SamplesPerSec = 8000, .BitsPerSample = 8}, 1001);
  W.WriteWaveData(Data.data(), 1001);
  W.Close();
  EXPECT_EQ(ReadFile(Dir / "out.wav"), MakeWave({.Channels = 1, .SamplesPerSec = 8000, .Bits = 8}, Data));
}

TEST(TWaveIOLargeTest, WideOutputStatesItsFormat) {
  const TWaveSpec Mono24{.Channels = 1, .SamplesPerSec = 48000, .Bits = 24};
  const TWaveFormat Format{.Channels = 1, .SamplesPerSec = 48000, .BitsPerSample = 24};
  const TBytes Data = Pattern(3000, 5);
  TTempDir Dir;
  TWaveWriter W(TestContext(), Dir / "out.wav", Format, 5 * kGiB);
  EXPECT_EQ(W.Format().BlockAlign, 3);
  W.WriteWaveData(Data.data(), 3000);
  W.Close();
  EXPECT_EQ(ReadFile(Dir / "out.wav"), Cat({Rf64Header(Mono24, 3000), Data}));
}

TEST(TWaveIOLargeTest, EmptyWideOutputIsConsistent) {
  TTempDir Dir;
  {
    TWaveWriter W(TestContext(), Dir / "out.wav", TWaveFormat{}, 6 * kGiB);
    W.Close();
  }
  EXPECT_EQ(ReadFile(Dir / "out.wav"), Rf64Header({}, 0));
  TWaveIO R(TestContext(), Dir / "out.wav");
  EXPECT_FALSE(R.Modified());
  EXPECT_EQ(R.DataSize(), 0);
}

TEST(TWaveHeaderTest, WideFileGetsNewSizesInDs64) {
  const TBytes Data = Pattern(400, 6), More = Pattern(100, 7);
  TBytes File = Cat({Rf64Header({}, 400), Data, More});
  TMemorySource Source(File.data(), static_cast<int64_t>(File.size()));
  TWaveHeader H = ParseWaveHeader(Source, "f.wav", nullptr);
  ASSERT_TRUE(H.Wide);
  H.Data.Size += 100;
  H.Riff.Size += 100;
  H.Riff.Dirty = H.Data.Dirty = H.Modified = true;
  for (const THeaderPatch& P : HeaderPatches(H)) std::copy(P.Bytes.begin(), P.Bytes.end(), File.begin() + P.Offset);
  EXPECT_EQ(File, Cat({Rf64Header({}, 500), Data, More}));
}

TEST(TWaveIOLargeTest, UnreservedOutputStopsBefore4GiB) {
  TTempDir Dir;
  const std::string Name = Dir / "out.wav";
  const int64_t MaxPlain = 0xFFFFFFFE - 36;
  const TBytes Two = {1, 2};
  {
    TWaveWriter W(TestContext(), Name, TWaveFormat{}, TWaveWriter::kUnknownSize);
    W.SetPosition(MaxPlain - 2);
    W.WriteWaveData(Two.data(), 2);  // the last bytes a 32-bit file can say
    EXPECT_EQ(ErrorOf([&] { W.WriteWaveData(Two.data(), 1); }),
              "unable to write wave file " + Name + " (File too large)");
    EXPECT_EQ(W.Position(), MaxPlain);
    EXPECT_EQ(W.DataSize(), MaxPlain);
    W.SetPosition(0);
    W.WriteWaveData(Two.data(), 2);  // inside the data: still fine
    W.Close();
  }
  EXPECT_EQ(FileLength(Name), 44 + MaxPlain);
  EXPECT_EQ(ReadPart(Name, 0, 46), Cat({RiffHead(0xFFFFFFFE, kFmt), DataHead(MaxPlain), Two}));
  EXPECT_EQ(ReadPart(Name, 42 + MaxPlain, 4), Two);
}

}  // namespace
