// SPDX-License-Identifier: Apache-2.0
// What gainflux adds to the page of its run: the gain of each file in the
// table, and beneath the levels the band of the gain it applied.
#include <algorithm>
#include <cmath>

#include "GainfluxApp.h"
#include "PageKit.h"

using namespace page;

namespace {

// The band from the smallest to the largest gain of each slice, in
// percent, from 0 to the largest gain of the file.
std::string GainSvg(const std::string& Id, const TPageValue& Min, const TPageValue& Max, double Seconds) {
  // Top starts at 100, so a file whose gains all stay at or below 100 % still gets an axis up to
  // 100; slices without a number are skipped.
  double Top = 100;
  for (size_t I = 0; I < Max.Size(); ++I)
    if (Max[I].IsNumber()) Top = std::max(Top, Max[I].Number());
  // Rounds the top up to a whole hundred: a largest gain of 237 gives an axis to 300.
  Top = std::ceil(Top / 100) * 100;
  const int Y0 = kGap;
  auto YOf = [&](const TPageValue& V) {
    // Non-numbers draw at 0 %, the bottom of the band; with Top 300, a gain of 150 lands halfway
    // down kBand.
    const double P = V.IsNumber() ? std::clamp(V.Number(), 0.0, Top) : 0.0;
    return Y0 + static_cast<int>(std::lrint((1 - P / Top) * kBand));
  };
  std::string Body = "<text class=\"label\" x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(Y0 - 6) +
                     "\">gain (%), smallest to largest in each slice</text><g class=\"axis\">";
  // Up to 400 the grid has a line every 100; above that the step grows, so Top 1000 gives a step
  // of 300 and lines at 0, 300, 600 and 900. The 1e-9 lets a line fall on Top despite rounding in
  // the sum.
  const double Step = Top <= 400 ? 100 : std::ceil(Top / 400) * 100;
  for (double P = 0; P <= Top + 1e-9; P += Step) {
    const int Y = Y0 + static_cast<int>(std::lrint((1 - P / Top) * kBand));
    Body += "<line class=\"grid\" x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(Y) + "\" x2=\"" +
            std::to_string(kLeft + kPlotWidth) + "\" y2=\"" + std::to_string(Y) + "\"/><text x=\"" +
            std::to_string(kLeft - 4) + "\" y=\"" + std::to_string(Y + 4) + "\" text-anchor=\"end\">" +
            Fixed(P, 0) + "</text>";
  }
  Body += "</g>";
  // The band: along the largest gains, back along the smallest.
  const size_t N = Max.Size();
  // Pictures calls this only when Max has a number, so Max[0] exists.
  std::string D = "M" + std::to_string(kLeft) + " " + std::to_string(YOf(Max[size_t{0}]));
  // Each slice goes vertically to its largest gain, then right to the slice's end; the next loop
  // returns leftwards along the smallest gains, and Z closes the outline.
  for (size_t I = 0; I < N; ++I) D += "V" + std::to_string(YOf(Max[I])) + "H" + std::to_string(SliceX(I + 1, N));
  for (size_t I = N; I-- > 0;) D += "V" + std::to_string(YOf(Min[I])) + "H" + std::to_string(SliceX(I, N));
  D += "Z";
  Body += "<path class=\"gain\" d=\"" + D + "\"/>";
  Body += TimeAxis(Y0 + kBand, Seconds);
  // If no slice has a number, Low stays infinite and the description says no window was written.
  double Low = INFINITY, High = -INFINITY;
  for (size_t I = 0; I < N; ++I) {
    if (Min[I].IsNumber()) Low = std::min(Low, Min[I].Number());
    if (Max[I].IsNumber()) High = std::max(High, Max[I].Number());
  }
  const std::string Desc = "Gain over " + ClockTime(Seconds) +
                           (std::isfinite(Low) ? ": from " + Fixed(Low, 0) + " % to " + Fixed(High, 0) + " %."
                                               : ": no window was written.");
  return Svg(Y0 + kBand + kAxis + 6, Id, "Gain applied by gainflux", Desc, Body);
}

class TGainfluxPage : public TToolPage {
 public:
  // Empty without a gain record; when both windows and overloads are zero, a short note; otherwise
  // the range, the mean to two decimals and the overload count, singular for 1.
  std::string Summary(const TPageValue& File) const override {
    const TPageValue Gain = File["gain"];
    if (!Gain.IsRecord()) return "";
    if (IsZero(Gain["windows"]) && IsZero(Gain["overloads"])) return "no gain applied";
    const TPageValue P = Gain["percent"];
    const int64_t Overloads = Gain["overloads"].Whole();
    return "gain " + Figure(P["min"], 0, "") + "\xe2\x80\x93" + Figure(P["max"], 0, "%") + ", mean " +
           Figure(P["mean"], 2, "%") + "; " + std::to_string(Overloads) + (Overloads == 1 ? " overload" : " overloads");
  }

  std::string Pictures(const TPageValue& File, const std::string& Id, double Seconds) const override {
    const TPageValue Gain = File["series"]["gain"];
    const TPageValue Max = Gain["max"];
    bool AnyGain = false;
    for (size_t I = 0; I < Max.Size(); ++I) AnyGain = AnyGain || Max[I].IsNumber();
    return AnyGain ? GainSvg(Id + "-gain", Gain["min"], Max, Seconds) : std::string();
  }

 private:
  static bool IsZero(const TPageValue& V) { return V.IsNumber() && V.Number() == 0; }
};

}  // namespace

// The function-local static builds one page on first use and returns it on every call.
const TToolPage* TGainfluxApp::ToolPage() const {
  static const TGainfluxPage Page;
  return &Page;
}
