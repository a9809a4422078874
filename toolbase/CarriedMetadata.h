// SPDX-License-Identifier: Apache-2.0
// CarriedMetadata: what the outputs of one input carry of its metadata
// chunks (--keep-metadata), the track names its metadata gives, and the
// notes on what the outputs leave out.
//
// Every chunk of metadata the header codec recorded is carried, in its order
// and on its side of the data, except:
//   - chunks whose bytes are not all in the file (cut short);
//   - a LIST without its list type, which readers refuse;
//   - a bext shorter than its fixed part or larger than bext::kMaxSize;
//   - where each output holds one channel: the ADM chunks ("chna", "axml"),
//     which describe every channel, an iXML that cannot be read, and any
//     iXML after the first.
// A bext gets a line of coding history (and, where the samples change,
// loudness "not computed"); where each output holds one channel, an iXML
// describes that channel's track alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Ixml.h"
#include "Metadata.h"
#include "WaveReader.h"

// How a tool's outputs stand to its input.
struct TMetadataPolicy {
  bool AudioChanged = true;   // the samples change: loudness is no longer known
  bool OneTrackEach = false;  // each output holds one channel of the input
};

class TCarriedMetadata {
 public:
  // For the input being processed (which must outlive this object). Program
  // ("gainflux 0.1.0") signs the coding history; Keep says whether outputs
  // carry the metadata at all.
  TCarriedMetadata(TWaveIO& Input, const TMetadataPolicy& Policy, std::string Program, bool Keep);
  ~TCarriedMetadata();
  TCarriedMetadata(const TCarriedMetadata&) = delete;
  TCarriedMetadata& operator=(const TCarriedMetadata&) = delete;

  // What an output of Format (as its header states it) carries: nothing
  // unless kept. Channel is the input's channel the output holds alone, -1
  // when it holds all; such an output's iXML names it (OutputName, its
  // directory left out) and gets an identifier of its own. Throws
  // TWaveError when a chunk to rewrite cannot be read.
  TOutputMetadata ForOutput(const TWaveFormat& Format, int64_t Channel, const std::string& OutputName = "");

  // The name of the track on each of the input's channels, from its iXML
  // (TRACK/NAME), else from its bext description ("sTRK<n>=", "zTRK<n>=");
  // "" where neither names one. Used as found: not yet fit for a file name.
  std::vector<std::string> TrackNames();

  // What the outputs leave out, one note a line, each to follow
  // "<program>: <file>: ". Without Keep, the kinds that matter most to
  // users ("bext, iXML not carried over (try --keep-metadata)").
  std::vector<std::string> Notes();

 private:
  enum class TChoice {
    Copy,
    Bext,
    Ixml,
    CutShort,
    ListShort,
    BextShort,
    BextLarge,
    IxmlUnusable,
    IxmlAgain,
    Adm,
    TooLargeToHold,
    Count
  };
  TChoice Choose(const TMetaChunk& Chunk, bool FirstIxml);
  std::vector<unsigned char> ReadChunk(const TMetaChunk& Chunk);
  // The first iXML, read on first use; null when there is none or it cannot
  // be used (FIxmlWhy then says why).
  const TIxml* Ixml();

  TWaveIO& FInput;
  TMetadataPolicy FPolicy;
  std::string FProgram;
  bool FKeep;
  std::vector<TChoice> FChoices;  // for each chunk the codec recorded
  // For each bext carried, where its history ends: found once, used for
  // every output.
  std::map<size_t, bext::THistoryEnd> FHistories;
  bool FIxmlRead = false;
  std::unique_ptr<TIxml> FIxml;
  std::string FIxmlWhy;  // why the first iXML cannot be used
};
