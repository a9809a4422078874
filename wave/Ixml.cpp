// SPDX-License-Identifier: Apache-2.0
#include "Ixml.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pugixml.hpp>
#include <string_view>

namespace {

// A WAVE file has at most this many channels: a document with more tracks
// describes no file.
constexpr size_t kMaxTracks = 65535;

// Every node pugixml knows is made, blank text, comments, CDATA sections and
// processing instructions included: so every byte inside an element belongs
// to one of its children, and where an element ends follows from where its
// last child ends. Text and attribute values stay as written (references are
// checked here and decoded from the text when read). As a fragment, text
// outside the root element becomes nodes as well, which a document must not
// have and which is refused below.
constexpr unsigned kParseOptions = pugi::parse_cdata | pugi::parse_comments | pugi::parse_pi |
                                   pugi::parse_declaration | pugi::parse_doctype | pugi::parse_ws_pcdata |
                                   pugi::parse_fragment;

// ---- The memory of a tree ----

// What pugixml has left to take for the tree it is building on this thread
// (with --jobs, documents are read on several threads at once).
struct TTreeBudget {
  size_t Left = 0;
  bool Spent = false;  // an allocation was refused
};
thread_local TTreeBudget* tBudget = nullptr;

void* TreeAllocate(size_t Size) {
  if (TTreeBudget* B = tBudget) {
    if (Size > B->Left) {
      B->Spent = true;
      return nullptr;
    }
    B->Left -= Size;
  }
  return std::malloc(Size);
}

void TreeFree(void* P) { std::free(P); }

// The budget of the trees built on this thread while the object lives.
class TBudgetScope {
 public:
  explicit TBudgetScope(size_t Bytes) {
    // Before the first tree anywhere: pugixml keeps the functions for the
    // whole program.
    static const bool Installed = [] {
      pugi::set_memory_management_functions(TreeAllocate, TreeFree);
      return true;
    }();
    (void)Installed;
    FBudget.Left = Bytes;
    tBudget = &FBudget;
  }
  ~TBudgetScope() { tBudget = nullptr; }
  TBudgetScope(const TBudgetScope&) = delete;
  TBudgetScope& operator=(const TBudgetScope&) = delete;
  bool Spent() const { return FBudget.Spent; }

 private:
  TTreeBudget FBudget;
};

// ---- Checks pugixml leaves to its caller ----

bool IsBlank(unsigned char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

bool IsBlank(std::string_view S) {
  return std::all_of(S.begin(), S.end(), [](char C) { return IsBlank(static_cast<unsigned char>(C)); });
}

// The length of the UTF-8 sequence at P (below End) that XML allows, 0 when
// there is none. pugixml takes any bytes as UTF-8.
size_t Utf8Length(const unsigned char* P, const unsigned char* End) {
  const unsigned char B = *P;
  if (B < 0x80) return B >= 0x20 || B == '\t' || B == '\n' || B == '\r' ? 1 : 0;
  size_t N;
  uint32_t C;
  if ((B & 0xE0) == 0xC0) {
    N = 2;
    C = B & 0x1F;
  } else if ((B & 0xF0) == 0xE0) {
    N = 3;
    C = B & 0x0F;
  } else if ((B & 0xF8) == 0xF0) {
    N = 4;
    C = B & 0x07;
  } else {
    return 0;
  }
  if (static_cast<size_t>(End - P) < N) return 0;
  for (size_t I = 1; I < N; ++I) {
    if ((P[I] & 0xC0) != 0x80) return 0;
    C = (C << 6) | (P[I] & 0x3F);
  }
  const uint32_t Least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (C < Least[N] || C > 0x10FFFF || (C >= 0xD800 && C <= 0xDFFF) || C == 0xFFFE || C == 0xFFFF) return 0;
  return N;
}

// What is wrong with text or an attribute value as written (At: where it
// starts in the document), "" when nothing is. pugixml passes a reference
// it does not know on as text; a reader that knows no DOCTYPE entities
// refuses it, so this does too. Only "&amp;", "&lt;", "&gt;", "&quot;",
// "&apos;" and references to characters XML allows are taken.
std::string Faults(std::string_view Text, size_t At, bool Attribute) {
  for (size_t I = 0; I < Text.size(); ++I) {
    if (Attribute && Text[I] == '<') return "\"<\" in an attribute value at byte " + std::to_string(At + I);
    if (!Attribute && Text.compare(I, 3, "]]>") == 0) return "\"]]>\" in text at byte " + std::to_string(At + I);
    if (Text[I] != '&') continue;
    size_t End = I + 1;
    while (End < Text.size() && End - I < 64 && Text[End] != ';' && Text[End] != '<' &&
           !IsBlank(static_cast<unsigned char>(Text[End])))
      ++End;
    const std::string Ref(Text.substr(I, std::min(End + 1, Text.size()) - I));
    bool Ok = End < Text.size() && Text[End] == ';';
    if (Ok && Ref.size() > 3 && Ref[1] == '#') {
      const bool Hex = Ref[2] == 'x';
      uint32_t Code = 0;
      size_t Digits = 0;
      for (size_t D = Hex ? 3 : 2; D + 1 < Ref.size() && Ok; ++D, ++Digits) {
        const char C = Ref[D];
        const int V = C >= '0' && C <= '9'                ? C - '0'
                      : Hex && C >= 'a' && C <= 'f'       ? C - 'a' + 10
                      : Hex && C >= 'A' && C <= 'F'       ? C - 'A' + 10
                                                          : -1;
        Ok = V >= 0 && Code <= 0x10FFFF;
        Code = Code * (Hex ? 16 : 10) + static_cast<uint32_t>(std::max(V, 0));
      }
      Ok = Ok && Digits > 0 && (Code == 0x9 || Code == 0xA || Code == 0xD || (Code >= 0x20 && Code <= 0xD7FF) ||
                                (Code >= 0xE000 && Code <= 0xFFFD) || (Code >= 0x10000 && Code <= 0x10FFFF));
    } else if (Ok) {
      Ok = Ref == "&amp;" || Ref == "&lt;" || Ref == "&gt;" || Ref == "&quot;" || Ref == "&apos;";
    }
    if (!Ok) return "unresolved reference " + Ref + " at byte " + std::to_string(At + I);
    I = End;
  }
  return {};
}

// The deepest level of elements in Tree (the root element is level 1),
// counted without recursion; stops once past Limit.
int Depth(const pugi::xml_document& Tree, int Limit) {
  int Level = 0, Deepest = 0;
  pugi::xml_node N = Tree.first_child();
  while (N) {
    if (N.type() == pugi::node_element) Deepest = std::max(Deepest, Level + 1);
    if (Deepest > Limit) return Deepest;
    if (N.first_child()) {
      N = N.first_child();
      ++Level;
      continue;
    }
    while (N && !N.next_sibling()) {
      N = N.parent();
      --Level;
      if (N == Tree) return Deepest;
    }
    if (N) N = N.next_sibling();
  }
  return Deepest;
}

// ---- Where the nodes lie ----

// The places of a tree's nodes in the text it was read from, from where
// pugixml says each node starts: an element's name, the text of a comment
// or a CDATA section, a processing instruction's target. Each end is found
// by a short scan from there over text known to be well-formed up to it.
class TPlaces {
 public:
  explicit TPlaces(std::string_view Text) : FText(Text) {}

  // Where N's markup starts ('<', or its first byte for text).
  uint32_t Start(const pugi::xml_node& N) const {
    const auto At = static_cast<uint32_t>(N.offset_debug());
    switch (N.type()) {
      case pugi::node_element: return At - 1;  // "<" name
      case pugi::node_pi:
      case pugi::node_declaration: return At - 2;  // "<?" target
      case pugi::node_comment: return At - 4;      // "<!--"
      case pugi::node_cdata: return At - 9;        // "<![CDATA["
      case pugi::node_doctype: return static_cast<uint32_t>(FText.rfind("<!DOCTYPE", At));
      default: return At;                          // text
    }
  }

  // Past the '>' of element E's start tag; Empty tells "<X/>". A '>' inside
  // an attribute value is in quotes.
  uint32_t StartTagEnd(const pugi::xml_node& E, bool& Empty) const {
    size_t I = Start(E) + 1;
    char Quote = 0;
    for (; I < FText.size(); ++I) {
      const char C = FText[I];
      if (Quote != 0) {
        if (C == Quote) Quote = 0;
      } else if (C == '"' || C == '\'') {
        Quote = C;
      } else if (C == '>') {
        break;
      }
    }
    Empty = FText[I - 1] == '/';
    return static_cast<uint32_t>(I + 1);
  }

  // Past N's last byte; for an element, ContentTo is where its end tag
  // starts (its content ends). Nodes inside an element follow each other
  // without a gap, so an element's end tag starts where its last child
  // ends.
  uint32_t End(const pugi::xml_node& N, uint32_t* ContentTo = nullptr) const {
    const uint32_t At = Start(N);
    switch (N.type()) {
      case pugi::node_element: {
        bool Empty = false;
        const uint32_t TagEnd = StartTagEnd(N, Empty);
        if (Empty) {
          if (ContentTo != nullptr) *ContentTo = TagEnd;
          return TagEnd;
        }
        const uint32_t CloseAt = N.last_child() ? End(N.last_child()) : TagEnd;
        if (ContentTo != nullptr) *ContentTo = CloseAt;
        return static_cast<uint32_t>(FText.find('>', CloseAt) + 1);
      }
      case pugi::node_pcdata: return static_cast<uint32_t>(std::min(FText.find('<', At), FText.size()));
      case pugi::node_comment: return static_cast<uint32_t>(FText.find("-->", At + 4) + 3);
      case pugi::node_cdata: return static_cast<uint32_t>(FText.find("]]>", At + 9) + 3);
      case pugi::node_pi:
      case pugi::node_declaration: return static_cast<uint32_t>(FText.find("?>", At + 2) + 2);
      default: return static_cast<uint32_t>(FText.find('>', At) + 1);
    }
  }

  // Text outside the root element in bytes [From, To): a reason when it is
  // not all blanks.
  std::string NonBlank(uint32_t From, uint32_t To) const {
    for (size_t I = From; I < std::min<size_t>(To, FText.size()); ++I)
      if (!IsBlank(static_cast<unsigned char>(FText[I])))
        return "text outside the root element at byte " + std::to_string(I);
    return {};
  }

  // Whether element E, the last of its parent's children in a tree read up
  // to byte Limit, was closed before Limit: its end tag follows its last
  // child (or its start tag), rather than nothing.
  bool ClosedBefore(const pugi::xml_node& E, uint32_t Limit) const {
    bool Empty = false;
    const uint32_t TagEnd = StartTagEnd(E, Empty);
    if (Empty) return true;
    const uint32_t From = E.last_child() ? End(E.last_child()) : TagEnd;
    const std::string Close = std::string("</") + E.name();
    if (From > Limit || FText.compare(From, Close.size(), Close) != 0) return false;
    size_t I = From + Close.size();
    while (I < Limit && IsBlank(static_cast<unsigned char>(FText[I]))) ++I;
    return I < Limit && FText[I] == '>';
  }

 private:
  std::string_view FText;
};

// The innermost element still open in a tree pugixml stopped reading at
// byte Limit: open elements are the last children down from the document,
// and the last of them that its end tag did not close.
pugi::xml_node InnermostOpen(const pugi::xml_document& Tree, const TPlaces& Places, uint32_t Limit) {
  std::vector<pugi::xml_node> Chain;
  for (pugi::xml_node N = Tree.last_child(); N && N.type() == pugi::node_element; N = N.last_child())
    Chain.push_back(N);
  while (!Chain.empty() && Places.ClosedBefore(Chain.back(), Limit)) Chain.pop_back();
  return Chain.empty() ? pugi::xml_node() : Chain.back();
}

// Why pugixml refused a document, in a user's words.
std::string Refusal(const pugi::xml_parse_result& R, const pugi::xml_document& Tree, std::string_view Text,
                    const TPlaces& Places) {
  const auto At = static_cast<uint32_t>(R.offset);
  const std::string Byte = " at byte " + std::to_string(At);
  switch (R.status) {
    case pugi::status_end_element_mismatch: {
      // R.offset is the name of an end tag that closes no open element, or
      // the end of the text when elements are left open.
      if (At < 2 || At >= Text.size() || Text.compare(At - 2, 2, "</") != 0) {
        const pugi::xml_node Open = InnermostOpen(Tree, Places, static_cast<uint32_t>(Text.size()));
        return Open ? "element <" + std::string(Open.name()) + "> not closed" : "an element not closed";
      }
      size_t NameTo = At;
      while (NameTo < Text.size() && !IsBlank(static_cast<unsigned char>(Text[NameTo])) && Text[NameTo] != '>' &&
             Text[NameTo] != '<')
        ++NameTo;
      const pugi::xml_node Open = InnermostOpen(Tree, Places, At - 2);
      return "</" + std::string(Text.substr(At, NameTo - At)) + "> does not close " +
             (Open ? "<" + std::string(Open.name()) + ">" : std::string("any element")) + " at byte " +
             std::to_string(At - 2);
    }
    case pugi::status_bad_comment: return "comment not closed" + Byte;
    case pugi::status_bad_cdata: return "CDATA section not closed" + Byte;
    case pugi::status_bad_pi: return "a bad processing instruction" + Byte;
    case pugi::status_bad_doctype: return "a bad DOCTYPE" + Byte;
    case pugi::status_bad_start_element: return "a bad start tag" + Byte;
    case pugi::status_bad_attribute: return "a bad attribute" + Byte;
    case pugi::status_bad_end_element: return "end tag not closed" + Byte;
    case pugi::status_unrecognized_tag: return "a tag without a name" + Byte;
    case pugi::status_no_document_element: return "no element";
    default: return R.description() + Byte;
  }
}

// What keeps a tree pugixml read from being a document, in a user's
// words; "" when nothing does. Checked in the order of the text: one root
// element, nothing but blanks, comments and processing instructions outside
// it, a DOCTYPE only before it, each attribute once, and text, attribute
// values and references as above.
std::string Misfits(const pugi::xml_document& Tree, const TPlaces& Places) {
  bool RootSeen = false;
  std::vector<std::pair<std::string_view, size_t>> Names;
  for (pugi::xml_node N = Tree.first_child(); N;) {
    const bool Outside = N.parent() == Tree;
    const auto At = static_cast<size_t>(N.offset_debug());
    switch (N.type()) {
      case pugi::node_element: {
        if (Outside && RootSeen) return "two root elements, the second at byte " + std::to_string(Places.Start(N));
        RootSeen = RootSeen || Outside;
        Names.clear();
        // Names and values lie in pugixml's copy of the text as in the
        // text, from the element's name on.
        for (const pugi::xml_attribute& A : N.attributes()) {
          const std::string Fault = Faults(A.value(), At + static_cast<size_t>(A.value() - N.name()), true);
          if (!Fault.empty()) return Fault;
          Names.emplace_back(A.name(), At + static_cast<size_t>(A.name() - N.name()));
        }
        std::sort(Names.begin(), Names.end());
        for (size_t I = 1; I < Names.size(); ++I)
          if (Names[I].first == Names[I - 1].first)
            return "attribute " + std::string(Names[I].first) + " given twice at byte " + std::to_string(Names[I].second);
        break;
      }
      case pugi::node_pcdata:
        if (Outside) {
          const std::string Fault = Places.NonBlank(Places.Start(N), Places.End(N));
          if (!Fault.empty()) return Fault;
        } else {
          const std::string Fault = Faults(N.value(), At, false);
          if (!Fault.empty()) return Fault;
        }
        break;
      case pugi::node_cdata:
        if (Outside) return "CDATA outside the root element at byte " + std::to_string(Places.Start(N));
        break;
      case pugi::node_doctype:
        if (RootSeen) return "DOCTYPE after the root element at byte " + std::to_string(Places.Start(N));
        break;
      default: break;
    }
    if (N.first_child()) {
      N = N.first_child();
      continue;
    }
    while (N && !N.next_sibling()) {
      N = N.parent();
      if (N == Tree) N = pugi::xml_node();
    }
    if (N) N = N.next_sibling();
  }
  if (!RootSeen) return "no element";
  // After the last node, which pugixml ends at a '<' that starts no markup
  // at the very end of the text, nothing but blanks.
  return Places.NonBlank(Places.End(Tree.last_child()), UINT32_MAX);
}
// Text made safe for an element's content: the characters XML gives a
// meaning escaped, bytes that are no UTF-8 as U+FFFD.
std::string Escaped(const std::string& Text) {
  std::string Out;
  const auto* P = reinterpret_cast<const unsigned char*>(Text.data());
  const unsigned char* End = P + Text.size();
  while (P < End) {
    const size_t N = Utf8Length(P, End);
    if (N == 0) {
      Out += "\xEF\xBF\xBD";
      ++P;
      continue;
    }
    switch (*P) {
      case '&': Out += "&amp;"; break;
      case '<': Out += "&lt;"; break;
      case '>': Out += "&gt;"; break;
      default: Out.append(reinterpret_cast<const char*>(P), N);
    }
    P += N;
  }
  return Out;
}

// The UTF-8 bytes of code point C.
std::string Utf8Of(uint32_t C) {
  std::string S;
  if (C < 0x80) {
    S += static_cast<char>(C);
  } else if (C < 0x800) {
    S += static_cast<char>(0xC0 | (C >> 6));
    S += static_cast<char>(0x80 | (C & 0x3F));
  } else if (C < 0x10000) {
    S += static_cast<char>(0xE0 | (C >> 12));
    S += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    S += static_cast<char>(0x80 | (C & 0x3F));
  } else {
    S += static_cast<char>(0xF0 | (C >> 18));
    S += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
    S += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    S += static_cast<char>(0x80 | (C & 0x3F));
  }
  return S;
}

// One change of the text: bytes [From, To) become Bytes.
struct TEdit {
  uint32_t From, To;
  std::string Bytes;
};

}  // namespace

bool TIxml::Parse(const std::vector<unsigned char>& Text, std::string& Why) {
  if (static_cast<int64_t>(Text.size()) > kMaxBytes) {
    *this = TIxml();
    Why = "larger than 4 MiB";
    return false;
  }
  return Parse(std::vector<unsigned char>(Text), Why);
}

bool TIxml::Parse(std::vector<unsigned char>&& Text, std::string& Why) {
  *this = TIxml();
  if (static_cast<int64_t>(Text.size()) > kMaxBytes) {
    Why = "larger than 4 MiB";
    return false;
  }
  size_t Size = Text.size();
  while (Size > 0 && Text[Size - 1] == 0) --Size;
  Text.resize(Size);
  for (size_t I = 0; I < Size;) {
    const size_t N = Utf8Length(Text.data() + I, Text.data() + Size);
    if (N == 0) {
      Why = "not well-formed XML (a byte that is no UTF-8 text at byte " + std::to_string(I) + ")";
      return false;
    }
    I += N;
  }
  const std::string_view View(reinterpret_cast<const char*>(Text.data()), Size);
  const TPlaces Places(View);
  TIxml Doc;
  {
    // The budget covers pugixml's copy of the text, which it cuts into
    // names and values in place, and the tree.
    TBudgetScope Budget(kMaxTreeBytes);
    pugi::xml_document Tree;
    const pugi::xml_parse_result R = Tree.load_buffer(Text.data(), Size, kParseOptions, pugi::encoding_utf8);
    // Too deep already in what was read counts first, as a reader that goes
    // through the text finds it first.
    if (Depth(Tree, kMaxDepth) > kMaxDepth) {
      Why = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    if (R.status == pugi::status_out_of_memory) {
      if (!Budget.Spent()) throw std::bad_alloc();
      Why = "holds too many elements";
      return false;
    }
    const std::string Wrong = R ? Misfits(Tree, Places) : Refusal(R, Tree, View, Places);
    if (!Wrong.empty()) {
      Why = "not well-formed XML (" + Wrong + ")";
      return false;
    }

    // The parts, by where they lie: the root's elements, the first track
    // list's, each track's; of several with one name, the first.
    auto Element = [&](const pugi::xml_node& E) {
      TElement Into;
      if (!E) return Into;
      Into.Found = true;
      Into.Whole.From = Places.Start(E);
      Into.Content.From = Places.StartTagEnd(E, Into.Empty);
      Into.Whole.To = Places.End(E, &Into.Content.To);
      // The blanks in front: the text since the markup before, when it is
      // all blanks (no CDATA section, no reference).
      Into.IndentFrom = Into.Whole.From;
      for (pugi::xml_node B = E.previous_sibling(); B; B = B.previous_sibling()) {
        if (B.type() == pugi::node_cdata || (B.type() == pugi::node_pcdata && !IsBlank(B.value()))) {
          Into.IndentFrom = Into.Whole.From;
          break;
        }
        if (B.type() != pugi::node_pcdata) break;
        Into.IndentFrom = Places.Start(B);
      }
      Into.LastChildEnd = Into.Content.From;
      for (pugi::xml_node C = E.last_child(); C; C = C.previous_sibling())
        if (C.type() == pugi::node_element) {
          Into.LastChildEnd = Places.End(C);
          break;
        }
      return Into;
    };
    const pugi::xml_node Root = Tree.document_element();
    const pugi::xml_node List = Root.child("TRACK_LIST");
    Doc.FFileName = Element(Root.child("CURRENT_FILENAME"));
    Doc.FFileUid = Element(Root.child("FILE_UID"));
    Doc.FList = Element(List);
    Doc.FCount = Element(List.child("TRACK_COUNT"));
    for (const pugi::xml_node& T : List.children("TRACK")) {
      if (Doc.FTracks.size() >= kMaxTracks) {
        Why = "more than " + std::to_string(kMaxTracks) + " tracks";
        return false;
      }
      Doc.FTracks.push_back({Element(T), Element(T.child("CHANNEL_INDEX")), Element(T.child("INTERLEAVE_INDEX")),
                             Element(T.child("NAME"))});
    }
  }
  Doc.FText = std::move(Text);
  Doc.FRead = true;
  *this = std::move(Doc);
  return true;
}

std::string TIxml::Decoded(const TElement& E) const {
  // The element's first run of text, as a reader takes it: references
  // replaced, CDATA sections as they are, up to the first other markup.
  std::string Out;
  const auto* P = FText.data() + E.Content.From;
  const auto* End = FText.data() + E.Content.To;
  while (P < End) {
    if (*P == '<') {
      if (End - P >= 9 && std::memcmp(P, "<![CDATA[", 9) == 0) {
        constexpr std::string_view kCdataEnd = "]]>";
        const auto* Close = std::search(P + 9, End, kCdataEnd.begin(), kCdataEnd.end());
        Out.append(reinterpret_cast<const char*>(P + 9), static_cast<size_t>(Close - P - 9));
        P = std::min(Close + 3, End);
        continue;
      }
      break;
    }
    if (*P != '&') {
      Out += static_cast<char>(*P++);
      continue;
    }
    const auto* Semi = std::find(P, End, ';');
    const std::string Ref(reinterpret_cast<const char*>(P), static_cast<size_t>(Semi - P));
    if (Ref == "&amp") Out += '&';
    else if (Ref == "&lt") Out += '<';
    else if (Ref == "&gt") Out += '>';
    else if (Ref == "&quot") Out += '"';
    else if (Ref == "&apos") Out += '\'';
    else if (Ref.size() > 2 && Ref[1] == '#')
      Out += Utf8Of(static_cast<uint32_t>(Ref[2] == 'x' ? std::stoul(Ref.substr(3), nullptr, 16) : std::stoul(Ref.substr(2))));
    P = std::min(Semi + 1, End);
  }
  return Out;
}

int64_t TIxml::PlaceOf(const TTrack& T) const {
  // The number in an index element, 0 when there is none.
  const TElement& E = T.InterleaveIndex.Found ? T.InterleaveIndex : T.ChannelIndex;
  if (!E.Found) return 0;
  const std::string Text = Decoded(E);
  const size_t First = Text.find_first_not_of(" \t\r\n");
  if (First == std::string::npos) return 0;
  int64_t V = 0;
  size_t I = First;
  for (; I < Text.size() && Text[I] >= '0' && Text[I] <= '9' && V < 1000000; ++I) V = V * 10 + (Text[I] - '0');
  if (I == First || Text.find_first_not_of(" \t\r\n", I) != std::string::npos) return 0;
  return V;
}

const TIxml::TTrack* TIxml::FindTrack(int64_t Channel) const {
  for (const TTrack& T : FTracks)
    if (PlaceOf(T) == Channel + 1) return &T;
  return nullptr;
}

std::string TIxml::TrackName(int64_t Channel) const {
  const TTrack* T = FRead ? FindTrack(Channel) : nullptr;
  return T != nullptr && T->Name.Found ? Decoded(T->Name) : std::string();
}

std::string TIxml::FileUid() const { return FFileUid.Found ? Decoded(FFileUid) : std::string(); }

std::vector<unsigned char> TIxml::ForChannel(int64_t Channel, const std::string& FileName,
                                             const std::string& FileUid) const {
  if (!FRead) return {};
  std::vector<TEdit> Edits;
  // An element's text set to Value: its content replaced, or, for "<X/>",
  // the whole element written out.
  auto Set = [&](const TElement& E, const char* Name, const std::string& Value) {
    if (E.Empty)
      Edits.push_back({E.Whole.From, E.Whole.To, "<" + std::string(Name) + ">" + Value + "</" + Name + ">"});
    else
      Edits.push_back({E.Content.From, E.Content.To, Value});
  };
  if (FFileName.Found && !FileName.empty()) Set(FFileName, "CURRENT_FILENAME", Escaped(FileName));
  if (FFileUid.Found && !FileUid.empty()) Set(FFileUid, "FILE_UID", Escaped(FileUid));
  if (FList.Found) {
    const std::string One = "1";
    const std::string Count = "<TRACK_COUNT>1</TRACK_COUNT>";
    const TTrack* Keep = FindTrack(Channel);
    // The kept track, with both indexes 1; a new one where there is none.
    std::string NewTrack;
    if (Keep != nullptr && Keep->Element.Empty) {
      NewTrack = "<TRACK><CHANNEL_INDEX>1</CHANNEL_INDEX><INTERLEAVE_INDEX>1</INTERLEAVE_INDEX></TRACK>";
      Edits.push_back({Keep->Element.Whole.From, Keep->Element.Whole.To, NewTrack});
    } else if (Keep != nullptr) {
      if (Keep->ChannelIndex.Found)
        Set(Keep->ChannelIndex, "CHANNEL_INDEX", One);
      else
        Edits.push_back({Keep->Element.Content.From, Keep->Element.Content.From, "<CHANNEL_INDEX>1</CHANNEL_INDEX>"});
      if (Keep->InterleaveIndex.Found)
        Set(Keep->InterleaveIndex, "INTERLEAVE_INDEX", One);
      else
        Edits.push_back({Keep->Element.LastChildEnd, Keep->Element.LastChildEnd, "<INTERLEAVE_INDEX>1</INTERLEAVE_INDEX>"});
    } else {
      NewTrack = "<TRACK><CHANNEL_INDEX>1</CHANNEL_INDEX><INTERLEAVE_INDEX>1</INTERLEAVE_INDEX></TRACK>";
    }
    if (FList.Empty) {
      Edits.push_back({FList.Whole.From, FList.Whole.To, "<TRACK_LIST>" + Count + NewTrack + "</TRACK_LIST>"});
    } else {
      if (FCount.Found)
        Set(FCount, "TRACK_COUNT", One);
      else
        Edits.push_back({FList.Content.From, FList.Content.From, Count});
      for (const TTrack& T : FTracks)
        if (&T != Keep) Edits.push_back({T.Element.IndentFrom, T.Element.Whole.To, ""});
      if (Keep == nullptr) {
        // After the list's last element, as one more of them.
        uint32_t After = FList.LastChildEnd;
        for (auto T = FTracks.rbegin(); T != FTracks.rend(); ++T)
          if (T->Element.Whole.To == After) After = T->Element.IndentFrom;
        Edits.push_back({After, After, NewTrack});
      }
    }
  }
  // By place; what is put in at a place comes before what is removed from it.
  std::stable_sort(Edits.begin(), Edits.end(),
                   [](const TEdit& A, const TEdit& B) { return A.From != B.From ? A.From < B.From : A.To < B.To; });
  std::vector<unsigned char> Out;
  uint32_t At = 0;
  for (const TEdit& E : Edits) {
    if (E.From < At) continue;  // inside a part already replaced
    Out.insert(Out.end(), FText.begin() + At, FText.begin() + E.From);
    Out.insert(Out.end(), E.Bytes.begin(), E.Bytes.end());
    At = E.To;
  }
  Out.insert(Out.end(), FText.begin() + At, FText.end());
  return Out;
}

std::string DerivedFileUid(const std::string& Like, const std::string& Seed) {
  // FNV-1a over the seed, then a 64-bit mixing generator for the letters.
  uint64_t State = 0xcbf29ce484222325ULL;
  for (const char C : Seed) State = (State ^ static_cast<unsigned char>(C)) * 0x100000001b3ULL;
  auto Next = [&State] {
    uint64_t Z = (State += 0x9e3779b97f4a7c15ULL);
    Z = (Z ^ (Z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    Z = (Z ^ (Z >> 27)) * 0x94d049bb133111ebULL;
    return Z ^ (Z >> 31);
  };
  std::string Uid = Like;
  for (char& C : Uid) {
    if (C >= '0' && C <= '9') C = static_cast<char>('0' + Next() % 10);
    else if (C >= 'A' && C <= 'Z') C = static_cast<char>('A' + Next() % 26);
    else if (C >= 'a' && C <= 'z') C = static_cast<char>('a' + Next() % 26);
  }
  return Uid;
}
