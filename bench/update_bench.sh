#!/bin/sh
# Runs the update benchmarks (bench/update_bench.py): data under /tmp, removed afterwards.
#   bench/update_bench.sh BUILD_DIR [fresh|rss|cut|all] [--files N] [--mib M] [--rss-gib G]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/update_bench.py" "$@"
