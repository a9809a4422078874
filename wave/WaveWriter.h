// SPDX-License-Identifier: Apache-2.0
// WaveWriter: TWaveWriter, a new WAVE file being written: the 44-byte header
// of wavelayout followed by the sample data, or the RF64 layout when the
// data it is told to expect reaches 4 GiB. Data is appended through a
// write-behind buffer, in whole pages, or straight from a room in that
// buffer (TDataRoom); the file takes its name only when Close finishes it
// (OutputSet), and one destroyed without Close leaves nothing behind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Metadata.h"
#include "OutputSet.h"
#include "WaveFormat.h"

class TWaveWriter;

// Room for the next bytes of sample data inside a writer's buffer: filled
// and then written with Write, the bytes reach the file without being
// copied. A room lives until it is written or destroyed, and while it lives
// its writer takes no other call: the room would no longer be where it
// points.
class [[nodiscard]] TDataRoom {
 public:
  TDataRoom(TDataRoom&& Other) noexcept;
  TDataRoom& operator=(TDataRoom&&) = delete;
  TDataRoom(const TDataRoom&) = delete;
  // A room destroyed unwritten writes nothing.
  ~TDataRoom();

  unsigned char* Data() const { return FData; }
  int32_t Size() const { return FCount; }
  // Writes the room's bytes as the next Size() bytes of sample data; the
  // room is then gone. Throws as WriteWaveData does.
  void Write();

 private:
  friend class TWaveWriter;
  TDataRoom(TWaveWriter& Owner, unsigned char* Data, int32_t Count);
  TWaveWriter* FOwner;
  unsigned char* FData;
  int32_t FCount;
};

class TWaveWriter {
 public:
  // The data size of an output whose creator cannot say it: the file keeps
  // the 32-bit layout and refuses data beyond what that can say.
  static constexpr int64_t kUnknownSize = -1;

  // Creates the output Name for DataBytes of samples in Format as an output
  // header states it (Format.Packed()): RF64 when the RIFF size would not
  // fit in 32 bits. With Metadata, the file also carries its chunks (those
  // before the data are written here, those after it by Finish) and a
  // "fact" chunk; without, it is the plain 44-byte layout. Throws TWaveError
  // ("cannot create ...", "write error on ...", a carried chunk that cannot
  // be read). A Scratch output never takes its name (see TOutputFile).
  TWaveWriter(TRunContext& Context, const std::string& Name, const TWaveFormat& Format, int64_t DataBytes,
              TOutputMetadata Metadata = {}, bool Scratch = false);
  // Removes the file unless Close put it in place.
  ~TWaveWriter();
  TWaveWriter(const TWaveWriter&) = delete;
  TWaveWriter& operator=(const TWaveWriter&) = delete;

  const std::string& FileName() const { return FFile.Name(); }
  // The descriptor the file is written through, -1 once finished: a scratch
  // output is read back through a copy of it.
  int Descriptor() const { return FFile.Fd(); }
  const TWaveFormat& Format() const { return FFormat; }
  // The file uses the RF64 layout.
  bool Wide() const { return FWide; }
  // Bytes of sample data so far: the end of the furthest write.
  int64_t DataSize() const { return FDataSize; }
  // Byte offset inside the sample data where the next write goes.
  int64_t Position() const { return FPosition; }
  void SetPosition(int64_t Value);

  // Writes Count bytes at Position and advances it; a write past the end of
  // the data grows it. Write errors surface here or, for buffered data, from
  // Close at the latest. A write that would take a 32-bit file past what its
  // sizes can say fails ("File too large") and changes nothing.
  void WriteWaveData(const void* Buffer, int32_t Count);
  // Room for the next Count bytes of sample data.
  TDataRoom DataRoom(int32_t Count);

  // A step on the complete sample data, run by Finish once every byte of
  // it is in the file and before the final header is written, so before
  // the file takes its name. It may read and rewrite the data in place
  // through Fd() from DataStart() on; what it throws fails the file.
  using TFinishingStep = std::function<void(TWaveWriter&)>;
  void SetFinishingStep(TFinishingStep Step) { FFinishingStep = std::move(Step); }
  int Fd() const { return FFile.Fd(); }
  // File offset of the first sample.
  int64_t DataStart() const { return FHeaderSize; }

  // Writes what is buffered, runs the finishing step and writes the final
  // header: the file is complete, still under no name of its own. Throws on
  // failure (the file is then removed).
  void Finish();
  // Finish, then the file takes its name: CloseTogether of this file alone.
  void Close();
  // Finishes Files and puts them under their names as one step (OutputSet).
  static void CloseTogether(const std::vector<TWaveWriter*>& Files);

 private:
  friend class TDataRoom;
  void WriteAt(int64_t Offset, const unsigned char* Source, int64_t Count);
  void WritePendingPages();
  void FlushWrites();
  void StartWriteBack(int64_t End);
  void WriteAll(const unsigned char* Source, int64_t Count, int64_t Offset);
  void RequireNoRoom() const;
  // Writes the carried chunks of one side of the data from file offset At.
  void WriteCarried(bool AfterData, int64_t At);

  TRunContext& FContext;
  TOutputFile FFile;
  TWaveFormat FFormat;        // as the header states it
  bool FWide = false;         // RF64 layout
  int64_t FHeaderSize = 0;    // bytes before the sample data: 44 or 80, or
                              // more with carried chunks
  int64_t FDataSize = 0;      // bytes of sample data
  int64_t FPosition = 0;      // byte offset inside the sample data
  bool FRoomOpen = false;     // a TDataRoom of this writer lives
  int64_t FWrittenBack = 0;   // file offset up to which the disk was asked to write
  TOutputMetadata FMetadata;  // the chunks carried; those before the data
                              // hold no bytes once written
  TNewFileExtras FExtras;     // what FMetadata takes in the file

  // Write-behind: bytes for file offsets [FPendingStart, FPendingStart +
  // FPendingLen).
  TByteBuffer FPending;
  int64_t FPendingStart = 0;
  int64_t FPendingLen = 0;
  TByteBuffer FRoom;  // room asked for that the write-behind cannot give
  TFinishingStep FFinishingStep;
};
