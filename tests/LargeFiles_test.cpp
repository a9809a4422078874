// SPDX-License-Identifier: Apache-2.0
// Recordings of any length through the programs.
//
// Large inputs are sparse files: a header, a hole of silence and a known
// ending (a tone, then a burst in the last frames). Each program's outputs
// must have the right header and length, silence in the middle, and end
// exactly as the outputs of a short recording with the same ending do.
//
// Small inputs with headers that streaming writers, writers without RF64 or
// a lying ds64 chunk leave must give the outputs of the same recording with
// a clean header, or fail as a truncated file does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>

#include "ChildRun.h"
#include "LanesplitApp.h"
#include "MetadataSupport.h"
#include "SonivexVersion.h"
#include "TestSupport.h"
#include "WaveReader.h"
#ifdef GAINFLUX_PATH
#include "GainfluxApp.h"
#endif
#ifdef CLARIFON_PATH
#include "ClarifonApp.h"
#endif

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t k4GiB = int64_t{1} << 32;
constexpr int64_t kMaxPlainData = 0xFFFFFFFE - 36;  // beyond it a file is written as RF64

// A program, run in-process through its entry.
struct TProgram {
  const char* Name;
  TToolMain Main;
  const char* Path;  // its program word
  std::vector<std::string> Switches;
  std::vector<std::string> Endings;  // of its outputs for a stereo input
  bool Split;                         // each output holds one channel
};

const TProgram kLanesplit{"lanesplit", LanesplitMain, LANESPLIT_PATH, {}, {"-ch0.wav", "-ch1.wav"}, true};
#ifdef GAINFLUX_PATH
const TProgram kGainflux{"gainflux", GainfluxMain, GAINFLUX_PATH, {}, {"-damp.wav"}, false};
#endif
#ifdef CLARIFON_PATH
const TProgram kClarifon{"clarifon", ClarifonMain, CLARIFON_PATH, {"-v"}, {"-enh.wav"}, false};
#endif

const TWaveSpec kStereo{};
const TWaveSpec kMono{.Channels = 1};

void PutU32(TBytes& B, uint64_t V) { PutLE(B, V, 4); }
void PutU64(TBytes& B, uint64_t V) { PutLE(B, V, 8); }
TBytes Cat(TBytes A, const TBytes& B) { return A.insert(A.end(), B.begin(), B.end()), A; }
// P with its switches on "in.wav" in Cwd.
TRunResult RunIn(const TProgram& P, const std::string& Cwd) {
  std::vector<std::string> Args = P.Switches;
  Args.push_back("in.wav");
  return RunTool(P.Main, P.Path, Args, Cwd);
}

// The header of a new file of Data bytes: 44 bytes, or the 80-byte RF64
// header once the RIFF size would not fit.
TBytes OutputHeader(const TWaveSpec& Shape, int64_t Data) {
  const uint64_t D = static_cast<uint64_t>(Data);
  TBytes H;
  if (Data <= kMaxPlainData) {
    PutId(H, "RIFF");
    PutU32(H, 36 + D);
    PutId(H, "WAVE");
  } else {
    PutId(H, "RF64");
    PutU32(H, 0xFFFFFFFF);
    PutId(H, "WAVE");
    PutId(H, "ds64");
    PutU32(H, 28);
    PutU64(H, 72 + D);
    PutU64(H, D);
    PutU64(H, D / (Shape.Channels * (Shape.Bits / 8u)));
    PutU32(H, 0);
  }
  PutChunk(H, "fmt ", FormatBlock(Shape));
  PutId(H, "data");
  PutU32(H, Data <= kMaxPlainData ? D : 0xFFFFFFFF);
  return H;
}

// The frame count that ffprobe (or sox, for a 32-bit file: sox reads an
// RF64 file through to count it) takes from Dir/Name's header; -1 when
// neither is installed.
int64_t PeerFrames(const std::string& Dir, const std::string& Name, bool Wide) {
  const char* Script =
      "if command -v ffprobe >/dev/null; then"
      "  ffprobe -v error -select_streams a:0 -show_entries stream=duration_ts -of csv=p=0 \"$0\";"
      "elif [ \"$1\" = plain ] && command -v sox >/dev/null; then sox --i -s \"$0\";"
      "else exit 127; fi";
  const TRunResult R = RunProgram("/bin/sh", {"-c", Script, Name, Wide ? "wide" : "plain"}, Dir);
  if (R.Status == 127) return -1;
  EXPECT_EQ(R.Status, 0) << R.Err;
  return std::strtoll(R.Out.c_str(), nullptr, 10);
}

// ---- large inputs ----

constexpr int64_t kRate = 44100;

// The last second of every large recording, 16-bit stereo: silence, 0.1 s
// of a different tone in each channel half a second before the end, and an
// alternating burst in the last 64 frames.
TBytes Ending() {
  std::vector<int> V;
  const double TwoPi = 6.283185307179586;
  for (int64_t F = 0; F < kRate; ++F) {
    int L = 0, R = 0;
    if (F >= kRate / 2 && F < kRate / 2 + kRate / 10) {
      const double T = static_cast<double>(F) / kRate;
      L = static_cast<int>(std::lround(6000 * std::sin(TwoPi * 440 * T)));
      R = static_cast<int>(std::lround(-4000 * std::sin(TwoPi * 660 * T)));
    } else if (F >= kRate - 64) {
      L = F % 2 == 0 ? 3000 : -3000;
      R = F % 2 == 0 ? -2000 : 2000;
    }
    V.push_back(L);
    V.push_back(R);
  }
  return Samples16(V);
}

// Ending() with each 16-bit sample widened to Bits bits (the low bytes 0),
// as a recording of that width holds it.
TBytes EndingOfWidth(int Bits) {
  const TBytes Narrow = Ending();
  if (Bits == 16) return Narrow;
  const size_t Extra = static_cast<size_t>(Bits / 8 - 2);
  TBytes Wide;
  Wide.reserve(Narrow.size() / 2 * (2 + Extra));
  for (size_t I = 0; I < Narrow.size(); I += 2) {
    Wide.insert(Wide.end(), Extra, 0);
    Wide.push_back(Narrow[I]);
    Wide.push_back(Narrow[I + 1]);
  }
  return Wide;
}

enum TLargeKind { kThreeGiB, kRf64, kWrapped };

struct TLargeInput {
  TBytes Head;  // up to the first sample byte
  int64_t Data;
  bool Corrupt;
};

TLargeInput MakeLargeInput(TLargeKind Kind, const TWaveSpec& Shape) {
  TBytes H;
  switch (Kind) {
    case kThreeGiB: {
      const int64_t Data = 3 * kGiB;
      return {OutputHeader(Shape, Data), Data, false};
    }
    case kRf64: {
      // A whole number of frames of 4, 6 or 8 bytes.
      const int64_t Data = 4 * kGiB + kGiB / 2;
      return {OutputHeader(Shape, Data), Data, false};
    }
    case kWrapped: {
      // Written without RF64: both sizes modulo 2^32.
      const int64_t Data = k4GiB + 400;
      PutId(H, "RIFF");
      PutU32(H, (36 + Data) & 0xFFFFFFFF);
      PutId(H, "WAVE");
      PutChunk(H, "fmt ", FormatBlock(kStereo));
      PutId(H, "data");
      PutU32(H, Data & 0xFFFFFFFF);
      return {H, Data, true};
    }
  }
  return {};
}

struct TLargeCase {
  const char* Name;
  TLargeKind Kind;
  const TProgram* Program;
  // Run under the sanitizers too: the others take more than a minute there
  // (measured: 60 to 90 s each, against 30 to 55 s for these).
  bool UnderSanitizers;
  // Stereo samples of this width, through the program with --all-widths
  // when not 16.
  int Bits = 16;
};

void PrintTo(const TLargeCase& C, std::ostream* Os) { *Os << C.Name; }

std::vector<TLargeCase> LargeCases() {
  std::vector<TLargeCase> Cases = {{"ThreeGiB_lanesplit", kThreeGiB, &kLanesplit, true},
                                   {"Rf64_lanesplit", kRf64, &kLanesplit, false},
                                   {"WrappedSizes_lanesplit", kWrapped, &kLanesplit, true}};
#ifdef GAINFLUX_PATH
  Cases.push_back({"ThreeGiB_gainflux", kThreeGiB, &kGainflux, false});
  Cases.push_back({"Rf64_gainflux", kRf64, &kGainflux, false});
  Cases.push_back({"Rf64_24bit_gainflux", kRf64, &kGainflux, false, 24});
  Cases.push_back({"Rf64_32bit_gainflux", kRf64, &kGainflux, false, 32});
#endif
#ifdef CLARIFON_PATH
  Cases.push_back({"ThreeGiB_clarifon", kThreeGiB, &kClarifon, false});
#endif
  return Cases;
}

class LargeInput : public testing::TestWithParam<TLargeCase> {};

TEST_P(LargeInput, ProcessedToItsEnd) {
  const TLargeCase& C = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  if (!C.UnderSanitizers) GTEST_SKIP() << "more than a minute under the sanitizers; the release build runs it";
#endif
  TProgram P = *C.Program;
  if (C.Bits != 16) P.Switches.insert(P.Switches.begin(), "--all-widths");
  const TWaveSpec InShape{.Bits = static_cast<uint16_t>(C.Bits)};
  const int64_t FrameBytes = 2 * C.Bits / 8;
  const TLargeInput In = MakeLargeInput(C.Kind, InShape);
  const TBytes End = EndingOfWidth(C.Bits);
  TTempDir Dir;
  ASSERT_EQ(mkdir((Dir / "large").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((Dir / "short").c_str(), 0755), 0);

  // The short recording: 20 s of silence (enough for the gain control to
  // settle as it does in the long one) and the long one's part second, so
  // that the ending meets windows of the gain control as it does there;
  // then the same ending.
  const int64_t LongSilence = In.Data / FrameBytes - kRate;
  const int64_t ShortSilence = 20 * kRate + LongSilence % kRate;
  WriteFile(Dir / "short/in.wav",
            MakeWave(InShape, Cat(TBytes(static_cast<size_t>(ShortSilence * FrameBytes), 0), End)));
  const TRunResult Short = RunIn(P, Dir / "short");
  ASSERT_EQ(Short.Status, 0) << Short.Err;

  const int64_t HeadSize = static_cast<int64_t>(In.Head.size());
  const int64_t Length = HeadSize + In.Data;
  WriteSparse(Dir / "large/in.wav", Length, {{0, In.Head}, {Length - static_cast<int64_t>(End.size()), End}});
  const TRunResult Large = RunIn(P, Dir / "large");
  unlink((Dir / "large/in.wav").c_str());
  EXPECT_EQ(Large.Status, 0) << Large.Err;
  EXPECT_EQ(Large.Err, "");
  // The same lines (clarifon's statistics included), the name marked when
  // the header's sizes were mended.
  std::string Expected = Short.Out;
  if (In.Corrupt) Expected.replace(0, 6, "in.wav -- Corrupt");
  EXPECT_EQ(Large.Out, Expected);

  const TWaveSpec Shape{.Channels = static_cast<uint16_t>(P.Split ? 1 : 2), .Bits = InShape.Bits};
  const int64_t OutData = P.Split ? In.Data / 2 : In.Data;
  const TBytes Header = OutputHeader(Shape, OutData);
  const int64_t OutHead = static_cast<int64_t>(Header.size());
  for (const std::string& Ending : P.Endings) {
    SCOPED_TRACE(Ending);
    const std::string Name = "waveout-0" + Ending;
    const TBytes ShortOut = ReadFile(Dir / ("short/" + Name));
    ASSERT_GT(ShortOut.size(), 44u);
    const TBytes ShortData(ShortOut.begin() + 44, ShortOut.end());
    const std::string Out = Dir / ("large/" + Name);
    EXPECT_EQ(FileLength(Out), OutHead + OutData);
    EXPECT_EQ(ReadPart(Out, 0, Header.size()), Header);
    // Silence in the middle, the short recording's output at the end.
    const int64_t Middle = OutHead + OutData / 2 / FrameBytes * FrameBytes;
    EXPECT_EQ(ReadPart(Out, Middle, 1 << 16), TBytes(1 << 16, 0));
    EXPECT_TRUE(ReadPart(Out, OutHead + OutData - static_cast<int64_t>(ShortData.size()), ShortData.size()) ==
                ShortData);
    const int64_t Frames = PeerFrames(Dir / "large", Name, OutHead > 44);
    if (Frames >= 0) {
      EXPECT_EQ(Frames, OutData / (Shape.Channels * C.Bits / 8));
    }
    unlink(Out.c_str());  // keeps the disk used by the suite low
  }
  EXPECT_EQ(ListDir(Dir / "large"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Recordings, LargeInput, testing::ValuesIn(LargeCases()),
                         [](const testing::TestParamInfo<TLargeCase>& I) { return std::string(I.param.Name); });

// ---- metadata around large data ----

// A large file walked chunk by chunk, strictly (a pad byte after odd sizes,
// the data's size from ds64 in RF64), without reading the samples.
struct TLargeWalk {
  bool Wide = false;
  int64_t RiffSize = 0;
  int64_t DataSize = -1;
  std::vector<std::string> Ids;
  std::map<std::string, TBytes> Data;  // of every chunk but "data"
  std::string Error;
};

TLargeWalk WalkLarge(const std::string& Path) {
  TLargeWalk W;
  const int64_t Length = FileLength(Path);
  const TBytes Head = ReadPart(Path, 0, 12);
  W.Wide = Head.size() == 12 && std::string(Head.begin(), Head.begin() + 4) == "RF64";
  W.RiffSize = static_cast<int64_t>(Head[4] | Head[5] << 8 | Head[6] << 16 | static_cast<uint32_t>(Head[7]) << 24);
  int64_t WideData = 0;
  for (int64_t Pos = 12; Pos < Length;) {
    const TBytes H = ReadPart(Path, Pos, 8);
    if (H.size() < 8) return W.Error = "a chunk header cut short", W;
    const std::string Id(H.begin(), H.begin() + 4);
    int64_t Size = static_cast<int64_t>(H[4] | H[5] << 8 | H[6] << 16 | static_cast<uint32_t>(H[7]) << 24);
    if (Id == "data" && W.Wide && Size == 0xFFFFFFFF) Size = WideData;
    if (Id == "data") {
      W.DataSize = Size;
    } else {
      W.Data[Id] = ReadPart(Path, Pos + 8, static_cast<size_t>(Size));
      if (static_cast<int64_t>(W.Data[Id].size()) != Size) return W.Error = Id + " cut short", W;
    }
    if (Id == "ds64") {
      TBytes D = W.Data[Id];
      auto U64 = [&](size_t At) {
        uint64_t V = 0;
        for (size_t I = 0; I < 8; ++I) V |= static_cast<uint64_t>(D[At + I]) << (8 * I);
        return static_cast<int64_t>(V);
      };
      W.RiffSize = U64(0);
      WideData = U64(8);
    }
    W.Ids.push_back(Id);
    Pos += 8 + Size;
    if (Size % 2 != 0) {
      if (ReadPart(Path, Pos, 1) != TBytes{0}) return W.Error = "no pad byte after " + Id, W;
      ++Pos;
    }
  }
  if (W.RiffSize + 8 != Length) W.Error = "RIFF size " + std::to_string(W.RiffSize) + " for " + std::to_string(Length);
  return W;
}

struct TLargeMetaCase {
  const char* Name;
  const char* Form;  // "RF64" or "BW64"
  const TProgram* Program;
};

void PrintTo(const TLargeMetaCase& C, std::ostream* Os) { *Os << C.Name; }

std::vector<TLargeMetaCase> LargeMetaCases() {
  std::vector<TLargeMetaCase> Cases = {{"Bw64_lanesplit", "BW64", &kLanesplit}};
#ifdef GAINFLUX_PATH
  Cases.push_back({"Rf64_gainflux", "RF64", &kGainflux});
#endif
  return Cases;
}

class LargeMetadata : public testing::TestWithParam<TLargeMetaCase> {};

// 4.5 GiB of stereo samples between chunks of metadata: lanesplit's outputs
// of 2.25 GiB carry them before and after their data in the 32-bit layout,
// gainflux's output of 4.5 GiB in the 64-bit one; each reads back whole.
TEST_P(LargeMetadata, TravelsBeforeAndAfterTheData) {
  const TLargeMetaCase& C = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "more than a minute under the sanitizers; the release build runs it";
#endif
  const int64_t Data = 4 * kGiB + kGiB / 2;
  const TBytes Bext =
      MakeBext({.Description = "sTRK1=BOOM\r\nsTRK2=MKH 50\r\n", .TimeReference = uint64_t{86400} * 48000});
  const TBytes List = Bytes("INFOISFTx\0\0");  // odd
  const TBytes Ixml = Bytes(MakeIxml({{1, 1, "BOOM", ""}, {2, 2, "MKH 50", ""}}));
  const TBytes Cue = Pattern(28, 9);
  TBytes Before = Cat(PaddedChunk("bext", Bext), PaddedChunk("LIST", List));
  const TBytes After = Cat(PaddedChunk("iXML", Ixml), PaddedChunk("cue ", Cue));
  TBytes Head;
  PutId(Head, C.Form);
  PutU32(Head, 0xFFFFFFFF);
  PutId(Head, "WAVE");
  PutId(Head, "ds64");
  PutU32(Head, 28);
  const int64_t HeadSize = 12 + 36 + 24 + static_cast<int64_t>(Before.size()) + 8;
  const int64_t Length = HeadSize + Data + static_cast<int64_t>(After.size());
  PutU64(Head, static_cast<uint64_t>(Length - 8));
  PutU64(Head, static_cast<uint64_t>(Data));
  PutU64(Head, static_cast<uint64_t>(Data / 4));
  PutU32(Head, 0);
  PutChunk(Head, "fmt ", FormatBlock(kStereo));
  Head = Cat(Head, Before);
  PutId(Head, "data");
  PutU32(Head, 0xFFFFFFFF);
  ASSERT_EQ(static_cast<int64_t>(Head.size()), HeadSize);
  TTempDir Dir;
  WriteSparse(Dir / "in.wav", Length, {{0, Head}, {HeadSize + Data, After}});

  const TProgram& P = *C.Program;
  std::vector<std::string> Args = {"--keep-metadata", "in.wav"};
  if (P.Split) Args.insert(Args.begin(), "--track-names");
  const TRunResult R = RunTool(P.Main, P.Path, Args, Dir.Path());
  unlink((Dir / "in.wav").c_str());
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  EXPECT_EQ(R.Out,
            "error: chunk #3 \"bext\" has unknown blocks\nerror: chunk #4 \"LIST\" has unknown blocks\n"
            "error: chunk #6 \"iXML\" has unknown blocks\nerror: chunk #7 \"cue \" has unknown blocks\nin.wav\n");

  const std::vector<std::string> Names =
      P.Split ? std::vector<std::string>{"waveout-0-BOOM.wav", "waveout-0-MKH 50.wav"} : P.Endings;
  const int64_t OutData = P.Split ? Data / 2 : Data;
  for (size_t N = 0; N < Names.size(); ++N) {
    const std::string Name = P.Split ? Names[N] : "waveout-0" + Names[N];
    SCOPED_TRACE(Name);
    const std::string Out = Dir / Name;
    const TLargeWalk W = WalkLarge(Out);
    EXPECT_EQ(W.Error, "");
    const bool Wide = OutData > kMaxPlainData;
    EXPECT_EQ(W.Wide, Wide);
    std::vector<std::string> Ids = {"fmt ", "bext", "LIST", "data", "iXML", "cue "};
    if (Wide) Ids.insert(Ids.begin(), "ds64");
    EXPECT_EQ(W.Ids, Ids);
    EXPECT_EQ(W.DataSize, OutData);
    // Copied byte for byte, or rewritten: a line of history in the bext, one
    // track in lanesplit's iXML.
    EXPECT_EQ(W.Data.at("LIST"), List);
    EXPECT_EQ(W.Data.at("cue "), Cue);
    const TBytes& B = W.Data.at("bext");
    const std::string History(B.begin() + 602, B.end());
    EXPECT_EQ(History, std::string("A=PCM,F=44100,W=16,M=") + (P.Split ? "mono" : "stereo") + ",T=" + P.Name + " " +
                           kSonivexVersion + "\r\n");
    const std::string X(W.Data.at("iXML").begin(), W.Data.at("iXML").end());
    if (P.Split) {
      EXPECT_NE(X.find("<TRACK_COUNT>1</TRACK_COUNT>"), std::string::npos);
      EXPECT_NE(X.find(std::string("<NAME>") + (N == 0 ? "BOOM" : "MKH 50") + "</NAME>"), std::string::npos);
    } else {
      EXPECT_EQ(W.Data.at("iXML"), Ixml);
    }
    // Read back whole: by the suite's reader, and by ffprobe where installed.
    {
      TWaveIO In(TestContext(), Out);
      EXPECT_FALSE(In.Modified());
      EXPECT_EQ(In.DataSize(), OutData);
      ASSERT_EQ(In.Header().Meta.size(), 4u);
      EXPECT_TRUE(In.Header().Meta[2].AfterData && In.Header().Meta[3].AfterData);
    }
    const int64_t Frames = PeerFrames(Dir.Path(), Name, Wide);
    if (Frames >= 0) {
      EXPECT_EQ(Frames, OutData / (P.Split ? 2 : 4));
    }
    unlink(Out.c_str());  // keeps the disk used by the suite low
  }
  EXPECT_EQ(ListDir(Dir.Path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Recordings, LargeMetadata, testing::ValuesIn(LargeMetaCases()),
                         [](const testing::TestParamInfo<TLargeMetaCase>& I) { return std::string(I.param.Name); });

// ---- headers left by other writers, small inputs ----

std::vector<const TProgram*> Programs() {
  std::vector<const TProgram*> All = {&kLanesplit};
#ifdef GAINFLUX_PATH
  All.push_back(&kGainflux);
#endif
#ifdef CLARIFON_PATH
  All.push_back(&kClarifon);
#endif
  return All;
}

// The outputs in Dir, by name.
std::map<std::string, TBytes> Outputs(const std::string& Dir) {
  std::map<std::string, TBytes> O;
  for (const std::string& Name : ListDir(Dir))
    if (Name.rfind("waveout-", 0) == 0) O[Name] = ReadFile(Dir + "/" + Name);
  return O;
}

// Quiet 16-bit stereo data with zero crossings: no overload in gainflux,
// and a peak above its muting level, so no note on fading.
// The first 1000 frames, more than a detection window of clarifon at
// 44100 Hz, are a tenth as loud: its gate measures a silence level below
// the peak and its output holds the rest of the waveform.
TBytes Quiet(size_t Frames) {
  std::vector<int> V;
  for (size_t I = 0; I < 2 * Frames; ++I)
    V.push_back(static_cast<int>((I < 2000 ? 100 : 1000) * std::sin(0.05 * static_cast<double>(I))));
  return Samples16(V);
}

TBytes Fmt() {
  TBytes B;
  PutChunk(B, "fmt ", FormatBlock(kStereo));
  return B;
}

TBytes List() {
  TBytes B;
  PutChunk(B, "LIST", {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 2, 0, 0, 0, 'x', 0});
  return B;
}

// "RIFF" with a RIFF size, the chunks, then a data chunk of the given size
// field holding Data.
TBytes Plain(uint64_t Riff, const TBytes& Chunks, uint64_t DataField, const TBytes& Data) {
  TBytes B;
  PutId(B, "RIFF");
  PutU32(B, Riff);
  PutId(B, "WAVE");
  B = Cat(B, Chunks);
  PutId(B, "data");
  PutU32(B, DataField);
  return Cat(B, Data);
}

// Form ("RF64"/"BW64") with a ds64 chunk of the given sizes, the chunks, and
// a data chunk of size field 0xFFFFFFFF holding Data.
TBytes Wide(const char* Form, uint64_t Riff, uint64_t DataSize, const TBytes& Chunks, const TBytes& Data) {
  TBytes B;
  PutId(B, Form);
  PutU32(B, 0xFFFFFFFF);
  PutId(B, "WAVE");
  PutId(B, "ds64");
  PutU32(B, 28);
  PutU64(B, Riff);
  PutU64(B, DataSize);
  PutU64(B, DataSize / 4);
  PutU32(B, 0);
  B = Cat(B, Chunks);
  PutId(B, "data");
  PutU32(B, 0xFFFFFFFF);
  return Cat(B, Data);
}

enum TResult { kLikeClean, kFailsAfterName, kNotWave };

struct THeaderRow {
  const char* Name;
  TBytes File;
  std::string Lines;  // the walk's lines before the name line
  bool Corrupt;
  TResult Result;
  TBytes Clean = {};       // kLikeClean: the outputs are those of this file
  std::string Cause = {};  // otherwise: the cause on standard error
};

void PrintTo(const THeaderRow& R, std::ostream* Os) { *Os << R.Name; }

std::vector<THeaderRow> HeaderRows() {
  const TBytes D = Quiet(3000);
  const uint64_t N = D.size(), Rf = 72 + N;  // data bytes; the RF64 RIFF size
  const TBytes Clean = MakeWave(kStereo, D);
  const TBytes Junk = [] {
    TBytes B;
    PutChunk(B, "JUNK", TBytes(6, 0));
    return B;
  }();
  const std::string ListLine = "error: chunk #2 \"LIST\" has unknown blocks\n";
  return {
      // As ffmpeg writes to a pipe; a part frame at the end is left out.
      {"Streamed", Plain(0xFFFFFFFF, Cat(Fmt(), List()), 0xFFFFFFFF, Cat(D, {7})), ListLine, true, kLikeClean, Clean},
      {"StreamedDataSize", Plain(36 + N, Fmt(), 0xFFFFFFFF, D), "", true, kLikeClean, Clean},
      {"RiffSizeOver2GiB", Plain(0x80000000u, Cat(Fmt(), List()), N, D), ListLine, true, kLikeClean, Clean},
      {"Rf64", Wide("RF64", Rf, N, Fmt(), D), "", false, kLikeClean, Clean},
      {"Bw64JunkAfterDs64", Wide("BW64", Rf + Junk.size(), N, Cat(Junk, Fmt()), D),
       "error: chunk #2 \"JUNK\" has unknown blocks\n", false, kLikeClean, Clean},
      // ds64 chunks that lie.
      {"Rf64RiffSizeBeyondFile", Wide("RF64", Rf + 1000, N, Fmt(), D), "", true, kLikeClean, Clean},
      {"Rf64RiffSizeShort", Wide("RF64", Rf - 400, N, Fmt(), D), "", true, kLikeClean, Clean},
      {"Rf64ZeroSizesFromAPipe", Wide("RF64", 0, 0, Fmt(), D), "", true, kLikeClean, Clean},
      {"SoxPipePlaceholders", Plain(0x7FFFF024, Fmt(), 0x7FFFF000, D), "", true, kLikeClean, Clean},
      {"RiffSizeZero", Plain(0, Fmt(), N, D), "", true, kLikeClean, Clean},
      {"DataSizeZeroFromARecorderThatLostPower", Plain(36, Fmt(), 0, D), "", true, kLikeClean, Clean},
      {"Rf64DataSizeBeyondRiff", Wide("RF64", Rf, N + 400, Fmt(), D), "", true, kLikeClean, Clean},
      {"Rf64DataBeyondFile", Wide("RF64", Rf + 4000, N + 4000, Fmt(), D), "", true, kFailsAfterName, {},
       "cut short inside its data (4000 bytes missing) (try --salvage)"},
      {"Rf64WithoutDs64", [&] {
         TBytes B = Plain(0xFFFFFFFF, Fmt(), 0xFFFFFFFF, D);
         B[0] = 'R', B[1] = 'F', B[2] = '6', B[3] = '4';
         return B;
       }(),
       "", false, kNotWave, {}, "not a RIFF/WAVE file (RF64 without a ds64 chunk first)"},
  };
}

class OtherWriters : public testing::TestWithParam<THeaderRow> {};

TEST_P(OtherWriters, GiveTheOutputsOfACleanHeader) {
  const THeaderRow& Row = GetParam();
  for (const TProgram* P : Programs()) {
    SCOPED_TRACE(P->Name);
    TTempDir Dir;
    WriteFile(Dir / "in.wav", Row.File);
    const TRunResult R = RunTool(P->Main, P->Path, {"in.wav"}, Dir.Path());
    const std::string Name = std::string("in.wav") + (Row.Corrupt ? " -- Corrupt" : "") + "\n";
    const std::string Fail = "FileName: in.wav is not a wave file.\n";
    const std::string Out[] = {Row.Lines + Name, Row.Lines + Name + Fail, Fail};
    EXPECT_EQ(R.Status, Row.Result == kLikeClean ? 0 : 1);
    EXPECT_EQ(R.Err, Row.Cause.empty() ? "" : P->Name + std::string(": in.wav: ") + Row.Cause + "\n");
    EXPECT_EQ(R.Out, Out[Row.Result]);
    EXPECT_EQ(ReadFile(Dir / "in.wav"), Row.File);
    std::map<std::string, TBytes> Expected;
    if (Row.Result == kLikeClean) {
      TTempDir CleanDir;
      WriteFile(CleanDir / "in.wav", Row.Clean);
      EXPECT_EQ(RunTool(P->Main, P->Path, {"in.wav"}, CleanDir.Path()).Status, 0);
      Expected = Outputs(CleanDir.Path());
      EXPECT_FALSE(Expected.empty());
    }
    EXPECT_EQ(Outputs(Dir.Path()), Expected);
    EXPECT_EQ(ListDir(Dir.Path()).size(), 1 + Expected.size());  // no temporary file left
  }
}

INSTANTIATE_TEST_SUITE_P(Headers, OtherWriters, testing::ValuesIn(HeaderRows()),
                         [](const testing::TestParamInfo<THeaderRow>& I) { return std::string(I.param.Name); });

// ffmpeg itself, where installed: a recording written to a pipe (sizes
// 0xFFFFFFFF) and one written as RF64 give the outputs of the same recording
// written to a file.
TEST(OtherWritersFfmpeg, StreamedAndRf64GiveTheOutputsOfAPlainFile) {
  TTempDir Dir;
  const std::string Source =
      "ffmpeg -nostdin -v error -f lavfi -i 'aevalsrc=0.3*sin(2*PI*440*t)|0.2*sin(2*PI*660*t):s=44100:d=3' "
      "-c:a pcm_s16le ";
  const TRunResult Made = RunProgram(
      "/bin/sh",
      {"-c", "command -v ffmpeg >/dev/null || exit 127; mkdir plain pipe rf64 && " + Source + "plain/in.wav && " +
                 Source + "-f wav - > pipe/in.wav && " + Source + "-rf64 always rf64/in.wav"},
      Dir.Path());
  if (Made.Status == 127) GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_EQ(Made.Status, 0) << Made.Err;
  ASSERT_EQ(ReadPart(Dir / "rf64/in.wav", 0, 4), (TBytes{'R', 'F', '6', '4'}));
  ASSERT_EQ(ReadPart(Dir / "pipe/in.wav", 4, 4), (TBytes{0xFF, 0xFF, 0xFF, 0xFF}));
  for (const TProgram* P : Programs()) {
    SCOPED_TRACE(P->Name);
    std::map<std::string, std::string> Lines;
    std::map<std::string, std::map<std::string, TBytes>> Outs;
    for (const char* Sub : {"plain", "pipe", "rf64"}) {
      const TRunResult R = RunTool(P->Main, P->Path, {"in.wav"}, Dir / Sub);
      EXPECT_EQ(R.Status, 0);
      Lines[Sub] = R.Out;
      Outs[Sub] = Outputs(Dir / Sub);
      for (const auto& [Name, Bytes] : Outs[Sub]) unlink((Dir / (std::string(Sub) + "/" + Name)).c_str());
    }
    // ffmpeg adds a LIST chunk before the data: chunk #2, or #3 after ds64.
    const std::string List = "error: chunk #2 \"LIST\" has unknown blocks\n";
    EXPECT_EQ(Lines["plain"], List + "in.wav\n");
    EXPECT_EQ(Lines["pipe"], List + "in.wav -- Corrupt\n");
    EXPECT_EQ(Lines["rf64"], "error: chunk #3 \"LIST\" has unknown blocks\nin.wav\n");
    EXPECT_FALSE(Outs["plain"].empty());
    EXPECT_EQ(Outs["pipe"], Outs["plain"]);
    EXPECT_EQ(Outs["rf64"], Outs["plain"]);
  }
}

// Memory stays flat whatever the metadata: bext chunks of 1 MiB (the most a
// bext may hold to be carried) with long coding histories, carried into
// every output of a file of many channels, before and after the data. The
// input is written piece by piece, so that the test process (whose memory
// the child starts with) stays small.
struct TBextLoad {
  const char* Name;
  const char* Program;
  int Channels;
  int Before, After;  // bext chunks before and after the data
};

void PrintTo(const TBextLoad& Row, std::ostream* Os) { *Os << Row.Name; }

class MetadataMemory : public testing::TestWithParam<TBextLoad> {};

TEST_P(MetadataMemory, StaysFlatWithManyLargeBextChunks) {
  const TBextLoad& Row = GetParam();
  TTempDir Dir;
  constexpr int64_t kBextSize = int64_t{1} << 20;
  constexpr int64_t kFrames = 4800;
  const int64_t DataBytes = kFrames * 2 * Row.Channels;
  TBytes Bext = MakeBext({.Description = "sTRK1=BOOM", .Version = 2, .History = "A=PCM,F=48000,W=16\r\n"});
  Bext.resize(static_cast<size_t>(kBextSize), 'h');
  const TWaveSpec Shape{1, static_cast<uint16_t>(Row.Channels), 48000, 16, 0};
  const TBytes Format = FormatBlock(Shape);
  const int64_t Chunks = Row.Before + Row.After;
  const int64_t Riff = 4 + 8 + static_cast<int64_t>(Format.size()) + Chunks * (8 + kBextSize) + 8 + DataBytes;
  {
    FILE* F = std::fopen((Dir / "in.wav").c_str(), "wb");
    ASSERT_NE(F, nullptr);
    auto Put = [&](const void* P, size_t N) { ASSERT_EQ(std::fwrite(P, 1, N, F), N); };
    auto Head = [&](const char* Id, int64_t Size) {
      unsigned char H[8];
      std::memcpy(H, Id, 4);
      for (int I = 0; I < 4; ++I) H[4 + I] = static_cast<unsigned char>(Size >> (8 * I));
      Put(H, 8);
    };
    Head("RIFF", Riff);
    Put("WAVE", 4);
    Head("fmt ", static_cast<int64_t>(Format.size()));
    Put(Format.data(), Format.size());
    for (int I = 0; I < Row.Before; ++I) Head("bext", kBextSize), Put(Bext.data(), Bext.size());
    Head("data", DataBytes);
    std::vector<unsigned char> Samples(static_cast<size_t>(DataBytes));
    for (size_t I = 0; I < Samples.size(); ++I) Samples[I] = static_cast<unsigned char>(I * 37 % 251);
    Put(Samples.data(), Samples.size());
    for (int I = 0; I < Row.After; ++I) Head("bext", kBextSize), Put(Bext.data(), Bext.size());
    ASSERT_EQ(std::fclose(F), 0);
  }
  Bext = {};
  const std::string Program = std::string(Row.Program) == "lanesplit" ? LANESPLIT_PATH :
#ifdef GAINFLUX_PATH
                                                                          GAINFLUX_PATH;
#else
                                                                          "";
  if (Program.empty()) GTEST_SKIP() << "gainflux is not built";
#endif
  mkdir((Dir / "out").c_str(), 0755);
  const TChildResult R = RunChild(Program, {"--keep-metadata", "--no-sync", "../in.wav"}, Dir / "out");
  ASSERT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  // Every output carries every bext, a line of history longer each.
  const std::vector<std::string> Outputs = ListDir(Dir / "out");
  ASSERT_EQ(Outputs.size(), std::string(Row.Program) == "lanesplit" ? static_cast<size_t>(Row.Channels) : 1u);
  for (const std::string& Name : Outputs) {
    TWaveIO Out(TestContext(), Dir / ("out/" + Name));
    int Carried = 0;
    for (const TMetaChunk& C : Out.Header().Meta)
      if (std::memcmp(C.Id, "bext", 4) == 0 && C.Size > kBextSize) ++Carried;
    EXPECT_EQ(Carried, Chunks) << Name;
  }
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own memory makes the peak meaningless";
#else
  EXPECT_LT(R.PeakResidentKb, 16 * 1024) << "peak resident memory in KiB";
#endif
}

INSTANTIATE_TEST_SUITE_P(Bext, MetadataMemory,
                         testing::Values(TBextLoad{"lanesplit_16_channels", "lanesplit", 16, 4, 0},
                                         TBextLoad{"lanesplit_before_and_after", "lanesplit", 4, 8, 3},
                                         TBextLoad{"gainflux_many_chunks", "gainflux", 2, 24, 8}),
                         [](const testing::TestParamInfo<TBextLoad>& Info) { return Info.param.Name; });

}  // namespace
