// SPDX-License-Identifier: Apache-2.0
// Metadata through the programs, run in-process through their entries.
//
// A table of chunk layouts, each run through every program: with
// --keep-metadata each output carries the input's chunks in their order and
// on their side of the data, byte for byte but for the rewritten ones (a bext
// with a line of coding history, lanesplit's iXML of one track), with the
// format and samples of a run on the same recording without metadata;
// without the switch the outputs are those of that run, and one note names
// what was left. Then lanesplit's --track-names, malformed metadata, and
// other readers of the outputs where installed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "ClarifonApp.h"
#include "GainfluxApp.h"
#include "LanesplitApp.h"
#include "MetadataSupport.h"
#include "SonivexVersion.h"
#include "TestSupport.h"

namespace {

struct TProgram {
  const char* Name;
  TToolMain Main;
  bool Split;  // one output per channel
};

const TProgram kLanesplit{"lanesplit", LanesplitMain, true};
const TProgram kGainflux{"gainflux", GainfluxMain, false};
const TProgram kClarifon{"clarifon", ClarifonMain, false};
const TProgram* const kAll[] = {&kLanesplit, &kGainflux, &kClarifon};

// A chunk of the input other than "fmt " and "data".
struct TInputChunk {
  std::string Id;
  TBytes Data;
  bool After = false;  // after the data chunk
};

// RIFF (or RF64 with its ds64 chunk first), "fmt ", the chunks before the
// data, "data" with Samples, the chunks after it; pad bytes after odd sizes.
TBytes MakeInput(const TWaveSpec& Shape, const TBytes& Samples, const std::vector<TInputChunk>& Chunks,
                 bool Wide = false) {
  // Appended in place: some chunks are large.
  TBytes Body;
  auto Append = [&](const char* Id, const TBytes& Data) {
    PutChunk(Body, Id, Data);
    if (Data.size() % 2 != 0) Body.push_back(0);
  };
  Append("fmt ", FormatBlock(Shape));
  for (const TInputChunk& C : Chunks)
    if (!C.After) Append(C.Id.c_str(), C.Data);
  Append("data", Samples);
  if (Wide) {
    for (int I = 0; I < 4; ++I) Body[Body.size() - Samples.size() - Samples.size() % 2 - 4 + I] = 0xFF;
  }
  for (const TInputChunk& C : Chunks)
    if (C.After) Append(C.Id.c_str(), C.Data);
  TBytes File;
  PutId(File, Wide ? "RF64" : "RIFF");
  PutLE(File, Wide ? 0xFFFFFFFF : 4 + (Wide ? 36 : 0) + Body.size(), 4);
  PutId(File, "WAVE");
  if (Wide) {
    PutId(File, "ds64");
    PutLE(File, 28, 4);
    PutLE(File, 4 + 36 + Body.size(), 8);
    PutLE(File, Samples.size(), 8);
    PutLE(File, Samples.size() / (Shape.Channels * ((Shape.Bits + 7) / 8u)), 8);
    PutLE(File, 0, 4);
  }
  return Cat({File, Body});
}

// Quiet 16-bit samples with zero crossings: no program reports an overload,
// and the peak lies above gainflux's muting level, so that it has nothing
// to say about fading. Its first third much quieter still: clarifon finds a
// silence level well below the peak and has nothing to say about its gate.
TBytes Quiet(size_t Samples) {
  std::vector<int> V;
  for (size_t I = 0; I < Samples; ++I)
    V.push_back(static_cast<int>((I < Samples / 3 ? 100 : 1000) * std::sin(0.05 * static_cast<double>(I))));
  return Samples16(V);
}

std::map<std::string, TBytes> Outputs(const std::string& Dir) {
  std::map<std::string, TBytes> O;
  for (const std::string& Name : ListDir(Dir))
    if (Name != "in.wav") O[Name] = ReadFile(Dir + "/" + Name);
  return O;
}

// Every output in Dir is read by sox, ffprobe and sndfile-info, those of
// them that are installed.
void ReadersAccept(const std::string& Dir) {
  const TRunResult R =
      RunProgram("/bin/sh",
                 {"-c",
                  "for f in waveout-*; do"
                  "  if command -v sox >/dev/null; then sox --i -s \"$f\" >/dev/null || echo \"sox: $f\"; fi;"
                  "  if command -v ffprobe >/dev/null; then ffprobe -v error \"$f\" || echo \"ffprobe: $f\"; fi;"
                  "  if command -v sndfile-info >/dev/null; then"
                  "    sndfile-info \"$f\" | grep -q '^Error' && echo \"sndfile-info: $f\"; fi;"
                  "done"},
                 Dir);
  EXPECT_EQ(R.Out, "") << R.Err;
}

// Runs P with Args on in.wav holding File, in a fresh directory; Outs gets
// its outputs. With Readers, other readers must take them.
TRunResult RunOn(const TProgram& P, std::vector<std::string> Args, const TBytes& File,
                 std::map<std::string, TBytes>& Outs, bool Readers = false) {
  TTempDir Dir;
  WriteFile(Dir / "in.wav", File);
  Args.push_back("in.wav");
  const TRunResult R = RunTool(P.Main, P.Name, Args, Dir.Path());
  Outs = Outputs(Dir.Path());
  if (Readers) ReadersAccept(Dir.Path());
  return R;
}

// "<program>: in.wav: <note>\n" for each note.
std::string Notes(const TProgram& P, const std::vector<std::string>& Lines) {
  std::string S;
  for (const std::string& L : Lines) S += std::string(P.Name) + ": in.wav: " + L + "\n";
  return S;
}

const TWaveSpec kStereo{1, 2, 48000, 16, 0};
const std::string kRecorderHistory = "A=PCM,F=48000,W=24,M=stereo,T=Recorder 2.1\r\n";
const TBytes kBext = MakeBext({.Description = "sSPEED=025.000-ND\r\nsTRK1=BOOM\r\nsTRK2=MKH 50\r\n",
                               .TimeReference = 1728000000,
                               .History = kRecorderHistory});
const std::string kIxml = MakeIxml({{1, 1, "BOOM", "BOOM"}, {2, 2, "MKH 50", ""}});
const TBytes kList = {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 3, 0, 0, 0, 'a', 'b', 0};  // odd-sized
const TBytes kCue = [] {
  TBytes B;
  PutLE(B, 1, 4);
  for (uint32_t V : {1u, 4800u}) PutLE(B, V, 4);
  PutId(B, "data");
  for (uint32_t V : {0u, 0u, 4800u}) PutLE(B, V, 4);
  return B;
}();

struct TLayout {
  const char* Name;
  TWaveSpec Shape;
  std::vector<TInputChunk> Chunks;
  bool Wide;
  std::vector<std::string> Whole;                   // ids of gainflux's and clarifon's outputs
  std::vector<std::string> Split;                   // ids of lanesplit's outputs
  std::string Without;                              // the note without --keep-metadata
  std::vector<std::string> WholeNotes, SplitNotes;  // with it
  bool SplitOnly = false;                           // samples gainflux and clarifon leave alone
};

void PrintTo(const TLayout& L, std::ostream* Os) { *Os << L.Name; }

std::vector<TLayout> Layouts() {
  const std::string Kinds = " not carried over (try --keep-metadata)";
  return {
      {"InfoList", kStereo, {{"LIST", kList}}, false, {"fmt ", "LIST", "data"}, {"fmt ", "LIST", "data"}, "", {}, {}},
      {"BroadcastWave",
       kStereo,
       {{"bext", kBext}, {"iXML", Bytes(kIxml)}, {"cue ", kCue, true}},
       false,
       {"fmt ", "bext", "iXML", "data", "cue "},
       {"fmt ", "bext", "iXML", "data", "cue "},
       "bext, iXML, cue" + Kinds,
       {},
       {}},
      {"AfterTheData",
       kStereo,
       {{"LIST", kList, true}, {"iXML", Bytes(kIxml), true}, {"bext", kBext, true}},
       false,
       {"fmt ", "data", "LIST", "iXML", "bext"},
       {"fmt ", "data", "LIST", "iXML", "bext"},
       "bext, iXML" + Kinds,
       {},
       {}},
      // Padding, digests and the frame count are never carried; the ADM
      // chunks describe every channel, so no single one of them.
      {"AdmAndPadding",
       kStereo,
       {{"JUNK", TBytes(28)},
        {"chna", Pattern(44, 1)},
        {"axml", Bytes("<ebuCoreMain/>")},
        {"MD5 ", Pattern(16, 2)},
        {"fact", {0, 1, 0, 0}},
        {"PAD ", TBytes(3), true},
        {"LIST", kList, true}},
       false,
       {"fmt ", "chna", "axml", "data", "LIST"},
       {"fmt ", "data", "LIST"},
       "axml" + Kinds,
       {},
       {"chna, axml not carried over: they describe every channel"}},
      {"Rf64",
       kStereo,
       {{"bext", kBext}, {"iXML", Bytes(kIxml), true}},
       true,
       {"fmt ", "bext", "data", "iXML"},
       {"fmt ", "bext", "data", "iXML"},
       "bext, iXML" + Kinds,
       {},
       {}},
      // Floating point: the outputs state their frame count.
      {"FloatWithFact",
       {3, 2, 48000, 32, 0},
       {{"fact", {0, 0, 0, 0}}, {"LIST", kList}},
       false,
       {},
       {"fmt ", "fact", "LIST", "data"},
       "",
       {},
       {},
       true},
      // 8-bit mono of an odd number of samples: a pad byte after them.
      {"OddSamples",
       {1, 1, 8000, 8, 0},
       {{"cue ", kCue, true}},
       false,
       {},
       {"fmt ", "data", "cue "},
       "cue" + Kinds,
       {},
       {},
       true},
  };
}

TBytes SamplesOf(const TLayout& L) {
  return L.Shape.Bits == 16 ? Quiet(2 * 3000) : Pattern(L.Shape.Bits == 8 ? 4001 : 8 * 1000, 5);
}

// The track name of channel C in kIxml.
const char* const kNames[] = {"BOOM", "MKH 50"};

class KeepMetadata : public testing::TestWithParam<TLayout> {};

TEST_P(KeepMetadata, ChunksTravelWithTheAudio) {
  const TLayout& L = GetParam();
  const TBytes Samples = SamplesOf(L);
  const TBytes Input = MakeInput(L.Shape, Samples, L.Chunks, L.Wide);
  const TBytes Plain = MakeWave(L.Shape, Samples);
  for (const TProgram* P : kAll) {
    if (L.SplitOnly && !P->Split) continue;
    SCOPED_TRACE(P->Name);
    std::map<std::string, TBytes> Outs, PlainOuts;
    ASSERT_EQ(RunOn(*P, {}, Plain, PlainOuts).Status, 0);
    const TRunResult R = RunOn(*P, {"--keep-metadata"}, Input, Outs, true);
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, Notes(*P, P->Split ? L.SplitNotes : L.WholeNotes));
    ASSERT_EQ(Outs.size(), PlainOuts.size());
    for (const auto& [Name, Bytes] : Outs) {
      SCOPED_TRACE(Name);
      ASSERT_TRUE(PlainOuts.count(Name));
      const TStrictWave Out = StrictChunks(Bytes), Was = StrictChunks(PlainOuts[Name]);
      ASSERT_EQ(Out.Error, "");
      EXPECT_FALSE(Out.Wide);
      EXPECT_EQ(Out.Ids(), P->Split ? L.Split : L.Whole);
      // The audio is that of the recording without metadata.
      EXPECT_EQ(Out.Data("fmt "), Was.Data("fmt "));
      EXPECT_TRUE(Out.Data("data") == Was.Data("data"));
      const TWaveSpec OutShape{L.Shape.FormatTag, static_cast<uint16_t>(P->Split ? 1 : L.Shape.Channels),
                               L.Shape.SamplesPerSec, L.Shape.Bits, 0};
      const size_t Channel = P->Split ? static_cast<size_t>(Name[Name.size() - 5] - '0') : 0;
      for (const TChunkBytes& C : Out.Chunks) {
        if (C.Id == "fmt " || C.Id == "data") continue;
        SCOPED_TRACE(C.Id);
        const auto In =
            std::find_if(L.Chunks.begin(), L.Chunks.end(), [&](const TInputChunk& S) { return S.Id == C.Id; });
        ASSERT_NE(In, L.Chunks.end());
        if (C.Id == "fact") {
          TBytes Frames;
          PutLE(Frames, Out.Data("data").size() / (OutShape.Channels * OutShape.Bits / 8u), 4);
          EXPECT_EQ(C.Data, Frames);
        } else if (C.Id == "bext") {
          // The fixed part as it was, the loudness "not computed" where the
          // samples changed, one more line of history.
          const std::string Line =
              "A=PCM,F=" + std::to_string(L.Shape.SamplesPerSec) + ",W=" + std::to_string(L.Shape.Bits) +
              ",M=" + (OutShape.Channels == 1 ? "mono" : "stereo") + ",T=" + P->Name + " " + kSonivexVersion + "\r\n";
          ASSERT_EQ(C.Data.size(), In->Data.size() + Line.size());
          EXPECT_EQ(Slice(C.Data, 0, 412), Slice(In->Data, 0, 412));
          const TBytes NotComputed = {0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F};
          EXPECT_EQ(Slice(C.Data, 412, 10), P->Split ? Slice(In->Data, 412, 10) : NotComputed);
          EXPECT_EQ(Slice(C.Data, 422, In->Data.size() - 422), Slice(In->Data, 422, In->Data.size() - 422));
          EXPECT_EQ(std::string(C.Data.end() - static_cast<long>(Line.size()), C.Data.end()), Line);
        } else if (C.Id == "iXML" && P->Split) {
          const std::string X(C.Data.begin(), C.Data.end());
          EXPECT_NE(X.find("<TRACK_COUNT>1</TRACK_COUNT>"), std::string::npos) << X;
          EXPECT_EQ(X.find("<TRACK>"), X.rfind("<TRACK>")) << X;
          EXPECT_NE(X.find("<CHANNEL_INDEX>1</CHANNEL_INDEX>"), std::string::npos) << X;
          EXPECT_NE(X.find("<INTERLEAVE_INDEX>1</INTERLEAVE_INDEX>"), std::string::npos) << X;
          EXPECT_NE(X.find(std::string("<NAME>") + kNames[Channel] + "</NAME>"), std::string::npos) << X;
          EXPECT_NE(X.find("<PROJECT>Hill &amp; Dale</PROJECT>"), std::string::npos) << X;
          EXPECT_NE(X.find("<NOTE>29.97 ND</NOTE>"), std::string::npos) << X;
        } else {
          EXPECT_EQ(C.Data, In->Data);  // byte for byte
        }
      }
    }
  }
}

TEST_P(KeepMetadata, WithoutTheSwitchOnlyANote) {
  const TLayout& L = GetParam();
  const TBytes Samples = SamplesOf(L);
  const TBytes Input = MakeInput(L.Shape, Samples, L.Chunks, L.Wide);
  for (const TProgram* P : kAll) {
    if (L.SplitOnly && !P->Split) continue;
    SCOPED_TRACE(P->Name);
    std::map<std::string, TBytes> Outs, PlainOuts;
    ASSERT_EQ(RunOn(*P, {}, MakeWave(L.Shape, Samples), PlainOuts).Status, 0);
    const TRunResult R = RunOn(*P, {}, Input, Outs);
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, L.Without.empty() ? "" : Notes(*P, {L.Without}));
    EXPECT_TRUE(Outs == PlainOuts);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, KeepMetadata, testing::ValuesIn(Layouts()),
                         [](const testing::TestParamInfo<TLayout>& I) { return std::string(I.param.Name); });

// ---- lanesplit --track-names ----

struct TNamesRow {
  const char* Name;
  uint16_t Channels;
  std::vector<TInputChunk> Chunks;
  std::vector<std::string> Args;
  std::vector<std::string> Files;  // the outputs, sorted, channel by channel as listed
  std::vector<std::string> Notes;
  const char* Input = "in.wav";
};

void PrintTo(const TNamesRow& R, std::ostream* Os) { *Os << R.Name; }

TBytes IxmlOf(const std::vector<std::string>& Names) {
  std::vector<TIxmlTrackFields> Tracks;
  for (size_t I = 0; I < Names.size(); ++I)
    Tracks.push_back({static_cast<int>(I + 1), static_cast<int>(I + 1), Names[I], ""});
  return Bytes(MakeIxml(Tracks));
}

TBytes BextOf(const std::string& Description) { return MakeBext({.Description = Description}); }

// N elements "<a/>".
std::string ManyEmptyElements(size_t N) {
  std::string S;
  S.reserve(N * 4);
  for (size_t I = 0; I < N; ++I) S += "<a/>";
  return S;
}

std::vector<TNamesRow> NamesRows() {
  const std::string Not = " not carried over (try --keep-metadata)";
  const std::string Long(300, 'x');
  return {
      {"FromIxml",
       2,
       {{"iXML", IxmlOf({"BOOM", "MKH 50"})}},
       {},
       {"waveout-0-BOOM.wav", "waveout-0-MKH 50.wav"},
       {"iXML" + Not}},
      {"FromBext",
       2,
       {{"bext", BextOf("sTRK1=Mix L\r\nsTRK2=Mix R\r\n")}},
       {},
       {"waveout-0-Mix L.wav", "waveout-0-Mix R.wav"},
       {"bext" + Not}},
      // Where iXML names no track, the bext description does, then the
      // channel number.
      {"IxmlThenBextThenChannel",
       3,
       {{"bext", BextOf("zTRK2=Lav\nzTRK1=unused\n")}, {"iXML", Bytes(MakeIxml({{1, 1, "BOOM", ""}}))}},
       {},
       {"waveout-0-BOOM.wav", "waveout-0-Lav.wav", "waveout-0-ch2.wav"},
       {"bext, iXML" + Not}},
      {"NoNames", 2, {{"LIST", kList}}, {}, {"waveout-0-ch0.wav", "waveout-0-ch1.wav"}, {}},
      {"Hostile",
       4,
       // Bytes that are no UTF-8 can only come from the bext description: an
       // iXML holding them is not read at all (below).
       {{"iXML", IxmlOf({"../../etc/passwd", "-rf", Long})},
        {"bext", BextOf("sTRK4=\xFF\xFE"
                        "bad\r\n")}},
       {},
       {"waveout-0-_.._etc_passwd.wav", "waveout-0-rf.wav", "waveout-0-" + std::string(200, 'x') + ".wav",
        "waveout-0-__bad.wav"},
       {"bext, iXML" + Not}},
      {"Shared",
       3,
       {{"iXML", IxmlOf({"Lav", "BOOM", "Lav"})}},
       {},
       {"waveout-0-Lav-ch0.wav", "waveout-0-BOOM.wav", "waveout-0-Lav-ch2.wav"},
       {"iXML" + Not}},
      {"InputNames",
       2,
       {{"iXML", IxmlOf({"BOOM", "MKH 50"})}},
       {"--input-names"},
       {"take3-BOOM.wav", "take3-MKH 50.wav"},
       {"iXML" + Not},
       "take3.wav"},
      // An iXML that cannot be read gives no names; the bext still does.
      {"UnreadableIxml",
       2,
       {{"bext", BextOf("sTRK2=Lav\r\n")}, {"iXML", Bytes("<BWFXML><TRACK_LIST>")}},
       {},
       {"waveout-0-ch0.wav", "waveout-0-Lav.wav"},
       {"bext, iXML" + Not, "iXML not read for track names: not well-formed XML (element <TRACK_LIST> not closed)"}},
      // Documents a reader refuses give no names: the channels' numbers
      // stand in, as without an iXML.
      {"IxmlNotUtf8",
       2,
       {{"iXML", Bytes("<BWFXML><TRACK_LIST><TRACK><INTERLEAVE_INDEX>1</INTERLEAVE_INDEX><NAME>\xFF</NAME></TRACK>"
                       "</TRACK_LIST></BWFXML>")}},
       {},
       {"waveout-0-ch0.wav", "waveout-0-ch1.wav"},
       {"iXML" + Not, "iXML not read for track names: not well-formed XML (a byte that is no UTF-8 text at byte 71)"}},
      {"IxmlUnresolvedEntity",
       2,
       {{"iXML", Bytes("<BWFXML><TRACK_LIST><TRACK><INTERLEAVE_INDEX>1</INTERLEAVE_INDEX><NAME>&lol4;</NAME></TRACK>"
                       "</TRACK_LIST></BWFXML>")}},
       {},
       {"waveout-0-ch0.wav", "waveout-0-ch1.wav"},
       {"iXML" + Not, "iXML not read for track names: not well-formed XML (unresolved reference &lol4; at byte 71)"}},
      {"IxmlTwoRoots",
       2,
       {{"iXML", Bytes("<BWFXML><TRACK_LIST><TRACK><INTERLEAVE_INDEX>1</INTERLEAVE_INDEX><NAME>BOOM</NAME></TRACK>"
                       "</TRACK_LIST></BWFXML><BWFXML/>")}},
       {},
       {"waveout-0-ch0.wav", "waveout-0-ch1.wav"},
       {"iXML" + Not, "iXML not read for track names: not well-formed XML (two root elements, the second at byte 112)"}},
      // A document that would take too much memory to read is refused like
      // one that is not XML, though its track list names the tracks.
      {"IxmlOfTooManyElements",
       2,
       {{"iXML", Bytes("<BWFXML><TRACK_LIST><TRACK><INTERLEAVE_INDEX>1</INTERLEAVE_INDEX><NAME>BOOM</NAME></TRACK>"
                       "</TRACK_LIST>" + ManyEmptyElements(500000) + "</BWFXML>")}},
       {},
       {"waveout-0-ch0.wav", "waveout-0-ch1.wav"},
       {"iXML" + Not, "iXML not read for track names: holds too many elements"}},
  };
}

class TrackNames : public testing::TestWithParam<TNamesRow> {};

TEST_P(TrackNames, OutputsAreNamedAfterTheirTracks) {
  const TNamesRow& Row = GetParam();
  const TWaveSpec Shape{1, Row.Channels, 48000, 16, 0};
  const TBytes Samples = Quiet(Row.Channels * 500u);
  TTempDir Dir;
  ASSERT_EQ(mkdir((Dir / "work").c_str(), 0755), 0);
  const std::string Work = Dir / "work";
  WriteFile(Work + "/" + Row.Input, MakeInput(Shape, Samples, Row.Chunks));
  std::vector<std::string> Args = Row.Args;
  Args.push_back("--track-names");
  Args.push_back(Row.Input);
  const TRunResult R = RunTool(LanesplitMain, "lanesplit", Args, Work);
  EXPECT_EQ(R.Status, 0);
  std::string Want;
  for (const std::string& N : Row.Notes) Want += std::string("lanesplit: ") + Row.Input + ": " + N + "\n";
  EXPECT_EQ(R.Err, Want);
  std::vector<std::string> Files = Row.Files;
  Files.push_back(Row.Input);
  std::sort(Files.begin(), Files.end());
  EXPECT_EQ(ListDir(Work), Files);
  EXPECT_EQ(ListDir(Dir.Path()), std::vector<std::string>{"work"});  // nothing outside
  // Each holds its channel, as lanesplit writes it without the switch.
  TTempDir Plain;
  WriteFile(Plain / "in.wav", MakeWave(Shape, Samples));
  ASSERT_EQ(RunTool(LanesplitMain, "lanesplit", {"in.wav"}, Plain.Path()).Status, 0);
  for (size_t C = 0; C < Row.Files.size(); ++C) {
    if (!FileExists(Work + "/" + Row.Files[C])) continue;
    EXPECT_EQ(ReadFile(Work + "/" + Row.Files[C]), ReadFile(Plain / ("waveout-0-ch" + std::to_string(C) + ".wav")))
        << Row.Files[C];
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, TrackNames, testing::ValuesIn(NamesRows()),
                         [](const testing::TestParamInfo<TNamesRow>& I) { return std::string(I.param.Name); });

TEST(TrackNamesTogether, OneOutputThatCannotBePlacedFailsThemAll) {
  TTempDir Dir;
  WriteFile(Dir / "in.wav", MakeInput(kStereo, Quiet(1000), {{"iXML", IxmlOf({"BOOM", "MKH 50"})}}));
  ASSERT_EQ(mkdir((Dir / "waveout-0-MKH 50.wav").c_str(), 0755), 0);
  const TRunResult R = RunTool(LanesplitMain, "lanesplit", {"--track-names", "--keep-metadata", "in.wav"}, Dir.Path());
  EXPECT_EQ(R.Out, "error: chunk #2 \"iXML\" has unknown blocks\nin.wav\nFileName: in.wav is not a wave file.\n");
  EXPECT_EQ(ListDir(Dir.Path()), (std::vector<std::string>{"in.wav", "waveout-0-MKH 50.wav"}));
}

TEST(TrackNamesTogether, StayInTheOutputDirectory) {
  TTempDir Dir;
  ASSERT_EQ(mkdir((Dir / "out").c_str(), 0755), 0);
  WriteFile(Dir / "in.wav", MakeInput(kStereo, Quiet(1000), {{"iXML", IxmlOf({"../../in", "/tmp/x"})}}));
  const TRunResult R =
      RunTool(LanesplitMain, "lanesplit", {"--track-names", "--output-dir", "out", "in.wav"}, Dir.Path());
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(ListDir(Dir.Path()), (std::vector<std::string>{"in.wav", "out"}));
  EXPECT_EQ(ListDir(Dir / "out"), (std::vector<std::string>{"waveout-0-_.._in.wav", "waveout-0-_tmp_x.wav"}));
}

// ---- malformed metadata ----

struct TBadRow {
  const char* Name;
  std::function<TBytes()> File;  // made when the row runs: some are large
  bool Corrupt;
  std::vector<std::string> Whole, Split;  // ids carried
  std::vector<std::string> WholeNotes, SplitNotes;
};

void PrintTo(const TBadRow& R, std::ostream* Os) { *Os << R.Name; }

std::string Nested(size_t Bytes) {
  const size_t Levels = Bytes / 7;
  std::string S;
  S.reserve(Levels * 7);
  for (size_t I = 0; I < Levels; ++I) S += "<a>";
  for (size_t I = 0; I < Levels; ++I) S += "</a>";
  return S;
}

const TBytes kSamples = Quiet(12000);

TBytes WithIxml(const std::string& Text) { return MakeInput(kStereo, kSamples, {{"iXML", Bytes(Text)}}); }

std::vector<TBadRow> BadRows() {
  const auto CutShort = [] {
    // The file ends 100 bytes into the LIST chunk after the data.
    TBytes B = MakeInput(kStereo, kSamples, {{"LIST", Pattern(500, 3), true}});
    B.resize(B.size() - 400);
    return B;
  };
  const auto Oversized = [] {
    // A chunk that claims more than the RIFF chunk holds.
    TBytes B = MakeInput(kStereo, kSamples, {{"cue ", kCue, true}});
    for (int I = 0; I < 4; ++I) B[B.size() - kCue.size() - 4 + I] = I == 3 ? 0x10 : 0;
    return B;
  };
  const auto Many = [] {
    TBytes B = Cat({PaddedChunk("fmt ", FormatBlock(kStereo)), PaddedChunk("data", kSamples)});
    const TBytes Tiny = PaddedChunk("LIST", Bytes("INFO"));
    for (int I = 0; I < 100000; ++I) B.insert(B.end(), Tiny.begin(), Tiny.end());
    return Riff(B);
  };
  const std::vector<std::string> Kept1000 = [] {
    std::vector<std::string> V = {"fmt ", "data"};
    V.insert(V.end(), 1000, "LIST");
    return V;
  }();
  const std::string NotXml = "iXML not carried over: not well-formed XML (";
  return {
      {"ChunkPastTheEndOfTheFile",
       CutShort,
       true,
       {"fmt ", "data"},
       {"fmt ", "data"},
       {"LIST not carried over: cut short"},
       {"LIST not carried over: cut short"}},
      {"ChunkPastTheRiffChunk",
       Oversized,
       true,
       {"fmt ", "data"},
       {"fmt ", "data"},
       {"cue not carried over: cut short"},
       {"cue not carried over: cut short"}},
      // Readers refuse a LIST without its list type.
      {"ListWithoutItsType",
       [] {
         return MakeInput(kStereo, kSamples, {{"LIST", Bytes("IN")}});
       },
       false,
       {"fmt ", "data"},
       {"fmt ", "data"},
       {"LIST not carried over: no list type"},
       {"LIST not carried over: no list type"}},
      {"BextShorterThanItsFixedPart",
       [] {
         return MakeInput(kStereo, kSamples, {{"bext", Pattern(600, 1)}});
       },
       false,
       {"fmt ", "data"},
       {"fmt ", "data"},
       {"bext not carried over: shorter than 602 bytes"},
       {"bext not carried over: shorter than 602 bytes"}},
      {"IxmlThatIsNoXml",
       [] { return WithIxml("sTRK1=BOOM"); },
       false,
       {"fmt ", "iXML", "data"},
       {"fmt ", "data"},
       {},
       {NotXml}},
      {"IxmlNestedTooDeep",
       [] { return WithIxml(Nested(3 << 20)); },
       false,
       {"fmt ", "iXML", "data"},
       {"fmt ", "data"},
       {},
       {"iXML not carried over: nested deeper than 256 levels"}},
      {"IxmlOfTooManyElements",
       [] { return WithIxml("<BWFXML>" + ManyEmptyElements(((4u << 20) - 20) / 4) + "</BWFXML>"); },
       false,
       {"fmt ", "iXML", "data"},
       {"fmt ", "data"},
       {},
       {"iXML not carried over: holds too many elements"}},
      {"IxmlOf60MiBOfNesting",
       [] { return WithIxml(Nested(60 << 20)); },
       false,
       {"fmt ", "iXML", "data"},
       {"fmt ", "data"},
       {},
       {"iXML not carried over: larger than 4 MiB"}},
      {"AHundredThousandTinyChunks",
       Many,
       false,
       Kept1000,
       Kept1000,
       {"99000 chunks not carried over: more than 1000 chunks or 64 MiB in all"},
       {"99000 chunks not carried over: more than 1000 chunks or 64 MiB in all"}},
  };
}

class BadMetadata : public testing::TestWithParam<TBadRow> {};

TEST_P(BadMetadata, IsCarriedTrimmedOrLeftOutWithANote) {
  const TBadRow& Row = GetParam();
  const TBytes File = Row.File();
  for (const TProgram* P : kAll) {
    SCOPED_TRACE(P->Name);
    TTempDir Dir;
    WriteFile(Dir / "in.wav", File);
    std::vector<std::string> Args = {"--keep-metadata", "in.wav"};
    if (P->Split) Args.insert(Args.begin(), "--track-names");
    const TRunResult R = RunTool(P->Main, P->Name, Args, Dir.Path());
    EXPECT_EQ(R.Status, 0);
    const std::string Name = std::string("in.wav") + (Row.Corrupt ? " -- Corrupt" : "") + "\n";
    ASSERT_GE(R.Out.size(), Name.size());
    EXPECT_EQ(R.Out.substr(R.Out.size() - Name.size()), Name);
    const std::vector<std::string>& Notes = P->Split ? Row.SplitNotes : Row.WholeNotes;
    std::string Err = R.Err;
    for (const std::string& N : Notes) {
      const std::string Line = std::string(P->Name) + ": in.wav: " + N;
      ASSERT_EQ(Err.substr(0, Line.size()), Line);
      Err.erase(0, Err.find('\n') + 1);
    }
    EXPECT_EQ(Err, "");
    const std::map<std::string, TBytes> Outs = Outputs(Dir.Path());
    EXPECT_EQ(Outs.size(), P->Split ? 2u : 1u);
    for (const auto& [File, Bytes] : Outs) {
      SCOPED_TRACE(File);
      EXPECT_EQ(File.find("waveout-0-"), 0u);
      const TStrictWave Out = StrictChunks(Bytes);
      EXPECT_EQ(Out.Error, "");
      EXPECT_EQ(Out.Ids(), P->Split ? Row.Split : Row.Whole);
    }
    ReadersAccept(Dir.Path());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, BadMetadata, testing::ValuesIn(BadRows()),
                         [](const testing::TestParamInfo<TBadRow>& I) { return std::string(I.param.Name); });

// ---- other readers ----

bool Installed(const char* Command) {
  return std::system((std::string("command -v ") + Command + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs Command with the file named File as its last argument, in Dir.
TRunResult On(const std::string& Command, const std::string& File, const std::string& Dir) {
  return RunProgram("/bin/sh", {"-c", Command + " \"$0\"", File}, Dir);
}

// ffmpeg writes a broadcast wave file as the recorders do; each program's
// output with --keep-metadata reads back in ffprobe with the input's
// originator, time reference and description, and a coding history that
// names the program. sox, mediainfo and sndfile-info read it too.
TEST(OtherReaders, ReadTheCarriedMetadata) {
  if (!Installed("ffmpeg") || !Installed("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  TTempDir Dir;
  const TRunResult Made =
      RunProgram("/bin/sh",
                 {"-c",
                  "ffmpeg -nostdin -v error -f lavfi -i 'aevalsrc=0.2*sin(2*PI*440*t)|0.1*sin(2*PI*660*t):s=48000:d=1' "
                  "-c:a pcm_s16le -write_bext 1 -metadata originator=X -metadata time_reference=12345 "
                  "-metadata description='sTRK1=BOOM' in.wav"},
                 Dir.Path());
  ASSERT_EQ(Made.Status, 0) << Made.Err;
  struct TRun {
    const TProgram* P;
    std::vector<std::string> Args;
    std::vector<std::string> Files;
    const char* Mode;
  };
  const TRun Runs[] = {
      {&kLanesplit, {"--keep-metadata", "--track-names"}, {"waveout-0-BOOM.wav", "waveout-0-ch1.wav"}, "mono"},
      {&kGainflux, {"--keep-metadata"}, {"waveout-0-damp.wav"}, "stereo"},
      {&kClarifon, {"--keep-metadata"}, {"waveout-0-enh.wav"}, "stereo"},
  };
  for (const TRun& Run : Runs) {
    SCOPED_TRACE(Run.P->Name);
    std::vector<std::string> Args = Run.Args;
    Args.push_back("in.wav");
    ASSERT_EQ(RunTool(Run.P->Main, Run.P->Name, Args, Dir.Path()).Status, 0);
    for (const std::string& File : Run.Files) {
      SCOPED_TRACE(File);
      const TRunResult Probe =
          On("ffprobe -v error -show_entries format_tags=time_reference,encoded_by,comment,coding_history "
             "-of default=noprint_wrappers=1",
             File, Dir.Path());
      EXPECT_EQ(Probe.Status, 0) << Probe.Err;
      EXPECT_NE(Probe.Out.find("TAG:time_reference=12345\n"), std::string::npos) << Probe.Out;
      EXPECT_NE(Probe.Out.find("TAG:encoded_by=X\n"), std::string::npos) << Probe.Out;
      EXPECT_NE(Probe.Out.find("TAG:comment=sTRK1=BOOM\n"), std::string::npos) << Probe.Out;
      EXPECT_NE(Probe.Out.find(std::string("TAG:coding_history=A=PCM,F=48000,W=16,M=") + Run.Mode +
                               ",T=" + Run.P->Name + " " + kSonivexVersion),
                std::string::npos)
          << Probe.Out;
      const TRunResult Frames = On("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0", File, Dir.Path());
      EXPECT_EQ(Frames.Out, "48000\n");
      if (Installed("sox")) {
        EXPECT_EQ(On("sox --i -s", File, Dir.Path()).Out, "48000\n");
      }
      if (Installed("sndfile-info")) {
        const TRunResult Info = On("sndfile-info", File, Dir.Path());
        EXPECT_EQ(Info.Out.find("Error"), std::string::npos) << Info.Out;
        EXPECT_NE(Info.Out.find("bext : "), std::string::npos) << Info.Out;
        EXPECT_NE(Info.Out.find("Frames      : 48000"), std::string::npos) << Info.Out;
      }
      if (Installed("mediainfo")) {
        const TRunResult Info = On("mediainfo '--Inform=Audio;%SamplingCount% %Channel(s)%'", File, Dir.Path());
        EXPECT_EQ(Info.Out, std::string("48000 ") + (std::string(Run.Mode) == "mono" ? "1" : "2") + "\n");
      }
    }
  }
}

}  // namespace
