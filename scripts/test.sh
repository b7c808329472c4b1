#!/usr/bin/env bash
# Set up, build and run the whole test suite. Optional argument: a preset (default, clang, asan,
# tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
bash scripts/bootstrap.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"
