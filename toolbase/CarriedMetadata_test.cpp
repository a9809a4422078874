// SPDX-License-Identifier: Apache-2.0
// What the outputs of one input carry of its metadata under each policy, and
// the notes on what they leave out.
#include "CarriedMetadata.h"

#include <gtest/gtest.h>

#include "MetadataSupport.h"
#include "TestSupport.h"

namespace {

struct TChunk {
  const char* Id;
  TBytes Data;
  bool After = false;
};

// A file of Channels 16-bit channels, no samples, and Chunks around its
// empty data chunk.
TBytes File(uint16_t Channels, const std::vector<TChunk>& Chunks) {
  TBytes B = PaddedChunk("fmt ", FormatBlock({1, Channels, 48000, 16, 0}));
  auto Add = [&](bool After) {
    for (const TChunk& C : Chunks)
      if (C.After == After) {
        const TBytes P = PaddedChunk(C.Id, C.Data);
        B.insert(B.end(), P.begin(), P.end());
      }
  };
  Add(false);
  PutChunk(B, "data", {});
  Add(true);
  return Riff(B);
}

std::vector<std::string> Ids(const TOutputMetadata& M) {
  std::vector<std::string> V;
  for (const TCarriedChunk& C : M.Chunks) V.push_back(std::string(C.Id, 4) + (C.AfterData ? ">" : "<"));
  return V;
}

const TMetadataPolicy kWhole{true, false};
const TMetadataPolicy kSplit{false, true};

TEST(TCarriedMetadataTest, CarriesAsThePolicySays) {
  const TBytes Bext = MakeBext({.Description = "sTRK2=Lav"});
  const TBytes Ixml = Bytes(MakeIxml({{1, 1, "BOOM", ""}}));
  const TBytes List = Bytes("INFO");
  const std::vector<TChunk> Broadcast = {
      {"bext", Bext}, {"iXML", Ixml}, {"chna", TBytes(40)}, {"LIST", List, true}, {"iXML", Ixml, true}};
  const std::string Line = " not carried over (try --keep-metadata)";
  // An iXML of 70 kB after the data, held for each of 1000 outputs until
  // their samples are written, would take more than a file may carry.
  const std::vector<TChunk> Held = {{"iXML", Bytes("<BWFXML>" + std::string(70000, ' ') + "</BWFXML>"), true}};
  const struct {
    const char* Name;
    uint16_t Channels;
    std::vector<TChunk> Chunks;
    TMetadataPolicy Policy;
    bool Keep;
    std::vector<std::string> Carried;  // by the output of channel 0
    std::vector<std::string> Notes;
  } Rows[] = {
      {"Whole", 2, Broadcast, kWhole, true, {"bext<", "iXML<", "chna<", "LIST>", "iXML>"}, {}},
      {"OneTrackEach",
       2,
       Broadcast,
       kSplit,
       true,
       {"bext<", "iXML<", "LIST>"},
       {"iXML after the first not carried over", "chna not carried over: they describe every channel"}},
      {"NotKept", 2, Broadcast, kWhole, false, {}, {"bext, iXML" + Line}},
      {"ListAlone", 2, {{"LIST", List}}, kWhole, false, {}, {}},
      {"TooLargeToHold",
       1000,
       Held,
       kSplit,
       true,
       {},
       {"iXML not carried over: too large to rewrite for 1000 outputs"}},
      {"SmallEnoughToHold", 10, Held, kSplit, true, {"iXML>"}, {}},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    TTempDir Dir;
    WriteFile(Dir / "in.wav", File(Row.Channels, Row.Chunks));
    TWaveIO Input(TestContext(), Dir / "in.wav");
    TCarriedMetadata M(Input, Row.Policy, "lanesplit 0.1.0", Row.Keep);
    const TOutputMetadata Out = M.ForOutput(TWaveFormat{1, 1, 48000, 96000, 2, 16}, Row.Policy.OneTrackEach ? 0 : -1);
    EXPECT_EQ(Ids(Out), Row.Carried);
    EXPECT_EQ(Out.Any(), !Row.Carried.empty());
    EXPECT_EQ(M.Notes(), Row.Notes);
    for (const TCarriedChunk& C : Out.Chunks) {
      const std::string Id(C.Id, 4);
      // Made for the output: the bext (a line more) and lanesplit's iXML.
      const bool Made = Id == "bext" || (Id == "iXML" && Row.Policy.OneTrackEach);
      EXPECT_EQ(C.From < 0, Made) << Id;
      if (Id == "bext") {
        EXPECT_EQ(C.Size, static_cast<int64_t>(Bext.size() + 45)) << std::string(C.Bytes.begin() + 602, C.Bytes.end());
        // The samples change: loudness not computed; else as it was.
        EXPECT_EQ(C.Bytes[412], Row.Policy.AudioChanged ? 0xFF : Bext[412]);
      }
    }
  }
}

TEST(TCarriedMetadataTest, TrackNamesFromIxmlThenBext) {
  TTempDir Dir;
  WriteFile(Dir / "in.wav", File(3, {{"bext", MakeBext({.Description = "sTRK1=Mix\r\nsTRK2=Lav\r\n"})},
                                     {"iXML", Bytes(MakeIxml({{1, 1, "BOOM", ""}, {2, 2, "", ""}}))}}));
  TWaveIO Input(TestContext(), Dir / "in.wav");
  TCarriedMetadata M(Input, kSplit, "lanesplit 0.1.0", false);
  EXPECT_EQ(M.TrackNames(), (std::vector<std::string>{"BOOM", "Lav", ""}));
  // Names alone carry nothing: the note is the one without the switch.
  EXPECT_EQ(M.Notes(), std::vector<std::string>{"bext, iXML not carried over (try --keep-metadata)"});
}

}  // namespace
