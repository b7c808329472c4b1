#!/usr/bin/env bash
# A single-node Slurm cluster of this machine, on loopback, in a folder of its own:
#
#     scripts/slurm_cluster.sh start DIR    # munged, slurmctld and slurmd; DIR/env sets SLURM_CONF
#     scripts/slurm_cluster.sh stop DIR     # stops the three daemons
#
# Nothing outside DIR is touched: its own munge key and socket, a slurm.conf generated for this
# machine's cores and memory (slurmd -C), state, spool and logs. The daemons listen on
# 127.0.0.1 only, ports TOLVA_SLURM_PORT (default 16817) and the one after it; arrays hold at
# most TOLVA_SLURM_MAX_ARRAY tasks (MaxArraySize, default 1001). Run as root (the
# daemons and the jobs run as the user who starts them). Every wait is bounded.
set -euo pipefail

usage() {
    echo "usage: $0 start|stop DIR" >&2
    exit 2
}
[ $# -eq 2 ] || usage
action=$1
dir=$2
port=${TOLVA_SLURM_PORT:-16817}
node=tolva1

# Runs "$@" until it succeeds, at most $1 seconds.
wait_until() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        if [ $SECONDS -ge $deadline ]; then
            return 1
        fi
        sleep 0.5
    done
}

# Whether the process of a pid file has ended (or never started).
ended() {
    [ ! -s "$1" ] || ! kill -0 "$(cat "$1")" 2>/dev/null
}

node_idle() {
    [ "$(sinfo -h -n "$node" -o %T 2>/dev/null)" = "idle" ]
}

start() {
    for tool in munged slurmctld slurmd sinfo scontrol; do
        command -v "$tool" >/dev/null || {
            echo "$0: $tool is missing (scripts/bootstrap.sh installs slurm-wlm and munge)" >&2
            exit 1
        }
    done
    mkdir -p "$dir"/{state,spool,log}
    dir=$(cd "$dir" && pwd)
    # munged wants its socket's folder and every one above it searchable by all.
    chmod 755 "$dir"
    (umask 077 && head -c 128 /dev/urandom >"$dir/munge.key")
    chmod 400 "$dir/munge.key"
    munged --socket="$dir/munge.socket" --key-file="$dir/munge.key" --pid-file="$dir/munged.pid" \
        --log-file="$dir/log/munged.log" --seed-file="$dir/munged.seed"

    # This machine as slurmd sees it: CPUs, sockets, cores, threads, memory.
    local hardware
    hardware=$(slurmd -C | head -n 1 | sed 's/^NodeName=[^ ]* //')
    cat >"$dir/slurm.conf" <<CONF
ClusterName=tolva
SlurmctldHost=$(hostname -s)(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
CommunicationParameters=NoInAddrAny,NoCtldInAddrAny
SlurmUser=$(id -un)
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
KillWait=5
MinJobAge=600
MaxArraySize=${TOLVA_SLURM_MAX_ARRAY:-1001}
NodeName=$node NodeHostname=$(hostname -s) NodeAddr=127.0.0.1 $hardware State=UNKNOWN
PartitionName=tolva Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
    echo "export SLURM_CONF=$dir/slurm.conf" >"$dir/env"
    export SLURM_CONF=$dir/slurm.conf
    slurmctld -f "$SLURM_CONF"
    slurmd -f "$SLURM_CONF" -N "$node"
    if ! wait_until 60 node_idle; then
        echo "$0: the node did not become idle; logs in $dir/log" >&2
        sinfo -N -l >&2 || true
        exit 1
    fi
    echo "slurm_cluster: up ($(sinfo -h -o '%n %c CPUs %T')); source $dir/env"
}

stop() {
    [ -d "$dir" ] || return 0
    if [ -f "$dir/slurm.conf" ]; then
        SLURM_CONF=$dir/slurm.conf scontrol shutdown >/dev/null 2>&1 || true
        for daemon in slurmctld slurmd; do
            if ! wait_until 30 ended "$dir/$daemon.pid"; then
                kill -KILL "$(cat "$dir/$daemon.pid")" 2>/dev/null || true
            fi
        done
    fi
    if [ -S "$dir/munge.socket" ]; then
        munged --stop --socket="$dir/munge.socket" >/dev/null 2>&1 || true
    fi
    if ! wait_until 10 ended "$dir/munged.pid"; then
        kill -KILL "$(cat "$dir/munged.pid")" 2>/dev/null || true
    fi
    echo "slurm_cluster: stopped"
}

case $action in
    start) start ;;
    stop) stop ;;
    *) usage ;;
esac
