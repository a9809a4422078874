// SPDX-License-Identifier: Apache-2.0
// End-to-end runs of the gainflux program: command line, named signals with
// hand-computed results, and files it must refuse.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "GainfluxApp.h"
#include "TestSupport.h"

namespace {

const std::string kProgram = GAINFLUX_PATH;
const std::string kTry = "Try `gainflux --help' for more information.\n";

const std::string kHelp =
    "Usage: gainflux [file...]\n"
    "wave file dynamic amplification utility.\n"
    "\n"
    "      --help            display this help and exit\n"
    "      --version         output version information and exit\n"
    "\n"
    "  -v, --verbose         enable verbose comments\n"
    "      --input-names     name outputs after their input files\n"
    "      --output-dir      write outputs into the directory given, not the current one\n"
    "      --no-sync         do not wait for outputs to reach the disk (scratch work)\n"
    "      --keep-metadata   carry the input's metadata chunks to the outputs\n"
    "      --report          write a record of the run to the file given (JSON Lines)\n"
    "      --html            draw the run on a web page written to the file given\n"
    "      --dry-run         read and analyse every file, write no output\n"
    "      --jobs            process N files at a time, [0..256] default 1 (0: one per core)\n"
    "      --salvage         process the whole frames of a file cut short inside its data\n"
    "  -r, --rate            dynamic amp rate of change, [0+] default 0.01s\n"
    "  -u, --up              speed of volume increase, [1+] default 5\n"
    "  -d, --down            speed of volume reduction, [1+] default 1\n"
    "  -p, --peak            target peak volume percentage, [high..100] default 95.00\n"
    "  -h, --high            target volume percentage, [low..100] default 90.00\n"
    "  -l, --low             volume muting percentage, [0..high] default 1.00\n"
    "  -m, --max             maximum amount of amplification, [min..100000] \n"
    "  -n, --min             minimum amount of amplification, [0..max] \n"
    "      --all-widths      accepted for older scripts; every width is processed\n"
    "      --loudness        bring outputs to a loudness, [-70..-5] LUFS or podcast, broadcast, streaming\n"
    "      --true-peak       with --loudness, the highest true peak, [-9..0] dBTP default -1\n";

// Runs gainflux on one file "in.wav" holding Samples and returns the run;
// Out receives the output's samples (empty when there is no output).
TRunResult RunOn(const TTempDir& Dir, const TWaveSpec& Shape, const std::vector<int>& Samples,
                 const std::vector<std::string>& Switches) {
  WriteFile(Dir / "in.wav", MakeWave(Shape, Samples16(Samples)));
  std::vector<std::string> Args = Switches;
  Args.push_back("in.wav");
  return RunTool(GainfluxMain, kProgram, Args, Dir.Path());
}

TEST(Gainflux, HelpAndVersionTexts) {
  TTempDir Dir;
  TRunResult Help = RunProgram(kProgram, {"--help"}, Dir.Path(), {"LC_ALL=C"}, "gainflux");
  EXPECT_EQ(Help.Status, 0);
  EXPECT_EQ(Help.Out, kHelp);
  EXPECT_EQ(Help.Err, "");
  TRunResult Version = RunTool(GainfluxMain, "gainflux", {"--version"}, Dir.Path());
  EXPECT_EQ(Version.Out.substr(0, Version.Out.find('\n')), "gainflux (sonivex) 0.1.0");

  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no German locale installed";
  std::setlocale(LC_ALL, "C");
  std::string Comma = kHelp;
  for (const char* Number : {"0.01s", "95.00", "90.00", "1.00\n"}) Comma[Comma.find('.', Comma.find(Number))] = ',';
  TRunResult German = RunProgram(kProgram, {"--help"}, Dir.Path(), {"LC_ALL=de_DE.UTF-8"}, "gainflux");
  EXPECT_EQ(German.Out, Comma);
  // The parsers still take only the point.
  EXPECT_EQ(RunProgram(kProgram, {"-h", "50,5", "x.wav"}, Dir.Path(), {"LC_ALL=de_DE.UTF-8"}).Status, 1);
  // A rejected value shows a bound that another switch sets as the help
  // text shows the defaults.
  TRunResult Rejected =
      RunProgram(kProgram, {"-h", "92.5", "-p", "80", "x.wav"}, Dir.Path(), {"LC_ALL=de_DE.UTF-8"}, "gainflux");
  EXPECT_EQ(Rejected.Err,
            "gainflux: invalid argument usage 80\ngainflux: --peak 80: must be from --high (92,50) to 100\n" + kTry);
}

TEST(Gainflux, SwitchValuesAreCheckedAgainstTheSettingsInForce) {
  const std::string Whole = "must be a whole number ";
  const std::string Steps = Whole + "from 1 to 2147483647";
  const std::string Seconds = "must be from 0 to 2147483647 seconds";
  const struct {
    std::vector<std::string> Args;
    const char* Rejected;     // the value reported, or nullptr when accepted
    std::string Explanation;  // after "gainflux: ", the line that explains the rejection
  } Cases[] = {
      {{"-p", "80"}, "80", "--peak 80: must be from --high (90.00) to 100"},
      {{"-h", "70", "-p", "80"}, nullptr, ""},
      {{"-h", "70", "-p", "60"}, "60", "--peak 60: must be from --high (70.00) to 100"},
      {{"-p", "97"}, nullptr, ""},
      {{"-h", "97"}, nullptr, ""},
      {{"-l", "95"}, "95", "--low 95: must be from 0 to --high (90.00)"},
      {{"-h", "100", "-l", "95"}, nullptr, ""},
      {{"-l", "50", "-h", "40"}, "40", "--high 40: must be from --low (50.00) to 100"},
      {{"-m", "0"}, "0", "--max 0: " + Whole + "above --min (0) and at most 100000"},
      {{"-n", "10000"}, "10000", "--min 10000: " + Whole + "at least 0 and below --max (10000)"},
      {{"-m", "500", "-n", "500"}, "500", "--min 500: " + Whole + "at least 0 and below --max (500)"},
      {{"-m", "500", "-n", "499"}, nullptr, ""},
      {{"-n", "499", "-m", "499"}, "499", "--max 499: " + Whole + "above --min (499) and at most 100000"},
      {{"-m", "100001"}, "100001", "--max 100001: " + Whole + "above --min (0) and at most 100000"},
      {{"-u", "0"}, "0", "--up 0: " + Steps},
      {{"-d", "0"}, "0", "--down 0: " + Steps},
      {{"-u", "1.5"}, "1.5", "--up 1.5: " + Steps},
      {{"-d", "2147483648"}, "2147483648", "--down 2147483648: " + Steps},
      {{"-u", "2147483647"}, nullptr, ""},
      {{"-r", "0"}, nullptr, ""},
      {{"-r", "2m"}, nullptr, ""},
      {{"-r", "5H"}, "5H", "--rate 5H: " + Seconds},
      {{"--rate", "-1"}, "-1", "--rate -1: " + Seconds},
      // The first line reports the number without its unit, the explanation
      // the value as given.
      {{"-r", "abcs"}, "abc", "--rate abcs: " + Seconds},
      {{"--peak", "100.01"}, "100.01", "--peak 100.01: must be from --high (90.00) to 100"},
      {{"-l", "0", "-h", "0", "-p", "0"}, nullptr, ""},
  };
  TTempDir Dir;
  for (const auto& C : Cases) {
    std::vector<std::string> Args = C.Args;
    Args.push_back("none.wav");
    TRunResult R = RunTool(GainfluxMain, "gainflux", Args, Dir.Path());
    std::string Name;
    for (const std::string& A : C.Args) Name += A + " ";
    EXPECT_EQ(R.Out, "") << Name;
    EXPECT_EQ(R.Status, 1) << Name;
    if (C.Rejected == nullptr) {
      // Accepted: the run goes on to the file, which does not exist.
      EXPECT_EQ(R.Err, "gainflux: none.wav: No such file or directory\n") << Name;
    } else {
      EXPECT_EQ(R.Err, std::string("gainflux: invalid argument usage ") + C.Rejected + "\ngainflux: " + C.Explanation +
                           "\n" + kTry)
          << Name;
    }
  }
  TRunResult Missing = RunTool(GainfluxMain, "gainflux", {"x.wav", "--rate"}, Dir.Path());
  EXPECT_EQ(Missing.Status, 1);
  EXPECT_EQ(Missing.Err, "gainflux: missing argument --rate\n" + kTry);
}

// A square wave of period 100 frames (50 up, 50 down). With a 441-frame
// minimum the first window ends at frame 450 and every later one 450 frames
// on; Gain(m) is the gain window m is written with.
std::vector<int> SquareRun(int Amplitude, int64_t Frames, const std::function<int64_t(int64_t)>& Gain) {
  std::vector<int> Out;
  for (int64_t F = 0; F < Frames; ++F) {
    const int64_t Window = F <= 450 ? 0 : (F - 450 + 449) / 450;
    const int64_t Q = int64_t{Amplitude} * Gain(Window);  // never ends in 50: no ties
    const int V = static_cast<int>((Q + 50) / 100);
    Out.push_back(F % 100 < 50 ? V : -V);
  }
  return Out;
}

TEST(Gainflux, NamedSignals) {
  std::vector<int> Loud(441, 32767);
  Loud.push_back(-1);
  std::vector<int> LoudOut(441, 32112);  // 327.67 * 98 = 32111.66
  LoudOut.push_back(-1);
  std::vector<int> Ramp, Opposite, OppositeOut;
  for (int I = 1; I <= 3000; ++I) Ramp.push_back(I);
  for (int J = 0; J < 20; ++J) {
    Opposite.insert(Opposite.end(), {1000, -1000});
    OppositeOut.insert(OppositeOut.end(), {1050 + 50 * J, -1050 - 50 * J});  // every frame a window, 5 up each
  }
  const TWaveSpec Mono{1, 1, 44100, 16, 0}, Stereo{1, 2, 44100, 16, 0};
  const struct {
    const char* Name;
    TWaveSpec Shape;
    std::vector<std::string> Switches;
    std::vector<int> In, Out;
  } Cases[] = {
      {"full-scale window ends at gain 98", Mono, {}, Loud, LoudOut},
      {"no zero crossing: unchanged", Mono, {}, Ramp, Ramp},
      {"silence stays silent", Stereo, {}, std::vector<int>(3000, 0), std::vector<int>(3000, 0)},
      {"opposite signs cross in every frame", Stereo, {"-r", "0"}, Opposite, OppositeOut},
      // Up by 2^31 - 1 at once: the clip guard takes 197 per step of 1 (163.84 * 197 = 32276.48),
      // then the peak limit walks it down to 189 (30965.76).
      {"huge step up", Mono, {"-u", "2147483647", "-d", "1"}, SquareRun(16384, 6000, [](int64_t) { return 100; }),
       SquareRun(16384, 6000, [](int64_t M) { return std::max<int64_t>(197 - M, 189); })},
      // Down by 2^31 - 1: the guard stops at gain 0, then 5 up per window until 327.6 * 95 = 31122.
      {"huge step down", Mono, {"-d", "2147483647"}, SquareRun(32760, 12000, [](int64_t) { return 100; }),
       SquareRun(32760, 12000, [](int64_t M) { return std::min<int64_t>(5 * M, 95); })},
  };
  for (const auto& C : Cases) {
    TTempDir Dir;
    TRunResult R = RunOn(Dir, C.Shape, C.In, C.Switches);
    EXPECT_EQ(R.Status, 0) << C.Name;
    EXPECT_EQ(R.Out, "in.wav\n") << C.Name;
    EXPECT_EQ(ReadFile(Dir / "waveout-0-damp.wav"), MakeWave(C.Shape, Samples16(C.Out))) << C.Name;
  }
}

TEST(Gainflux, HalfScaleSineRisesByFivePerWindowAndHolds) {
  std::vector<int> Sine;
  for (int F = 0; F < 30000; ++F)
    Sine.push_back(static_cast<int>(std::lround(16384 * std::sin(F * std::numbers::pi / 50))));
  TTempDir Dir;
  TRunResult R = RunOn(Dir, {1, 1, 44100, 16, 0}, Sine, {});
  EXPECT_EQ(R.Out, "in.wav\n");
  const TBytes File = ReadFile(Dir / "waveout-0-damp.wav");
  std::vector<int> Out = Values16(TBytes(File.begin() + 44, File.end()));
  ASSERT_EQ(Out.size(), Sine.size());
  // The crest of every period (16384 exactly) shows the gain in force.
  std::vector<int> Crests;
  for (size_t F = 25; F < Out.size(); F += 100)
    if (Crests.empty() || Crests.back() != Out[F]) Crests.push_back(Out[F]);
  std::vector<int> Expected;
  for (int Gain = 105; Gain <= 180; Gain += 5) Expected.push_back((16384 * Gain + 50) / 100);
  EXPECT_EQ(Crests, Expected);  // ends at 29491, between the target 29490 and the limit 31128
}

// 32-bit float data of samples +-2.0 (twice full scale), crossing zero in
// every frame: windows of 441 frames. The first window's peak 2.0 at gain
// 100 is above the peak limit 0.95: one step down to 99, and the clip guard
// takes the gain to 49, where 2.0 / 100 * 49 = 0.98 stays below 0.99. Then
// 0.98 and 0.96 are above the limit (48, 47), and 0.94 lies between the
// target 0.90 and the limit: the gain holds. Every value is the extended
// product as the nearest float; nothing is rounded to a step.
TEST(Gainflux, FloatBeyondFullScaleLowersTheGainBelowOne) {
  std::vector<float> In;
  for (int F = 0; F < 5 * 441; ++F) In.push_back(F % 2 == 0 ? 2.0f : -2.0f);
  TBytes Data(In.size() * 4);
  std::memcpy(Data.data(), In.data(), Data.size());
  TTempDir Dir;
  WriteFile(Dir / "in.wav", MakeWave({3, 1, 44100, 32, 0}, Data));
  const TRunResult R = RunTool(GainfluxMain, kProgram, {"--all-widths", "in.wav"}, Dir.Path());
  EXPECT_EQ(R.Out, "in.wav\n");
  EXPECT_EQ(R.Err, "");
  std::vector<float> Want;
  for (int Gain : {49, 48, 47, 47, 47})
    for (int F = 0; F < 441; ++F)
      Want.push_back(static_cast<float>((Want.size() % 2 == 0 ? 2.0L : -2.0L) / 100 * Gain));
  TBytes WantData(Want.size() * 4);
  std::memcpy(WantData.data(), Want.data(), WantData.size());
  EXPECT_EQ(ReadFile(Dir / "waveout-0-damp.wav"), OutputWave({3, 1, 44100, 32, 0}, WantData));
}

// An extensible header stands for the coding of its sub-format: integer
// PCM and float come out as from a plain header of that coding (outputs
// carry a plain format block), any other sub-format is named by its tag.
TEST(Gainflux, ExtensibleHeadersTakeTheirSubFormat) {
  auto Extensible = [](uint16_t Channels, uint16_t Bits, uint16_t SubFormat, const TBytes& Data) {
    TBytes Fmt;
    const uint16_t Align = static_cast<uint16_t>(Channels * Bits / 8);
    PutLE(Fmt, 65534, 2), PutLE(Fmt, Channels, 2), PutLE(Fmt, 44100, 4), PutLE(Fmt, 44100u * Align, 4);
    PutLE(Fmt, Align, 2), PutLE(Fmt, Bits, 2), PutLE(Fmt, 22, 2), PutLE(Fmt, Bits, 2), PutLE(Fmt, 3, 4);
    PutLE(Fmt, SubFormat, 2);
    for (int B : {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71})
      Fmt.push_back(static_cast<unsigned char>(B));
    TBytes Chunks;
    PutChunk(Chunks, "fmt ", Fmt);
    PutChunk(Chunks, "data", Data);
    return Riff(Chunks);
  };
  TBytes Data16 = Samples16({1000, -20000, 3000, 0, -5, 20000, 7, -7});
  TBytes DataFloat(32);
  const float Floats[] = {0.5f, -0.25f, 0.0f, 0.75f, -0.9f, 0.1f, 0.3f, -0.3f};
  std::memcpy(DataFloat.data(), Floats, 32);
  const struct {
    const char* Name;
    TBytes File, Plain;  // the input, and the plain file it must come out as
    std::string Err;
  } Cases[] = {
      {"PCM", Extensible(2, 16, 1, Data16), MakeWave({1, 2, 44100, 16, 0}, Data16), ""},
      {"float", Extensible(2, 32, 3, DataFloat), MakeWave({3, 2, 44100, 32, 0}, DataFloat), ""},
      {"unknown", Extensible(2, 16, 0x1234, Data16), TBytes(),
       "gainflux: in.wav: 16-bit samples of format 4660 are not processed; the output holds no samples\n"},
  };
  for (const auto& C : Cases) {
    TTempDir Dir;
    WriteFile(Dir / "in.wav", C.File);
    const TRunResult R = RunTool(GainfluxMain, kProgram, {"--all-widths", "-r", "0", "in.wav"}, Dir.Path());
    EXPECT_EQ(R.Err, C.Err) << C.Name;
    if (C.Plain.empty()) continue;
    const TBytes Extended = ReadFile(Dir / "waveout-0-damp.wav");
    WriteFile(Dir / "in.wav", C.Plain);
    RunTool(GainfluxMain, kProgram, {"--all-widths", "-r", "0", "in.wav"}, Dir.Path());
    EXPECT_EQ(Extended, ReadFile(Dir / "waveout-0-damp.wav")) << C.Name;
    EXPECT_NE(Extended.size(), 44u) << C.Name;
  }
}

TEST(Gainflux, VolMinForcesOverloadsThatLowerTheGain) {
  const struct {
    TWaveSpec Shape;
    std::vector<int> In, Out;
    const char* Lines;
  } Cases[] = {
      // Mono: the position is the frame. The third window is quiet: it
      // remembers 100, drops to 0 and VolMin raises it to 300 again.
      {{1, 1, 44100, 16, 0},
       {10813, 20000, 5, -5, 20000, -1},
       {32439, 20000, 5, -5, 20000, -3},
       "Overload 0 10813 32439\nOverload 1 20000 40000\nOverload 4 20000 60000\nOverload 4 20000 40000\n"},
      // Stereo: the position is the chunk's first frame plus the sample's
      // index in the chunk, so the second sample of frame 2 reports 3.
      {{1, 2, 44100, 16, 0},
       {10813, 20000, 5, -5, 1, 20000},
       {32439, 20000, 5, -5, 3, 20000},
       "Overload 0 10813 32439\nOverload 1 20000 40000\nOverload 3 20000 60000\nOverload 3 20000 40000\n"},
  };
  for (const auto& C : Cases) {
    TTempDir Dir;
    TRunResult R = RunOn(Dir, C.Shape, C.In, {"-r", "0", "-n", "300", "-d", "100"});
    EXPECT_EQ(R.Out, std::string("in.wav\n") + C.Lines) << C.Shape.Channels;
    EXPECT_EQ(ReadFile(Dir / "waveout-0-damp.wav"), MakeWave(C.Shape, Samples16(C.Out))) << C.Shape.Channels;
  }
}

// Data that gainflux does not process: the output holds the format and no
// samples, standard output has only the name line, and standard error one
// line naming the file and its samples. Every width it can process is
// processed, and --all-widths changes nothing.
TEST(Gainflux, UnprocessedSamplesAreNotedOnStandardError) {
  const std::string Left = " are not processed; the output holds no samples";
  // A failed file gets its cause instead of a note.
  const std::string Unpacked24 = "frame layout does not match its format: 4-byte frames for 1 channel of 24-bit samples";
  enum TEnd { kHeaderOnly, kProcessed, kFails };
  const struct {
    const char* Name;
    TWaveSpec Shape;
    bool AllWidths;
    std::string Note;  // after "gainflux: in.wav: ": a note, or the cause of a failure
    TEnd End = kHeaderOnly;
  } Cases[] = {
      {"8-bit", {1, 1, 8000, 8, 0}, false, "", kProcessed},
      {"24-bit", {1, 2, 48000, 24, 0}, false, "", kProcessed},
      {"32-bit", {1, 1, 44100, 32, 0}, false, "", kProcessed},
      {"float", {3, 1, 44100, 32, 0}, false, "", kProcessed},
      {"64-bit float", {3, 2, 44100, 64, 0}, false, "", kProcessed},
      {"64-bit", {1, 1, 44100, 64, 0}, false, "64-bit samples" + Left},
      {"float, --all-widths", {3, 2, 44100, 32, 0}, true, "", kProcessed},
      {"64-bit float, --all-widths", {3, 1, 44100, 64, 0}, true, "", kProcessed},
      {"64-bit, --all-widths", {1, 1, 44100, 64, 0}, true, "64-bit samples" + Left},
      // 16-bit samples are integer PCM or nothing the tools know.
      {"16 bits of format 3", {3, 2, 44100, 16, 0}, false, "16-bit samples of format 3" + Left},
      {"16 bits of format 6, --all-widths", {6, 1, 8000, 16, 0}, true, "16-bit samples of format 6" + Left},
      {"16 bits of format 0", {0, 1, 8000, 16, 0}, false, "16-bit samples of format 0" + Left},
      {"24 bits of format 3, --all-widths", {3, 1, 44100, 24, 0}, true, "24-bit samples of format 3" + Left},
      {"12 bits in 2 bytes, --all-widths", {1, 1, 44100, 12, 2}, true, "12-bit samples" + Left},
      {"A-law, --all-widths", {6, 1, 8000, 8, 0}, true, "8-bit samples of format 6" + Left},
      // Frames that are not packed cannot be processed.
      {"24-bit in 4-byte frames", {1, 1, 44100, 24, 4}, false, Unpacked24, kFails},
      {"24-bit in 4-byte frames, --all-widths", {1, 1, 44100, 24, 4}, true, Unpacked24, kFails},
      {"24-bit, --all-widths", {1, 2, 48000, 24, 0}, true, "", kProcessed},
      {"16-bit", {1, 2, 48000, 16, 0}, false, "", kProcessed},
  };
  for (const auto& C : Cases) {
    TTempDir Dir;
    WriteFile(Dir / "in.wav", MakeWave(C.Shape, TBytes(96, 0x81)));
    std::vector<std::string> Args = {"-v", "in.wav"};
    if (C.AllWidths) Args.insert(Args.begin(), "--all-widths");
    const TRunResult R = RunTool(GainfluxMain, kProgram, Args, Dir.Path());
    EXPECT_EQ(R.Status, C.End == kFails ? 1 : 0) << C.Name;
    EXPECT_EQ(R.Out, C.End == kFails ? "in.wav\nFileName: in.wav is not a wave file.\n" : "in.wav\n") << C.Name;
    EXPECT_EQ(R.Err, C.Note.empty() ? "" : "gainflux: in.wav: " + C.Note + "\n") << C.Name;
    EXPECT_EQ(FileExists(Dir / "waveout-0-damp.wav"), C.End != kFails) << C.Name;
    if (C.End == kHeaderOnly) {
      // The output states the packed frame size.
      TWaveSpec Packed = C.Shape;
      Packed.BlockAlign = 0;
      EXPECT_EQ(ReadFile(Dir / "waveout-0-damp.wav"), MakeWave(Packed, {})) << C.Name;
    }
  }
  // The note names the program as invoked, without its directory, and the
  // file as the name line does; numbering goes on as before.
  TTempDir Dir;
  mkdir((Dir / "sub").c_str(), 0755);
  WriteFile(Dir / "sub/a.wav", MakeWave({1, 2, 48000, 64, 0}, TBytes(96, 0x81)));
  WriteFile(Dir / "sub/b.wav", MakeWave({1, 1, 44100, 16, 0}, Samples16({1, -1, 2})));
  const TRunResult R = RunTool(GainfluxMain, "/opt/sonivex/bin/gainflux", {"sub/*.wav"}, Dir.Path());
  EXPECT_EQ(R.Out, "sub/a.wav\nsub/b.wav\n");
  EXPECT_EQ(R.Err, "gainflux: sub/a.wav: 64-bit samples" + Left + "\n");
  EXPECT_EQ(ListDir(Dir.Path()), (std::vector<std::string>{"sub", "waveout-0-damp.wav", "waveout-1-damp.wav"}));
}

// Float takes whose peaks lie far beyond full scale (legal in float) need a
// gain below 1 %: they come down to the peak limit as any overload does,
// never to silence. A take that lies wholly below the muting level gets a
// note that names the switch; one above it gets none.
TEST(Gainflux, FloatPeaksFarBeyondFullScaleAndQuietTakes) {
  const struct {
    const char* Name;
    int Bits;
    long double Peak;
    std::string Note;  // after "gainflux: in.wav: "
    std::vector<std::string> Args = {};
  } Cases[] = {
      {"peak 100", 32, 100, ""},
      {"peak 1e10", 32, 1e10L, ""},
      {"peak 3e38", 32, 3e38L, ""},
      {"peak 1e300, 64-bit", 64, 1e300L, ""},
      {"peak 0.5", 32, 0.5, ""},
      {"peak 0.005, below -l 1, fading", 32, 0.005,
       "the whole file lies below the muting level (-l 1.00 %); the output is quieter than the input (set -l to "
       "process it)",
       {"-d", "10"}},
      {"peak 0.005, below -l 0.4, amplified", 32, 0.005, "", {"-l", "0.4"}},
      {"peak 0.005, below -l 1, faded to 0", 32, 0.005,
       "the whole file lies below the muting level (-l 1.00 %); the output is silent (set -l to process it)",
       {"-d", "100"}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTempDir Dir;
    std::vector<long double> Values;
    for (int I = 0; I < 8000; ++I) Values.push_back(C.Peak * std::sin(2 * 3.14159265358979L * 440 * I / 8000));
    WriteFile(Dir / "in.wav", MakeWave({3, 1, 8000, static_cast<uint16_t>(C.Bits), 0}, FloatSamplesOf(Values, C.Bits)));
    std::vector<std::string> Args = C.Args;
    Args.push_back("in.wav");
    const TRunResult R = RunTool(GainfluxMain, kProgram, Args, Dir.Path());
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Out, "in.wav\n");
    EXPECT_EQ(R.Err, C.Note.empty() ? "" : "gainflux: in.wav: " + C.Note + "\n");
    TWaveIO Out(TestContext(), Dir / "waveout-0-damp.wav");
    ASSERT_EQ(Out.DataSize(), 8000 * C.Bits / 8);
    TBytes Data(static_cast<size_t>(Out.DataSize()));
    Out.ReadWaveData(Data.data(), static_cast<int32_t>(Data.size()));
    long double Peak = 0;
    for (size_t I = 0; I < Data.size(); I += static_cast<size_t>(C.Bits / 8)) {
      float F;
      double D;
      std::memcpy(C.Bits == 32 ? static_cast<void*>(&F) : &D, &Data[I], static_cast<size_t>(C.Bits / 8));
      Peak = std::max<long double>(Peak, std::fabs(C.Bits == 32 ? F : D));
    }
    if (C.Peak >= 0.5L) {
      // Within the clip level, at the peak limit (0.95) less a few gain steps.
      EXPECT_GT(Peak, 0.5L);
      EXPECT_LT(Peak, 0.99L);
    } else if (!C.Note.empty()) {
      EXPECT_EQ(Peak == 0, C.Note.find("silent") != std::string::npos);
      EXPECT_LT(Peak, C.Peak);
    } else {
      EXPECT_GT(Peak, C.Peak);
    }
  }
}

}  // namespace
