#!/usr/bin/env bash
# Installs what the build, the tests and the demo need, from Debian's packages. Safe to run
# again: it installs only what is missing.
set -euo pipefail

packages=(
    cmake ninja-build g++ clang clang-format clang-tidy shellcheck pkgconf
    libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
    libpugixml-dev
    libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev  # tolva-web; JSON for the differential suite too
    chromium chromium-driver python3-selenium  # tolva-web's browser test
    libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev ffmpeg
    libavfilter-dev  # the decoder sources' deinterlacer
    slurm-wlm munge  # the Slurm test's single-node cluster
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
