// SPDX-License-Identifier: Apache-2.0
// fuzz_clarifon: clarifon's per-file operation on arbitrary bytes, through
// the real command line, with settings from the valid ranges taken from the
// first bytes of the input:
//   byte 0      flags: bit 0 -v, bit 1 name the file twice, bit 2 give -r,
//               bit 3 give -s, bit 4 give -p, bits 5-6 the unit of -r,
//               bit 7 --all-widths
//   then        the -r value, the -s value, the -p value (see Pick)
// and the rest is the file.
#include "ClarifonApp.h"
#include "FuzzTool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::TWorkDirScope Scope;
  fuzz::TFuzzInput In(Data, Size);
  const uint8_t Flags = In.Byte();
  std::vector<std::string> Switches;
  if (Flags & 1) Switches.push_back("-v");
  // -r: 0 to 10 s in steps of 0.01, or a larger count of the chosen unit
  // (the accepted range is 0 to 2147483647 seconds).
  static const char* const kUnits[] = {"", "s", "m", "h"};
  const int64_t Rate = In.Pick(0, 1000);
  const int Unit = (Flags >> 5) & 3;
  const int64_t Silence = In.Pick(0, 10000);
  const int64_t Peak = In.Pick(0, 10000);
  if (Flags & 4) Switches.insert(Switches.end(), {"--rate", fuzz::Fixed2(Rate) + kUnits[Unit]});
  if (Flags & 8) Switches.insert(Switches.end(), {"-s", fuzz::Fixed2(Silence)});
  if (Flags & 16) Switches.insert(Switches.end(), {"-p", fuzz::Fixed2(Peak)});
  if (Flags & 128) Switches.push_back("--all-widths");
  static const fuzz::TToolSpec kSpec{TClarifonApp::kIdentity, "-enh.wav", true, true};
  fuzz::RunTool<TClarifonApp>(kSpec, Switches, Flags & 2 ? 2 : 1, In.Rest(), In.RestSize());
  return 0;
}
