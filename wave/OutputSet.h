// SPDX-License-Identifier: Apache-2.0
// OutputSet: how outputs come into being without ever damaging a file. An
// output is written, where the file system offers it, as an unnamed file in
// its target's directory (opened once, when the output is created: every
// step goes through that descriptor, so a folder renamed or replaced
// meanwhile never redirects it), elsewhere under a short temporary name there
// (".svx-", eight letters or digits, ".tmp"), and takes its real name only
// when complete. The outputs of one input take their names together: each
// replaces any file of its name, or, when one cannot, none does and every
// file they replaced is back under its name. An output abandoned, or one
// that a fatal signal interrupts, leaves nothing behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RunContext.h"

class TOutputFile {
 public:
  // Creates the file that will become Name. Throws TWaveError ("cannot
  // create ...") when it cannot be created or Name is a directory. A
  // Scratch file never takes a name: it is unnamed from the start (created
  // and unlinked at once where the file system makes no unnamed files),
  // read back through a copy of its descriptor, and gone once that is
  // closed; PlaceTogether only finishes it.
  TOutputFile(TRunContext& Context, const std::string& Name, bool Scratch = false);
  // Removes what was written unless it was put in place.
  ~TOutputFile();
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;

  const std::string& Name() const { return FName; }
  // The descriptor to write the file through; -1 once finished.
  int Fd() const { return FFd; }
  // The file's bytes are complete. Checked here, before any output of a set
  // takes its name, so that a set fails as a whole: Name must still not be a
  // directory. Throws TWaveError; the file is then abandoned.
  void Finish();
  // Removes the file; nothing of it is left.
  void Abandon() noexcept;

  // Finishes Files (those not yet finished), passes the context's place
  // gate, and puts each under its name as one step, with every signal held
  // back meanwhile (they act right after). Throws on failure, or what the
  // gate throws; every file is then abandoned and every replaced file is
  // back.
  static void PlaceTogether(const std::vector<TOutputFile*>& Files);

  // How a file took its name, so that the step can be undone: under a free
  // name, swapped with the file it replaces (now under the temporary
  // name), or after that file moved aside.
  enum class TPlaced : uint8_t { New, Exchanged, MovedAside };
  // The names are those in the folder open as Dir.
  struct TPlacement {
    int Dir;
    std::string Name;  // the real name
    std::string Temp;  // the temporary name: after an exchange, the replaced file
    TPlaced How;
    std::string Aside;  // MovedAside: where the replaced file is
  };

 private:
  void NameUnnamed();
  // Puts this finished file under its name, keeping what it replaces.
  TPlacement PlaceOne();

  TRunContext& FContext;
  std::string FName;      // the real name, as the run gives it
  std::string FDirName;   // its folder part ("" or ending in "/")
  std::string FBase;      // its name in that folder
  int FDir = -1;          // the folder, held open by the context
  std::string FTempName;  // the temporary name in the folder, registered
                          // with the context, while it has one
  int FFd = -1;           // open while being written
  int FFinished = -1;     // a finished unnamed file, open until linked in
  bool FUnnamed = false;  // written as an unnamed file, not yet linked in
  bool FPending = false;  // created and not yet in place or abandoned
  bool FScratch = false;  // never takes a name
};
