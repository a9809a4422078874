// SPDX-License-Identifier: Apache-2.0
// ztSysUtils: file pattern expansion, path text helpers and small numeric
// helpers. Directory walking and the locale live here so that nothing above
// this layer makes such system calls itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Entry attribute bits understood by FindFiles.
constexpr int faReadOnly = 1;
constexpr int faHidden = 2;
constexpr int faSysFile = 4;
constexpr int faVolumeId = 8;
constexpr int faDirectory = 16;
constexpr int faArchive = 32;
// Every bit but directory: what the tools pass.
constexpr int faAnyFile = 47;

// Appends to List the entries that Pattern names: the last "/" component is
// an fnmatch pattern (FNM_PATHNAME), the rest a directory taken literally and
// made absolute against the current directory. The names found by one call
// are sorted without regard to case (locale collation) before they are
// appended. Symbolic links are never followed. Nothing is reported; returns
// the number of names appended.
int FindFiles(const std::string& Pattern, int Attributes, bool RelativeNames, bool Recurse, bool DirectoriesOnly,
              std::vector<std::string>& List);

// Sorts names as FindFiles does: upper-cased as wide characters, compared by
// the locale's collation.
void SortFileNames(std::vector<std::string>& Names);

// Path made absolute against the current directory, "." and ".." components
// resolved as text (links are not followed).
std::string AbsolutePath(const std::string& Path);
// An absolute path expressed relative to the current directory ("../" for
// every directory of the current directory that is not shared).
std::string RelativeToCurrentDir(const std::string& AbsPath);
// The current working directory, or "/" when it cannot be had.
std::string CurrentDir();
// 0 when the current working directory can be determined, else the error
// that keeps it unknown: ENOENT when it was removed, ENAMETOOLONG when its
// path does not fit in PATH_MAX bytes.
int CurrentDirError();
// True when Path names an existing entry that is not a directory (a link
// is not followed), as FindFiles would list it.
bool NamesFile(const std::string& Path);
// Why Path gives no file: EISDIR when it names a directory (links
// followed), the error of lstat when it names nothing (ENOENT, ENOTDIR,
// EACCES, ...), 0 when it names anything else.
int NameError(const std::string& Path);
// True when Name holds a character that fnmatch treats as more than
// itself: "*", "?", "[" or "\".
bool HasWildcards(const std::string& Name);
// 0 when Path is a directory in which the process may create files, else
// the error that stands in the way: that of stat (ENOENT, ...), ENOTDIR,
// or that of access (EACCES, EROFS, ...).
int DirectoryWriteError(const std::string& Path);

// Ceiling for non-negative X: Trunc(X), plus one when X has a fraction.
int64_t RoundUp(double X);

// Text of an operating-system error number.
std::string PosixErrorText(int Error);

// Takes the locale from the environment (file name order, decimal separator
// of help defaults). Number parsing never depends on it.
void ztSetLocaleFromEnvironment();
