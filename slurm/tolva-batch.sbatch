#!/usr/bin/env bash
# One job of a batch list as one task of a Slurm job array: task N converts job N of the list
# (numbered from 0, as tolva-convert --batch numbers them), through the same code as a local
# batch. Submitted by submit-batch.sh:
#
#     sbatch --array=0-$((COUNT - 1)) tolva-batch.sbatch LIST [tolva-convert options]
#
# A task whose output is complete skips its job (--resume), so a resubmitted array redoes only
# what is missing. Every task appends its summary line to LIST.summary.jsonl.
#SBATCH --job-name=tolva-batch
set -euo pipefail
list=$1
shift
exec "${TOLVA_CONVERT:-tolva-convert}" --batch "$list" --task "$SLURM_ARRAY_TASK_ID" --resume \
    --summary "$list.summary.jsonl" "$@"
