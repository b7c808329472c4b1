#!/usr/bin/env bash
# The last task of a segmented job: joins the pieces of the array's tasks into the output (a
# stream copy) and removes them. Submitted by submit-segments.sh to run once every piece task
# has completed (--dependency=afterok):
#
#     sbatch --dependency=afterok:ARRAY tolva-join.sbatch INPUT OUTPUT --segments K [options]
#SBATCH --job-name=tolva-join
set -euo pipefail
exec "${TOLVA_CONVERT:-tolva-convert}" "$@" --join
