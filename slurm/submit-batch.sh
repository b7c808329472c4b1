#!/usr/bin/env bash
# Submits a batch list as a Slurm job array, one task per job of the list; prints the array's
# job id. Run it again after a failed or killed task: complete outputs are skipped.
#
#     slurm/submit-batch.sh LIST [tolva-convert options for every job]
#
# LIST and the paths in it must be on a folder every node shares. Task logs go to
# LIST.logs/tolva-batch-JOBID_TASK.out. Environment: TOLVA_CONVERT (default: tolva-convert on
# the PATH), TOLVA_SBATCH (further sbatch options, e.g. "--partition=video --cpus-per-task=4").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || {
    echo "usage: $0 LIST [tolva-convert options]" >&2
    exit 2
}
list=$(realpath "$1")
shift
convert=${TOLVA_CONVERT:-tolva-convert}
count=$("$convert" --batch "$list" --count)
[ "$count" -gt 0 ] || {
    echo "$0: $list has no jobs" >&2
    exit 2
}
mkdir -p "$list.logs"
# shellcheck disable=SC2086 # TOLVA_SBATCH holds several options
sbatch --parsable --array="0-$((count - 1))" --output="$list.logs/%x-%A_%a.out" \
    ${TOLVA_SBATCH:-} "$here/tolva-batch.sbatch" "$list" "$@"
