#!/usr/bin/env bash
# Builds the engine benchmarks (Release at -O2, as the figures in BENCHMARKS.md were taken)
# and runs them.
#   bench/run.sh [build-dir] [extra Google Benchmark flags...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build=${1:-${TOLVA_BENCH_BUILD:-$source_dir/build-bench}}
shift || true
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DTOLVA_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target engine_bench
"$build/bench/engine_bench" --benchmark_counters_tabular=true "$@"
