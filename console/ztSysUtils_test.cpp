// SPDX-License-Identifier: Apache-2.0
#include "ztSysUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

// Gives an empty string when getcwd fails.
std::string WorkingDir() {
  char Buf[PATH_MAX];
  return getcwd(Buf, sizeof Buf) != nullptr ? std::string(Buf) : std::string();
}

// Runs the test body inside a fresh temporary directory and goes back after.
class ztSysUtilsTest : public ::testing::Test {
 protected:
  // Old and Here come from getcwd before and after the change, so TearDown returns to where the
  // run started. Expected names are built on Here because its spelling may differ from Dir.Path().
  void SetUp() override {
    Old = WorkingDir();
    ASSERT_EQ(chdir(Dir.Path().c_str()), 0);
    Here = WorkingDir();  // the directory as the system spells it
  }
  void TearDown() override { ASSERT_EQ(chdir(Old.c_str()), 0); }

  void Touch(const std::string& Name) { WriteFile(Here + "/" + Name, {}); }
  void MakeDir(const std::string& Name) { ASSERT_EQ(mkdir((Here + "/" + Name).c_str(), 0700), 0) << Name; }
  // FindFiles with the suite's arguments (Attributes 47, absolute names).
  std::vector<std::string> Find(const std::string& Pattern, bool Recurse = false) {
    std::vector<std::string> List;
    // faAnyFile leaves out faDirectory, so this helper never lists a matching directory.
    int N = FindFiles(Pattern, faAnyFile, false, Recurse, false, List);
    EXPECT_EQ(N, static_cast<int>(List.size())) << Pattern;
    return List;
  }
  std::vector<std::string> Absolute(const std::vector<std::string>& Names) {
    std::vector<std::string> V;
    for (const std::string& N : Names) V.push_back(Here + "/" + N);
    return V;
  }

  TTempDir Dir;
  std::string Old, Here;
};

TEST_F(ztSysUtilsTest, SortsWithoutRegardToCaseByUpperCasedNames) {
  for (const char* N : {"b.wav", "C.wav", "a_.wav", "ab.wav", "B1.wav"}) Touch(N);
  // Upper-cased, "_" (0x5F) sorts after the letters, so "AB" < "A_".
  EXPECT_EQ(Find("*.wav"), Absolute({"ab.wav", "a_.wav", "b.wav", "B1.wav", "C.wav"}));
}

TEST_F(ztSysUtilsTest, UpperCasesWholeCharactersOfTheLocale) {
  const std::string Previous = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  for (const char* N : {"\xC3\x89" "b.wav", "\xC3\xA9" "a.wav", "f.wav"}) Touch(N);  // "Éb", "éa"
  std::vector<std::string> Found = Find("*.wav");
  std::setlocale(LC_ALL, Previous.c_str());
  // "É" and "é" upper-case alike, so the second letter decides; both follow
  // "F" in code point order.
  EXPECT_EQ(Found, Absolute({"f.wav", "\xC3\xA9" "a.wav", "\xC3\x89" "b.wav"}));
}

// "*" matches dot files because faAnyFile holds faHidden and fnmatch gets no FNM_PERIOD. lstat
// classifies both links as non-directories, so even the dangling one is listed. "sub" is a
// matching directory without faDirectory and is dropped.
TEST_F(ztSysUtilsTest, StarFindsDotFilesAndLinksButNeverDirectories) {
  Touch("a.wav");
  Touch(".hidden");
  MakeDir("sub");
  Touch("sub/b.wav");
  ASSERT_EQ(symlink("sub", (Here + "/link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (Here + "/dangling").c_str()), 0);
  EXPECT_EQ(Find("*"), Absolute({".hidden", "a.wav", "dangling", "link"}));
  EXPECT_EQ(Find("sub"), Absolute({}));
}

TEST_F(ztSysUtilsTest, RecursionSortsOneRunAndNeverEntersLinks) {
  for (const char* N : {"z.wav", "a.wav", "x.txt"}) Touch(N);
  MakeDir("m");
  MakeDir("m/deep");
  Touch("m/b.wav");
  Touch("m/deep/c.wav");
  ASSERT_EQ(symlink("m", (Here + "/link").c_str()), 0);
  ASSERT_EQ(symlink("m", (Here + "/link.wav").c_str()), 0);
  // The whole recursive run is sorted once, so "m/b.wav" lands between "link.wav" and "z.wav" by
  // its full path. "link.wav" is listed though it points at a directory, and nothing under it is
  // reported.
  EXPECT_EQ(Find("*.wav", true), Absolute({"a.wav", "link.wav", "m/b.wav", "m/deep/c.wav", "z.wav"}));
  EXPECT_EQ(Find("*.wav", false), Absolute({"a.wav", "link.wav", "z.wav"}));
  EXPECT_EQ(Find("m/*.wav", false), Absolute({"m/b.wav"}));
}

TEST_F(ztSysUtilsTest, DirectoryPartIsTakenLiterally) {
  MakeDir("d");
  Touch("d/x.wav");
  EXPECT_EQ(Find("*/x.wav"), Absolute({}));
  MakeDir("*");
  Touch("*/x.wav");
  EXPECT_EQ(Find("*/x.wav"), Absolute({"*/x.wav"}));
  EXPECT_EQ(Find("d/../d/./x.wav"), Absolute({"d/x.wav"}));
  EXPECT_EQ(Find(Here + "/d/x.wav"), Absolute({"d/x.wav"}));
  // A pattern ending in "/" has an empty name part and yields nothing, even for an existing
  // directory.
  EXPECT_EQ(Find("d/"), Absolute({}));
}

TEST_F(ztSysUtilsTest, AppendsAfterTheListAndCountsOnlyThisCall) {
  Touch("a.wav");
  std::vector<std::string> List{"earlier"};
  EXPECT_EQ(FindFiles("a.wav", faAnyFile, false, false, false, List), 1);
  EXPECT_EQ(FindFiles("missing.wav", faAnyFile, false, false, false, List), 0);
  EXPECT_EQ(FindFiles("a.wav", faAnyFile, false, false, false, List), 1);
  // Each call counts only what it appended; the earlier entry stays first, and the same file
  // appears twice.
  EXPECT_EQ(List, (std::vector<std::string>{"earlier", Here + "/a.wav", Here + "/a.wav"}));
}

TEST_F(ztSysUtilsTest, AttributesDecideWhichEntriesAreYielded) {
  Touch("a");
  Touch(".h");
  MakeDir("d");
  Touch("d/e");
  // A fifo is neither a regular file, a link nor a socket, so it is a system entry, as the
  // directory d is.
  ASSERT_EQ(mkfifo((Here + "/p").c_str(), 0600), 0);
  const struct {
    int Attributes;
    bool RelativeNames;
    bool Recurse;
    bool DirectoriesOnly;
    std::vector<std::string> Expected;
  } Cases[] = {
      {0, false, false, false, Absolute({"a"})},
      // Directories count as system entries: without that bit none is entered.
      {0, false, true, false, Absolute({"a"})},
      {faHidden, false, false, false, Absolute({".h", "a"})},
      {faSysFile, false, false, false, Absolute({"a", "p"})},
      {faAnyFile, false, false, false, Absolute({".h", "a", "p"})},
      {faAnyFile, false, true, false, Absolute({".h", "a", "d/e", "p"})},
      // A matching directory is listed and, without recursion, searched.
      {faAnyFile | faDirectory, false, false, false, Absolute({".h", "a", "d", "d/e", "p"})},
      {faAnyFile | faDirectory, true, false, false, {".h", "a", "d", "d/e", "p"}},
      {faAnyFile | faDirectory, false, false, true, Absolute({"d"})},
  };
  for (const auto& C : Cases) {
    std::vector<std::string> List;
    FindFiles("*", C.Attributes, C.RelativeNames, C.Recurse, C.DirectoriesOnly, List);
    EXPECT_EQ(List, C.Expected) << "attributes " << C.Attributes << " relative " << C.RelativeNames << " recurse "
                                << C.Recurse << " directories only " << C.DirectoriesOnly;
  }
}

TEST_F(ztSysUtilsTest, PathsAbsoluteAndRelativeToTheCurrentDirectory) {
  MakeDir("p");
  MakeDir("p/q");
  MakeDir("p/qq");
  ASSERT_EQ(chdir("p/q"), 0);
  const std::string Cwd = Here + "/p/q";
  // "../../tmp/x/../c.wav" names nothing that exists; both functions work on the text alone.
  const struct {
    std::string Given;
    std::string Absolute;
    std::string Relative;
  } Cases[] = {
      {"a.wav", Cwd + "/a.wav", "a.wav"},
      {"sub/./b.wav", Cwd + "/sub/b.wav", "sub/b.wav"},
      {"../../tmp/x/../c.wav", Here + "/tmp/c.wav", "../../tmp/c.wav"},
      {"../qq/d.wav", Here + "/p/qq/d.wav", "../qq/d.wav"},
      {Here + "//p/q/e.wav", Cwd + "/e.wav", "e.wav"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(AbsolutePath(C.Given), C.Absolute) << C.Given;
    EXPECT_EQ(RelativeToCurrentDir(C.Absolute), C.Relative) << C.Given;
  }
  EXPECT_EQ(AbsolutePath("."), Cwd);
  EXPECT_EQ(AbsolutePath("/.."), "/");

  // At the root, AbsolutePath(".") splits into two empty components, which RelativeToCurrentDir
  // folds to one before comparing.
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(AbsolutePath("x.wav"), "/x.wav");
  EXPECT_EQ(RelativeToCurrentDir("/x.wav"), "x.wav");
}

TEST(ztSysUtilsRoundUpTest, TruncatesAndAddsOneForAFraction) {
  // 3 * 12 / 8.0 is 4.5 and rounds up to 5, while 4.0 * 16 / 8 is exactly 8. -1.5 truncates to -1
  // and then gains one, giving 0.
  const struct {
    double X;
    int64_t Expected;
  } Cases[] = {{1.5, 2}, {2.0, 2}, {0.25, 1}, {0.0, 0}, {1e-300, 1}, {4.0 * 16 / 8, 8}, {3 * 12 / 8.0, 5}, {-1.5, 0}};
  for (const auto& C : Cases) EXPECT_EQ(RoundUp(C.X), C.Expected) << C.X;
}

}  // namespace
