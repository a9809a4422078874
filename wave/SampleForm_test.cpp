// SPDX-License-Identifier: Apache-2.0
// VisitSampleForm hands each form the lanes of that form, and the lanes of
// every form move stored samples to values and back unchanged.
#include "SampleForm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "TestSupport.h"

namespace {

struct TFormCase {
  TSampleForm Form;
  int LaneBytes;  // sizeof the lane type
  bool Float;
  bool Words;
};

const TFormCase kForms[] = {
    {{TSampleKind::Integer, 1}, 4, false, false}, {{TSampleKind::Integer, 2}, 2, false, true},
    {{TSampleKind::Integer, 3}, 4, false, false}, {{TSampleKind::Integer, 4}, 4, false, false},
    {{TSampleKind::Float, 4}, 4, true, false},    {{TSampleKind::Float, 8}, 8, true, false},
};

std::string Name(TSampleForm Form) {
  return (Form.Kind == TSampleKind::Float ? "float " : "integer ") + std::to_string(Form.Bytes);
}

TEST(VisitSampleForm, EachFormGetsTheLanesOfItsWidthOnce) {
  for (const TFormCase& C : kForms) {
    int Calls = 0;
    const bool Visited = VisitSampleForm(C.Form, [&](auto Lanes) {
      using L = decltype(Lanes);
      ++Calls;
      EXPECT_EQ(L::kBytes, C.Form.Bytes) << Name(C.Form);
      EXPECT_EQ(static_cast<int>(sizeof(typename L::TLane)), C.LaneBytes) << Name(C.Form);
      EXPECT_EQ(L::kFloat, C.Float) << Name(C.Form);
      EXPECT_EQ(L::kWords, C.Words) << Name(C.Form);
      EXPECT_EQ(std::is_floating_point_v<typename L::TLane>, C.Float) << Name(C.Form);
    });
    EXPECT_TRUE(Visited) << Name(C.Form);
    EXPECT_EQ(Calls, 1) << Name(C.Form);
  }
}

TEST(VisitSampleForm, NoFormIsNotVisited) {
  for (const TSampleForm Form : {TSampleForm{TSampleKind::Integer, 0}, TSampleForm{TSampleKind::Integer, 8},
                                 TSampleForm{TSampleKind::Integer, 5}, TSampleForm{TSampleKind::Float, 0},
                                 TSampleForm{TSampleKind::Float, 2}, TSampleForm{TSampleKind::Float, 3}}) {
    int Calls = 0;
    EXPECT_FALSE(VisitSampleForm(Form, [&](auto) { ++Calls; })) << Name(Form);
    EXPECT_EQ(Calls, 0) << Name(Form);
  }
}

// Every form's lanes, on 13 stereo frames of arbitrary bytes (floats of any
// bit pattern, non-numbers included): the mono and stereo decodings give
// the samples that Load reads one by one, and encoding them gives the
// bytes back. 13 frames leave a tail after the loops that go four and two
// samples at a time.
TEST(SampleLanes, DecodeAndEncodeKeepEveryStoredSample) {
  constexpr int64_t kFrames = 13;
  for (const TFormCase& C : kForms) {
    VisitSampleForm(C.Form, [&](auto Lanes) {
      using L = decltype(Lanes);
      using TLane = typename L::TLane;
      const TBytes Stored = Pattern(static_cast<size_t>(2 * kFrames * L::kBytes), 7u + static_cast<uint32_t>(L::kBytes));
      // Lanes compared by their bytes: NaN patterns never compare equal.
      auto Same = [](TLane A, TLane B) { return std::memcmp(&A, &B, sizeof A) == 0; };

      std::vector<TLane> Values(2 * kFrames);
      L::Decode(Stored.data(), Values.data(), 2 * kFrames);
      std::vector<TLane> Left(kFrames), Right(kFrames);
      L::DecodeStereo(Stored.data(), Left.data(), Right.data(), kFrames);
      for (int64_t K = 0; K < 2 * kFrames; ++K) {
        const TLane One = L::Load(Stored.data() + K * L::kBytes);
        EXPECT_TRUE(Same(Values[static_cast<size_t>(K)], One)) << Name(C.Form) << " sample " << K;
        EXPECT_TRUE(Same(K % 2 == 0 ? Left[static_cast<size_t>(K / 2)] : Right[static_cast<size_t>(K / 2)], One))
            << Name(C.Form) << " sample " << K;
      }

      TBytes Mono(Stored.size()), Stereo(Stored.size()), Single(Stored.size());
      L::Encode(Values.data(), Mono.data(), 2 * kFrames);
      L::EncodeStereo(Left.data(), Right.data(), Stereo.data(), kFrames);
      for (int64_t K = 0; K < 2 * kFrames; ++K) L::Store(Single.data() + K * L::kBytes, Values[static_cast<size_t>(K)]);
      EXPECT_EQ(Mono, Stored) << Name(C.Form);
      EXPECT_EQ(Stereo, Stored) << Name(C.Form);
      if constexpr (!L::kFloat) {
        EXPECT_EQ(Single, Stored) << Name(C.Form);
      }
    });
  }
}

// Known values: the lanes read 8-bit samples with 128 as zero and the
// other integer widths with their sign.
TEST(SampleLanes, IntegerLanesReadTheSampleValues) {
  const TBytes Stored8 = {0x00, 0x80, 0xFF};
  const TBytes Stored16 = {0x00, 0x80, 0xFF, 0x7F};
  const TBytes Stored24 = {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F};
  int32_t Wide[3];
  TIntLanes<1>::Decode(Stored8.data(), Wide, 3);
  EXPECT_EQ((std::vector<int32_t>(Wide, Wide + 3)), (std::vector<int32_t>{-128, 0, 127}));
  int16_t Words[2];
  TIntLanes<2>::Decode(Stored16.data(), Words, 2);
  EXPECT_EQ((std::vector<int16_t>(Words, Words + 2)), (std::vector<int16_t>{-32768, 32767}));
  TIntLanes<3>::Decode(Stored24.data(), Wide, 2);
  EXPECT_EQ((std::vector<int32_t>(Wide, Wide + 2)), (std::vector<int32_t>{-8388608, 8388607}));
}

}  // namespace
