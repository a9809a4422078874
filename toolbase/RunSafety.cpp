// SPDX-License-Identifier: Apache-2.0
#include "RunSafety.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <ostream>
#include <stdexcept>
#include <streambuf>

#include "RunContext.h"
#include "ztSysUtils.h"
#include "ztSystem.h"

bool PrepareStandardStreams() {
  TRunContext::Process().OutputWasClosed = fcntl(1, F_GETFD) == -1 && errno == EBADF;
  // Done in order, so that the lowest free descriptor is the one opened.
  for (int Fd = 0; Fd <= 2; ++Fd) {
    if (fcntl(Fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int Null = open("/dev/null", Fd == 0 ? O_RDONLY : O_WRONLY);
    if (Null < 0) return false;
    if (Null != Fd) {
      dup2(Null, Fd);
      close(Null);
    }
  }
  return true;
}

// ---- names in messages ----

namespace {

bool IsControl(unsigned char C) { return C < 0x20 || C == 0x7F; }

// One control character as a C escape.
std::string Escape(unsigned char C) {
  switch (C) {
    case '\n': return "\\n";
    case '\t': return "\\t";
    case '\r': return "\\r";
    default: {
      char Octal[8];
      std::snprintf(Octal, sizeof Octal, "\\%03o", C);
      return Octal;
    }
  }
}

}  // namespace

std::string QuoteName(const std::string& Name) {
  bool Plain = true;
  for (unsigned char C : Name) Plain = Plain && !IsControl(C);
  if (Plain) return Name;
  // Runs of ordinary bytes in single quotes ('\'' for a quote), control
  // characters in $'...'.
  std::string Out;
  bool InQuotes = false;
  for (unsigned char C : Name) {
    if (IsControl(C)) {
      if (InQuotes) Out += '\'';
      InQuotes = false;
      Out += "$'" + Escape(C) + "'";
      continue;
    }
    if (!InQuotes) Out += '\'';
    InQuotes = true;
    if (C == '\'') {
      Out += "'\\''";
    } else {
      Out += static_cast<char>(C);
    }
  }
  if (InQuotes) Out += '\'';
  return Out;
}

std::string EscapeControls(const std::string& Text) {
  std::string Out;
  for (unsigned char C : Text) Out += IsControl(C) ? Escape(C) : std::string(1, static_cast<char>(C));
  return Out;
}

// ---- standard output ----

// Passes everything on to the stream's own buffer and keeps errno of the
// first call that fails there, before anything else can change it.
class TOutputWatch::TBuffer : public std::streambuf {
 public:
  explicit TBuffer(std::streambuf* Target) : FTarget(Target) {}
  bool Refused() const { return FFailed; }
  int Error() const { return FError; }
  bool Wrote() const { return FWrote; }

 protected:
  int overflow(int C) override {
    if (traits_type::eq_int_type(C, traits_type::eof())) return traits_type::not_eof(C);
    FWrote = true;
    errno = 0;
    if (traits_type::eq_int_type(FTarget->sputc(traits_type::to_char_type(C)), traits_type::eof())) {
      Note();
      return traits_type::eof();
    }
    return C;
  }
  std::streamsize xsputn(const char* S, std::streamsize N) override {
    FWrote = FWrote || N > 0;
    errno = 0;
    const std::streamsize Done = FTarget->sputn(S, N);
    if (Done < N) Note();
    return Done;
  }
  int sync() override {
    errno = 0;
    if (FTarget->pubsync() == 0) return 0;
    Note();
    return -1;
  }

 private:
  void Note() {
    if (FFailed) return;
    FFailed = true;
    FError = errno;
  }
  std::streambuf* FTarget;
  bool FFailed = false;
  int FError = 0;
  bool FWrote = false;
};

TOutputWatch::TOutputWatch(std::ostream& Stream)
    : FStream(Stream), FBuffer(std::make_unique<TBuffer>(Stream.rdbuf())), FOld(Stream.rdbuf(FBuffer.get())) {}

TOutputWatch::~TOutputWatch() { FStream.rdbuf(FOld); }

bool TOutputWatch::Finish(std::ostream& Err) {
  FStream.flush();
  // The C library's standard output may have dropped text without its
  // caller hearing of it; its error flag remembers.
  // A standard output that was closed took nothing, though /dev/null stood
  // in for it.
  const bool ToCout = &FStream == &std::cout;
  const bool Closed = ToCout && TRunContext::Process().OutputWasClosed && FBuffer->Wrote();
  const bool Lost = Closed || FBuffer->Refused() || FStream.fail() || (ToCout && std::ferror(stdout) != 0);
  if (!Lost) return false;
  const int Error = Closed ? EBADF : FBuffer->Error() != 0 ? FBuffer->Error() : EIO;
  Err << InvocationBaseName() << ": write error: " << PosixErrorText(Error) << '\n';
  Err.flush();
  return true;
}

// ---- inputs replaced before they are read ----

namespace {

using TIdentity = std::pair<unsigned long long, unsigned long long>;

bool IdentityOf(const std::string& Name, TIdentity& Id) {
  struct stat St;
  if (stat(Name.c_str(), &St) != 0) return false;
  Id = {static_cast<unsigned long long>(St.st_dev), static_cast<unsigned long long>(St.st_ino)};
  return true;
}

}  // namespace

TInputKeeper::TInputKeeper(const std::vector<std::string>& Files) {
  TIdentity Id;
  for (size_t I = 0; I < Files.size(); ++I) {
    if (IdentityOf(Files[I], Id)) FInputs[Id].push_back(I);
    FNames.insert(AbsolutePath(Files[I]));
  }
}

bool TInputKeeper::IsInput(const std::string& Name) const {
  // The file at that name itself (a link there is replaced, not followed),
  // or an input named so.
  struct stat St;
  if (lstat(Name.c_str(), &St) == 0 && S_ISREG(St.st_mode) &&
      FInputs.count({static_cast<unsigned long long>(St.st_dev), static_cast<unsigned long long>(St.st_ino)}) != 0)
    return true;
  return FNames.count(AbsolutePath(Name)) != 0;
}

TInputKeeper::~TInputKeeper() {
  for (const auto& [Index, Fd] : FKept) close(Fd);
}

void TInputKeeper::SetCurrent(size_t Index) {
  std::lock_guard Guard(FLock);
  FCurrent = Index;
  for (auto It = FKept.begin(); It != FKept.end() && It->first < Index;) {
    close(It->second);
    It = FKept.erase(It);
  }
}

void TInputKeeper::BeforeReplace(const std::string& FileName) {
  TIdentity Id;
  if (!IdentityOf(FileName, Id)) return;
  auto Found = FInputs.find(Id);
  if (Found == FInputs.end()) return;
  std::lock_guard Guard(FLock);
  int Open = -1;
  for (size_t Index : Found->second) {
    if (Index <= FCurrent || FKept.count(Index) != 0) continue;
    // O_NONBLOCK as for every input: a named pipe does not block the open.
    const int Fd = Open < 0 ? open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) : fcntl(Open, F_DUPFD_CLOEXEC, 0);
    if (Fd < 0)
      throw std::runtime_error("cannot keep input " + FileName + " before it is replaced (" + PosixErrorText(errno) +
                               ")");
    if (Open < 0) Open = Fd;
    FKept[Index] = Fd;
  }
}

int TInputKeeper::Take(size_t Index) {
  std::lock_guard Guard(FLock);
  auto Found = FKept.find(Index);
  if (Found == FKept.end()) return -1;
  const int Fd = Found->second;
  FKept.erase(Found);
  return Fd;
}

int TInputKeeper::Copy(size_t Index) {
  std::lock_guard Guard(FLock);
  auto Found = FKept.find(Index);
  if (Found == FKept.end()) return -1;
  return fcntl(Found->second, F_DUPFD_CLOEXEC, 0);
}
