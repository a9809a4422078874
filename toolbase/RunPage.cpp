// SPDX-License-Identifier: Apache-2.0
#include "RunPage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "OutputSet.h"
#include "WaveFormat.h"

using json = nlohmann::json;

using namespace page;

namespace {

// A format that is no record, as for a file never opened, shows the placeholder; otherwise
// channels 2, rate 48000, bits 16 and integer samples read as 2 ch, 48000 Hz, 16-bit integer, with
// the separators shown.
std::string FormatText(const TPageValue& F) {
  if (!F.IsRecord()) return "\xe2\x80\x93";
  const std::string Samples = F["samples"].Text();
  return std::to_string(F["channels"].Whole()) + "\xc2\xa0" + "ch, " + std::to_string(F["rate"].Whole()) +
         "\xc2\xa0Hz, " + std::to_string(F["bits"].Whole()) + "-bit " +
         (Samples == "other" ? "format " + std::to_string(F["format_tag"].Whole()) : Samples);
}

// ---- the page ----

// The page's style. Besides the base's own classes it styles those of the
// tools' pictures: a band of values (path.gain) and a strip of shares
// (rect.open, rect.closed).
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
  // The swatches match the levels plot: a grey area for the input and a coloured line for the
  // output.
  return "<div class=\"legend\"><span><svg width=\"28\" height=\"12\" aria-hidden=\"true\"><rect width=\"28\" "
         "height=\"12\" fill=\"" +
         std::string(kInputGrey) +
         "\"/></svg> input, before (grey area)</span><span><svg width=\"28\" height=\"12\" aria-hidden=\"true\">"
         "<line x1=\"0\" y1=\"6\" x2=\"28\" y2=\"6\" stroke=\"#0072B2\" stroke-width=\"2\"/></svg> output, after "
         "(coloured line, one colour per channel)</span></div>";
}

TPageValue Loudness(const TPageValue& F, const char* Side, const char* Figure) {
  // Reads the levels as FileLine writes them: side, then loudness, then the figure.
  return F[Side]["loudness"][Figure];
}

std::string FileRow(const TPageValue& F, size_t Index, const TToolPage* Tool) {
  const std::string Status = F["status"].Text();
  // The link target file-Index is the id FileSection gives the same file; Index counts only lines
  // that parsed.
  std::string S = "<tr><td><a href=\"#file-" + std::to_string(Index) + "\">" + Esc(F["file"].Text()) + "</a></td>";
  S += "<td class=\"" + Esc(Status) + "\">" + Esc(Status);
  if (F["salvaged"].IsRecord() || F["corrupt"].IsTrue()) S += " (corrupt)";
  // A cause appears only on failed files, since FileLine writes it only then.
  if (F["cause"].IsText()) S += ": <span class=\"cause\">" + Esc(F["cause"].Text()) + "</span>";
  // A missing duration shows the placeholder.
  S += "</td><td class=\"num\">" + (F["seconds"].IsNumber() ? ClockTime(F["seconds"].Number()) : "\xe2\x80\x93") +
       "</td><td>" + FormatText(F["format"]) + "</td>";
  S += "<td class=\"num\" data-figure=\"input-integrated\">" + Figure(Loudness(F, "input", "integrated"), 2, "LUFS") +
       "</td><td class=\"num\" data-figure=\"output-integrated\">" +
       Figure(Loudness(F, "output", "integrated"), 2, "LUFS") + "</td>";
  S += "<td class=\"num\" data-figure=\"input-true-peak\">" + Figure(Loudness(F, "input", "true_peak"), 2, "dBTP") +
       "</td><td class=\"num\" data-figure=\"output-true-peak\">" +
       Figure(Loudness(F, "output", "true_peak"), 2, "dBTP") + "</td>";
  // With no tool page, or an empty summary, the last column shows the placeholder.
  const std::string Summary = Tool != nullptr ? Tool->Summary(F) : std::string();
  S += "<td>" + (Summary.empty() ? std::string("\xe2\x80\x93") : Summary) + "</td></tr>";
  return S;
}

std::string FileSection(const TPageValue& F, size_t Index, const TToolPage* Tool) {
  // Must match the anchor FileRow builds for the same index.
  const std::string Id = "file-" + std::to_string(Index);
  std::string S = "<section class=\"file\" id=\"" + Id + "\"><h2>" + Esc(F["file"].Text()) + "</h2>";
  const std::string Status = F["status"].Text();
  S += "<p>Status: <span class=\"" + Esc(Status) + "\">" + Esc(Status) + "</span>";
  if (F["seconds"].IsNumber()) S += "; " + ClockTime(F["seconds"].Number()) + " long";
  S += "; " + FormatText(F["format"]) + ".</p>";
  if (F["note"].IsText()) S += "<p class=\"note\">" + Esc(F["note"].Text()) + "</p>";
  if (F["cause"].IsText()) S += "<p class=\"cause\">" + Esc(F["cause"].Text()) + "</p>";
  const TPageValue Series = F["series"];
  const TPageValue Slices = Series["slices"];
  // FileLine writes a series only for sliced input levels with a known rate, so without one the
  // samples were not measured.
  if (!Series.IsRecord() || !Slices.IsNumber() || Slices.Whole() <= 0) {
    S += "<p>No picture: the samples of this file were not measured.</p></section>";
    return S;
  }
  // Without a duration the plots get 0 seconds.
  const double Seconds = F["seconds"].IsNumber() ? F["seconds"].Number() : 0;
  const TPageValue In = Series["input"];
  const TPageValue Out = Series["output"];
  // The levels of input and output, unless the tool's pictures stand in
  // for them (its series then hold no input).
  if (In.IsList()) {
    // One row per input channel, paired with the output channel of the same index; where the
    // output has fewer channels, the later rows get an empty value.
    std::vector<TEnvelopeRow> Rows;
    for (size_t C = 0; C < In.Size(); ++C)
      Rows.push_back({"channel " + std::to_string(C + 1), In[C], C < Out.Size() ? Out[C] : TPageValue(), C});
    // The legend is shown only above the levels plot it explains.
    S += Legend();
    S += EnvelopeSvg(Id + "-levels", "Peak level of " + F["file"].Text() + " before and after", Rows, Seconds,
                     FloorOf({In, Out}));
  }
  // The tool's pictures follow, given the section id to build their own ids from.
  if (Tool != nullptr) S += Tool->Pictures(F, Id, Seconds);
  return S + "</section>";
}

}  // namespace

std::string RunPage(const std::string& RunLine, const std::vector<std::string>& FileLines, const TToolPage* Tool) {
  // With exceptions off, a line that does not parse gives a discarded value instead of throwing.
  const json RunJson = json::parse(RunLine, nullptr, false);
  const TPageValue Run = PageValueOf(&RunJson);
  std::vector<json> FileJson;
  for (const std::string& L : FileLines) {
    json J = json::parse(L, nullptr, false);
    // Lines that do not parse to an object are dropped, so a torn or foreign line does not stop
    // the page.
    if (J.is_object()) FileJson.push_back(std::move(J));
  }
  std::vector<TPageValue> Files;
  // Pointers into FileJson are taken only after it is filled; pushing more afterwards could
  // reallocate and leave them dangling.
  for (const json& J : FileJson) Files.push_back(PageValueOf(&J));
  const std::string Program = Run["program"].Text();
  std::string Args;
  for (size_t I = 0; I < Run["arguments"].Size(); ++I)
    Args += (Args.empty() ? "" : " ") + Esc(Run["arguments"][I].Text());
  std::string P = "<!DOCTYPE html>\n";
  // The mark on the second line is what IsRunPage checks before an existing file may be
  // overwritten.
  P += kRunPageMark;
  P += "\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">"
       "<title>" + Esc(Program) + " run of " + Esc(Run["started"].Text()) + "</title><style>" + kStyle +
       "</style></head><body>\n";
  P += "<header><h1>" + Esc(Program) + " " + Esc(Run["version"].Text()) + "</h1><dl class=\"run\">";
  P += "<dt>Arguments</dt><dd><code>" + (Args.empty() ? std::string("(none)") : Args) + "</code></dd>";
  P += "<dt>Started</dt><dd>" + Esc(Run["started"].Text()) + "</dd>";
  if (Run["dry_run"].IsTrue()) P += "<dt>Dry run</dt><dd>no output was kept</dd>";
  size_t Done[3] = {0, 0, 0};
  for (const TPageValue& F : Files) {
    const std::string S = F["status"].Text();
    // Any status other than processed or unprocessed counts as failed, matching how StatusText
    // writes unknown values.
    ++Done[S == "processed" ? 0 : S == "unprocessed" ? 1 : 2];
  }
  // Named is the number of files the arguments named, from the run line; the page shows how many
  // of them have a line so far.
  const int64_t Named = Run["files"].Whole();
  P += "<dt>Files</dt><dd>" + std::to_string(Files.size()) + " of " + std::to_string(Named) + " done: " +
       std::to_string(Done[0]) + " processed, " + std::to_string(Done[1]) + " unprocessed, " +
       std::to_string(Done[2]) + " failed</dd></dl></header>\n";
  P += "<main><table class=\"files\"><caption>Every file of the run</caption><thead><tr><th>File</th><th>Status</th>"
       "<th>Duration</th><th>Format</th><th>Loudness in</th><th>Loudness out</th><th>True peak in</th>"
       "<th>True peak out</th><th>" + Esc(Program) + "</th></tr></thead><tbody>\n";
  // Rows and sections use the same index, tying each row's link to its section.
  for (size_t I = 0; I < Files.size(); ++I) P += FileRow(Files[I], I, Tool) + "\n";
  P += "</tbody></table>\n";
  for (size_t I = 0; I < Files.size(); ++I) P += FileSection(Files[I], I, Tool) + "\n";
  P += "</main></body></html>\n";
  return P;
}

// ---- the file ----

namespace {

bool SameFile(const std::string& A, const std::string& B) {
  struct stat SA, SB;
  // Both paths must exist; a page that does not exist yet never matches here, leaving only the
  // name comparison in the caller.
  return stat(A.c_str(), &SA) == 0 && stat(B.c_str(), &SB) == 0 && SA.st_dev == SB.st_dev && SA.st_ino == SB.st_ino;
}

bool EndsWithWav(const std::string& Name) {
  if (Name.size() < 4) return false;
  std::string End = Name.substr(Name.size() - 4);
  // ASCII-only lowering, so "TAKE.WAV" matches while other bytes stay as they are.
  for (char& C : End) C = static_cast<char>(C >= 'A' && C <= 'Z' ? C - 'A' + 'a' : C);
  return End == ".wav";
}

// Whether the file at Path begins as a page of these programs does.
bool IsRunPage(const std::string& Path) {
  // The doctype line and the mark line, exactly as RunPage begins every page.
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
  // A file shorter than the header cannot match.
  return Done == Head.size() && Head == Start;
}

}  // namespace

TRunPageFile::TRunPageFile(TRunContext& Context, const std::string& Path, const std::string& RunLine,
                           const std::vector<std::string>& Inputs, const TToolPage* Tool)
    : FContext(Context), FPath(Path), FRunLine(RunLine), FTool(Tool) {
  // Checked first, so a name that would read as an option is refused before any file is touched.
  if (Path.empty() || Path[0] == '-')
    throw std::runtime_error("a page's name cannot start with \"-\" (write ./" + Path + " for such a file)");
  for (const std::string& Input : Inputs)
    if (Input == Path || SameFile(Input, Path)) throw std::runtime_error("it is an input of this run");
  if (EndsWithWav(Path)) throw std::runtime_error("a page's name cannot end in \".wav\"");
  struct stat S;
  // lstat does not follow a symlink, so a link at Path counts as not a regular file and is
  // refused.
  if (lstat(Path.c_str(), &S) == 0) {
    if (!S_ISREG(S.st_mode)) throw std::runtime_error("it is not a regular file");
    // An existing regular file is replaced only if it begins as the page of a run.
    if (!IsRunPage(Path)) throw std::runtime_error("it exists and is not the page of a run");
  }
  // The page is written at once, with no file lines yet, so an unwritable path fails before any
  // file is processed.
  Write();
  if (!FError.empty()) throw std::runtime_error(FError);
}

// Each line rebuilds and rewrites the whole page; after the first failure lines are still
// collected but nothing more is written.
void TRunPageFile::Add(const std::string& Line) {
  FLines.push_back(Line);
  if (FError.empty()) Write();
}

void TRunPageFile::Write() {
  // Built from the run line and every file line so far.
  const std::string Page = RunPage(FRunLine, FLines, FTool);
  try {
    TOutputFile File(FContext, FPath);
    // Writes are resumed after short writes and interrupted calls.
    for (size_t Done = 0; Done < Page.size();) {
      const ssize_t N = write(File.Fd(), Page.data() + Done, Page.size() - Done);
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) FailWrite(FPath, N < 0 ? errno : ENOSPC);
      Done += static_cast<size_t>(N);
    }
    TOutputFile::PlaceTogether({&File});
  } catch (const TWaveError& E) {
    // The error is kept as text: the constructor throws it, and Add stops writing once it is set.
    FError = E.Cause();
  } catch (const std::exception& E) {
    FError = E.what();
  }
}
