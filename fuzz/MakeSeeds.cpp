// SPDX-License-Identifier: Apache-2.0
// make_fuzz_seeds: writes the seed corpora of the fuzz targets from small
// fixtures: valid WAVE files of several layouts and slightly broken ones,
// and argument lists for the dispatcher.
//
//   make_fuzz_seeds DIR    creates DIR/<target>/ for every target
//
// The program targets take their settings from a fixed number of leading
// bytes (see fuzz_<program>.cpp); each file gets three prefixes: all zero
// (no switches), all switches with small values, and random bytes.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using TBytes = std::vector<uint8_t>;

void PutLE(TBytes& B, uint64_t V, int Width) {
  for (int I = 0; I < Width; ++I) B.push_back(static_cast<uint8_t>(V >> (8 * I)));
}
void PutId(TBytes& B, const char* Id) { B.insert(B.end(), Id, Id + 4); }
void PutChunk(TBytes& B, const char* Id, uint32_t Size, const TBytes& Data) {
  PutId(B, Id);
  PutLE(B, Size, 4);
  B.insert(B.end(), Data.begin(), Data.end());
}
void PutChunk(TBytes& B, const char* Id, const TBytes& Data) {
  PutChunk(B, Id, static_cast<uint32_t>(Data.size()), Data);
}

struct TFormat {
  uint16_t Tag = 1, Channels = 2;
  uint32_t Rate = 8000;
  uint16_t Bits = 16;
  int Align = -1;  // -1: Channels * ceil(Bits / 8)
};

TBytes FormatBlock(const TFormat& F) {
  const uint16_t Align = static_cast<uint16_t>(F.Align >= 0 ? F.Align : F.Channels * ((F.Bits + 7) / 8));
  TBytes B;
  PutLE(B, F.Tag, 2);
  PutLE(B, F.Channels, 2);
  PutLE(B, F.Rate, 4);
  PutLE(B, uint64_t{Align} * F.Rate, 4);
  PutLE(B, Align, 2);
  PutLE(B, F.Bits, 2);
  return B;
}

TBytes Text(const std::string& S) { return TBytes(S.begin(), S.end()); }

// A literal with the NUL bytes inside it.
template <size_t N>
std::string Lit(const char (&S)[N]) {
  return std::string(S, N - 1);
}

TBytes Riff(const TBytes& Chunks, const char* Form = "WAVE") {
  TBytes B;
  PutId(B, "RIFF");
  PutLE(B, 4 + Chunks.size(), 4);
  PutId(B, Form);
  B.insert(B.end(), Chunks.begin(), Chunks.end());
  return B;
}

// A tone with a loud and a quiet stretch, so that zero crossings, peaks and
// silence windows all occur; Frames frames of interleaved samples.
TBytes Signal(const TFormat& F, size_t Frames) {
  TBytes B;
  const int W = (F.Bits + 7) / 8;
  for (size_t J = 0; J < Frames; ++J) {
    const double Envelope = J < Frames / 3 ? 0.9 : (J < 2 * Frames / 3 ? 0.002 : 0.4);
    for (int C = 0; C < F.Channels; ++C) {
      const double S = Envelope * std::sin(0.07 * static_cast<double>(J) * (C + 1));
      const int64_t Full = W >= 8 ? INT64_C(0x7FFFFFFFFFFFFFFF) : (int64_t{1} << (8 * W - 1)) - 1;
      const int64_t V = static_cast<int64_t>(S * static_cast<double>(Full));
      PutLE(B, static_cast<uint64_t>(W == 1 ? V + 128 : V), W);
    }
  }
  return B;
}

TBytes Wave(const TFormat& F, const TBytes& Data) {
  TBytes C;
  PutChunk(C, "fmt ", FormatBlock(F));
  PutChunk(C, "data", Data);
  return Riff(C);
}

// The data of a bext chunk: description, the fixed fields of version 2 and
// History.
TBytes BextData(const std::string& Description, const std::string& History) {
  TBytes B(602, 0);
  std::memcpy(B.data(), Description.data(), std::min<size_t>(Description.size(), 256));
  B[338] = 0x40, B[339] = 0x42, B[340] = 0x0F;  // time reference 1000000
  B[346] = 2;                                    // version
  for (int I = 0; I < 10; ++I) B[412 + I] = static_cast<uint8_t>(I + 1);
  B.insert(B.end(), History.begin(), History.end());
  return B;
}

std::string IxmlText(const std::vector<std::string>& Names) {
  std::string X = "<?xml version=\"1.0\"?>\n<BWFXML><PROJECT>p</PROJECT><TRACK_LIST><TRACK_COUNT>" +
                  std::to_string(Names.size()) + "</TRACK_COUNT>";
  for (size_t I = 0; I < Names.size(); ++I)
    X += "<TRACK><CHANNEL_INDEX>" + std::to_string(I + 1) + "</CHANNEL_INDEX><INTERLEAVE_INDEX>" +
         std::to_string(I + 1) + "</INTERLEAVE_INDEX><NAME>" + Names[I] + "</NAME></TRACK>";
  return X + "</TRACK_LIST></BWFXML>\n";
}

std::vector<TBytes> WaveFixtures() {
  std::vector<TBytes> W;
  const TFormat Stereo16;
  const TBytes Tone = Signal(Stereo16, 600);
  // Valid layouts.
  for (TFormat F :
       {TFormat{1, 1, 8000, 16}, TFormat{1, 2, 44100, 16}, TFormat{1, 1, 8000, 8}, TFormat{1, 2, 48000, 24},
        TFormat{3, 2, 8000, 32}, TFormat{1, 1, 8000, 64}, TFormat{1, 3, 22050, 12}, TFormat{1, 6, 8000, 16}})
    W.push_back(Wave(F, Signal(F, 300)));
  W.push_back(Wave(Stereo16, Tone));
  W.push_back(Wave(Stereo16, {}));
  {  // LIST before data, odd chunk without and with a pad byte
    TBytes C;
    PutChunk(C, "fmt ", FormatBlock(Stereo16));
    PutChunk(C, "LIST", TBytes{'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 3, 0, 0, 0, 'a', 'b', 'c'});
    PutChunk(C, "data", Tone);
    W.push_back(Riff(C));
    TBytes P;
    PutChunk(P, "fmt ", FormatBlock(Stereo16));
    PutChunk(P, "odd ", TBytes{1, 2, 3});
    P.push_back(0);
    PutChunk(P, "data", Tone);
    W.push_back(Riff(P));
  }
  {  // 18-byte and extensible format chunks, duplicate chunks, no fmt, no data
    TBytes Ext = FormatBlock({0xFFFE, 2, 8000, 16});
    Ext.insert(Ext.end(), {22, 0, 16, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71});
    TBytes C;
    PutChunk(C, "fmt ", Ext);
    PutChunk(C, "data", Tone);
    W.push_back(Riff(C));
    TBytes F18 = FormatBlock(Stereo16);
    F18.insert(F18.end(), {0, 0});
    TBytes D;
    PutChunk(D, "fmt ", F18);
    PutChunk(D, "fmt ", FormatBlock({1, 1, 8000, 8}));
    PutChunk(D, "data", TBytes(40, 0x80));
    PutChunk(D, "data", TBytes(8, 1));
    W.push_back(Riff(D));
    TBytes NoFmt;
    PutChunk(NoFmt, "data", Tone);
    W.push_back(Riff(NoFmt));
    TBytes NoData;
    PutChunk(NoData, "fmt ", FormatBlock(Stereo16));
    W.push_back(Riff(NoData));
  }
  // Broken ones.
  const TBytes Good = Wave(Stereo16, Tone);
  W.push_back(TBytes(Good.begin(), Good.begin() + 12));         // header only
  W.push_back(TBytes(Good.begin(), Good.begin() + 11));         // shorter than 12 bytes
  W.push_back(TBytes(Good.begin(), Good.begin() + 16));         // cut in a chunk header
  W.push_back(TBytes(Good.begin(), Good.begin() + 30));         // cut in the format block
  W.push_back(TBytes(Good.begin(), Good.begin() + 44 + 1000));  // truncated data
  {
    TBytes T = Good;
    T.insert(T.end(), {'j', 'u', 'n', 'k'});  // trailing bytes
    W.push_back(T);
    TBytes Rifx = Good;
    Rifx[3] = 'X';
    W.push_back(Rifx);
    TBytes Avi = Riff(TBytes{}, "AVI ");
    W.push_back(Avi);
    TBytes Zero = Good;
    for (int I = 4; I < 8; ++I) Zero[I] = 0;  // RIFF size 0
    W.push_back(Zero);
    TBytes Neg;
    PutChunk(Neg, "fmt ", FormatBlock(Stereo16));
    PutChunk(Neg, "data", 0xFFFFFFF0u, Tone);  // negative size
    W.push_back(Riff(Neg));
    TBytes Big;
    PutChunk(Big, "fmt ", FormatBlock(Stereo16));
    PutChunk(Big, "data", 0x7FFFFFF0u, Tone);  // larger than the RIFF chunk
    W.push_back(Riff(Big));
  }
  for (TFormat F :
       {TFormat{1, 0, 8000, 16}, TFormat{1, 2, 8000, 16, 0}, TFormat{1, 2, 8000, 16, 3}, TFormat{1, 2, 8000, 0},
        TFormat{1, 2, 8000, 1}, TFormat{1, 1, 8000, 65}, TFormat{1, 1, 8000, 255}, TFormat{1, 2, 0, 16}})
    W.push_back(Wave(F, TBytes(Tone.begin(), Tone.begin() + 200)));
  W.push_back(Wave(Stereo16, TBytes(Tone.begin(), Tone.begin() + 201)));  // odd data length
  {  // metadata before and after the data, as recorders write it, and damaged
    const TBytes Bext = BextData("sTRK1=BOOM\r\nsTRK2=MKH 50\r\n", "A=PCM,F=8000,W=16,M=stereo,T=Rec\r\n");
    const TBytes Ixml = Text(IxmlText({"BOOM", "MKH 50"}));
    TBytes C;
    PutChunk(C, "fmt ", FormatBlock(Stereo16));
    PutChunk(C, "bext", Bext);
    PutChunk(C, "iXML", Ixml);
    PutChunk(C, "data", Tone);
    PutChunk(C, "cue ", TBytes(28, 1));
    PutChunk(C, "LIST", TBytes{'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 1, 0, 0, 0, 'x'});
    C.push_back(0);
    W.push_back(Riff(C));
    TBytes A;
    PutChunk(A, "fmt ", FormatBlock({3, 2, 8000, 32}));
    PutChunk(A, "fact", TBytes{0, 0, 0, 0});
    PutChunk(A, "chna", TBytes(44, 2));
    PutChunk(A, "axml", Text("<ebuCoreMain/>"));
    PutChunk(A, "data", Signal({3, 2, 8000, 32}, 100));
    PutChunk(A, "iXML", Text("<BWFXML><TRACK_LIST>"));
    PutChunk(A, "bext", TBytes(Bext.begin(), Bext.begin() + 300));
    W.push_back(Riff(A));
    TBytes Cut = Riff(C);
    Cut.resize(Cut.size() - 10);
    W.push_back(Cut);
  }
  return W;
}

// Seeds of fuzz_metadata: a mode byte (see fuzz_metadata.cpp), then bext
// data, iXML text, NUL-separated names or a WAVE file.
std::vector<TBytes> MetadataSeeds(const std::vector<TBytes>& Waves) {
  std::vector<TBytes> S;
  auto Add = [&](uint8_t Mode, const TBytes& Body) {
    TBytes B{Mode};
    B.insert(B.end(), Body.begin(), Body.end());
    S.push_back(B);
  };
  const TBytes Bext = BextData("sTRK1=BOOM\r\nzTRK2=Lav\nsTRK10=x", "A=PCM,F=48000,W=24,M=stereo,T=Rec\r\n");
  Add(0, Bext);
  Add(4, Bext);
  Add(0, BextData("", Lit("A=ANALOGUE\r\n\0\0")));
  Add(0, TBytes(Bext.begin(), Bext.begin() + 300));
  Add(1, Text(IxmlText({"BOOM", "MKH 50", "Lav"})));
  Add(1, Text("<BWFXML><TRACK_LIST><TRACK><CHANNEL_INDEX>2</CHANNEL_INDEX><NAME>a</NAME></TRACK></TRACK_LIST></BWFXML>"));
  Add(1, Text(Lit("<!DOCTYPE x><?pi?><!--c--><BWFXML><![CDATA[x]]></BWFXML>\0\0")));
  Add(1, Text("<a><b></a>"));
  Add(2, Text(Lit("\x40" "BOOM\0../../etc/passwd\0-rf\0\xFF\xFE\0BOOM\0\0ch1\0\xC3\xA9t\xC3\xA9")));
  Add(2, Text(Lit("\x03" "abcdef\0a/b\0a_b")));
  for (const TBytes& W : Waves) Add(3, W);
  return S;
}

std::vector<TBytes> ArgumentLists() {
  using namespace std::literals;
  // Arguments separated by NUL bytes, as the target splits them.
  const std::string_view Lists[] = {
      "-v\0a.wav"sv, "--help"sv, "--version"sv, "-r\0005\0*.wav"sv, "-vr5"sv, "-r5"sv, "-r\0-12"sv, "--rate=5"sv,
      "--verbose+"sv, "--"sv, "-"sv, "take-"sv, "-x-"sv, "-x"sv, "--!Blank.Global1"sv, "-p\00080"sv, "-m\0000"sv,
      "-h\00070\0-p\00080\0*"sv, "-n\00010000"sv, "-u\0001.5"sv, "-r\0002m"sv, "-s\000101"sv, "-o"sv, "-ofoo"sv,
      "--output\0x"sv, "--number"sv, "--help\0-q"sv, "-q\0--help"sv, "-r\0$10"sv, "-u\0000x1F"sv,
      "-v\0*.WAV\0.*\0c d.wav"sv};
  std::vector<TBytes> L;
  for (std::string_view S : Lists) L.emplace_back(S.begin(), S.end());
  return L;
}

void WriteSeed(const std::string& Dir, int& Count, const TBytes& Prefix, const TBytes& Body) {
  char Name[32];
  std::snprintf(Name, sizeof Name, "/seed-%03d", Count++);
  FILE* F = std::fopen((Dir + Name).c_str(), "wb");
  if (F == nullptr) {
    std::perror((Dir + Name).c_str());
    std::exit(1);
  }
  if (!Prefix.empty()) std::fwrite(Prefix.data(), 1, Prefix.size(), F);
  if (!Body.empty()) std::fwrite(Body.data(), 1, Body.size(), F);
  std::fclose(F);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds DIR\n");
    return 2;
  }
  const std::string Root = argv[1];
  mkdir(Root.c_str(), 0777);
  std::mt19937 Random(20040101);
  const std::vector<TBytes> Waves = WaveFixtures();
  // Settings prefix length of each target: a flag byte and 5 bytes per value.
  const struct {
    const char* Target;
    size_t Prefix;
  } Targets[] = {{"fuzz_wave", 0}, {"fuzz_lanesplit", 1}, {"fuzz_clarifon", 1 + 3 * 5}, {"fuzz_gainflux", 1 + 8 * 5}};
  for (const auto& T : Targets) {
    const std::string Dir = Root + "/" + T.Target;
    mkdir(Dir.c_str(), 0777);
    int Count = 0;
    for (const TBytes& W : Waves) {
      if (T.Prefix == 0) {
        WriteSeed(Dir, Count, {}, W);
        continue;
      }
      TBytes Zero(T.Prefix, 0), Small(T.Prefix), Any(T.Prefix);
      for (size_t I = 0; I < T.Prefix; ++I) {
        Small[I] = static_cast<uint8_t>(I == 0 ? 0xFF : (I - 1) % 5 == 0 ? 2 : Random() % 50);
        Any[I] = static_cast<uint8_t>(Random());
      }
      for (const TBytes* P : {&Zero, &Small, &Any}) WriteSeed(Dir, Count, *P, W);
    }
  }
  {
    const std::string Dir = Root + "/fuzz_metadata";
    mkdir(Dir.c_str(), 0777);
    int Count = 0;
    for (const TBytes& M : MetadataSeeds(Waves)) WriteSeed(Dir, Count, {}, M);
  }
  {
    // The loudness target: four setting bytes, then a kind and a level for
    // each 20 ms (see fuzz_loudness.cpp): tone bursts across both gates,
    // noise that swells, clicks on silence, and random bytes.
    const std::string Dir = Root + "/fuzz_loudness";
    mkdir(Dir.c_str(), 0777);
    int Count = 0;
    for (uint8_t Channels : {0, 1, 5, 7}) {
      const uint8_t RateIndex = static_cast<uint8_t>(Random() % 12);
      const uint8_t Weights = Channels == 5 ? 0xAE : 0;
      const TBytes Prefix = {Channels, RateIndex, Weights, static_cast<uint8_t>(Random())};
      TBytes Bursts, Swell, Clicks, Any;
      for (int P = 0; P < 400; ++P) {
        const int Part = P / 50 % 3;
        const uint8_t Level = Part == 0 ? 220 : Part == 1 ? 180 : 20;
        Bursts.insert(Bursts.end(), {static_cast<uint8_t>(1 + 4 * 40), Level});
        Swell.insert(Swell.end(), {2, static_cast<uint8_t>(150 + 80 * std::sin(P / 30.0))});
        Clicks.insert(Clicks.end(), {static_cast<uint8_t>(P % 40 == 0 ? 3 : 0), 240});
        Any.insert(Any.end(), {static_cast<uint8_t>(Random()), static_cast<uint8_t>(Random())});
      }
      for (const TBytes* B : {&Bursts, &Swell, &Clicks, &Any}) WriteSeed(Dir, Count, Prefix, *B);
    }
  }
  const std::string Dir = Root + "/fuzz_args";
  mkdir(Dir.c_str(), 0777);
  int Count = 0;
  for (const TBytes& A : ArgumentLists())
    for (uint8_t Choice : {0, 1, 2, 3, 5}) WriteSeed(Dir, Count, {Choice}, A);
  return 0;
}
