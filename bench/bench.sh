#!/usr/bin/env bash
# Benchmark: each program on a 1 GiB 16-bit stereo 44.1 kHz recording,
# paired with cp of the same file, plus peak memory on a 10 MB file.
#
#   bench.sh BINDIR [RUNS]
#
# The recordings are generated once and kept in $SONIVEX_BENCH_DIR
# (default ~/.cache/sonivex-bench), outside the source tree.
set -euo pipefail
bin=$(cd "$1" && pwd)
runs=${2:-3}
dir=${SONIVEX_BENCH_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/sonivex-bench}
mkdir -p "$dir/work"
big=$dir/song-1g.wav
small=$dir/song-10m.wav
[ -f "$big" ] || { echo "generating $big ..."; "$bin/makesignal" "$big.part" --bytes 1073741824 7 && mv "$big.part" "$big"; }
[ -f "$small" ] || "$bin/makesignal" "$small" --bytes 10000000 7
work=$dir/work
cd "$work"

# Runs a command with outputs cleared first (replacing a file would make the
# file system write it back at close and blur the figures); prints
# "seconds peak-KiB".
measure() {
  rm -f "$work"/waveout-* "$work"/copy.wav "$work"/sox-*.wav
  sync
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null
  cat "$work/time.txt"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

cat "$big" >/dev/null  # into the page cache
printf '%-28s %10s %10s %12s\n' "program" "median s" "÷ cp" "peak MiB"
bench() {
  local name=$1
  shift
  local times=() ratios=() peaks=()
  for ((i = 0; i < runs; i++)); do
    read -r t m < <(measure "$@")
    read -r c _ < <(measure cp "$big" "$work/copy.wav")
    times+=("$t")
    peaks+=("$m")
    ratios+=("$(awk -v a="$t" -v b="$c" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')")
  done
  printf '%-28s %10s %10s %12s\n' "$name" "$(printf '%s\n' "${times[@]}" | median)" \
    "$(printf '%s\n' "${ratios[@]}" | median)" \
    "$(printf '%s\n' "${peaks[@]}" | median | awk '{ printf "%.1f", $1 / 1024 }')"
}

bench "cp" cp "$big" "$work/copy.wav"
bench "lanesplit" "$bin/lanesplit" "$big"
bench "clarifon" "$bin/clarifon" "$big"
bench "gainflux" "$bin/gainflux" "$big"

echo
echo "peak memory on a 10 MB file:"
for p in lanesplit clarifon gainflux; do
  read -r _ m < <(measure "$bin/$p" "$small")
  printf '%-28s %12s MiB\n' "$p" "$(awk -v m="$m" 'BEGIN { printf "%.1f", m / 1024 }')"
done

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
