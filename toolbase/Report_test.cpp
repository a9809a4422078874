// SPDX-License-Identifier: Apache-2.0
// The report's lines: valid JSON whatever the names and figures hold,
// names that are no UTF-8 with their bytes beside them, figures that are
// not defined as null, and the report file that a run's standard output
// shares.
#include "Report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "TestSupport.h"

using nlohmann::json;

namespace {

// A lone 0xe9 in File and 0xff in an output are invalid UTF-8; the valid argument must get no
// _bytes field.
TEST(ReportTest, NamesThatAreNoUtf8KeepTheirBytes) {
  TFileReport F;
  F.Argument = "*.wav";
  F.File = "caf\xe9.wav";
  F.Outputs = {"waveout-0-ch0.wav", "b\xff\\.wav"};
  F.Status = TFileStatus::Processed;
  const std::string Line = FileLine(F);
  // Strict parsing: the line itself is valid UTF-8.
  const json J = json::parse(Line);
  EXPECT_EQ(J["argument"], "*.wav");
  EXPECT_FALSE(J.contains("argument_bytes"));
  // The invalid byte is replaced by the three-byte replacement character, while the _bytes field
  // keeps it escaped.
  EXPECT_EQ(J["file"], "caf\xef\xbf\xbd.wav");
  EXPECT_EQ(J["file_bytes"], "caf\\xe9.wav");
  EXPECT_EQ(J["outputs"], json::array({"waveout-0-ch0.wav", "b\xef\xbf\xbd\\.wav"}));
  // One entry per output, null for the valid one, and the backslash comes out as \x5c.
  EXPECT_EQ(J["outputs_bytes"], json::array({nullptr, "b\\xff\\x5c.wav"}));
}

TEST(ReportTest, EscapedBytesAreTheNameForPrintf) {
  const struct {
    std::string Name;
    std::string Escaped;
  } Cases[] = {
      {"plain name.wav", "plain name.wav"},
      {"tab\there", "tab\\x09here"},
      {"back\\slash", "back\\x5cslash"},
      {"\xc3\xa9t\xe9", "\\xc3\\xa9t\\xe9"},
  };
  // Non-ASCII bytes of valid UTF-8 are escaped too; only the last case, a lone 0xe9 after a valid
  // pair, fails the UTF-8 check.
  for (const auto& C : Cases) {
    EXPECT_EQ(EscapedBytes(C.Name), C.Escaped);
    EXPECT_EQ(ValidUtf8(C.Name), C.Name != "\xc3\xa9t\xe9");
  }
}

TEST(ReportTest, FiguresThatAreNotDefinedAreNull) {
  TFileReport F;
  F.File = "quiet.wav";
  F.Status = TFileStatus::Processed;
  F.Format = TWaveFormat{1, 1, 48000, 96000, 2, 16};
  F.Frames = 0;
  TWaveLevels Silent;
  // A channel with every level absent.
  Silent.Channels.push_back({0, std::nullopt, std::nullopt, std::nullopt, 0, 0});
  // A NaN range must come out as null through Rounded's finite check.
  Silent.Loudness.Range = std::numeric_limits<double>::quiet_NaN();
  F.Input = Silent;
  // A tool's figures that are not defined (no window yet: no mean gain).
  TFigure Percent = TFigure::Record();
  // A figure built with no value becomes null inside the nested record.
  Percent.Add("mean", TFigure());
  TFigure Gain = TFigure::Record();
  Gain.Add("windows", TFigure::Integer(0)).Add("percent", std::move(Percent));
  F.Figures.Values.Add("gain", std::move(Gain));
  const json J = json::parse(FileLine(F));
  const json& C = J["input"]["channels"][0];
  // The sample peak stays the number 0 while its dBFS is null.
  EXPECT_EQ(C["peak"]["value"], 0);
  EXPECT_TRUE(C["peak"]["dbfs"].is_null());
  EXPECT_TRUE(C["rms_dbfs"].is_null());
  EXPECT_TRUE(C["dc_offset"].is_null());
  EXPECT_TRUE(J["input"]["loudness"]["integrated"].is_null());
  EXPECT_TRUE(J["input"]["loudness"]["true_peak"].is_null());
  EXPECT_TRUE(J["input"]["loudness"]["range"].is_null());
  // No Output was set, so the output levels are null, not left out.
  EXPECT_TRUE(J["output"].is_null());
  EXPECT_EQ(J["gain"]["windows"], 0);
  EXPECT_TRUE(J["gain"]["percent"]["mean"].is_null());
  // No notes and a processed status give a null note and a null cause.
  EXPECT_TRUE(J["note"].is_null());
  EXPECT_TRUE(J["cause"].is_null());
}

TEST(ReportTest, StatusCarriesItsNoteOrCause) {
  TFileReport F;
  F.File = "a.wav";
  F.Status = TFileStatus::Unprocessed;
  F.Notes = {"24-bit samples copied unchanged (try --all-widths)"};
  json J = json::parse(FileLine(F));
  EXPECT_EQ(J["status"], "unprocessed");
  EXPECT_EQ(J["note"], "24-bit samples copied unchanged (try --all-widths)");
  EXPECT_TRUE(J["cause"].is_null());
  // Without a Format the format field is null.
  EXPECT_TRUE(J["format"].is_null());

  // The same report, now failed, carries its cause.
  F.Status = TFileStatus::Failed;
  F.Notes.clear();
  F.Cause = "cut short inside its data (1000 bytes missing)";
  J = json::parse(FileLine(F));
  EXPECT_EQ(J["status"], "failed");
  EXPECT_EQ(J["cause"], "cut short inside its data (1000 bytes missing)");
}

TEST(ReportTest, RunLineNamesTheRun) {
  // Only the third argument is invalid, so the first two get null in arguments_bytes.
  TRunInfo Run{"gainflux", "0.1.0", {"--report", "r.jsonl", "take\xff.wav"}, 1700000000, true, 3};
  const json J = json::parse(RunLine(Run));
  EXPECT_EQ(J["type"], "run");
  EXPECT_EQ(J["program"], "gainflux");
  EXPECT_EQ(J["version"], "0.1.0");
  EXPECT_EQ(J["arguments"][2], "take\xef\xbf\xbd.wav");
  EXPECT_EQ(J["arguments_bytes"], json::array({nullptr, nullptr, "take\\xff.wav"}));
  EXPECT_EQ(J["started"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(J["dry_run"], true);
  EXPECT_EQ(J["files"], 3);
  EXPECT_EQ(IsoUtc(0), "1970-01-01T00:00:00Z");
}

TEST(ReportTest, FileLinesFollowEachOtherWhole) {
  TTempDir Dir;
  int Error = -1;
  // Open on a new path creates it and sets Error to 0.
  auto File = TReportFile::Open(Dir / "r.jsonl", Error);
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(Error, 0);
  File->WriteLine("{\"a\":1}");
  File->WriteLine("{\"b\":2}");
  EXPECT_EQ(File->Error(), 0);
  // Resetting closes the descriptor before the file is read back.
  File.reset();
  const TBytes B = ReadFile(Dir / "r.jsonl");
  EXPECT_EQ(std::string(B.begin(), B.end()), "{\"a\":1}\n{\"b\":2}\n");

  // A missing directory makes open fail; Open returns null and keeps errno.
  EXPECT_EQ(TReportFile::Open(Dir / "missing/r.jsonl", Error), nullptr);
  EXPECT_EQ(Error, ENOENT);
}

TEST(ReportTest, AReportSharingRedirectedStandardOutputWritesAfterIt) {
  // As "program --report /dev/stdout > out.txt": both write into the same
  // file, one after the other, neither over the other.
  TTempDir Dir;
  const std::string Path = Dir / "out.txt";
  // The child redirects its own standard output, leaving the test runner's untouched; each return
  // code names the step that failed.
  const int Status = RunInChild([&] {
    const int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (Fd < 0 || dup2(Fd, STDOUT_FILENO) < 0) return 2;
    if (write(STDOUT_FILENO, "name line\n", 10) != 10) return 3;
    int Error = 0;
    // /dev/stdout resolves to out.txt, a regular file, so Open duplicates standard output's
    // descriptor and shares its offset.
    auto Report = TReportFile::Open("/dev/stdout", Error);
    if (Report == nullptr || !Report->SharesStandardOutput()) return 4;
    Report->WriteLine("{}");
    if (write(STDOUT_FILENO, "next line\n", 10) != 10) return 5;
    return Report->Error() == 0 ? 0 : 6;
  });
  ASSERT_EQ(Status, 0);
  const TBytes B = ReadFile(Path);
  // Each write lands after the one before, so nothing was written over from offset 0.
  EXPECT_EQ(std::string(B.begin(), B.end()), "name line\n{}\nnext line\n");
}

}  // namespace
