#!/usr/bin/env bash
# End to end against the ffmpeg command line: the same generated input (20 s of 1080p30
# testsrc2, a 48 kHz stereo tone and a SubRip track in Matroska) converted to H.264 CRF 23
# veryfast + AAC 128k + SubRip in Matroska by both; prints wall time, CPU time and output.
#   bench/vs_ffmpeg.sh <build-dir>     (needs <build-dir>/bin/tolva-convert)
set -euo pipefail
build=${1:?usage: vs_ffmpeg.sh <build-dir>}
tool="$build/bin/tolva-convert"
if [[ ! -x $tool ]]; then
    echo "no $tool: build the tolva-convert target first" >&2
    exit 2
fi
work=$(mktemp -d /tmp/tolva-vs-ffmpeg-XXXXXX)
trap 'rm -rf "$work"' EXIT

cat >"$work/cues.srt" <<'CUES'
1
00:00:01,000 --> 00:00:03,000
First cue

2
00:00:08,000 --> 00:00:10,500
Second cue

3
00:00:15,000 --> 00:00:19,000
Third cue
CUES
ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=20 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 \
    -i "$work/cues.srt" \
    -map 0:v -map 1:a -map 2:s -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p \
    -c:a pcm_s16le -ac 2 -c:s srt "$work/input.mkv"

# run <name> <command...>: prints the wall time and the CPU time (user + system, children
# included) of the command.
run() {
    local name=$1
    shift
    local start end
    start=$(date +%s.%N)
    local cpu
    if ! cpu=$( { TIMEFORMAT='%U %S'; time "$@" >/dev/null 2>"$work/$name.log"; } 2>&1 ); then
        echo "$name failed:" >&2
        tail -n 20 "$work/$name.log" >&2
        return 1
    fi
    end=$(date +%s.%N)
    awk -v n="$name" -v s="$start" -v e="$end" -v c="$cpu" \
        'BEGIN { split(c, t, " "); printf "%-14s wall %7.2f s   cpu %7.2f s\n", n, e - s, t[1] + t[2] }'
}

echo "input: $(du -h "$work/input.mkv" | cut -f1), 20 s 1080p30 + 48 kHz stereo + SubRip"
run ffmpeg ffmpeg -hide_banner -nostdin -y -i "$work/input.mkv" -map 0 \
    -c:v libx264 -preset veryfast -crf 23 -c:a aac -b:a 128k -c:s srt "$work/ffmpeg.mkv"
run tolva-convert "$tool" "$work/input.mkv" "$work/tolva.mkv" -y -q
for out in ffmpeg tolva; do
    echo "-- $out.mkv: $(du -h "$work/$out.mkv" | cut -f1)"
    ffprobe -v error -show_entries stream=index,codec_name,width,height,sample_rate,channels \
        -show_entries format=duration -of compact "$work/$out.mkv"
done
