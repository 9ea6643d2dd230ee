#!/bin/sh
# Runs check_bench in a throw-away prefix under /tmp and removes it afterwards.
#   bench/check_bench.sh BUILD_DIR [warm [FILES] | full [FILES] [BYTES]]   (no mode: both)
set -eu
build=${1:?usage: check_bench.sh BUILD_DIR [warm|full ...]}
shift
cmake --build "$build" --target check_bench >/dev/null
prefix=$(mktemp -d /tmp/velkor-check-bench.XXXXXX)
trap 'rm -rf "$prefix"' EXIT INT TERM
mkdir -p "$prefix/drive_c/Velkor"
cp "$build/bench/check_bench" "$prefix/drive_c/Velkor/check_bench"
export VELKOR_PREFIX="$prefix"
if [ $# -eq 0 ]; then
    "$prefix/drive_c/Velkor/check_bench" warm
    rm -rf "$prefix/drive_c/Games"
    "$prefix/drive_c/Velkor/check_bench" full
else
    "$prefix/drive_c/Velkor/check_bench" "$@"
fi
