// SPDX-License-Identifier: Apache-2.0
#include "Metadata.h"

#include "WaveLayout.h"

using namespace wavelayout;

TNewFileExtras TOutputMetadata::Extras() const {
  TNewFileExtras E;
  E.Fact = Fact;
  for (const TCarriedChunk& C : Chunks) (C.AfterData ? E.AfterBytes : E.BeforeBytes) += C.Footprint();
  return E;
}

bool NeedsFact(const TWaveFormat& Format) { return Format.FormatTag != 1; }

namespace bext {

std::vector<unsigned char> Rewrite(const std::vector<unsigned char>& Bext, bool LoudnessUnknown,
                                   const std::string& Line) {
  std::vector<unsigned char> Out(Bext);
  if (Out.size() < static_cast<size_t>(kFixedSize)) Out.resize(static_cast<size_t>(kFixedSize), 0);
  // Before version 2 the loudness fields are reserved bytes.
  if (LoudnessUnknown && GetU16(Out.data() + kVersionOffset) >= 2)
    for (int I = 0; I < kLoudnessFields; ++I) PutU16(Out.data() + kLoudnessOffset + 2 * I, kLoudnessUnknown);
  // The history is text up to its first NUL: writers pad it with NULs to a
  // size of their liking, and some leave bytes of an older history after
  // the NUL, which readers do not show. The line goes right after the text,
  // and what followed the NUL goes.
  for (size_t I = static_cast<size_t>(kFixedSize); I < Out.size(); ++I)
    if (Out[I] == 0) {
      Out.resize(I);
      break;
    }
  if (Out.size() > static_cast<size_t>(kFixedSize) && Out.back() != '\n') {
    Out.push_back('\r');
    Out.push_back('\n');
  }
  Out.insert(Out.end(), Line.begin(), Line.end());
  return Out;
}

std::string CodingHistoryLine(const TWaveFormat& Format, const std::string& Program) {
  const char* Mode = Format.Channels == 1 ? "mono" : Format.Channels == 2 ? "stereo" : "multi";
  return "A=PCM,F=" + std::to_string(Format.SamplesPerSec) + ",W=" + std::to_string(Format.BitsPerSample) +
         ",M=" + Mode + ",T=" + Program + "\r\n";
}

std::map<int64_t, std::string> TrackNames(const unsigned char* Description, size_t Size) {
  std::map<int64_t, std::string> Names;
  size_t End = 0;
  while (End < Size && Description[End] != 0) ++End;
  const std::string Text(reinterpret_cast<const char*>(Description), End);
  size_t Pos = 0;
  while (Pos < Text.size()) {
    size_t Eol = Text.find_first_of("\r\n", Pos);
    if (Eol == std::string::npos) Eol = Text.size();
    const std::string Line = Text.substr(Pos, Eol - Pos);
    Pos = Eol + 1;
    if (Line.size() < 6 || (Line[0] != 's' && Line[0] != 'z') || Line.compare(1, 3, "TRK") != 0) continue;
    size_t I = 4;
    int64_t N = 0;
    while (I < Line.size() && Line[I] >= '0' && Line[I] <= '9' && N < 1000000) N = N * 10 + (Line[I++] - '0');
    if (I == 4 || I >= Line.size() || Line[I] != '=' || N < 1) continue;
    Names.emplace(N - 1, Line.substr(I + 1));
  }
  return Names;
}

}  // namespace bext
