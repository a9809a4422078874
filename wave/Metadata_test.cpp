// SPDX-License-Identifier: Apache-2.0
// Metadata in the wave module: the chunks the header codec records for
// outputs to carry, the layout of a new file that carries them, the bext
// rewrite and the iXML adapter.
#include "Metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <thread>

#include "Ixml.h"
#include "MetadataSupport.h"
#include "WaveHeader.h"
#include "WaveWriter.h"

namespace {

const TBytes kFmt = Chunk("fmt ", FormatBlock({.Channels = 1, .Bits = 16}));
const TBytes kData = Chunk("data", Pattern(8, 1));

TWaveHeader Parse(const TBytes& File) {
  TMemorySource Source(File.data(), static_cast<int64_t>(File.size()));
  return ParseWaveHeader(Source, "in.wav", nullptr);
}

// A record as the rows state it: id, then "<" before the data or ">" after
// it, then "!" when its bytes are not all there.
std::vector<std::string> Records(const TWaveHeader& H) {
  std::vector<std::string> R;
  for (const TMetaChunk& M : H.Meta)
    R.push_back(std::string(M.Id, 4) + (M.AfterData ? ">" : "<") + (M.Whole ? "" : "!"));
  return R;
}

TBytes Rf64(const TBytes& Chunks, uint64_t DataSize) {
  TBytes B;
  PutId(B, "RF64");
  PutLE(B, 0xFFFFFFFF, 4);
  PutId(B, "WAVE");
  PutId(B, "ds64");
  PutLE(B, 28, 4);
  PutLE(B, 4 + 36 + Chunks.size(), 8);
  PutLE(B, DataSize, 8);
  PutLE(B, DataSize / 2, 8);
  PutLE(B, 0, 4);
  return Cat({B, Chunks});
}

TEST(TWaveHeaderMetaTest, RecordsTheChunksOutputsMayCarry) {
  const TBytes Bext = PaddedChunk("bext", MakeBext({}));
  const TBytes List = PaddedChunk("LIST", Bytes("INFOISFT"));
  const TBytes Cue = PaddedChunk("cue ", TBytes(28, 1));
  const TBytes Odd = PaddedChunk("axml", Bytes("<a/>\n"));
  const TBytes WideData = Chunk("data", Pattern(8, 2));
  TBytes WideDataHead = WideData;
  for (int I = 4; I < 8; ++I) WideDataHead[I] = 0xFF;
  const struct {
    const char* Name;
    TBytes File;
    std::vector<std::string> Records;
    unsigned Kinds;
  } Rows[] = {
      {"BeforeAndAfter", Riff(Cat({Bext, kFmt, List, kData, Cue})), {"bext<", "LIST<", "cue >"}, kMetaBext | kMetaCue},
      {"OddChunkWithItsPadByte", Riff(Cat({kFmt, Odd, kData, Odd})), {"axml<", "axml>"}, kMetaAxml},
      {"NeverCarried",
       Riff(Cat({kFmt, Chunk("JUNK", TBytes(4)), Chunk("junk", {}), Chunk("PAD ", {}), Chunk("FLLR", {}),
                 Chunk("MD5 ", TBytes(16)), Chunk("md5 ", TBytes(16)), Chunk("fact", TBytes(4)), kFmt, kData, kData})),
       {},
       0},
      {"NoDataChunk", Riff(Cat({kFmt, List, Cue})), {"LIST<", "cue <"}, kMetaCue},
      // No writer names a chunk so: damage more likely than metadata.
      {"UnprintableId", Riff(Cat({kFmt, Chunk("\1\2\3\4", {5, 6}), kData})), {}, 0},
      {"Rf64BeforeAndAfter",
       Rf64(Cat({Chunk("JUNK", TBytes(4)), Bext, kFmt, WideDataHead, Chunk("iXML", Bytes("<x/>"))}), 8),
       {"bext<", "iXML>"},
       kMetaBext | kMetaIxml},
      // The file ends inside the chunk: recorded, but not whole.
      {"CutShort", Slice(Riff(Cat({kFmt, kData, List})), 0, 12 + kFmt.size() + kData.size() + 10), {"LIST>!"}, 0},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    const TWaveHeader H = Parse(Row.File);
    EXPECT_EQ(Records(H), Row.Records);
    EXPECT_EQ(H.MetaKinds, Row.Kinds);
    EXPECT_EQ(H.MetaLeftOut, 0);
    // Each record points at its chunk's header.
    for (const TMetaChunk& M : H.Meta) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(Row.File.data() + M.Offset), 4), std::string(M.Id, 4));
      if (M.Whole) {
        EXPECT_LE(M.Offset + 8 + M.Size, static_cast<int64_t>(Row.File.size()));
      }
    }
  }
}

// A file of any size that holds chunk headers where the walk looks and
// zeros elsewhere.
class TLayoutSource : public TByteSource {
 public:
  std::map<int64_t, TBytes> Pieces;
  int64_t Size = 0;
  int64_t Length() override { return Size; }
  bool ReadAt(int64_t Offset, void* Buffer, int64_t Count) override {
    if (Offset < 0 || Offset + Count > Size) return false;
    auto* Out = static_cast<unsigned char*>(Buffer);
    std::fill(Out, Out + Count, 0);
    for (const auto& [At, Bytes] : Pieces)
      for (size_t I = 0; I < Bytes.size(); ++I)
        if (At + static_cast<int64_t>(I) >= Offset && At + static_cast<int64_t>(I) < Offset + Count)
          Out[At + static_cast<int64_t>(I) - Offset] = Bytes[I];
    return true;
  }
  // Appends a chunk header for Size bytes of data.
  void Add(const char* Id, int64_t DataSize) {
    TBytes H;
    PutChunk(H, Id, static_cast<int32_t>(DataSize), {});
    Pieces[Size] = H;
    Size += 8 + DataSize + (DataSize & 1);
  }
  void Finish() {
    TBytes H;
    PutId(H, "RIFF");
    PutLE(H, static_cast<uint64_t>(Size - 8), 4);
    PutId(H, "WAVE");
    Pieces[0] = H;
  }
};

TEST(TWaveHeaderMetaTest, RecordsAtMostAThousandChunksAnd64MiB) {
  const struct {
    const char* Name;
    std::vector<std::pair<const char*, int64_t>> Chunks;  // after "fmt "
    size_t Recorded;
    int64_t LeftOut;
  } Rows[] = {
      {"ManyTinyChunks", std::vector<std::pair<const char*, int64_t>>(1200, {"LIST", 4}), 1000, 200},
      // The second does not fit beside the first; the third still does.
      {"ManyBytes", {{"axml", 40 << 20}, {"axml", 30 << 20}, {"iXML", 1000}}, 2, 1},
      {"JustTheLimits", {{"axml", (64 << 20) - 4}, {"LIST", 4}}, 2, 0},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    TLayoutSource Source;
    Source.Size = 12;
    Source.Add("fmt ", 16);
    Source.Pieces[20] = FormatBlock({});
    for (const auto& [Id, Size] : Row.Chunks) Source.Add(Id, Size);
    Source.Finish();
    const TWaveHeader H = ParseWaveHeader(Source, "in.wav", nullptr);
    EXPECT_EQ(H.Meta.size(), Row.Recorded);
    EXPECT_EQ(H.MetaLeftOut, Row.LeftOut);
  }
}

// ---- new files that carry chunks ----

// The header of a file laid out as WaveLayout draws it, built here from the
// layout's own description.
TBytes Expected(const TWaveFormat& F, bool Wide, bool Fact, const TBytes& Before, const TBytes& Samples,
                const TBytes& After) {
  TBytes Body;
  PutChunk(Body, "fmt ", [&] {
    TBytes B;
    PutLE(B, F.FormatTag, 2), PutLE(B, F.Channels, 2), PutLE(B, F.SamplesPerSec, 4), PutLE(B, F.AvgBytesPerSec, 4);
    PutLE(B, F.BlockAlign, 2), PutLE(B, F.BitsPerSample, 2);
    return B;
  }());
  const uint64_t Frames = Samples.size() / F.BlockAlign;
  if (Fact)
    PutChunk(Body, "fact", [&] {
      TBytes B;
      PutLE(B, Frames, 4);
      return B;
    }());
  Body = Cat({Body, Before});
  PutId(Body, "data");
  PutLE(Body, Wide ? 0xFFFFFFFF : Samples.size(), 4);
  Body = Cat({Body, Samples, Samples.size() % 2 != 0 ? TBytes{0} : TBytes{}, After});
  TBytes File;
  PutId(File, Wide ? "RF64" : "RIFF");
  PutLE(File, Wide ? 0xFFFFFFFF : 4 + Body.size(), 4);
  PutId(File, "WAVE");
  if (Wide) {
    PutId(File, "ds64");
    PutLE(File, 28, 4);
    PutLE(File, 4 + 36 + Body.size(), 8);
    PutLE(File, Samples.size(), 8);
    PutLE(File, Frames, 8);
    PutLE(File, 0, 4);
  }
  return Cat({File, Body});
}

TEST(TWaveWriterMetadataTest, LaysOutTheCarriedChunksAroundTheSamples) {
  // The input the copied chunks come from: larger than the buffer they are
  // copied through.
  const TBytes Input = Pattern(600000, 7);
  TMemorySource Source(Input.data(), static_cast<int64_t>(Input.size()));
  auto Copied = [&](const char* Id, int64_t From, int64_t Size, bool After) {
    TCarriedChunk C;
    std::memcpy(C.Id, Id, 4);
    C.From = From, C.Size = Size, C.AfterData = After;
    return C;
  };
  auto Made = [&](const char* Id, const TBytes& Bytes, bool After) {
    TCarriedChunk C;
    std::memcpy(C.Id, Id, 4);
    C.Bytes = Bytes, C.Size = static_cast<int64_t>(Bytes.size()), C.AfterData = After;
    return C;
  };
  const TBytes Made7 = Bytes("made it");
  const TWaveFormat Pcm = TWaveFormat{1, 1, 8000, 8000, 1, 8};
  const TWaveFormat Float = TWaveFormat{3, 2, 48000, 384000, 8, 32};
  const struct {
    const char* Name;
    TWaveFormat Format;
    std::vector<TCarriedChunk> Chunks;
    size_t Samples;
    bool Wide;
    TBytes Before, After;
  } Rows[] = {
      {"BeforeOnly", Pcm, {Copied("LIST", 100, 26, false)}, 10, false, PaddedChunk("LIST", Slice(Input, 100, 26)), {}},
      {"AfterOnlyOddSamples",
       Pcm,
       {Copied("cue ", 7, 28, true)},
       11,
       false,
       {},
       PaddedChunk("cue ", Slice(Input, 7, 28))},
      {"OddChunksBothSides",
       Pcm,
       {Copied("bext", 0, 603, false), Made("iXML", Made7, false), Copied("LIST", 4000, 1, true)},
       12,
       false,
       Cat({PaddedChunk("bext", Slice(Input, 0, 603)), PaddedChunk("iXML", Made7)}),
       PaddedChunk("LIST", Slice(Input, 4000, 1))},
      {"LargerThanTheCopyBuffer", Pcm, {Copied("axml", 0, 600000, true)}, 2, false, {}, PaddedChunk("axml", Input)},
      {"FloatGetsFact", Float, {Copied("LIST", 1, 3, false)}, 16, false, PaddedChunk("LIST", Slice(Input, 1, 3)), {}},
      {"FloatAlone", Float, {}, 24, false, {}, {}},
      // Told a size past 4 GiB, the file is RF64 from the start; the ds64
      // sizes count the chunks after the samples too.
      {"Rf64WithChunksAfter",
       Float,
       {Copied("iXML", 9, 99, true), Copied("bext", 0, 10, false)},
       16,
       true,
       PaddedChunk("bext", Slice(Input, 0, 10)),
       PaddedChunk("iXML", Slice(Input, 9, 99))},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    TTempDir Dir;
    TOutputMetadata M;
    M.Source = &Source;
    M.Chunks = Row.Chunks;
    M.Fact = NeedsFact(Row.Format);
    const TBytes Samples = Pattern(Row.Samples, 3);
    {
      TWaveWriter W(TestContext(), Dir / "out.wav", Row.Format,
                    Row.Wide ? (int64_t{5} << 30) : static_cast<int64_t>(Samples.size()), M);
      EXPECT_EQ(W.Wide(), Row.Wide);
      W.WriteWaveData(Samples.data(), static_cast<int32_t>(Samples.size()));
      W.Close();
    }
    const TBytes Out = ReadFile(Dir / "out.wav");
    EXPECT_EQ(Out, Expected(Row.Format, Row.Wide, M.Fact, Row.Before, Samples, Row.After));
    const TStrictWave Strict = StrictChunks(Out);
    EXPECT_EQ(Strict.Error, "");
    // The codec reads it back: the samples where they are, the chunks on
    // their side of them.
    const TWaveHeader H = Parse(Out);
    EXPECT_FALSE(H.Modified);
    EXPECT_EQ(H.Data.Size, static_cast<int64_t>(Samples.size()));
    EXPECT_EQ(Slice(Out, static_cast<size_t>(H.DataStart()), Samples.size()), Samples);
    ASSERT_EQ(H.Meta.size(), Row.Chunks.size());
  }
}

TEST(TWaveWriterMetadataTest, AChunkThatCannotBeReadFailsTheOutput) {
  const TBytes Input = Pattern(100, 7);
  TMemorySource Source(Input.data(), static_cast<int64_t>(Input.size()));
  for (bool After : {false, true}) {
    SCOPED_TRACE(After);
    TTempDir Dir;
    TOutputMetadata M;
    M.Source = &Source;
    TCarriedChunk C;
    std::memcpy(C.Id, "LIST", 4);
    C.From = 90, C.Size = 20, C.AfterData = After;
    M.Chunks.push_back(C);
    EXPECT_THROW(
        {
          TWaveWriter W(TestContext(), Dir / "out.wav", TWaveFormat{}, 4, M);
          W.WriteWaveData(Input.data(), 4);
          W.Close();
        },
        TWaveError);
    EXPECT_TRUE(ListDir(Dir.Path()).empty());
  }
}

// ---- bext ----

TEST(BextTest, RewriteAppendsOneLineOfHistory) {
  const std::string Line = "A=PCM,F=48000,W=24,M=mono,T=lanesplit 0.1.0\r\n";
  const struct {
    const char* Name;
    std::string History;
    uint16_t Version;
    bool Unknown;
    std::string Want;
    uint16_t Loudness;  // each of the five fields afterwards; 0x0101: as
                        // they were (0x0101 to 0x0505)
  } Rows[] = {
      {"EmptyHistory", "", 2, true, Line, 0x7FFF},
      {"LineEnded", "A=PCM,F=48000\r\n", 2, false, "A=PCM,F=48000\r\n" + Line, 0x0101},
      {"NoLineEnd", "A=PCM,F=48000", 2, true, "A=PCM,F=48000\r\n" + Line, 0x7FFF},
      {"NulPadding", std::string("A=ANALOGUE\r\n\0\0\0\0", 16), 2, true, "A=ANALOGUE\r\n" + Line, 0x7FFF},
      // Leftover bytes after the NUL that ends the history (recorders that
      // overwrite an older, longer history) go with the padding.
      {"LeftoverAfterNul", std::string("A=PCM,F=48000\r\n\0T=OLD REC\r\n\0\0", 29), 2, false,
       "A=PCM,F=48000\r\n" + Line, 0x0101},
      {"NulRightAtTheStart", std::string("\0A=PCM,F=96000\r\n", 17), 2, false, Line, 0x0101},
      {"NulInsideALine", std::string("A=PCM,F=44\0" "100\r\n", 17), 2, false, "A=PCM,F=44\r\n" + Line, 0x0101},
      // Before version 2 the loudness bytes are reserved: left as they are.
      {"Version1", "", 1, true, Line, 0},
      // Histories longer than a piece of the search for their end.
      {"LongHistory", std::string(200000, 'x'), 2, false, std::string(200000, 'x') + "\r\n" + Line, 0x0101},
      {"NulAfterTheFirstPiece", std::string(70000, 'y') + std::string("\0old", 4), 2, true,
       std::string(70000, 'y') + "\r\n" + Line, 0x7FFF},
      {"LineEndRightBeforeAPiece", std::string(65535, 'z') + "\n" + std::string(9, '\0'), 2, false,
       std::string(65535, 'z') + "\n" + Line, 0x0101},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    const TBytes In = MakeBext(
        {.Description = "sTRK1=BOOM", .TimeReference = 12345678901, .Version = Row.Version, .History = Row.History});
    const TBytes Out = bext::Rewrite(In, Row.Unknown, Line);
    ASSERT_EQ(Out.size(), 602 + Row.Want.size());
    EXPECT_EQ(std::string(Out.begin() + 602, Out.end()), Row.Want);
    // The fixed part but the loudness fields is unchanged: the time
    // reference above all.
    EXPECT_EQ(Slice(Out, 0, 412), Slice(In, 0, 412));
    EXPECT_EQ(Slice(Out, 422, 180), Slice(In, 422, 180));
    for (int I = 0; I < 5; ++I) {
      const int Now = Out[412 + 2 * I] | (Out[413 + 2 * I] << 8);
      EXPECT_EQ(Now, Row.Loudness == 0x0101 ? 0x0101 * (I + 1) : Row.Loudness) << I;
    }

    // Carried as an output writes it, the history read from the input where
    // it lies (here 100 bytes into it): the same bytes, with no more held
    // than the fixed part and the new line.
    TBytes Input(100, 0xAB);
    Input.insert(Input.end(), In.begin(), In.end());
    Input.insert(Input.end(), 50, 0xCD);
    TMemorySource Source(Input.data(), static_cast<int64_t>(Input.size()));
    bext::THistoryEnd History;
    ASSERT_TRUE(bext::FindHistoryEnd(Source, 100, static_cast<int64_t>(In.size()), History));
    TCarriedChunk Carried;
    ASSERT_TRUE(bext::RewriteCarried(Source, 100, History, Row.Unknown, Line, Carried));
    ASSERT_EQ(Carried.Size, static_cast<int64_t>(Out.size()));
    EXPECT_LE(Carried.Bytes.size() + Carried.Tail.size(), 602 + Line.size() + 2);
    // Read in pieces of every size up to a few, across its parts.
    for (const int64_t Piece : {int64_t{1} << 20, int64_t{7}, int64_t{601}}) {
      TBytes Got(Out.size());
      for (int64_t At = 0; At < Carried.Size; At += Piece)
        ASSERT_TRUE(Carried.Read(&Source, At, Got.data() + At, std::min(Piece, Carried.Size - At))) << At;
      EXPECT_TRUE(Got == Out) << "piece " << Piece;
    }
    // Past its end, or with an input cut short, it says so.
    unsigned char Byte;
    EXPECT_FALSE(Carried.Read(&Source, Carried.Size, &Byte, 1));
    if (Carried.Copied() > 0) {
      TMemorySource Short(Input.data(), 100 + 602 + Carried.Copied() - 1);
      TBytes Got(Out.size());
      EXPECT_FALSE(Carried.Read(&Short, 0, Got.data(), Carried.Size));
    }
  }
}

TEST(BextTest, CodingHistoryLineFollowsEbuR98) {
  EXPECT_EQ(bext::CodingHistoryLine({1, 1, 48000, 0, 3, 24}, "lanesplit 0.1.0"),
            "A=PCM,F=48000,W=24,M=mono,T=lanesplit 0.1.0\r\n");
  EXPECT_EQ(bext::CodingHistoryLine({1, 2, 44100, 0, 4, 16}, "gainflux 0.1.0"),
            "A=PCM,F=44100,W=16,M=stereo,T=gainflux 0.1.0\r\n");
  EXPECT_EQ(bext::CodingHistoryLine({3, 6, 96000, 0, 24, 32}, "clarifon 0.1.0"),
            "A=PCM,F=96000,W=32,M=multi,T=clarifon 0.1.0\r\n");
}

TEST(BextTest, TrackNamesFromTheDescription) {
  const struct {
    const char* Name;
    std::string Description;
    std::map<int64_t, std::string> Want;
  } Rows[] = {
      {"SoundDevices", "sSPEED=023.976-ND\r\nsTAKE=03\r\nsTRK1=BOOM\r\nsTRK2=MKH 50\r\n", {{0, "BOOM"}, {1, "MKH 50"}}},
      {"ZoomLineFeeds", "zTRK3=Lav Anna\nzTRK1=Mix L\n", {{2, "Lav Anna"}, {0, "Mix L"}}},
      {"NoEndOfLast", "sTRK10=Plant", {{9, "Plant"}}},
      {"NotTracks", "sTRK=x\r\nsTRK0=zero\r\nSTRK1=caps\r\nxTRK1=other\r\nsTRKa=x\r\n", {}},
      {"EmptyName", "sTRK2=\r\n", {{1, ""}}},
      {"StopsAtNul", std::string("sTRK1=A\0sTRK2=B", 15), {{0, "A"}}},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    const TBytes D = Bytes(Row.Description);
    EXPECT_EQ(bext::TrackNames(D.data(), D.size()), Row.Want);
  }
}

// ---- iXML ----

TEST(TIxmlTest, RefusesWhatItCannotUse) {
  const struct {
    const char* Name;
    std::string Text;
    std::string Why;  // the start of the reason given
  } Rows[] = {
      {"NotXml", "sTRK1=BOOM", "not well-formed XML ("},
      {"CutShort", MakeIxml({{1, 1, "BOOM", ""}}).substr(0, 200), "not well-formed XML ("},
      {"Empty", "", "not well-formed XML ("},
      {"MismatchedTags", "<BWFXML><TRACK_LIST></BWFXML>", "not well-formed XML ("},
      {"TooDeep",
       [] {
         std::string S;
         for (int I = 0; I < 300; ++I) S += "<a>";
         for (int I = 0; I < 300; ++I) S += "</a>";
         return S;
       }(),
       "nested deeper than 256 levels"},
      {"TooLarge", "<BWFXML>" + std::string(4 << 20, ' ') + "</BWFXML>", "larger than 4 MiB"},
      // Documents a reader refuses, or whose names would come out wrong.
      {"TwoRoots", "<BWFXML><SCENE>1</SCENE></BWFXML>\r\n<BWFXML></BWFXML>", "not well-formed XML (two root elements"},
      {"TextAfterRoot", "<BWFXML></BWFXML>x", "not well-formed XML (text outside the root element"},
      {"InvalidUtf8", "<BWFXML><SCENE>\xff</SCENE></BWFXML>", "not well-formed XML (a byte that is no UTF-8 text"},
      {"Overlong", "<BWFXML><SCENE>\xc0\xaf</SCENE></BWFXML>", "not well-formed XML (a byte that is no UTF-8 text"},
      {"ControlByte", std::string("<BWFXML><SCENE>\x01</SCENE></BWFXML>"), "not well-formed XML (a byte that is no"},
      {"UnresolvedEntity",
       "<BWFXML><TRACK_LIST><TRACK><INTERLEAVE_INDEX>1</INTERLEAVE_INDEX><NAME>&lol4;</NAME></TRACK></TRACK_LIST>"
       "</BWFXML>",
       "not well-formed XML (unresolved reference &lol4; at byte"},
      {"DeclaredEntity", "<!DOCTYPE BWFXML [<!ENTITY a \"BOOM\">]><BWFXML><SCENE>&a;</SCENE></BWFXML>",
       "not well-formed XML (unresolved reference &a;"},
      {"EntityInAttribute", "<BWFXML a=\"&x;\"></BWFXML>", "not well-formed XML (unresolved reference &x;"},
      {"BadCharacterReference", "<BWFXML>&#0;</BWFXML>", "not well-formed XML (unresolved reference &#0;"},
      {"AttributeTwice", "<BWFXML a='1' a='2'></BWFXML>", "not well-formed XML (attribute a given twice"},
      {"UnclosedComment", "<BWFXML><!-- </BWFXML>", "not well-formed XML (comment not closed"},
      {"ElementLeftOpen", "<BWFXML><SPEED><NOTE>x</NOTE></SPEED>", "not well-formed XML (element <BWFXML> not closed)"},
      {"EndTagOfAnother", "<BWFXML><SPEED><NOTE>x</NOTE></SCENE></BWFXML>",
       "not well-formed XML (</SCENE> does not close <SPEED> at byte 29)"},
      {"MarkupAfterRoot", "<BWFXML/>>", "not well-formed XML (text outside the root element at byte 9)"},
      {"LessThanAtTheEnd", "<BWFXML/>\n<", "not well-formed XML (text outside the root element at byte 10)"},
      {"CdataEndInText", "<BWFXML>]]></BWFXML>", "not well-formed XML (\"]]>\" in text at byte 8)"},
      {"LessThanInAttribute", "<BWFXML a='<'/>", "not well-formed XML (\"<\" in an attribute value at byte 11)"},
      {"DoctypeAfterRoot", "<BWFXML/><!DOCTYPE BWFXML>", "not well-formed XML (DOCTYPE after the root element at byte 9)"},
      {"CdataOutsideRoot", "<![CDATA[x]]><BWFXML/>", "not well-formed XML (CDATA outside the root element at byte 0)"},
      {"TooManyTracks",
       [] {
         std::string S = "<BWFXML><TRACK_LIST>";
         for (int I = 0; I < 65536; ++I) S += "<TRACK/>";
         return S + "</TRACK_LIST></BWFXML>";
       }(),
       "more than 65535 tracks"},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    TIxml Doc;
    std::string Why;
    EXPECT_FALSE(Doc.Parse(Bytes(Row.Text), Why));
    EXPECT_EQ(Why.substr(0, Row.Why.size()), Row.Why);
    EXPECT_EQ(Doc.TrackName(0), "");
  }
}

// The document as its writer would have written it for one track.
std::string OneTrack(const TIxmlTrackFields& Track) { return MakeIxml({Track}); }

TEST(TIxmlTest, ForChannelDescribesThatTrackAlone) {
  const std::vector<TIxmlTrackFields> ByPlace = {
      {3, 1, "Mix L", "LEFT"}, {4, 2, "Mix R", "RIGHT"}, {1, 3, "BOOM", "BOOM"}, {2, 4, "Lav <Anna> & co", ""}};
  const std::vector<TIxmlTrackFields> ByInput = {{1, 0, "BOOM", ""}, {2, 0, "Lav", "LAV"}};
  const struct {
    const char* Name;
    std::vector<TIxmlTrackFields> Tracks;
    int64_t Channel;
    std::string Want;
  } Rows[] = {
      // INTERLEAVE_INDEX says where a track is in the file.
      {"FirstPlace", ByPlace, 0, OneTrack({1, 1, "Mix L", "LEFT"})},
      {"ThirdPlace", ByPlace, 2, OneTrack({1, 1, "BOOM", "BOOM"})},
      {"EscapedName", ByPlace, 3, OneTrack({1, 1, "Lav <Anna> & co", ""})},
      // Without it, CHANNEL_INDEX does.
      {"ByChannelIndex", ByInput, 1,
       [] {
         std::string S = OneTrack({1, 0, "Lav", "LAV"});
         const std::string End = "</FUNCTION>";
         S.insert(S.find(End) + End.size(), "<INTERLEAVE_INDEX>1</INTERLEAVE_INDEX>");
         return S;
       }()},
      // No track for the channel: an empty one stands for it.
      {"NoSuchTrack", ByInput, 5,
       [] {
         std::string S = OneTrack({1, 0, "", ""});
         const size_t From = S.find("<TRACK_COUNT>"), To = S.find("</TRACK>") + 8;
         S.replace(From, To - From,
                   "<TRACK_COUNT>1</TRACK_COUNT><TRACK><CHANNEL_INDEX>1</CHANNEL_INDEX>"
                   "<INTERLEAVE_INDEX>1</INTERLEAVE_INDEX></TRACK>");
         return S;
       }()},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    TIxml Doc;
    std::string Why;
    // Recorders pad the chunk with NULs.
    ASSERT_TRUE(Doc.Parse(Cat({Bytes(MakeIxml(Row.Tracks)), TBytes(6, 0)}), Why)) << Why;
    const TBytes Out = Doc.ForChannel(Row.Channel);
    EXPECT_EQ(std::string(Out.begin(), Out.end()), Row.Want);
    // What was written reads back as one track at place 0.
    TIxml Again;
    ASSERT_TRUE(Again.Parse(Out, Why)) << Why;
    EXPECT_EQ(Again.TrackName(0), Doc.TrackName(Row.Channel));
    EXPECT_EQ(Again.TrackName(1), "");
  }
}

TEST(TIxmlTest, ForChannelKeepsTheTextAsWritten) {
  // Empty elements, references, comments, CDATA and blanks stay as they
  // are; only the track list, the file's name and its identifier change.
  const std::string Head =
      "<?xml version='1.0'?>\n<!-- take 12A -->\n<BWFXML>\n <CURRENT_FILENAME>A101_1.WAV</CURRENT_FILENAME>\n"
      " <FILE_UID>SDV0A1B2C3D4E5F60718293A4B5C6D7E8</FILE_UID>\n <NOTE/><EMPTY></EMPTY><X a = \"1&amp;2\" />\n"
      " <TEXT><![CDATA[<raw>]]> &#233;&#x41;</TEXT>\n <TRACK_LIST>\n";
  const std::string Tracks = "  <TRACK><INTERLEAVE_INDEX>1</INTERLEAVE_INDEX><NAME>BOOM</NAME><FUNCTION/></TRACK>\n"
                             "  <TRACK><INTERLEAVE_INDEX>2</INTERLEAVE_INDEX><NAME><![CDATA[Lav & <Anna>]]></NAME>"
                             "</TRACK>\n";
  const std::string Tail = " </TRACK_LIST>\n</BWFXML>\n";
  TIxml Doc;
  std::string Why;
  ASSERT_TRUE(Doc.Parse(Bytes(Head + Tracks + Tail), Why)) << Why;
  EXPECT_EQ(Doc.TrackName(0), "BOOM");
  EXPECT_EQ(Doc.TrackName(1), "Lav & <Anna>");
  EXPECT_EQ(Doc.FileUid(), "SDV0A1B2C3D4E5F60718293A4B5C6D7E8");
  const TBytes Out = Doc.ForChannel(1, "take-Lav & <Anna>-\xff.wav", "SDV9Z9Z9Z9Z9Z9Z90000000000000000");
  std::string Want = Head;
  Want.replace(Want.find("A101_1.WAV"), 10, "take-Lav &amp; &lt;Anna&gt;-\xef\xbf\xbd.wav");
  Want.replace(Want.find("SDV0A1B2C3D4E5F60718293A4B5C6D7E8"), 33, "SDV9Z9Z9Z9Z9Z9Z90000000000000000");
  Want.replace(Want.find("<TRACK_LIST>\n") + 12, 0, "<TRACK_COUNT>1</TRACK_COUNT>");
  Want += "  <TRACK><CHANNEL_INDEX>1</CHANNEL_INDEX><INTERLEAVE_INDEX>1</INTERLEAVE_INDEX><NAME><![CDATA[Lav & "
          "<Anna>]]></NAME></TRACK>\n" +
          Tail;
  EXPECT_EQ(std::string(Out.begin(), Out.end()), Want);
  TIxml Again;
  ASSERT_TRUE(Again.Parse(Out, Why)) << Why;
  EXPECT_EQ(Again.TrackName(0), "Lav & <Anna>");
  // Without a name and an identifier, those stay as they were.
  const TBytes First = Doc.ForChannel(0);
  const std::string FirstText(First.begin(), First.end());
  EXPECT_NE(FirstText.find("<CURRENT_FILENAME>A101_1.WAV</CURRENT_FILENAME>"), std::string::npos);
  EXPECT_NE(FirstText.find("<FUNCTION/>"), std::string::npos);
  EXPECT_EQ(FirstText.find("Lav"), std::string::npos);
}

TEST(TIxmlTest, DerivedFileUidKeepsLengthAndKindsOfCharacters) {
  const std::string Recorder = "SDV0A1B2C3D4E5F60718293A4B5C6D7E8";
  const std::string A = DerivedFileUid(Recorder, "take-ch0.wav"), B = DerivedFileUid(Recorder, "take-ch1.wav");
  EXPECT_NE(A, Recorder);
  EXPECT_NE(A, B);
  EXPECT_EQ(A, DerivedFileUid(Recorder, "take-ch0.wav"));
  for (const std::string& Uid : {A, B}) {
    ASSERT_EQ(Uid.size(), Recorder.size());
    for (size_t I = 0; I < Uid.size(); ++I) {
      EXPECT_EQ(std::isdigit(static_cast<unsigned char>(Uid[I])) != 0,
                std::isdigit(static_cast<unsigned char>(Recorder[I])) != 0);
      EXPECT_EQ(std::isupper(static_cast<unsigned char>(Uid[I])) != 0,
                std::isupper(static_cast<unsigned char>(Recorder[I])) != 0);
    }
  }
  EXPECT_EQ(DerivedFileUid("ab-12.x", "s").substr(2, 1), "-");
}

TEST(TIxmlTest, TrackNamesByPlace) {
  TIxml Doc;
  std::string Why;
  ASSERT_TRUE(Doc.Parse(Bytes(MakeIxml({{3, 2, "Mix R", ""}, {1, 1, "Mix L", ""}, {2, 0, "BOOM", ""}})), Why));
  EXPECT_EQ(Doc.TrackName(0), "Mix L");
  EXPECT_EQ(Doc.TrackName(1), "Mix R");
  // The track without INTERLEAVE_INDEX claims place 2 by its CHANNEL_INDEX,
  // which the first track holds already; place 3 has no track.
  EXPECT_EQ(Doc.TrackName(2), "");
  EXPECT_EQ(Doc.TrackName(-1), "");
  TIxml NoTracks;
  ASSERT_TRUE(NoTracks.Parse(Bytes("<BWFXML><SCENE>1</SCENE></BWFXML>"), Why));
  EXPECT_EQ(NoTracks.TrackName(0), "");
  // Without a track list there is nothing to rewrite: the text stays.
  EXPECT_EQ(NoTracks.ForChannel(0), Bytes("<BWFXML><SCENE>1</SCENE></BWFXML>"));
  // A document of empty elements is read, and written as it was: "<a/>"
  // stays four bytes.
  std::string Many = "<BWFXML>";
  while (Many.size() < (64u << 10)) Many += "<a/>";
  Many += "</BWFXML>";
  TIxml Large;
  ASSERT_TRUE(Large.Parse(Bytes(Many), Why)) << Why;
  EXPECT_EQ(Large.ForChannel(0).size(), Many.size());
}

// N repetitions of Part, numbered where it holds '#'.
std::string Repeated(const std::string& Part, size_t N) {
  std::string S;
  for (size_t I = 0; I < N; ++I) {
    std::string P = Part;
    if (const size_t At = P.find('#'); At != std::string::npos) P.replace(At, 1, std::to_string(I));
    S += P;
  }
  return S;
}

std::string InRoot(const std::string& Content) { return "<BWFXML>" + Content + "</BWFXML>"; }

TEST(TIxmlTest, RefusesADocumentWhoseTreeWouldPassTheBudget) {
  // Within 4 MiB, small elements or attributes would make a tree many
  // times larger than the text.
  const struct {
    const char* Name;
    std::string Text;
  } Rows[] = {
      {"EmptyElements", InRoot(Repeated("<a/>", ((4u << 20) - 20) / 4))},
      {"IndentedElements", InRoot(Repeated("\n <a>1</a>", 200000))},
      {"Attributes", "<BWFXML" + Repeated(" a#=''", 300000) + "/>"},
      {"CommentsAndText", InRoot(Repeated("<!---->x", 300000))},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    ASSERT_LE(Row.Text.size(), 4u << 20);
    TIxml Doc;
    std::string Why;
    EXPECT_FALSE(Doc.Parse(Bytes(Row.Text), Why));
    EXPECT_EQ(Why, "holds too many elements");
    EXPECT_EQ(Doc.TrackName(0), "");
    EXPECT_EQ(Doc.ForChannel(0), TBytes());
  }
  // The budget is the parse's, not spent for the next one; it holds the
  // track list of the widest file, and tracks as recorders describe them.
  TIxml Doc;
  std::string Why;
  ASSERT_TRUE(Doc.Parse(Bytes(InRoot("<TRACK_LIST>" + Repeated("<TRACK/>", 65535) + "</TRACK_LIST>")), Why)) << Why;
  std::vector<TIxmlTrackFields> Tracks;
  for (int I = 1; I <= 2000; ++I) Tracks.push_back({I, I, "Track " + std::to_string(I), "FUNCTION"});
  ASSERT_TRUE(Doc.Parse(Bytes(MakeIxml(Tracks)), Why)) << Why;
  EXPECT_EQ(Doc.TrackName(1999), "Track 2000");
}

TEST(TIxmlTest, EachThreadHasABudgetOfItsOwn) {
  // --jobs reads files on several threads: a document that spends its
  // budget leaves the others' alone, and theirs do not end its own.
  const TBytes Hostile = Bytes(InRoot(Repeated("<a/>", (1 << 20) - 8)));
  std::vector<TIxmlTrackFields> Tracks;
  for (int I = 1; I <= 200; ++I) Tracks.push_back({I, I, "Track", ""});
  const TBytes Fair = Bytes(MakeIxml(Tracks));
  std::atomic<int> Wrong{0};
  std::atomic<bool> Done{false};
  std::thread A([&] {
    for (int I = 0; I < 10; ++I) {
      TIxml Doc;
      std::string Why;
      if (Doc.Parse(Hostile, Why) || Why != "holds too many elements") ++Wrong;
    }
    Done = true;
  });
  auto Fairly = [&] {
    do {
      TIxml Doc;
      std::string Why;
      if (!Doc.Parse(Fair, Why)) ++Wrong;
    } while (!Done);
  };
  std::thread B(Fairly), C(Fairly);
  A.join();
  B.join();
  C.join();
  EXPECT_EQ(Wrong, 0);
}

}  // namespace
