#include "ClarifonApp.h"

int main(int argc, char** argv) {
  SonivexProgramStartUp(argc, argv, "clarifon", "wave file enhancement utility.", "0.1.0");
  TClarifonApp App;
  App.Prepare();
  App.Execute();
  return App.ExitStatus();
}
