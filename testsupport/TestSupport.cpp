// SPDX-License-Identifier: Apache-2.0
#include "TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "RunContext.h"
#include "WaveLayout.h"

// RunProgram copies the parent's environment from this list.
extern char** environ;

TTempDir::TTempDir() {
  const char* Base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; mkdtemp replaces the XXXXXX with a unique suffix.
  std::string Template = std::string(Base != nullptr && *Base != '\0' ? Base : "/tmp") + "/sonivex-test-XXXXXX";
  // mkdtemp rewrites the template in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> Buf(Template.begin(), Template.end());
  Buf.push_back('\0');
  if (mkdtemp(Buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  FPath = Buf.data();
}

TTempDir::~TTempDir() {
  // Errors are collected here and ignored, so the destructor does not throw.
  std::error_code Ignored;
  // Restore permissions that a test may have taken away, then remove.
  for (auto It = std::filesystem::recursive_directory_iterator(FPath, Ignored);
       It != std::filesystem::recursive_directory_iterator(); It.increment(Ignored)) {
    // Directories get 0700 back so that remove_all can enter and empty them; symlinks are skipped
    // so chmod never reaches a target outside the directory.
    if (It->is_directory(Ignored) && !It->is_symlink(Ignored)) chmod(It->path().c_str(), 0700);
  }
  chmod(FPath.c_str(), 0700);
  std::filesystem::remove_all(FPath, Ignored);
}

void PutLE(TBytes& B, uint64_t Value, int Width) {
  // Low byte first, and bits above Width are dropped: 0x123456 at width 3 gives 56 34 12.
  for (int I = 0; I < Width; ++I) B.push_back(static_cast<unsigned char>(Value >> (8 * I)));
}

// Copies exactly four characters and no terminator.
void PutId(TBytes& B, const char* Id) { B.insert(B.end(), Id, Id + 4); }

// Size is written as given, independent of Data.size(), so a test can build a header that
// disagrees with its data; -1 becomes FF FF FF FF.
void PutChunk(TBytes& B, const char* Id, int32_t Size, const TBytes& Data) {
  PutId(B, Id);
  PutLE(B, static_cast<uint32_t>(Size), 4);
  B.insert(B.end(), Data.begin(), Data.end());
}

void PutChunk(TBytes& B, const char* Id, const TBytes& Data) {
  PutChunk(B, Id, static_cast<int32_t>(Data.size()), Data);
}

TBytes Cat(std::initializer_list<TBytes> Parts) {
  TBytes B;
  for (const TBytes& P : Parts) B.insert(B.end(), P.begin(), P.end());
  return B;
}

TBytes Chunk(const char* Id, const TBytes& Data) {
  TBytes B;
  PutChunk(B, Id, Data);
  return B;
}

TBytes FormatBlock(const TWaveSpec& Shape) {
  // Whole bytes per sample times channels: stereo 24-bit gives 2 * 3 = 6, and stereo 12-bit gives
  // 2 * 2 = 4.
  uint16_t Align = Shape.BlockAlign != 0 ? Shape.BlockAlign : static_cast<uint16_t>(Shape.Channels * ((Shape.Bits + 7) / 8));
  TBytes B;
  PutLE(B, Shape.FormatTag, 2);
  PutLE(B, Shape.Channels, 2);
  PutLE(B, Shape.SamplesPerSec, 4);
  // Byte rate is Align * rate, for example 4 * 44100 = 176400.
  PutLE(B, static_cast<uint64_t>(Align) * Shape.SamplesPerSec, 4);
  PutLE(B, Align, 2);
  PutLE(B, Shape.Bits, 2);
  return B;
}

TBytes Riff(const TBytes& Chunks) {
  TBytes B;
  PutId(B, wavelayout::kRiffId);
  // The RIFF size counts the 4-byte "WAVE" id and the chunks, but not the 8-byte RIFF header.
  PutLE(B, 4 + Chunks.size(), 4);
  PutId(B, wavelayout::kWaveId);
  B.insert(B.end(), Chunks.begin(), Chunks.end());
  return B;
}

TBytes MakeWave(const TWaveSpec& Shape, const TBytes& Data) {
  TBytes Chunks;
  PutChunk(Chunks, wavelayout::kFmtId, FormatBlock(Shape));
  PutChunk(Chunks, wavelayout::kDataId, Data);
  return Riff(Chunks);
}

TBytes OutputWave(const TWaveSpec& Shape, const TBytes& Data) {
  // Only format tag 3 with 32 or 64 bits takes the path with the "fact" chunk.
  if (Shape.FormatTag != 3 || (Shape.Bits != 32 && Shape.Bits != 64)) return MakeWave(Shape, Data);
  const uint16_t Align = Shape.BlockAlign != 0 ? Shape.BlockAlign : static_cast<uint16_t>(Shape.Channels * Shape.Bits / 8);
  TBytes Frames;
  // 80 bytes of stereo 32-bit data with Align 8 give 10 frames; a trailing partial frame is not
  // counted.
  PutLE(Frames, Align != 0 ? Data.size() / Align : 0, 4);
  TBytes Chunks;
  PutChunk(Chunks, wavelayout::kFmtId, FormatBlock(Shape));
  PutChunk(Chunks, wavelayout::kFactId, Frames);
  PutChunk(Chunks, wavelayout::kDataId, Data);
  return Riff(Chunks);
}

TBytes DataChunkOf(const TBytes& File) {
  size_t At = 12;
  while (At + 8 <= File.size()) {
    // The top byte is widened to size_t before its shift.
    const size_t Size = File[At + 4] | File[At + 5] << 8 | File[At + 6] << 16 | size_t{File[At + 7]} << 24;
    // The returned bytes stop at the file's end when the size claims more.
    if (std::memcmp(&File[At], wavelayout::kDataId, 4) == 0)
      return TBytes(File.begin() + static_cast<std::ptrdiff_t>(At + 8),
                    File.begin() + static_cast<std::ptrdiff_t>(std::min(File.size(), At + 8 + Size)));
    // Skips the header, the data and the pad byte of an odd size: a size of 5 advances At by 14.
    At += 8 + Size + Size % 2;
  }
  return {};
}

TBytes Samples16(const std::vector<int>& Values) {
  TBytes B;
  // The int16_t cast wraps values out of range, and -1 is stored as FF FF.
  for (int V : Values) PutLE(B, static_cast<uint16_t>(static_cast<int16_t>(V)), 2);
  return B;
}

std::vector<int> Values16(const TBytes& Data) {
  std::vector<int> V;
  // A trailing odd byte is ignored; the int16_t cast sign-extends, so FF FF reads back as -1.
  for (size_t I = 0; I + 1 < Data.size(); I += 2) V.push_back(static_cast<int16_t>(Data[I] | (Data[I + 1] << 8)));
  return V;
}

TBytes FloatSamplesOf(const std::vector<long double>& Values, int Bits) {
  TBytes B;
  for (long double V : Values) {
    const size_t At = B.size();
    // Any Bits other than 32 takes the 8-byte double branch, and memcpy copies the value's object
    // representation.
    B.resize(At + static_cast<size_t>(Bits / 8));
    if (Bits == 32) {
      const auto F = static_cast<float>(V);
      std::memcpy(B.data() + At, &F, 4);
    } else {
      const auto D = static_cast<double>(V);
      std::memcpy(B.data() + At, &D, 8);
    }
  }
  return B;
}

TBytes Pattern(size_t N, uint32_t Seed) {
  TBytes B(N);
  uint64_t X = 0x9E3779B97F4A7C15ull ^ Seed;
  for (size_t I = 0; I < N; ++I) {
    // Each byte is the top byte of the next state, and Seed only changes the starting state.
    X = X * 6364136223846793005ull + 1442695040888963407ull;
    B[I] = static_cast<unsigned char>(X >> 56);
  }
  return B;
}

TBytes Slice(const TBytes& B, size_t From, size_t Count) {
  // There is no bounds check: From + Count must not exceed B.size().
  return TBytes(B.begin() + static_cast<long>(From), B.begin() + static_cast<long>(From + Count));
}

int RunInChild(const std::function<int()>& Body) {
  // Flushed before fork so that buffered output is not copied into the child and written twice.
  std::cout.flush();
  pid_t Pid = fork();
  if (Pid == 0) {
    int Code = 100;
    try {
      // A thrown exception leaves Code at 100.
      Code = Body();
    } catch (...) {
    }
    // _exit skips the atexit handlers and the static destructors inherited from the parent.
    _exit(Code);
  }
  int Status = 0;
  waitpid(Pid, &Status, 0);
  // The raw wait status is returned; callers decode it with WIFEXITED and the related macros.
  return Status;
}

TRunResult RunTool(TToolMain Main, const std::string& Argv0, const std::vector<std::string>& Args,
                   const std::string& Cwd) {
  // Keeps a handle on the current directory so that fchdir can return to it even if its path
  // changes.
  const int Home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Home < 0 || chdir(Cwd.c_str()) != 0) throw std::runtime_error("cannot enter " + Cwd);
  std::vector<std::string> Argv{Argv0};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  std::ostringstream Out, Err;
  TRunResult R;
  R.Status = Main(Argv, Out, Err);
  R.Out = Out.str();
  R.Err = Err.str();
  const bool Back = fchdir(Home) == 0;
  close(Home);
  if (!Back) throw std::runtime_error("cannot return to the previous directory");
  return R;
}

TBytes ReadFile(const std::string& Path) {
  // Opening at the end makes tellg give the file's length.
  std::ifstream In(Path, std::ios::binary | std::ios::ate);
  if (!In) throw std::runtime_error("cannot read " + Path);
  // In one piece: some outputs are tens of megabytes.
  TBytes B(static_cast<size_t>(In.tellg()));
  In.seekg(0);
  if (!In.read(reinterpret_cast<char*>(B.data()), static_cast<std::streamsize>(B.size())))
    throw std::runtime_error("cannot read " + Path);
  return B;
}

void WriteFile(const std::string& Path, const TBytes& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  // A failed open also ends here, since the write to a failed stream does nothing.
  if (!Out) throw std::runtime_error("cannot write " + Path);
}

bool FileExists(const std::string& Path) {
  struct stat St;
  // lstat counts a dangling symlink as existing.
  return lstat(Path.c_str(), &St) == 0;
}

std::vector<std::string> ListDir(const std::string& Dir) {
  std::vector<std::string> Names;
  // A directory that cannot be opened gives an empty list.
  if (DIR* D = opendir(Dir.c_str())) {
    while (dirent* E = readdir(D))
      if (std::strcmp(E->d_name, ".") != 0 && std::strcmp(E->d_name, "..") != 0) Names.emplace_back(E->d_name);
    closedir(D);
  }
  // Sorted because readdir returns names in no fixed order.
  std::sort(Names.begin(), Names.end());
  return Names;
}

namespace {

std::string Drain(int Fd) {
  std::string S;
  char Buf[65536];
  for (;;) {
    ssize_t N = read(Fd, Buf, sizeof Buf);
    // Stops at end of file (0) or on an error (-1).
    if (N <= 0) break;
    S.append(Buf, static_cast<size_t>(N));
  }
  return S;
}

}  // namespace

TRunResult RunProgram(const std::string& Program, const std::vector<std::string>& Args, const std::string& Cwd,
                      const std::vector<std::string>& Env, const std::string& Argv0) {
  char OutName[] = "/tmp/sonivex-out-XXXXXX";
  char ErrName[] = "/tmp/sonivex-err-XXXXXX";
  int OutFd = mkstemp(OutName);
  int ErrFd = mkstemp(ErrName);
  // The files are unlinked at once; the open descriptors keep them alive for the child, and
  // nothing stays on disk.
  unlink(OutName);
  unlink(ErrName);

  // An empty Argv0 uses Program as argv[0].
  std::vector<std::string> Argv{Argv0.empty() ? Program : Argv0};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  std::vector<char*> ArgP;
  // The pointers point into Argv and EnvS, which stay alive until execve.
  for (std::string& A : Argv) ArgP.push_back(A.data());
  ArgP.push_back(nullptr);
  std::vector<std::string> EnvS;
  for (char** E = environ; *E != nullptr; ++E) EnvS.emplace_back(*E);
  EnvS.insert(EnvS.end(), Env.begin(), Env.end());
  std::vector<char*> EnvP;
  for (std::string& E : EnvS) EnvP.push_back(E.data());
  EnvP.push_back(nullptr);

  pid_t Pid = fork();
  if (Pid == 0) {
    dup2(OutFd, 1);
    dup2(ErrFd, 2);
    int Null = open("/dev/null", O_RDONLY);
    dup2(Null, 0);
    // 126 marks a Cwd that cannot be entered, and 127 an execve that returned.
    if (chdir(Cwd.c_str()) != 0) _exit(126);
    execve(Program.c_str(), ArgP.data(), EnvP.data());
    _exit(127);
  }
  int WaitStatus = 0;
  waitpid(Pid, &WaitStatus, 0);
  TRunResult R;
  // A child killed by signal 9 gives 137.
  R.Status = WIFEXITED(WaitStatus) ? WEXITSTATUS(WaitStatus) : 128 + WTERMSIG(WaitStatus);
  // The child shares these descriptors' file offsets and has left them at the end, so they are
  // rewound before reading.
  lseek(OutFd, 0, SEEK_SET);
  lseek(ErrFd, 0, SEEK_SET);
  R.Out = Drain(OutFd);
  R.Err = Drain(ErrFd);
  close(OutFd);
  close(ErrFd);
  return R;
}

void WriteSparse(const std::string& Path, int64_t Length, const std::vector<TSparsePiece>& Pieces) {
  int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // ftruncate sets the length and leaves holes; once Ok is false, the chained && skips every later
  // step.
  bool Ok = Fd >= 0 && ftruncate(Fd, Length) == 0;
  // Each piece must lie inside Length: 10 bytes at 100 need a Length of at least 110.
  for (const TSparsePiece& P : Pieces) {
    Ok = Ok && P.At >= 0 && P.At + static_cast<int64_t>(P.Bytes.size()) <= Length &&
         pwrite(Fd, P.Bytes.data(), P.Bytes.size(), P.At) == static_cast<ssize_t>(P.Bytes.size());
  }
  // A failing close also counts as a failed write.
  if (Fd >= 0 && close(Fd) != 0) Ok = false;
  if (!Ok) throw std::runtime_error("cannot write " + Path);
}

TBytes ReadPart(const std::string& Path, int64_t At, size_t Count) {
  TBytes B(Count);
  int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) throw std::runtime_error("cannot read " + Path);
  size_t Got = 0;
  while (Got < Count) {
    // pread is repeated after short reads and stops at end of file, and B is shrunk to what was
    // read.
    ssize_t N = pread(Fd, B.data() + Got, Count - Got, At + static_cast<int64_t>(Got));
    if (N <= 0) break;
    Got += static_cast<size_t>(N);
  }
  close(Fd);
  B.resize(Got);
  return B;
}

int64_t FileLength(const std::string& Path) {
  struct stat St;
  // stat follows symlinks, unlike lstat in FileExists.
  return stat(Path.c_str(), &St) == 0 ? static_cast<int64_t>(St.st_size) : -1;
}

TRunContext& TestContext() {
  // Built on the first call and shared by every later call.
  static TRunContext Context;
  return Context;
}
