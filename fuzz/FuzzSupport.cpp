// SPDX-License-Identifier: Apache-2.0
#include "FuzzSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "SonivexApp.h"
#include "WaveLayout.h"
#include "ztConsole.h"
#include "ztSysUtils.h"
#include "ztSystem.h"

namespace fuzz {
namespace {

std::string WorkDir;

// Keeps what a program writes, line by line; for standard output without
// the "Overload " lines: gainflux may write one per gain step of an
// overloading sample, hundreds of thousands for a small file with a high
// minimum gain, and no check looks at them.
class TLineSink : public std::streambuf {
 public:
  explicit TLineSink(bool DropOverloads) : FDropOverloads(DropOverloads) {}
  std::string Text() const { return FText + FLine; }
  void Clear() {
    std::string().swap(FText);
    std::string().swap(FLine);
  }

 protected:
  int overflow(int C) override {
    if (C != traits_type::eof()) Put(static_cast<char>(C));
    return traits_type::not_eof(C);
  }
  std::streamsize xsputn(const char* S, std::streamsize N) override {
    for (std::streamsize I = 0; I < N;) {
      const void* End = std::memchr(S + I, '\n', static_cast<size_t>(N - I));
      const std::streamsize Stop = End != nullptr ? static_cast<const char*>(End) - S + 1 : N;
      FLine.append(S + I, static_cast<size_t>(Stop - I));
      if (End != nullptr) EndLine();
      I = Stop;
    }
    return N;
  }

 private:
  void Put(char C) {
    FLine.push_back(C);
    if (C == '\n') EndLine();
  }
  void EndLine() {
    if (!FDropOverloads || FLine.rfind("Overload ", 0) != 0) FText += FLine;
    FLine.clear();
  }
  bool FDropOverloads;
  std::string FText;  // finished lines
  std::string FLine;  // the line being written
};

// Never destroyed: the standard streams use them until the very end of the
// process, after the static objects are gone.
TLineSink& OutText = *new TLineSink(true);
TLineSink& ErrText = *new TLineSink(false);
std::ostream& OutStream = *new std::ostream(&OutText);
std::ostream& ErrStream = *new std::ostream(&ErrText);

void RemoveWorkDir() {
  std::error_code Ignored;
  if (!WorkDir.empty()) std::filesystem::remove_all(WorkDir, Ignored);
}

// ".svx-", eight letters or digits, ".tmp": where the file system offers
// no unnamed files, an output is written under such a name.
bool IsTempOutput(const std::string& Name) {
  return Name.size() == 17 && Name.rfind(".svx-", 0) == 0 && Name.compare(13, 4, ".tmp") == 0;
}

}  // namespace

void SetUpOnce() {
  static bool Done = false;
  if (Done) return;
  Done = true;
  const char* Base = std::getenv("TMPDIR");
  std::string Template = std::string(Base != nullptr && *Base != '\0' ? Base : "/tmp") + "/sonivex-fuzz-XXXXXX";
  std::vector<char> Buf(Template.begin(), Template.end());
  Buf.push_back('\0');
  if (mkdtemp(Buf.data()) == nullptr) {
    std::perror("sonivex fuzz: working directory");
    std::abort();
  }
  WorkDir = Buf.data();
  std::atexit(RemoveWorkDir);
  // Anything written to the descriptor itself is dropped; the streams the
  // programs use are kept in memory.
  int Null = open("/dev/null", O_WRONLY);
  if (Null >= 0) {
    dup2(Null, 1);
    close(Null);
  }
  ztSetLocaleFromEnvironment();
}

TWorkDirScope::TWorkDirScope() {
  SetUpOnce();
  ClearOutput();
  FHome = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (FHome < 0 || chdir(WorkDir.c_str()) != 0) Fail("cannot enter the working directory");
}

TWorkDirScope::~TWorkDirScope() {
  // Captured text is released within the run, so that libFuzzer's leak
  // check sees as many frees as allocations.
  ClearOutput();
  if (fchdir(FHome) != 0) std::abort();
  close(FHome);
}

std::ostream& Out() { return OutStream; }
std::ostream& Err() { return ErrStream; }

void ClearOutput() {
  OutText.Clear();
  ErrText.Clear();
  OutStream.clear();
  ErrStream.clear();
}

std::string CapturedOut() { return OutText.Text(); }
std::string CapturedErr() { return ErrText.Text(); }

void Fail(const std::string& What) {
  std::fprintf(stderr,
               "\n*** sonivex fuzz invariant broken: %s\n--- captured stdout:\n%.4000s\n"
               "--- captured stderr:\n%.4000s\n",
               What.c_str(), OutText.Text().c_str(), ErrText.Text().c_str());
  std::fflush(stderr);
  std::abort();
}

uint8_t TFuzzInput::Byte() { return FPos < FSize ? FData[FPos++] : 0; }

uint32_t TFuzzInput::Bits(int Bytes) {
  uint32_t V = 0;
  for (int I = 0; I < Bytes; ++I) V |= static_cast<uint32_t>(Byte()) << (8 * I);
  return V;
}

int64_t TFuzzInput::Pick(int64_t Lo, int64_t Hi) {
  const uint8_t Selector = Byte();
  const uint32_t V = Bits(4);
  const uint64_t Span = static_cast<uint64_t>(Hi - Lo) + 1;
  switch (Selector % 8) {
    case 0: return Lo;
    case 1: return Hi;
    case 2:
    case 3:
    case 4:
    case 5: return Lo + static_cast<int64_t>((V & 0xFF) % Span);
    default: return Lo + static_cast<int64_t>(V % Span);
  }
}

std::string Fixed2(int64_t Hundredths) {
  std::string Frac = std::to_string(Hundredths % 100);
  if (Frac.size() < 2) Frac.insert(0, "0");
  return std::to_string(Hundredths / 100) + "." + Frac;
}

void WriteBytes(const std::string& Name, const uint8_t* Data, size_t Size) {
  int Fd = open(Name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (Fd < 0) Fail("cannot create " + Name);
  size_t Done = 0;
  while (Done < Size) {
    ssize_t N = write(Fd, Data + Done, Size - Done);
    if (N <= 0) Fail("cannot write " + Name);
    Done += static_cast<size_t>(N);
  }
  close(Fd);
}

std::vector<uint8_t> ReadBytes(const std::string& Name) {
  std::vector<uint8_t> B;
  int Fd = open(Name.c_str(), O_RDONLY);
  if (Fd < 0) return B;
  uint8_t Buf[65536];
  for (;;) {
    ssize_t N = read(Fd, Buf, sizeof Buf);
    if (N <= 0) break;
    B.insert(B.end(), Buf, Buf + N);
  }
  close(Fd);
  return B;
}

std::vector<std::string> ListWorkDir() {
  std::vector<std::string> Names;
  if (DIR* D = opendir(".")) {
    while (dirent* E = readdir(D))
      if (std::strcmp(E->d_name, ".") != 0 && std::strcmp(E->d_name, "..") != 0) Names.emplace_back(E->d_name);
    closedir(D);
  }
  std::sort(Names.begin(), Names.end());
  return Names;
}

void CleanWorkDir(const std::vector<std::string>& Keep) {
  for (const std::string& Name : ListWorkDir()) {
    if (std::find(Keep.begin(), Keep.end(), Name) != Keep.end()) continue;
    std::error_code Ignored;
    std::filesystem::remove_all(Name, Ignored);
  }
}

namespace {

// The fields of the 16-byte fmt block that every output starts with.
void ReadFormat(const uint8_t* P, TOutputHeader& H) {
  using namespace wavelayout;
  H.FormatTag = GetU16(P + 20);
  H.Channels = GetU16(P + 22);
  H.SamplesPerSec = GetU32(P + 24);
  H.AvgBytesPerSec = GetU32(P + 28);
  H.BlockAlign = GetU16(P + 32);
  H.BitsPerSample = GetU16(P + 34);
}

}  // namespace

bool ParseOutput(const std::vector<uint8_t>& File, TOutputHeader& H, bool Carries) {
  using namespace wavelayout;
  const size_t N = File.size();
  const uint8_t* P = File.data();
  if (N < static_cast<size_t>(kEmptyFileSize)) return false;
  if (Carries) {
    if (std::memcmp(P, "RIFF", 4) != 0 || GetU32(P + 4) != N - 8 || std::memcmp(P + 8, "WAVEfmt ", 8) != 0 ||
        GetU32(P + 16) != 16)
      return false;
    bool Data = false;
    for (size_t Pos = 36; Pos < N;) {
      if (Pos + 8 > N) return false;
      const size_t Size = GetU32(P + Pos + 4);
      if (Size > N - Pos - 8) return false;
      const bool IsData = std::memcmp(P + Pos, "data", 4) == 0;
      if (std::memcmp(P + Pos, "fmt ", 4) == 0 || (IsData && Data) ||
          (std::memcmp(P + Pos, "fact", 4) == 0 && Pos != 36))
        return false;
      if (IsData) {
        Data = true;
        H.Data.assign(File.begin() + static_cast<long>(Pos + 8), File.begin() + static_cast<long>(Pos + 8 + Size));
      }
      Pos += 8 + Size;
      // A plain output (nothing carried) has no pad byte after odd data.
      if (Size % 2 != 0 && Pos < N) {
        if (P[Pos] != 0) return false;
        ++Pos;
      }
    }
    if (!Data) return false;
    ReadFormat(P, H);
    return true;
  }
  if (std::memcmp(P, "RIFF", 4) != 0 || GetU32(P + 4) != N - 8 || std::memcmp(P + 8, "WAVEfmt ", 8) != 0 ||
      GetU32(P + 16) != 16)
    return false;
  // Float samples: a "fact" chunk with the frame count before the data.
  size_t DataAt = 36;
  const uint16_t Tag = GetU16(P + 20), Bits = GetU16(P + 34), Align = GetU16(P + 32);
  if (Tag == 3 && (Bits == 32 || Bits == 64)) {
    if (N < 56 || std::memcmp(P + 36, "fact", 4) != 0 || GetU32(P + 40) != 4) return false;
    if (Align != 0 && GetU32(P + 44) != (N - 56) / Align) return false;
    DataAt = 48;
  }
  if (std::memcmp(P + DataAt, "data", 4) != 0 || GetU32(P + DataAt + 4) != N - DataAt - 8) return false;
  ReadFormat(P, H);
  H.Data.assign(File.begin() + static_cast<long>(DataAt + 8), File.end());
  return true;
}

void CheckWorkDir(const std::string& Input, const uint8_t* Original, size_t Size, bool RawOtherWidths, bool Carries) {
  for (const std::string& Name : ListWorkDir()) {
    if (IsTempOutput(Name)) Fail("temporary output left behind: " + Name);
    if (Name == Input) {
      std::vector<uint8_t> Now = ReadBytes(Name);
      if (Now.size() != Size || (Size != 0 && std::memcmp(Now.data(), Original, Size) != 0))
        Fail("the input file was changed");
      continue;
    }
    if (Name.rfind("waveout-", 0) != 0) continue;
    TOutputHeader H;
    if (!ParseOutput(ReadBytes(Name), H, Carries))
      Fail("output " + Name + (Carries ? " is not a new WAVE file" : " is not a plain new WAVE file"));
    // The block alignment is the frame's bits rounded up to bytes, kept in
    // 16 bits; the byte rate follows from it in 32 bits.
    const uint32_t FrameBits = static_cast<uint32_t>(H.Channels) * H.BitsPerSample;
    if (H.BlockAlign != static_cast<uint16_t>((FrameBits + 7) / 8) ||
        H.AvgBytesPerSec != static_cast<uint32_t>(H.BlockAlign * H.SamplesPerSec))
      Fail("output " + Name + " has an inconsistent format block");
    if (RawOtherWidths && H.BitsPerSample != 16) continue;
    if (H.BlockAlign == 0 ? !H.Data.empty() : H.Data.size() % H.BlockAlign != 0)
      Fail("output " + Name + " holds a partial frame");
  }
}

}  // namespace fuzz
