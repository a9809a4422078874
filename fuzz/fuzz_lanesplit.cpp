// fuzz_lanesplit: lanesplit's per-file operation on arbitrary bytes, through
// the real command line. The first byte chooses the settings (bit 0: -v,
// bit 1: name the file twice); the rest is the file.
#include "FuzzTool.h"
#include "LanesplitApp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::TWorkDirScope Scope;
  fuzz::TFuzzInput In(Data, Size);
  const uint8_t Flags = In.Byte();
  std::vector<std::string> Switches;
  if (Flags & 1) Switches.push_back("-v");
  static const fuzz::TToolSpec kSpec{"lanesplit", "wave file channel export utility.", "-ch", true, false};
  fuzz::RunTool<TLanesplitApp>(kSpec, Switches, Flags & 2 ? 2 : 1, In.Rest(), In.RestSize());
  return 0;
}
