#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs the three programs on a generated example recording and shows what
# they print and which files they write. Usage: run-example.sh BINDIR WORKDIR
set -eu
bin=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
cd "$work"
"$bin/makesignal" song.wav 3
echo "== example recording: $work/song.wav (3 s, 16-bit stereo, 44.1 kHz)"
for tool in lanesplit gainflux clarifon; do
  [ -x "$bin/$tool" ] || continue
  args=song.wav
  [ "$tool" = clarifon ] && args="-v song.wav"
  echo
  echo "\$ $tool $args"
  "$bin/$tool" $args
done
echo
echo "== files written:"
ls -l "$work"
