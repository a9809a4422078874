// SPDX-License-Identifier: Apache-2.0
#include "Metadata.h"

#include <algorithm>
#include <cstring>

#include "WaveLayout.h"

using namespace wavelayout;

TNewFileExtras TOutputMetadata::Extras() const {
  TNewFileExtras E;
  E.Fact = Fact;
  for (const TCarriedChunk& C : Chunks) (C.AfterData ? E.AfterBytes : E.BeforeBytes) += C.Footprint();
  return E;
}

bool NeedsFact(const TWaveFormat& Format) { return Format.FormatTag != 1; }

bool TCarriedChunk::Read(TByteSource* Source, int64_t Offset, unsigned char* Into, int64_t Count) const {
  const int64_t Head = From < 0 ? Size - static_cast<int64_t>(Tail.size()) : static_cast<int64_t>(Bytes.size());
  const int64_t Body = Copied();
  while (Count > 0) {
    int64_t N;
    if (Offset < Head) {
      N = std::min(Count, Head - Offset);
      std::memcpy(Into, Bytes.data() + Offset, static_cast<size_t>(N));
    } else if (Offset < Head + Body) {
      N = std::min(Count, Head + Body - Offset);
      if (Source == nullptr || !Source->ReadAt(From + (Offset - Head), Into, N)) return false;
    } else {
      N = std::min(Count, Size - Offset);
      if (N <= 0) return false;
      std::memcpy(Into, Tail.data() + (Offset - Head - Body), static_cast<size_t>(N));
    }
    Into += N;
    Offset += N;
    Count -= N;
  }
  return true;
}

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

bool FindHistoryEnd(TByteSource& Source, int64_t From, int64_t Size, THistoryEnd& Found) {
  constexpr int64_t kPiece = 64 << 10;
  unsigned char Piece[kPiece];
  // The last byte of the text, carried over from the piece before.
  unsigned char Last = 0;
  for (int64_t At = kFixedSize; At < Size;) {
    const int64_t N = std::min(kPiece, Size - At);
    if (!Source.ReadAt(From + At, Piece, N)) return false;
    const auto* Nul = static_cast<const unsigned char*>(std::memchr(Piece, 0, static_cast<size_t>(N)));
    if (Nul != nullptr) {
      const int64_t Text = Nul - Piece;
      if (Text > 0) Last = Piece[Text - 1];
      Found.End = At + Text;
      Found.LineEnd = Found.End > kFixedSize && Last == '\n';
      return true;
    }
    Last = Piece[N - 1];
    At += N;
  }
  Found.End = std::max(Size, kFixedSize);
  Found.LineEnd = Found.End > kFixedSize && Last == '\n';
  return true;
}

bool RewriteCarried(TByteSource& Source, int64_t From, const THistoryEnd& History, bool LoudnessUnknown,
                    const std::string& Line, TCarriedChunk& Chunk) {
  std::vector<unsigned char> Fixed(static_cast<size_t>(kFixedSize));
  if (!Source.ReadAt(From, Fixed.data(), kFixedSize)) return false;
  // As Rewrite does: the loudness fields of version 2 on, the history up to
  // its first NUL, a line end before the new line where the text lacks one.
  if (LoudnessUnknown && GetU16(Fixed.data() + kVersionOffset) >= 2)
    for (int I = 0; I < kLoudnessFields; ++I) PutU16(Fixed.data() + kLoudnessOffset + 2 * I, kLoudnessUnknown);
  std::vector<unsigned char> Tail;
  if (History.End > kFixedSize && !History.LineEnd) Tail = {'\r', '\n'};
  Tail.insert(Tail.end(), Line.begin(), Line.end());
  Chunk.Bytes = std::move(Fixed);
  Chunk.From = History.End > kFixedSize ? From + kFixedSize : -1;
  Chunk.Size = History.End + static_cast<int64_t>(Tail.size());
  Chunk.Tail = std::move(Tail);
  return true;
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
