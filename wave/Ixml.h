// SPDX-License-Identifier: Apache-2.0
// Ixml: the iXML chunk (production metadata of location recorders), read
// and rewritten. Its TRACK_LIST names the tracks of a polyphonic file:
//
//   <BWFXML> ... <CURRENT_FILENAME>A101_1.WAV</CURRENT_FILENAME>
//     <FILE_UID>...</FILE_UID> ... <TRACK_LIST>
//     <TRACK_COUNT>2</TRACK_COUNT>
//     <TRACK><CHANNEL_INDEX>1</CHANNEL_INDEX><INTERLEAVE_INDEX>1</INTERLEAVE_INDEX>
//            <NAME>BOOM</NAME><FUNCTION>...</FUNCTION></TRACK> ...
//   </TRACK_LIST> ... </BWFXML>
//
// INTERLEAVE_INDEX is the track's place among the file's channels, from 1;
// CHANNEL_INDEX is the recorder's input, which writers that leave out
// INTERLEAVE_INDEX use for the place as well.
//
// A document is read with pugixml, which checks that it is well-formed
// (with what pugixml leaves to its caller checked here: UTF-8, references,
// one root element, each attribute once); from the tree only where the parts
// above lie in the text is kept, and the tree is dropped at once. The tree
// and the copy of the text pugixml reads take kMaxTreeBytes at most: a
// document that needs more is refused, so what reading a document costs
// stays bounded whatever it holds. A document for one track is the text as
// it was with those parts changed, so everything else, empty elements and
// the blanks between elements included, reads as it did.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TIxml {
 public:
  // Documents are read up to this size, and up to this depth of elements;
  // real ones hold a few kilobytes, five levels deep.
  static constexpr int64_t kMaxBytes = int64_t{4} << 20;
  static constexpr int kMaxDepth = 256;
  // What pugixml may take to read one document, its copy of the text and
  // the tree (about 64 bytes a node): room for 65535 bare tracks, or a
  // few thousand described as recorders do (they write a few dozen); 4 MiB
  // of "<a/>" would take 64 MiB.
  static constexpr size_t kMaxTreeBytes = size_t{5} << 20;

  // Reads the chunk's data (UTF-8, NUL padding after the document allowed).
  // False, with Why in a user's words ("not well-formed XML (...)",
  // "larger than 4 MiB", "nested deeper than 256 levels", "holds too many
  // elements"), when it cannot be used: among others two root elements,
  // bytes that are no UTF-8, and a reference to an entity other than the
  // five XML itself defines. The object is then empty. Throws
  // std::bad_alloc when memory runs out other than by the tree's budget.
  bool Parse(const std::vector<unsigned char>& Text, std::string& Why);
  // The same, keeping Text as the document's text rather than a copy.
  bool Parse(std::vector<unsigned char>&& Text, std::string& Why);

  // The NAME of the track at place Channel (from 0) of the file; "" when no
  // track there has one.
  std::string TrackName(int64_t Channel) const;

  // The document for a mono file that holds the track at place Channel
  // alone: TRACK_COUNT 1, that TRACK (or an empty one) with CHANNEL_INDEX
  // and INTERLEAVE_INDEX 1, its NAME and FUNCTION as they were, every other
  // track left out. FileName (when not empty) goes into CURRENT_FILENAME and
  // FileUid into FILE_UID, where the document has them. Everything else as
  // it was; without a TRACK_LIST, the tracks as they were.
  std::vector<unsigned char> ForChannel(int64_t Channel, const std::string& FileName = "",
                                        const std::string& FileUid = "") const;

  // The document's FILE_UID ("" when it has none).
  std::string FileUid() const;

 private:
  // Bytes [From, To) of the text.
  struct TSpan {
    uint32_t From = 0, To = 0;
  };
  // An element: all of it, its content (empty for "<X/>"), the blanks in
  // front of it, and the end of its last child element.
  struct TElement {
    bool Found = false;
    bool Empty = false;  // written "<X/>"
    TSpan Whole, Content;
    uint32_t IndentFrom = 0;
    uint32_t LastChildEnd = 0;
  };
  struct TTrack {
    TElement Element, ChannelIndex, InterleaveIndex, Name;
  };

  std::string Decoded(const TElement& E) const;
  int64_t PlaceOf(const TTrack& T) const;
  const TTrack* FindTrack(int64_t Channel) const;

  bool FRead = false;
  std::vector<unsigned char> FText;
  TElement FList, FCount, FFileName, FFileUid;
  std::vector<TTrack> FTracks;
};

// A FILE_UID of the same length and kinds of characters as Like (a digit
// for a digit, a capital for a capital, a small letter for a small letter,
// anything else kept), drawn from Seed: different seeds give different
// identifiers, the same seed the same one.
std::string DerivedFileUid(const std::string& Like, const std::string& Seed);
