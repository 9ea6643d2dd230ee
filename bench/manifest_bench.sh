#!/usr/bin/env bash
# Reading and verifying a signed update list of 100,000 entries, next to openssl verifying the same
# signature and Python's json.loads reading the same body. Prints time and peak memory of each.
#   bench/manifest_bench.sh [BUILD_DIR] [ENTRIES]     defaults: build/release, 100000
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
entries=${2:-100000}
cmake --build "$build" --target manifest_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/manifest_bench" make "$work" "$entries"
openssl pkey -in "$work/key.pem" -pubout -out "$work/pub.pem"

measure() {  # label, command...
  local label=$1
  shift
  /usr/bin/time -f "%e s elapsed, peak RSS %M KiB" -o "$work/time.txt" "$@" >"$work/out.txt" 2>&1 || {
    cat "$work/out.txt"
    exit 1
  }
  printf '%-34s %s   %s\n' "$label" "$(cat "$work/time.txt")" "$(tail -n 1 "$work/out.txt")"
}

measure "velkor (1 run: read+verify)" "$build/bench/manifest_bench" verify "$work" 1
measure "velkor (5 runs)" "$build/bench/manifest_bench" verify "$work" 5
measure "openssl pkeyutl -verify" openssl pkeyutl -verify -pubin -inkey "$work/pub.pem" -rawin \
  -in "$work/body.txt" -sigfile "$work/sig.bin"
measure "python3 json.loads(body)" python3 -c \
  "import json,sys,time; t=time.perf_counter(); d=json.loads(open(sys.argv[1],'rb').read()); print('json.loads %.1f ms, %d files' % ((time.perf_counter()-t)*1000, len(d['files'])))" \
  "$work/body.txt"
measure "python3 startup only" python3 -c "pass"
