#!/usr/bin/env bash
# A consumer outside the tree: installs the default build into a staging prefix and moves it
# (an installation must not depend on where it was made), checks that the documentation is
# installed, then builds each example from the installed copy and tolva-convert as projects of
# their own against it, with find_package(Tolva) and with pkg-config, and converts a real file
# with each. Every output is checked with ffprobe.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --preset default >/dev/null
cmake --build --preset default
cmake --install build/default --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/prefix"
prefix=$work/prefix
docs=$prefix/share/doc/tolva
export TOLVA_LOG_QUIET=1

# An installation alone is enough to start: the READMEs and the examples.
for doc in README.md kit/README.md tools/tolva-convert/README.md plugins_ffmpeg/README.md \
    sources/README.md examples/README.md slurm/README.md tolva_log/README.md \
    examples/convert-file/CMakeLists.txt examples/memory-source/CMakeLists.txt \
    examples/plugins/CMakeLists.txt examples/plugins/Dll_Info_Config.xml \
    slurm/submit-batch.sh slurm/submit-segments.sh; do
    if [ ! -f "$docs/$doc" ]; then
        echo "install_check: $docs/$doc is not installed" >&2
        exit 1
    fi
done

# build NAME SOURCE_FOLDER: an outside project against the prefix alone; warnings are errors
# here, with the compiler we test with, as in our own build.
build() {
    cmake -S "$2" -B "$work/$1" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS=-Werror \
        >/dev/null
    cmake --build "$work/$1" >/dev/null
}

# run COMMAND...: quiet, its output shown when it fails.
run() {
    "$@" >"$work/run.log" 2>&1 || { cat "$work/run.log" >&2; echo "install_check: $* failed" >&2; exit 1; }
}

# streams FILE [ffprobe options]: codec, size and decoded frame count of each stream.
streams() {
    local file=$1
    shift
    ffprobe -v error "$@" -count_frames -show_entries stream=codec_name,width,height,nb_read_frames \
        -of csv=p=0 "$file" | tr '\n' ' '
}

# expect FILE WANT [ffprobe options]
expect() {
    local file=$1 want=$2
    shift 2
    local got
    got=$(streams "$file" "$@")
    if [ "$got" != "$want" ]; then
        echo "install_check: $file holds '$got', expected '$want'" >&2
        exit 1
    fi
    echo "install_check: $(basename "$file"): $want"
}

# A real input, 2 s of H.264 at 25 fps with AAC, and what ffmpeg makes of it as H.264 and AAC:
# the conversions must hold the same streams with as many frames.
input=$work/input.mkv
run ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 \
    -f lavfi -i sine=frequency=440:duration=2 -c:v libx264 -pix_fmt yuv420p -c:a aac \
    -shortest "$input"
run ffmpeg -v error -i "$input" -c:v libx264 -c:a aac "$work/reference.mkv"
reference=$(streams "$work/reference.mkv")
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of csv=p=0 "$input")

build convert-file "$docs/examples/convert-file"
run "$work/convert-file/convert_file" "$input" "$work/out.mkv"
expect "$work/out.mkv" "$reference"

# A failure is explained from the converter's log, through the host kit.
if "$work/convert-file/convert_file" "$input" "$work/none.out" NONE H264 >"$work/failed.log" 2>&1 ||
    ! grep -q "convert_file: failed: no muxer plug-in for NONE" "$work/failed.log"; then
    cat "$work/failed.log" >&2
    echo "install_check: convert_file did not explain a missing muxer plug-in" >&2
    exit 1
fi

build memory-source "$docs/examples/memory-source"
run "$work/memory-source/memory_source" "$work/memory.mkv"
expect "$work/memory.mkv" "h264,320,240,50 "
# The same source built with UndefinedBehaviorSanitizer, vptr check included.
ubsan="-fsanitize=undefined -fsanitize=vptr -fno-sanitize-recover=all"
cmake -S "$docs/examples/memory-source" -B "$work/memory-ubsan" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="-Werror $ubsan" \
    -DCMAKE_EXE_LINKER_FLAGS="$ubsan" >/dev/null
cmake --build "$work/memory-ubsan" >/dev/null
run "$work/memory-ubsan/memory_source" "$work/memory-ubsan.mkv"
expect "$work/memory-ubsan.mkv" "h264,320,240,50 "

# The example plug-ins, found through their own description file by our libTolva_Log.so.
build plugins "$docs/examples/plugins"
TOLVA_CONFIG_DIR=$work/plugins TOLVA_PLUGIN_ROOT=$work/plugins \
    run "$work/convert-file/convert_file" "$input" "$work/out.pgm" PGMS GRAY
expect "$work/out.pgm" "pgm,320,240,$frames " -f pgm_pipe

build tolva-convert tools/tolva-convert
run "$work/tolva-convert/tolva-convert" "$input" "$work/tolva-convert.mkv"
expect "$work/tolva-convert.mkv" "$reference"
# Its segments (Tolva::segments) joined, frame for frame.
run "$work/tolva-convert/tolva-convert" "$input" "$work/segments.mkv" --segments 2
expect "$work/segments.mkv" "$reference"
"$prefix/bin/tolva-convert" --list-plugins | grep -q "libtolva_ffmpeg_muxer.so"

# The same host through pkg-config.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046
run g++ -std=c++20 -Wall -Wextra -Werror -o "$work/convert_file_pc" \
    "$docs/examples/convert-file/convert_file.cpp" \
    -DTOLVA_MODULE="\"$(pkg-config --variable=module tolva)\"" \
    $(pkg-config --cflags --libs tolva-segments tolva-kit tolva-sources)
run "$work/convert_file_pc" "$input" "$work/pc.mkv"
expect "$work/pc.mkv" "$reference"
echo "install_check: every example and tolva-convert build and convert against the installation"
