#include "LanesplitApp.h"

int main(int argc, char** argv) {
  SonivexProgramStartUp(argc, argv, "lanesplit", "wave file channel export utility.", "0.1.0");
  TLanesplitApp App;
  App.Prepare();
  App.Execute();
  return App.ExitStatus();
}
