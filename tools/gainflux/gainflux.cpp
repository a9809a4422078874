#include "GainfluxApp.h"

int main(int argc, char** argv) {
  SonivexProgramStartUp(argc, argv, "gainflux", "wave file dynamic amplification utility.", "0.1.0");
  TGainfluxApp App;
  App.Prepare();
  App.Execute();
  return App.ExitStatus();
}
