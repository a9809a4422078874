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

// The page's second line: what the page is, so that a later run may
// replace it and nothing else.
inline constexpr const char* kRunPageMark = "<!-- sonivex run page -->";

// The page for RunLine and FileLines. A line that is not JSON is left out.
std::string RunPage(const std::string& RunLine, const std::vector<std::string>& FileLines);

// "1:02:03" for 3723.4 seconds, "0:00:07" for 7.
std::string ClockTime(double Seconds);
