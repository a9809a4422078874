// SPDX-License-Identifier: Apache-2.0
// Ixml: the iXML chunk (production metadata of location recorders), read and
// rewritten with pugixml; nothing else of the suite sees the library. Its
// TRACK_LIST names the tracks of a polyphonic file:
//
//   <BWFXML> ... <TRACK_LIST>
//     <TRACK_COUNT>2</TRACK_COUNT>
//     <TRACK><CHANNEL_INDEX>1</CHANNEL_INDEX><INTERLEAVE_INDEX>1</INTERLEAVE_INDEX>
//            <NAME>BOOM</NAME><FUNCTION>...</FUNCTION></TRACK> ...
//   </TRACK_LIST> ... </BWFXML>
//
// INTERLEAVE_INDEX is the track's place among the file's channels, from 1;
// CHANNEL_INDEX is the recorder's input, which writers that leave out
// INTERLEAVE_INDEX use for the place as well.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TIxml {
 public:
  // Documents are read up to this size, and up to this depth of elements;
  // real ones hold a few kilobytes, five levels deep.
  static constexpr int64_t kMaxBytes = int64_t{4} << 20;
  static constexpr int kMaxDepth = 256;

  TIxml();
  ~TIxml();
  TIxml(const TIxml&) = delete;
  TIxml& operator=(const TIxml&) = delete;

  // Reads the chunk's data (UTF-8, NUL padding after the document allowed).
  // False, with Why in a user's words ("not well-formed XML (...)",
  // "larger than 4 MiB", "nested deeper than 256 levels"), when it cannot be
  // used; the object is then empty.
  bool Parse(const std::vector<unsigned char>& Text, std::string& Why);

  // The NAME of the track at place Channel (from 0) of the file; "" when no
  // track there has one.
  std::string TrackName(int64_t Channel) const;

  // The document for a mono file that holds the track at place Channel
  // alone: TRACK_COUNT 1, that TRACK (or an empty one) with CHANNEL_INDEX
  // and INTERLEAVE_INDEX 1, its NAME and FUNCTION as they were, every other
  // track left out and everything else as it was. Without a TRACK_LIST, the
  // text read, unchanged.
  std::vector<unsigned char> ForChannel(int64_t Channel) const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};
