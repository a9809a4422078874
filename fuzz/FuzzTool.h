// SPDX-License-Identifier: Apache-2.0
// FuzzTool: one run of a program of the suite on arbitrary bytes, and the
// checks that hold whatever the bytes are. The target chooses the switches;
// the input is written as "in.wav" and named once or twice on the command
// line, so that a second file of the run also meets whatever state the
// first one left behind.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "FuzzSupport.h"

namespace fuzz {

struct TToolSpec {
  TProgramIdentity Identity;  // the program's name and description
  const char* Ending;       // output ending after "waveout-<n>": "-ch", "-damp.wav"
  bool SameOutputTwice;     // a second run over the same bytes writes the same bytes
  bool RawOtherWidths;      // see CheckWorkDir
};

namespace detail {

inline bool StartsWith(const std::string& S, const std::string& P) { return S.rfind(P, 0) == 0; }

// The outputs of file index N: names that begin with "waveout-<N>" and the
// tool's ending (or only "-" when outputs are named after their tracks).
inline std::vector<std::string> OutputsOf(const std::vector<std::string>& Names, int N, const TToolSpec& T,
                                          bool Named) {
  std::vector<std::string> Found;
  const std::string Prefix = "waveout-" + std::to_string(N) + (Named ? "-" : T.Ending);
  for (const std::string& Name : Names)
    if (StartsWith(Name, Prefix)) Found.push_back(Name);
  return Found;
}

// Carries: outputs may hold metadata (--keep-metadata); Named: they are
// named after their tracks (--track-names).
void CheckToolRun(const TToolSpec& T, int Status, int Files, const std::vector<uint8_t>& Wave, bool Carries,
                  bool Named);

}  // namespace detail

// Runs App on Wave with Switches, checks the result and clears the
// working directory again.
template <class TApp>
void RunTool(const TToolSpec& T, std::vector<std::string> Switches, int Files, const uint8_t* Wave, size_t Size) {
  ClearOutput();
  WriteBytes("in.wav", Wave, Size);
  std::vector<std::string> Args{T.Identity.Name};
  Args.insert(Args.end(), Switches.begin(), Switches.end());
  for (int I = 0; I < Files; ++I) Args.push_back("in.wav");
  int Status = RunApp<TApp>(T.Identity, Args);
  auto Given = [&](const char* S) { return std::find(Switches.begin(), Switches.end(), S) != Switches.end(); };
  detail::CheckToolRun(T, Status, Files, std::vector<uint8_t>(Wave, Wave + Size), Given("--keep-metadata"),
                       Given("--track-names"));
  CleanWorkDir({});
}

}  // namespace fuzz
