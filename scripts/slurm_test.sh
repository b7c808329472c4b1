#!/usr/bin/env bash
# Batches and segmented jobs on a real Slurm cluster: starts a single-node cluster of this
# machine on loopback (scripts/slurm_cluster.sh), runs a batch of four and a segmented job as
# job arrays with the commands of slurm/README.md, kills one array task of each with SIGKILL
# and shows that the resubmitted arrays complete them, judges every output against the same
# job run locally (the same packets: frame counts, times, durations) and on its own (every
# frame, continuous video, audio beside it), then stops the cluster. The cluster's arrays hold
# at most four tasks, so that the batch of five goes as two arrays; the list's name begins with
# "-" and holds a "%"; a resubmission while the segments still run is refused, and a list
# edited after its submission is refused by its task.
#
#     scripts/slurm_test.sh [BUILD_DIR]     (default build/default; run as root)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
export TOLVA_CONVERT=$build/bin/tolva-convert
# A fresh machine may not have Slurm yet.
if ! command -v slurmctld >/dev/null || ! command -v munged >/dev/null; then
    bash "$root/scripts/bootstrap.sh"
fi
work=$(mktemp -d /tmp/tolva-slurm-test-XXXXXX)
chmod 755 "$work" # munged wants every folder above its socket searchable by all
cleanup() {
    bash "$root/scripts/slurm_cluster.sh" stop "$work/cluster" || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "slurm_test: FAILED: $*" >&2
    for log in "$work"/shared/*.logs/*.out "$work"/shared/out/*.logs/*.out \
        "$work"/cluster/log/slurmctld.log; do
        [ -f "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
    done
    exit 1
}

# Runs "$@" until it succeeds, at most $1 seconds.
wait_until() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.5
    done
}
left_queue() { [ -z "$(squeue -h -j "$1" 2>/dev/null)" ]; }
state_of() { scontrol -o show job "$1" | grep -o 'JobState=[A-Z_]*' | cut -d= -f2; }
running() { [ "$(state_of "$1")" = RUNNING ]; }
exists() { [ -n "$(find "$shared/out" -name "$1")" ]; }
count_of() { find "$shared/out" -name "$1" | wc -l; }
# Every task of an array (or the one job) completed.
completed() {
    local job
    for job in "$@"; do
        [ "$(state_of "$job")" = COMPLETED ] || fail "$job: $(state_of "$job")"
    done
}

# SIGKILL to an array task's tolva-convert, as a crash or the OOM killer would end it (scancel
# would only ask it to stop, after which a task drops its output on its own), once the task
# has begun writing a file named like $2.
kill_task() {
    wait_until 120 running "$1" || fail "$1 never ran"
    wait_until 120 exists "$2" || fail "$1 never began its output"
    local id pid
    id=$(scontrol -o show job "$1" | grep -o '^JobId=[0-9]*' | cut -d= -f2)
    for pid in $(scontrol listpids "$id" | awk 'NR > 1 { print $1 }'); do
        if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tolva-convert ]; then
            kill -KILL "$pid"
        fi
    done
}

packets() {
    ffprobe -v error -show_entries packet=stream_index,pts,duration -of csv=p=0 "$1"
}
streams() {
    ffprobe -v error -count_frames -show_entries stream=codec_type,codec_name,nb_read_frames \
        -of csv=p=0 "$1"
}
# "FIRST END" in seconds of a stream's packets.
span_of() {
    ffprobe -v error -select_streams "$2" -show_entries packet=pts_time,duration_time \
        -of csv=p=0 "$1" |
        awk -F, '$1 == "" { next } !seen++ || $1 < first { first = $1 }
                 $1 + $2 > end { end = $1 + $2 } END { print first, end }'
}
# judge OUTPUT LOCAL SECONDS: as the local run, every frame of SECONDS at 25 fps, continuous
# video, and audio that begins with it and lasts as long.
judge() {
    local output=$1 local=$2 seconds=$3 name frames gaps video audio
    name=$(basename "$output")
    [ "$(streams "$output")" = "$(streams "$local")" ] || fail "$name: streams differ from local"
    [ "$(packets "$output")" = "$(packets "$local")" ] || fail "$name: packets differ from local"
    frames=$(ffprobe -v error -count_frames -select_streams v:0 \
        -show_entries stream=nb_read_frames -of csv=p=0 "$output")
    [ "$frames" -eq $((25 * seconds)) ] || fail "$name: $frames video frames, not $((25 * seconds))"
    gaps=$(ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time \
        -of csv=p=0 "$output" | awk -F, '$1 != "" { print $1 }' | sort -g |
        awk 'NR > 1 { d = $1 - last; if (d < 0.035 || d > 0.045) n++ } { last = $1 }
             END { print n + 0 }')
    [ "$gaps" -eq 0 ] || fail "$name: $gaps frame steps are not one frame"
    video=$(span_of "$output" v:0)
    audio=$(span_of "$output" a:0)
    awk -v v="$video" -v a="$audio" -v s="$seconds" 'BEGIN {
            split(v, V, " "); split(a, A, " ");
            bad = A[1] - V[1] > 0.05 || V[1] - A[1] > 0.05 || A[2] - V[2] > 0.1 || V[2] - A[2] > 0.1
            exit bad || V[2] - V[1] < s - 0.05 || V[2] - V[1] > s + 0.05 }' ||
        fail "$name: video $video s, audio $audio s, of a $seconds s input"
    echo "slurm_test: $name: $frames frames, as the local run"
}

TOLVA_SLURM_MAX_ARRAY=4 bash "$root/scripts/slurm_cluster.sh" start "$work/cluster"
# shellcheck disable=SC1091
source "$work/cluster/env"

# The shared folder: inputs (a key frame every second), the list, outputs, logs.
shared=$work/shared
mkdir -p "$shared/in" "$shared/out" "$work/local"
for i in 0 1 2 3 4; do
    seconds=$((2 + i))
    ffmpeg -nostdin -v error -f lavfi -i "testsrc=size=320x240:rate=25:duration=$seconds" \
        -f lavfi -i "sine=frequency=$((440 + 110 * i)):sample_rate=48000:duration=$seconds" \
        -c:v libx264 -preset ultrafast -g 25 -c:a aac "$shared/in/clip$i.mkv"
done

# ---- A batch of five in two arrays; job 3 is slowed down so that it is still running when
# killed.
list=$shared/-list%1.txt
{
    printf '%s\t%s\t%s\n' in/clip0.mkv out/clip0.mp4 "-crf 30"
    printf '%s\t%s\t%s\n' in/clip1.mkv out/clip1.mkv "-c:v mpeg4 -b:a 96k"
    printf '%s\t%s\t%s\n' in/clip2.mkv out/clip2.mp4 "-s 160x120"
    printf '%s\t%s\t%s\n' in/clip3.mkv out/clip3.mkv "--throttle 1:60"
    printf '%s\t%s\n' in/clip0.mkv out/-clip0.mkv
} >"$list"
read -r first rest < <(cd "$shared" && bash "$root/slurm/submit-batch.sh" -list%1.txt -preset ultrafast)
echo "slurm_test: batch arrays $first $rest"
[ -n "$rest" ] || fail "five jobs went as one array of a cluster that takes four"
kill_task "${first}_3" '.clip3.mkv.*.part'
wait_until 300 left_queue "$first" || fail "the batch array did not end"
wait_until 300 left_queue "$rest" || fail "the second batch array did not end"
completed "${first}_0" "${first}_1" "${first}_2" "${rest}_0"
[ "$(state_of "${first}_3")" != COMPLETED ] || fail "the killed task completed"
[ ! -e "$shared/out/clip3.mkv" ] || fail "a killed task left a file under its final name"
[ "$(count_of '.*.part')" -eq 1 ] || fail "the killed task left no temporary file"
echo "slurm_test: batch task 3 killed ($(state_of "${first}_3")), no clip3.mkv"

read -r second rest < <(bash "$root/slurm/submit-batch.sh" "$list" -preset ultrafast)
echo "slurm_test: batch resubmitted as $second $rest"
wait_until 300 left_queue "$second" || fail "the resubmitted batch array did not end"
wait_until 300 left_queue "$rest" || fail "the resubmitted batch array did not end"
completed "${second}_0" "${second}_1" "${second}_2" "${second}_3" "${rest}_0"
[ "$(count_of '.*.part')" -eq 0 ] || fail "temporary files are left"
summary=$list.summary.jsonl
[ "$(grep -c '"status":"done"' "$summary")" -eq 5 ] || fail "not five jobs done: $(cat "$summary")"
[ "$(grep -c '"status":"skipped"' "$summary")" -eq 4 ] || fail "not four skipped: $(cat "$summary")"
grep -q '"index":3,.*"status":"done"' "$summary" || fail "job 3 not done: $(cat "$summary")"
while IFS=$'\t' read -r input output options; do
    name=$(basename "$output")
    # shellcheck disable=SC2086 # a line's options are words
    "$TOLVA_CONVERT" "$shared/$input" "$work/local/$name" -q -preset ultrafast $options ||
        fail "$name: the local run failed"
    index=${name##*clip}
    judge "$shared/$output" "$work/local/$name" $((2 + ${index%%.*}))
done <"$list"

# ---- A segmented job of 6 s in four pieces; piece 2 is killed, the join waits for all four.
segmented=(4 "$shared/in/clip4.mkv" "$shared/out/film.mkv" -preset ultrafast --throttle 1:40)
read -r pieces join < <(bash "$root/slurm/submit-segments.sh" "${segmented[@]}")
echo "slurm_test: segment array $pieces, join $join"
kill_task "${pieces}_2" '.film.part2.mkv*'
refused=$(bash "$root/slurm/submit-segments.sh" "${segmented[@]}" 2>&1) &&
    fail "a second submission while the first runs: $refused"
grep -q "scancel $pieces $join" <<<"$refused" || fail "the refusal names no scancel: $refused"
wait_until 300 left_queue "$pieces" || fail "the segment array did not end"
wait_until 60 left_queue "$join" || fail "the join outlived a failed piece"
completed "${pieces}_0" "${pieces}_1" "${pieces}_3"
[ "$(state_of "$join")" != COMPLETED ] || fail "the join ran without piece 2"
[ ! -e "$shared/out/film.mkv" ] || fail "a film without piece 2"
echo "slurm_test: piece 2 killed ($(state_of "${pieces}_2")), join $(state_of "$join")"

read -r pieces join < <(bash "$root/slurm/submit-segments.sh" "${segmented[@]}")
echo "slurm_test: segments resubmitted as $pieces, join $join"
wait_until 300 left_queue "$join" || fail "the resubmitted join did not end"
completed "${pieces}_0" "${pieces}_1" "${pieces}_2" "${pieces}_3" "$join"
grep -q 'complete already' "$shared/out/film.mkv.logs/tolva-segment-${pieces}_0.out" ||
    fail "piece 0 was converted again"
[ "$(count_of '.film.part*')" -eq 0 ] || fail "piece files are left"
"$TOLVA_CONVERT" "$shared/in/clip4.mkv" "$work/local/film.mkv" --segments 4 -q -preset ultrafast ||
    fail "the local segmented run failed"
judge "$shared/out/film.mkv" "$work/local/film.mkv" 6

# ---- A list edited while its array waits: the task refuses it, and converts nothing.
edited=$shared/edited.txt
printf '%s\t%s\n' in/clip0.mkv out/edited.mkv >"$edited"
held=$(TOLVA_SBATCH=--hold bash "$root/slurm/submit-batch.sh" "$edited")
printf '%s\t%s\n' in/clip1.mkv out/other.mkv >"$edited"
scontrol release "$held"
wait_until 120 left_queue "$held" || fail "the task of the edited list did not end"
[ "$(state_of "${held}_0")" != COMPLETED ] || fail "a task converted an edited list"
grep -q "changed after it was submitted" "$edited".logs/*.out || fail "no word of the edited list"
if [ -e "$shared/out/other.mkv" ] || [ -e "$shared/out/edited.mkv" ]; then
    fail "a task converted an edited list"
fi
echo "slurm_test: passed"
