#include "WidthPolicy.h"

#include <algorithm>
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
  if (Bits == 16) return kAlways;
  if (Format.FormatTag == kFormatPcm && (Bits == 8 || Bits == 24 || Bits == 32))
    return {TSampleKind::Integer, Bits / 8};
  return {};
}

std::string SamplesText(const TWaveFormat& Format) {
  const int Tag = Format.FormatTag;
  std::string Text = std::to_string(Format.BitsPerSample) + "-bit ";
  if (Tag == kFormatFloat) Text += "float ";
  Text += "samples";
  if (Tag != kFormatPcm && Tag != kFormatFloat) Text += " of format " + std::to_string(Tag);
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
  // "8-, 24- and 32-bit": the integer widths the switch adds.
  std::vector<int> Widths;
  for (const TSampleForm& F : FTaken)
    if (F.Kind == TSampleKind::Integer && !(F == kAlways)) Widths.push_back(8 * F.Bytes);
  std::sort(Widths.begin(), Widths.end());
  std::string Text = "process ";
  for (size_t I = 0; I < Widths.size(); ++I) {
    if (I > 0) Text += I + 1 == Widths.size() ? " and " : ", ";
    Text += std::to_string(Widths[I]) + (I + 1 == Widths.size() ? "-bit" : "-");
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
