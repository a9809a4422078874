// LanesplitApp: TLanesplitApp writes every channel of each input file to a
// mono WAVE file of its own, "<OutName>-ch<n>.wav".
#pragma once

#include "SonivexApp.h"

class TLanesplitApp : public TSonivexApp {
 public:
  // Exports the file: 0 when done, -1 (with the failure line) otherwise.
  int32_t ProcessFile(const std::string& FileName) override;
};
