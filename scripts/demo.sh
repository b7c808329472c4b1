#!/usr/bin/env bash
# Set up, build, and run the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake --preset default
cmake --build --preset default
if [ -x build/default/bin/tolva-convert ]; then
    mkdir -p out
    build/default/bin/tolva-convert testsrc:duration=10 out/demo.mkv -y "$@"
else
    build/default/bin/tolva-example-host
fi
