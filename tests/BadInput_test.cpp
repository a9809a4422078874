// SPDX-License-Identifier: Apache-2.0
// The bad-input table: every kind of malformed input, run through each
// program as the first of two files. For each row and program: the exact
// lines printed (the failure line on standard output, its cause on standard
// error), exit status 1 for a file that fails or gives no file and 0 for
// one that is processed, the input left as it was, outputs only for what
// was processed and no temporary file, and the good second file processed
// as it is when alone, under the output index it is due.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>

#include "ChildRun.h"
#include "TestSupport.h"

namespace {

enum TOutcome { kNotWave, kFailsAfterName, kProcessed, kDropped };
enum TKind { kFile, kDirectory, kFifo, kUnreadable };

struct TProgram {
  const char* Name;
  const char* Path;
  int Slot;  // column of TRow::Outcome
};

const std::vector<TProgram> kPrograms = {
    {"lanesplit", LANESPLIT_PATH, 0},
#ifdef GAINFLUX_PATH
    {"gainflux", GAINFLUX_PATH, 1},
#endif
#ifdef CLARIFON_PATH
    {"clarifon", CLARIFON_PATH, 2},
#endif
};

using TOutputs = std::map<std::string, TBytes>;  // name after "waveout-<n>" -> bytes

struct TRow {
  const char* Name;
  TKind Kind;
  TBytes Bytes;          // the file as written
  TOutcome Outcome[3];   // lanesplit, gainflux, clarifon
  bool Corrupt = false;  // the name line ends in " -- Corrupt"
  TBytes Clean = {};     // processed: outputs equal those of this well-formed file
  TWaveSpec Shape = {};   // processed without Clean: the outputs follow from the format
                         // and the data after the 44-byte header
  const char* Cause = "";  // on standard error, for the programs that fail or drop the file
  const char* GainfluxCause = nullptr;  // gainflux's, where it fails for a reason of its own
};

// Rows are named by their name alone in test names and messages.
void PrintTo(const TRow& Row, std::ostream* Os) { *Os << Row.Name; }

const TWaveSpec kStereo{1, 2, 8000, 16, 0};

// Quiet 16-bit data with zero crossings: no program reports an overload.
// Its first 400 samples are a fifth as loud as the rest: at 8000 Hz that
// is a detection window of clarifon on one channel or two, so the gate
// measures a silence level below the peak and leaves the rest of the tone.
TBytes Tone(size_t Samples) {
  static const int kWave[] = {0, 90, 160, 200, 160, 90, 0, -90, -160, -200, -160, -90};
  std::vector<int> V;
  for (size_t I = 0; I < Samples; ++I) V.push_back(kWave[I % 12] * (I < 400 ? 1 : 5));
  return Samples16(V);
}

TBytes Head(const TBytes& B, size_t N) { return TBytes(B.begin(), B.begin() + static_cast<long>(N)); }
TBytes Plus(TBytes B, const TBytes& More) { return B.insert(B.end(), More.begin(), More.end()), B; }

// A file whose format block holds BlockAlign as given, 0 included.
TBytes WithAlign(const TWaveSpec& Shape, const TBytes& Data, uint16_t Align) {
  TBytes B = MakeWave(Shape, Data);
  B[32] = static_cast<unsigned char>(Align);
  B[33] = static_cast<unsigned char>(Align >> 8);
  return B;
}

// A RIFF file of another form: "AVI " in place of "WAVE".
TBytes OtherForm(TBytes B) {
  B[8] = 'A', B[9] = 'V', B[10] = 'I', B[11] = ' ';
  return B;
}

// A stereo file whose data chunk declares Size bytes and holds Data.
TBytes DataSized(int32_t Size, const TBytes& Data) {
  TBytes C;
  PutChunk(C, "fmt ", FormatBlock(kStereo));
  PutChunk(C, "data", Size, Data);
  return Riff(C);
}

std::vector<TRow> Rows() {
  const TBytes T = Tone(1000), Base = MakeWave(kStereo, T);
  const TOutcome No = kNotWave, After = kFailsAfterName, Done = kProcessed;
  const TWaveSpec W0{1, 2, 8000, 0, 2}, W1{1, 2, 8000, 1, 0}, W65{1, 1, 8000, 65, 0}, W255{1, 1, 8000, 255, 0};
  // 1201 bytes: the last byte is part of no whole frame.
  const TBytes OddData = MakeWave(kStereo, Head(T, 1201)), EvenData = MakeWave(kStereo, Head(T, 1200));
  const char* const NotWave = "not a RIFF/WAVE file";
  const char* const CutChunks = "not a RIFF/WAVE file (its chunks are cut short)";
  return {
      {"not_riff", kFile, {'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't', ' ', 'f', 'i', 'l', 'e'}, {No, No, No},
       false, {}, {}, NotWave},
      {"other_riff_form", kFile, OtherForm(Base), {No, No, No}, false, {}, {}, NotWave},
      {"shorter_than_12", kFile, Head(Base, 11), {No, No, No}, false, {}, {}, NotWave},
      {"empty", kFile, {}, {No, No, No}, false, {}, {}, NotWave},
      {"cut_in_chunk_header", kFile, Head(Base, 16), {No, No, No}, false, {}, {}, CutChunks},
      {"cut_in_format_block", kFile, Head(Base, 30), {No, No, No}, false, {}, {}, CutChunks},
      {"truncated_data", kFile, Head(Base, 44 + 1000), {After, After, After}, true, {}, {},
       "cut short inside its data (1000 bytes missing) (try --salvage)"},
      {"negative_chunk_size", kFile, DataSized(-16, T), {Done, Done, Done}, true, Base},
      {"oversized_chunk_size", kFile, DataSized(0x7FFFFFF0, T), {Done, Done, Done}, true, Base},
      {"trailing_bytes", kFile, Plus(Base, {'j', 'u', 'n', 'k', '!'}), {Done, Done, Done}, true, Base},
      {"zero_channels", kFile, MakeWave({1, 0, 44100, 16, 4}, Head(T, 200)), {After, After, After}, false, {}, {},
       "frame layout does not match its format: 4-byte frames for 0 channels of 16-bit samples"},
      {"block_align_0", kFile, WithAlign(kStereo, Head(T, 200), 0), {After, After, After}, false, {}, {},
       "frame layout does not match its format: 0-byte frames for 2 channels of 16-bit samples"},
      {"block_align_inconsistent", kFile, MakeWave({1, 2, 44100, 16, 3}, Head(T, 200)), {After, After, After},
       false, {}, {}, "frame layout does not match its format: 3-byte frames for 2 channels of 16-bit samples"},
      {"block_align_too_large", kFile, MakeWave({1, 1, 44100, 16, 4}, Head(T, 200)), {After, After, After}, false,
       {}, {}, "frame layout does not match its format: 4-byte frames for 1 channel of 16-bit samples"},
      // An 8-bit file: a width that gainflux only reads still needs frames.
      {"block_align_0_8_bit", kFile, WithAlign({1, 1, 8000, 8, 0}, Head(T, 10), 0), {After, After, After}, false,
       {}, {}, "frame layout does not match its format: 0-byte frames for 1 channel of 8-bit samples"},
      // clarifon copies frames of other widths unchanged, so it refuses a
      // frame size that the packed header of its output would contradict.
      // gainflux's output of no samples would state frames of 0 bytes.
      {"width_0", kFile, MakeWave(W0, Head(T, 200)), {After, After, After}, false, {}, W0,
       "frame layout does not match its format: 2-byte frames for 2 channels of 0-bit samples",
       "an output header cannot hold 2 channels of 0-bit samples"},
      {"width_1", kFile, MakeWave(W1, Head(T, 200)), {Done, Done, After}, false, {}, W1,
       "frame layout does not match its format: 2-byte frames for 2 channels of 1-bit samples"},
      {"width_65", kFile, MakeWave(W65, Head(T, 180)), {Done, After, After}, false, {}, W65,
       "unsupported sample width (65 bits)"},
      {"width_255", kFile, MakeWave(W255, Head(T, 320)), {Done, After, After}, false, {}, W255,
       "unsupported sample width (255 bits)"},
      {"odd_data_length", kFile, OddData, {Done, Done, Done}, false, EvenData},
      {"directory", kDirectory, {}, {kDropped, kDropped, kDropped}, false, {}, {}, "Is a directory"},
      {"unreadable", kUnreadable, Base, {No, No, No}, false, {}, {}, "cannot open: Permission denied"},
      {"named_pipe", kFifo, {}, {No, No, No}, false, {}, {}, "not a regular file"},
  };
}

const char* const kEndings[] = {"-damp.wav", "-enh.wav"};

// The outputs of the finished files in Dir, by name after "waveout-<Index>".
TOutputs Outputs(const std::string& Dir, int Index) {
  TOutputs O;
  const std::string Prefix = "waveout-" + std::to_string(Index);
  for (const std::string& Name : ListDir(Dir))
    if (Name.rfind(Prefix + "-", 0) == 0) O[Name.substr(Prefix.size())] = ReadFile(Dir + "/" + Name);
  return O;
}

// What the program writes for File when it is the only file of a run.
TOutputs Alone(const TProgram& P, const TBytes& File) {
  TTempDir Dir;
  WriteFile(Dir / "x.wav", File);
  EXPECT_EQ(RunChild(P.Path, {"x.wav"}, Dir.Path()).Out, "x.wav\n") << P.Name;
  return Outputs(Dir.Path(), 0);
}

// Outputs of a file of another width than 16 bits, from its format alone:
// lanesplit copies each channel's bytes, gainflux writes the header only,
// clarifon copies every whole frame.
TOutputs ByFormat(const TProgram& P, const TWaveSpec& S, const TBytes& Data) {
  const size_t Width = (S.Bits + 7) / 8, Align = S.Channels * Width;
  TWaveSpec Out = S;
  Out.BlockAlign = static_cast<uint16_t>((S.Channels * S.Bits + 7) / 8);
  if (P.Slot == 0) {
    TOutputs O;
    for (size_t C = 0; C < S.Channels; ++C) {
      TBytes Lane;
      for (size_t F = 0; F + Align <= Data.size(); F += Align)
        Lane.insert(Lane.end(), Data.begin() + static_cast<long>(F + C * Width),
                    Data.begin() + static_cast<long>(F + C * Width + Width));
      O["-ch" + std::to_string(C) + ".wav"] = MakeWave({S.FormatTag, 1, S.SamplesPerSec, S.Bits, 0}, Lane);
    }
    return O;
  }
  const size_t InAlign = S.BlockAlign != 0 ? S.BlockAlign : Align;
  return {{kEndings[P.Slot - 1], MakeWave(Out, P.Slot == 1 ? TBytes{} : Head(Data, Data.size() / InAlign * InAlign))}};
}

// What gainflux and clarifon say on standard error about a processed file
// whose samples (of another width than 16 bits, Row.Shape) they leave as
// they are; nothing for lanesplit or a file they fail on.
std::string WidthNote(const TProgram& P, const TRow& Row, TOutcome Outcome) {
  if (P.Slot == 0 || Outcome != kProcessed || !Row.Clean.empty()) return "";
  const char* const kLeft[] = {" are not processed; the output holds no samples", " copied unchanged"};
  return std::string(P.Name) + ": bad.wav: " + std::to_string(Row.Shape.Bits) + "-bit samples" + kLeft[P.Slot - 1] +
         "\n";
}

class BadInput : public testing::TestWithParam<TRow> {};

TEST_P(BadInput, FailsAloneAndTheNextFileIsProcessed) {
  const TRow& Row = GetParam();
  if (Row.Kind == kUnreadable && geteuid() == 0)
    GTEST_SKIP() << "running as root: chmod 000 does not stop root from reading the file";
  const TBytes Good = MakeWave({1, 1, 8000, 16, 0}, Tone(700));
  for (const TProgram& P : kPrograms) {
    SCOPED_TRACE(P.Name);
    TTempDir Dir;
    const std::string Bad = Dir / "bad.wav";
    if (Row.Kind == kDirectory) {
      // Holding a good file of the same name: a directory is not searched.
      ASSERT_EQ(mkdir(Bad.c_str(), 0755), 0);
      WriteFile(Bad + "/bad.wav", Good);
    } else if (Row.Kind == kFifo) {
      ASSERT_EQ(mkfifo(Bad.c_str(), 0644), 0);
    } else {
      WriteFile(Bad, Row.Bytes);
      if (Row.Kind == kUnreadable) chmod(Bad.c_str(), 0);
    }
    WriteFile(Dir / "good.wav", Good);
    TChildOptions Limit;
    Limit.TimeoutSeconds = 20;
    const TChildResult R = RunChild(P.Path, {"bad.wav", "good.wav"}, Dir.Path(), Limit);

    const TOutcome Outcome = Row.Outcome[P.Slot];
    const std::string NameLine = std::string("bad.wav") + (Row.Corrupt ? " -- Corrupt" : "") + "\n";
    const std::string FailLine = "FileName: bad.wav is not a wave file.\n";
    const std::string Lines[] = {FailLine, NameLine + FailLine, NameLine, ""};
    EXPECT_FALSE(R.TimedOut);
    const bool Fails = Outcome != kProcessed;
    EXPECT_EQ(R.Status, Fails ? 1 : 0);
    const char* Cause = P.Slot == 1 && Row.GainfluxCause != nullptr ? Row.GainfluxCause : Row.Cause;
    EXPECT_EQ(R.Err, Fails ? std::string(P.Name) + ": bad.wav: " + Cause + "\n" : WidthNote(P, Row, Outcome));
    EXPECT_EQ(R.Out, Lines[Outcome] + "good.wav\n");
    if (Row.Kind == kUnreadable) chmod(Bad.c_str(), 0644);
    if (Row.Kind == kFile || Row.Kind == kUnreadable) {
      EXPECT_EQ(ReadFile(Bad), Row.Bytes);
    }

    // Only finished outputs: those of bad.wav when it was processed, then
    // those of good.wav under the next index.
    std::vector<std::string> Want{"bad.wav", "good.wav"};
    const int GoodIndex = Outcome == kProcessed ? 1 : 0;
    if (Outcome == kProcessed) {
      const TOutputs Expected = Row.Clean.empty()
                                    ? ByFormat(P, Row.Shape, TBytes(Row.Bytes.begin() + 44, Row.Bytes.end()))
                                    : Alone(P, Row.Clean);
      EXPECT_FALSE(Expected.empty());
      EXPECT_EQ(Outputs(Dir.Path(), 0), Expected);
      for (const auto& [Ending, Bytes] : Expected) Want.push_back("waveout-0" + Ending);
    }
    const TOutputs GoodAlone = Alone(P, Good);
    EXPECT_EQ(Outputs(Dir.Path(), GoodIndex), GoodAlone);
    for (const auto& [Ending, Bytes] : GoodAlone) Want.push_back("waveout-" + std::to_string(GoodIndex) + Ending);
    std::sort(Want.begin(), Want.end());
    EXPECT_EQ(ListDir(Dir.Path()), Want);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, BadInput, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<TRow>& I) { return std::string(I.param.Name); });

// A take cut short inside its data, with --salvage: its whole frames are
// processed as those of a file that ends there would be (a frame cut in two
// is dropped), one note says what was missing, the file counts, and the
// report records the bytes it lacked. Data that is whole is not touched by
// the switch.
TEST(Salvage, ProcessesTheWholeFramesOfATakeCutShort) {
  const TBytes T = Tone(1000), Base = MakeWave(kStereo, T);
  // 1001 data bytes: 250 whole frames and one byte of the next.
  const TBytes Cut = Head(Base, 44 + 1001), Whole = MakeWave(kStereo, Head(T, 1000));
  for (const TProgram& P : kPrograms) {
    SCOPED_TRACE(P.Name);
    TTempDir Dir;
    WriteFile(Dir / "cut.wav", Cut);
    WriteFile(Dir / "ok.wav", Base);
    const TChildResult R =
        RunChild(P.Path, {"--salvage", "--report", "r.jsonl", "cut.wav", "ok.wav"}, Dir.Path());
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Out, "cut.wav -- Corrupt\nok.wav\n");
    EXPECT_EQ(R.Err, std::string(P.Name) + ": cut.wav: cut short: 999 bytes missing; the 250 whole frames present "
                                           "were processed\n");
    EXPECT_EQ(ReadFile(Dir / "cut.wav"), Cut);
    EXPECT_EQ(Outputs(Dir.Path(), 0), Alone(P, Whole));
    EXPECT_EQ(Outputs(Dir.Path(), 1), Alone(P, Base));
    const TBytes ReportBytes = ReadFile(Dir / "r.jsonl");
    const std::string Report(ReportBytes.begin(), ReportBytes.end());
    EXPECT_NE(Report.find("\"frames\":250,\"salvaged\":999,\"seconds\":0.03125"), std::string::npos) << Report;
    EXPECT_EQ(Report.find("\"salvaged\"", Report.find("\"file\":\"ok.wav\"")), std::string::npos) << Report;
  }
}

// A name that holds a control character is quoted in every note about its
// file, the note on samples that were not numbers too: a name cannot break
// a message into lines nor send the terminal a command.
TEST(OddNames, TheNoteOnSamplesThatWereNoNumbersQuotesTheName) {
  std::vector<long double> Values;
  for (int F = 0; F < 8000; ++F) Values.push_back(F % 40 < 20 ? 0.5L : -0.5L);
  Values[100] = std::numeric_limits<float>::quiet_NaN();
  const TBytes Wave = MakeWave({3, 1, 8000, 32, 0}, FloatSamplesOf(Values, 32));
  for (const TProgram& P : kPrograms) {
    if (P.Slot == 0) continue;  // lanesplit copies samples as they are
    SCOPED_TRACE(P.Name);
    TTempDir Dir;
    WriteFile(Dir / "take\n1.wav", Wave);
    const TChildResult R = RunChild(P.Path, {"take\n1.wav"}, Dir.Path());
    EXPECT_EQ(R.Status, 0);
    EXPECT_NE(R.Err.find(std::string(P.Name) + ": 'take'$'\\n''1.wav': 1 samples were not numbers and were written "
                                               "as 0\n"),
              std::string::npos)
        << R.Err;
    EXPECT_EQ(R.Err.find("take\n"), std::string::npos) << R.Err;
  }
}

}  // namespace
