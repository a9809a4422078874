// SPDX-License-Identifier: Apache-2.0
// fuzz_gainflux: gainflux's per-file operation on arbitrary bytes, through
// the real command line, with settings from the valid ranges taken from the
// first bytes of the input:
//   byte 0      flags: bit 0 -v, bit 1 name the file twice, bit 2 give -r,
//               bit 3 give the levels, bit 4 give -u and -d, bit 5 give
//               -m and -n, bits 6-7 the unit of -r
//   then        the values, each drawn by Pick
// and the rest is the file. Levels are dispatched in an order that every
// valid combination passes: low <= high <= peak and min < max.
//
// A minimum gain far above what a loud sample allows makes gainflux lower
// the gain step by step on the first overloading sample of every window,
// with one "Overload" line per step: with -n 99999 and the default step of
// 1, some 10^5 lines per window. That is the program's specified behaviour,
// not a fault, and it would only trip the time limit, so the step down is
// raised to keep it near 1000 steps per window.
#include "FuzzTool.h"
#include "GainfluxApp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::TWorkDirScope Scope;
  fuzz::TFuzzInput In(Data, Size);
  uint8_t Flags = In.Byte();
  std::vector<std::string> Switches;
  if (Flags & 1) Switches.push_back("-v");
  static const char* const kUnits[] = {"", "s", "m", "h"};
  const int64_t Rate = In.Pick(0, 1000);
  const int64_t Up = In.Pick(1, 2147483647);
  int64_t Down = In.Pick(1, 2147483647);
  int64_t Levels[3] = {In.Pick(0, 10000), In.Pick(0, 10000), In.Pick(0, 10000)};
  std::sort(Levels, Levels + 3);
  const int64_t Min = In.Pick(0, 99999);
  const int64_t Max = In.Pick(Min + 1, 100000);
  if (Flags & 4) Switches.insert(Switches.end(), {"-r", fuzz::Fixed2(Rate) + kUnits[(Flags >> 6) & 3]});
  if (Flags & 8)
    Switches.insert(Switches.end(), {"-h", "100", "-l", fuzz::Fixed2(Levels[0]), "--high", fuzz::Fixed2(Levels[1]),
                                     "-p", fuzz::Fixed2(Levels[2])});
  if ((Flags & 32) && Min / 1000 > (Flags & 16 ? Down : 1)) {  // about 1000 steps at most (see above)
    Down = Min / 1000;
    Flags |= 16;
  }
  if (Flags & 16) Switches.insert(Switches.end(), {"-u", std::to_string(Up), "--down", std::to_string(Down)});
  if (Flags & 32)
    Switches.insert(Switches.end(), {"-m", "100000", "-n", std::to_string(Min), "-m", std::to_string(Max)});
  static const fuzz::TToolSpec kSpec{TGainfluxApp::kIdentity, "-damp.wav", false, false};
  fuzz::RunTool<TGainfluxApp>(kSpec, Switches, Flags & 2 ? 2 : 1, In.Rest(), In.RestSize());
  return 0;
}
