#!/usr/bin/env bash
# One job of a batch list as one task of a Slurm job array: task N of an array submitted with
# offset OFFSET converts job OFFSET + N of the list (numbered from 0, as tolva-convert --batch
# numbers them), through the same code as a local batch. Submitted by submit-batch.sh:
#
#     sbatch --array=0-$((COUNT - 1)) tolva-batch.sbatch LIST SHA256 OFFSET [tolva-convert options]
#
# A task whose output is complete skips its job (--resume), so a resubmitted array redoes only
# what is missing. A list whose checksum is not SHA256 (edited after submission) is refused.
# Every task appends its summary line to LIST.summary.jsonl. The video encoder gets as many
# threads as Slurm gave the task CPUs.
#SBATCH --job-name=tolva-batch
set -euo pipefail
list=$1
sum=$2
offset=$3
shift 3
if [ "$(sha256sum <"$list" | cut -d' ' -f1)" != "$sum" ]; then
    echo "tolva-batch: $list changed after it was submitted; submit it again" >&2
    exit 2
fi
threads=()
[ -z "${SLURM_CPUS_PER_TASK:-}" ] || threads=(-threads "$SLURM_CPUS_PER_TASK")
exec "${TOLVA_CONVERT:-tolva-convert}" --batch "$list" \
    --task "$((offset + SLURM_ARRAY_TASK_ID))" --resume --summary "$list.summary.jsonl" \
    "${threads[@]}" "$@"
