// SPDX-License-Identifier: Apache-2.0
// TrackNames: the endings of lanesplit's outputs with --track-names. A
// track name comes from a file's metadata, so it may hold anything; what
// reaches a file name is made safe here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Names are cut to at most this many bytes.
constexpr size_t kMaxTrackNameBytes = 200;

// Name made fit for a file name of at most MaxBytes bytes: "/", control
// characters and bytes that are not UTF-8 become "_", leading dots, dashes
// and blanks and trailing blanks are dropped, and it is cut (between
// characters) to MaxBytes. May come out empty.
std::string SafeTrackName(const std::string& Name, size_t MaxBytes);

// The name part of each channel's output: its track name made safe (at most
// MaxBytes bytes), or "ch<n>" where there is none. Tracks that share a name
// get "-ch<n>" after it, so that every name of a file is different.
std::vector<std::string> TrackNameParts(const std::vector<std::string>& Names, size_t MaxBytes);
