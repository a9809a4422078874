// SPDX-License-Identifier: Apache-2.0
#include "Ixml.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// A WAVE file has at most this many channels: a document with more tracks
// describes no file.
constexpr size_t kMaxTracks = 65535;

bool IsBlank(unsigned char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

// The length of the UTF-8 sequence at P (below End) that XML allows, 0 when
// there is none.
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

struct TNotWellFormed {
  std::string What;
};

// The one pass over a document: checks that it is well-formed and tells
// each element to the caller as it closes.
class TScanner {
 public:
  struct TOpen {
    uint32_t Start;         // '<'
    uint32_t NameFrom, NameTo;
    uint32_t ContentFrom;   // after '>'
    uint32_t IndentFrom;    // start of the blanks in front of it
    uint32_t LastChildEnd;  // end of its last child element (ContentFrom when none)
  };

  TScanner(const unsigned char* Text, size_t Size) : FText(Text), FSize(Size) {}

  std::string_view Name(const TOpen& E) const {
    return {reinterpret_cast<const char*>(FText + E.NameFrom), E.NameTo - E.NameFrom};
  }

  // Calls Closed(Path, Element, Empty, End) for every element as it ends,
  // Path being the open elements around it (outermost first).
  template <class F>
  void Run(F&& Closed) {
    for (size_t I = 0; I < FSize;) {
      const size_t N = Utf8Length(FText + I, FText + FSize);
      if (N == 0) Fail("a byte that is no UTF-8 text at byte " + std::to_string(I));
      I += N;
    }
    FPos = 0;
    bool RootSeen = false;
    uint32_t TextFrom = 0;  // where the text before the next markup starts
    bool TextBlank = true;
    while (FPos < FSize) {
      const unsigned char C = FText[FPos];
      if (C != '<') {
        if (FOpen.empty() && !IsBlank(C)) Fail("text outside the root element at byte " + std::to_string(FPos));
        if (C == '&') Reference();
        if (C == '>' && FPos >= 2 && FText[FPos - 1] == ']' && FText[FPos - 2] == ']')
          Fail("\"]]>\" in text at byte " + std::to_string(FPos - 2));
        if (!IsBlank(C)) TextBlank = false;
        ++FPos;
        continue;
      }
      const uint32_t MarkupAt = static_cast<uint32_t>(FPos);
      const uint32_t IndentFrom = TextBlank ? TextFrom : MarkupAt;
      if (Starts("<!--")) {
        Skip(4, "-->", "comment");
      } else if (Starts("<![CDATA[")) {
        if (FOpen.empty()) Fail("CDATA outside the root element at byte " + std::to_string(FPos));
        Skip(9, "]]>", "CDATA section");
        TextBlank = false;
        continue;
      } else if (Starts("<?")) {
        Skip(2, "?>", "processing instruction");
      } else if (Starts("<!DOCTYPE")) {
        if (RootSeen || !FOpen.empty()) Fail("DOCTYPE after the root element at byte " + std::to_string(FPos));
        Doctype();
      } else if (Starts("</")) {
        CloseTag(Closed);
      } else {
        if (FOpen.empty() && RootSeen) Fail("two root elements, the second at byte " + std::to_string(FPos));
        RootSeen = true;
        const bool Empty = StartTag(IndentFrom);
        if (Empty) {
          TOpen E = FOpen.back();
          FOpen.pop_back();
          E.ContentFrom = E.LastChildEnd = static_cast<uint32_t>(FPos);
          if (!FOpen.empty()) FOpen.back().LastChildEnd = static_cast<uint32_t>(FPos);
          Closed(FOpen, E, true, static_cast<uint32_t>(FPos), static_cast<uint32_t>(FPos));
        }
      }
      TextFrom = static_cast<uint32_t>(FPos);
      TextBlank = true;
    }
    if (!FOpen.empty()) Fail("element <" + std::string(Name(FOpen.back())) + "> not closed");
    if (!RootSeen) Fail("no element");
  }

 private:
  [[noreturn]] void Fail(const std::string& What) { throw TNotWellFormed{What}; }

  bool Starts(std::string_view S) const {
    return FSize - FPos >= S.size() && std::memcmp(FText + FPos, S.data(), S.size()) == 0;
  }

  // Past the end mark of a construct that starts Skip bytes before.
  void Skip(size_t Head, std::string_view End, const char* What) {
    const size_t From = FPos;
    FPos += Head;
    for (; FPos < FSize; ++FPos)
      if (Starts(End)) {
        FPos += End.size();
        return;
      }
    Fail(std::string(What) + " not closed, from byte " + std::to_string(From));
  }

  // "<!DOCTYPE ...>", its internal subset in brackets included. Entities it
  // declares are not expanded: a reference to one is refused below.
  void Doctype() {
    const size_t From = FPos;
    int Brackets = 0;
    unsigned char Quote = 0;
    for (FPos += 9; FPos < FSize; ++FPos) {
      const unsigned char C = FText[FPos];
      if (Quote != 0) {
        if (C == Quote) Quote = 0;
      } else if (C == '"' || C == '\'') {
        Quote = C;
      } else if (C == '[') {
        ++Brackets;
      } else if (C == ']') {
        --Brackets;
      } else if (C == '>' && Brackets <= 0) {
        ++FPos;
        return;
      }
    }
    Fail("DOCTYPE not closed, from byte " + std::to_string(From));
  }

  // "&amp;", "&lt;", "&gt;", "&quot;", "&apos;" or a character reference;
  // leaves FPos on its ';'.
  void Reference() {
    const size_t From = FPos;
    size_t End = FPos + 1;
    while (End < FSize && End - From < 64 && FText[End] != ';' && FText[End] != '<' && !IsBlank(FText[End])) ++End;
    const std::string Ref(reinterpret_cast<const char*>(FText + From), std::min(End + 1, FSize) - From);
    bool Ok = End < FSize && FText[End] == ';';
    if (Ok && Ref.size() > 3 && Ref[1] == '#') {
      const bool Hex = Ref[2] == 'x';
      uint32_t Code = 0;
      size_t Digits = 0;
      for (size_t I = Hex ? 3 : 2; I + 1 < Ref.size() && Ok; ++I, ++Digits) {
        const char D = Ref[I];
        const int V = D >= '0' && D <= '9'                ? D - '0'
                      : Hex && D >= 'a' && D <= 'f'       ? D - 'a' + 10
                      : Hex && D >= 'A' && D <= 'F'       ? D - 'A' + 10
                                                          : -1;
        Ok = V >= 0 && Code <= 0x10FFFF;
        Code = Code * (Hex ? 16 : 10) + static_cast<uint32_t>(std::max(V, 0));
      }
      Ok = Ok && Digits > 0 && (Code == 0x9 || Code == 0xA || Code == 0xD || (Code >= 0x20 && Code <= 0xD7FF) ||
                                (Code >= 0xE000 && Code <= 0xFFFD) || (Code >= 0x10000 && Code <= 0x10FFFF));
    } else if (Ok) {
      Ok = Ref == "&amp;" || Ref == "&lt;" || Ref == "&gt;" || Ref == "&quot;" || Ref == "&apos;";
    }
    if (!Ok) Fail("unresolved reference " + Ref + " at byte " + std::to_string(From));
    FPos = End;
  }

  uint32_t NameEnd(size_t From) const {
    size_t I = From;
    while (I < FSize && !IsBlank(FText[I]) && FText[I] != '>' && FText[I] != '/' && FText[I] != '=' &&
           FText[I] != '<')
      ++I;
    return static_cast<uint32_t>(I);
  }

  // "<name attr="value" ...>" or ".../>"; true for the latter.
  bool StartTag(uint32_t IndentFrom) {
    TOpen E{};
    E.Start = static_cast<uint32_t>(FPos);
    E.NameFrom = E.Start + 1;
    E.NameTo = NameEnd(E.NameFrom);
    E.IndentFrom = IndentFrom;
    if (E.NameTo == E.NameFrom) Fail("a tag without a name at byte " + std::to_string(FPos));
    if (FOpen.size() >= static_cast<size_t>(TIxml::kMaxDepth)) throw TNotWellFormed{"deep"};
    FPos = E.NameTo;
    std::vector<std::string_view> Attributes;
    for (;;) {
      const size_t Before = FPos;
      while (FPos < FSize && IsBlank(FText[FPos])) ++FPos;
      if (FPos >= FSize) Fail("tag not closed, from byte " + std::to_string(E.Start));
      if (FText[FPos] == '>' || Starts("/>")) {
        const bool Empty = FText[FPos] == '/';
        FPos += Empty ? 2 : 1;
        E.ContentFrom = E.LastChildEnd = static_cast<uint32_t>(FPos);
        FOpen.push_back(E);
        return Empty;
      }
      if (FPos == Before) Fail("no blank before an attribute at byte " + std::to_string(FPos));
      const uint32_t AttrTo = NameEnd(FPos);
      if (AttrTo == FPos) Fail("a bad attribute at byte " + std::to_string(FPos));
      const std::string_view Attr(reinterpret_cast<const char*>(FText + FPos), AttrTo - FPos);
      if (std::find(Attributes.begin(), Attributes.end(), Attr) != Attributes.end())
        Fail("attribute " + std::string(Attr) + " given twice at byte " + std::to_string(FPos));
      Attributes.push_back(Attr);
      FPos = AttrTo;
      while (FPos < FSize && IsBlank(FText[FPos])) ++FPos;
      if (FPos >= FSize || FText[FPos] != '=') Fail("an attribute without a value at byte " + std::to_string(FPos));
      ++FPos;
      while (FPos < FSize && IsBlank(FText[FPos])) ++FPos;
      if (FPos >= FSize || (FText[FPos] != '"' && FText[FPos] != '\''))
        Fail("an attribute value without quotes at byte " + std::to_string(FPos));
      const unsigned char Quote = FText[FPos++];
      for (; FPos < FSize && FText[FPos] != Quote; ++FPos) {
        if (FText[FPos] == '<') Fail("\"<\" in an attribute value at byte " + std::to_string(FPos));
        if (FText[FPos] == '&') Reference();
      }
      if (FPos >= FSize) Fail("tag not closed, from byte " + std::to_string(E.Start));
      ++FPos;
    }
  }

  template <class F>
  void CloseTag(F&& Closed) {
    const size_t At = FPos;
    const uint32_t NameTo = NameEnd(FPos + 2);
    const std::string_view Tag(reinterpret_cast<const char*>(FText + FPos + 2), NameTo - FPos - 2);
    if (FOpen.empty() || Tag != Name(FOpen.back()))
      Fail("</" + std::string(Tag) + "> does not close " +
           (FOpen.empty() ? std::string("any element") : "<" + std::string(Name(FOpen.back())) + ">") + " at byte " +
           std::to_string(At));
    FPos = NameTo;
    while (FPos < FSize && IsBlank(FText[FPos])) ++FPos;
    if (FPos >= FSize || FText[FPos] != '>') Fail("end tag not closed at byte " + std::to_string(At));
    ++FPos;
    TOpen E = FOpen.back();
    FOpen.pop_back();
    if (!FOpen.empty()) FOpen.back().LastChildEnd = static_cast<uint32_t>(FPos);
    Closed(FOpen, E, false, static_cast<uint32_t>(At), static_cast<uint32_t>(FPos));
  }

  const unsigned char* FText;
  size_t FSize;
  size_t FPos = 0;
  std::vector<TOpen> FOpen;
};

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
  *this = TIxml();
  if (static_cast<int64_t>(Text.size()) > kMaxBytes) {
    Why = "larger than 4 MiB";
    return false;
  }
  size_t Size = Text.size();
  while (Size > 0 && Text[Size - 1] == 0) --Size;
  TIxml Doc;
  try {
    TScanner Scanner(Text.data(), Size);
    // Parts of the document by where they lie: the root's elements, the
    // track list's, a track's.
    auto Keep = [](TElement& Into, const TScanner::TOpen& E, bool Empty, uint32_t ContentTo, uint32_t End) {
      if (Into.Found) return;
      Into.Found = true;
      Into.Empty = Empty;
      Into.Whole = {E.Start, End};
      Into.Content = {E.ContentFrom, Empty ? E.ContentFrom : ContentTo};
      Into.IndentFrom = E.IndentFrom;
      Into.LastChildEnd = E.LastChildEnd;
    };
    TTrack Current;
    // The first track list, known by where its start tag lies.
    uint32_t ListStart = UINT32_MAX;
    auto IsList = [&](const TScanner::TOpen& E) {
      if (Scanner.Name(E) != "TRACK_LIST") return false;
      if (ListStart == UINT32_MAX) ListStart = E.Start;
      return E.Start == ListStart;
    };
    auto Closed = [&](const std::vector<TScanner::TOpen>& Path, const TScanner::TOpen& E, bool Empty,
                      uint32_t ContentTo, uint32_t End) {
      if (Empty) End = ContentTo;
      const std::string_view Name = Scanner.Name(E);
      const size_t Depth = Path.size();
      const bool InList = Depth == 2 && IsList(Path[1]);
      if (Depth == 1) {
        if (Name == "CURRENT_FILENAME") Keep(Doc.FFileName, E, Empty, ContentTo, End);
        if (Name == "FILE_UID") Keep(Doc.FFileUid, E, Empty, ContentTo, End);
        if (IsList(E)) Keep(Doc.FList, E, Empty, ContentTo, End);
      } else if (InList && Name == "TRACK_COUNT") {
        Keep(Doc.FCount, E, Empty, ContentTo, End);
      } else if (InList && Name == "TRACK") {
        Keep(Current.Element, E, Empty, ContentTo, End);
        if (Doc.FTracks.size() >= kMaxTracks) throw TNotWellFormed{"tracks"};
        Doc.FTracks.push_back(Current);
        Current = TTrack();
      } else if (Depth == 3 && Scanner.Name(Path[2]) == "TRACK" && IsList(Path[1])) {
        if (Name == "CHANNEL_INDEX") Keep(Current.ChannelIndex, E, Empty, ContentTo, End);
        if (Name == "INTERLEAVE_INDEX") Keep(Current.InterleaveIndex, E, Empty, ContentTo, End);
        if (Name == "NAME") Keep(Current.Name, E, Empty, ContentTo, End);
      }
    };
    Scanner.Run(Closed);
  } catch (const TNotWellFormed& E) {
    Why = E.What == "deep"     ? "nested deeper than " + std::to_string(kMaxDepth) + " levels"
          : E.What == "tracks" ? "more than " + std::to_string(kMaxTracks) + " tracks"
                               : "not well-formed XML (" + E.What + ")";
    return false;
  }
  Doc.FText.assign(Text.begin(), Text.begin() + static_cast<long>(Size));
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
        const auto* Close = std::search(P + 9, End, "]]>", "]]>" + 3);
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
