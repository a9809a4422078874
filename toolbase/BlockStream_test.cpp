// SPDX-License-Identifier: Apache-2.0
// StreamBlocks hands on every whole frame of the data once, in order, in
// blocks of StreamFrames frames.
#include "BlockStream.h"

#include <gtest/gtest.h>

#include <vector>

#include "TestSupport.h"

namespace {

struct TStreamed {
  std::vector<int64_t> Frames;  // of each block
  TBytes Data;                  // the blocks one after another
};

// Streams the data of a file of Shape holding Data.
TStreamed Stream(const TWaveSpec& Shape, const TBytes& Data) {
  TTempDir Dir;
  WriteFile(Dir / "in.wav", MakeWave(Shape, Data));
  TWaveIO Input(TestContext(), Dir / "in.wav");
  TStreamed S;
  const int64_t Align = Input.Format().BlockAlign;
  StreamBlocks(Input, [&](const unsigned char* Block, int64_t Frames) {
    S.Frames.push_back(Frames);
    S.Data.insert(S.Data.end(), Block, Block + Frames * Align);
  });
  return S;
}

TEST(StreamBlocks, HandsOnEveryWholeFrameInBlocksOfStreamFrames) {
  // 24-bit stereo: 6-byte frames, so a block's bytes are no power of two.
  // Two full blocks, a short one, and 4 bytes of a frame cut short, which
  // are left out.
  const TWaveSpec Shape{1, 2, 48000, 24, 0};
  const int64_t Block = StreamFrames(6);
  ASSERT_GT(Block, 128);
  const TBytes Data = Pattern(static_cast<size_t>((2 * Block + 5) * 6 + 4), 11);
  const TStreamed S = Stream(Shape, Data);
  EXPECT_EQ(S.Frames, (std::vector<int64_t>{Block, Block, 5}));
  EXPECT_EQ(S.Data, Slice(Data, 0, static_cast<size_t>((2 * Block + 5) * 6)));
}

TEST(StreamBlocks, EmptyDataAndLessThanAFrameGiveNoBlock) {
  for (const size_t Bytes : {size_t{0}, size_t{3}}) {
    const TStreamed S = Stream({1, 2, 44100, 16, 0}, Pattern(Bytes, 3));
    EXPECT_TRUE(S.Frames.empty()) << Bytes << " bytes";
  }
}

}  // namespace
