// SPDX-License-Identifier: Apache-2.0
// The page of a run drawn from report lines: one section per file, names
// that cannot break out of the page, and the times on its axes.
#include "RunPage.h"

#include <gtest/gtest.h>

#include <string>

#include "Report.h"

namespace {

size_t Count(const std::string& Text, const std::string& Part) {
  size_t N = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1)) ++N;
  return N;
}

TFileReport Measured(const std::string& Name, TFileStatus Status) {
  TFileReport F;
  F.File = Name;
  F.Status = Status;
  if (Status == TFileStatus::Failed) {
    F.Cause = "cut short inside its data";
    return F;
  }
  F.Format = TWaveFormat{1, 2, 8000, 32000, 4, 16};
  F.Frames = 16000;
  TWaveLevels L;
  L.Frames = 16000;
  L.Channels.resize(2);
  L.Loudness.Integrated = -23.456;
  L.Slices.SliceFrames = 800;
  L.Slices.Peak.assign(2, std::vector<float>(20, 0.5f));
  F.Input = L;
  F.Output = L;
  // A gain of 150 % over the whole file, as a tool tells it.
  TFigure Percent = TFigure::Record();
  Percent.Add("min", TFigure::Integer(150)).Add("max", TFigure::Integer(150)).Add("mean", TFigure::Real(150, 100));
  TFigure Gain = TFigure::Record();
  Gain.Add("windows", TFigure::Integer(1)).Add("overloads", TFigure::Integer(0)).Add("percent", std::move(Percent));
  F.Figures.Values.Add("gain", std::move(Gain));
  TFigure Min = TFigure::List(), Max = TFigure::List();
  for (int S = 0; S < 20; ++S) {
    Min.Push(TFigure::Integer(150));
    Max.Push(TFigure::Integer(150));
  }
  TFigure Slices = TFigure::Record();
  Slices.Add("min", std::move(Min)).Add("max", std::move(Max));
  F.Figures.Series.Add("gain", std::move(Slices));
  return F;
}

// A tool that tells its mean gain in the table and draws one picture of
// its gain series in the file's section.
class TGainPage : public TToolPage {
 public:
  std::string Summary(const TPageValue& File) const override {
    return File["gain"].IsRecord() ? "mean " + page::Figure(File["gain"]["percent"]["mean"], 2, "%") : "";
  }
  std::string Pictures(const TPageValue& File, const std::string& Id, double Seconds) const override {
    const TPageValue Max = File["series"]["gain"]["max"];
    return page::Svg(40, Id + "-gain", "Gain", std::to_string(Max.Size()) + " slices over " + ClockTime(Seconds), "");
  }
};

TEST(RunPageTest, OneSectionPerFileWithItsPictures) {
  TRunInfo Run{"gainflux", "0.1.0", {"-x", "a.wav"}, 0, false, 3};
  const TGainPage Tool;
  const std::string Page =
      RunPage(RunLine(Run), {FileLine(Measured("a.wav", TFileStatus::Processed)),
                             FileLine(Measured("b.wav", TFileStatus::Failed)), "not json"}, &Tool);
  EXPECT_EQ(Page.rfind("<!DOCTYPE html>\n" + std::string(kRunPageMark) + "\n", 0), 0u);
  EXPECT_EQ(Count(Page, "<section class=\"file\""), 2u);
  // The measured file: levels and gain, each a picture with its text.
  EXPECT_EQ(Count(Page, "<svg class=\"plot\""), 2u);
  EXPECT_EQ(Count(Page, "<title id="), 2u);
  EXPECT_NE(Page.find("\xe2\x88\x92" "23.46\xc2\xa0LUFS"), std::string::npos);
  EXPECT_NE(Page.find("cut short inside its data"), std::string::npos);
  EXPECT_NE(Page.find("2 of 3 done: 1 processed, 0 unprocessed, 1 failed"), std::string::npos);
  // The tool's figures in the table, its picture after the levels; none
  // for the failed file, whose table cell shows a dash.
  EXPECT_NE(Page.find("<td>mean 150.00\xc2\xa0%</td></tr>"), std::string::npos);
  EXPECT_NE(Page.find("20 slices over 0:00:02"), std::string::npos);
  EXPECT_LT(Page.find("id=\"file-0-levels-t\""), Page.find("id=\"file-0-gain-t\""));
  EXPECT_NE(Page.find("<td>\xe2\x80\x93</td></tr>"), std::string::npos);
  // Nothing is fetched and nothing runs.
  EXPECT_EQ(Page.find("<script"), std::string::npos);
  EXPECT_EQ(Page.find("http"), std::string::npos);
}

TEST(RunPageTest, NamesAreTextNotMarkup) {
  TRunInfo Run{"lanesplit", "0.1.0", {"<b>&\"'.wav"}, 0, false, 1};
  const std::string Page = RunPage(RunLine(Run), {FileLine(Measured("<script>x</script>.wav", TFileStatus::Failed))});
  EXPECT_EQ(Page.find("<script>"), std::string::npos);
  EXPECT_NE(Page.find("&lt;script&gt;x&lt;/script&gt;.wav"), std::string::npos);
  EXPECT_NE(Page.find("&lt;b&gt;&amp;&quot;&#39;.wav"), std::string::npos);
}

TEST(RunPageTest, ClockTimes) {
  const struct {
    double Seconds;
    const char* Text;
  } Cases[] = {{0, "0:00:00"}, {7.9, "0:00:07"}, {3723.4, "1:02:03"}, {6060, "1:41:00"}, {360000, "100:00:00"}};
  for (const auto& C : Cases) EXPECT_EQ(ClockTime(C.Seconds), C.Text) << C.Seconds;
}

}  // namespace
