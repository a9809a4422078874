// SPDX-License-Identifier: Apache-2.0
#include "Progress.h"

#include "RunContext.h"
#include "Threads.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

// The redraw interval: at most ten times a second.
constexpr auto kRedraw = std::chrono::milliseconds(100);
// Carriage return plus the escape that erases to the end of the line.
constexpr std::string_view kClear = "\r\033[K";

// Writes straight to the descriptor, past any stream buffers. It loops over partial writes,
// retries on EINTR, and stops on any other error or a zero-length write.
void WriteAll(const std::string& Text) {
  for (size_t Done = 0; Done < Text.size();) {
    const ssize_t N = write(STDERR_FILENO, Text.data() + Done, Text.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return;
    Done += static_cast<size_t>(N);
  }
}

size_t TerminalWidth() {
  struct winsize W;
  // Falls back to 80 columns when the size cannot be read or reports 0.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &W) == 0 && W.ws_col > 0) return W.ws_col;
  return 80;
}

// Name as it can be shown on one line: control characters as "?".
std::string Printable(const std::string& Name) {
  std::string Shown = Name;
  for (char& C : Shown)
    if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) C = '?';
  return Shown;
}

// The end of Name in at most Room bytes, cut before a whole character and
// marked with "...".
std::string Fitted(const std::string& Name, size_t Room) {
  if (Name.size() <= Room) return Name;
  if (Room <= 3) return std::string(Room, '.');
  // Keeps the last Room - 3 bytes, then skips UTF-8 continuation bytes (10xxxxxx), so the cut
  // starts at a character. The result may be shorter than Room. For example, 20 bytes with Room 10
  // keep 7 bytes after "...".
  size_t From = Name.size() - (Room - 3);
  while (From < Name.size() && (static_cast<unsigned char>(Name[From]) & 0xC0) == 0x80) ++From;
  return "..." + Name.substr(From);
}

}  // namespace

// Compares stream identity: a stream that merely writes to the same terminal does not count.
bool TProgress::Wanted(const std::ostream& Err) { return &Err == &std::cerr && isatty(STDERR_FILENO) == 1; }

TProgress::TProgress(std::string Program, std::vector<int64_t> Sizes, int ReadsPerByte)
    : FProgram(std::move(Program)),
      FSizes(std::move(Sizes)),
      FReadsPerByte(std::max(ReadsPerByte, 1)),
      FStart(std::chrono::steady_clock::now()) {
  for (int64_t S : FSizes) FTotal += S;
  // The thread takes no signal: they reach the program's own thread, as the
  // run context wants.
  try {
    // If the thread cannot start, FThread stays unjoinable and the line is drawn only from
    // BeginFile.
    FThread = StartQuietThread([this] { Loop(); });
  } catch (const std::system_error&) {
    // no line then
  }
}

TProgress::~TProgress() {
  {
    std::lock_guard Hold(FLock);
    FStop = true;
    // The stop flag is set and the line cleared under the lock, so a draw cannot follow the clear.
    ClearLocked();
  }
  // Notified after the lock is released, so the woken thread can take it and see FStop.
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TProgress::BeginFile(size_t Index, const std::string& Name) {
  std::lock_guard Hold(FLock);
  FIndex = Index;
  FName = Printable(Name);
  FDoneBefore = 0;
  // Bytes of all files before this one, which count as done.
  for (size_t I = 0; I < Index && I < FSizes.size(); ++I) FDoneBefore += FSizes[I];
  // The baseline for this file's reads, or -1 when the counter cannot be read. In that case the
  // percentage is left out.
  FReadAtStart = BytesRead();
  FInFile = true;
  DrawLocked();
}

void TProgress::EndFile() {
  std::lock_guard Hold(FLock);
  // Stops drawing until the next file but leaves a shown line in place.
  FInFile = false;
}

void TProgress::ClearLocked() {
  if (!FShown) return;
  WriteAll(std::string(kClear));
  FShown = false;
}

void TProgress::WrittenLocked(int Id, bool AtLineStart) {
  // Other stream ids are ignored.
  if (Id == 0 || Id == 1) FPartial[Id] = !AtLineStart;
}

int64_t TProgress::BytesRead() const {
  const int Fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return -1;
  char Text[512];
  const ssize_t N = read(Fd, Text, sizeof Text - 1);
  close(Fd);
  if (N <= 0) return -1;
  Text[N] = '\0';
  const char* Line = std::strstr(Text, "rchar:");
  // Parses the number after "rchar:", the count of bytes the process has read. Any failure gives
  // -1.
  return Line != nullptr ? std::strtoll(Line + 6, nullptr, 10) : -1;
}

void TProgress::Loop() {
  std::unique_lock Hold(FLock);
  while (!FStop) {
    // Waits up to 100 ms but wakes at once when stopped, so the destructor does not wait out a
    // full interval.
    FWake.wait_for(Hold, kRedraw, [&] { return FStop; });
    if (!FStop) DrawLocked();
  }
}

void TProgress::DrawLocked() {
  // Nothing is drawn between files, after stopping, or while either stream is mid-line, where the
  // line would break into its text.
  if (!FInFile || FStop || FPartial[0] || FPartial[1]) return;
  const auto Elapsed = std::chrono::steady_clock::now() - FStart;
  // The delay is read from the run context at each draw.
  if (Elapsed < std::chrono::milliseconds(TRunContext::Process().ProgressDelayMs.load())) return;
  const int64_t Size = FIndex < FSizes.size() ? FSizes[FIndex] : 0;
  std::string Head = FProgram + ": " + std::to_string(FIndex + 1) + "/" + std::to_string(FSizes.size()) + " ";
  std::string Tail;
  const int64_t Read = BytesRead();
  if (Read >= 0 && FReadAtStart >= 0 && FTotal > 0) {
    // Bytes read in this file divided by the reads per byte, capped at the file's size. For
    // example, 10 MB read with 2 reads per byte counts as 5 MB.
    const int64_t InFile = std::min(Size, (Read - FReadAtStart) / FReadsPerByte);
    const int64_t Done = FDoneBefore + std::max<int64_t>(InFile, 0);
    const double Seconds = std::chrono::duration<double>(Elapsed).count();
    char Text[64];
    std::snprintf(Text, sizeof Text, " %d%% %.1f MB/s", static_cast<int>(100 * Done / FTotal),
                  Seconds > 0 ? static_cast<double>(Done) / 1e6 / Seconds : 0.0);
    Tail = Text;
  }
  const size_t Width = TerminalWidth();
  // The last column is left free: a line that fills it wraps on some
  // terminals.
  const size_t Fixed = Head.size() + Tail.size() + 1;
  // A terminal too narrow for the fixed parts shows nothing rather than a wrapped line.
  if (Width <= Fixed) return;
  // The carriage return starts over at column 0, and the closing escape erases whatever a longer
  // previous line left.
  WriteAll("\r" + Head + Fitted(FName, Width - Fixed) + Tail + "\033[K");
  FShown = true;
}
