#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Benchmark: each program on a 1 GiB 16-bit stereo 44.1 kHz recording,
# paired with cp of the same file, plus peak memory on a 10 MB file, and
# clarifon and gainflux with --all-widths on the same recording as 24-bit
# and as 32-bit float samples (made with sox, when it is installed). Each row gives the median
# wall time, its ratio to cp's, the user and system CPU seconds (all
# threads) and the peak memory. A folder row follows: 32 recordings of
# 32 MiB each, through each program with --jobs 1 and --jobs 0, paired with
# cp -r of the folder, and the ratio of --jobs 0 to --jobs 1.
#
#   bench.sh BINDIR [RUNS]
#   bench.sh --large BINDIR [RUNS]
#
# --large adds the same table for a 5 GiB recording (an RF64 file, whose
# outputs are RF64 too or, for lanesplit, two 2.5 GiB files), so that the
# ratios to cp and the peak memory can be set against those of 1 GiB. It
# needs about 16 GiB of free disk and several minutes; it is never run by
# the tests or CI.
#
# The recordings are generated once and kept in $SONIVEX_BENCH_DIR
# (default ~/.cache/sonivex-bench), outside the source tree.
set -euo pipefail
large=0
if [ "${1:-}" = --large ]; then
  large=1
  shift
fi
bin=$(cd "$1" && pwd)
runs=${2:-3}
dir=${SONIVEX_BENCH_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/sonivex-bench}
mkdir -p "$dir/work"
big=$dir/song-1g.wav
small=$dir/song-10m.wav
huge=$dir/song-5g.wav
[ -f "$big" ] || { echo "generating $big ..."; "$bin/makesignal" "$big.part" --bytes 1073741824 7 && mv "$big.part" "$big"; }
[ -f "$small" ] || "$bin/makesignal" "$small" --bytes 10000000 7
if [ "$large" = 1 ] && [ ! -f "$huge" ]; then
  need=$((16 * 1024 * 1024))  # KiB: the recording, the outputs of one run, and cp's copy
  free=$(df -Pk "$dir" | awk 'NR == 2 { print $4 }')
  if [ "$free" -lt "$need" ]; then
    echo "bench.sh: --large needs about 16 GiB free in $dir" >&2
    exit 1
  fi
  echo "generating $huge ..."
  "$bin/makesignal" "$huge.part" --bytes 5368709120 7 && mv "$huge.part" "$huge"
fi
work=$dir/work
cd "$work"

# Runs a command with outputs cleared first (replacing a file would make the
# file system write it back at close and blur the figures); prints
# "seconds peak-KiB user-seconds system-seconds".
measure() {
  rm -f "$work"/waveout-* "$work"/copy.wav "$work"/sox-*.wav
  rm -rf "$work"/copy-folder
  sync
  /usr/bin/time -f "%e %M %U %S" -o "$work/time.txt" "$@" >/dev/null
  cat "$work/time.txt"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

input=$big
cat "$input" >/dev/null  # into the page cache
header() { printf '%-28s %9s %7s %7s %7s %9s\n' "program" "median s" "÷ cp" "user s" "sys s" "peak MiB"; }
header
bench() {
  local name=$1
  shift
  local times=() ratios=() peaks=() users=() syss=()
  for ((i = 0; i < runs; i++)); do
    read -r t m u s < <(measure "$@")
    read -r c _ < <(measure cp "$input" "$work/copy.wav")
    times+=("$t")
    peaks+=("$m")
    users+=("$u")
    syss+=("$s")
    ratios+=("$(awk -v a="$t" -v b="$c" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')")
  done
  last_ratio=$(printf '%s\n' "${ratios[@]}" | median)
  printf '%-28s %9s %7s %7s %7s %9s\n' "$name" "$(printf '%s\n' "${times[@]}" | median)" "$last_ratio" \
    "$(printf '%s\n' "${users[@]}" | median)" "$(printf '%s\n' "${syss[@]}" | median)" \
    "$(printf '%s\n' "${peaks[@]}" | median | awk '{ printf "%.1f", $1 / 1024 }')"
}

programs() {
  bench "cp" cp "$input" "$work/copy.wav"
  bench "lanesplit" "$bin/lanesplit" "$input"
  bench "clarifon" "$bin/clarifon" "$input"
  clarifon16=$last_ratio
  bench "gainflux" "$bin/gainflux" "$input"
  gainflux16=$last_ratio
}
programs

# The same recording as 24-bit samples: --all-widths, set against the
# 16-bit ratios.
if command -v sox >/dev/null 2>&1; then
  wide=$dir/song-1g-24.wav
  [ -f "$wide" ] || { echo "generating $wide ..."; sox "$big" -b 24 "$wide.part.wav" && mv "$wide.part.wav" "$wide"; }
  echo
  echo "--all-widths on the same recording as 24-bit samples:"
  input=$wide
  cat "$input" >/dev/null
  header
  bench "cp" cp "$input" "$work/copy.wav"
  bench "clarifon --all-widths" "$bin/clarifon" --all-widths "$input"
  printf '%-28s %s\n' "  ÷ the 16-bit ratio" "$(awk -v a="$last_ratio" -v b="$clarifon16" 'BEGIN { printf "%.2f", a / b }')"
  bench "gainflux --all-widths" "$bin/gainflux" --all-widths "$input"
  printf '%-28s %s\n' "  ÷ the 16-bit ratio" "$(awk -v a="$last_ratio" -v b="$gainflux16" 'BEGIN { printf "%.2f", a / b }')"

  # And as 32-bit float samples (twice the bytes of the 16-bit file): the
  # wall times set against the 16-bit ones.
  float=$dir/song-1g-float.wav
  [ -f "$float" ] || { echo "generating $float ..."; sox "$big" -e floating-point -b 32 "$float.part.wav" && mv "$float.part.wav" "$float"; }
  echo
  echo "--all-widths on the same recording as 32-bit float samples:"
  input=$float
  cat "$input" >/dev/null
  header
  bench "cp" cp "$input" "$work/copy.wav"
  bench "clarifon --all-widths" "$bin/clarifon" --all-widths "$input"
  bench "gainflux --all-widths" "$bin/gainflux" --all-widths "$input"
  input=$big
fi

# The folder: 32 recordings of 32 MiB (16-bit stereo, quiet passages in
# every one), the files of a session; --jobs 0 against --jobs 1, both
# against cp -r of the folder.
folder=$dir/folder-32x32m
if [ ! -f "$folder/done" ]; then
  echo "generating $folder ..."
  mkdir -p "$folder"
  for i in $(seq -w 1 32); do "$bin/makesignal" "$folder/take$i.wav" --bytes 33554432 "$((10#$i + 100))"; done
  touch "$folder/done"
fi
cat "$folder"/*.wav >/dev/null
echo
echo "a folder of 32 recordings of 32 MiB:"
folder_header() {
  printf '%-28s %9s %7s %7s %7s %9s %7s\n' "program" "median s" "÷ cp" "user s" "sys s" "peak MiB" "÷ j1"
}
folder_bench() {
  local name=$1
  shift
  local times=() ratios=() peaks=() users=() syss=()
  for ((i = 0; i < runs; i++)); do
    read -r t m u s < <(measure "$@" "$folder"/*.wav)
    read -r c _ < <(measure cp -r "$folder" "$work/copy-folder")
    times+=("$t")
    peaks+=("$m")
    users+=("$u")
    syss+=("$s")
    ratios+=("$(awk -v a="$t" -v b="$c" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')")
  done
  last_time=$(printf '%s\n' "${times[@]}" | median)
  printf '%-28s %9s %7s %7s %7s %9s %7s\n' "$name" "$last_time" "$(printf '%s\n' "${ratios[@]}" | median)" \
    "$(printf '%s\n' "${users[@]}" | median)" "$(printf '%s\n' "${syss[@]}" | median)" \
    "$(printf '%s\n' "${peaks[@]}" | median | awk '{ printf "%.1f", $1 / 1024 }')" \
    "$(awk -v a="$last_time" -v b="${serial_time:-$last_time}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
}
folder_header
for p in lanesplit clarifon gainflux; do
  serial_time=
  folder_bench "$p --jobs 1" "$bin/$p" --jobs 1
  serial_time=$last_time
  folder_bench "$p --jobs 0" "$bin/$p" --jobs 0
done
serial_time=

echo
echo "peak memory on a 10 MB file:"
for p in lanesplit clarifon gainflux; do
  read -r _ m _ _ < <(measure "$bin/$p" "$small")
  printf '%-28s %12s MiB\n' "$p" "$(awk -v m="$m" 'BEGIN { printf "%.1f", m / 1024 }')"
done

if [ "$large" = 1 ]; then
  echo
  echo "on a 5 GiB recording (RF64):"
  input=$huge
  header
  programs
  input=$big
fi

if command -v sox >/dev/null 2>&1; then
  echo
  echo "sox equivalents (one run each):"
  runs=1
  bench "sox remix 1 + remix 2" sh -c "sox '$big' sox-l.wav remix 1 && sox '$big' sox-r.wav remix 2"
  bench "sox gain -n" sox "$big" sox-n.wav gain -n
  bench "sox norm" sox "$big" sox-n.wav norm
  bench "sox compand" sox "$big" sox-c.wav compand 0.3,1 6:-70,-60,-20 -5 -90 0.2
fi
rm -f "$work"/waveout-* "$work"/copy.wav "$work"/sox-*.wav "$work/time.txt"
rm -rf "$work"/copy-folder
