#!/usr/bin/env bash
# Submits a segmented job as a Slurm job array of K piece tasks and a join task that runs once
# all of them have completed; prints the two job ids. Run it again after a failed or killed
# task: complete pieces are skipped. Refused while the tasks of an earlier submission of the
# same output still run (it names the scancel that ends them).
#
#     slurm/submit-segments.sh K INPUT OUTPUT [tolva-convert options]
#
# INPUT and OUTPUT's folder must be on a folder every node shares. Task logs go to
# OUTPUT.logs/tolva-segment-JOBID_TASK.out and tolva-join-JOBID.out. Environment: TOLVA_CONVERT
# (default: tolva-convert on the PATH), TOLVA_SBATCH (further sbatch options for every task).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=slurm/slurm_common.sh
source "$here/slurm_common.sh"
[ $# -ge 3 ] || {
    echo "usage: $0 K INPUT OUTPUT [tolva-convert options]" >&2
    exit 2
}
count=$1
input=$(realpath -- "$2")
output=$(realpath -- "$3")
shift 3
[ "$count" -ge 2 ] 2>/dev/null || {
    echo "$0: K is a count of segments from 2" >&2
    exit 2
}
live=$(live_jobs "$output.logs/submitted")
[ -z "$live" ] || {
    echo "$0: the tasks of an earlier submission of $output still run: wait for them, or cancel them with: scancel $live" >&2
    exit 2
}
job=("$input" "$output" --segments "$count" "$@")
mkdir -p "$output.logs"
logs=$(log_pattern_safe "$output.logs")
# shellcheck disable=SC2086 # TOLVA_SBATCH holds several options
pieces=$(sbatch --parsable --array="0-$((count - 1))" --output="$logs/%x-%A_%a.out" \
    ${TOLVA_SBATCH:-} "$here/tolva-segment.sbatch" "${job[@]}")
# A failed piece cancels the join instead of leaving it waiting for ever.
# shellcheck disable=SC2086
join=$(sbatch --parsable --dependency="afterok:$pieces" --kill-on-invalid-dep=yes \
    --output="$logs/%x-%j.out" ${TOLVA_SBATCH:-} "$here/tolva-join.sbatch" "${job[@]}")
echo "$pieces $join" >"$output.logs/submitted"
echo "$pieces $join"
