#!/usr/bin/env bash
# Runs clang-tidy with the committed .clang-tidy over our own sources, from the default build's
# compile database: the module, the host kit and sample object, the host utility library,
# COMSupport, the plug-ins, the decoder sources and the tools, not the tests, benchmarks or
# fuzzers. Fails on any finding.
#   scripts/tidy.sh
# CLANG_TIDY names the binary (default clang-tidy-14, as CI installs it, else clang-tidy); JOBS
# the runs at once (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
tidy="${CLANG_TIDY:-$(command -v clang-tidy-14 || command -v clang-tidy || true)}"
[ -n "$tidy" ] || { echo "tidy: clang-tidy not found (scripts/bootstrap.sh)" >&2; exit 2; }
jobs=${JOBS:-$(nproc)}
build=build/default
# Generated headers (the web page's assets) exist only after a build.
cmake --preset default >/dev/null
cmake --build --preset default

tree=$PWD
mapfile -t files < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" |
    grep "^$tree/" | grep -v -E "^$tree/(tests|bench|fuzz)/|/tests/" | sort -u)
[ ${#files[@]} -gt 0 ] || { echo "tidy: no sources in $build/compile_commands.json" >&2; exit 2; }

# Headers count as ours when they are in the tree and outside the build folder.
filter="^$tree/(include|src|platform|text|sample|kit|tolva_log|comsupport|plugins_ffmpeg|ffmpeg_common|sources|tools)/"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\0' "${files[@]}" |
    xargs -0 -r -P "$jobs" -n 4 "$tidy" -p "$build" --quiet "--header-filter=$filter" \
        >"$log" 2>&1 || status=$?
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log" || true
if [ "$status" -ne 0 ]; then
    echo "tidy: findings in our sources (.clang-tidy)" >&2
    exit 1
fi
echo "tidy: ${#files[@]} sources pass .clang-tidy"
