// SPDX-License-Identifier: Apache-2.0
#include "StreamTap.h"

#include <ostream>

#include "Progress.h"

// Hands the stream this buffer and keeps its old one in FTarget. No put area is ever set, so every
// write reaches overflow or xsputn at once.
TStreamTap::TStreamTap(std::ostream& Stream, std::mutex& Lock, TProgress* Progress, int Id)
    : FStream(Stream), FTarget(Stream.rdbuf()), FLock(Lock), FProgress(Progress), FId(Id) {
  FStream.rdbuf(this);
}

// Puts back the buffer saved at construction, so the stream writes straight to it again.
TStreamTap::~TStreamTap() { FStream.rdbuf(FTarget); }

void TStreamTap::StartCopy() {
  std::lock_guard Hold(FLock);
  FCopying = true;
  FCopy.clear();
}

std::string TStreamTap::TakeCopy() {
  std::lock_guard Hold(FLock);
  FCopying = false;
  std::string Copy;
  Copy.swap(FCopy);
  return Copy;
}

int TStreamTap::overflow(int C) {
  // An EOF passed in is only a flush request with no character; not_eof reports success without
  // writing.
  if (traits_type::eq_int_type(C, traits_type::eof())) return traits_type::not_eof(C);
  const char Ch = traits_type::to_char_type(C);
  return xsputn(&Ch, 1) == 1 ? C : traits_type::eof();
}

std::streamsize TStreamTap::xsputn(const char* S, std::streamsize N) {
  if (N <= 0) return 0;
  std::lock_guard Hold(FLock);
  if (FProgress != nullptr) FProgress->ClearLocked();
  const std::streamsize Done = FTarget->sputn(S, N);
  // Whether the last byte asked for is a newline tells the progress line that the stream now
  // stands at the start of a line.
  if (FProgress != nullptr) FProgress->WrittenLocked(FId, S[N - 1] == '\n');
  // Only the bytes the target accepted are copied.
  if (FCopying && Done > 0) FCopy.append(S, static_cast<size_t>(Done));
  return Done;
}

int TStreamTap::sync() {
  std::lock_guard Hold(FLock);
  return FTarget->pubsync();
}
