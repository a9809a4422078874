// SPDX-License-Identifier: Apache-2.0
#include "ztSysUtils.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace {

// Splits on every "/" and keeps empty components: "/a//b/" gives "", "a", "", "b", "". Because the
// loop runs while Start is at most the size, a trailing slash yields a final empty component and
// an empty path yields one empty component.
std::vector<std::string> SplitComponents(const std::string& Path) {
  std::vector<std::string> Parts;
  size_t Start = 0;
  while (Start <= Path.size()) {
    size_t Slash = Path.find('/', Start);
    if (Slash == std::string::npos) Slash = Path.size();
    Parts.push_back(Path.substr(Start, Slash - Start));
    Start = Slash + 1;
  }
  return Parts;
}

// Entry classification as lstat sees it: links are never followed.
struct TEntryInfo {
  bool IsDirectory = false;
  int Attributes = 0;
};

// When lstat fails, the entry gets no bits at all and passes every attribute filter as a plain
// entry. "." and ".." are never marked hidden.
TEntryInfo Classify(const std::string& Path, const char* Name) {
  TEntryInfo Info;
  struct stat St;
  if (lstat(Path.c_str(), &St) != 0) return Info;
  Info.IsDirectory = S_ISDIR(St.st_mode);
  if (Info.IsDirectory) Info.Attributes |= faDirectory;
  if (Name[0] == '.' && std::strcmp(Name, ".") != 0 && std::strcmp(Name, "..") != 0) Info.Attributes |= faHidden;
  // Only regular files, links and sockets escape the system bit, so directories, fifos and devices
  // carry it. Search relies on this to skip directories unless faSysFile is asked for.
  if (!S_ISREG(St.st_mode) && !S_ISLNK(St.st_mode) && !S_ISSOCK(St.st_mode)) Info.Attributes |= faSysFile;
  return Info;
}

// Dir and Base end in "/". Base stays the top directory of the whole walk, so relative names are
// cut against it at every depth.
void Search(const std::string& Dir, const std::string& Base, const std::string& NamePattern, int Attributes,
            bool RelativeNames, bool Recurse, bool DirectoriesOnly, std::vector<std::string>& Found) {
  DIR* Handle = opendir(Dir.c_str());
  if (Handle == nullptr) return;
  // Collect first so that no directory handle stays open while descending.
  std::vector<std::string> Names;
  while (dirent* E = readdir(Handle)) {
    if (std::strcmp(E->d_name, ".") == 0 || std::strcmp(E->d_name, "..") == 0) continue;
    Names.emplace_back(E->d_name);
  }
  closedir(Handle);

  // An entry is skipped when it carries a hidden, system or directory bit the caller did not ask
  // for. The directory bit itself never filters, because Yieldable always holds it. With
  // Attributes 0, ".h" is hidden and skipped, a fifo is a system entry and skipped, and "a" is
  // kept.
  const int Yieldable = Attributes | faDirectory;
  const int Filtered = faHidden | faSysFile | faDirectory;
  for (const std::string& Name : Names) {
    std::string Path = Dir + Name;
    TEntryInfo Info = Classify(Path, Name.c_str());
    if ((Info.Attributes & Filtered & ~Yieldable) != 0) continue;
    if (fnmatch(NamePattern.c_str(), Name.c_str(), FNM_PATHNAME) == 0) {
      // A matching directory is yielded only when faDirectory was asked for. Without recursion, it
      // is then searched one level further with the same pattern.
      if (!Info.IsDirectory || (Attributes & faDirectory) != 0) {
        if (!DirectoriesOnly || Info.IsDirectory) Found.push_back(RelativeNames ? Path.substr(Base.size()) : Path);
        if (Info.IsDirectory && !Recurse)
          Search(Path + "/", Base, NamePattern, Attributes, RelativeNames, Recurse, DirectoriesOnly, Found);
      }
    }
    // With recursion, every directory that passed the filter is descended whether or not its name
    // matched. A link to a directory is not a directory to lstat and is never entered.
    if (Info.IsDirectory && Recurse)
      Search(Path + "/", Base, NamePattern, Attributes, RelativeNames, Recurse, DirectoriesOnly, Found);
  }
}

std::wstring UpperWide(const std::string& S) {
  std::mbstate_t State{};
  std::wstring W;
  const char* P = S.data();
  const char* End = P + S.size();
  while (P < End) {
    wchar_t C;
    size_t N = std::mbrtowc(&C, P, static_cast<size_t>(End - P), &State);
    if (N == static_cast<size_t>(-1) || N == static_cast<size_t>(-2)) {
      // Not valid in the locale's encoding: take the byte as it is.
      C = static_cast<wchar_t>(static_cast<unsigned char>(*P));
      N = 1;
      State = std::mbstate_t{};
    } else if (N == 0) {
      N = 1;
    }
    W.push_back(static_cast<wchar_t>(std::towupper(static_cast<wint_t>(C))));
    P += N;
  }
  return W;
}

}  // namespace

void SortFileNames(std::vector<std::string>& Names) {
  std::vector<std::pair<std::wstring, std::string>> Keyed;
  Keyed.reserve(Names.size());
  for (std::string& N : Names) Keyed.emplace_back(UpperWide(N), std::move(N));
  // The sort is stable, so names whose upper-cased keys collate equal keep the order in which the
  // walk found them.
  std::stable_sort(Keyed.begin(), Keyed.end(),
                   [](const auto& A, const auto& B) { return std::wcscoll(A.first.c_str(), B.first.c_str()) < 0; });
  Names.clear();
  for (auto& K : Keyed) Names.push_back(std::move(K.second));
}

int FindFiles(const std::string& Pattern, int Attributes, bool RelativeNames, bool Recurse, bool DirectoriesOnly,
              std::vector<std::string>& List) {
  // The name part is everything after the last "/", and Base is the directory of the absolute
  // pattern with its trailing "/". AbsolutePath always starts with "/", so the second rfind always
  // finds one. For "d/../d/./x.wav" in /t, the name part is "x.wav" and Base is "/t/d/".
  size_t Slash = Pattern.rfind('/');
  std::string NamePattern = Slash == std::string::npos ? Pattern : Pattern.substr(Slash + 1);
  std::string Absolute = AbsolutePath(Pattern);
  std::string Base = Absolute.substr(0, Absolute.rfind('/') + 1);
  // A pattern ending in "/" names a directory, whose name part is empty.
  if (!Pattern.empty() && Pattern.back() == '/') Base = Absolute + (Absolute.back() == '/' ? "" : "/");

  std::vector<std::string> Found;
  // An empty name part (a pattern ending in "/") searches nothing, so the call appends nothing and
  // returns 0.
  if (!NamePattern.empty()) Search(Base, Base, NamePattern, Attributes, RelativeNames, Recurse, DirectoriesOnly, Found);
  SortFileNames(Found);
  List.insert(List.end(), Found.begin(), Found.end());
  return static_cast<int>(Found.size());
}

std::string CurrentDir() {
  std::vector<char> Buf(4096);
  for (;;) {
    if (getcwd(Buf.data(), Buf.size()) != nullptr) return std::string(Buf.data());
    // ERANGE means the buffer was too short, so it doubles and retries; any other failure gives
    // the root.
    if (errno != ERANGE) return "/";
    Buf.resize(Buf.size() * 2);
  }
}

int CurrentDirError() {
  // A longer path could be had, but no system call would take a name
  // built on it.
  char Buf[PATH_MAX];
  if (getcwd(Buf, sizeof Buf) != nullptr) return 0;
  return errno == ERANGE ? ENAMETOOLONG : errno;
}

bool NamesFile(const std::string& Path) {
  struct stat St;
  // Uses lstat, so a link to a directory and a dangling link both count as files.
  return !Path.empty() && lstat(Path.c_str(), &St) == 0 && !S_ISDIR(St.st_mode);
}

int NameError(const std::string& Path) {
  struct stat St;
  // stat follows links and lstat does not, so a dangling link gives 0: it names an entry, just not
  // a directory.
  if (stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode)) return EISDIR;
  return lstat(Path.c_str(), &St) == 0 ? 0 : errno;
}

bool HasWildcards(const std::string& Name) { return Name.find_first_of("*?[\\") != std::string::npos; }

int DirectoryWriteError(const std::string& Path) {
  struct stat St;
  if (stat(Path.c_str(), &St) != 0) return errno;
  if (!S_ISDIR(St.st_mode)) return ENOTDIR;
  // Creating a file needs both write and search permission on the directory, hence W_OK | X_OK.
  return access(Path.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

std::string AbsolutePath(const std::string& Path) {
  // Empty components other than a final one are dropped, "." is dropped, and ".." removes the
  // previous component but never climbs above the root, so "/.." gives "/". A trailing "/"
  // survives as the final empty component: "a/" in /t gives "/t/a/".
  std::string Full = (!Path.empty() && Path[0] == '/') ? Path : CurrentDir() + "/" + Path;
  std::vector<std::string> Out;
  std::vector<std::string> Parts = SplitComponents(Full);
  for (size_t I = 0; I < Parts.size(); ++I) {
    const std::string& P = Parts[I];
    bool Last = I + 1 == Parts.size();
    if (P == "." || (P.empty() && !Last)) continue;
    if (P == "..") {
      if (!Out.empty()) Out.pop_back();
      continue;
    }
    Out.push_back(P);
  }
  if (Out.empty()) return "/";
  std::string Result;
  for (const std::string& P : Out) {
    Result += '/';
    Result += P;
  }
  return Result;
}

std::string RelativeToCurrentDir(const std::string& AbsPath) {
  std::vector<std::string> Here = SplitComponents(AbsolutePath("."));
  std::vector<std::string> There = SplitComponents(AbsPath);
  // Both start with the empty component before the leading "/".
  if (Here.size() == 2 && Here[1].empty()) Here.pop_back();  // the root itself
  // Shared stops before the last component of the target, so the file name is always written out.
  // For the current directory /h/p/q and the target /h/p/qq/d.wav, Shared reaches 3, one "../" is
  // written, then "qq/d.wav".
  size_t Shared = 0;
  while (Shared < Here.size() && Shared + 1 < There.size() && Here[Shared] == There[Shared]) ++Shared;
  std::string Result;
  for (size_t I = Shared; I < Here.size(); ++I) Result += "../";
  for (size_t I = Shared; I < There.size(); ++I) {
    Result += There[I];
    if (I + 1 < There.size()) Result += "/";
  }
  return Result;
}

int64_t RoundUp(double X) {
  // The conversion truncates toward zero, so for negative X a fraction moves the result toward
  // zero: -1.5 gives -1 plus one, which is 0.
  int64_t T = static_cast<int64_t>(X);
  return static_cast<double>(T) == X ? T : T + 1;
}

std::string PosixErrorText(int Error) { return std::strerror(Error); }

void ztSetLocaleFromEnvironment() { std::setlocale(LC_ALL, ""); }
