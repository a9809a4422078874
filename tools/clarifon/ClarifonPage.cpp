// SPDX-License-Identifier: Apache-2.0
// What clarifon adds to the page of its run: the share of each channel's
// samples the gate set to 0, in the table, and beneath the levels a strip
// per channel of the gate over time.
#include <cmath>

#include "ClarifonApp.h"
#include "PageKit.h"

using namespace page;

namespace {

constexpr int kGateRow = 18;  // one channel of the strip

// Per channel a strip whose darkness in each slice is the share of samples
// the gate set to 0 (dark: closed, white: open).
std::string GateSvg(const std::string& Id, const TPageValue& Gated, double Seconds) {
  std::string Body = "<text class=\"label\" x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(kGap - 6) +
                     "\">gate: share of samples set to 0 (dark: closed, light: open)</text>";
  std::string Desc = "Gate over " + ClockTime(Seconds) + ". ";
  int Y = kGap;
  for (size_t C = 0; C < Gated.Size(); ++C) {
    const TPageValue Row = Gated[C];
    Body += "<text x=\"" + std::to_string(kLeft - 4) + "\" y=\"" + std::to_string(Y + kGateRow - 5) +
            "\" text-anchor=\"end\">ch " + std::to_string(C + 1) + "</text>";
    Body += "<rect class=\"open\" x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(Y) + "\" width=\"" +
            std::to_string(kPlotWidth) + "\" height=\"" + std::to_string(kGateRow - 2) + "\"/>";
    double Sum = 0;
    size_t Count = 0;
    const size_t N = Row.Size();
    // Runs of slices with the same shade (in tenths) make one rectangle.
    for (size_t I = 0; I < N;) {
      const long Shade = std::lrint(Row[I].Number() * 10);
      size_t J = I + 1;
      for (; J < N; ++J)
        if (std::lrint(Row[J].Number() * 10) != Shade) break;
      for (size_t K = I; K < J; ++K)
        if (Row[K].IsNumber()) Sum += Row[K].Number(), ++Count;
      if (Shade > 0)
        Body += "<rect class=\"closed\" fill-opacity=\"" + Fixed(static_cast<double>(Shade) / 10, 1) + "\" x=\"" +
                std::to_string(SliceX(I, N)) + "\" y=\"" + std::to_string(Y) + "\" width=\"" +
                std::to_string(SliceX(J, N) - SliceX(I, N)) + "\" height=\"" + std::to_string(kGateRow - 2) + "\"/>";
      I = J;
    }
    Desc += "Channel " + std::to_string(C + 1) + ": " + (Count ? Fixed(Sum / static_cast<double>(Count) * 100, 1) : "0") +
            " % of the samples gated. ";
    Y += kGateRow;
  }
  Body += TimeAxis(Y + 2, Seconds);
  return Svg(Y + 2 + kAxis + 6, Id, "Gate of clarifon per channel", Desc, Body);
}

class TClarifonPage : public TToolPage {
 public:
  std::string Summary(const TPageValue& File) const override {
    const TPageValue Gate = File["gate"];
    if (!Gate.IsRecord()) return "";
    std::string S = "gated";
    const TPageValue Channels = Gate["channels"];
    for (size_t C = 0; C < Channels.Size(); ++C) {
      const TPageValue Share = Channels[C]["gated_share"];
      S += std::string(C ? "," : "") + " ch " + std::to_string(C + 1) + " " +
           (Share.IsNumber() ? Fixed(Share.Number() * 100, 2) + "\xc2\xa0%" : "\xe2\x80\x93");
    }
    return S;
  }

  std::string Pictures(const TPageValue& File, const std::string& Id, double Seconds) const override {
    const TPageValue Gated = File["series"]["gated"];
    return Gated.Size() > 0 ? GateSvg(Id + "-gate", Gated, Seconds) : std::string();
  }
};

}  // namespace

const TToolPage* TClarifonApp::ToolPage() const {
  static const TClarifonPage Page;
  return &Page;
}
