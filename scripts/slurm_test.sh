#!/usr/bin/env bash
# Batches on a real Slurm cluster: starts a single-node cluster of this machine on loopback
# (scripts/slurm_cluster.sh), runs a batch of four as a job array with the commands of
# slurm/README.md, judges every output against the same job run locally (same packets: frame
# counts, times, durations) and on its own (every frame, continuous video, audio as long as
# the video), kills one array task and shows that the resubmitted array completes the batch,
# then stops the cluster.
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
chmod 755 "$work"  # munged wants every folder above its socket searchable by all
cleanup() {
    bash "$root/scripts/slurm_cluster.sh" stop "$work/cluster" || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "slurm_test: FAILED: $*" >&2
    for log in "$work"/shared/*.logs/*.out "$work"/cluster/log/slurmctld.log; do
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
task_state() { scontrol -o show job "$1" | grep -o 'JobState=[A-Z_]*' | cut -d= -f2; }
running() { [ "$(task_state "$1")" = RUNNING ]; }
parts() { find "$shared/out" -name '.*.part' | wc -l; }
has_part() { [ "$(parts)" -ge 1 ]; }

bash "$root/scripts/slurm_cluster.sh" start "$work/cluster"
# shellcheck disable=SC1091
source "$work/cluster/env"

# The shared folder: inputs, the list, outputs, logs.
shared=$work/shared
mkdir -p "$shared/in" "$shared/out" "$work/local"
for i in 0 1 2 3; do
    ffmpeg -nostdin -v error -f lavfi -i "testsrc=size=320x240:rate=25:duration=$((2 + i))" \
        -f lavfi -i "sine=frequency=$((440 + 110 * i)):sample_rate=48000:duration=$((2 + i))" \
        -c:v libx264 -preset ultrafast -c:a aac "$shared/in/clip$i.mkv"
done
# The last job is slowed down so that it is still running when it is killed.
list=$shared/list.txt
{
    printf '%s\t%s\t%s\n' in/clip0.mkv out/clip0.mp4 "-crf 30"
    printf '%s\t%s\t%s\n' in/clip1.mkv out/clip1.mkv "-c:v mpeg4 -b:a 96k"
    printf '%s\t%s\t%s\n' in/clip2.mkv out/clip2.mp4 "-s 160x120"
    printf '%s\t%s\t%s\n' in/clip3.mkv out/clip3.mkv "--throttle 1:60"
} >"$list"

# The guide's commands: submit, kill a task, submit again.
first=$(bash "$root/slurm/submit-batch.sh" "$list" -preset ultrafast)
echo "slurm_test: batch array $first"
wait_until 120 running "${first}_3" || fail "task 3 never ran"
wait_until 120 has_part || fail "task 3 never began its output"
# SIGKILL, as a crash or the OOM killer would end it: scancel would only ask it to stop (SIGTERM),
# after which a task drops its output on its own.
task=$(scontrol -o show job "${first}_3" | grep -o '^JobId=[0-9]*' | cut -d= -f2)
for pid in $(scontrol listpids "$task" | awk 'NR > 1 { print $1 }'); do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tolva-convert ]; then
        kill -KILL "$pid"
    fi
done
wait_until 300 left_queue "$first" || fail "the first array did not end"
state=$(task_state "${first}_3")
[ "$state" != COMPLETED ] || fail "the killed task completed"
for i in 0 1 2; do
    [ "$(task_state "${first}_$i")" = COMPLETED ] || fail "task $i: $(task_state "${first}_$i")"
done
[ ! -e "$shared/out/clip3.mkv" ] || fail "a killed task left a file under its final name"
[ "$(parts)" -eq 1 ] || fail "the killed task left no temporary file"
echo "slurm_test: task 3 killed ($state); outputs 0-2 complete, no clip3.mkv"

second=$(bash "$root/slurm/submit-batch.sh" "$list" -preset ultrafast)
echo "slurm_test: resubmitted as $second"
wait_until 300 left_queue "$second" || fail "the second array did not end"
for i in 0 1 2 3; do
    [ "$(task_state "${second}_$i")" = COMPLETED ] || fail "resubmitted task $i: $(task_state "${second}_$i")"
done
[ "$(parts)" -eq 0 ] || fail "temporary files are left"
summary=$list.summary.jsonl
[ "$(grep -c '"status":"done"' "$summary")" -eq 4 ] || fail "not four jobs done: $(cat "$summary")"
[ "$(grep -c '"status":"skipped"' "$summary")" -eq 3 ] || fail "not three skipped: $(cat "$summary")"
grep -q '"index":3,.*"status":"done"' "$summary" || fail "job 3 not done: $(cat "$summary")"

# Every output: as the same job run locally, and whole on its own.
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
while IFS=$'\t' read -r input output options; do
    name=$(basename "$output")
    # shellcheck disable=SC2086 # a line's options are words
    "$TOLVA_CONVERT" "$shared/$input" "$work/local/$name" -q -preset ultrafast $options ||
        fail "$name: the local run failed"
    [ "$(streams "$shared/$output")" = "$(streams "$work/local/$name")" ] ||
        fail "$name: streams differ from the local run"
    [ "$(packets "$shared/$output")" = "$(packets "$work/local/$name")" ] ||
        fail "$name: packets differ from the local run"
    index=${name#clip}
    seconds=$((2 + ${index%%.*}))
    frames=$(ffprobe -v error -count_frames -select_streams v:0 \
        -show_entries stream=nb_read_frames -of csv=p=0 "$shared/$output")
    [ "$frames" -eq $((25 * seconds)) ] || fail "$name: $frames video frames, not $((25 * seconds))"
    # Continuous video: every frame one frame time after the one before.
    gaps=$(ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time \
        -of csv=p=0 "$shared/$output" | awk -F, '$1 != "" { print $1 }' | sort -g |
        awk 'NR > 1 { d = $1 - last; if (d < 0.035 || d > 0.045) n++ } { last = $1 } END { print n + 0 }')
    [ "$gaps" -eq 0 ] || fail "$name: $gaps frame steps are not one frame"
    # In sync: audio begins with the video and lasts as long.
    video=$(span_of "$shared/$output" v:0)
    audio=$(span_of "$shared/$output" a:0)
    awk -v v="$video" -v a="$audio" -v s="$seconds" 'BEGIN {
            split(v, V, " "); split(a, A, " ");
            bad = A[1] - V[1] > 0.05 || V[1] - A[1] > 0.05 || A[2] - V[2] > 0.1 || V[2] - A[2] > 0.1
            exit bad || V[2] - V[1] < s - 0.05 || V[2] - V[1] > s + 0.05 }' ||
        fail "$name: video $video s, audio $audio s, of a $seconds s input"
    echo "slurm_test: $name: $frames frames, as the local run"
done <"$list"
echo "slurm_test: passed"
