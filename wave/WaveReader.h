// SPDX-License-Identifier: Apache-2.0
// WaveReader: TWaveIO, an input WAVE file, opened read-only: an input is
// never written, cut or replaced through it. Its header is parsed by the
// header codec (WaveHeader); its sample data is read by position, through
// one read-ahead that the run's I/O thread fills: small reads are copied out
// of it, streamed blocks are used where they lie.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "RunContext.h"
#include "WaveFormat.h"
#include "WaveHeader.h"

// How the cause of a read that the end of the file cut short begins.
inline constexpr std::string_view kCutShortCause = "cut short inside its data";

class TWaveIO {
 public:
  // Opens FileName read-only and parses its header. The chunk walk's
  // "error: chunk #" lines go to Diagnostics (none when it is null). Throws
  // "<name> is not a riff/wave file" or "<name> is severly corrupt".
  TWaveIO(TRunContext& Context, const std::string& FileName, std::ostream* Diagnostics = nullptr);
  // The same for the file behind Descriptor, already open for reading;
  // FileName is the name it goes by. The object owns the descriptor from
  // here on, also when the constructor throws.
  TWaveIO(TRunContext& Context, int Descriptor, const std::string& FileName, std::ostream* Diagnostics = nullptr);
  // Waits for the reads still under way, then closes the file.
  ~TWaveIO();
  TWaveIO(const TWaveIO&) = delete;
  TWaveIO& operator=(const TWaveIO&) = delete;

  const std::string& FileName() const { return FFileName; }
  // Current length of the open file, -1 when it is closed.
  int64_t FileSize() const;
  // The data chunk's size (64-bit, from ds64 in an RF64 file), -1 when
  // there is no data chunk.
  int64_t DataSize() const { return FHeader.Data.Present() ? FHeader.Data.Size : -1; }
  // The header disagrees with the file.
  bool Modified() const { return FHeader.Modified; }
  const TWaveFormat& Format() const { return FHeader.Format; }
  // The parsed header: the layout, the sizes in effect and the metadata
  // chunks an output may carry.
  const TWaveHeader& Header() const { return FHeader; }

  // Bytes of the data chunk that lie beyond the end of the file; 0 when
  // its data is whole.
  int64_t MissingDataBytes() const { return ::MissingDataBytes(FHeader); }
  // Takes a data chunk cut short by the end of the file as the whole frames
  // that the file holds (DataSize shrinks to them) and returns the bytes
  // that were missing; 0, changing nothing, when the data is whole.
  int64_t Salvage();
  // What Salvage found missing; 0 when it was not called or found the data
  // whole.
  int64_t SalvagedBytes() const { return FSalvaged; }

  // Byte offset inside the data chunk's data; -1 without a data chunk.
  int64_t Position() const { return FHeader.Data.Present() ? FPosition : -1; }
  void SetPosition(int64_t Value) { FPosition = Value; }

  // Reads exactly Count bytes at Position and advances it; throws when the
  // data ends first ("cut short inside its data (N bytes missing)"),
  // Position unchanged.
  void ReadWaveData(void* Buffer, int32_t Count);
  // As ReadWaveData, but the bytes stay in the object: returns where they
  // are, valid until the next read, SetPosition or Close. Calls that go on
  // where the last one ended, with the same Count, are read ahead.
  const unsigned char* ReadWaveView(int32_t Count);

  // The file's bytes, outside the sample data as well: what the chunks an
  // output carries are copied from. Valid while the object lives.
  TByteSource& Bytes();

  // Waits for the reads under way and closes the file.
  void Close() noexcept;

 private:
  class TSource;
  void Open(std::ostream* Diagnostics);
  [[noreturn]] void FailRead(int64_t Count);

  // The read-ahead: a ring of blocks laid end to end from where a stream of
  // reads began, the oldest kept for reads that step back a little, the
  // newest queued on the I/O thread.
  struct TBlock {
    TByteBuffer Data;
    int64_t Offset = 0;  // file offset of Data[0]
    int64_t Count = 0;   // bytes asked for
    int64_t Got = 0;     // bytes read, once Ticket is done
    iow::TTicket Ticket = 0;
  };
  TBlock& Block(uint64_t N) { return FBlocks[N % FBlocks.size()]; }
  void Restart(int64_t Offset, int64_t BlockSize, int64_t Limit);
  void QueueAhead(uint64_t Current);
  void DrainReads() noexcept;
  // Copies Count bytes at file offset Offset into Buffer; false when the
  // file ends first.
  bool CopyAt(int64_t Offset, unsigned char* Buffer, int64_t Count);

  TRunContext& FContext;
  std::string FFileName;  // the name given
  int FStream = -1;       // the open file descriptor, -1 once closed
  TWaveHeader FHeader;
  int64_t FPosition = 0;  // byte offset inside the data chunk's data
  int64_t FSalvaged = 0;  // see SalvagedBytes
  std::unique_ptr<TSource> FBytes;  // behind Bytes()

  std::vector<TBlock> FBlocks;
  uint64_t FFirst = 0;       // oldest block kept, by number in the stream
  uint64_t FEnd = 0;         // one past the newest block queued
  int64_t FStreamStart = 0;  // file offset of block 0
  int64_t FBlockSize = 0;    // bytes per block; 0 before the first stream
  int64_t FLimit = 0;        // no block is queued beyond this file offset
};
