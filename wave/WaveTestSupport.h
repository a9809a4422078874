// Helpers shared by the WAVE access tests: standard output capture, the text
// of an expected exception, child processes and reproducible byte patterns.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include "TestSupport.h"

// Sends std::cout into a string for as long as the object lives.
class TStdoutCapture {
 public:
  TStdoutCapture() : FOld(std::cout.rdbuf(FText.rdbuf())) {}
  ~TStdoutCapture() { std::cout.rdbuf(FOld); }
  TStdoutCapture(const TStdoutCapture&) = delete;
  TStdoutCapture& operator=(const TStdoutCapture&) = delete;
  std::string Text() const { return FText.str(); }

 private:
  std::ostringstream FText;
  std::streambuf* FOld;
};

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
inline int RunInChild(const std::function<int()>& Body) {
  std::cout.flush();
  pid_t Pid = fork();
  if (Pid == 0) {
    int Code = 100;
    try {
      Code = Body();
    } catch (...) {
    }
    _exit(Code);
  }
  int Status = 0;
  waitpid(Pid, &Status, 0);
  return Status;
}

// N bytes of a fixed pseudo-random sequence, different for each Seed; no
// period shorter than the file sizes the tests use.
inline TBytes Pattern(size_t N, uint32_t Seed) {
  TBytes B(N);
  uint64_t X = 0x9E3779B97F4A7C15ull ^ Seed;
  for (size_t I = 0; I < N; ++I) {
    X = X * 6364136223846793005ull + 1442695040888963407ull;
    B[I] = static_cast<unsigned char>(X >> 56);
  }
  return B;
}

// Bytes [From, From + Count) of B.
inline TBytes Slice(const TBytes& B, size_t From, size_t Count) {
  return TBytes(B.begin() + static_cast<long>(From), B.begin() + static_cast<long>(From + Count));
}
