// SPDX-License-Identifier: Apache-2.0
#include "WaveWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "IoWorker.h"
#include "WaveHeader.h"
#include "WaveLayout.h"

using namespace wavelayout;

namespace {

// Written data reaches the kernel in pieces of this size: larger ones fall
// out of the processor's caches before the kernel copies them.
constexpr int64_t kWriteBufferSize = 256 << 10;
// All open outputs together buffer at most this much (a file of many
// channels gives as many outputs), but each at least two pages.
constexpr int64_t kWriteBudget = 16 << 20;
constexpr int64_t kMinWriteBufferSize = 8 << 10;
constexpr int64_t kPageSize = 4096;
// Written data is handed to the disk in pieces of this size while the file
// is written, so that the wait for it at the end stays short.
constexpr int64_t kWriteBackStep = 8 << 20;

// The write-behind of one output: its share of the budget.
int64_t WriteBufferSize(const TRunContext& Context) {
  const int64_t Outputs = std::max<int64_t>(Context.OpenOutputs(), 1);
  const int64_t Share = kWriteBudget / Outputs / kPageSize * kPageSize;
  return std::clamp(Share, kMinWriteBufferSize, kWriteBufferSize);
}

}  // namespace

// ---- rooms ----

TDataRoom::TDataRoom(TWaveWriter& Owner, unsigned char* Data, int32_t Count)
    : FOwner(&Owner), FData(Data), FCount(Count) {
  FOwner->FRoomOpen = true;
}

TDataRoom::TDataRoom(TDataRoom&& Other) noexcept : FOwner(Other.FOwner), FData(Other.FData), FCount(Other.FCount) {
  Other.FOwner = nullptr;
}

TDataRoom::~TDataRoom() {
  if (FOwner != nullptr) FOwner->FRoomOpen = false;
}

void TDataRoom::Write() {
  if (FOwner == nullptr) throw std::logic_error("a data room written twice");
  TWaveWriter* Owner = FOwner;
  FOwner = nullptr;
  Owner->FRoomOpen = false;
  Owner->WriteWaveData(FData, FCount);
}

// ---- the writer ----

TWaveWriter::TWaveWriter(TRunContext& Context, const std::string& Name, const TWaveFormat& Format, int64_t DataBytes,
                         TOutputMetadata Metadata, bool Scratch)
    : FContext(Context), FFile(Context, Name, Scratch), FFormat(Format.Packed()), FMetadata(std::move(Metadata)) {
  // A frame of more than 65535 bytes (or of none) has no header to state it.
  const int64_t Frame = Format.PackedBlockAlign();
  if (Frame == 0 || Frame > UINT16_MAX) {
    FFile.Abandon();
    throw TWaveError("unable to write wave file " + Name,
                     "an output header cannot hold " + std::to_string(Format.Channels) +
                         (Format.Channels == 1 ? " channel" : " channels") + " of " +
                         std::to_string(Format.BitsPerSample) + "-bit samples");
  }
  // Float samples are not PCM: their file states its frame count in a
  // "fact" chunk, as the WAVE rules ask of every format other than PCM.
  if (FFormat.FormatTag == kFormatFloat && (FFormat.BitsPerSample == 32 || FFormat.BitsPerSample == 64))
    FMetadata.Fact = true;
  FExtras = FMetadata.Extras();
  FWide = DataBytes != kUnknownSize && NewFileRiffSize(false, DataBytes, FExtras) > kMaxRiffSize;
  // The header, the chunks before the data and the data chunk's header;
  // Finish writes the sizes.
  const TNewFileHeader Header = NewFileHeader(FWide, FFormat, 0, FExtras);
  FHeaderSize = Header.DataStart;
  WriteAll(Header.Head.data(), static_cast<int64_t>(Header.Head.size()), 0);
  WriteCarried(false, static_cast<int64_t>(Header.Head.size()));
  WriteAll(Header.DataHead.data(), kChunkHeaderSize, FHeaderSize - kChunkHeaderSize);
}

void TWaveWriter::WriteCarried(bool AfterData, int64_t At) {
  // Copied chunks pass through a buffer of this size: memory stays flat
  // whatever they hold.
  constexpr int64_t kCopyBuffer = 256 << 10;
  TByteBuffer Buffer;
  for (TCarriedChunk& C : FMetadata.Chunks) {
    if (C.AfterData != AfterData) continue;
    const TChunkHeader Head = ChunkHeader(C.Id, static_cast<uint32_t>(C.Size));
    WriteAll(Head.data(), kChunkHeaderSize, At);
    At += kChunkHeaderSize;
    if (C.From >= 0 && FMetadata.Source == nullptr) throw std::logic_error("a carried chunk without its input");
    if (C.From < 0 && C.Tail.empty()) {
      WriteAll(C.Bytes.data(), C.Size, At);
      At += C.Size;
    } else {
      Buffer.resize(static_cast<size_t>(std::min(C.Size, kCopyBuffer)));
      for (int64_t Done = 0; Done < C.Size;) {
        const int64_t N = std::min(C.Size - Done, kCopyBuffer);
        if (!C.Read(FMetadata.Source, Done, Buffer.data(), N))
          throw TWaveError("unable to read wave file chunk", "cut short inside its chunks");
        WriteAll(Buffer.data(), N, At);
        At += N;
        Done += N;
      }
    }
    // Written: only its size is needed from here on.
    C.Bytes = {};
    C.Tail = {};
    const std::span<const unsigned char> Pad = ChunkPad(C.Size);
    WriteAll(Pad.data(), static_cast<int64_t>(Pad.size()), At);
    At += static_cast<int64_t>(Pad.size());
  }
}

TWaveWriter::~TWaveWriter() = default;

void TWaveWriter::RequireNoRoom() const {
  if (FRoomOpen) throw std::logic_error("a call on " + FileName() + " while a data room of it is open");
}

void TWaveWriter::SetPosition(int64_t Value) {
  RequireNoRoom();
  FPosition = Value;
}

void TWaveWriter::WriteWaveData(const void* Buffer, int32_t Count) {
  RequireNoRoom();
  if (Count < 0 || FPosition < 0 || FFile.Fd() < 0)
    throw TWaveError("unable to write wave file " + FileName(), "unable to write wave file " + FileName());
  const int64_t End = FPosition + Count;
  const int64_t Growth = End > FDataSize ? End - FDataSize : 0;
  // A 32-bit file cannot say more; its creator tells the size to get the
  // 64-bit layout.
  if (!FWide && Growth > 0 && NewFileRiffSize(false, End, FExtras) > kMaxRiffSize) FailWrite(FileName(), EFBIG);
  WriteAt(FHeaderSize + FPosition, static_cast<const unsigned char*>(Buffer), Count);
  FPosition = End;
  if (Growth > 0) FDataSize = End;
}

TDataRoom TWaveWriter::DataRoom(int32_t Count) {
  RequireNoRoom();
  if (Count < 0 || FFile.Fd() < 0)
    throw TWaveError("unable to write wave file " + FileName(), "unable to write wave file " + FileName());
  const int64_t Offset = FHeaderSize + FPosition;
  if (FPendingLen > 0 && Offset != FPendingStart + FPendingLen) FlushWrites();
  if (FPending.empty()) FPending.resize(static_cast<size_t>(WriteBufferSize(FContext)));
  const int64_t Capacity = static_cast<int64_t>(FPending.size());
  if (FPendingLen > 0 && Count > Capacity - FPendingLen) WritePendingPages();
  if (FPendingLen == 0) FPendingStart = Offset;
  if (Count <= Capacity - FPendingLen) return TDataRoom(*this, FPending.data() + FPendingLen, Count);
  if (static_cast<int64_t>(FRoom.size()) < Count) FRoom.resize(static_cast<size_t>(Count));
  return TDataRoom(*this, FRoom.data(), Count);
}

void TWaveWriter::WriteAt(int64_t Offset, const unsigned char* Source, int64_t Count) {
  if (Count == 0) return;
  if (FPendingLen > 0 && Offset != FPendingStart + FPendingLen) FlushWrites();
  if (FPending.empty()) FPending.resize(static_cast<size_t>(WriteBufferSize(FContext)));
  const int64_t Capacity = static_cast<int64_t>(FPending.size());
  if (FPendingLen == 0) FPendingStart = Offset;
  // Bytes put straight into the room DataRoom gave are in place.
  if (Source == FPending.data() + FPendingLen && Count <= Capacity - FPendingLen) {
    FPendingLen += Count;
    if (FPendingLen == Capacity) WritePendingPages();
    return;
  }
  while (Count > 0) {
    int64_t N = std::min(Count, Capacity - FPendingLen);
    std::memcpy(FPending.data() + FPendingLen, Source, static_cast<size_t>(N));
    FPendingLen += N;
    Source += N;
    Count -= N;
    if (FPendingLen == Capacity) WritePendingPages();
  }
}

// Writes the pending bytes up to the last page boundary of the file and
// keeps the rest: appended data then reaches the file in whole pages, which
// the page cache takes far more cheaply than pieces straddling pages.
void TWaveWriter::WritePendingPages() {
  const int64_t Aligned = (FPendingStart + FPendingLen) & ~(kPageSize - 1);
  if (Aligned <= FPendingStart) {
    FlushWrites();
    return;
  }
  const int64_t Len = Aligned - FPendingStart;
  const int64_t Rest = FPendingLen - Len;
  FPendingLen = 0;  // a failed write is not retried
  WriteAll(FPending.data(), Len, FPendingStart);
  StartWriteBack(FPendingStart + Len);
  std::memmove(FPending.data(), FPending.data() + Len, static_cast<size_t>(Rest));
  FPendingStart = Aligned;
  FPendingLen = Rest;
}

// Starts the disk writing what lies between the last start and End, once
// that is a step's worth; no waiting. Outputs that are not synced are left
// to the kernel.
void TWaveWriter::StartWriteBack(int64_t End) {
  if (!FContext.SyncOutputs() || End - FWrittenBack < kWriteBackStep) return;
  sync_file_range(FFile.Fd(), FWrittenBack, End - FWrittenBack, SYNC_FILE_RANGE_WRITE);
  FWrittenBack = End;
}

void TWaveWriter::FlushWrites() {
  if (FPendingLen == 0) return;
  int64_t Len = FPendingLen;
  FPendingLen = 0;  // a failed flush is not retried
  WriteAll(FPending.data(), Len, FPendingStart);
}

void TWaveWriter::WriteAll(const unsigned char* Source, int64_t Count, int64_t Offset) {
  const int Error = iow::WriteFully(FFile.Fd(), Source, Count, Offset);
  if (Error != 0) FailWrite(FileName(), Error);
}

void TWaveWriter::Finish() {
  RequireNoRoom();
  if (FFile.Fd() < 0) return;
  try {
    FlushWrites();
    if (FFinishingStep) FFinishingStep(*this);
    int64_t At = FHeaderSize + FDataSize;
    const std::span<const unsigned char> Pad = DataPad(FDataSize, FExtras);
    WriteAll(Pad.data(), static_cast<int64_t>(Pad.size()), At);
    At += static_cast<int64_t>(Pad.size());
    WriteCarried(true, At);
    // The header says what the file holds. Written when the file was made,
    // it already says so for an output that got no data.
    if (FDataSize > 0) {
      const TNewFileHeader Header = NewFileHeader(FWide, FFormat, FDataSize, FExtras);
      WriteAll(Header.Head.data(), static_cast<int64_t>(Header.Head.size()), 0);
      WriteAll(Header.DataHead.data(), kChunkHeaderSize, FHeaderSize - kChunkHeaderSize);
    }
    FFile.Finish();
  } catch (...) {
    FFile.Abandon();
    throw;
  }
}

void TWaveWriter::Close() { CloseTogether({this}); }

void TWaveWriter::CloseTogether(const std::vector<TWaveWriter*>& Files) {
  std::vector<TOutputFile*> Outputs;
  try {
    for (TWaveWriter* F : Files) {
      F->Finish();
      Outputs.push_back(&F->FFile);
    }
  } catch (...) {
    for (TWaveWriter* F : Files) F->FFile.Abandon();
    throw;
  }
  TOutputFile::PlaceTogether(Outputs);
}
