// SPDX-License-Identifier: Apache-2.0
// Replays inputs through a fuzz target without libFuzzer, so that the kept
// regression inputs and the seed corpus run as ordinary tests (also under
// the sanitizers of the asan preset). As under run-fuzz.sh, an input that
// takes the process above 2 GiB of resident memory fails.
//
//   <target>_replay PATH...    every file, or every file in a directory
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

namespace {

constexpr long kRssLimitKb = 2048L * 1024;

void Collect(const std::string& Path, std::vector<std::string>& Files) {
  struct stat St;
  if (stat(Path.c_str(), &St) != 0) return;
  if (!S_ISDIR(St.st_mode)) {
    Files.push_back(Path);
    return;
  }
  DIR* D = opendir(Path.c_str());
  if (D == nullptr) return;
  std::vector<std::string> Names;
  while (dirent* E = readdir(D))
    if (E->d_name[0] != '.') Names.push_back(Path + "/" + E->d_name);
  closedir(D);
  std::sort(Names.begin(), Names.end());
  for (const std::string& N : Names) Collect(N, Files);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> Files;
  for (int I = 1; I < argc; ++I) Collect(argv[I], Files);
  for (const std::string& F : Files) {
    std::ifstream In(F, std::ios::binary);
    std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(Bytes.data(), Bytes.size());
    struct rusage Usage;
    getrusage(RUSAGE_SELF, &Usage);
    if (Usage.ru_maxrss > kRssLimitKb) {
      std::fprintf(stderr, "%s: peak resident memory %ld MB\n", F.c_str(), Usage.ru_maxrss / 1024);
      return 1;
    }
  }
  std::fprintf(stderr, "%zu inputs replayed\n", Files.size());
  return Files.empty() ? 1 : 0;
}
