// SPDX-License-Identifier: Apache-2.0
// PageKit: what the page of a run (--html) is drawn with, by the base and
// by a tool that adds its own figures and pictures (TToolPage): the values
// of a file's report line, text made safe for the page, numbers as the
// page writes them, and the frame and axes that every picture shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A value of a report line as the page reads it: a field, an item, a
// number, a text, or none (a field the line lacks). Valid while the line
// it was read from is.
class TPageValue {
 public:
  TPageValue() = default;
  // The field Key of a record, the item Index of a list; none otherwise.
  TPageValue operator[](const char* Key) const;
  TPageValue operator[](size_t Index) const;
  size_t Size() const;  // items of a list, 0 for anything else
  bool Exists() const { return FJson != nullptr; }
  bool IsNumber() const;
  bool IsText() const;
  bool IsList() const;
  bool IsRecord() const;
  bool IsTrue() const;  // the value true
  double Number() const;  // 0 where it is no number
  int64_t Whole() const;  // a number without its fraction, 0 for none
  std::string Text() const;  // empty where it is no text

 private:
  friend TPageValue PageValueOf(const void* Json);
  const void* FJson = nullptr;  // the line's JSON value, or none
};

// The value of a line read as JSON (an nlohmann::json), for the page that
// reads the lines.
TPageValue PageValueOf(const void* Json);

// "1:02:03" for 3723.4 seconds, "0:00:07" for 7.
std::string ClockTime(double Seconds);

namespace page {

// The plots share one frame: labels left of a plot area 1000 units wide,
// so that 1000 slices land on whole units.
inline constexpr int kLeft = 64;
inline constexpr int kPlotWidth = 1000;
inline constexpr int kRight = 16;
inline constexpr int kWidth = kLeft + kPlotWidth + kRight;
inline constexpr int kBand = 96;  // height of one channel's plot
inline constexpr int kGap = 22;   // between bands, room for a channel's label
inline constexpr int kAxis = 28;  // below the last band: the time labels

// The grey of an input's area.
inline constexpr const char* kInputGrey = "#b8b8b8";

// Text as the page shows it: nothing in it reads as markup.
std::string Esc(const std::string& Text);

// Value with Decimals decimals, a minus sign that reads as one, never
// "-0.00".
std::string Fixed(double Value, int Decimals);

// A figure of the report with its unit, or a dash where it is not defined.
std::string Figure(const TPageValue& Value, int Decimals, const std::string& Unit);

// Where slice Slice of Slices begins.
int SliceX(size_t Slice, size_t Slices);

// The time axis under a picture whose plots end at Y.
std::string TimeAxis(int Y, double Total);

// A picture Height high with a title and a description for readers that
// do not see it; Id names it within the page.
std::string Svg(int Height, const std::string& Id, const std::string& Title, const std::string& Desc,
                const std::string& Body);

// The lowest level worth drawing of the series of peak levels (each a list
// of channels, each a list of slices): the quietest slice, in steps of
// 20 dB, no higher than -60 and no lower than -140 dBFS.
double FloorOf(const std::vector<TPageValue>& Series);

// Bands of peak envelopes, one per row: the input (grey area) and, where
// there is one, the output (a line in the colour of channel Colour).
struct TEnvelopeRow {
  std::string Label;
  TPageValue Input;   // none: no input drawn
  TPageValue Output;  // none: no output drawn
  size_t Colour = 0;
};
std::string EnvelopeSvg(const std::string& Id, const std::string& Title, const std::vector<TEnvelopeRow>& Rows,
                        double Seconds, double Floor);

}  // namespace page

// What a tool adds to the page of its run. The page asks it for every
// file that has ended, with the file's report line.
class TToolPage {
 public:
  virtual ~TToolPage() = default;
  // The tool's figures of File in the file's row of the table of every
  // file, as page text; empty for none.
  virtual std::string Summary(const TPageValue& File) const = 0;
  // The tool's pictures of a file whose samples were measured, after the
  // levels of input and output (where the line has them): Id begins the
  // ids of the pictures, Seconds is the file's length.
  virtual std::string Pictures(const TPageValue& File, const std::string& Id, double Seconds) const = 0;
};
