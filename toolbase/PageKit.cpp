// SPDX-License-Identifier: Apache-2.0
#include "PageKit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

using json = nlohmann::json;

// ---- the values of a line ----

TPageValue PageValueOf(const void* Json) {
  TPageValue V;
  // Only the pointer is kept. The JSON must outlive every value read from it.
  V.FJson = Json;
  return V;
}

namespace {

const json* JsonOf(const void* Value) { return static_cast<const json*>(Value); }

}  // namespace

TPageValue TPageValue::operator[](const char* Key) const {
  const json* J = JsonOf(FJson);
  // A null pointer, a value that is not a record, or a missing key all give an empty value (Exists
  // false).
  if (J == nullptr || !J->is_object()) return {};
  const auto It = J->find(Key);
  return It == J->end() ? TPageValue() : PageValueOf(&*It);
}

TPageValue TPageValue::operator[](size_t Index) const {
  const json* J = JsonOf(FJson);
  // An index past the end gives an empty value, not an error.
  if (J == nullptr || !J->is_array() || Index >= J->size()) return {};
  return PageValueOf(&(*J)[Index]);
}

size_t TPageValue::Size() const { return IsList() ? JsonOf(FJson)->size() : 0; }
bool TPageValue::IsNumber() const { return FJson != nullptr && JsonOf(FJson)->is_number(); }
bool TPageValue::IsText() const { return FJson != nullptr && JsonOf(FJson)->is_string(); }
bool TPageValue::IsList() const { return FJson != nullptr && JsonOf(FJson)->is_array(); }
bool TPageValue::IsRecord() const { return FJson != nullptr && JsonOf(FJson)->is_object(); }
// True only when the JSON compares equal to the boolean true.
bool TPageValue::IsTrue() const { return FJson != nullptr && *JsonOf(FJson) == true; }
double TPageValue::Number() const { return IsNumber() ? JsonOf(FJson)->get<double>() : 0; }
// nlohmann's conversion of a fractional number to int64_t drops the fraction.
int64_t TPageValue::Whole() const { return IsNumber() ? JsonOf(FJson)->get<int64_t>() : 0; }
std::string TPageValue::Text() const { return IsText() ? JsonOf(FJson)->get<std::string>() : std::string(); }

std::string ClockTime(double Seconds) {
  // Negative or NaN seconds show as 0, and fractions are dropped. For example, 3723.4 becomes
  // 3723, which is 1 hour, 62 % 60 = 2 minutes and 3 seconds.
  const long long Whole = Seconds > 0 ? static_cast<long long>(Seconds) : 0;
  char Text[48];
  std::snprintf(Text, sizeof Text, "%lld:%02lld:%02lld", Whole / 3600, Whole / 60 % 60, Whole % 60);
  return Text;
}

namespace page {

namespace {

// Colours that stay apart for the common forms of colour blindness
// (Okabe and Ito); channels beyond eight take them again.
constexpr const char* kChannelColours[] = {"#0072B2", "#D55E00", "#009E73", "#CC79A7",
                                           "#E69F00", "#56B4E9", "#000000", "#F0E442"};

// Channels wrap around the eight colours, e.g. channel 9 takes colour 1.
const char* ChannelColour(size_t Channel) { return kChannelColours[Channel % std::size(kChannelColours)]; }

// Where time T (seconds) of a recording of Total seconds lies.
int TimeX(double T, double Total) {
  if (Total <= 0) return kLeft;
  // The share of Total is clamped to 0..1, e.g. T 30 of Total 120 gives 64 + 250 = 314.
  return kLeft + static_cast<int>(std::lrint(std::clamp(T / Total, 0.0, 1.0) * kPlotWidth));
}

// A step from 1, 2, 5, 10 … seconds (and minutes, hours) that gives at most
// eight ticks.
double TimeStep(double Total) {
  static const double kSteps[] = {0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200,
                                  18000, 36000};
  // Picks the first step that leaves at most eight intervals, e.g. Total 100 skips 10 (10
  // intervals) and takes 15 (6.7). Past 36000 * 8 seconds the step is a day.
  for (const double S : kSteps)
    if (Total / S <= 8) return S;
  return 86400;
}

std::string TickLabel(double T, double Step) {
  // Steps under a second add one decimal of tenths, e.g. T 2.3 gives "0:00:02.3". The % 10 keeps
  // it to one digit.
  if (Step < 1) return ClockTime(std::floor(T)) + "." + std::to_string(static_cast<int>(std::lrint((T - std::floor(T)) * 10)) % 10);
  return ClockTime(T);
}

// Level axis of one band from Top (0 dBFS) down Height units to Floor.
std::string LevelAxis(int Top, int Height, double Floor) {
  std::string S = "<g class=\"axis\">";
  // Below -60 dBFS the grid is every 20 dB, so the labels stay apart.
  const double Step = Floor < -60 ? 20 : 10;
  // The tolerance makes the loop include the floor itself.
  for (double D = 0; D >= Floor - 1e-9; D -= Step) {
    // D / Floor runs from 0 at the top to 1 at the floor, e.g. D -30 with Floor -60 and Height 96
    // gives Top + 48.
    const int Y = Top + static_cast<int>(std::lrint(D / Floor * Height));
    S += "<line class=\"grid\" x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(Y) + "\" x2=\"" +
         std::to_string(kLeft + kPlotWidth) + "\" y2=\"" + std::to_string(Y) + "\"/>";
    S += "<text x=\"" + std::to_string(kLeft - 4) + "\" y=\"" + std::to_string(Y + 4) + "\" text-anchor=\"end\">" +
         Fixed(D, 0) + "</text>";
  }
  return S + "</g>";
}

// The y of level Db in a band from Top, Height high, down to Floor; silence
// (null) and anything under the floor sit on it.
int LevelY(const TPageValue& Db, int Top, int Height, double Floor) {
  // A value that is not a number, and any level below the floor, sits on the floor. Levels above 0
  // are capped at the top.
  const double D = Db.IsNumber() ? std::clamp(Db.Number(), Floor, 0.0) : Floor;
  return Top + static_cast<int>(std::lrint(D / Floor * Height));
}

// A step outline over the slices of Values: each slice a flat stretch.
std::string StepPath(const TPageValue& Values, const auto& YOf, int Base, bool Closed) {
  const size_t N = Values.Size();
  // The path starts at the left edge: at the base for a filled area, or at the first slice's level
  // for a line. With no slices the first value is empty and sits on the floor.
  std::string D = "M" + std::to_string(kLeft) + " " + std::to_string(Closed ? Base : YOf(Values[size_t{0}]));
  // Each slice draws a vertical move to its level, then a horizontal run to where the next slice
  // starts, so every slice is flat.
  for (size_t I = 0; I < N; ++I) D += "V" + std::to_string(YOf(Values[I])) + "H" + std::to_string(SliceX(I + 1, N));
  // Drops back to the base and closes the shape so it can be filled.
  if (Closed) D += "V" + std::to_string(Base) + "Z";
  return D;
}

std::string PeakOf(const TPageValue& Values) {
  // Starting at -INFINITY means a list with no numbers reports "silence".
  double Peak = -INFINITY;
  for (size_t I = 0; I < Values.Size(); ++I)
    if (Values[I].IsNumber()) Peak = std::max(Peak, Values[I].Number());
  return std::isfinite(Peak) ? Fixed(Peak, 1) + " dBFS" : "silence";
}

}  // namespace

// Replaces the five characters that markup or attribute quoting could read, so the text is safe
// both in element text and in quoted attributes.
std::string Esc(const std::string& Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (const char C : Text) {
    switch (C) {
      case '&': Out += "&amp;"; break;
      case '<': Out += "&lt;"; break;
      case '>': Out += "&gt;"; break;
      case '"': Out += "&quot;"; break;
      case '\'': Out += "&#39;"; break;
      default: Out += C;
    }
  }
  return Out;
}

std::string Fixed(double Value, int Decimals) {
  char Text[64];
  std::snprintf(Text, sizeof Text, "%.*f", Decimals, Value);
  std::string S = Text;
  // Rounding can leave a zero with a minus, e.g. -0.001 with 2 decimals prints "-0.00". The sign
  // is dropped when the printed number equals 0.
  if (S.rfind("-0", 0) == 0 && std::strtod(Text, nullptr) == 0) S.erase(0, 1);  // never "-0.00"
  // A minus sign that reads as one.
  if (!S.empty() && S[0] == '-') S.replace(0, 1, "\xe2\x88\x92");
  return S;
}

std::string Figure(const TPageValue& Value, int Decimals, const std::string& Unit) {
  // A value that is not a number, such as null or missing, shows as the single dash character
  // instead of a figure.
  if (!Value.IsNumber()) return "\xe2\x80\x93";
  // The unit and its separator are appended only when Unit is not empty.
  return Fixed(Value.Number(), Decimals) + (Unit.empty() ? "" : "\xc2\xa0" + Unit);
}

int SliceX(size_t Slice, size_t Slices) {
  // Integer division, e.g. slice 1 of 3 begins at 64 + 333. Slice equal to Slices gives the right
  // edge, and 0 slices give the left edge.
  return kLeft + static_cast<int>(Slices == 0 ? 0 : Slice * kPlotWidth / Slices);
}

std::string TimeAxis(int Y, double Total) {
  std::string S = "<g class=\"axis\">";
  S += "<line x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(Y) + "\" x2=\"" +
       std::to_string(kLeft + kPlotWidth) + "\" y2=\"" + std::to_string(Y) + "\"/>";
  const double Step = TimeStep(Total);
  // The tolerance lets a tick exactly at Total survive floating-point error.
  for (int I = 0; I * Step <= Total + 1e-9; ++I) {
    const double T = I * Step;
    const int X = TimeX(T, Total);
    // The label at the left edge is anchored at its start, and one within 20 units of the right
    // edge at its end, so labels stay inside the picture.
    const char* Anchor = X <= kLeft ? "start" : X >= kLeft + kPlotWidth - 20 ? "end" : "middle";
    S += "<line x1=\"" + std::to_string(X) + "\" y1=\"" + std::to_string(Y) + "\" x2=\"" + std::to_string(X) +
         "\" y2=\"" + std::to_string(Y + 4) + "\"/>";
    S += "<text x=\"" + std::to_string(X) + "\" y=\"" + std::to_string(Y + 16) + "\" text-anchor=\"" + Anchor +
         "\">" + TickLabel(T, Step) + "</text>";
  }
  S += "<text x=\"" + std::to_string(kLeft + kPlotWidth) + "\" y=\"" + std::to_string(Y + 27) +
       "\" text-anchor=\"end\">time (h:mm:ss)</text></g>";
  return S;
}

std::string Svg(int Height, const std::string& Id, const std::string& Title, const std::string& Desc,
                const std::string& Body) {
  // Title and Desc are escaped here, but Id and Body go in as given. aria-labelledby points to the
  // title and desc ids built from Id.
  return "<svg class=\"plot\" viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(Height) +
         "\" width=\"" + std::to_string(kWidth) + "\" height=\"" + std::to_string(Height) +
         "\" role=\"img\" aria-labelledby=\"" + Id + "-t " + Id + "-d\"><title id=\"" + Id + "-t\">" + Esc(Title) +
         "</title><desc id=\"" + Id + "-d\">" + Esc(Desc) + "</desc>" + Body + "</svg>";
}

double FloorOf(const std::vector<TPageValue>& Series) {
  double Low = 0;
  for (const TPageValue& Channels : Series)
    for (size_t C = 0; C < Channels.Size(); ++C)
      for (size_t S = 0; S < Channels[C].Size(); ++S)
        if (Channels[C][S].IsNumber()) Low = std::min(Low, Channels[C][S].Number());
  // Low starts at 0, so only negative levels lower it. The result is rounded down to a multiple of
  // 20 and then clamped, e.g. -73.5 gives -80, -30 gives -60, and -200 gives -140.
  return std::clamp(std::floor(Low / 20) * 20, -140.0, -60.0);
}

std::string EnvelopeSvg(const std::string& Id, const std::string& Title, const std::vector<TEnvelopeRow>& Rows,
                        double Seconds, double Floor) {
  // Desc is plain text that Svg escapes later.
  std::string Body, Desc = Title + ", " + ClockTime(Seconds) + " long. ";
  int Top = kGap;
  for (const TEnvelopeRow& R : Rows) {
    // Captures Top by reference and is used only within this row's iteration, so it always draws
    // into the current band.
    auto YOf = [&](const TPageValue& V) { return LevelY(V, Top, kBand, Floor); };
    // The row label sits 6 units above the band, inside the gap.
    Body += "<text class=\"label\" x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(Top - 6) + "\">" +
            Esc(R.Label) + " (dBFS)</text>";
    Body += LevelAxis(Top, kBand, Floor);
    Desc += R.Label + ": ";
    if (R.Input.Size() > 0) {
      Body += "<path class=\"input\" fill=\"" + std::string(kInputGrey) + "\" d=\"" +
              StepPath(R.Input, YOf, Top + kBand, true) + "\"/>";
      Desc += "input peak " + PeakOf(R.Input);
    }
    // The output line is added after the input area, so it is drawn over it.
    if (R.Output.Size() > 0) {
      Body += "<path class=\"output\" fill=\"none\" stroke=\"" + std::string(ChannelColour(R.Colour)) +
              "\" d=\"" + StepPath(R.Output, YOf, Top + kBand, false) + "\"/>";
      Desc += std::string(R.Input.Exists() ? ", " : "") + "output peak " + PeakOf(R.Output);
    }
    Desc += ". ";
    // Each row takes one band plus the gap above the next.
    Top += kBand + kGap;
  }
  // After the loop, Top - kGap is the bottom of the last band. With no rows it is 0.
  Body += TimeAxis(Top - kGap, Seconds);
  // For example, two rows put the axis at 236 and make the picture 236 + 28 + 6 = 270 high.
  return Svg(Top - kGap + kAxis + 6, Id, Title, Desc, Body);
}

}  // namespace page
