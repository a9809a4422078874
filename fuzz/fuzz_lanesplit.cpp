// SPDX-License-Identifier: Apache-2.0
// fuzz_lanesplit: lanesplit's per-file operation on arbitrary bytes, through
// the real command line. The first byte chooses the settings (bit 0: -v,
// bit 1: name the file twice, bit 2: --keep-metadata, bit 3:
// --track-names); the rest is the file.
#include <cstring>

#include "FuzzTool.h"
#include "LanesplitApp.h"

namespace {

// The channel count after the first "fmt " in the bytes (a plain search, no
// chunk walk), 0 when there is none. A file gives one output per channel,
// and a thousand outputs twice over would not fit the time limit under the
// sanitizers, so such files are named once only.
unsigned ChannelsNamed(const uint8_t* Data, size_t Size) {
  for (size_t I = 0; I + 12 <= Size; ++I)
    if (std::memcmp(Data + I, "fmt ", 4) == 0) return Data[I + 10] | (Data[I + 11] << 8);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::TWorkDirScope Scope;
  fuzz::TFuzzInput In(Data, Size);
  const uint8_t Flags = In.Byte();
  std::vector<std::string> Switches;
  if (Flags & 1) Switches.push_back("-v");
  if (Flags & 4) Switches.push_back("--keep-metadata");
  if (Flags & 8) Switches.push_back("--track-names");
  const bool Twice = (Flags & 2) && ChannelsNamed(In.Rest(), In.RestSize()) <= 64;
  static const fuzz::TToolSpec kSpec{TLanesplitApp::kIdentity, "-ch", true, false};
  fuzz::RunTool<TLanesplitApp>(kSpec, Switches, Twice ? 2 : 1, In.Rest(), In.RestSize());
  return 0;
}
