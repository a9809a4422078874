// SPDX-License-Identifier: Apache-2.0
#include "WidthPolicy.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string_view>

#include "ztConsole.h"

namespace {

constexpr std::string_view kNotProcessed = " are not processed; the output holds no samples";
constexpr std::string_view kCopied = " copied unchanged";
constexpr std::string_view kTryAllWidths = " (try --all-widths)";
constexpr std::string_view kNonNumbers = " samples were not numbers and were written as 0";

constexpr int kFormatPcm = 1;
constexpr int kFormatFloat = 3;

// The one form processed without the switch.
constexpr TSampleForm kAlways = {TSampleKind::Integer, 2};

}  // namespace

TSampleForm SampleFormOf(const TWaveFormat& Format) {
  const int Bits = Format.BitsPerSample;
  if (Format.FormatTag == kFormatPcm && (Bits == 8 || Bits == 16 || Bits == 24 || Bits == 32))
    return {TSampleKind::Integer, Bits / 8};
  if (Format.FormatTag == kFormatFloat && (Bits == 32 || Bits == 64)) return {TSampleKind::Float, Bits / 8};
  return {};
}

std::string SamplesText(const TWaveFormat& Format) {
  // Only IEEE widths are float samples; any other width under the float tag
  // is named by its tag, as other tags are.
  const int Tag = Format.FormatTag;
  const bool Float = SampleFormOf(Format).Kind == TSampleKind::Float && SampleFormOf(Format).Bytes != 0;
  std::string Text = std::to_string(Format.BitsPerSample) + (Float ? "-bit float samples" : "-bit samples");
  if (Tag != kFormatPcm && !Float) Text += " of format " + std::to_string(Tag);
  return Text;
}

std::string FormatFullScale(long double Value) {
  if (Value == 0) Value = 0;  // no "-0.000000" for a negative zero
  char Text[64];
  std::snprintf(Text, sizeof Text, "%.6Lf", Value);
  return Text;
}

TWidthPolicy::TWidthPolicy(std::initializer_list<TSampleForm> Taken, TSampleUse Others)
    : FTaken(Taken), FOthers(Others) {}

void TWidthPolicy::AddSwitch(TztConsoleApplication& App) {
  App.AddSwitch(
      "", "all-widths", [this](TztConsoleApplication&, const std::string&, bool) { FAllWidths = true; },
      SwitchHelp());
}

std::string TWidthPolicy::SwitchHelp() const {
  // "process 8-, 24- and 32-bit samples too", or with floats "process 8-,
  // 24-, 32-bit and float samples too": what the switch adds.
  std::vector<std::string> Items;
  bool Floats = false;
  for (const TSampleForm& F : FTaken) {
    if (F.Kind == TSampleKind::Integer && !(F == kAlways)) Items.push_back(std::to_string(8 * F.Bytes) + "-");
    Floats |= F.Kind == TSampleKind::Float;
  }
  std::sort(Items.begin(), Items.end(), [](const std::string& A, const std::string& B) { return std::stoi(A) < std::stoi(B); });
  if (!Items.empty()) Items.back() += "bit";
  if (Floats) Items.push_back("float");
  std::string Text = "process ";
  for (size_t I = 0; I < Items.size(); ++I) {
    if (I > 0) Text += I + 1 == Items.size() ? " and " : ", ";
    Text += Items[I];
  }
  return Text + " samples too";
}

bool TWidthPolicy::Takes(TSampleForm Form) const {
  return Form.Bytes != 0 && std::find(FTaken.begin(), FTaken.end(), Form) != FTaken.end();
}

TSampleForm TWidthPolicy::Processed(const TWaveFormat& Format) const {
  const TSampleForm Form = SampleFormOf(Format);
  if (!Takes(Form) || (!FAllWidths && !(Form == kAlways))) return {};
  return Form;
}

TSampleUse TWidthPolicy::Use(const TWaveFormat& Format) const {
  return Processed(Format).Bytes != 0 ? TSampleUse::Processed : FOthers;
}

void TWidthPolicy::WriteNotes(std::ostream& Out, std::ostream& Err, const std::string& Program,
                              const std::string& FileName, const TWaveFormat& Format) const {
  const bool Left = Processed(Format).Bytes == 0;
  if (!Left && FNonNumbers == 0) return;
  Out.flush();
  if (Left) {
    // The hint only where the switch would make the difference.
    const bool Helps = !FAllWidths && Takes(SampleFormOf(Format)) && Format.FramesAddressable(TSampleUse::Processed);
    Err << Program << ": " << FileName << ": " << SamplesText(Format)
        << (FOthers == TSampleUse::Copied ? kCopied : kNotProcessed) << (Helps ? kTryAllWidths : "") << '\n';
  } else {
    Err << Program << ": " << FileName << ": " << FNonNumbers << kNonNumbers << '\n';
  }
}
