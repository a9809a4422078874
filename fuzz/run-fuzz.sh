#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the fuzz preset and runs every fuzz target for SECONDS each.
#
#   fuzz/run-fuzz.sh SECONDS [TARGET...]
#
# Each target starts from its corpus (build/fuzz/corpus/<target>, kept
# between runs), the generated seeds (build/fuzz/seeds/<target>) and the
# kept regression inputs (fuzz/regressions/<target>), which therefore are
# replayed first. A crash, sanitizer report, leak, input slower than one
# second or RSS above 2 GiB is a finding: the input is saved under
# build/fuzz/artifacts/<target>/ and the script ends with status 1.
# An input that timed out is run once more by itself: on a busy machine a
# fast input can miss the limit while it waits for a processor, so it counts
# only when the replay times out too. Otherwise it is moved to
# build/fuzz/artifacts/<target>/unconfirmed/ and fuzzing goes on for the
# rest of the time.
# Set FUZZ_NO_BUILD=1 to use the targets already built.
set -u

if [ $# -lt 1 ]; then
  echo "usage: $0 SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz

if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
  (cd "$root" && cmake --preset fuzz >/dev/null && cmake --build --preset fuzz) || exit 1
fi
if [ $# -eq 0 ]; then
  set -- $(cd "$build/bin" && ls fuzz_* 2>/dev/null)
fi

# Fresh seeds for the targets of this run only, so that runs over other
# targets may go on at the same time.
fresh=$build/seeds.$$
rm -rf "$fresh"
"$build/bin/make_fuzz_seeds" "$fresh" || exit 1
for target in "$@"; do
  rm -rf "$build/seeds/$target"
  mkdir -p "$build/seeds"
  [ -d "$fresh/$target" ] && mv "$fresh/$target" "$build/seeds/$target"
done
rm -rf "$fresh"

failed=""
for target in "$@"; do
  exe=$build/bin/$target
  if [ ! -x "$exe" ]; then
    echo "$target: not built" >&2
    failed="$failed $target"
    continue
  fi
  mkdir -p "$build/corpus/$target" "$build/artifacts/$target" "$build/logs"
  kept=$root/fuzz/regressions/$target
  [ -d "$kept" ] || kept=
  log=$build/logs/$target.log
  echo "== $target: ${seconds}s"
  remaining=$seconds
  excused=0
  while :; do
    began=$(date +%s)
    "$exe" -max_total_time="$remaining" -timeout=1 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target/" \
      "$build/corpus/$target" "$build/seeds/$target" ${kept:+"$kept"} >"$log" 2>&1
    status=$?
    [ $status -ne 0 ] || break
    # Only a timeout can be excused; crashes, sanitizer reports, leaks and
    # memory limits always count.
    unit=$(sed -n 's/^.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    case ${unit##*/} in
      timeout-*) ;;
      *) break ;;
    esac
    grep -q 'ERROR: libFuzzer: timeout' "$log" || break
    replay=$build/logs/$target.replay.log
    "$exe" -timeout=1 -rss_limit_mb=2048 "$unit" >"$replay" 2>&1 && grep -q '^Executed ' "$replay" || break
    took=$(sed -n 's/^Executed .* in \([0-9]*\) ms$/\1/p' "$replay")
    mkdir -p "$build/artifacts/$target/unconfirmed"
    mv "$unit" "$build/artifacts/$target/unconfirmed/"
    excused=$((excused + 1))
    cp "$log" "$log.unconfirmed-$excused"
    echo "   timeout not confirmed: ${unit##*/} replays in ${took:-?} ms (log $log.unconfirmed-$excused)"
    remaining=$((remaining - ($(date +%s) - began)))
    if [ $remaining -le 0 ] || [ $excused -ge 10 ]; then
      status=0
      break
    fi
  done
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  echo "   status $status, ${execs:-?} executions, ${rate:-?}/s, log $log"
  if [ $status -ne 0 ]; then
    grep -E 'ERROR|SUMMARY|invariant broken|Test unit written' "$log" | head -20
    failed="$failed $target"
  fi
done

if [ -n "$failed" ]; then
  echo "findings or failures in:$failed" >&2
  exit 1
fi
echo "no findings"
