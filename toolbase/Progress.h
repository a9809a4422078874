// SPDX-License-Identifier: Apache-2.0
// Progress: one line on standard error, while a run goes on, when standard
// error is a terminal:
//
//   gainflux: 3/12 song.wav 42% 385.2 MB/s
//
// the number of the file being processed and of all files, its name, the
// share of the run's input bytes done and the speed so far. It appears once
// the run has gone on for a second (the process's ProgressDelayMs, which
// tests set to 0; RunContext.h), is redrawn at most ten times a second by a
// thread of its own, and is cleared before anything else is written to
// standard output or standard error (StreamTap) and when the run ends.
//
// The bytes done are taken from what the process has read so far
// (/proc/self/io), never from the program's own steps, so that the work on
// the samples is not slowed down: within a file, the bytes read since it
// began, divided by the times a run reads each byte of it, count as done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TProgress {
 public:
  // Whether a run writing its diagnostics to Err shows the line: Err is the
  // process's standard error and that is a terminal.
  static bool Wanted(const std::ostream& Err);

  // A run of Program over files of Sizes bytes, each read ReadsPerByte
  // times. The thread starts here, with every signal blocked.
  TProgress(std::string Program, std::vector<int64_t> Sizes, int ReadsPerByte);
  // Stops the thread and clears the line.
  ~TProgress();
  TProgress(const TProgress&) = delete;
  TProgress& operator=(const TProgress&) = delete;

  // The lock that every write to the standard streams takes (StreamTap).
  std::mutex& Lock() { return FLock; }

  // File Index of the run, processed under Name, begins (the line is drawn
  // at once when it is due) or has ended.
  void BeginFile(size_t Index, const std::string& Name);
  void EndFile();

  // With Lock held: clears the line if it is shown; notes whether stream Id
  // (0 standard output, 1 standard error) stands at the start of a line.
  void ClearLocked();
  void WrittenLocked(int Id, bool AtLineStart);

 private:
  void Loop();
  void DrawLocked();
  int64_t BytesRead() const;

  std::string FProgram;
  std::vector<int64_t> FSizes;
  int64_t FTotal = 0;
  int FReadsPerByte;
  std::chrono::steady_clock::time_point FStart;

  std::mutex FLock;
  std::condition_variable FWake;
  bool FStop = false;
  bool FShown = false;
  bool FPartial[2] = {false, false};  // a stream is in the middle of a line
  bool FInFile = false;
  size_t FIndex = 0;
  std::string FName;         // as shown
  int64_t FDoneBefore = 0;   // bytes of the files before this one
  int64_t FReadAtStart = 0;  // bytes the process had read when it began
  std::thread FThread;
};
