#!/usr/bin/env bash
# Checks every tracked C and C++ file against the committed .clang-format; lists the files that
# deviate and fails if there are any. With --fix, reformats them in place instead.
#   scripts/check_format.sh [--fix]
# The layout of clang-format's output changes between releases: CLANG_FORMAT names the binary
# (default clang-format-14, as CI installs it, else clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
case "${1:-}" in
    --fix) fix=1 ;;
    "") ;;
    *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac
format="${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}"
[ -n "$format" ] || { echo "check_format: clang-format not found (scripts/bootstrap.sh)" >&2; exit 2; }

mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if [ "$fix" -eq 1 ]; then
    printf '%s\0' "${files[@]}" | xargs -0 -r -n 100 "$format" -i --style=file
    exit 0
fi
# Few runs over all files; each violation is reported as FILE:LINE:COL: error: ...
status=0
output=$(printf '%s\0' "${files[@]}" |
    xargs -0 -r -n 100 "$format" --dry-run --Werror --style=file 2>&1) || status=$?
mapfile -t deviating < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*clang-format-violations.*$/\1/p' \
    <<<"$output" | sort -u)
if [ "$status" -ne 0 ] && [ ${#deviating[@]} -eq 0 ]; then
    echo "$output" >&2
    echo "check_format: $format failed" >&2
    exit 2
fi
if [ ${#deviating[@]} -gt 0 ]; then
    echo "check_format: ${#deviating[@]} file(s) deviate from .clang-format ($format):"
    printf '  %s\n' "${deviating[@]}"
    echo "fix with: $format -i FILE...   (or scripts/check_format.sh --fix)"
    exit 1
fi
echo "check_format: ${#files[@]} files match .clang-format"
