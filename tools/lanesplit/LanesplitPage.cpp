// SPDX-License-Identifier: Apache-2.0
// What lanesplit adds to the page of its run: the outputs of each file in
// the table, and in place of the levels of input and output the peak level
// of each output (its channel as it was) on a band of its own.
#include "LanesplitApp.h"
#include "PageKit.h"

using namespace page;

namespace {

class TLanesplitPage : public TToolPage {
 public:
  std::string Summary(const TPageValue& File) const override {
    const TPageValue Lanes = File["lanes"];
    if (!Lanes.IsList()) return "";
    std::string S = std::to_string(Lanes.Size()) + " lanes";
    for (size_t L = 0; L < Lanes.Size(); ++L) {
      const std::string Track = Lanes[L]["track"].Text();
      S += "; " + Esc(Lanes[L]["file"].Text()) + (Track.empty() ? "" : " (" + Esc(Track) + ")");
    }
    return S;
  }

  std::string Pictures(const TPageValue& File, const std::string& Id, double Seconds) const override {
    const TPageValue Lanes = File["series"]["lanes"];
    if (!Lanes.IsList()) return "";
    const TPageValue Figures = File["lanes"];
    std::vector<TEnvelopeRow> Rows;
    for (size_t L = 0; L < Lanes.Size(); ++L) {
      const TPageValue Lane = Figures[L];
      const std::string Track = Lane["track"].Text();
      const int64_t Channel = Lane["channel"].IsNumber() ? Lane["channel"].Whole() : static_cast<int64_t>(L);
      Rows.push_back({Lane["file"].Text() + " (channel " + std::to_string(Channel + 1) +
                          (Track.empty() ? "" : ", " + Track) + ")",
                      TPageValue(), Lanes[L], static_cast<size_t>(Channel)});
    }
    return EnvelopeSvg(Id + "-lanes", "Peak level of each output of " + File["file"].Text(), Rows, Seconds,
                       FloorOf({Lanes}));
  }
};

}  // namespace

const TToolPage* TLanesplitApp::ToolPage() const {
  static const TLanesplitPage Page;
  return &Page;
}
