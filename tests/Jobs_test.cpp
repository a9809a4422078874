// SPDX-License-Identifier: Apache-2.0
// --jobs: a run whose files are processed several at a time shows what the
// run of one file after another shows. Each program runs over one folder of
// files that are processed, fail early (not a wave file), fail late (cut
// short inside their data, after their output is under way, so that the
// files after them started with numbers that do not hold), are left
// unprocessed (64-bit integer samples) and, with
// --input-names, clash by name; with --jobs 1 and with more jobs, each in
// a directory of its own. Standard output, standard error (apart and
// joined into one), the exit status, the report and every output's bytes
// must be the same. And a signal during such a run leaves whole outputs of
// the serial run or none, and no temporary file; a run stopped at any
// moment lists, on standard output and in its report, exactly the files
// whose outputs exist. Under a low limit of open descriptors, many jobs do
// what one does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "ChildRun.h"
#include "TestSupport.h"

namespace {

struct TProgram {
  const char* Name;
  const char* Path;
};

void PrintTo(const TProgram& Program, std::ostream* Os) { *Os << Program.Name; }

const std::vector<TProgram> kPrograms = {
    {"lanesplit", LANESPLIT_PATH},
#ifdef GAINFLUX_PATH
    {"gainflux", GAINFLUX_PATH},
#endif
#ifdef CLARIFON_PATH
    {"clarifon", CLARIFON_PATH},
#endif
};

// Stereo 16-bit tones under an envelope with quiet passages, different for
// each Seed, Frames long: gainflux changes its gain, clarifon gates.
TBytes Recording(size_t Frames, int Seed) {
  std::vector<int> V;
  V.reserve(Frames * 2);
  for (size_t I = 0; I < Frames; ++I) {
    const double T = static_cast<double>(I) / 44100;
    const double Env = (static_cast<int>(T * 4 + Seed) % 3 == 0) ? 0.01 : 0.3 + 0.2 * std::sin(T * (1 + Seed));
    const double A = std::sin(2 * M_PI * (220 + 40 * Seed) * T), B = std::sin(2 * M_PI * (330 + 25 * Seed) * T);
    V.push_back(static_cast<int>(std::lround(30000 * Env * A)));
    V.push_back(static_cast<int>(std::lround(30000 * Env * (0.6 * A + 0.4 * B))));
  }
  return MakeWave({1, 2, 44100, 16, 0}, Samples16(V));
}

// The same tones as 64-bit integer samples, which gainflux and clarifon
// leave as they are.
TBytes Recording64(size_t Frames, int Seed) {
  const TBytes Sixteen = Recording(Frames, Seed);
  TBytes Data;
  for (size_t I = 44; I + 1 < Sixteen.size(); I += 2) {
    Data.insert(Data.end(), 6, 0x5A);
    Data.push_back(Sixteen[I]);
    Data.push_back(Sixteen[I + 1]);
  }
  return MakeWave({1, 2, 44100, 64, 0}, Data);
}

// The inputs, under Dir/in, and the arguments that name them from a folder
// beside it, in the order the run takes them.
std::vector<std::string> MakeInputs(const TTempDir& Dir, size_t Frames) {
  mkdir((Dir / "in").c_str(), 0755);
  mkdir((Dir / "in/a").c_str(), 0755);
  mkdir((Dir / "in/b").c_str(), 0755);
  WriteFile(Dir / "in/a/take1.wav", Recording(Frames, 1));
  TBytes Cut = Recording(Frames * 2, 2);
  Cut.resize(Cut.size() - Cut.size() / 8);
  WriteFile(Dir / "in/a/cut.wav", Cut);
  WriteFile(Dir / "in/a/take2.wav", Recording(Frames, 3));
  WriteFile(Dir / "in/a/notes.wav", TBytes{'n', 'o', 't', 'e', 's', '\n'});
  WriteFile(Dir / "in/a/take64.wav", Recording64(Frames / 2, 4));
  WriteFile(Dir / "in/b/take1.wav", Recording(Frames / 3, 5));
  WriteFile(Dir / "in/a/take3.wav", Recording(Frames / 2, 6));
  WriteFile(Dir / "in/a/take4.wav", Recording(Frames / 4, 7));
  return {"../in/a/take1.wav",  "../in/a/cut.wav",   "../in/a/take2.wav", "../in/a/notes.wav",
          "../in/a/take64.wav", "../in/b/take1.wav", "../in/a/take3.wav", "../in/a/take4.wav"};
}

std::map<std::string, TBytes> Contents(const std::string& Dir) {
  std::map<std::string, TBytes> Files;
  for (const std::string& Name : ListDir(Dir)) Files[Name] = ReadFile(Dir + "/" + Name);
  return Files;
}

// Text after its first line: a report's lines but the one that names the
// run's arguments and start.
std::string AfterFirstLine(const std::string& Text) {
  const size_t End = Text.find('\n');
  return End == std::string::npos ? "" : Text.substr(End + 1);
}

struct TRow {
  const char* Name;
  std::vector<std::string> Switches;
  const char* Jobs;  // the --jobs set against --jobs 1
};

void PrintTo(const TRow& Row, std::ostream* Os) { *Os << Row.Name; }

const TRow kRows[] = {
    {"numbered", {}, "3"},
    {"numbered_one_per_processor", {}, "0"},
    {"input_names", {"--input-names"}, "3"},
    {"report_and_metadata", {"--report", "report.jsonl", "--keep-metadata"}, "3"},
    // The page is rewritten as each file ends, behind the lock of the folder
    // the jobs place their outputs in.
    {"report_and_page", {"--report", "report.jsonl", "--html", "page.html"}, "0"},
    {"dry_run_report_on_stdout", {"--dry-run", "--report", "/dev/stdout"}, "2"},
    {"all_widths_no_sync", {"--all-widths", "--no-sync", "-v"}, "4"},
};

class SameAsSerial : public testing::TestWithParam<std::tuple<TProgram, TRow>> {};

TEST_P(SameAsSerial, OutputsStreamsAndStatus) {
  const auto& [P, Row] = GetParam();
  TTempDir Dir;
  const std::vector<std::string> Inputs = MakeInputs(Dir, 150000);
  struct TSeen {
    TRunResult Apart, Joined;
    std::map<std::string, TBytes> Outputs;
  };
  auto RunWith = [&](const std::string& Jobs) {
    TSeen Seen;
    const std::string Work = Dir / ("jobs" + Jobs);
    const std::string JoinedWork = Work + "-joined";
    mkdir(Work.c_str(), 0755);
    mkdir(JoinedWork.c_str(), 0755);
    std::vector<std::string> Args = Row.Switches;
    Args.push_back("--jobs=" + Jobs);
    Args.insert(Args.end(), Inputs.begin(), Inputs.end());
    Seen.Apart = RunProgram(P.Path, Args, Work);
    Seen.Outputs = Contents(Work);
    // Both streams into one file, as `2>&1` leaves them: their order among
    // each other counts too.
    std::string Command = "exec \"$0\" \"$@\" 2>&1";
    std::vector<std::string> ShellArgs{"-c", Command, P.Path};
    ShellArgs.insert(ShellArgs.end(), Args.begin(), Args.end());
    Seen.Joined = RunProgram("/bin/sh", ShellArgs, JoinedWork);
    return Seen;
  };
  const TSeen Serial = RunWith("1");
  const TSeen Jobs = RunWith(Row.Jobs);

  EXPECT_EQ(Jobs.Apart.Status, Serial.Apart.Status);
  // A report on standard output begins it with the run's line.
  const bool RunLineFirst = std::find(Row.Switches.begin(), Row.Switches.end(), "/dev/stdout") != Row.Switches.end();
  auto Shown = [&](const std::string& Out) { return RunLineFirst ? AfterFirstLine(Out) : Out; };
  EXPECT_EQ(Shown(Jobs.Apart.Out), Shown(Serial.Apart.Out));
  EXPECT_EQ(Jobs.Apart.Err, Serial.Apart.Err);
  EXPECT_EQ(Jobs.Joined.Status, Serial.Joined.Status);
  EXPECT_EQ(Shown(Jobs.Joined.Out), Shown(Serial.Joined.Out));
  ASSERT_EQ(Jobs.Outputs.size(), Serial.Outputs.size());
  for (const auto& [Name, Bytes] : Serial.Outputs) {
    SCOPED_TRACE(Name);
    ASSERT_EQ(Jobs.Outputs.count(Name), 1u);
    const TBytes& Got = Jobs.Outputs.at(Name);
    if (Name == "report.jsonl") {
      EXPECT_EQ(AfterFirstLine(std::string(Got.begin(), Got.end())), AfterFirstLine(std::string(Bytes.begin(), Bytes.end())));
    } else if (Name == "page.html") {
      // The run's settings and time differ; the sections of the files not.
      auto Sections = [](const TBytes& Page) {
        const std::string Text(Page.begin(), Page.end());
        return Text.substr(std::min(Text.find("<section"), Text.size()));
      };
      EXPECT_EQ(Sections(Got), Sections(Bytes));
      EXPECT_NE(Sections(Got), "");
    } else {
      EXPECT_TRUE(Got == Bytes) << "output bytes differ";
    }
  }

  // The folder holds every case, so that the comparison means something.
  EXPECT_EQ(Serial.Apart.Status, 1);
  EXPECT_NE(Serial.Apart.Err.find("cut short inside its data"), std::string::npos);
  EXPECT_NE(Serial.Apart.Err.find("not a RIFF/WAVE file"), std::string::npos);
  const bool Named = Row.Switches == std::vector<std::string>{"--input-names"};
  EXPECT_EQ(Serial.Apart.Err.find("was written by an earlier file") != std::string::npos, Named);
  if (std::string(P.Name) != "lanesplit" && Row.Switches.empty()) {
    EXPECT_NE(Serial.Apart.Err.find("64-bit samples"), std::string::npos);
  }
  if (std::string(Row.Name) != "dry_run_report_on_stdout") {
    EXPECT_GE(Serial.Outputs.size(), 5u);
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, SameAsSerial, testing::Combine(testing::ValuesIn(kPrograms), testing::ValuesIn(kRows)),
                         [](const testing::TestParamInfo<SameAsSerial::ParamType>& Info) {
                           return std::string(std::get<0>(Info.param).Name) + "_" + std::get<1>(Info.param).Name;
                         });

// A signal that ends a run of several jobs while outputs are being written:
// what is left is what a serial run leaves at some point, each output whole
// and as the serial run writes it, and no temporary file.
struct TSignalRow {
  const char* Name;
  int Signal;
};

void PrintTo(const TSignalRow& Row, std::ostream* Os) { *Os << Row.Name; }

class SignalDuringJobs : public testing::TestWithParam<std::tuple<TProgram, TSignalRow>> {};

TEST_P(SignalDuringJobs, LeavesWholeOutputsOnly) {
  const auto& [P, Row] = GetParam();
  TTempDir Dir;
  mkdir((Dir / "in").c_str(), 0755);
  std::vector<std::string> Args{"--jobs", "3"};
  for (int I = 0; I < 6; ++I) {
    const std::string Name = "in/rec" + std::to_string(I) + ".wav";
    WriteFile(Dir / Name, Recording(1200000, I));
    Args.push_back("../" + Name);
  }
  const std::string Serial = Dir / "serial", Interrupted = Dir / "interrupted";
  mkdir(Serial.c_str(), 0755);
  mkdir(Interrupted.c_str(), 0755);
  std::vector<std::string> SerialArgs(Args.begin() + 2, Args.end());
  ASSERT_EQ(RunProgram(P.Path, SerialArgs, Serial).Status, 0);
  const std::map<std::string, TBytes> Whole = Contents(Serial);

  TChildOptions Options;
  Options.SignalOnTemp = Row.Signal;
  Options.SignalAfterBytes = 2 << 20;
  const TChildResult R = RunChild(P.Path, Args, Interrupted, Options);
  ASSERT_TRUE(R.Signalled) << "the run ended before it was interrupted";
  EXPECT_EQ(R.Signal, Row.Signal);
  for (const auto& [Name, Bytes] : Contents(Interrupted)) {
    SCOPED_TRACE(Name);
    EXPECT_FALSE(IsTempName(Name));
    ASSERT_EQ(Whole.count(Name), 1u);
    EXPECT_TRUE(Bytes == Whole.at(Name)) << "an output is not whole";
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, SignalDuringJobs,
                         testing::Combine(testing::ValuesIn(kPrograms),
                                          testing::Values(TSignalRow{"SIGINT", SIGINT}, TSignalRow{"SIGTERM", SIGTERM})),
                         [](const testing::TestParamInfo<SignalDuringJobs::ParamType>& Info) {
                           return std::string(std::get<0>(Info.param).Name) + "_" + std::get<1>(Info.param).Name;
                         });

// A run stopped by a signal at a moment drawn at random, serial and with
// jobs, standard output into a file and into a pipe: every output in place
// belongs to a file whose name line is on standard output and whose line is
// in the report, and every file listed there has its outputs in place. The
// moments are drawn from a fixed seed, so a failure comes back.
class StopListsEveryOutput : public testing::TestWithParam<TProgram> {};

TEST_P(StopListsEveryOutput, AtAnyMoment) {
  const TProgram& P = GetParam();
  TTempDir Dir;
  mkdir((Dir / "in").c_str(), 0755);
  constexpr int kFiles = 6;
  std::vector<std::string> Inputs;
  for (int I = 0; I < kFiles; ++I) {
    Inputs.push_back("../in/rec" + std::to_string(I) + ".wav");
    WriteFile(Dir / ("in/rec" + std::to_string(I) + ".wav"), Recording(60000 + 30000 * I, I));
  }
  // The outputs of the file at place K (each file succeeds): "waveout-K"
  // and the program's endings.
  auto OutputsOf = [&](const std::string& Listing) {
    std::set<std::string> Names;
    for (const std::string& Name : ListDir(Listing))
      if (Name.rfind("waveout-", 0) == 0) Names.insert(Name);
    return Names;
  };
  auto RunFor = [&](const std::string& Work, const std::vector<std::string>& Mode, TChildOptions Options) {
    mkdir(Work.c_str(), 0755);
    std::vector<std::string> Args = Mode;
    Args.insert(Args.end(), {"--report", "../report.jsonl"});
    Args.insert(Args.end(), Inputs.begin(), Inputs.end());
    unlink((Dir / "report.jsonl").c_str());
    return RunChild(P.Path, Args, Work, Options);
  };

  // How long a whole run takes, and what each file's outputs are called.
  const auto Started = std::chrono::steady_clock::now();
  const TChildResult Whole = RunFor(Dir / "whole", {}, {});
  const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
  ASSERT_EQ(Whole.Status, 0) << Whole.Err;
  std::map<std::string, std::set<std::string>> OutputsByFile;
  for (const std::string& Name : OutputsOf(Dir / "whole")) {
    const size_t Place = static_cast<size_t>(std::stoi(Name.substr(8)));
    ASSERT_LT(Place, Inputs.size());
    OutputsByFile[Inputs[Place]].insert(Name);
  }
  ASSERT_EQ(OutputsByFile.size(), Inputs.size());

  std::mt19937 Random(20261217);
  int Stopped = 0, Rows = 0;
  for (int Signal : {SIGINT, SIGTERM, SIGHUP}) {
    for (const std::vector<std::string>& Mode : {std::vector<std::string>{}, std::vector<std::string>{"--jobs", "3"}}) {
      for (const bool Pipe : {false, true}) {
        const double At = std::uniform_real_distribution<double>(0, 0.8 * Seconds)(Random);
        const std::string Work = Dir / ("run" + std::to_string(Rows++));
        SCOPED_TRACE(std::string(strsignal(Signal)) + (Mode.empty() ? ", serial" : ", --jobs 3") +
                     (Pipe ? ", into a pipe" : ", into a file") + ", after " + std::to_string(At) + " s");
        TChildOptions Options;
        Options.SignalOnTemp = Signal;
        Options.SignalAfterSeconds = At;
        Options.OutputPipe = Pipe;
        const std::string OutFile = Work + ".out";
        if (!Pipe) {
          WriteFile(OutFile, {});
          Options.OutputFile = OutFile;
        }
        const TChildResult R = RunFor(Work, Mode, Options);
        ASSERT_FALSE(R.TimedOut);
        if (R.Signal == Signal) ++Stopped;
        const TBytes Text = Pipe ? TBytes(R.Out.begin(), R.Out.end()) : ReadFile(OutFile);
        // Name lines, in the order of the files.
        std::vector<std::string> Listed;
        std::istringstream Lines(std::string(Text.begin(), Text.end()));
        for (std::string Line; std::getline(Lines, Line);)
          if (OutputsByFile.count(Line) != 0) Listed.push_back(Line);
        ASSERT_LE(Listed.size(), Inputs.size());
        EXPECT_TRUE(std::equal(Listed.begin(), Listed.end(), Inputs.begin())) << std::string(Text.begin(), Text.end());
        std::set<std::string> Expected;
        for (const std::string& File : Listed) Expected.insert(OutputsByFile[File].begin(), OutputsByFile[File].end());
        EXPECT_EQ(OutputsOf(Work), Expected) << std::string(Text.begin(), Text.end());
        for (const std::string& Name : ListDir(Work)) EXPECT_FALSE(IsTempName(Name)) << Name;
        // The report: its file lines name the same files and outputs.
        std::vector<std::string> Reported;
        std::set<std::string> ReportedOutputs;
        const TBytes Report = FileExists(Dir / "report.jsonl") ? ReadFile(Dir / "report.jsonl") : TBytes();
        std::istringstream ReportLines(std::string(Report.begin(), Report.end()));
        for (std::string Line; std::getline(ReportLines, Line);) {
          const nlohmann::json J = nlohmann::json::parse(Line);
          if (J["type"] != "file") continue;
          Reported.push_back(J["file"]);
          for (const auto& O : J["outputs"]) ReportedOutputs.insert(O.get<std::string>());
        }
        EXPECT_EQ(Reported, Listed);
        EXPECT_EQ(ReportedOutputs, Expected);
      }
    }
  }
  // Most runs must have been stopped for the test to mean something.
  EXPECT_GE(Stopped, Rows / 3);
}

INSTANTIATE_TEST_SUITE_P(Jobs, StopListsEveryOutput, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<TProgram>& Info) { return Info.param.Name; });

// Under any limit of open descriptors that a run of one file after another
// gets through, many jobs give the same: fewer of them run at once. The
// files have 8 channels (lanesplit holds an output open for each); the
// limits start at the lowest the serial run gets through, found here.
class DescriptorLimit : public testing::TestWithParam<TProgram> {};

TEST_P(DescriptorLimit, ManyJobsDoWhatOneDoes) {
  const TProgram& P = GetParam();
  TTempDir Dir;
  mkdir((Dir / "in").c_str(), 0755);
  std::vector<std::string> Inputs;
  for (int I = 0; I < 12; ++I) {
    std::vector<int> V;
    for (int F = 0; F < 6000; ++F)
      for (int C = 0; C < 8; ++C)
        V.push_back(static_cast<int>(std::lround(12000 * std::sin(0.01 * (F + 1) * (C + 1 + I)))));
    const std::string Name = "in/rec" + std::to_string(I) + ".wav";
    WriteFile(Dir / Name, MakeWave({1, 8, 44100, 16, 0}, Samples16(V)));
    Inputs.push_back("../" + Name);
  }
  int Runs = 0;
  auto RunWith = [&](const std::string& Jobs, int64_t Limit) {
    const std::string Work = Dir / ("run" + std::to_string(Runs++));
    mkdir(Work.c_str(), 0755);
    std::vector<std::string> Args{"--jobs", Jobs, "--report", "report.jsonl"};
    Args.insert(Args.end(), Inputs.begin(), Inputs.end());
    TChildOptions Options;
    Options.OpenFileLimit = Limit;
    const TChildResult R = RunChild(P.Path, Args, Work, Options);
    std::map<std::string, TBytes> Outputs = Contents(Work);
    const TBytes Report = Outputs["report.jsonl"];
    Outputs["report.jsonl"] = TBytes();
    const std::string Lines = AfterFirstLine(std::string(Report.begin(), Report.end()));
    return std::make_tuple(R, Outputs, Lines);
  };
  int64_t Lowest = 4;
  while (Lowest < 200 && std::get<0>(RunWith("1", Lowest)).Status != 0) ++Lowest;
  ASSERT_LT(Lowest, 200) << "no limit lets the serial run through";
  for (const int64_t Limit : {Lowest, Lowest + 5, Lowest + 20, Lowest + 60}) {
    SCOPED_TRACE("limit " + std::to_string(Limit));
    const auto [Serial, SerialOutputs, SerialReport] = RunWith("1", Limit);
    ASSERT_EQ(Serial.Status, 0) << Serial.Err;
    EXPECT_GE(SerialOutputs.size(), Inputs.size());
    for (const char* Jobs : {"64", "0"}) {
      SCOPED_TRACE(std::string("--jobs ") + Jobs);
      const auto [Many, ManyOutputs, ManyReport] = RunWith(Jobs, Limit);
      EXPECT_EQ(Many.Status, 0);
      EXPECT_EQ(Many.Err, Serial.Err);
      EXPECT_EQ(Many.Out, Serial.Out);
      EXPECT_EQ(ManyReport, SerialReport);
      EXPECT_TRUE(ManyOutputs == SerialOutputs) << "the outputs differ";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, DescriptorLimit, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<TProgram>& Info) { return Info.param.Name; });

}  // namespace
