#!/usr/bin/env bash
# Runs the benchmarks built under a build directory (default build-bench):
#   bash bench/run.sh [BUILD_DIR] [benchmark options...]
# The options go to every Google Benchmark program.
set -euo pipefail

build=${1:-build-bench}
[ $# -gt 0 ] && shift
bin="$build/bin"
[ -d "$bin" ] || { echo "no programs under $bin: build with KESTRIN_BENCH=ON first" >&2; exit 1; }

# Function benchmarks: every bench_* program.
found=0
for b in "$bin"/bench_*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b" "$@"
done
[ "$found" = 1 ] || { echo "no bench_* programs under $bin" >&2; exit 1; }

# The whole conversion at scale: kestrin against its floor.
bash "$(dirname "$0")/whole-conversion.sh" "$build"
