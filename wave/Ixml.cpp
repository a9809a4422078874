// SPDX-License-Identifier: Apache-2.0
#include "Ixml.h"

#include <algorithm>
#include <pugixml.hpp>

namespace {

// Everything of the document is kept, line ends and the blanks between
// elements included, so that what is not rewritten reads as it did.
constexpr unsigned kParseOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_comments |
                                   pugi::parse_declaration | pugi::parse_doctype | pugi::parse_pi |
                                   pugi::parse_ws_pcdata;

struct TByteWriter : pugi::xml_writer {
  std::vector<unsigned char>& Out;
  explicit TByteWriter(std::vector<unsigned char>& Target) : Out(Target) {}
  void write(const void* Data, size_t Size) override {
    const auto* P = static_cast<const unsigned char*>(Data);
    Out.insert(Out.end(), P, P + Size);
  }
};

// The deepest element, counted without recursion; stops early past Limit.
int Depth(const pugi::xml_document& Doc, int Limit) {
  int Level = 0, Deepest = 0;
  pugi::xml_node N = Doc.first_child();
  while (N) {
    if (N.first_child()) {
      N = N.first_child();
      Deepest = std::max(Deepest, ++Level);
      if (Deepest > Limit) return Deepest;
      continue;
    }
    while (!N.next_sibling()) {
      N = N.parent();
      --Level;
      if (N == Doc) return Deepest;
    }
    N = N.next_sibling();
  }
  return Deepest;
}

// The number in an index element, 0 when there is none.
int64_t IndexOf(const pugi::xml_node& Track, const char* Name) {
  const std::string Text = Track.child_value(Name);
  const size_t First = Text.find_first_not_of(" \t\r\n");
  if (First == std::string::npos) return 0;
  int64_t V = 0;
  size_t I = First;
  for (; I < Text.size() && Text[I] >= '0' && Text[I] <= '9' && V < 1000000; ++I) V = V * 10 + (Text[I] - '0');
  if (I == First || Text.find_first_not_of(" \t\r\n", I) != std::string::npos) return 0;
  return V;
}

pugi::xml_node TrackList(const pugi::xml_document& Doc) { return Doc.document_element().child("TRACK_LIST"); }

// The track at place Channel (from 0): by INTERLEAVE_INDEX, or by
// CHANNEL_INDEX where a track has no INTERLEAVE_INDEX.
pugi::xml_node FindTrack(const pugi::xml_node& List, int64_t Channel) {
  for (pugi::xml_node T = List.child("TRACK"); T; T = T.next_sibling("TRACK")) {
    const int64_t Place = T.child("INTERLEAVE_INDEX") ? IndexOf(T, "INTERLEAVE_INDEX") : IndexOf(T, "CHANNEL_INDEX");
    if (Place == Channel + 1) return T;
  }
  return pugi::xml_node();
}

// A new element Name of Parent: first, or after its last element (before
// the line end that closes Parent).
pugi::xml_node AddElement(pugi::xml_node Parent, const char* Name, bool First) {
  pugi::xml_node Last;
  for (pugi::xml_node N = Parent.last_child(); N && !Last; N = N.previous_sibling())
    if (N.type() == pugi::node_element) Last = N;
  if (First || !Last) return First ? Parent.prepend_child(Name) : Parent.append_child(Name);
  return Parent.insert_child_after(Name, Last);
}

// Sets the text of Parent's element Name, adding the element where missing.
void SetElement(pugi::xml_node Parent, const char* Name, const char* Value, bool First) {
  pugi::xml_node E = Parent.child(Name);
  if (!E) E = AddElement(Parent, Name, First);
  E.text().set(Value);
}

// Removes N and the indentation in front of it.
void RemoveWithIndent(pugi::xml_node Parent, pugi::xml_node N) {
  pugi::xml_node Before = N.previous_sibling();
  if (Before.type() == pugi::node_pcdata &&
      std::string(Before.value()).find_first_not_of(" \t\r\n") == std::string::npos)
    Parent.remove_child(Before);
  Parent.remove_child(N);
}

}  // namespace

struct TIxml::TImpl {
  pugi::xml_document Doc;
  std::vector<unsigned char> Text;
};

TIxml::TIxml() = default;
TIxml::~TIxml() = default;

bool TIxml::Parse(const std::vector<unsigned char>& Text, std::string& Why) {
  FImpl.reset();
  if (static_cast<int64_t>(Text.size()) > kMaxBytes) {
    Why = "larger than 4 MiB";
    return false;
  }
  auto Impl = std::make_unique<TImpl>();
  Impl->Text = Text;
  size_t Size = Text.size();
  while (Size > 0 && Text[Size - 1] == 0) --Size;
  const pugi::xml_parse_result R = Impl->Doc.load_buffer(Text.data(), Size, kParseOptions, pugi::encoding_utf8);
  if (!R) {
    Why = std::string("not well-formed XML (") + R.description() + " at byte " + std::to_string(R.offset) + ")";
    return false;
  }
  if (!Impl->Doc.document_element()) {
    Why = "not well-formed XML (no element)";
    return false;
  }
  if (Depth(Impl->Doc, kMaxDepth) > kMaxDepth) {
    Why = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }
  FImpl = std::move(Impl);
  return true;
}

std::string TIxml::TrackName(int64_t Channel) const {
  if (!FImpl) return std::string();
  return FindTrack(TrackList(FImpl->Doc), Channel).child_value("NAME");
}

std::vector<unsigned char> TIxml::ForChannel(int64_t Channel) const {
  if (!FImpl) return {};
  if (!TrackList(FImpl->Doc)) return FImpl->Text;
  pugi::xml_document Copy;
  Copy.reset(FImpl->Doc);
  pugi::xml_node List = TrackList(Copy);
  pugi::xml_node Keep = FindTrack(List, Channel);
  for (pugi::xml_node T = List.child("TRACK"); T;) {
    pugi::xml_node Next = T.next_sibling("TRACK");
    if (T != Keep) RemoveWithIndent(List, T);
    T = Next;
  }
  if (!Keep) Keep = AddElement(List, "TRACK", false);
  SetElement(List, "TRACK_COUNT", "1", true);
  SetElement(Keep, "CHANNEL_INDEX", "1", true);
  SetElement(Keep, "INTERLEAVE_INDEX", "1", false);
  std::vector<unsigned char> Out;
  TByteWriter Writer(Out);
  Copy.save(Writer, "", pugi::format_raw | pugi::format_no_declaration | pugi::format_no_empty_element_tags,
            pugi::encoding_utf8);
  return Out;
}
