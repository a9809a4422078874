// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the tests: a temporary directory, WAVE file builders on
// the layout of WaveLayout.h, byte patterns, the text of an expected
// exception, and running a program either in-process through its entry
// (RunTool, for every run that does not need a process of its own) or as a
// child process (RunProgram here; ChildRun.h for signals, limits and
// descriptors).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <vector>

class TRunContext;

using TBytes = std::vector<unsigned char>;

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }
  // Path() + "/" + Name.
  std::string operator/(const std::string& Name) const { return FPath + "/" + Name; }

 private:
  std::string FPath;
};

// Little-endian byte builders.
// The run context of the test binary: one, for the whole process.
TRunContext& TestContext();

void PutLE(TBytes& B, uint64_t Value, int Width);
void PutId(TBytes& B, const char* Id);
void PutChunk(TBytes& B, const char* Id, const TBytes& Data);
void PutChunk(TBytes& B, const char* Id, int32_t Size, const TBytes& Data);
// The parts one after another.
TBytes Cat(std::initializer_list<TBytes> Parts);
// A chunk: its id, the size of Data, and Data (no pad byte).
TBytes Chunk(const char* Id, const TBytes& Data);

struct TWaveSpec {
  uint16_t FormatTag = 1;
  uint16_t Channels = 2;
  uint32_t SamplesPerSec = 44100;
  uint16_t Bits = 16;
  // 0 means Channels * ceil(Bits / 8).
  uint16_t BlockAlign = 0;
};

// The 16-byte format block of Shape.
TBytes FormatBlock(const TWaveSpec& Shape);
// A complete, consistent file: RIFF header, 16-byte "fmt " chunk, "data".
TBytes MakeWave(const TWaveSpec& Shape, const TBytes& Data);
// A program's output of Shape holding Data, as the programs write it: as
// MakeWave, with a "fact" chunk holding the frame count after the "fmt "
// chunk for 32- and 64-bit float samples.
TBytes OutputWave(const TWaveSpec& Shape, const TBytes& Data);
// The bytes of the first "data" chunk of a RIFF file (up to its end where
// the file is shorter); empty when there is none.
TBytes DataChunkOf(const TBytes& File);
// Sample data from 16-bit values (interleaved as given).
TBytes Samples16(const std::vector<int>& Values);
// The values of 16-bit sample data.
std::vector<int> Values16(const TBytes& Data);
// Float sample data of Bits (32 or 64) bits, little-endian, each value
// stored as the nearest of that type.
TBytes FloatSamplesOf(const std::vector<long double>& Values, int Bits);
// Wraps chunks (already laid out) into a RIFF/WAVE header with a consistent size.
TBytes Riff(const TBytes& Chunks);

// N bytes of a fixed pseudo-random sequence, different for each Seed; no
// period shorter than the file sizes the tests use.
TBytes Pattern(size_t N, uint32_t Seed);
// Bytes [From, From + Count) of B.
TBytes Slice(const TBytes& B, size_t From, size_t Count);

// The message of the exception that Body throws, "" when it throws none.
template <typename F>
std::string ErrorOf(F&& Body) {
  try {
    Body();
  } catch (const std::exception& E) {
    return E.what();
  }
  return "";
}

// Runs Body in a forked child whose exit status is Body's result (100 when
// it throws) and returns the child's wait status.
int RunInChild(const std::function<int()>& Body);

TBytes ReadFile(const std::string& Path);
void WriteFile(const std::string& Path, const TBytes& Bytes);
bool FileExists(const std::string& Path);
// Names in Dir, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string& Dir);

struct TRunResult {
  std::string Out;
  std::string Err;
  int Status = -1;  // exit status, or 128 + signal
};

// A program's entry: arguments with the program word first, standard output
// and error; returns the exit status.
using TToolMain = int (*)(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err);

// Runs a program in-process through its entry, with Argv0 as the program
// word and Args after it, in directory Cwd (the current directory is
// restored afterwards).
TRunResult RunTool(TToolMain Main, const std::string& Argv0, const std::vector<std::string>& Args,
                   const std::string& Cwd);

// Runs Program with Args in directory Cwd and waits for it. Extra
// environment entries ("NAME=value") are added to the current environment.
TRunResult RunProgram(const std::string& Program, const std::vector<std::string>& Args, const std::string& Cwd,
                      const std::vector<std::string>& Env = {}, const std::string& Argv0 = "");

// Large files as sparse files: Length bytes, holes except for Pieces (each
// placed at its offset, which must lie inside the file).
struct TSparsePiece {
  int64_t At;
  TBytes Bytes;
};
void WriteSparse(const std::string& Path, int64_t Length, const std::vector<TSparsePiece>& Pieces);
// Up to Count bytes of Path from offset At (fewer where the file ends).
TBytes ReadPart(const std::string& Path, int64_t At, size_t Count);
// The length of Path, -1 when it cannot be found.
int64_t FileLength(const std::string& Path);
