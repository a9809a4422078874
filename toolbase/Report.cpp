// SPDX-License-Identifier: Apache-2.0
#include "Report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>

#include "SonivexVersion.h"

// Fields keep the order they are written in, so that a line reads from the
// file's name to its figures.
using json = nlohmann::ordered_json;

namespace {

// Figures are written to the precision they are read at: levels to 0.01 dB,
// shares, offsets and factors to six decimals. Dividing the rounded count
// of units gives the double nearest the decimal, which prints as written.
json Rounded(double Value, double Units) {
  // An infinite or NaN value becomes null, since JSON has no number for it.
  if (!std::isfinite(Value)) return json();
  // Scales up, rounds half away from zero and scales back: -12.345678 at 100 units gives
  // round(-1234.5678) = -1235, then -12.35.
  const double R = std::round(Value * Units) / Units;
  // -0.004 at 100 units rounds to -0.0, which compares equal to 0 and is written as 0.0 instead.
  return json(R == 0 ? 0.0 : R);  // never "-0"
}
// An absent level is null; a present one is rounded to hundredths, so -3.14159 becomes -3.14.
json Db(const std::optional<double>& Value) { return Value ? Rounded(*Value, 100) : json(); }
// Six decimals: 0.1234567 becomes 0.123457.
json Fine(double Value) { return Rounded(Value, 1e6); }
// A sample value: an integer for integer samples.
json SampleValue(double Value, bool Float) { return Float ? json(Value) : json(static_cast<int64_t>(Value)); }

// Name under Key, and its bytes under Key + "_bytes" where it is no UTF-8.
void PutName(json& J, const std::string& Key, const std::string& Name) {
  // The name is stored as given; its invalid bytes are only replaced when Dump writes the line
  // with the replace handler.
  J[Key] = Name;
  // Only an invalid name gains the _bytes field, so its absence tells a reader that the name field
  // is exact.
  if (!ValidUtf8(Name)) J[Key + "_bytes"] = EscapedBytes(Name);
}

void PutNames(json& J, const std::string& Key, const std::vector<std::string>& Names) {
  json List = json::array(), Bytes = json::array();
  bool Any = false;
  for (const std::string& N : Names) {
    List.push_back(N);
    const bool Valid = ValidUtf8(N);
    // Bytes keeps one entry per name at the same index as List, null for each valid name.
    Bytes.push_back(Valid ? json() : json(EscapedBytes(N)));
    Any = Any || !Valid;
  }
  J[Key] = List;
  // The byte list is written only when at least one name is invalid, so an all-valid list has no
  // _bytes field.
  if (Any) J[Key + "_bytes"] = Bytes;
}

json FormatJson(const TWaveFormat& F) {
  // A format tag other than the integer and float ones is reported as "other", with the raw tag
  // kept beside it.
  const char* Samples = F.FormatTag == kFormatPcm ? "integer" : F.FormatTag == kFormatFloat ? "float" : "other";
  return {{"channels", F.Channels},
          {"rate", F.SamplesPerSec},
          {"bits", F.BitsPerSample},
          {"samples", Samples},
          {"format_tag", F.FormatTag}};
}

json LevelsJson(const TWaveLevels& L) {
  json Channels = json::array();
  for (const TChannelLevels& C : L.Channels) {
    // Every figure is written even when absent, as null, so each channel object always has the
    // same four keys.
    Channels.push_back({{"peak", {{"value", SampleValue(C.Peak, L.Float)}, {"dbfs", Db(C.PeakDbfs)}}},
                        {"rms_dbfs", Db(C.RmsDbfs)},
                        {"dc_offset", C.DcOffset ? Fine(*C.DcOffset) : json()},
                        {"full_scale", C.FullScale}});
  }
  return {{"channels", Channels},
          {"loudness",
           {{"integrated", Db(L.Loudness.Integrated)},
            {"range", Db(L.Loudness.Range)},
            {"true_peak", Db(L.Loudness.TruePeak)}}}};
}

json TargetJson(const TTargetFigures& T) {
  // The loudness and true-peak targets are written as given; only the gain and the level reached
  // are rounded to hundredths.
  return {{"loudness", T.Loudness},
          {"true_peak", T.TruePeak},
          {"gain_db", Db(T.GainDb)},
          {"reached", Db(T.Reached)},
          {"held_by_true_peak", T.HeldByTruePeak}};
}

// Peak levels per slice, in dBFS; null for a silent slice.
json SlicePeaks(const std::vector<float>& Peaks) {
  json Levels = json::array();
  // A linear peak P becomes 20*log10(P): 0.5 gives -6.0206, written -6.02; a peak of zero or less
  // has no logarithm and is null.
  for (const float P : Peaks) Levels.push_back(P > 0 ? Rounded(20 * std::log10(static_cast<double>(P)), 100) : json());
  return Levels;
}

// The shares of the frames of each slice that lay within each channel's
// band; none where no band was measured.
std::optional<json> BandSharesPerSlice(const TFileReport& F) {
  // Only reached with F.Input set; FigureJson checks that first.
  const TSliceLevels& In = F.Input->Slices;
  // With no band counts the caller leaves the field out entirely instead of writing null.
  if (In.InBand.empty()) return std::nullopt;
  json Gated = json::array();
  for (const auto& Counts : In.InBand) {
    json Shares = json::array();
    for (size_t S = 0; S < Counts.size(); ++S) {
      // Slice S starts at frame S*SliceFrames and the last one may be short: with 250 frames and
      // 100-frame slices, slice 2 starts at 200 and holds 50.
      const int64_t Begin = static_cast<int64_t>(S) * In.SliceFrames;
      const int64_t Length = std::min(In.SliceFrames, F.Input->Frames - Begin);
      // A count past the end of the frames gives a non-positive length and null instead of a
      // division by zero; shares keep four decimals.
      Shares.push_back(Length > 0 ? Rounded(static_cast<double>(Counts[S]) / static_cast<double>(Length), 1e4) : json());
    }
    Gated.push_back(Shares);
  }
  return Gated;
}

// A tool's figure as the line writes it, the measured kinds filled in from
// F; none when it is left out.
std::optional<json> FigureJson(const TFigure& Figure, const TFileReport& F);

// The fields of Record into J, in their order.
void PutFields(json& J, const TFigure& Record, const TFileReport& F) {
  // Fields are visited in the order they were added, which ordered_json keeps in the line.
  for (const auto& [Key, Value] : Record.Fields()) {
    // Names, and output names whose index points into F.Outputs, go through PutName so bad UTF-8
    // gets its _bytes twin; an out-of-range output index falls through to FigureJson and becomes
    // null.
    if (Value.Kind() == TFigure::TKind::Name ||
        (Value.Kind() == TFigure::TKind::OutputName && Value.Whole() >= 0 &&
         static_cast<size_t>(Value.Whole()) < F.Outputs.size())) {
      PutName(J, Key, Value.Kind() == TFigure::TKind::Name ? Value.Text() : F.Outputs[static_cast<size_t>(Value.Whole())]);
      continue;
    }
    // A figure with no value, such as band shares per slice with no bands, is left out rather than
    // written as null.
    if (std::optional<json> V = FigureJson(Value, F)) J[Key] = std::move(*V);
  }
}

// Lists and records recurse through this function and PutFields, so a record's fields may
// themselves be records or lists.
std::optional<json> FigureJson(const TFigure& Figure, const TFileReport& F) {
  using TKind = TFigure::TKind;
  const int64_t N = Figure.Whole();
  switch (Figure.Kind()) {
    case TKind::None: return json();
    case TKind::Bool: return json(N != 0);
    case TKind::Integer: return json(N);
    // A real with positive Units is rounded to 1/Units; without units it is written as is, and
    // nlohmann writes a NaN or infinity as null.
    case TKind::Real: return Figure.Units() > 0 ? Rounded(Figure.RealValue(), Figure.Units()) : json(Figure.RealValue());
    // A name reached here, as a list item, gets no _bytes field; only the replacement at dump time
    // applies to it.
    case TKind::Name: return json(Figure.Text());
    case TKind::List: {
      json List = json::array();
      for (const auto& Item : Figure.Fields())
        if (std::optional<json> V = FigureJson(Item.second, F)) List.push_back(std::move(*V));
      return List;
    }
    case TKind::Record: {
      json Record = json::object();
      PutFields(Record, Figure, F);
      return Record;
    }
    case TKind::BandShare:
      // N is the channel index; the share is that channel's in-band frames over all frames, 12000
      // of 48000 giving 0.25. With no input, no frames or an index out of range it is null.
      if (F.Input && F.Input->Frames > 0 && N >= 0 && static_cast<size_t>(N) < F.Input->Channels.size())
        return Fine(static_cast<double>(F.Input->Channels[static_cast<size_t>(N)].InBand) /
                    static_cast<double>(F.Input->Frames));
      return json();
    case TKind::OutputName:
      if (N >= 0 && static_cast<size_t>(N) < F.Outputs.size()) return json(F.Outputs[static_cast<size_t>(N)]);
      return json();
    case TKind::SlicePeaks:
      if (F.Input && N >= 0 && static_cast<size_t>(N) < F.Input->Slices.Peak.size())
        return SlicePeaks(F.Input->Slices.Peak[static_cast<size_t>(N)]);
      return json();
    case TKind::SliceBandShares:
      // The one kind that can be left out: nullopt with no input or no band counts.
      return F.Input ? BandSharesPerSlice(F) : std::nullopt;
  }
  // A kind outside the cases above is written as null.
  return json();
}

// The series the page of a run draws (--html): per slice of the recording
// the peak levels of input and output, and what the tool did.
json SeriesJson(const TFileReport& F) {
  // Called only with Input and Format set and a positive rate, as FileLine checks before calling.
  const TSliceLevels& In = F.Input->Slices;
  // Slices are counted from the first channel's peak list; no channels means zero slices.
  const size_t Count = In.Peak.empty() ? 0 : In.Peak[0].size();
  json J;
  J["slices"] = Count;
  // Seconds per slice: 4800 frames at 48000 Hz gives 0.1.
  J["slice_seconds"] = Fine(static_cast<double>(In.SliceFrames) / F.Format->SamplesPerSec);
  // When the tool's series replace the levels, no input or output arrays are written and the page
  // draws only the tool's pictures.
  if (F.Figures.SeriesReplaceLevels) {
    PutFields(J, F.Figures.Series, F);
    return J;
  }
  json Input = json::array();
  for (const auto& P : In.Peak) Input.push_back(SlicePeaks(P));
  J["input"] = Input;
  // Output peaks appear only when the output was measured in slices.
  if (F.Output && F.Output->Slices.SliceFrames > 0) {
    json Output = json::array();
    for (const auto& P : F.Output->Slices.Peak) Output.push_back(SlicePeaks(P));
    J["output"] = Output;
  }
  PutFields(J, F.Figures.Series, F);
  return J;
}

// Compact, with non-ASCII written as is and each invalid UTF-8 byte replaced, so every line is
// valid UTF-8 that a strict parser accepts.
std::string Dump(const json& J) { return J.dump(-1, ' ', false, json::error_handler_t::replace); }

const char* StatusText(TFileStatus S) {
  switch (S) {
    case TFileStatus::Processed:
      return "processed";
    case TFileStatus::Unprocessed:
      return "unprocessed";
    // Failed, and any other value, is written as failed.
    default:
      return "failed";
  }
}

std::string Joined(const std::vector<std::string>& Lines) {
  std::string Text;
  // Notes are joined so they fit one field: {"a", "b"} gives "a; b".
  for (const std::string& L : Lines) Text += (Text.empty() ? "" : "; ") + L;
  return Text;
}

}  // namespace

bool ValidUtf8(const std::string& Text) {
  try {
    (void)json(Text).dump(-1, ' ', false, json::error_handler_t::strict);
    return true;
  } catch (const json::type_error&) {
    return false;
  }
}

std::string EscapedBytes(const std::string& Text) {
  static const char kHex[] = "0123456789abcdef";
  std::string Out;
  for (const char Ch : Text) {
    const auto B = static_cast<unsigned char>(Ch);
    // Printable ASCII passes as is, except the backslash, which printf '%b' would read as the
    // start of an escape.
    if (B >= 0x20 && B < 0x7F && B != '\\') {
      Out += Ch;
    } else {
      // Every other byte is \x and two lowercase hex digits, high nibble first: 0xe9 becomes \xe9
      // and a tab \x09.
      Out += "\\x";
      Out += kHex[B >> 4];
      Out += kHex[B & 15];
    }
  }
  return Out;
}

std::string IsoUtc(std::time_t Time) {
  std::tm Utc{};
  // gmtime_r fills the caller's struct instead of a shared one; the 20-character text fits the
  // 32-byte buffer.
  gmtime_r(&Time, &Utc);
  char Text[32];
  std::strftime(Text, sizeof Text, "%Y-%m-%dT%H:%M:%SZ", &Utc);
  return Text;
}

std::string RunLine(const TRunInfo& Run) {
  json J;
  // type and program must stay the first two fields in this order: ReplaceableByReport recognises
  // a report by that exact prefix.
  J["type"] = "run";
  J["program"] = Run.Program;
  J["version"] = Run.Version;
  PutNames(J, "arguments", Run.Arguments);
  J["started"] = IsoUtc(Run.Started);
  J["dry_run"] = Run.DryRun;
  J["files"] = Run.Files;
  return Dump(J);
}

std::string FileLine(const TFileReport& F) {
  json J;
  J["type"] = "file";
  PutName(J, "argument", F.Argument);
  PutName(J, "file", F.File);
  J["status"] = StatusText(F.Status);
  // An empty note list is null, not an empty string.
  J["note"] = F.Notes.empty() ? json() : json(Joined(F.Notes));
  // The cause is written only for failed files, whatever Cause holds otherwise.
  J["cause"] = F.Status == TFileStatus::Failed ? json(F.Cause) : json();
  PutNames(J, "outputs", F.Outputs);
  J["format"] = F.Format ? FormatJson(*F.Format) : json();
  // Corrupt and frames are null along with the format until the file was opened.
  J["corrupt"] = F.Format ? json(F.Corrupt) : json();
  J["frames"] = F.Format ? json(F.Frames) : json();
  // Written only when bytes were salvaged; other files have no such key.
  if (F.Salvaged > 0) J["salvaged"] = F.Salvaged;
  const bool Timed = F.Format && F.Format->SamplesPerSec > 0;
  // Duration is frames over rate, 96000 at 48000 Hz giving 2.0; a zero rate leaves it null instead
  // of dividing by zero.
  J["seconds"] = Timed ? Fine(static_cast<double>(F.Frames) / F.Format->SamplesPerSec) : json();
  J["input"] = F.Input ? LevelsJson(*F.Input) : json();
  J["output"] = F.Output ? LevelsJson(*F.Output) : json();
  if (!F.MeasureError.empty()) J["measure_error"] = F.MeasureError;
  // The tool's own fields follow the measured ones, in the order the tool added them.
  PutFields(J, F.Figures.Values, F);
  if (F.Figures.Target) J["target"] = TargetJson(*F.Figures.Target);
  // The series needs sliced input levels and a positive rate, since SeriesJson divides by the
  // rate.
  if (F.Input && F.Input->Slices.SliceFrames > 0 && F.Format && F.Format->SamplesPerSec > 0) J["series"] = SeriesJson(F);
  return Dump(J);
}

// ---- the file ----

bool ReplaceableByReport(const std::string& Path) {
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer; a path that cannot be opened
  // counts as not replaceable.
  const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (Fd < 0) return false;
  // The run line starts with its type and program, in this order.
  char Head[64];
  size_t Got = 0;
  // Reads until 64 bytes or end of file, resuming after short reads and interrupted calls.
  while (Got < sizeof Head) {
    const ssize_t N = read(Fd, Head + Got, sizeof Head - Got);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Got += static_cast<size_t>(N);
  }
  close(Fd);
  // An empty file holds nothing to lose.
  if (Got == 0) return true;
  const std::string Text(Head, Got);
  for (const char* Program : kSonivexPrograms)
    if (Text.rfind(std::string(R"({"type":"run","program":")") + Program + '"', 0) == 0) return true;
  return false;
}

std::unique_ptr<TReportFile> TReportFile::Open(const std::string& Path, int& Error) {
  Error = 0;
  // A redirected standard stream keeps its own position: a second
  // descriptor of the same file would write over what it writes.
  struct stat Named;
  // For a path that does not exist yet, Exists is false and Same never matches.
  const bool Exists = stat(Path.c_str(), &Named) == 0;
  auto Same = [&](int Fd) {
    struct stat Std;
    return Exists && fstat(Fd, &Std) == 0 && Std.st_dev == Named.st_dev && Std.st_ino == Named.st_ino;
  };
  // Decided apart from whether the file is regular, so the caller flushes standard output first
  // even when /dev/stdout leads to a pipe or terminal.
  const bool SharesStdout = Same(STDOUT_FILENO);
  // Only a regular file has a position worth sharing; anything else is opened anew below.
  if (Exists && S_ISREG(Named.st_mode)) {
    for (int Fd : {STDOUT_FILENO, STDERR_FILENO}) {
      if (!Same(Fd)) continue;
      // The duplicate shares the stream's open file description and so its offset, so lines land
      // after what the program wrote; descriptors 0 to 2 are skipped and it closes on exec.
      const int Dup = fcntl(Fd, F_DUPFD_CLOEXEC, 3);
      // If duplicating fails, the path is opened anew instead.
      if (Dup < 0) break;
      return std::unique_ptr<TReportFile>(new TReportFile(Dup, Path, SharesStdout));
    }
  }
  // Opening anew truncates and starts at offset 0, which is why the shared case is tried first.
  const int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (Fd < 0) {
    Error = errno;
    return nullptr;
  }
  return std::unique_ptr<TReportFile>(new TReportFile(Fd, Path, SharesStdout));
}

TReportFile::~TReportFile() { close(FFd); }

void TReportFile::WriteLine(const std::string& Line) {
  // After the first failure every later line is dropped, so the report never holds a line past a
  // gap.
  if (FError != 0) return;
  const std::string Text = Line + '\n';
  // A short write is resumed from the byte where it stopped.
  for (size_t Done = 0; Done < Text.size();) {
    const ssize_t N = write(FFd, Text.data() + Done, Text.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) {
      // A write that returns zero bytes is taken as a full device.
      FError = N < 0 ? errno : ENOSPC;
      return;
    }
    Done += static_cast<size_t>(N);
  }
}
