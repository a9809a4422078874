// SPDX-License-Identifier: Apache-2.0
#include "ztSystem.h"

#include <unistd.h>

#include <cctype>
#include <climits>

namespace {

// Longest invocation name kept; longer names are cut.
constexpr size_t kMaxInvocationName = 4095;

// Origins maps each normalised entry to the index of the raw argument it came from, which
// NegativeNumberAt needs to find the pieces of one split argument. SplitArguments rebuilds
// Normalised, Origins and SwitchesEnd from RawArguments.
std::vector<std::string> RawArguments;  // argv[1..], as received
std::string RawProgramWord;             // argv[0], as received
bool HaveProgramWord = false;
std::vector<std::string> Normalised;
std::vector<size_t> Origins;  // the raw argument of each normalised entry
int SwitchesEnd = 0;

// The normalisation; End receives the index (from 1) of the raw "--" in
// the result, 0 when there is none.
std::vector<std::string> Normalise(const std::vector<std::string>& Raw, int& End,
                                   std::vector<size_t>* Origin = nullptr) {
  std::vector<std::string> List;
  End = 0;
  for (size_t R = 0; R < Raw.size(); ++R) {
    const std::string& S = Raw[R];
    // Before each raw argument is handled, the entries added by the previous one are filled with
    // that argument's index; the resize after the loop covers the last argument. For "-ab x" the
    // origins come out 0, 0, 1.
    if (Origin != nullptr) Origin->resize(List.size(), R == 0 ? 0 : R - 1);
    // Only the first "--" is recorded in End. It stays in the list, and every later argument
    // passes through whole.
    if (End == 0 && S == "--") {
      List.push_back(S);
      End = static_cast<int>(List.size());
      continue;
    }
    // Arguments with a space, long switches, empty words and words not starting with "-" pass
    // through unchanged.
    if (End != 0 || S.find(' ') != std::string::npos || S.rfind("--", 0) == 0 || S.empty() || S[0] != '-') {
      List.push_back(S);
      continue;
    }
    // A cluster of short switches: one entry per letter, a "+" or "-" right
    // behind a letter stays attached to it.
    std::string T = S.substr(1);
    // A lone "-" leaves T empty, so the loop emits "-" once. "-a+bc" gives "-a+", "-b", "-c".
    do {
      std::string C = T.substr(0, 1);
      if (T.size() >= 2 && (T[1] == '-' || T[1] == '+')) C += T[1];
      List.push_back("-" + C);
      T.erase(0, C.size());
    } while (!T.empty());
  }
  if (Origin != nullptr) Origin->resize(List.size(), Raw.empty() ? 0 : Raw.size() - 1);
  return List;
}

}  // namespace

void ztStartUp(int argc, const char* const* argv) {
  // Repeated calls start over, and a null argv entry becomes an empty argument.
  RawArguments.clear();
  RawProgramWord.clear();
  HaveProgramWord = argc > 0 && argv != nullptr && argv[0] != nullptr;
  if (HaveProgramWord) RawProgramWord = argv[0];
  for (int i = 1; i < argc; ++i)
    RawArguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  SplitArguments();

  TztProgramInfo& Info = ztProcess().Info;
  Info.CopyrightHolder = "by a unknown company";
  Info.PackageName = "nopackage";
  // The default program name is the invocation name, so argv must be stored first.
  Info.ProgramName = InvocationName();
  Info.ProgramVersion = "0.0.0";
  Info.CopyrightYear = "2003";
  Info.BugReportAddress = "bugs@example.invalid";
  Info.ProgramAuthor = "some people";
  Info.RightsNotice = "All rights reserved.";
  Info.UsageArguments = "[OPTION]";
  Info.ProgramDescription = "A program.";
  Info.HelpTrailer.clear();
}

std::string InvocationName() {
  std::string Name;
  if (HaveProgramWord && !RawProgramWord.empty()) {
    Name = RawProgramWord;
  } else {
    char Link[PATH_MAX];
    // readlink does not terminate its text, so the name is built from the returned length; when it
    // fails, the name stays empty.
    ssize_t N = readlink("/proc/self/exe", Link, sizeof Link);
    if (N > 0) Name.assign(Link, static_cast<size_t>(N));
  }
  if (Name.size() > kMaxInvocationName) Name.resize(kMaxInvocationName);
  return Name;
}

std::string InvocationBaseName() {
  std::string Name = InvocationName();
  size_t Slash = Name.rfind('/');
  return Slash == std::string::npos ? Name : Name.substr(Slash + 1);
}

std::vector<std::string> NormaliseArguments(const std::vector<std::string>& Raw) {
  int End = 0;
  return Normalise(Raw, End);
}

void SplitArguments() {
  Origins.clear();
  Normalised = Normalise(RawArguments, SwitchesEnd, &Origins);
}

int NegativeNumberAt(int Index, std::string& Whole) {
  // Index counts from 1 in the normalised list. For a raw word like "-12" or "-.5" that was split
  // into pieces, Whole gets the raw text and the result is the number of pieces after the one at
  // Index. "-12" alone gives "-1" and "-2", so the result is 1. A two-character word like "-5" was
  // never split and gives 0.
  if (Index < 1 || Index > ArgumentCount() || static_cast<size_t>(Index) > Origins.size()) return 0;
  const size_t Raw = Origins[static_cast<size_t>(Index - 1)];
  // Only the first piece of a split argument.
  if (Index > 1 && Origins[static_cast<size_t>(Index - 2)] == Raw) return 0;
  const std::string& S = RawArguments[Raw];
  const bool Number = S.size() >= 2 && S[0] == '-' && (std::isdigit(static_cast<unsigned char>(S[1])) ||
                                                       (S[1] == '.' && S.size() >= 3 &&
                                                        std::isdigit(static_cast<unsigned char>(S[2]))));
  if (!Number || S.size() == 2) return 0;
  int Pieces = 0;
  while (Index + Pieces < ArgumentCount() && Origins[static_cast<size_t>(Index + Pieces)] == Raw) ++Pieces;
  Whole = S;
  return Pieces;
}

int EndOfSwitches() { return SwitchesEnd; }

// Appended entries have no origin and leave EndOfSwitches unchanged.
void AddArgument(const std::string& S) { Normalised.push_back(S); }

int ArgumentCount() { return static_cast<int>(Normalised.size()); }

std::string Argument(int Index) {
  // Index 0 is argv[0] as received, and an index outside 1..ArgumentCount gives an empty string.
  if (Index == 0) return RawProgramWord;
  if (Index >= 1 && Index <= ArgumentCount()) return Normalised[static_cast<size_t>(Index - 1)];
  return std::string();
}

std::string PadLeft(const std::string& S, char Fill, int Width) {
  if (Width <= 0 || S.size() >= static_cast<size_t>(Width)) return S;
  return std::string(static_cast<size_t>(Width) - S.size(), Fill) + S;
}

// Value 7 at width 3 gives "007"; a width no wider than the digits leaves the text as it is.
std::string ZeroPad(int Width, int64_t Value) { return PadLeft(std::to_string(Value), '0', Width); }
