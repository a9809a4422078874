// SPDX-License-Identifier: Apache-2.0
// Test helpers for metadata: builders of the chunks recorders write (bext,
// iXML, chunks with their pad byte) and a strict walk over a finished file,
// written apart from the header codec so that the two check each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport.h"

// A chunk as strict writers lay it out: header, data, a pad byte after odd
// data.
TBytes PaddedChunk(const char* Id, const TBytes& Data);

// The data of a bext chunk: the fixed part (Description, Originator,
// TimeReference, Version, the loudness fields 0x0101 to 0x0505 for a
// version 2) and History as the coding history.
struct TBextFields {
  std::string Description;
  std::string Originator = "sonivex test";
  uint64_t TimeReference = 0;
  uint16_t Version = 2;
  std::string History = {};
};
TBytes MakeBext(const TBextFields& Fields);

// An iXML document with a TRACK_LIST of the tracks given (CHANNEL_INDEX,
// INTERLEAVE_INDEX (left out when 0), NAME, FUNCTION), framed by a few
// elements that a rewrite must keep.
struct TIxmlTrackFields {
  int Channel;
  int Interleave;
  std::string Name;
  std::string Function;
};
std::string MakeIxml(const std::vector<TIxmlTrackFields>& Tracks);
TBytes Bytes(const std::string& S);

struct TChunkBytes {
  std::string Id;
  TBytes Data;
};
// A finished file walked strictly: "RIFF" or "RF64" with ds64 first, a pad
// byte after every odd-sized chunk, a RIFF size (ds64's in RF64) that ends
// exactly at the end of the file, a data chunk's 0xFFFFFFFF in RF64 taken
// from ds64. Error says what does not hold ("" when all does); Chunks holds
// every chunk after the RIFF header (ds64 included).
struct TStrictWave {
  bool Wide = false;
  std::vector<TChunkBytes> Chunks;
  std::string Error;
  // The data of the first chunk Id; empty when there is none.
  TBytes Data(const std::string& Id) const;
  // The ids in file order.
  std::vector<std::string> Ids() const;
};
TStrictWave StrictChunks(const TBytes& File);
