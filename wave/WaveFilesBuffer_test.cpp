// SPDX-License-Identifier: Apache-2.0
// Read-ahead and write-behind: whatever the block sizes and positions, reads
// return the file's bytes and writes put the same bytes in the same places;
// failures still surface as exceptions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "TestSupport.h"
#include "WaveReader.h"
#include "WaveWriter.h"

namespace {

constexpr size_t kMiB = 1 << 20;

// Reads the whole data chunk of W in blocks of Block bytes (the last one
// shorter) and returns what came.
TBytes ReadInBlocks(TWaveIO& W, size_t Block) {
  const size_t Size = static_cast<size_t>(W.DataSize());
  TBytes Got(Size);
  W.SetPosition(0);
  for (size_t Done = 0; Done < Size;) {
    const size_t N = std::min(Block, Size - Done);
    W.ReadWaveData(Got.data() + Done, static_cast<int32_t>(N));
    Done += N;
  }
  return Got;
}

TEST(TWaveIOBufferTest, ReadsAcrossReadAheadBoundaries) {
  TTempDir Dir;
  const TBytes Data = Pattern(3 * kMiB, 11);
  WriteFile(Dir / "big.wav", MakeWave({}, Data));
  TWaveIO W(TestContext(), Dir / "big.wav");
  for (size_t Block : {512u, 999u, 65537u}) {
    SCOPED_TRACE(Block);
    EXPECT_TRUE(ReadInBlocks(W, Block) == Data);
  }
  // Random re-reads, from a byte up to more than the read-ahead holds, and
  // reads that end exactly at the end of the file.
  std::mt19937 Random(5);
  for (int I = 0; I < 300; ++I) {
    size_t Count = 1 + Random() % (I % 3 == 0 ? 3 * kMiB / 2 : 4096);
    size_t At = Random() % (Data.size() - Count + 1);
    if (I % 50 == 0) At = Data.size() - Count;
    W.SetPosition(static_cast<int64_t>(At));
    TBytes Got(Count);
    W.ReadWaveData(Got.data(), static_cast<int32_t>(Count));
    ASSERT_TRUE(Got == Slice(Data, At, Count)) << "at " << At << " count " << Count;
    ASSERT_EQ(W.Position(), static_cast<int64_t>(At + Count));
  }
}

// Streams the data chunk of W from Position 0 through ReadWaveView in
// blocks of Block bytes (the last one shorter).
TBytes ViewInBlocks(TWaveIO& W, size_t Block) {
  const size_t Size = static_cast<size_t>(W.DataSize());
  TBytes Got;
  W.SetPosition(0);
  for (size_t Done = 0; Done < Size;) {
    const size_t N = std::min(Block, Size - Done);
    const unsigned char* View = W.ReadWaveView(static_cast<int32_t>(N));
    Got.insert(Got.end(), View, View + N);
    Done += N;
  }
  return Got;
}

TEST(TWaveIOBufferTest, StreamedBlocksAreTheFileBytes) {
  TTempDir Dir;
  const TBytes Data = Pattern(5 * kMiB + 321, 21);
  WriteFile(Dir / "big.wav", MakeWave({}, Data));
  TWaveIO W(TestContext(), Dir / "big.wav");
  for (size_t Block : {size_t{4096}, size_t{262144}, size_t{300001}, 3 * kMiB}) {
    SCOPED_TRACE(Block);
    EXPECT_TRUE(ViewInBlocks(W, Block) == Data);
  }
  // Jumps back and forth, changes of block size and plain reads between
  // streamed blocks: each block is the bytes at Position.
  std::mt19937 Random(6);
  W.SetPosition(0);
  for (int I = 0; I < 200; ++I) {
    const size_t Count = 1 + Random() % (I % 4 == 0 ? kMiB : 70000);
    if (I % 7 == 0) W.SetPosition(static_cast<int64_t>(Random() % (Data.size() - Count)));
    const size_t At = static_cast<size_t>(W.Position());
    if (At + Count > Data.size()) {
      W.SetPosition(0);
      continue;
    }
    TBytes Got(Count);
    if (I % 5 == 0) {
      W.ReadWaveData(Got.data(), static_cast<int32_t>(Count));
    } else {
      const unsigned char* View = W.ReadWaveView(static_cast<int32_t>(Count));
      std::copy(View, View + Count, Got.begin());
    }
    ASSERT_TRUE(Got == Slice(Data, At, Count)) << "at " << At << " count " << Count;
  }
}

// A file cut short by another process while it is read, through streamed
// blocks or through small reads with their read-ahead: the read that
// reaches the cut fails with the bytes missing, nothing crashes, and what
// came before the cut is the file's.
TEST(TWaveIOBufferTest, FileCutShortWhileReadFailsAtTheCut) {
  for (const bool Streamed : {true, false}) {
    SCOPED_TRACE(Streamed ? "streamed" : "small reads");
    TTempDir Dir;
    const std::string Name = Dir / "cut.wav";
    const TBytes Data = Pattern(8 * kMiB, 22);
    WriteFile(Name, MakeWave({}, Data));
    TWaveIO W(TestContext(), Name);
    const size_t Block = Streamed ? 262144 : 512;
    const size_t Cut = 3 * kMiB + 1000;
    TBytes Got;
    std::string Cause;
    try {
      for (size_t Done = 0; Done < Data.size(); Done += Block) {
        if (Done == kMiB) {
          ASSERT_EQ(truncate(Name.c_str(), static_cast<off_t>(44 + Cut)), 0);
        }
        TBytes Piece(Block);
        if (Streamed) {
          const unsigned char* View = W.ReadWaveView(static_cast<int32_t>(Block));
          std::copy(View, View + Block, Piece.begin());
        } else {
          W.ReadWaveData(Piece.data(), static_cast<int32_t>(Block));
        }
        Got.insert(Got.end(), Piece.begin(), Piece.end());
      }
    } catch (const TWaveError& E) {
      Cause = E.Cause();
    }
    EXPECT_EQ(Cause, "cut short inside its data (" + std::to_string(Data.size() - Cut) + " bytes missing)");
    // Bytes read ahead before the cut may still be served; none beyond it.
    EXPECT_GE(Got.size(), kMiB);
    EXPECT_LE(Got.size(), Cut + 2 * kMiB);
    EXPECT_TRUE(Got == Slice(Data, 0, Got.size()));
  }
}

TEST(TWaveIOBufferTest, StreamedReadsWorkInAForkedChild) {
  TTempDir Dir;
  const TBytes Data = Pattern(3 * kMiB, 23);
  WriteFile(Dir / "f.wav", MakeWave({}, Data));
  // The I/O thread runs in this process before the fork; the child has
  // none of it and must get its own.
  TWaveIO W(TestContext(), Dir / "f.wav");
  ASSERT_TRUE(ViewInBlocks(W, 65536) == Data);
  const int Status = RunInChild([&] {
    TWaveIO C(TestContext(), Dir / "f.wav");
    return ViewInBlocks(C, 65536) == Data && ReadInBlocks(C, 512) == Data ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  EXPECT_TRUE(ViewInBlocks(W, 262144) == Data);
}

TEST(TWaveIOBufferTest, ReadRunningPastEndFailsOnThatCall) {
  TTempDir Dir;
  const TBytes Data = Pattern(1000, 12);
  WriteFile(Dir / "f.wav", MakeWave({}, Data));
  TWaveIO W(TestContext(), Dir / "f.wav");
  TBytes Block(512);
  W.ReadWaveData(Block.data(), 512);
  EXPECT_NE(ErrorOf([&] { W.ReadWaveData(Block.data(), 512); }), "");
  EXPECT_EQ(W.Position(), 512);
  W.ReadWaveData(Block.data(), 488);
  EXPECT_EQ(Slice(Block, 0, 488), Slice(Data, 512, 488));
  // A read far beyond the end, and one larger than the read-ahead.
  W.SetPosition(static_cast<int64_t>(4 * kMiB));
  EXPECT_NE(ErrorOf([&] { W.ReadWaveData(Block.data(), 1); }), "");
  EXPECT_EQ(W.Position(), static_cast<int64_t>(4 * kMiB));
  TBytes Huge(2 * kMiB);
  W.SetPosition(0);
  EXPECT_NE(ErrorOf([&] { W.ReadWaveData(Huge.data(), static_cast<int32_t>(Huge.size())); }), "");
  EXPECT_EQ(W.Position(), 0);
}

TEST(TWaveWriterBufferTest, SmallWritesMakeTheSameFileAsOneWrite) {
  TTempDir Dir;
  const TBytes Data = Pattern(3 * kMiB / 2 + 3, 13);
  {
    TWaveWriter W(TestContext(), Dir / "one.wav", TWaveFormat{}, TWaveWriter::kUnknownSize);
    W.WriteWaveData(Data.data(), static_cast<int32_t>(Data.size()));
    W.Close();
  }
  {
    TWaveWriter W(TestContext(), Dir / "many.wav", TWaveFormat{}, TWaveWriter::kUnknownSize);
    const size_t Sizes[] = {1, 512, 7, 4093, 300000, 512, 262144, 262143, 2};
    for (size_t Done = 0, I = 0; Done < Data.size(); ++I) {
      const size_t N = std::min(Sizes[I % std::size(Sizes)], Data.size() - Done);
      W.WriteWaveData(Data.data() + Done, static_cast<int32_t>(N));
      Done += N;
    }
    W.Close();
  }
  const TBytes Expected = MakeWave({}, Data);
  EXPECT_TRUE(ReadFile(Dir / "one.wav") == Expected);
  EXPECT_TRUE(ReadFile(Dir / "many.wav") == Expected);
}

// Bytes written into the room an output offers are written as if copied
// in, whatever the sizes, also beyond what the write-behind holds, and
// mixed with plain writes.
TEST(TWaveWriterBufferTest, WritesThroughTheRoomMakeTheSameFile) {
  TTempDir Dir;
  const TBytes Data = Pattern(3 * kMiB + 5, 24);
  {
    TWaveWriter W(TestContext(), Dir / "room.wav", TWaveFormat{}, TWaveWriter::kUnknownSize);
    const size_t Sizes[] = {262144, 1, 4093, 262144, 700000, 512, 262143, 3, 100000};
    for (size_t Done = 0, I = 0; Done < Data.size(); ++I) {
      const size_t N = std::min(Sizes[I % std::size(Sizes)], Data.size() - Done);
      if (I % 4 == 3) {
        W.WriteWaveData(Data.data() + Done, static_cast<int32_t>(N));
      } else {
        TDataRoom Room = W.DataRoom(static_cast<int32_t>(N));
        std::copy(Data.begin() + static_cast<long>(Done), Data.begin() + static_cast<long>(Done + N), Room.Data());
        Room.Write();
      }
      Done += N;
    }
    W.Close();
  }
  EXPECT_TRUE(ReadFile(Dir / "room.wav") == MakeWave({}, Data));
}

// The child's file size limit makes writes past 64 KiB fail with EFBIG.
void LimitFileSize() {
  signal(SIGXFSZ, SIG_IGN);
  rlimit Limit{64 << 10, 64 << 10};
  setrlimit(RLIMIT_FSIZE, &Limit);
}

TEST(TWaveWriterBufferTest, BufferedWriteErrorSurfacesByClose) {
  TTempDir Dir;
  const std::string Name = Dir / "out.wav";
  int Status = RunInChild([&] {
    LimitFileSize();
    TWaveWriter W(TestContext(), Name, TWaveFormat{}, TWaveWriter::kUnknownSize);
    TBytes Block(512);
    // 128 KiB in small blocks: the failure may come from a write or at the
    // latest from Close.
    std::string Error = ErrorOf([&] {
      for (int I = 0; I < 256; ++I) W.WriteWaveData(Block.data(), 512);
      W.Close();
    });
    return Error.rfind("unable to write wave file " + Name, 0) == 0 ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  EXPECT_TRUE(ListDir(Dir.Path()).empty());
}

// An input closed, or destroyed, while its streamed blocks are still being
// read ahead: the reads finish before the descriptor and the buffers go
// (the thread sanitizer build runs this one too).
TEST(TWaveIOBufferTest, CloseWaitsForTheReadsUnderWay) {
  TTempDir Dir;
  const TBytes Data = Pattern(4 * kMiB, 31);
  WriteFile(Dir / "in.wav", MakeWave({}, Data));
  for (int Round = 0; Round < 20; ++Round) {
    TWaveIO W(TestContext(), Dir / "in.wav");
    const unsigned char* Block = W.ReadWaveView(64 << 10);
    ASSERT_TRUE(std::equal(Block, Block + 64, Data.begin()));
    if (Round % 2 == 0) W.Close();
    EXPECT_EQ(W.FileSize(), Round % 2 == 0 ? -1 : static_cast<int64_t>(Data.size() + 44));
  }
  TBytes Small(100);
  TWaveIO W(TestContext(), Dir / "in.wav");
  W.ReadWaveData(Small.data(), 100);  // a small read starts the read-ahead too
  W.Close();
  EXPECT_TRUE(std::equal(Small.begin(), Small.end(), Data.begin()));
}

}  // namespace
