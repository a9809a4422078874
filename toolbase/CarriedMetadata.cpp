// SPDX-License-Identifier: Apache-2.0
#include "CarriedMetadata.h"

#include <cstring>

#include "WaveLayout.h"

using namespace wavelayout;

namespace {

// Compares exactly the four id bytes; neither side needs a terminator.
bool Is(const TMetaChunk& C, const char* Id) { return std::memcmp(C.Id, Id, 4) == 0; }

// A chunk id as a note shows it: trailing blanks dropped, bytes that are
// no printable ASCII as "?".
std::string IdText(const char* Id) {
  std::string S;
  for (int I = 0; I < 4; ++I) {
    const auto B = static_cast<unsigned char>(Id[I]);
    S += B >= 0x20 && B <= 0x7E ? static_cast<char>(B) : '?';
  }
  while (!S.empty() && S.back() == ' ') S.pop_back();
  return S;
}

// Wrapping both the list and Id in ", " and "," matches only whole entries. For example, List
// "bext, iXML" becomes ", bext, iXML,", which contains ", bext," but not ", ext,". So a duplicate
// is skipped and a prefix is not mistaken for one.
void AddId(std::string& List, const std::string& Id) {
  if ((", " + List + ",").find(", " + Id + ",") != std::string::npos) return;
  List += (List.empty() ? "" : ", ") + Id;
}

// The kinds in Kinds (TMetaKind bits), named in the order users meet them.
std::string KindList(unsigned Kinds, std::initializer_list<std::pair<unsigned, const char*>> Order) {
  std::string List;
  for (const auto& [Bit, Name] : Order)
    if (Kinds & Bit) AddId(List, Name);
  return List;
}

// What a bext gains: a line of coding history of about this many bytes.
constexpr int64_t kHistoryLineRoom = 128;

}  // namespace

// Without Keep, FChoices stays empty. ForOutput and Notes return before they read it, and
// TrackNames never does.
TCarriedMetadata::TCarriedMetadata(TWaveIO& Input, const TMetadataPolicy& Policy, std::string Program, bool Keep)
    : FInput(Input), FPolicy(Policy), FProgram(std::move(Program)), FKeep(Keep) {
  if (!FKeep) return;
  // One choice is pushed per recorded chunk, so FChoices[I] always matches Header().Meta[I]. Only
  // the first whole iXML gets FirstIxml.
  bool IxmlSeen = false;
  for (const TMetaChunk& C : FInput.Header().Meta) {
    const bool FirstIxml = C.Whole && Is(C, kIxmlId) && !IxmlSeen;
    if (FirstIxml) IxmlSeen = true;
    FChoices.push_back(Choose(C, FirstIxml));
  }
  // Chunks made for each output and written after its samples are held
  // until then, once per output: past the limit of what a file carries,
  // they are left out of every output rather than some.
  if (FPolicy.OneTrackEach) {
    // Held adds, per held chunk, its size plus room for a history line. Multiplying by the channel
    // count gives the total held for all outputs at once. As the tests show, a 70 kB iXML fits for
    // 10 channels but not for 1000.
    int64_t Held = 0;
    const std::vector<TMetaChunk>& Meta = FInput.Header().Meta;
    for (size_t I = 0; I < Meta.size(); ++I)
      if (Meta[I].AfterData && (FChoices[I] == TChoice::Bext || FChoices[I] == TChoice::Ixml))
        Held += Meta[I].Size + kHistoryLineRoom;
    if (Held * FInput.Format().Channels > kMaxMetaBytes)
      for (size_t I = 0; I < Meta.size(); ++I)
        if (Meta[I].AfterData && (FChoices[I] == TChoice::Bext || FChoices[I] == TChoice::Ixml))
          FChoices[I] = TChoice::TooLargeToHold;
  }
}

TCarriedMetadata::~TCarriedMetadata() = default;

// The order of the checks decides the reason. A cut-short chunk is refused before anything else. A
// bext is judged under either policy. iXML and the ADM chunks are only set apart when each output
// holds one track; otherwise they are copied as they are. The first iXML is parsed here, so a
// failing read can throw out of the constructor.
TCarriedMetadata::TChoice TCarriedMetadata::Choose(const TMetaChunk& C, bool FirstIxml) {
  if (!C.Whole) return TChoice::CutShort;
  if (Is(C, kListId) && C.Size < kListTypeSize) return TChoice::ListShort;
  if (Is(C, kBextId)) {
    if (C.Size < bext::kFixedSize) return TChoice::BextShort;
    if (C.Size > bext::kMaxSize) return TChoice::BextLarge;
    return TChoice::Bext;
  }
  if (!FPolicy.OneTrackEach) return TChoice::Copy;
  if (Is(C, kIxmlId)) {
    if (!FirstIxml) return TChoice::IxmlAgain;
    return Ixml() != nullptr ? TChoice::Ixml : TChoice::IxmlUnusable;
  }
  if (Is(C, kChnaId) || Is(C, kAxmlId)) return TChoice::Adm;
  return TChoice::Copy;
}

// Reads the whole payload into memory. A short read throws TWaveError.
std::vector<unsigned char> TCarriedMetadata::ReadChunk(const TMetaChunk& C) {
  std::vector<unsigned char> Bytes(static_cast<size_t>(C.Size));
  if (!FInput.Bytes().ReadAt(C.DataOffset(), Bytes.data(), C.Size))
    throw TWaveError("unable to read wave file chunk", "cut short inside its chunks");
  return Bytes;
}

// FIxmlRead makes this a one-time attempt, cached even when it fails. Only the first whole iXML is
// tried, because of the break below. An oversized chunk gets its reason set without being read.
// Otherwise FIxmlWhy is handed to Parse, and FIxml is set only when Parse returns true.
const TIxml* TCarriedMetadata::Ixml() {
  if (FIxmlRead) return FIxml.get();
  FIxmlRead = true;
  for (const TMetaChunk& C : FInput.Header().Meta) {
    if (!C.Whole || !Is(C, kIxmlId)) continue;
    auto Doc = std::make_unique<TIxml>();
    if (C.Size > TIxml::kMaxBytes)
      FIxmlWhy = "larger than 4 MiB";
    else if (Doc->Parse(ReadChunk(C), FIxmlWhy))
      FIxml = std::move(Doc);
    break;
  }
  return FIxml.get();
}

// Each chunk whose choice is Copy, Bext or Ixml yields one TCarriedChunk. A copied chunk keeps
// From at its input offset. A chunk built for the output gets From = -1 and its size from Bytes.
TOutputMetadata TCarriedMetadata::ForOutput(const TWaveFormat& Format, int64_t Channel,
                                            const std::string& OutputName) {
  TOutputMetadata Out;
  if (!FKeep) return Out;
  Out.Source = &FInput.Bytes();
  Out.Fact = NeedsFact(Format);
  const std::vector<TMetaChunk>& Meta = FInput.Header().Meta;
  for (size_t I = 0; I < Meta.size(); ++I) {
    const TMetaChunk& M = Meta[I];
    TCarriedChunk C;
    std::memcpy(C.Id, M.Id, 4);
    C.AfterData = M.AfterData;
    C.From = M.DataOffset();
    C.Size = M.Size;
    switch (FChoices[I]) {
      case TChoice::Copy:
        break;
      case TChoice::Bext: {
        // Streamed from the input when written: only the fixed part and the
        // new line are held, however long the history.
        auto Found = FHistories.find(I);
        // The end of the coding history is searched once per bext index, and FHistories reuses it
        // for every later output.
        if (Found == FHistories.end()) {
          bext::THistoryEnd History;
          if (!bext::FindHistoryEnd(FInput.Bytes(), M.DataOffset(), M.Size, History))
            throw TWaveError("unable to read wave file chunk", "cut short inside its chunks");
          Found = FHistories.emplace(I, History).first;
        }
        if (!bext::RewriteCarried(FInput.Bytes(), M.DataOffset(), Found->second, FPolicy.AudioChanged,
                                  bext::CodingHistoryLine(Format, FProgram), C))
          throw TWaveError("unable to read wave file chunk", "cut short inside its chunks");
        // The chunk is pushed as RewriteCarried left it, and the size step at the end of the loop
        // is skipped.
        Out.Chunks.push_back(std::move(C));
        continue;
      }
      case TChoice::Ixml:
        // When the output holds all channels, the break leaves From at the input offset, so the
        // iXML is copied unchanged.
        if (Channel < 0) break;
        {
          // A track is a file of its own: its name, and an identifier drawn
          // from the take's, the track and the file's name, so that every
          // output differs and the same run gives the same identifiers.
          const std::string File = OutputName.substr(OutputName.rfind('/') + 1);
          // FIxml is non-null here because Choose returns Ixml only when Ixml() gave a document.
          const std::string Uid = FIxml->FileUid();
          // An empty take identifier stays empty. Otherwise the seed is, for example,
          // "U\n0\na.wav", so each channel and file name gives a different result.
          const std::string NewUid =
              Uid.empty() ? "" : DerivedFileUid(Uid, Uid + '\n' + std::to_string(Channel) + '\n' + File);
          C.Bytes = FIxml->ForChannel(Channel, File, NewUid);
        }
        C.From = -1;
        break;
      default:
        continue;  // left out
    }
    // A chunk built for the output takes its size from the bytes just made.
    if (C.From < 0) C.Size = static_cast<int64_t>(C.Bytes.size());
    Out.Chunks.push_back(std::move(C));
  }
  return Out;
}

// Names from the iXML come first. The bext description only fills slots that are still empty and
// whose channel is in range. Only the first whole bext of at least the fixed size is used. A
// failed read of its description stops the bext step and keeps the iXML names. This works without
// Keep.
std::vector<std::string> TCarriedMetadata::TrackNames() {
  std::vector<std::string> Names(FInput.Format().Channels);
  if (const TIxml* Doc = Ixml())
    for (size_t C = 0; C < Names.size(); ++C) Names[C] = Doc->TrackName(static_cast<int64_t>(C));
  for (const TMetaChunk& M : FInput.Header().Meta) {
    if (!Is(M, kBextId) || !M.Whole || M.Size < bext::kFixedSize) continue;
    unsigned char Description[bext::kDescriptionSize];
    if (!FInput.Bytes().ReadAt(M.DataOffset(), Description, bext::kDescriptionSize)) break;
    for (const auto& [C, Name] : bext::TrackNames(Description, sizeof Description))
      if (C < static_cast<int64_t>(Names.size()) && Names[static_cast<size_t>(C)].empty())
        Names[static_cast<size_t>(C)] = Name;
    break;
  }
  return Names;
}

// Without Keep, the notes come from the header's kind bits alone. The iXML reason appears only if
// something, such as TrackNames, already tried to read it.
std::vector<std::string> TCarriedMetadata::Notes() {
  std::vector<std::string> Notes;
  const TWaveHeader& H = FInput.Header();
  if (!FKeep) {
    const std::string Kinds =
        KindList(H.MetaKinds, {{kMetaBext, "bext"}, {kMetaIxml, "iXML"}, {kMetaCue, "cue"}, {kMetaAxml, "axml"}});
    if (!Kinds.empty()) Notes.push_back(Kinds + " not carried over (try --keep-metadata)");
    if (FIxmlRead && FIxml == nullptr && !FIxmlWhy.empty())
      Notes.push_back("iXML not read for track names: " + FIxmlWhy);
    return Notes;
  }
  // MetaLeftOut counts the chunks the header codec did not record at all.
  if (H.MetaLeftOut > 0)
    Notes.push_back(std::to_string(H.MetaLeftOut) + (H.MetaLeftOut == 1 ? " chunk" : " chunks") +
                    " not carried over: more than 1000 chunks or 64 MiB in all");
  std::string CutShort, TooLarge;
  // The array is indexed by choice, sized by Count and zero-initialized. Most reasons give one
  // note however many chunks share them.
  bool Seen[static_cast<int>(TChoice::Count)] = {};
  for (size_t I = 0; I < FChoices.size(); ++I) {
    // Cut-short and too-large chunks are named one by one, with duplicate ids merged by AddId.
    const std::string Id = IdText(H.Meta[I].Id);
    if (FChoices[I] == TChoice::CutShort) AddId(CutShort, Id);
    if (FChoices[I] == TChoice::TooLargeToHold) AddId(TooLarge, Id);
    Seen[static_cast<int>(FChoices[I])] = true;
  }
  if (!CutShort.empty()) Notes.push_back(CutShort + " not carried over: cut short");
  if (Seen[static_cast<int>(TChoice::ListShort)]) Notes.push_back("LIST not carried over: no list type");
  if (Seen[static_cast<int>(TChoice::BextShort)])
    Notes.push_back("bext not carried over: shorter than " + std::to_string(bext::kFixedSize) + " bytes");
  if (Seen[static_cast<int>(TChoice::BextLarge)]) Notes.push_back("bext not carried over: larger than 1 MiB");
  if (Seen[static_cast<int>(TChoice::IxmlUnusable)]) Notes.push_back("iXML not carried over: " + FIxmlWhy);
  if (Seen[static_cast<int>(TChoice::IxmlAgain)]) Notes.push_back("iXML after the first not carried over");
  // The kinds named come from the header bits, in the order chna, axml.
  if (Seen[static_cast<int>(TChoice::Adm)])
    Notes.push_back(KindList(H.MetaKinds, {{kMetaChna, "chna"}, {kMetaAxml, "axml"}}) +
                    " not carried over: they describe every channel");
  // The channel count stands for the number of outputs.
  if (!TooLarge.empty())
    Notes.push_back(TooLarge + " not carried over: too large to rewrite for " +
                    std::to_string(FInput.Format().Channels) + " outputs");
  return Notes;
}
