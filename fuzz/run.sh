#!/usr/bin/env bash
# Builds the fuzzers with clang (ASan + UBSan + libFuzzer) and runs each for N seconds
# (default 20) from its seed corpus. Fails on any crash, leak, timeout or out-of-memory.
#   fuzz/run.sh [seconds-per-fuzzer] [build-dir]
# Extra libFuzzer flags come from FUZZ_FLAGS, e.g. FUZZ_FLAGS="-jobs=4 -workers=4".
set -euo pipefail
seconds=${1:-20}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build=${2:-${TOLVA_FUZZ_BUILD:-$source_dir/build-fuzz}}
fuzzers=(description_fuzzer log_format_fuzzer sample_fuzzer job_fuzzer)

cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
    -DTOLVA_SANITIZE=address -DTOLVA_BUILD_FUZZERS=ON -DTOLVA_WERROR=ON >/dev/null
cmake --build "$build" --target "${fuzzers[@]}"

export TOLVA_LOG_QUIET=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
status=0
for fuzzer in "${fuzzers[@]}"; do
    work="$build/fuzz/$fuzzer.work"
    mkdir -p "$work/corpus" "$work/artifacts"
    echo "== $fuzzer: $seconds s"
    # New inputs go to the work corpus; the committed seeds are only read.
    if ! "$build/fuzz/$fuzzer" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
        -print_final_stats=1 -artifact_prefix="$work/artifacts/" ${FUZZ_FLAGS:-} \
        "$work/corpus" "$here/corpus/$fuzzer" 2>"$work/log"; then
        echo "!! $fuzzer failed; see $work/log and $work/artifacts/"
        tail -n 40 "$work/log"
        status=1
    fi
    grep -E "^stat::(number_of_executed_units|peak_rss_mb)" "$work/log" || true
done
exit $status
