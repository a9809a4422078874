// SPDX-License-Identifier: Apache-2.0
// StreamTap: routes everything written to a stream through itself for as
// long as it lives, on to the stream's own buffer, unbuffered. Before a
// write it lets the progress line be cleared, after it tells whether the
// stream stands at the start of a line, and it can keep a copy of what is
// written (the notes of a file, for the report). Everything happens under
// one lock, which the progress line's thread shares.
#pragma once

#include <iosfwd>
#include <mutex>
#include <streambuf>
#include <string>

class TProgress;

class TStreamTap : public std::streambuf {
 public:
  // Taps Stream. Progress (may be null) is told of every write; Id names
  // this stream to it.
  TStreamTap(std::ostream& Stream, std::mutex& Lock, TProgress* Progress, int Id);
  ~TStreamTap() override;
  TStreamTap(const TStreamTap&) = delete;
  TStreamTap& operator=(const TStreamTap&) = delete;

  // Keeps a copy of what is written from now on, until TakeCopy.
  void StartCopy();
  std::string TakeCopy();

 protected:
  int overflow(int C) override;
  std::streamsize xsputn(const char* S, std::streamsize N) override;
  int sync() override;

 private:
  std::ostream& FStream;
  std::streambuf* FTarget;
  std::mutex& FLock;
  TProgress* FProgress;
  int FId;
  bool FCopying = false;
  std::string FCopy;
};
