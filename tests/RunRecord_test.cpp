// SPDX-License-Identifier: Apache-2.0
// What a run leaves besides its outputs, across the programs: the report
// (--report), the dry run (--dry-run) and the progress line on a terminal.
// The programs run in-process through their entries, or, where a terminal
// or the standard streams themselves are needed, in a forked child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ClarifonApp.h"
#include "GainfluxApp.h"
#include "LanesplitApp.h"
#include "RunContext.h"
#include "SonivexVersion.h"
#include "Signals.h"
#include "TestSupport.h"

using nlohmann::json;

namespace {

struct TProgram {
  const char* Name;
  TToolMain Main;
  std::vector<std::string> Endings;  // of the outputs of a stereo file
  bool LeavesWideSamples;            // 64-bit integer samples (left as they are)
};

const TProgram kPrograms[] = {
    {"gainflux", GainfluxMain, {"-damp.wav"}, true},
    {"clarifon", ClarifonMain, {"-enh.wav"}, true},
    {"lanesplit", LanesplitMain, {"-ch0.wav", "-ch1.wav"}, false},
};

// Seconds of a sine of Hz at Dbfs (of 32768) on every channel, 16-bit.
std::vector<int> SineValues(int Channels, uint32_t Rate, double Hz, double Dbfs, double Seconds) {
  const double Amplitude = 32768 * std::pow(10.0, Dbfs / 20);
  std::vector<int> V;
  const auto Frames = static_cast<int64_t>(Seconds * Rate);
  for (int64_t F = 0; F < Frames; ++F)
    for (int C = 0; C < Channels; ++C)
      V.push_back(static_cast<int>(std::lround(Amplitude * std::sin(2 * kPi * Hz * static_cast<double>(F) / Rate))));
  return V;
}

TBytes Sine16(int Channels, uint32_t Rate, double Hz, double Dbfs, double Seconds) {
  return MakeWave({1, static_cast<uint16_t>(Channels), Rate, 16, 0},
                  Samples16(SineValues(Channels, Rate, Hz, Dbfs, Seconds)));
}

TBytes Sine24(double Seconds) {
  TBytes Data;
  for (int V : SineValues(2, 48000, 440, -12, Seconds)) PutLE(Data, static_cast<uint32_t>(V * 256), 3);
  return MakeWave({1, 2, 48000, 24, 0}, Data);
}

// Seconds of tones under a swelling envelope over a noise floor, with a
// quiet stretch every second, as recorded music; 16-bit stereo.
TBytes Music16(double Seconds) {
  std::vector<int> V;
  uint32_t Noise = 7;
  for (int F = 0; F < static_cast<int>(Seconds * 44100); ++F) {
    const double T = F / 44100.0;
    const double Env = (F % 44100 < 4410 ? 0.01 : 0.5) + 0.4 * std::sin(2 * kPi * T / 3);
    for (int C = 0; C < 2; ++C) {
      Noise = Noise * 1664525u + 1013904223u;
      const double Tone = std::sin(2 * kPi * 220 * T) + 0.5 * std::sin(2 * kPi * 330 * T + C);
      V.push_back(static_cast<int>(15000 * Env * Tone) + static_cast<int>(Noise >> 26) - 32);
    }
  }
  return MakeWave({1, 2, 44100, 16, 0}, Samples16(V));
}

// The files of a run: a tone, 24-bit samples, no WAVE file, silence.
void WriteInputs(const TTempDir& Dir) {
  WriteFile(Dir / "a.wav", Sine16(2, 44100, 1000, -20, 3));
  WriteFile(Dir / "b24.wav", Sine24(1));
  WriteFile(Dir / "bad.wav", TBytes{'n', 'o', ' ', 'w', 'a', 'v', 'e'});
  WriteFile(Dir / "quiet.wav", MakeWave({1, 1, 44100, 16, 0}, TBytes(44100 * 2, 0)));
  WriteFile(Dir / "c64.wav", MakeWave({1, 2, 8000, 64, 0}, TBytes(8000 * 16, 0x11)));
}

std::vector<json> ReportLines(const std::string& Path) {
  const TBytes B = ReadFile(Path);
  std::istringstream In(std::string(B.begin(), B.end()));
  std::vector<json> Lines;
  for (std::string Line; std::getline(In, Line);) Lines.push_back(json::parse(Line));
  return Lines;
}

// The text after "<Program>: <File>: " on standard error, "" when there is
// no such line.
std::string SaidAbout(const std::string& Err, const std::string& Program, const std::string& File) {
  const std::string Prefix = Program + ": " + File + ": ";
  std::istringstream In(Err);
  for (std::string Line; std::getline(In, Line);)
    if (Line.rfind(Prefix, 0) == 0) return Line.substr(Prefix.size());
  return "";
}

// Every line about File on standard error, after "<Program>: <File>: ",
// joined with "; " as the report's note; null when there is none.
json NoteAbout(const std::string& Err, const std::string& Program, const std::string& File) {
  const std::string Prefix = Program + ": " + File + ": ";
  std::istringstream In(Err);
  std::string Note;
  for (std::string Line; std::getline(In, Line);)
    if (Line.rfind(Prefix, 0) == 0) Note += (Note.empty() ? "" : "; ") + Line.substr(Prefix.size());
  return Note.empty() ? json() : json(Note);
}

// Every name in Dir with its bytes.
std::map<std::string, TBytes> Snapshot(const std::string& Dir) {
  std::map<std::string, TBytes> S;
  for (const std::string& Name : ListDir(Dir)) {
    struct stat St;
    const std::string Path = Dir + "/" + Name;
    S[Name] = lstat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode) ? ReadFile(Path) : TBytes{'/'};
  }
  return S;
}

std::vector<std::string> Outputs(const TProgram& P, const std::string& Base) {
  std::vector<std::string> Names;
  for (const std::string& E : P.Endings) Names.push_back(Base + E);
  return Names;
}

TEST(Report, OneLinePerFileWithItsStatus) {
  const std::vector<std::string> Files = {"a.wav", "b24.wav", "bad.wav", "quiet.wav", "c64.wav"};
  for (const TProgram& P : kPrograms) {
    SCOPED_TRACE(P.Name);
    TTempDir Plain, Dir;
    WriteInputs(Plain);
    WriteInputs(Dir);
    std::vector<std::string> Args = {"--report", "r.jsonl"};
    Args.insert(Args.end(), Files.begin(), Files.end());
    const std::time_t Before = std::time(nullptr);
    const TRunResult R = RunTool(P.Main, P.Name, Args, Dir.Path());
    // Standard output and error are those of the run without a report.
    const TRunResult Q = RunTool(P.Main, P.Name, Files, Plain.Path());
    EXPECT_EQ(R.Out, Q.Out);
    EXPECT_EQ(R.Err, Q.Err);
    EXPECT_EQ(R.Status, Q.Status);

    const std::vector<json> L = ReportLines(Dir / "r.jsonl");
    ASSERT_EQ(L.size(), 1 + Files.size());
    const json& Run = L[0];
    EXPECT_EQ(Run["type"], "run");
    EXPECT_EQ(Run["program"], P.Name);
    EXPECT_EQ(Run["version"], kSonivexVersion);
    EXPECT_EQ(Run["arguments"], json(Args));
    EXPECT_EQ(Run["dry_run"], false);
    EXPECT_EQ(Run["files"], Files.size());
    // ISO 8601 in UTC, to the second, within a minute of the run.
    const std::string Started = Run["started"];
    std::tm Utc{};
    const char* End = strptime(Started.c_str(), "%Y-%m-%dT%H:%M:%SZ", &Utc);
    EXPECT_TRUE(End != nullptr && *End == '\0' && Started.size() == 20) << Started;
    EXPECT_LE(std::abs(timegm(&Utc) - Before), 60);

    for (size_t I = 0; I < Files.size(); ++I) {
      EXPECT_EQ(L[1 + I]["type"], "file");
      EXPECT_EQ(L[1 + I]["argument"], Files[I]);
      EXPECT_EQ(L[1 + I]["file"], Files[I]);
    }

    const json& A = L[1];
    EXPECT_EQ(A["status"], "processed");
    // clarifon says that its gate silences a steady tone.
    EXPECT_EQ(A["note"], NoteAbout(R.Err, P.Name, "a.wav"));
    EXPECT_EQ(A["outputs"], json(Outputs(P, "waveout-0")));
    EXPECT_EQ(A["format"], json::parse(R"({"channels":2,"rate":44100,"bits":16,"samples":"integer","format_tag":1})"));
    EXPECT_EQ(A["frames"], 3 * 44100);
    EXPECT_EQ(A["seconds"], 3.0);
    EXPECT_EQ(A["corrupt"], false);
    const std::vector<int> Tone = Values16(Slice(ReadFile(Dir / "a.wav"), 44, 3 * 44100 * 4));
    const int Peak =
        *std::max_element(Tone.begin(), Tone.end(), [](int X, int Y) { return std::abs(X) < std::abs(Y); });
    for (const json& C : A["input"]["channels"]) {
      EXPECT_EQ(C["peak"]["value"], Peak);
      EXPECT_NEAR(C["peak"]["dbfs"].get<double>(), -20, 0.01);
      EXPECT_NEAR(C["rms_dbfs"].get<double>(), -23.01, 0.01);
      EXPECT_EQ(C["full_scale"], 0);
      EXPECT_NEAR(C["dc_offset"].get<double>(), 0, 1e-5);
    }
    // A 1 kHz tone at -20 dBFS on both channels of a stereo file.
    EXPECT_NEAR(A["input"]["loudness"]["integrated"].get<double>(), -20, 0.1);
    EXPECT_NEAR(A["input"]["loudness"]["true_peak"].get<double>(), -20, 0.1);
    EXPECT_EQ(A["output"].is_null(), std::string(P.Name) == "lanesplit");

    // 24-bit samples are processed by every program.
    const json& B = L[2];
    EXPECT_EQ(B["status"], "processed");
    // clarifon's gate note on the steady tone, as for a.wav.
    EXPECT_EQ(B["note"], NoteAbout(R.Err, P.Name, "b24.wav"));
    EXPECT_EQ(B["outputs"], json(Outputs(P, "waveout-1")));
    EXPECT_EQ(B["format"]["bits"], 24);
    EXPECT_TRUE(B["input"]["loudness"]["integrated"].is_number());

    const json& Bad = L[3];
    EXPECT_EQ(Bad["status"], "failed");
    EXPECT_EQ(Bad["cause"], SaidAbout(R.Err, P.Name, "bad.wav"));
    EXPECT_NE(Bad["cause"], "");
    EXPECT_TRUE(Bad["note"].is_null());
    EXPECT_EQ(Bad["outputs"], json::array());
    EXPECT_TRUE(Bad["format"].is_null());
    EXPECT_TRUE(Bad["input"].is_null());

    // Silence has no loudness and no peak level: null, not -inf.
    const json& Quiet = L[4];
    EXPECT_EQ(Quiet["status"], "processed");
    EXPECT_TRUE(Quiet["input"]["loudness"]["integrated"].is_null());
    EXPECT_TRUE(Quiet["input"]["loudness"]["true_peak"].is_null());
    EXPECT_TRUE(Quiet["input"]["channels"][0]["peak"]["dbfs"].is_null());
    EXPECT_TRUE(Quiet["input"]["channels"][0]["rms_dbfs"].is_null());

    // Samples that gainflux and clarifon cannot process: left as they are,
    // with the note that says so.
    const json& C = L[5];
    EXPECT_EQ(C["status"], P.LeavesWideSamples ? "unprocessed" : "processed");
    EXPECT_EQ(C["note"], NoteAbout(R.Err, P.Name, "c64.wav"));
    EXPECT_EQ(C["note"].is_null(), !P.LeavesWideSamples);
    EXPECT_EQ(C["outputs"], json(Outputs(P, "waveout-3")));
    EXPECT_EQ(C["format"]["bits"], 64);
  }
}

TEST(Report, GainfluxTellsTheGainsItApplied) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Switches;
    double Dbfs;
    bool Overloads;
  } Cases[] = {
      // The gain starts at 100, is raised to the minimum at once, and rises
      // no further than the maximum.
      {"a gain held between two values", {"-n", "150", "-m", "151"}, -20, false},
      {"a gain that overloads", {"-n", "300", "-m", "301"}, -6, true},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTempDir Dir;
    WriteFile(Dir / "a.wav", Sine16(1, 44100, 440, C.Dbfs, 1));
    std::vector<std::string> Args = C.Switches;
    Args.insert(Args.end(), {"--report", "r.jsonl", "a.wav"});
    const TRunResult R = RunTool(GainfluxMain, "gainflux", Args, Dir.Path());
    const json A = ReportLines(Dir / "r.jsonl").at(1);
    const json& G = A["gain"];
    EXPECT_GE(G["windows"].get<int64_t>(), 1);
    EXPECT_LE(G["windows"].get<int64_t>(), 44100 / 441 + 1);
    // Each overloading sample is one position among the "Overload" lines.
    std::set<std::string> Positions;
    std::istringstream Out(R.Out);
    for (std::string Line; std::getline(Out, Line);)
      if (Line.rfind("Overload ", 0) == 0) Positions.insert(Line.substr(0, Line.find(' ', 9)));
    EXPECT_EQ(G["overloads"], Positions.size());
    EXPECT_EQ(Positions.empty(), !C.Overloads);
    const int Min = std::stoi(C.Switches[1]), Max = std::stoi(C.Switches[3]);
    const double Mean = G["percent"]["mean"];
    if (C.Overloads) {
      // Each overload lowers the gain below the minimum for the rest.
      EXPECT_LT(G["percent"]["min"].get<int>(), Min);
      EXPECT_GE(G["percent"]["max"].get<int>(), Min);
      EXPECT_LE(G["percent"]["max"].get<int>(), Max);
    } else {
      EXPECT_EQ(G["percent"]["min"], Min);
      EXPECT_EQ(G["percent"]["max"], Max);
      EXPECT_GT(Mean, Min);
      // The output's level: the input's raised by the highest gain.
      EXPECT_NEAR(A["output"]["channels"][0]["peak"]["dbfs"].get<double>(), C.Dbfs + 20 * std::log10(Max / 100.0),
                  0.01);
    }
    EXPECT_LE(Mean, Max);
    // The output's peak as its file holds it.
    const std::vector<int> Written = Values16(Slice(ReadFile(Dir / "waveout-0-damp.wav"), 44, 44100 * 2));
    const int Peak =
        *std::max_element(Written.begin(), Written.end(), [](int X, int Y) { return std::abs(X) < std::abs(Y); });
    EXPECT_EQ(A["output"]["channels"][0]["peak"]["value"], Peak);
  }
}

TEST(Report, ClarifonTellsTheGateOfEachChannel) {
  // Two channels of different levels over different noise floors.
  std::vector<int> V;
  uint32_t Noise = 1;
  for (int F = 0; F < 44100 * 2; ++F) {
    const bool Loud = (F / 4410) % 3 != 0;
    for (int C = 0; C < 2; ++C) {
      Noise = Noise * 1664525u + 1013904223u;
      const int Floor = static_cast<int>(Noise >> 24) % (C == 0 ? 60 : 200) - (C == 0 ? 30 : 100);
      const double Level = Loud ? (C == 0 ? 20000 : 9000) : 0;
      V.push_back(Floor + static_cast<int>(Level * std::sin(2 * kPi * 300 * F / 44100.0)));
    }
  }
  TTempDir Dir;
  WriteFile(Dir / "a.wav", MakeWave({1, 2, 44100, 16, 0}, Samples16(V)));
  const TRunResult R = RunTool(ClarifonMain, "clarifon", {"-v", "--report", "r.jsonl", "a.wav"}, Dir.Path());
  const json A = ReportLines(Dir / "r.jsonl").at(1);
  const json& Gates = A["gate"]["channels"];
  ASSERT_EQ(Gates.size(), 2u);
  // The silence levels are those of the statistics.
  const std::string SilenceLine = "Silence Level: ";
  size_t At = 0;
  const std::vector<int> Out = Values16(Slice(ReadFile(Dir / "waveout-0-enh.wav"), 44, V.size() * 2));
  for (int C = 0; C < 2; ++C) {
    SCOPED_TRACE("channel " + std::to_string(C));
    At = R.Out.find(SilenceLine, At);
    ASSERT_NE(At, std::string::npos) << R.Out;
    At += SilenceLine.size();
    const size_t Comma = R.Out.find(',', At);
    EXPECT_EQ(Gates[C]["silence"]["positive"], std::stoi(R.Out.substr(At, Comma - At)));
    EXPECT_EQ(Gates[C]["silence"]["negative"], std::stoi(R.Out.substr(Comma + 1)));
    // With make-up gains of 1 or more a sample becomes 0 exactly where the
    // gate takes it: the share gated is the share of zeros written.
    ASSERT_GE(Gates[C]["makeup_gain"]["positive"].get<double>(), 1);
    ASSERT_GE(Gates[C]["makeup_gain"]["negative"].get<double>(), 1);
    int64_t Zeros = 0;
    for (size_t I = C; I < Out.size(); I += 2) Zeros += Out[I] == 0;
    EXPECT_NEAR(Gates[C]["gated_share"].get<double>(), static_cast<double>(Zeros) / (V.size() / 2), 1e-6);
    EXPECT_GT(Zeros, 0);
  }
}

TEST(Report, LanesplitNamesTheChannelOfEachOutput) {
  TTempDir Dir;
  WriteFile(Dir / "a.wav", Sine16(3, 8000, 100, -10, 0.5));
  RunTool(LanesplitMain, "lanesplit", {"--report", "r.jsonl", "a.wav"}, Dir.Path());
  const json A = ReportLines(Dir / "r.jsonl").at(1);
  EXPECT_EQ(A["lanes"], json::parse(R"([{"file":"waveout-0-ch0.wav","channel":0,"track":null},
                                         {"file":"waveout-0-ch1.wav","channel":1,"track":null},
                                         {"file":"waveout-0-ch2.wav","channel":2,"track":null}])"));
  EXPECT_TRUE(A["output"].is_null());
}

TEST(Report, LanesplitNamesTheTrackOnEachOutput) {
  // A bext description naming the tracks of the first two of three
  // channels, the second not in UTF-8.
  TTempDir Dir;
  const std::string Description = "sTRK1=Voice\r\nsTRK2=Gitarre \xe9\r\n";
  TBytes Bext(Description.begin(), Description.end());
  Bext.resize(602, 0);
  TBytes Chunks = {'W', 'A', 'V', 'E'};
  PutChunk(Chunks, "fmt ", FormatBlock({1, 3, 8000, 16, 0}));
  PutChunk(Chunks, "bext", Bext);
  PutChunk(Chunks, "data", Samples16(SineValues(3, 8000, 100, -10, 0.5)));
  TBytes Wave = {'R', 'I', 'F', 'F'};
  PutLE(Wave, Chunks.size(), 4);
  Wave.insert(Wave.end(), Chunks.begin(), Chunks.end());
  WriteFile(Dir / "a.wav", Wave);
  for (const bool Named : {false, true}) {
    SCOPED_TRACE(Named ? "--track-names" : "outputs by channel");
    std::vector<std::string> Args = {"--report", "r.jsonl", "a.wav"};
    if (Named) Args.insert(Args.begin(), "--track-names");
    RunTool(LanesplitMain, "lanesplit", Args, Dir.Path());
    const json Lanes = ReportLines(Dir / "r.jsonl").at(1)["lanes"];
    ASSERT_EQ(Lanes.size(), 3u);
    EXPECT_EQ(Lanes[0]["track"], "Voice");
    EXPECT_EQ(Lanes[1]["track"], "Gitarre \xef\xbf\xbd");
    EXPECT_EQ(Lanes[1]["track_bytes"], "Gitarre \\xe9");
    EXPECT_TRUE(Lanes[2]["track"].is_null());
    for (int C = 0; C < 3; ++C) {
      EXPECT_EQ(Lanes[C]["channel"], C);
      EXPECT_TRUE(FileExists(Dir / Lanes[C]["file"].get<std::string>())) << Lanes[C]["file"];
    }
    EXPECT_EQ(Lanes[0]["file"], Named ? "waveout-0-Voice.wav" : "waveout-0-ch0.wav");
  }
}

TEST(Report, NamesThatAreNoUtf8AreWrittenWithTheirBytes) {
  for (const TProgram& P : kPrograms) {
    SCOPED_TRACE(P.Name);
    TTempDir Dir;
    WriteFile(Dir / "caf\xe9.wav", Sine16(2, 44100, 1000, -20, 0.5));
    RunTool(P.Main, P.Name, {"--input-names", "--report", "r.jsonl", "caf\xe9.wav"}, Dir.Path());
    const json A = ReportLines(Dir / "r.jsonl").at(1);
    EXPECT_EQ(A["file"], "caf\xef\xbf\xbd.wav");
    EXPECT_EQ(A["file_bytes"], "caf\\xe9.wav");
    EXPECT_EQ(A["argument_bytes"], "caf\\xe9.wav");
    std::vector<std::string> Escaped;
    for (const std::string& Name : Outputs(P, "caf\\xe9")) Escaped.push_back(Name);
    EXPECT_EQ(A["outputs_bytes"], json(Escaped));
    for (const std::string& Name : Outputs(P, "caf\xe9")) EXPECT_TRUE(FileExists(Dir / Name)) << Name;
  }
}

TEST(Report, AReportThatCannotBeMadeStopsTheRunBeforeAnyFile) {
  const std::string NotReport = "it exists and is not a report of gainflux, clarifon or lanesplit";
  const std::string LikeOutput = "it is named like an output of this run";
  // Ending stands for the program's first ending ("-damp.wav", "-ch0.wav").
  const struct {
    std::vector<std::string> Switches;
    std::string Path;
    const char* Why;
  } Cases[] = {
      {{}, "no/r.jsonl", "No such file or directory"},
      // An input is only ever read: the report does not truncate it.
      {{}, "b24.wav", "it is an input of this run"},
      // "--report *.wav" in a folder of recordings: the first one is not
      // the run's input, but a recording all the same.
      {{}, "keep.wav", NotReport.c_str()},
      {{}, "notes.txt", NotReport.c_str()},
      {{}, "waveout-0Ending", LikeOutput.c_str()},
      {{}, "waveout-7-anything.wav", LikeOutput.c_str()},
      {{"--output-dir", "out"}, "out/waveout-0Ending", LikeOutput.c_str()},
      {{"--output-dir", "out/"}, "./out/../out/waveout-1Ending", LikeOutput.c_str()},
      {{"--input-names"}, "aEnding", LikeOutput.c_str()},
      {{"--input-names", "--output-dir", "out"}, "out/b24-Track.wav", LikeOutput.c_str()},
  };
  for (const TProgram& P : kPrograms) {
    for (const auto& C : Cases) {
      std::string Path = C.Path;
      if (const size_t At = Path.find("Ending"); At != std::string::npos) Path.replace(At, 6, P.Endings[0]);
      SCOPED_TRACE(std::string(P.Name) + ": " + Path);
      TTempDir Dir;
      WriteInputs(Dir);
      ASSERT_EQ(mkdir((Dir / "out").c_str(), 0777), 0);
      WriteFile(Dir / "keep.wav", Sine16(1, 8000, 440, -20, 0.1));
      WriteFile(Dir / "notes.txt", TBytes{'{', '"', 't', 'y', 'p', 'e', '"', '\n'});
      const auto Before = Snapshot(Dir.Path());
      std::vector<std::string> Args = C.Switches;
      Args.insert(Args.end(), {"--report", Path, "a.wav", "*24.wav"});
      const TRunResult R = RunTool(P.Main, P.Name, Args, Dir.Path());
      EXPECT_EQ(R.Status, 1);
      EXPECT_EQ(R.Out, "");
      EXPECT_EQ(R.Err, std::string(P.Name) + ": cannot create report \"" + Path + "\": " + C.Why + "\n");
      EXPECT_EQ(Snapshot(Dir.Path()), Before);
    }
  }
}

TEST(Report, ReplacesAnEarlierReportAndTakesNamesOutputsNeverHave) {
  for (const TProgram& P : kPrograms) {
    SCOPED_TRACE(P.Name);
    TTempDir Dir;
    WriteInputs(Dir);
    ASSERT_EQ(mkdir((Dir / "out").c_str(), 0777), 0);
    // The report of an earlier run of any program of the suite, an empty
    // file, a name that starts with "-" written as a path, and a name like
    // an output's outside the folder the outputs go to.
    RunTool(GainfluxMain, "gainflux", {"--output-dir", "out", "--report", "old.jsonl", "a.wav"}, Dir.Path());
    WriteFile(Dir / "empty.jsonl", {});
    for (const std::string& Path :
         {std::string("old.jsonl"), std::string("empty.jsonl"), std::string("./-r.jsonl"), "waveout-0" + P.Endings[0]}) {
      SCOPED_TRACE(Path);
      const TRunResult R = RunTool(P.Main, P.Name, {"--output-dir", "out", "--report", Path, "a.wav"}, Dir.Path());
      EXPECT_EQ(R.Status, 0) << R.Err;
      const std::vector<json> Lines = ReportLines(Dir / Path);
      ASSERT_EQ(Lines.size(), 2u);
      EXPECT_EQ(Lines[0]["program"], P.Name);
      EXPECT_TRUE(FileExists(Dir / ("out/waveout-0" + P.Endings[0])));
    }
  }
}

TEST(Report, AValueThatLooksLikeASwitchIsRefused) {
  // "--report --output-dir out *.wav": the report's name was forgotten.
  for (const TProgram& P : kPrograms) {
    SCOPED_TRACE(P.Name);
    TTempDir Dir;
    WriteInputs(Dir);
    ASSERT_EQ(mkdir((Dir / "out").c_str(), 0777), 0);
    const auto Before = Snapshot(Dir.Path());
    const TRunResult R = RunTool(P.Main, P.Name, {"--report", "--output-dir", "out", "a.wav"}, Dir.Path());
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_NE(R.Err.find(std::string(P.Name) +
                         ": --report --output-dir: must be a file name (write ./--output-dir for a file of that name)\n"),
              std::string::npos)
        << R.Err;
    EXPECT_EQ(Snapshot(Dir.Path()), Before);
  }
}

// TMPDIR for as long as it lives.
class TTmpDirSetting {
 public:
  explicit TTmpDirSetting(const std::string& Value) {
    const char* Old = std::getenv("TMPDIR");
    FHad = Old != nullptr;
    if (FHad) FOld = Old;
    setenv("TMPDIR", Value.c_str(), 1);
  }
  ~TTmpDirSetting() {
    if (FHad)
      setenv("TMPDIR", FOld.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  bool FHad = false;
  std::string FOld;
};

TEST(DryRun, LeavesTheFolderAsItWasAndSaysWhatARunSays) {
  struct TCase {
    const char* Name;
    // Made in both folders before the runs.
    std::function<void(const TTempDir&, const TProgram&)> Prepare;
  } Cases[] = {
      {"outputs that replace files",
       [](const TTempDir& D, const TProgram& P) {
         WriteFile(D / Outputs(P, "waveout-0")[0], {'o', 'l', 'd'});
       }},
      {"an output name that is a directory",
       [](const TTempDir& D, const TProgram& P) { mkdir((D / Outputs(P, "waveout-1")[0]).c_str(), 0755); }},
  };
  const std::vector<std::string> Files = {"a.wav", "b24.wav", "bad.wav"};
  for (const TProgram& P : kPrograms) {
    for (const TCase& C : Cases) {
      SCOPED_TRACE(std::string(P.Name) + ": " + C.Name);
      TTempDir Real, Dry, Scratch;
      for (const TTempDir* D : {&Real, &Dry}) {
        WriteInputs(*D);
        C.Prepare(*D, P);
      }
      const auto Before = Snapshot(Dry.Path());
      std::vector<std::string> DryArgs = {"--dry-run"};
      DryArgs.insert(DryArgs.end(), Files.begin(), Files.end());
      TRunResult D;
      {
        TTmpDirSetting Tmp(Scratch.Path());
        D = RunTool(P.Main, P.Name, DryArgs, Dry.Path());
      }
      const TRunResult R = RunTool(P.Main, P.Name, Files, Real.Path());
      EXPECT_EQ(Snapshot(Dry.Path()), Before);
      EXPECT_EQ(ListDir(Scratch.Path()), std::vector<std::string>());
      EXPECT_EQ(D.Out, R.Out);
      EXPECT_EQ(D.Status, R.Status);
      // Standard error: the real run's lines, and one for each output that
      // the real run wrote.
      std::string Rest;
      std::set<std::string> Named;
      std::istringstream Err(D.Err);
      const std::string Would = std::string(P.Name) + ": would write ";
      for (std::string Line; std::getline(Err, Line);) {
        if (Line.rfind(Would, 0) == 0)
          Named.insert(Line.substr(Would.size()));
        else
          Rest += Line + "\n";
      }
      EXPECT_EQ(Rest, R.Err);
      std::set<std::string> Written;
      const auto Old = Before;
      for (const auto& [Name, Bytes] : Snapshot(Real.Path()))
        if (Old.count(Name) == 0 || Old.at(Name) != Bytes) Written.insert(Name);
      EXPECT_EQ(Named, Written);
      EXPECT_FALSE(Named.empty());
    }
  }
}

TEST(DryRun, WithAReportMeasuresWhatWouldBeWritten) {
  for (const TProgram& P : kPrograms) {
    SCOPED_TRACE(P.Name);
    TTempDir Dir;
    WriteFile(Dir / "a.wav", Music16(4));
    RunTool(P.Main, P.Name, {"--dry-run", "--report", "r.jsonl", "a.wav"}, Dir.Path());
    EXPECT_EQ(ListDir(Dir.Path()), (std::vector<std::string>{"a.wav", "r.jsonl"}));
    const std::vector<json> L = ReportLines(Dir / "r.jsonl");
    EXPECT_EQ(L.at(0)["dry_run"], true);
    EXPECT_EQ(L.at(1)["outputs"], json(Outputs(P, "waveout-0")));
    EXPECT_TRUE(L.at(1)["input"]["loudness"]["integrated"].is_number());
    if (std::string(P.Name) != "lanesplit") {
      EXPECT_TRUE(L.at(1)["output"]["loudness"]["integrated"].is_number());
    }
  }
}

// A scratch folder that cannot be made: the file fails with a cause that
// names it, not the output; nothing is written anywhere.
TEST(DryRun, AScratchFolderThatCannotBeMadeIsNamed) {
  TTempDir Base;
  WriteFile(Base / "a-file", {'x'});
  const struct {
    const char* Name;
    std::string TmpDir;
    const char* Error;
  } Rows[] = {{"missing", Base / "missing", "No such file or directory"},
              {"not_a_folder", Base / "a-file", "Not a directory"}};
  for (const TProgram& P : kPrograms) {
    for (const auto& Row : Rows) {
      SCOPED_TRACE(std::string(P.Name) + " " + Row.Name);
      TTempDir Dir;
      WriteFile(Dir / "a.wav", Music16(1));
      TRunResult R;
      {
        TTmpDirSetting Tmp(Row.TmpDir);
        R = RunTool(P.Main, P.Name, {"--dry-run", "a.wav"}, Dir.Path());
      }
      EXPECT_EQ(R.Status, 1);
      EXPECT_EQ(R.Err, std::string(P.Name) + ": a.wav: cannot create scratch folder " + Row.TmpDir +
                           "/sonivex-dry-run-XXXXXX: " + Row.Error + "\n");
      EXPECT_EQ(ListDir(Dir.Path()), std::vector<std::string>{"a.wav"});
    }
  }
}

// ---- the progress line ----

// Runs gainflux on Files in Dir in a forked child whose standard output
// and error are what Attach makes them, as a process of its own would, the
// progress line due at once. Returns the child's wait status.
int RunGainfluxChild(const std::string& Dir, const std::vector<std::string>& Files) {
  if (chdir(Dir.c_str()) != 0) return 2;
  // Standard output is line-buffered on a terminal, as in a process of
  // its own.
  setvbuf(stdout, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
  TRunContext::Process().ProgressDelayMs = 0;
  std::vector<std::string> Args = {"gainflux"};
  Args.insert(Args.end(), Files.begin(), Files.end());
  const int Status = GainfluxMain(Args, std::cout, std::cerr);
  std::cout.flush();
  std::fflush(nullptr);
  return Status;
}

TEST(Progress, NoLineWhenStandardErrorIsNoTerminal) {
  TTempDir Dir;
  WriteFile(Dir / "a.wav", Sine16(2, 44100, 1000, -20, 2));
  const std::string Out = Dir / "out.txt", Err = Dir / "err.txt";
  std::fflush(nullptr);
  const int Status = RunInChild([&] {
    const int O = open(Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int E = open(Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (O < 0 || E < 0 || dup2(O, STDOUT_FILENO) < 0 || dup2(E, STDERR_FILENO) < 0) return 3;
    return RunGainfluxChild(Dir.Path(), {"a.wav"});
  });
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  const TBytes O = ReadFile(Out), E = ReadFile(Err);
  EXPECT_EQ(std::string(O.begin(), O.end()), "a.wav\n");
  EXPECT_EQ(std::string(E.begin(), E.end()), "");
}

TEST(Progress, LineOnATerminalIsClearedBeforeEveryOtherLine) {
  TTempDir Dir;
  WriteFile(Dir / "a.wav", Sine16(2, 44100, 1000, -20, 2));
  WriteFile(Dir / "b.wav", Sine16(2, 44100, 500, -10, 2));
  std::fflush(nullptr);
  int Master = -1;
  const pid_t Pid = forkpty(&Master, nullptr, nullptr, nullptr);
  ASSERT_GE(Pid, 0);
  if (Pid == 0) _exit(RunGainfluxChild(Dir.Path(), {"a.wav", "b.wav"}));
  std::string Screen;
  char Buf[4096];
  for (;;) {
    const ssize_t N = read(Master, Buf, sizeof Buf);
    if (N > 0) {
      Screen.append(Buf, static_cast<size_t>(N));
      continue;
    }
    if (N < 0 && errno == EINTR) continue;
    break;  // EIO once the child is gone
  }
  close(Master);
  int Status = 0;
  waitpid(Pid, &Status, 0);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);

  EXPECT_NE(Screen.find("gainflux: 1/2 a.wav "), std::string::npos) << Screen;
  EXPECT_NE(Screen.find("gainflux: 2/2 b.wav "), std::string::npos) << Screen;
  // A drawn line is "\r", its text and "\033[K"; a cleared one has no text.
  // No other text follows a drawn line before it is cleared, and the run
  // ends with the line cleared.
  const std::string Erase = "\x1b[K";
  std::string Text;
  bool Drawn = false;
  for (size_t I = 0; I < Screen.size();) {
    // A line: "\r", text without a line end or escape, the erase.
    const size_t End = Screen[I] == '\r' ? Screen.find_first_of("\r\n\x1b", I + 1) : std::string::npos;
    if (End != std::string::npos && Screen.compare(End, Erase.size(), Erase) == 0) {
      const std::string Shown = Screen.substr(I + 1, End - I - 1);
      Drawn = !Shown.empty();
      if (Drawn) {
        EXPECT_NE(Shown.find('%'), std::string::npos) << Shown;
      }
      I = End + Erase.size();
      continue;
    }
    if (Drawn) {
      ADD_FAILURE() << "text over the progress line: " << Screen.substr(I);
      Drawn = false;
    }
    Text += Screen[I++];
  }
  // What remains is standard output, as the terminal shows it.
  EXPECT_EQ(Text, "a.wav\r\nb.wav\r\n");
  EXPECT_FALSE(Drawn);
}

// ---- README ----

TEST(Report, ReadmeRecipeListsTheLoudFiles) {
  const std::string Recipe = ReadmeRecipe(SONIVEX_README, "report-jq");
  ASSERT_NE(Recipe, "");
  TTempDir Dir;
  WriteFile(Dir / "loud.wav", Sine16(2, 44100, 1000, -8, 2));
  WriteFile(Dir / "soft.wav", Sine16(2, 44100, 1000, -30, 2));
  WriteFile(Dir / "medium.wav", Sine16(1, 44100, 1000, -15, 2));
  RunTool(LanesplitMain, "lanesplit", {"--dry-run", "--report", "report.jsonl", "loud.wav", "soft.wav", "medium.wav"},
          Dir.Path());
  const TRunResult R = RunProgram("/bin/sh", {"-c", "command -v jq >/dev/null || exit 127\n" + Recipe}, Dir.Path());
  if (R.Status == 127) GTEST_SKIP() << "jq is not installed";
  EXPECT_EQ(R.Status, 0) << R.Err;
  // loud.wav: -8 LUFS; medium.wav, one channel at -15 dBFS: -18 LUFS.
  EXPECT_EQ(R.Out, "loud.wav\n");
}

}  // namespace
