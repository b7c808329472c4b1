#!/usr/bin/env bash
# Segment-parallel tolva-convert against the ffmpeg command line, both on the same generated
# inputs (1080p30 testsrc2, lossless H.264 with a key frame every 250 frames (8.3 s), a 48 kHz
# stereo tone and a SubRip track, in Matroska) and with the same settings: H.264 (x264
# veryfast, CRF 23) + AAC 128k + SubRip into Matroska; then x265, libvpx-vp9 and SVT-AV1 on
# 12 s of 720p. Every tolva-convert figure is taken in the same run as ffmpeg's, the two in
# turn, and given as a ratio to it; each row keeps the machine's load when the run began and
# its CPU time, so that the cores busy (CPU time / (cores x wall)) can be given beside it.
#
#   bench/segments_vs_ffmpeg.sh <build-dir> [out-dir]
#
# Writes <out-dir>/segments.csv (one row a run: case, x, tool, wall s, peak KB, bytes, CPU s,
# cores, 1-minute load average before the run) and
# <out-dir>/quality.csv (tool, PSNR against the input in dB, bytes), prints the ratios, and draws
# <out-dir>/segments_cores.svg and <out-dir>/segments_length.svg with bench/plot_segments.py.
# RUNS (default 3) sets the runs of the main 20 s case.
set -euo pipefail
build=${1:?usage: segments_vs_ffmpeg.sh <build-dir> [out-dir]}
out=${2:-bench/results}
tool="$build/bin/tolva-convert"
[[ -x $tool ]] || { echo "no $tool: build the tolva-convert target first" >&2; exit 2; }
runs=${RUNS:-3}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
csv=$out/segments.csv
work=$(mktemp -d /tmp/tolva-segments-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
all=$(nproc)

cat >"$work/cues.srt" <<'CUES'
1
00:00:01,000 --> 00:00:03,000
First cue

2
00:00:08,000 --> 00:00:10,500
Second cue
CUES

# input <seconds> [size]: the lossless test input of that length (1080p unless size).
input() {
    local size=${2:-1920x1080}
    local file=$work/input$1-$size.mkv
    if [[ ! -f $file ]]; then
        ffmpeg -hide_banner -loglevel error -y \
            -f lavfi -i "testsrc2=size=$size:rate=30:duration=$1" \
            -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$1" -i "$work/cues.srt" \
            -map 0:v -map 1:a -map 2:s -c:v libx264 -preset ultrafast -qp 0 -g 250 \
            -pix_fmt yuv420p -c:a pcm_s16le -ac 2 -c:s srt "$file"
    fi
    echo "$file"
}

# run <case> <x> <tool> <cores> <output> <command...>: one timed run, a row of the CSV.
run() {
    local case=$1 x=$2 name=$3 cores=$4 output=$5
    shift 5
    rm -f "$output"
    local load
    load=$(cut -d' ' -f1 /proc/loadavg)
    if ! /usr/bin/time -f "%e %M %U %S" -o "$work/time" taskset -c "0-$((cores - 1))" "$@" \
        >/dev/null 2>"$work/log"; then
        echo "$name failed:" >&2
        tail -n 20 "$work/log" >&2
        exit 1
    fi
    read -r wall peak user sys <"$work/time"
    echo "$case,$x,$name,$wall,$peak,$(stat -c %s "$output"),$(awk "BEGIN{print $user + $sys}"),$cores,$load" \
        >>"$csv"
}

# The video settings of a case, for ffmpeg and for tolva-convert: VIDEO names them.
ffmpeg_video() {
    case ${VIDEO:-h264} in
        h264) echo "-c:v libx264 -preset veryfast -crf 23" ;;
        hevc) echo "-c:v libx265 -preset medium -crf 28" ;;
        vp9) echo "-c:v libvpx-vp9 -crf 32 -b:v 0 -row-mt 1" ;;
        av1) echo "-c:v libsvtav1 -crf 35" ;;
    esac
}
tolva_video() {
    case ${VIDEO:-h264} in
        h264) echo "-c:v h264 -preset veryfast -crf 23" ;;
        hevc) echo "-c:v hevc -preset medium -crf 28" ;;
        vp9) echo "-c:v vp9 -crf 32" ;;
        av1) echo "-c:v av1 -crf 35" ;;
    esac
}
ffmpeg_job() {  # <input> <output>
    # shellcheck disable=SC2046
    ffmpeg -hide_banner -nostdin -y -i "$1" -map 0 $(ffmpeg_video) -c:a aac -b:a 128k \
        -c:s srt "$2"
}
tolva_job() {  # <input> <output> [options]
    local in=$1 to=$2
    shift 2
    # shellcheck disable=SC2046
    "$tool" "$in" "$to" -y -q $(tolva_video) -c:a aac -b:a 128k "$@"
}
export -f ffmpeg_video tolva_video ffmpeg_job tolva_job
export tool

# pair <case> <x> <cores> <input> <tolva name> [tolva options]: ffmpeg, then tolva-convert.
pair() {
    local case=$1 x=$2 cores=$3 in=$4 name=$5
    shift 5
    run "$case" "$x" ffmpeg "$cores" "$work/ffmpeg.mkv" bash -c 'ffmpeg_job "$@"' _ "$in" \
        "$work/ffmpeg.mkv"
    run "$case" "$x" "$name" "$cores" "$work/$name.mkv" bash -c 'tolva_job "$@"' _ "$in" \
        "$work/$name.mkv" "$@"
}

psnr() {  # <output> <input>: average PSNR of the picture against the input
    ffmpeg -hide_banner -nostdin -i "$1" -i "$2" -lavfi "[0:v][1:v]psnr" -f null - 2>&1 |
        sed -n 's/.*average:\([0-9.]*\).*/\1/p'
}

echo "case,x,tool,wall_s,peak_kb,bytes,cpu_s,cores,load" >"$csv"
in20=$(input 20)

# The main case: 20 s on every core, with the automatic segments, with eight, and with one.
for _ in $(seq "$runs"); do
    pair main 20 "$all" "$in20" tolva-auto
    run main 20 tolva-8 "$all" "$work/tolva-8.mkv" bash -c 'tolva_job "$@"' _ "$in20" \
        "$work/tolva-8.mkv" --segments 8
    run main 20 tolva-1 "$all" "$work/tolva-1.mkv" bash -c 'tolva_job "$@"' _ "$in20" \
        "$work/tolva-1.mkv" --segments 1
done
# Quality at the same settings: five segments against one run with one segment's encoder
# threads (x264's output depends on its thread count), and the defaults against each other.
run quality 20 tolva-5 "$all" "$work/tolva-5.mkv" bash -c 'tolva_job "$@"' _ "$in20" \
    "$work/tolva-5.mkv" --segments 5
run quality 20 tolva-1-fifth "$all" "$work/tolva-1-fifth.mkv" bash -c 'tolva_job "$@"' _ \
    "$in20" "$work/tolva-1-fifth.mkv" --segments 1 -threads $((all / 5))
for name in ffmpeg tolva-auto tolva-8 tolva-1 tolva-5 tolva-1-fifth; do
    echo "$name,$(psnr "$work/$name.mkv" "$in20"),$(stat -c %s "$work/$name.mkv")"
done >"$out/quality.csv"

# Wall time against cores (20 s) and against the input's length (every core).
for cores in 2 4 8 "$all"; do
    pair cores "$cores" "$cores" "$in20" tolva-auto
done
for length in 10 30 60 120; do
    pair length "$length" "$all" "$(input "$length")" tolva-auto
done

# Every codec, 12 s of 720p on every core: auto against one segment (x = 12).
in720=$(input 12 1280x720)
for video in hevc vp9 av1; do
    for _ in $(seq "$runs"); do
        VIDEO=$video pair "codec-$video" 12 "$all" "$in720" tolva-auto
        VIDEO=$video run "codec-$video" 12 tolva-1 "$all" "$work/tolva-1.mkv" \
            bash -c 'tolva_job "$@"' _ "$in720" "$work/tolva-1.mkv" --segments 1
    done
done

python3 "$here/plot_segments.py" "$out"
