// SPDX-License-Identifier: Apache-2.0
#include "WidthPolicy.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string_view>

#include "ztConsole.h"

namespace {

// These endings follow SamplesText, e.g. "24-bit samples copied unchanged".
constexpr std::string_view kNotProcessed = " are not processed; the output holds no samples";
constexpr std::string_view kCopied = " copied unchanged";
constexpr std::string_view kAllWidthsHelp = "accepted for older scripts; every width is processed";
constexpr std::string_view kNonNumbers = " samples were not numbers and were written as 0";

}  // namespace

TSampleForm SampleFormOf(const TWaveFormat& Format) {
  const int Bits = Format.BitsPerSample;
  // Bytes is the width in whole bytes, e.g. 24 bits give 3.
  if (Format.FormatTag == kFormatPcm && (Bits == 8 || Bits == 16 || Bits == 24 || Bits == 32))
    return {TSampleKind::Integer, Bits / 8};
  if (Format.FormatTag == kFormatFloat && (Bits == 32 || Bits == 64)) return {TSampleKind::Float, Bits / 8};
  return {};
}

std::string SamplesText(const TWaveFormat& Format) {
  // Only IEEE widths are float samples; any other width under the float tag
  // is named by its tag, as other tags are.
  const int Tag = Format.FormatTag;
  // Float holds only for tag 3 with 32 or 64 bits. Tag 1 with 24 bits gives "24-bit samples", with
  // no format suffix.
  const bool Float = SampleFormOf(Format).Kind == TSampleKind::Float && SampleFormOf(Format).Bytes != 0;
  std::string Text = std::to_string(Format.BitsPerSample) + (Float ? "-bit float samples" : "-bit samples");
  if (Tag != kFormatPcm && !Float) Text += " of format " + std::to_string(Tag);
  return Text;
}

std::string FormatFullScale(long double Value) {
  if (Value == 0) Value = 0;  // no "-0.000000" for a negative zero
  char Text[64];
  // Rounds to six decimals, e.g. 0.9123456 becomes "0.912346".
  std::snprintf(Text, sizeof Text, "%.6Lf", Value);
  return Text;
}

TWidthPolicy::TWidthPolicy(std::initializer_list<TSampleForm> Taken, TSampleUse Others)
    : FTaken(Taken), FOthers(Others) {}

void AddAllWidthsSwitch(TztConsoleApplication& App) {
  // The callback ignores everything it is given, so the switch is accepted and does nothing.
  App.AddSwitch("", "all-widths", [](TztConsoleApplication&, const std::string&, bool) {}, std::string(kAllWidthsHelp));
}

void TWidthPolicy::AddSwitch(TztConsoleApplication& App) { AddAllWidthsSwitch(App); }

bool TWidthPolicy::Takes(TSampleForm Form) const {
  // A form of 0 bytes is no form and is never taken, whatever FTaken holds.
  return Form.Bytes != 0 && std::find(FTaken.begin(), FTaken.end(), Form) != FTaken.end();
}

TSampleForm TWidthPolicy::Processed(const TWaveFormat& Format) const {
  const TSampleForm Form = SampleFormOf(Format);
  if (!Takes(Form)) return {};
  return Form;
}

TSampleUse TWidthPolicy::Use(const TWaveFormat& Format) const {
  // Any format that is not processed gets the policy's Others, Copied or Ignored.
  return Processed(Format).Bytes != 0 ? TSampleUse::Processed : FOthers;
}

void TWidthPolicy::WriteNotes(std::ostream& Out, std::ostream& Err, const std::string& Program,
                              const std::string& Shown, const TWaveFormat& Format) const {
  const bool Left = Processed(Format).Bytes == 0;
  // A processed file with no non-numbers gets no note. A file that is left gets only the left
  // note, whatever the count.
  if (!Left && FNonNumbers == 0) return;
  // Flushed first so the note on Err comes after the lines already written to Out.
  Out.flush();
  if (Left) {
    Err << Program << ": " << Shown << ": " << SamplesText(Format)
        << (FOthers == TSampleUse::Copied ? kCopied : kNotProcessed) << '\n';
  } else {
    Err << Program << ": " << Shown << ": " << FNonNumbers << kNonNumbers << '\n';
  }
}
