#!/usr/bin/env bash
# End to end against the ffmpeg command line: the same generated input (20 s of 1080p30
# testsrc2, a 48 kHz stereo tone and a SubRip track in Matroska) converted to H.264 CRF 23
# veryfast + AAC 128k + SubRip in Matroska by both, with the default threading and with x264
# on one thread; then 60 s of 720p25 with two audio tracks. Prints wall time, CPU time, peak
# memory, output size and the ratios.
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

# run <name> <command...>: wall time, CPU time (user + system) and peak resident memory of the
# command, through GNU time.
run() {
    local name=$1
    shift
    if ! /usr/bin/time -f "%e %U %S %M" -o "$work/$name.time" "$@" >/dev/null 2>"$work/$name.log"; then
        echo "$name failed:" >&2
        tail -n 20 "$work/$name.log" >&2
        return 1
    fi
    read -r wall user sys rss <"$work/$name.time"
    echo "$name $wall $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') $rss"
}

# compare <label> <input> <ffmpeg output options...> -- <tolva-convert options...>
compare() {
    local label=$1 input=$2
    shift 2
    local ff=() tv=()
    while [[ $# -gt 0 && $1 != -- ]]; do ff+=("$1"); shift; done
    shift
    tv=("$@")
    local a b
    a=$(run ffmpeg ffmpeg -hide_banner -nostdin -y -i "$input" "${ff[@]}" "$work/ffmpeg.mkv")
    b=$(run tolva "$tool" "$input" "$work/tolva.mkv" -y -q "${tv[@]}")
    read -r _ fw fc fm <<<"$a"
    read -r _ tw tc tm <<<"$b"
    local fs ts
    fs=$(stat -c %s "$work/ffmpeg.mkv")
    ts=$(stat -c %s "$work/tolva.mkv")
    echo "== $label"
    printf "   %-14s wall %7.2f s  cpu %7.2f s  peak %7.1f MB  size %9d B\n" ffmpeg "$fw" "$fc" \
        "$(awk -v m="$fm" 'BEGIN { print m / 1024 }')" "$fs"
    printf "   %-14s wall %7.2f s  cpu %7.2f s  peak %7.1f MB  size %9d B\n" tolva-convert "$tw" \
        "$tc" "$(awk -v m="$tm" 'BEGIN { print m / 1024 }')" "$ts"
    awk -v fw="$fw" -v tw="$tw" -v fm="$fm" -v tm="$tm" -v fs="$fs" -v ts="$ts" 'BEGIN {
        printf "   ratios tolva/ffmpeg: wall %.3f (%.3f without the 2 s of release pauses)," \
               " peak memory %.3f, size %+.2f %%\n", tw / fw, (tw - 2) / fw, tm / fm,
               100 * (ts - fs) / fs }'
    for out in ffmpeg tolva; do
        ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/$out.mkv" | tr '\n' ' '
        echo "($out)"
    done
}

echo "input: $(du -h "$work/input.mkv" | cut -f1), 20 s 1080p30 + 48 kHz stereo + SubRip"
compare "20 s 1080p30 to MKV, H.264 veryfast CRF 23 + AAC 128k" "$work/input.mkv" \
    -map 0 -c:v libx264 -preset veryfast -crf 23 -c:a aac -b:a 128k -c:s srt \
    -- -c:v h264 -preset veryfast -crf 23 -c:a aac -b:a 128k
compare "the same, x264 on one thread" "$work/input.mkv" \
    -map 0 -c:v libx264 -preset veryfast -crf 23 -threads:v 1 -c:a aac -b:a 128k -c:s srt \
    -- -c:v h264 -preset veryfast -crf 23 -threads 1 -c:a aac -b:a 128k

ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i testsrc2=size=1280x720:rate=25:duration=60 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 \
    -f lavfi -i sine=frequency=660:sample_rate=48000:duration=60 \
    -map 0:v -map 1:a -map 2:a -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p \
    -c:a pcm_s16le -ac 2 "$work/input720.mkv"
compare "60 s 720p25 with two audio tracks to MKV" "$work/input720.mkv" \
    -map 0 -c:v libx264 -preset veryfast -crf 23 -c:a aac -b:a 128k \
    -- -c:v h264 -preset veryfast -crf 23 -c:a aac -b:a 128k --audio all
