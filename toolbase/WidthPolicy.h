// SPDX-License-Identifier: Apache-2.0
// WidthPolicy: which samples a tool processes.
//
// Every form that the tool's algorithm takes is processed (integer PCM of
// 8, 16, 24 and 32 bits, IEEE float of 32 and 64 bits, in packed frames).
// Any other data is left as the tool leaves it (an output without samples,
// or a copy), and a note on standard error names the samples. Float
// samples that are not numbers are counted while they are written as 0,
// and noted as well. --all-widths, which once widened the forms beyond
// 16-bit PCM, is still accepted by every program and changes nothing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <vector>

#include "SampleForm.h"
#include "WaveFormat.h"

class TztConsoleApplication;

// The form of Format's samples: integer PCM (format tag 1) of 8, 16, 24 or
// 32 bits, IEEE float (tag 3) of 32 or 64 bits. Anything else, also
// samples that do not fill their bytes and 16-bit samples under another
// tag, is no form. An extensible header has already been given the tag of
// its sub-format.
TSampleForm SampleFormOf(const TWaveFormat& Format);

// The samples of a format named for a user: "24-bit samples", "32-bit
// float samples", "16-bit samples of format 3".
std::string SamplesText(const TWaveFormat& Format);

// A value of float samples for a user, in full scale: six digits after the
// decimal separator of the user's locale, as FormatFixed2 gives the help
// texts' defaults ("0.912345", "-1.000000").
std::string FormatFullScale(long double Value);

// Registers --all-widths on App: accepted, so that scripts written for it
// keep working, and without effect.
void AddAllWidthsSwitch(TztConsoleApplication& App);

class TWidthPolicy {
 public:
  // Taken: the forms the tool's algorithm processes (16-bit integer PCM
  // among them); Others: what the tool does with the rest, Ignored (an
  // output without samples) or Copied.
  TWidthPolicy(std::initializer_list<TSampleForm> Taken, TSampleUse Others);

  // Registers --all-widths on App.
  void AddSwitch(TztConsoleApplication& App);

  // The form in which the tool processes Format's samples; Bytes 0 when it
  // leaves them as Others says.
  TSampleForm Processed(const TWaveFormat& Format) const;
  // How the tool uses Format's samples: Processed, or Others.
  TSampleUse Use(const TWaveFormat& Format) const;

  // Non-number samples (NaN, infinities) of the current file, written as
  // 0; counted once each.
  void BeginFile() { FNonNumbers = 0; }
  void CountNonNumbers(int64_t Count) { FNonNumbers += Count; }
  int64_t NonNumbers() const { return FNonNumbers; }

  // The note for a file of Format whose output is complete, one line on
  // Err, "<Program>: <Shown>: ...", Shown being the file's name as
  // messages show it (QuoteName): samples left as they were, or
  // samples that were not numbers; Out is flushed first, so that the note
  // follows the file's lines. Nothing when there is nothing to say.
  void WriteNotes(std::ostream& Out, std::ostream& Err, const std::string& Program, const std::string& Shown,
                  const TWaveFormat& Format) const;

 private:
  bool Takes(TSampleForm Form) const;

  std::vector<TSampleForm> FTaken;
  TSampleUse FOthers;
  int64_t FNonNumbers = 0;
};
