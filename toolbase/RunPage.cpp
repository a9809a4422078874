// SPDX-License-Identifier: Apache-2.0
#include "RunPage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "OutputSet.h"
#include "WaveFormat.h"

using json = nlohmann::json;

namespace {

// The plots share one frame: labels left of a plot area 1000 units wide,
// so that 1000 slices land on whole units.
constexpr int kLeft = 64;
constexpr int kPlotWidth = 1000;
constexpr int kRight = 16;
constexpr int kWidth = kLeft + kPlotWidth + kRight;
constexpr int kBand = 96;      // height of one channel's plot
constexpr int kGap = 22;       // between bands, room for a channel's label
constexpr int kAxis = 28;      // below the last band: the time labels
constexpr int kGateRow = 18;   // one channel of the gate strip

// Colours that stay apart for the common forms of colour blindness
// (Okabe and Ito); channels beyond eight take them again.
constexpr const char* kChannelColours[] = {"#0072B2", "#D55E00", "#009E73", "#CC79A7",
                                           "#E69F00", "#56B4E9", "#000000", "#F0E442"};
constexpr const char* kInputGrey = "#b8b8b8";

const char* ChannelColour(size_t Channel) { return kChannelColours[Channel % std::size(kChannelColours)]; }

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
  if (S.rfind("-0", 0) == 0 && std::strtod(Text, nullptr) == 0) S.erase(0, 1);  // never "-0.00"
  // A minus sign that reads as one.
  if (!S.empty() && S[0] == '-') S.replace(0, 1, "\xe2\x88\x92");
  return S;
}

// A figure of the report, or a dash where it is not defined.
std::string Figure(const json& Value, int Decimals, const std::string& Unit) {
  if (!Value.is_number()) return "\xe2\x80\x93";
  return Fixed(Value.get<double>(), Decimals) + (Unit.empty() ? "" : "\xc2\xa0" + Unit);
}

const json& At(const json& J, const char* Key) {
  static const json kNull;
  if (!J.is_object()) return kNull;
  const auto It = J.find(Key);
  return It == J.end() ? kNull : *It;
}

std::string Text(const json& J) { return J.is_string() ? J.get<std::string>() : std::string(); }

std::string FormatText(const json& F) {
  if (!F.is_object()) return "\xe2\x80\x93";
  const std::string Samples = Text(At(F, "samples"));
  return std::to_string(At(F, "channels").get<int>()) + "\xc2\xa0" + "ch, " +
         std::to_string(At(F, "rate").get<long>()) + "\xc2\xa0Hz, " + std::to_string(At(F, "bits").get<int>()) +
         "-bit " + (Samples == "other" ? "format " + std::to_string(At(F, "format_tag").get<int>()) : Samples);
}

// ---- pictures ----

// Where time T (seconds) of a recording of Total seconds lies.
int TimeX(double T, double Total) {
  if (Total <= 0) return kLeft;
  return kLeft + static_cast<int>(std::lrint(std::clamp(T / Total, 0.0, 1.0) * kPlotWidth));
}
int SliceX(size_t Slice, size_t Slices) {
  return kLeft + static_cast<int>(Slices == 0 ? 0 : Slice * kPlotWidth / Slices);
}

// A step from 1, 2, 5, 10 … seconds (and minutes, hours) that gives at most
// eight ticks.
double TimeStep(double Total) {
  static const double kSteps[] = {0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200,
                                  18000, 36000};
  for (const double S : kSteps)
    if (Total / S <= 8) return S;
  return 86400;
}

std::string TickLabel(double T, double Step) {
  if (Step < 1) return ClockTime(std::floor(T)) + "." + std::to_string(static_cast<int>(std::lrint((T - std::floor(T)) * 10)) % 10);
  return ClockTime(T);
}

// The time axis under a picture whose plots end at Y.
std::string TimeAxis(int Y, double Total) {
  std::string S = "<g class=\"axis\">";
  S += "<line x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(Y) + "\" x2=\"" +
       std::to_string(kLeft + kPlotWidth) + "\" y2=\"" + std::to_string(Y) + "\"/>";
  const double Step = TimeStep(Total);
  for (int I = 0; I * Step <= Total + 1e-9; ++I) {
    const double T = I * Step;
    const int X = TimeX(T, Total);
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

// Level axis of one band from Top (0 dBFS) down Height units to Floor.
std::string LevelAxis(int Top, int Height, double Floor) {
  std::string S = "<g class=\"axis\">";
  const double Step = Floor < -60 ? 20 : 10;
  for (double D = 0; D >= Floor - 1e-9; D -= Step) {
    const int Y = Top + static_cast<int>(std::lrint(D / Floor * Height));
    S += "<line class=\"grid\" x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(Y) + "\" x2=\"" +
         std::to_string(kLeft + kPlotWidth) + "\" y2=\"" + std::to_string(Y) + "\"/>";
    S += "<text x=\"" + std::to_string(kLeft - 4) + "\" y=\"" + std::to_string(Y + 4) + "\" text-anchor=\"end\">" +
         Fixed(D, 0) + "</text>";
  }
  return S + "</g>";
}

// The lowest level worth drawing: the quietest slice of the file, in steps
// of 20 dB, no higher than -60 and no lower than -140 dBFS.
double FloorOf(const std::vector<const json*>& Series) {
  double Low = 0;
  for (const json* Channels : Series)
    if (Channels != nullptr && Channels->is_array())
      for (const json& C : *Channels)
        if (C.is_array())
          for (const json& V : C)
            if (V.is_number()) Low = std::min(Low, V.get<double>());
  return std::clamp(std::floor(Low / 20) * 20, -140.0, -60.0);
}

// The y of level Db in a band from Top, Height high, down to Floor; silence
// (null) and anything under the floor sit on it.
int LevelY(const json& Db, int Top, int Height, double Floor) {
  const double D = Db.is_number() ? std::clamp(Db.get<double>(), Floor, 0.0) : Floor;
  return Top + static_cast<int>(std::lrint(D / Floor * Height));
}

// A step outline over the slices of Values: each slice a flat stretch.
std::string StepPath(const json& Values, const auto& YOf, int Base, bool Closed) {
  const size_t N = Values.size();
  std::string D = "M" + std::to_string(kLeft) + " " + std::to_string(Closed ? Base : YOf(Values[0]));
  for (size_t I = 0; I < N; ++I) D += "V" + std::to_string(YOf(Values[I])) + "H" + std::to_string(SliceX(I + 1, N));
  if (Closed) D += "V" + std::to_string(Base) + "Z";
  return D;
}

std::string Svg(int Height, const std::string& Id, const std::string& Title, const std::string& Desc,
                const std::string& Body) {
  return "<svg class=\"plot\" viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(Height) +
         "\" width=\"" + std::to_string(kWidth) + "\" height=\"" + std::to_string(Height) +
         "\" role=\"img\" aria-labelledby=\"" + Id + "-t " + Id + "-d\"><title id=\"" + Id + "-t\">" + Esc(Title) +
         "</title><desc id=\"" + Id + "-d\">" + Esc(Desc) + "</desc>" + Body + "</svg>";
}

std::string PeakOf(const json& Values) {
  double Peak = -INFINITY;
  for (const json& V : Values)
    if (V.is_number()) Peak = std::max(Peak, V.get<double>());
  return std::isfinite(Peak) ? Fixed(Peak, 1) + " dBFS" : "silence";
}

// Bands of peak envelopes, one per entry of Rows: the input (grey area)
// and, where there is one, the output (coloured line) of that row.
struct TEnvelopeRow {
  std::string Label;
  const json* Input = nullptr;
  const json* Output = nullptr;
  size_t Colour = 0;
};

std::string EnvelopeSvg(const std::string& Id, const std::string& Title, const std::vector<TEnvelopeRow>& Rows,
                        double Seconds, double Floor) {
  std::string Body, Desc = Title + ", " + ClockTime(Seconds) + " long. ";
  int Top = kGap;
  for (const TEnvelopeRow& R : Rows) {
    auto YOf = [&](const json& V) { return LevelY(V, Top, kBand, Floor); };
    Body += "<text class=\"label\" x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(Top - 6) + "\">" +
            Esc(R.Label) + " (dBFS)</text>";
    Body += LevelAxis(Top, kBand, Floor);
    Desc += R.Label + ": ";
    if (R.Input != nullptr && R.Input->is_array() && !R.Input->empty()) {
      Body += "<path class=\"input\" fill=\"" + std::string(kInputGrey) + "\" d=\"" +
              StepPath(*R.Input, YOf, Top + kBand, true) + "\"/>";
      Desc += "input peak " + PeakOf(*R.Input);
    }
    if (R.Output != nullptr && R.Output->is_array() && !R.Output->empty()) {
      Body += "<path class=\"output\" fill=\"none\" stroke=\"" + std::string(ChannelColour(R.Colour)) +
              "\" d=\"" + StepPath(*R.Output, YOf, Top + kBand, false) + "\"/>";
      Desc += std::string(R.Input != nullptr ? ", " : "") + "output peak " + PeakOf(*R.Output);
    }
    Desc += ". ";
    Top += kBand + kGap;
  }
  Body += TimeAxis(Top - kGap, Seconds);
  return Svg(Top - kGap + kAxis + 6, Id, Title, Desc, Body);
}

// gainflux's gain: the band from the smallest to the largest gain of each
// slice, in percent, from 0 to the largest gain of the file.
std::string GainSvg(const std::string& Id, const json& Min, const json& Max, double Seconds) {
  double Top = 100;
  for (const json& V : Max)
    if (V.is_number()) Top = std::max(Top, V.get<double>());
  Top = std::ceil(Top / 100) * 100;
  const int Y0 = kGap;
  auto YOf = [&](const json& V) {
    const double P = V.is_number() ? std::clamp(V.get<double>(), 0.0, Top) : 0.0;
    return Y0 + static_cast<int>(std::lrint((1 - P / Top) * kBand));
  };
  std::string Body = "<text class=\"label\" x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(Y0 - 6) +
                     "\">gain (%), smallest to largest in each slice</text><g class=\"axis\">";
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
  const size_t N = Max.size();
  std::string D = "M" + std::to_string(kLeft) + " " + std::to_string(YOf(Max[0]));
  for (size_t I = 0; I < N; ++I) D += "V" + std::to_string(YOf(Max[I])) + "H" + std::to_string(SliceX(I + 1, N));
  for (size_t I = N; I-- > 0;) D += "V" + std::to_string(YOf(Min[I])) + "H" + std::to_string(SliceX(I, N));
  D += "Z";
  Body += "<path class=\"gain\" d=\"" + D + "\"/>";
  Body += TimeAxis(Y0 + kBand, Seconds);
  double Low = INFINITY, High = -INFINITY;
  for (size_t I = 0; I < N; ++I) {
    if (Min[I].is_number()) Low = std::min(Low, Min[I].get<double>());
    if (Max[I].is_number()) High = std::max(High, Max[I].get<double>());
  }
  const std::string Desc = "Gain over " + ClockTime(Seconds) +
                           (std::isfinite(Low) ? ": from " + Fixed(Low, 0) + " % to " + Fixed(High, 0) + " %."
                                               : ": no window was written.");
  return Svg(Y0 + kBand + kAxis + 6, Id, "Gain applied by gainflux", Desc, Body);
}

// clarifon's gate: per channel a strip whose darkness in each slice is the
// share of samples the gate set to 0 (dark: closed, white: open).
std::string GateSvg(const std::string& Id, const json& Gated, double Seconds) {
  std::string Body = "<text class=\"label\" x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(kGap - 6) +
                     "\">gate: share of samples set to 0 (dark: closed, light: open)</text>";
  std::string Desc = "Gate over " + ClockTime(Seconds) + ". ";
  int Y = kGap;
  for (size_t C = 0; C < Gated.size(); ++C) {
    const json& Row = Gated[C];
    Body += "<text x=\"" + std::to_string(kLeft - 4) + "\" y=\"" + std::to_string(Y + kGateRow - 5) +
            "\" text-anchor=\"end\">ch " + std::to_string(C + 1) + "</text>";
    Body += "<rect class=\"open\" x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(Y) + "\" width=\"" +
            std::to_string(kPlotWidth) + "\" height=\"" + std::to_string(kGateRow - 2) + "\"/>";
    double Sum = 0;
    size_t Count = 0;
    const size_t N = Row.size();
    // Runs of slices with the same shade (in tenths) make one rectangle.
    for (size_t I = 0; I < N;) {
      const double Share = Row[I].is_number() ? Row[I].get<double>() : 0;
      const long Shade = std::lrint(Share * 10);
      size_t J = I + 1;
      for (; J < N; ++J) {
        const double S = Row[J].is_number() ? Row[J].get<double>() : 0;
        if (std::lrint(S * 10) != Shade) break;
      }
      for (size_t K = I; K < J; ++K)
        if (Row[K].is_number()) Sum += Row[K].get<double>(), ++Count;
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

// ---- the page ----

const char* kStyle = R"(body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#111;background:#fff}
h1{font-size:1.4em;margin:0 0 .3em}h2{font-size:1.15em;margin:1.6em 0 .4em;word-break:break-all}
table{border-collapse:collapse;margin:.6em 0}th,td{border:1px solid #ccc;padding:.25em .5em;text-align:left;vertical-align:top}
th{background:#f2f2f2}td.num{text-align:right;white-space:nowrap}
.processed{color:#005a2b}.unprocessed{color:#7a4b00}.failed{color:#a00000;font-weight:bold}
.run dt{float:left;clear:left;width:7em;font-weight:bold}.run dd{margin:0 0 .2em 8em;word-break:break-all}
svg.plot{display:block;max-width:100%;height:auto;margin:.3em 0}
svg text{font:12px system-ui,sans-serif;fill:#222}svg .label{font-weight:bold}
svg .axis line{stroke:#555;stroke-width:1}svg line.grid{stroke:#e3e3e3}
svg path.output{stroke-width:1.5}svg path.gain{fill:#E69F00;fill-opacity:.55;stroke:#8a5a00;stroke-width:1}
svg rect.open{fill:#fff;stroke:#999;stroke-width:.5}svg rect.closed{fill:#111}
.legend{display:flex;gap:1.5em;align-items:center;margin:.2em 0}.legend svg{vertical-align:middle}
.note{color:#7a4b00}.cause{color:#a00000})";

std::string Legend() {
  return "<div class=\"legend\"><span><svg width=\"28\" height=\"12\" aria-hidden=\"true\"><rect width=\"28\" "
         "height=\"12\" fill=\"" +
         std::string(kInputGrey) +
         "\"/></svg> input, before (grey area)</span><span><svg width=\"28\" height=\"12\" aria-hidden=\"true\">"
         "<line x1=\"0\" y1=\"6\" x2=\"28\" y2=\"6\" stroke=\"#0072B2\" stroke-width=\"2\"/></svg> output, after "
         "(coloured line, one colour per channel)</span></div>";
}

std::string ToolFigures(const json& F) {
  std::string S;
  const json& Gain = At(F, "gain");
  if (Gain.is_object() && At(Gain, "windows") == 0 && At(Gain, "overloads") == 0) {
    S += "no gain applied";
  } else if (Gain.is_object()) {
    const json& P = At(Gain, "percent");
    S += "gain " + Figure(At(P, "min"), 0, "") + "\xe2\x80\x93" + Figure(At(P, "max"), 0, "%") + ", mean " +
         Figure(At(P, "mean"), 2, "%") + "; ";
    const long Overloads = At(Gain, "overloads").get<long>();
    S += std::to_string(Overloads) + (Overloads == 1 ? " overload" : " overloads");
  }
  const json& Gate = At(F, "gate");
  if (Gate.is_object()) {
    S += "gated";
    const json& Channels = At(Gate, "channels");
    for (size_t C = 0; C < Channels.size(); ++C) {
      const json& Share = At(Channels[C], "gated_share");
      S += std::string(C ? "," : "") + " ch " + std::to_string(C + 1) + " " +
           (Share.is_number() ? Fixed(Share.get<double>() * 100, 2) + "\xc2\xa0%" : "\xe2\x80\x93");
    }
  }
  const json& Lanes = At(F, "lanes");
  if (Lanes.is_array()) {
    S += std::to_string(Lanes.size()) + " lanes";
    for (const json& L : Lanes) {
      const std::string Track = Text(At(L, "track"));
      S += "; " + Esc(Text(At(L, "file"))) + (Track.empty() ? "" : " (" + Esc(Track) + ")");
    }
  }
  return S.empty() ? "\xe2\x80\x93" : S;
}

const json& Loudness(const json& F, const char* Side, const char* Figure) {
  return At(At(At(F, Side), "loudness"), Figure);
}

std::string FileRow(const json& F, size_t Index) {
  const std::string Status = Text(At(F, "status"));
  std::string S = "<tr><td><a href=\"#file-" + std::to_string(Index) + "\">" + Esc(Text(At(F, "file"))) + "</a></td>";
  S += "<td class=\"" + Esc(Status) + "\">" + Esc(Status);
  if (At(F, "salvaged").is_object() || At(F, "corrupt") == true) S += " (corrupt)";
  if (At(F, "cause").is_string()) S += ": <span class=\"cause\">" + Esc(Text(At(F, "cause"))) + "</span>";
  S += "</td><td class=\"num\">" + (At(F, "seconds").is_number() ? ClockTime(At(F, "seconds").get<double>()) : "\xe2\x80\x93") +
       "</td><td>" + FormatText(At(F, "format")) + "</td>";
  S += "<td class=\"num\" data-figure=\"input-integrated\">" + Figure(Loudness(F, "input", "integrated"), 2, "LUFS") +
       "</td><td class=\"num\" data-figure=\"output-integrated\">" +
       Figure(Loudness(F, "output", "integrated"), 2, "LUFS") + "</td>";
  S += "<td class=\"num\" data-figure=\"input-true-peak\">" + Figure(Loudness(F, "input", "true_peak"), 2, "dBTP") +
       "</td><td class=\"num\" data-figure=\"output-true-peak\">" +
       Figure(Loudness(F, "output", "true_peak"), 2, "dBTP") + "</td>";
  S += "<td>" + ToolFigures(F) + "</td></tr>";
  return S;
}

std::string FileSection(const json& F, size_t Index) {
  const std::string Id = "file-" + std::to_string(Index);
  std::string S = "<section class=\"file\" id=\"" + Id + "\"><h2>" + Esc(Text(At(F, "file"))) + "</h2>";
  const std::string Status = Text(At(F, "status"));
  S += "<p>Status: <span class=\"" + Esc(Status) + "\">" + Esc(Status) + "</span>";
  if (At(F, "seconds").is_number()) S += "; " + ClockTime(At(F, "seconds").get<double>()) + " long";
  S += "; " + FormatText(At(F, "format")) + ".</p>";
  if (At(F, "note").is_string()) S += "<p class=\"note\">" + Esc(Text(At(F, "note"))) + "</p>";
  if (At(F, "cause").is_string()) S += "<p class=\"cause\">" + Esc(Text(At(F, "cause"))) + "</p>";
  const json& Series = At(F, "series");
  const json& Slices = At(Series, "slices");
  if (!Series.is_object() || !Slices.is_number() || Slices.get<long>() <= 0) {
    S += "<p>No picture: the samples of this file were not measured.</p></section>";
    return S;
  }
  const double Seconds = At(F, "seconds").is_number() ? At(F, "seconds").get<double>() : 0;
  const json& In = At(Series, "input");
  const json& Out = At(Series, "output");
  const json& Lanes = At(Series, "lanes");
  std::vector<TEnvelopeRow> Rows;
  if (Lanes.is_array()) {
    const json& LaneFigures = At(F, "lanes");
    for (size_t L = 0; L < Lanes.size(); ++L) {
      const json& Lane = L < LaneFigures.size() ? LaneFigures[L] : json();
      const std::string Track = Text(At(Lane, "track"));
      const int Channel = At(Lane, "channel").is_number() ? At(Lane, "channel").get<int>() : static_cast<int>(L);
      Rows.push_back({Text(At(Lane, "file")) + " (channel " + std::to_string(Channel + 1) +
                          (Track.empty() ? "" : ", " + Track) + ")",
                      nullptr, &Lanes[L], static_cast<size_t>(Channel)});
    }
    S += EnvelopeSvg(Id + "-lanes", "Peak level of each output of " + Text(At(F, "file")), Rows, Seconds,
                     FloorOf({&Lanes}));
  } else if (In.is_array()) {
    for (size_t C = 0; C < In.size(); ++C)
      Rows.push_back({"channel " + std::to_string(C + 1), &In[C], Out.is_array() && C < Out.size() ? &Out[C] : nullptr, C});
    S += Legend();
    S += EnvelopeSvg(Id + "-levels", "Peak level of " + Text(At(F, "file")) + " before and after", Rows, Seconds,
                     FloorOf({&In, &Out}));
  }
  const json& Gain = At(Series, "gain");
  const bool AnyGain = Gain.is_object() && At(Gain, "max").is_array() &&
                       std::any_of(At(Gain, "max").begin(), At(Gain, "max").end(), [](const json& V) { return V.is_number(); });
  if (AnyGain)
    S += GainSvg(Id + "-gain", At(Gain, "min"), At(Gain, "max"), Seconds);
  const json& Gated = At(Series, "gated");
  if (Gated.is_array() && !Gated.empty()) S += GateSvg(Id + "-gate", Gated, Seconds);
  return S + "</section>";
}

}  // namespace

std::string ClockTime(double Seconds) {
  const long long Whole = Seconds > 0 ? static_cast<long long>(Seconds) : 0;
  char Text[48];
  std::snprintf(Text, sizeof Text, "%lld:%02lld:%02lld", Whole / 3600, Whole / 60 % 60, Whole % 60);
  return Text;
}

std::string RunPage(const std::string& RunLine, const std::vector<std::string>& FileLines) {
  const json Run = json::parse(RunLine, nullptr, false);
  std::vector<json> Files;
  for (const std::string& L : FileLines) {
    json J = json::parse(L, nullptr, false);
    if (J.is_object()) Files.push_back(std::move(J));
  }
  const std::string Program = Text(At(Run, "program"));
  std::string Args;
  if (At(Run, "arguments").is_array())
    for (const json& A : At(Run, "arguments")) Args += (Args.empty() ? "" : " ") + Esc(Text(A));
  std::string P = "<!DOCTYPE html>\n";
  P += kRunPageMark;
  P += "\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">"
       "<title>" + Esc(Program) + " run of " + Esc(Text(At(Run, "started"))) + "</title><style>" + kStyle +
       "</style></head><body>\n";
  P += "<header><h1>" + Esc(Program) + " " + Esc(Text(At(Run, "version"))) + "</h1><dl class=\"run\">";
  P += "<dt>Arguments</dt><dd><code>" + (Args.empty() ? std::string("(none)") : Args) + "</code></dd>";
  P += "<dt>Started</dt><dd>" + Esc(Text(At(Run, "started"))) + "</dd>";
  if (At(Run, "dry_run") == true) P += "<dt>Dry run</dt><dd>no output was kept</dd>";
  size_t Done[3] = {0, 0, 0};
  for (const json& F : Files) {
    const std::string S = Text(At(F, "status"));
    ++Done[S == "processed" ? 0 : S == "unprocessed" ? 1 : 2];
  }
  const long Named = At(Run, "files").is_number() ? At(Run, "files").get<long>() : 0;
  P += "<dt>Files</dt><dd>" + std::to_string(Files.size()) + " of " + std::to_string(Named) + " done: " +
       std::to_string(Done[0]) + " processed, " + std::to_string(Done[1]) + " unprocessed, " +
       std::to_string(Done[2]) + " failed</dd></dl></header>\n";
  P += "<main><table class=\"files\"><caption>Every file of the run</caption><thead><tr><th>File</th><th>Status</th>"
       "<th>Duration</th><th>Format</th><th>Loudness in</th><th>Loudness out</th><th>True peak in</th>"
       "<th>True peak out</th><th>" + Esc(Program) + "</th></tr></thead><tbody>\n";
  for (size_t I = 0; I < Files.size(); ++I) P += FileRow(Files[I], I) + "\n";
  P += "</tbody></table>\n";
  for (size_t I = 0; I < Files.size(); ++I) P += FileSection(Files[I], I) + "\n";
  P += "</main></body></html>\n";
  return P;
}

// ---- the file ----

namespace {

bool SameFile(const std::string& A, const std::string& B) {
  struct stat SA, SB;
  return stat(A.c_str(), &SA) == 0 && stat(B.c_str(), &SB) == 0 && SA.st_dev == SB.st_dev && SA.st_ino == SB.st_ino;
}

bool EndsWithWav(const std::string& Name) {
  if (Name.size() < 4) return false;
  std::string End = Name.substr(Name.size() - 4);
  for (char& C : End) C = static_cast<char>(C >= 'A' && C <= 'Z' ? C - 'A' + 'a' : C);
  return End == ".wav";
}

// Whether the file at Path begins as a page of these programs does.
bool IsRunPage(const std::string& Path) {
  const std::string Start = std::string("<!DOCTYPE html>\n") + kRunPageMark + "\n";
  const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (Fd < 0) return false;
  std::string Head(Start.size(), '\0');
  size_t Done = 0;
  while (Done < Head.size()) {
    const ssize_t N = read(Fd, Head.data() + Done, Head.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Done += static_cast<size_t>(N);
  }
  close(Fd);
  return Done == Head.size() && Head == Start;
}

}  // namespace

TRunPageFile::TRunPageFile(TRunContext& Context, const std::string& Path, const std::string& RunLine,
                           const std::vector<std::string>& Inputs)
    : FContext(Context), FPath(Path), FRunLine(RunLine) {
  if (Path.empty() || Path[0] == '-')
    throw std::runtime_error("a page's name cannot start with \"-\" (write ./" + Path + " for such a file)");
  for (const std::string& Input : Inputs)
    if (Input == Path || SameFile(Input, Path)) throw std::runtime_error("it is an input of this run");
  if (EndsWithWav(Path)) throw std::runtime_error("a page's name cannot end in \".wav\"");
  struct stat S;
  if (lstat(Path.c_str(), &S) == 0) {
    if (!S_ISREG(S.st_mode)) throw std::runtime_error("it is not a regular file");
    if (!IsRunPage(Path)) throw std::runtime_error("it exists and is not the page of a run");
  }
  Write();
  if (!FError.empty()) throw std::runtime_error(FError);
}

void TRunPageFile::Add(const std::string& Line) {
  FLines.push_back(Line);
  if (FError.empty()) Write();
}

void TRunPageFile::Write() {
  const std::string Page = RunPage(FRunLine, FLines);
  try {
    TOutputFile File(FContext, FPath);
    for (size_t Done = 0; Done < Page.size();) {
      const ssize_t N = write(File.Fd(), Page.data() + Done, Page.size() - Done);
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) FailWrite(FPath, N < 0 ? errno : ENOSPC);
      Done += static_cast<size_t>(N);
    }
    TOutputFile::PlaceTogether({&File});
  } catch (const TWaveError& E) {
    FError = E.Cause();
  } catch (const std::exception& E) {
    FError = E.what();
  }
}
