// SPDX-License-Identifier: Apache-2.0
#include "FuzzTool.h"

#include <sstream>

namespace fuzz::detail {

namespace {

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> L;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);) L.push_back(Line);
  return L;
}

// A note on the samples of a processed file: those left as they were,
// "<program>: in.wav: <samples> are not processed; the output holds no
// samples" or "... copied unchanged", maybe with " (try --all-widths)", or
// float samples that were not numbers, "<program>: in.wav: <count> samples
// were not numbers and were written as 0".
bool IsWidthNote(const TToolSpec& T, std::string Line) {
  const std::string Hint = " (try --all-widths)";
  if (Line.size() > Hint.size() && Line.compare(Line.size() - Hint.size(), Hint.size(), Hint) == 0)
    Line.resize(Line.size() - Hint.size());
  auto EndsWith = [&](const std::string& E) {
    return Line.size() >= E.size() && Line.compare(Line.size() - E.size(), E.size(), E) == 0;
  };
  return StartsWith(Line, std::string(T.Identity.Name) + ": in.wav: ") &&
         (EndsWith(" are not processed; the output holds no samples") || EndsWith(" copied unchanged") ||
          EndsWith(" samples were not numbers and were written as 0"));
}

// A line on what the outputs of a processed file leave of its metadata:
// "<program>: in.wav: <what> not carried over...", or "... iXML not read for
// track names: <why>".
bool IsMetadataNote(const TToolSpec& T, const std::string& Line) {
  const std::string Prefix = std::string(T.Identity.Name) + ": in.wav: ";
  return StartsWith(Line, Prefix) && (Line.find(" not carried over", Prefix.size()) != std::string::npos ||
                                      StartsWith(Line.substr(Prefix.size()), "iXML not read for track names: "));
}

// clarifon's note on a channel that its gate mostly silences:
// "clarifon: in.wav: channel <c>: silence level ... (set -s to choose the
// silence level)".
bool IsGateNote(const TToolSpec& T, const std::string& Line) {
  const std::string Tail = "; most of the channel is gated to 0 (set -s to choose the silence level)";
  return StartsWith(Line, std::string(T.Identity.Name) + ": in.wav: channel ") && Line.size() > Tail.size() &&
         Line.compare(Line.size() - Tail.size(), Tail.size(), Tail) == 0;
}

// gainflux's note on a file that is not silent and came out silent or
// faded: "gainflux: in.wav: ...; the output is silent" (or "is quieter than
// the input"), maybe with "(set -l to process it)".
bool IsSilentNote(const TToolSpec& T, const std::string& Line) {
  return StartsWith(Line, std::string(T.Identity.Name) + ": in.wav: ") &&
         (Line.find("; the output is silent") != std::string::npos ||
          Line.find("; the output is quieter than the input") != std::string::npos);
}

}  // namespace

void CheckToolRun(const TToolSpec& T, int Status, int Files, const std::vector<uint8_t>& Wave, bool Carries,
                  bool Named) {
  // A bad file is one line on standard output and its cause, one line on
  // standard error, and makes the exit status 1; valid settings on good
  // files give 0. Standard error also holds at most a note per processed
  // file on samples left as they were, notes on channels that the gate
  // mostly silences, and notes on metadata the outputs leave out.
  if (Status != 0 && Status != 1) Fail("exit status " + std::to_string(Status));
  CheckWorkDir("in.wav", Wave.data(), Wave.size(), T.RawOtherWidths, Carries);

  int Failed = 0, NameLines = 0;
  for (const std::string& Line : Lines(CapturedOut())) {
    if (Line == "FileName: in.wav is not a wave file.") ++Failed;
    if (Line == "in.wav" || Line == "in.wav -- Corrupt") ++NameLines;
  }
  const std::string CausePrefix = std::string(T.Identity.Name) + ": in.wav: ";
  int Causes = 0, Notes = 0, MetadataNotes = 0;
  for (const std::string& Line : Lines(CapturedErr())) {
    if (IsWidthNote(T, Line)) {
      ++Notes;
      continue;
    }
    if (IsMetadataNote(T, Line)) {
      ++MetadataNotes;
      continue;
    }
    if (IsGateNote(T, Line) || IsSilentNote(T, Line)) continue;
    if (!StartsWith(Line, CausePrefix) || Line.size() == CausePrefix.size()) Fail("unexpected text on standard error");
    ++Causes;
  }
  if (Causes != Failed) Fail("failed files and cause lines do not match");
  if (Status != (Failed != 0 ? 1 : 0)) Fail("exit status " + std::to_string(Status) + " with failed files");
  // The same bytes twice give the same verdict twice.
  if (Failed != 0 && Failed != Files) Fail("the same file both failed and succeeded");
  const int Done = Files - Failed;
  if (NameLines < Done || NameLines > Files) Fail("name lines do not match the files");
  if (Notes != 0 && Notes != Done) Fail("samples left as they were are noted for some files only");
  if (MetadataNotes != 0 && Done == 0) Fail("metadata noted for a file that failed");
  if (MetadataNotes % (Done == 0 ? 1 : Done) != 0) Fail("metadata noted for some files only");

  const std::vector<std::string> Names = ListWorkDir();
  size_t Outputs = 0;
  std::vector<std::vector<std::string>> PerFile;
  for (int N = 0; N < Files; ++N) {
    std::vector<std::string> Mine = OutputsOf(Names, N, T, Named);
    Outputs += Mine.size();
    if (N >= Done) {
      if (!Mine.empty()) Fail("a failed file left output " + Mine.front());
      continue;
    }
    if (Mine.empty()) Fail("a processed file has no output");
    // One output, or one per channel numbered from 0 without gaps.
    const std::string Prefix = "waveout-" + std::to_string(N) + T.Ending;
    if (Named) {
      // Named after their tracks: whatever the names, each is one entry of
      // this directory and a WAVE file.
      for (const std::string& Name : Mine)
        if (Name.size() < 4 || Name.compare(Name.size() - 4, 4, ".wav") != 0) Fail("an output not ending in .wav");
    } else if (std::string(T.Ending) == "-ch") {
      std::vector<std::string> Want;
      for (size_t C = 0; C < Mine.size(); ++C) Want.push_back(Prefix + std::to_string(C) + ".wav");
      std::sort(Want.begin(), Want.end());
      if (Want != Mine) Fail("channel outputs are not numbered 0 to n-1");
    } else if (Mine.size() != 1 || Mine[0] != Prefix) {
      Fail("unexpected output names");
    }
    PerFile.push_back(Mine);
  }
  size_t AllOutputs = 0;
  for (const std::string& Name : Names)
    if (StartsWith(Name, "waveout-")) ++AllOutputs;
  if (AllOutputs != Outputs) Fail("an output with an unexpected index");

  if (PerFile.size() == 2) {
    if (PerFile[0].size() != PerFile[1].size()) Fail("two runs over the same bytes gave different outputs");
    for (size_t I = 0; I < PerFile[0].size(); ++I) {
      std::vector<uint8_t> A = ReadBytes(PerFile[0][I]), B = ReadBytes(PerFile[1][I]);
      if (T.SameOutputTwice ? A != B : A.size() != B.size())
        Fail("two runs over the same bytes wrote different files: " + PerFile[1][I]);
    }
  }
}

}  // namespace fuzz::detail
