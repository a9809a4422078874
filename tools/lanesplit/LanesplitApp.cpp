// SPDX-License-Identifier: Apache-2.0
#include "LanesplitApp.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "BlockStream.h"
#include "TrackNames.h"
#include "WaveReader.h"
#include "WaveWriter.h"

namespace {

// Lane C of 16-bit stereo: a loop of constant stride, which the compiler
// turns into vector shuffles.
void StereoLane16(const unsigned char* In, unsigned char* Out, int64_t Frames, size_t C) {
  In += C * 2;
  for (int64_t J = 0; J < Frames; ++J) {
    uint16_t V;
    std::memcpy(&V, In + 4 * J, 2);
    std::memcpy(Out + 2 * J, &V, 2);
  }
}

// Copies the W-byte sample of channel C of each frame into consecutive
// places of Out. Fixed widths get their own loops so the copy is a plain
// load and store.
template <size_t W>
void CopyLane(const unsigned char* In, unsigned char* Out, int64_t Frames, size_t Stride, size_t C) {
  const unsigned char* P = In + C * W;
  for (int64_t J = 0; J < Frames; ++J, P += Stride, Out += W) std::memcpy(Out, P, W);
}

void Deinterleave(const unsigned char* In, unsigned char* Out, int64_t Frames, size_t Channels, size_t W, size_t C) {
  if (W == 2 && Channels == 2) {
    StereoLane16(In, Out, Frames, C);
    return;
  }
  const size_t Stride = Channels * W;
  switch (W) {
    case 1: CopyLane<1>(In, Out, Frames, Stride, C); break;
    case 2: CopyLane<2>(In, Out, Frames, Stride, C); break;
    case 3: CopyLane<3>(In, Out, Frames, Stride, C); break;
    case 4: CopyLane<4>(In, Out, Frames, Stride, C); break;
    case 8: CopyLane<8>(In, Out, Frames, Stride, C); break;
    default:
      for (int64_t J = 0; J < Frames; ++J) std::memcpy(Out + J * W, In + J * Stride + C * W, W);
  }
}

}  // namespace

TLanesplitApp::TLanesplitApp() {
  AddSwitch(
      "", "track-names", [this](TztConsoleApplication&, const std::string&, bool) { FTrackNames = true; },
      "name outputs after the tracks in the metadata");
  // Every width is exported: the switch is only accepted, so that one set
  // of switches serves all three programs.
  AddAllWidthsSwitch(*this);
}

TSampleUse TLanesplitApp::SampleUse(const TWaveFormat&) const { return TSampleUse::Processed; }

TMetadataPolicy TLanesplitApp::MetadataPolicy() const {
  TMetadataPolicy Policy;
  Policy.AudioChanged = false;
  Policy.OneTrackEach = true;
  return Policy;
}

std::vector<std::string> TLanesplitApp::Endings(int64_t Channels) {
  std::vector<std::string> Parts;
  TCarriedMetadata* Metadata = InputMetadata();
  if (FTrackNames && Metadata != nullptr) {
    // A track name is cut where the longest name the file may get would no
    // longer fit in a directory entry: the prefix, "-", the name, "-ch" and
    // five digits for a name two tracks share, ".wav".
    constexpr size_t kNameMax = 255;
    const size_t Fixed = OutName().size() + std::string_view("--ch65535.wav").size();
    const size_t Room = Fixed < kNameMax ? std::min(kMaxTrackNameBytes, kNameMax - Fixed) : 0;
    Parts = TrackNameParts(Metadata->TrackNames(), Room);
  } else {
    for (int64_t C = 0; C < Channels; ++C) Parts.push_back("ch" + std::to_string(C));
  }
  for (std::string& P : Parts) P = "-" + P + ".wav";
  return Parts;
}

void TLanesplitApp::ProcessWave(TWaveIO& Input, const std::string&) {
  const TWaveFormat& Format = Input.Format();
  const size_t Channels = Format.Channels;
  const int64_t BlockAlign = Format.BlockAlign;
  const size_t W = static_cast<size_t>(Format.SampleBytes());

  TWaveFormat OutFormat = Format;
  OutFormat.Channels = 1;
  std::vector<std::unique_ptr<TWaveWriter>> Outputs;
  Outputs.reserve(Channels);
  // Each output gets one sample of every whole frame; its layout is chosen
  // for that size.
  const int64_t InputFrames = Input.DataSize() / BlockAlign;
  const std::vector<std::string> Ending = Endings(static_cast<int64_t>(Channels));
  for (size_t N = 0; N < Channels; ++N) {
    Outputs.push_back(CreateOutput(OutputName(Ending[N]), OutFormat, InputFrames * OutFormat.Packed().BlockAlign,
                                   static_cast<int64_t>(N)));
  }

  const int64_t OutAlign = Outputs[0]->Format().BlockAlign;

  // Each block is split straight from where the input holds it into the
  // room each output has for it.
  StreamBlocks(Input, [&](const unsigned char* Block, int64_t Frames) {
    const int32_t LaneBytes = static_cast<int32_t>(OutAlign * Frames);
    for (size_t C = 0; C < Channels; ++C) {
      TDataRoom Lane = Outputs[C]->DataRoom(LaneBytes);
      Deinterleave(Block, Lane.Data(), Frames, Channels, W, C);
      Lane.Write();
    }
  });

  std::vector<TWaveWriter*> Files;
  for (const auto& Output : Outputs) Files.push_back(Output.get());
  TWaveWriter::CloseTogether(Files);
}

size_t TLanesplitApp::MostOutputsOfAFile() {
  // One output per channel: the headers say how many. A file that cannot be
  // read here fails on its turn and writes nothing.
  size_t Most = 1;
  for (const std::string& File : Files()) {
    try {
      const TWaveIO Input(Context(), File);
      Most = std::max<size_t>(Most, Input.Format().Channels);
    } catch (...) {
    }
  }
  return Most;
}

size_t TLanesplitApp::OutEndingLength() const {
  return FTrackNames ? kMaxTrackNameBytes + std::string_view("--ch65535.wav").size()
                     : std::string_view("-ch65535.wav").size();
}

void TLanesplitApp::ReportFigures(const TWaveFormat& Format, TToolFigures& Figures) {
  // Each output is named with the track on its channel, where the input's
  // metadata names one; a report never fails a file.
  std::vector<std::string> Tracks;
  if (TCarriedMetadata* Metadata = InputMetadata(); Metadata != nullptr) {
    try {
      Tracks = Metadata->TrackNames();
    } catch (const std::exception&) {
      Tracks.clear();
    }
  }
  TFigure Lanes = TFigure::List(), Peaks = TFigure::List();
  for (int C = 0; C < Format.Channels; ++C) {
    const size_t Channel = static_cast<size_t>(C);
    TFigure Lane = TFigure::Record();
    Lane.Add("file", TFigure::OutputName(C)).Add("channel", TFigure::Integer(C));
    Lane.Add("track", Channel < Tracks.size() && !Tracks[Channel].empty() ? TFigure::Name(Tracks[Channel]) : TFigure());
    Lanes.Push(std::move(Lane));
    // A lane holds its channel's samples as they were.
    Peaks.Push(TFigure::SlicePeaks(C));
  }
  Figures.Values.Add("lanes", std::move(Lanes));
  Figures.Series.Add("lanes", std::move(Peaks));
  Figures.SeriesReplaceLevels = true;
}

int LanesplitMain(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err) {
  return SonivexMain<TLanesplitApp>(TLanesplitApp::kIdentity, Args, Out, Err);
}
