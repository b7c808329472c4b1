#!/usr/bin/env bash
# Submits a batch list as Slurm job arrays, one task per job of the list; prints the arrays'
# job ids. Run it again after a failed or killed task: complete outputs are skipped.
#
#     slurm/submit-batch.sh LIST [tolva-convert options for every job]
#
# LIST and the paths in it must be on a folder every node shares. A list longer than the
# cluster's MaxArraySize goes as several arrays. Task logs go to
# LIST.logs/tolva-batch-JOBID_TASK.out. Environment: TOLVA_CONVERT (default: tolva-convert on
# the PATH), TOLVA_SBATCH (further sbatch options, e.g. "--partition=video --cpus-per-task=4").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=slurm/slurm_common.sh
source "$here/slurm_common.sh"
[ $# -ge 1 ] || {
    echo "usage: $0 LIST [tolva-convert options]" >&2
    exit 2
}
list=$(realpath -- "$1")
shift
convert=${TOLVA_CONVERT:-tolva-convert}
count=$("$convert" --batch "$list" --count "$@")
[ "$count" -gt 0 ] || {
    echo "$0: $list has no jobs" >&2
    exit 2
}
live=$(live_jobs "$list.logs/submitted")
[ -z "$live" ] || {
    echo "$0: the arrays of an earlier submission of $list still run: wait for them, or cancel them with: scancel $live" >&2
    exit 2
}
mkdir -p "$list.logs"
# Every task checks that the list is the one counted here: an edited list would move jobs
# between task numbers.
sum=$(sha256sum <"$list" | cut -d' ' -f1)
logs=$(log_pattern_safe "$list.logs")
size=$(max_array_size)
ids=()
for ((first = 0; first < count; first += size)); do
    last=$((first + size - 1 < count - 1 ? first + size - 1 : count - 1))
    # Array indices stop below MaxArraySize: each array counts from 0, the task adds its offset.
    # shellcheck disable=SC2086 # TOLVA_SBATCH holds several options
    ids+=("$(sbatch --parsable --array="0-$((last - first))" --output="$logs/%x-%A_%a.out" \
        ${TOLVA_SBATCH:-} "$here/tolva-batch.sbatch" "$list" "$sum" "$first" "$@")")
done
echo "${ids[*]}" >"$list.logs/submitted"
echo "${ids[*]}"
