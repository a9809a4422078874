// SPDX-License-Identifier: Apache-2.0
// RunPage: the picture of a run (--html FILE), one self-contained HTML page
// drawn from the run's report lines: the run's line first, then one line
// per file that has ended, as Report writes them. The page shows the run
// (program, arguments, start), a table of every file, and one section per
// file with the peak envelope of the input and the output per channel on
// one time axis, gainflux's gain beneath it, clarifon's gate per channel,
// or lanesplit's outputs one strip each.
//
// Everything is inline: SVG pictures, CSS, no script, nothing fetched. Each
// picture has a title and a description for readers that do not see it.
// The input is drawn as a grey area and the output as a coloured line, so
// that the two stay apart without colour vision.
#pragma once

#include <string>
#include <vector>

class TRunContext;

// The page's second line: what the page is, so that a later run may
// replace it and nothing else.
inline constexpr const char* kRunPageMark = "<!-- sonivex run page -->";

// The page for RunLine and FileLines. A line that is not JSON is left out.
std::string RunPage(const std::string& RunLine, const std::vector<std::string>& FileLines);

// "1:02:03" for 3723.4 seconds, "0:00:07" for 7.
std::string ClockTime(double Seconds);

// The page file of a run. It is written as an output is, complete before it
// takes its name, and written again as each file ends, so that a run that
// is stopped leaves the page of the files it finished.
class TRunPageFile {
 public:
  // Writes the page of a run that has not ended a file yet. Throws
  // std::runtime_error, saying why, where the page would replace a file it
  // must not: one of Inputs, a file that is not such a page or not a
  // regular file; a name that starts with "-" (a switch taken for the
  // page's name) or ends in ".wav" (an output's or a recording's); or when
  // it cannot be written.
  TRunPageFile(TRunContext& Context, const std::string& Path, const std::string& RunLine,
               const std::vector<std::string>& Inputs);
  TRunPageFile(const TRunPageFile&) = delete;
  TRunPageFile& operator=(const TRunPageFile&) = delete;

  // A file has ended with report line Line: the page is written again.
  // After a failure the page is left as it was last written; Error() then
  // says why, naming the file ("write error on "page.html": ...").
  void Add(const std::string& Line);
  const std::string& Error() const { return FError; }
  const std::string& Path() const { return FPath; }

 private:
  void Write();

  TRunContext& FContext;
  std::string FPath;
  std::string FRunLine;
  std::vector<std::string> FLines;
  std::string FError;
};
