// SPDX-License-Identifier: Apache-2.0
// fuzz_metadata: the readers and writers of metadata on arbitrary bytes. The
// first byte says what the rest is (its value mod 4):
//   0  a bext chunk's data: rewritten with a line of coding history (bit 2
//      of the first byte: loudness unknown), and its track names read;
//   1  an iXML chunk's data: read, and rewritten for channels 0 to 3, each
//      of which must read back as that channel's track alone;
//   2  track names, separated by NUL bytes (the second byte is the room for
//      each): made safe for file names, all different;
//   3  a WAVE file: its chunks of metadata carried into a new file of its
//      format (copied, the bext and iXML rewritten as lanesplit does for its
//      first channel), which the header codec must read back with the same
//      chunks in the same places.
#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Ixml.h"
#include "Metadata.h"
#include "RunContext.h"
#include "TrackNames.h"
#include "WaveHeader.h"
#include "WaveWriter.h"

namespace {

using TBytes = std::vector<unsigned char>;

TRunContext& Context() {
  static TRunContext Run;
  return Run;
}

void CheckBext(const TBytes& In, bool Unknown) {
  const std::string Line = "A=PCM,F=48000,W=24,M=mono,T=lanesplit 0.1.0\r\n";
  if (In.size() >= bext::kFixedSize) {
    const TBytes Out = bext::Rewrite(In, Unknown, Line);
    if (Out.size() < bext::kFixedSize + Line.size()) fuzz::Fail("a rewritten bext lost bytes");
    if (std::memcmp(Out.data(), In.data(), 412) != 0 || std::memcmp(Out.data() + 422, In.data() + 422, 180) != 0)
      fuzz::Fail("a rewritten bext changed its fixed part");
    if (std::string(Out.end() - static_cast<long>(Line.size()), Out.end()) != Line)
      fuzz::Fail("a rewritten bext does not end with the new line");
    if (Out.size() > In.size() + 2 + Line.size()) fuzz::Fail("a rewritten bext grew by more than a line");
  }
  for (const auto& [Channel, Name] : bext::TrackNames(In.data(), std::min<size_t>(In.size(), 256))) {
    if (Channel < 0) fuzz::Fail("a track name for a negative channel");
    if (Name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) fuzz::Fail("a track name spans lines");
  }
}

void CheckIxml(const TBytes& In) {
  TIxml Doc;
  std::string Why;
  if (!Doc.Parse(In, Why)) {
    if (Why.empty()) fuzz::Fail("an iXML refused without a reason");
    return;
  }
  for (int64_t C = 0; C < 4; ++C) {
    const TBytes Out = Doc.ForChannel(C);
    TIxml Again;
    if (!Again.Parse(Out, Why)) fuzz::Fail("a rewritten iXML does not read back: " + Why);
    if (Again.TrackName(0) != Doc.TrackName(C)) fuzz::Fail("a rewritten iXML names another track");
    if (!Again.TrackName(1).empty()) fuzz::Fail("a rewritten iXML keeps a second track");
  }
}

// Whether S is well-formed UTF-8 without control characters, by the C
// library's own decoder.
bool CleanUtf8(const std::string& S) {
  std::mbstate_t State{};
  for (size_t I = 0; I < S.size();) {
    wchar_t W;
    const size_t N = std::mbrtowc(&W, S.data() + I, S.size() - I, &State);
    if (N == 0 || N > S.size() - I) return false;
    if (W < 0x20 || (W >= 0x7F && W <= 0x9F)) return false;
    I += N;
  }
  return true;
}

void CheckNames(const TBytes& In, size_t Room) {
  std::vector<std::string> Names(1);
  for (unsigned char B : In) {
    if (B == 0) {
      if (Names.size() == 300) break;
      Names.emplace_back();
    } else {
      Names.back() += static_cast<char>(B);
    }
  }
  const std::vector<std::string> Parts = TrackNameParts(Names, Room);
  if (Parts.size() != Names.size()) fuzz::Fail("not one name per track");
  std::set<std::string> Seen;
  for (const std::string& P : Parts) {
    if (P.empty()) fuzz::Fail("an empty name");
    if (!Seen.insert(P).second) fuzz::Fail("two tracks share a name: " + P);
    if (P.find('/') != std::string::npos) fuzz::Fail("a name with a slash");
    if (P[0] == '.' || P[0] == '-' || P[0] == ' ') fuzz::Fail("a name that begins with . or - or a blank");
    if (!CleanUtf8(P)) fuzz::Fail("a name that is not clean UTF-8");
    if (P.size() > std::max<size_t>(Room, 8) + 8) fuzz::Fail("a name longer than its room");
  }
}

void CheckCarried(const TBytes& In) {
  TMemorySource Source(In.data(), static_cast<int64_t>(In.size()));
  TWaveHeader H;
  try {
    H = ParseWaveHeader(Source, "in.wav", nullptr);
  } catch (const TWaveError&) {
    return;
  }
  const TWaveFormat Format = H.Format.Packed();
  if (Format.BlockAlign == 0 || Format.PackedBlockAlign() > 65535) return;
  // What lanesplit would carry into the output of the first channel: the
  // whole chunks, a bext and an iXML rewritten where they can be.
  TOutputMetadata M;
  M.Source = &Source;
  M.Fact = NeedsFact(Format);
  for (const TMetaChunk& C : H.Meta) {
    if (!C.Whole) continue;
    TCarriedChunk Out;
    std::memcpy(Out.Id, C.Id, 4);
    Out.AfterData = C.AfterData;
    Out.From = C.DataOffset();
    Out.Size = C.Size;
    TBytes Bytes(In.begin() + C.DataOffset(), In.begin() + C.DataOffset() + C.Size);
    if (std::memcmp(C.Id, "bext", 4) == 0 && C.Size >= bext::kFixedSize) {
      Out.Bytes = bext::Rewrite(Bytes, false, bext::CodingHistoryLine(Format, "lanesplit 0.1.0"));
    } else if (std::memcmp(C.Id, "iXML", 4) == 0) {
      TIxml Doc;
      std::string Why;
      if (Doc.Parse(Bytes, Why)) Out.Bytes = Doc.ForChannel(0);
    }
    if (!Out.Bytes.empty()) {
      Out.From = -1;
      Out.Size = static_cast<int64_t>(Out.Bytes.size());
    }
    M.Chunks.push_back(std::move(Out));
  }
  // A few frames of samples: an odd count where the frame is odd.
  const TBytes Samples(static_cast<size_t>(Format.BlockAlign) * 3, 0x5A);
  {
    TWaveWriter W(Context(), "out.wav", H.Format, static_cast<int64_t>(Samples.size()), M);
    W.WriteWaveData(Samples.data(), static_cast<int32_t>(Samples.size()));
    W.Close();
  }
  const TBytes Out = fuzz::ReadBytes("out.wav");
  TMemorySource OutSource(Out.data(), static_cast<int64_t>(Out.size()));
  TWaveHeader Back;
  try {
    Back = ParseWaveHeader(OutSource, "out.wav", nullptr);
  } catch (const TWaveError& E) {
    fuzz::Fail(std::string("an output with metadata does not read back: ") + E.what());
  }
  if (Back.Modified || !Back.Data.Present() || Back.Data.Size != static_cast<int64_t>(Samples.size()) ||
      std::memcmp(Out.data() + Back.DataStart(), Samples.data(), Samples.size()) != 0)
    fuzz::Fail("an output with metadata has other samples or sizes");
  if (!(Back.Format == Format)) fuzz::Fail("an output with metadata has another format");
  if (Back.Meta.size() != M.Chunks.size()) fuzz::Fail("an output with metadata holds other chunks");
  for (size_t I = 0; I < M.Chunks.size(); ++I) {
    const TCarriedChunk& Want = M.Chunks[I];
    const TMetaChunk& Got = Back.Meta[I];
    const TBytes Bytes =
        Want.From < 0 ? Want.Bytes : TBytes(In.begin() + Want.From, In.begin() + Want.From + Want.Size);
    if (std::memcmp(Got.Id, Want.Id, 4) != 0 || Got.AfterData != Want.AfterData || !Got.Whole ||
        Got.Size != Want.Size || !std::equal(Bytes.begin(), Bytes.end(), Out.begin() + Got.DataOffset()))
      fuzz::Fail("a carried chunk reads back otherwise");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::TWorkDirScope Scope;
  static const bool Utf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  fuzz::TFuzzInput In(Data, Size);
  const uint8_t Mode = In.Byte();
  const TBytes Rest(In.Rest(), In.Rest() + In.RestSize());
  switch (Mode % 4) {
    case 0:
      CheckBext(Rest, (Mode & 4) != 0);
      break;
    case 1:
      CheckIxml(Rest);
      break;
    case 2:
      if (Utf8 && !Rest.empty()) CheckNames(TBytes(Rest.begin() + 1, Rest.end()), Rest[0]);
      break;
    case 3:
      CheckCarried(Rest);
      fuzz::CleanWorkDir({});
      break;
  }
  return 0;
}
