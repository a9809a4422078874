// SPDX-License-Identifier: Apache-2.0
// RunPage: the picture of a run (--html FILE), one self-contained HTML page
// drawn from the run's report lines: the run's line first, then one line
// per file that has ended, as Report writes them. The page shows the run
// (program, arguments, start), a table of every file, and one section per
// file with the peak envelope of the input and the output per channel on
// one time axis; the tool of the run adds its own figures to the table and
// its own pictures to each section (TToolPage).
//
// Everything is inline: SVG pictures, CSS, no script, nothing fetched. Each
// picture has a title and a description for readers that do not see it.
// The input is drawn as a grey area and the output as a coloured line, so
// that the two stay apart without colour vision.
#pragma once

#include <string>
#include <vector>

#include "PageKit.h"

class TRunContext;

// The page's second line: what the page is, so that a later run may
// replace it and nothing else.
inline constexpr const char* kRunPageMark = "<!-- sonivex run page -->";

// The page for RunLine and FileLines, with the figures and pictures of
// Tool (none: the base's alone). A line that is not JSON is left out.
std::string RunPage(const std::string& RunLine, const std::vector<std::string>& FileLines,
                    const TToolPage* Tool = nullptr);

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
               const std::vector<std::string>& Inputs, const TToolPage* Tool = nullptr);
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
  const TToolPage* FTool;
  std::vector<std::string> FLines;
  std::string FError;
};
