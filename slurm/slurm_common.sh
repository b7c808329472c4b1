#!/usr/bin/env bash
# What the submit scripts share; sourced, not run.

# A path as Slurm's --output takes it: % and \ are its pattern characters.
log_pattern_safe() {
    local text=${1//\\/\\\\}
    printf '%s' "${text//%/%%}"
}

# The cluster's largest array index plus one (MaxArraySize), 1001 when it does not say.
max_array_size() {
    local size
    size=$(scontrol show config 2>/dev/null | awk -F= '/^MaxArraySize/ { gsub(/ /, "", $2); print $2 }')
    [ -n "$size" ] && [ "$size" -gt 0 ] 2>/dev/null && echo "$size" || echo 1001
}

# Job ids recorded in FILE that are still queued or running.
live_jobs() {
    local id ids running=()
    [ -f "$1" ] || return 0
    read -ra ids <"$1"
    for id in "${ids[@]}"; do
        [ -z "$(squeue -h -j "$id" 2>/dev/null)" ] || running+=("$id")
    done
    echo "${running[*]:-}"
}
