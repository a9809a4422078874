// SPDX-License-Identifier: Apache-2.0
#include "MetadataSupport.h"

#include <cstring>

namespace {

// Reads Width bytes from At as a little-endian unsigned value, so bytes 01 02 give 0x0201; the
// caller must make sure B holds At + Width bytes.
uint64_t LE(const TBytes& B, size_t At, int Width) {
  uint64_t V = 0;
  for (int I = 0; I < Width; ++I) V |= static_cast<uint64_t>(B[At + I]) << (8 * I);
  return V;
}

// Always writes exactly Width bytes: S is cut at Width or filled with zero bytes, so "ab" in 4
// bytes becomes 61 62 00 00.
void PutText(TBytes& B, const std::string& S, size_t Width) {
  for (size_t I = 0; I < Width; ++I) B.push_back(I < S.size() ? static_cast<unsigned char>(S[I]) : 0);
}

// Only &, < and > are replaced, which is enough for element text; quotes pass through unchanged.
std::string Escaped(const std::string& S) {
  std::string Out;
  for (char C : S) {
    if (C == '&')
      Out += "&amp;";
    else if (C == '<')
      Out += "&lt;";
    else if (C == '>')
      Out += "&gt;";
    else
      Out += C;
  }
  return Out;
}

}  // namespace

TBytes PaddedChunk(const char* Id, const TBytes& Data) {
  TBytes B;
  PutChunk(B, Id, Data);
  // The pad byte follows the data but is not counted in the size field, so 3 bytes of data give 8
  // + 3 + 1 = 12 bytes.
  if (Data.size() % 2 != 0) B.push_back(0);
  return B;
}

TBytes Bytes(const std::string& S) { return TBytes(S.begin(), S.end()); }

// The fixed part adds up to 256 + 32 + 32 + 10 + 8 + 8 + 2 + 64 + 10 + 180 = 602 bytes, and
// History follows it with no terminator.
TBytes MakeBext(const TBextFields& Fields) {
  TBytes B;
  PutText(B, Fields.Description, 256);
  PutText(B, Fields.Originator, 32);
  PutText(B, "REF-0001", 32);
  PutText(B, "2024-05-01", 10);
  PutText(B, "12:30:00", 8);
  PutLE(B, Fields.TimeReference, 8);
  PutLE(B, Fields.Version, 2);
  PutText(B, "", 64);  // UMID
  for (int I = 1; I <= 5; ++I) PutLE(B, Fields.Version >= 2 ? 0x0101u * I : 0, 2);
  PutText(B, "", 180);
  B.insert(B.end(), Fields.History.begin(), Fields.History.end());
  return B;
}

std::string MakeIxml(const std::vector<TIxmlTrackFields>& Tracks) {
  std::string X =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<BWFXML>\r\n  <IXML_VERSION>2.10</IXML_VERSION>\r\n"
      "  <PROJECT>Hill &amp; Dale</PROJECT>\r\n  <SCENE>12A</SCENE>\r\n  <TRACK_LIST>\r\n    <TRACK_COUNT>" +
      std::to_string(Tracks.size()) + "</TRACK_COUNT>\r\n";
  for (const TIxmlTrackFields& T : Tracks) {
    X += "    <TRACK>\r\n      <CHANNEL_INDEX>" + std::to_string(T.Channel) + "</CHANNEL_INDEX>\r\n";
    // A zero Interleave leaves the element out rather than writing 0.
    if (T.Interleave != 0) X += "      <INTERLEAVE_INDEX>" + std::to_string(T.Interleave) + "</INTERLEAVE_INDEX>\r\n";
    X += "      <NAME>" + Escaped(T.Name) + "</NAME>\r\n      <FUNCTION>" + Escaped(T.Function) +
         "</FUNCTION>\r\n    </TRACK>\r\n";
  }
  X += "  </TRACK_LIST>\r\n  <SPEED>\r\n    <NOTE>29.97 ND</NOTE>\r\n  </SPEED>\r\n</BWFXML>\r\n";
  return X;
}

TBytes TStrictWave::Data(const std::string& Id) const {
  // Only the first chunk with Id counts; later duplicates cannot be reached through Data.
  for (const TChunkBytes& C : Chunks)
    if (C.Id == Id) return C.Data;
  return {};
}

std::vector<std::string> TStrictWave::Ids() const {
  std::vector<std::string> Ids;
  for (const TChunkBytes& C : Chunks) Ids.push_back(C.Id);
  return Ids;
}

TStrictWave StrictChunks(const TBytes& File) {
  TStrictWave W;
  // The "WAVE" form type is checked before the leading id, and both failures give the same
  // message.
  if (File.size() < 12 || std::memcmp(File.data() + 8, "WAVE", 4) != 0) {
    W.Error = "no RIFF/WAVE header";
    return W;
  }
  W.Wide = std::memcmp(File.data(), "RF64", 4) == 0;
  if (!W.Wide && std::memcmp(File.data(), "RIFF", 4) != 0) {
    W.Error = "no RIFF/WAVE header";
    return W;
  }
  uint64_t RiffSize = LE(File, 4, 4), WideData = 0;
  size_t Pos = 12;
  while (Pos < File.size()) {
    if (Pos + 8 > File.size()) {
      W.Error = "a chunk header cut short at " + std::to_string(Pos);
      return W;
    }
    TChunkBytes C;
    C.Id.assign(reinterpret_cast<const char*>(File.data() + Pos), 4);
    uint64_t Size = LE(File, Pos + 4, 4);
    // In RF64 the chunk at offset 12 must be ds64 with at least 28 bytes; its first two 64-bit
    // fields replace the RIFF size and supply the data size.
    if (W.Wide && Pos == 12) {
      if (C.Id != "ds64" || Size < 28) {
        W.Error = "RF64 without ds64 first";
        return W;
      }
      RiffSize = LE(File, Pos + 8, 8);
      WideData = LE(File, Pos + 16, 8);
    }
    if (W.Wide && C.Id == "data" && Size == 0xFFFFFFFF) Size = WideData;
    if (Pos + 8 + Size > File.size()) {
      W.Error = "chunk \"" + C.Id + "\" runs past the end of the file";
      return W;
    }
    C.Data.assign(File.begin() + static_cast<long>(Pos + 8), File.begin() + static_cast<long>(Pos + 8 + Size));
    Pos += 8 + Size;
    // Id is copied before C is moved into Chunks, since the messages below still need it.
    const std::string Id = C.Id;
    W.Chunks.push_back(std::move(C));
    // An odd size needs one more byte; a non-zero pad only records the message and the walk goes
    // on, so a later failure replaces that message.
    if (Size % 2 != 0) {
      if (Pos >= File.size()) {
        W.Error = "no pad byte after the odd-sized chunk \"" + Id + "\"";
        return W;
      }
      if (File[Pos] != 0) W.Error = "a pad byte that is not 0 after \"" + Id + "\"";
      ++Pos;
    }
  }
  // Checked only when the walk found nothing else: a RIFF size of 36 requires a 44-byte file.
  if (W.Error.empty() && RiffSize + 8 != File.size())
    W.Error = "RIFF size " + std::to_string(RiffSize) + " for a file of " + std::to_string(File.size()) + " bytes";
  return W;
}
