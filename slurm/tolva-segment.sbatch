#!/usr/bin/env bash
# One time segment of a segmented job as one task of a Slurm job array: task I converts piece
# I of the plan of --segments K, through the same code as a local segmented run, into a piece
# file beside the output. Submitted by submit-segments.sh:
#
#     sbatch --array=0-$((K - 1)) tolva-segment.sbatch INPUT OUTPUT --segments K [options]
#
# A complete piece is not converted again, so a resubmitted array redoes only what is missing;
# a piece that another task is converting is refused. The video encoder gets as many threads
# as Slurm gave the task CPUs.
#SBATCH --job-name=tolva-segment
set -euo pipefail
threads=()
[ -z "${SLURM_CPUS_PER_TASK:-}" ] || threads=(-threads "$SLURM_CPUS_PER_TASK")
exec "${TOLVA_CONVERT:-tolva-convert}" "${threads[@]}" "$@" --piece "$SLURM_ARRAY_TASK_ID"
