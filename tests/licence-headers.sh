#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Checks that every source file of the tree at $1 (C++ sources and headers,
# CMake files, shell scripts, the bash completion and the manual pages)
# names its licence in an SPDX line among its first three lines. Prints the
# files that do not and fails; the build folders are left out.
set -u
root=$1
missing=$(cd "$root" && find . \( -path './build*' -o -path ./.git -o -path ./fuzz/regressions \) -prune -o -type f \
  \( -name '*.cpp' -o -name '*.h' -o -name '*.h.in' -o -name CMakeLists.txt -o -name '*.cmake' -o -name '*.sh' \
     -o -name '*.bash' -o -path './.ci/run' -o -path './packaging/man/*.[1-8]' \) -print |
  while read -r f; do
    head -n 3 "$f" | grep -q 'SPDX-License-Identifier: Apache-2.0' || echo "$f"
  done)
if [ -n "$missing" ]; then
  echo "no SPDX licence line in:"
  echo "$missing"
  exit 1
fi
