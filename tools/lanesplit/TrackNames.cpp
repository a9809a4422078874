// SPDX-License-Identifier: Apache-2.0
#include "TrackNames.h"

#include <cstdint>
#include <map>

namespace {

// The length of the well-formed UTF-8 sequence at S[I] and its code point;
// 0 when the bytes there are not one (overlong forms and surrogates
// included).
size_t Utf8At(const std::string& S, size_t I, uint32_t& Code) {
  const auto B = [&](size_t K) { return static_cast<unsigned char>(S[K]); };
  const unsigned char Lead = B(I);
  size_t Len;
  uint32_t Min;
  if (Lead < 0x80) {
    Code = Lead;
    return 1;
  } else if ((Lead & 0xE0) == 0xC0) {
    Len = 2, Code = Lead & 0x1F, Min = 0x80;
  } else if ((Lead & 0xF0) == 0xE0) {
    Len = 3, Code = Lead & 0x0F, Min = 0x800;
  } else if ((Lead & 0xF8) == 0xF0) {
    Len = 4, Code = Lead & 0x07, Min = 0x10000;
  } else {
    return 0;
  }
  if (I + Len > S.size()) return 0;
  for (size_t K = 1; K < Len; ++K) {
    if ((B(I + K) & 0xC0) != 0x80) return 0;
    Code = (Code << 6) | (B(I + K) & 0x3F);
  }
  if (Code < Min || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) return 0;
  return Len;
}

bool Control(uint32_t Code) { return Code < 0x20 || (Code >= 0x7F && Code <= 0x9F); }

}  // namespace

std::string SafeTrackName(const std::string& Name, size_t MaxBytes) {
  // Character by character, so that a cut never splits one.
  std::vector<std::string> Chars;
  for (size_t I = 0; I < Name.size();) {
    uint32_t Code = 0;
    const size_t Len = Utf8At(Name, I, Code);
    if (Len == 0 || Control(Code) || Code == '/')
      Chars.push_back("_");
    else
      Chars.push_back(Name.substr(I, Len));
    I += Len == 0 ? 1 : Len;
  }
  size_t First = 0;
  while (First < Chars.size() && (Chars[First] == "." || Chars[First] == "-" || Chars[First] == " ")) ++First;
  std::string Out;
  for (size_t I = First; I < Chars.size() && Out.size() + Chars[I].size() <= MaxBytes; ++I) Out += Chars[I];
  while (!Out.empty() && Out.back() == ' ') Out.pop_back();
  return Out;
}

std::vector<std::string> TrackNameParts(const std::vector<std::string>& Names, size_t MaxBytes) {
  std::vector<std::string> Parts;
  for (size_t C = 0; C < Names.size(); ++C) {
    std::string Safe = SafeTrackName(Names[C], MaxBytes);
    Parts.push_back(Safe.empty() ? "ch" + std::to_string(C) : Safe);
  }
  auto Counts = [&] {
    std::map<std::string, size_t> N;
    for (const std::string& P : Parts) ++N[P];
    return N;
  };
  const std::map<std::string, size_t> Shared = Counts();
  for (size_t C = 0; C < Parts.size(); ++C)
    if (Shared.at(Parts[C]) > 1) Parts[C] += "-ch" + std::to_string(C);
  // A name that the numbers made equal to another track's ("A-ch1" named
  // so, and two tracks "A"): the plain channel names, which always differ.
  for (const auto& [Part, Count] : Counts())
    if (Count > 1) {
      for (size_t C = 0; C < Parts.size(); ++C) Parts[C] = "ch" + std::to_string(C);
      break;
    }
  return Parts;
}
