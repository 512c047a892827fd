#!/usr/bin/env bash
# A single-node Slurm cluster for the farm tests, started from nothing and
# stopped again:
#   slurm_cluster.sh start DIR   writes DIR/slurm.conf, starts munged,
#                                slurmctld and slurmd, waits for an idle node
#   slurm_cluster.sh stop DIR    cancels what is left, stops the daemons,
#                                removes the runtime files
# Clients reach the cluster with SLURM_CONF=DIR/slurm.conf. Runs as root
# (SlurmUser=root); needs no systemd and no cgroups. Ports are chosen here, so
# two clusters on one machine do not collide.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [[ -z $cmd || -z $dir ]]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# Process ids of the daemons, one "name pid" a line.
pids=$dir/pids
# Sockets and spool live under a short path: Unix socket names are limited
# to about 100 bytes, and the build tree may be deep.
runtime_file=$dir/runtime

alive() {
  # A stopped daemon lingers as a zombie for a moment, which kill -0 still
  # finds: look at the state instead.
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z && $state != X ]]
}

stop_daemons() {
  [[ -f $pids ]] || return 0
  local name pid
  if [[ -f $dir/slurm.conf ]] && command -v scancel >/dev/null; then
    SLURM_CONF=$dir/slurm.conf timeout 10 scancel --full --quiet --user=root 2>/dev/null || true
    for _ in $(seq 50); do
      [[ -z $(SLURM_CONF=$dir/slurm.conf timeout 5 squeue -h -o %i 2>/dev/null || true) ]] && break
      sleep 0.2
    done
  fi
  # slurmd first, munged last: the others talk to it while they stop.
  for name in slurmd slurmctld munged; do
    pid=$(awk -v n="$name" '$1 == n {print $2}' "$pids")
    [[ -n $pid ]] || continue
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      alive "$pid" || break
      sleep 0.1
    done
    if alive "$pid"; then
      echo "$name ($pid) did not stop; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  rm -f "$pids"
}

free_port() {
  local port
  while true; do
    # Below the kernel's ephemeral range (32768 and up), where outgoing
    # connections take their ports.
    port=$((20000 + RANDOM % 12000))
    # Nothing listens there when a connection is refused.
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

wait_for() {
  local what=$1 tries=$2
  shift 2
  for _ in $(seq "$tries"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "$what did not come up; logs in $dir" >&2
  return 1
}

node_idle() {
  [[ $(SLURM_CONF=$dir/slurm.conf sinfo -h -n localhost -o %T 2>/dev/null) == idle ]]
}

start() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "the test cluster runs its daemons as root (SlurmUser=root)" >&2
    return 1
  fi
  for tool in munged slurmctld slurmd sbatch; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/deps.sh" >&2; return 1; }
  done
  stop_daemons
  if [[ -f $runtime_file ]]; then
    rm -rf "$(cat "$runtime_file")"
  fi
  rm -rf "$dir/log"
  mkdir -p "$dir/log"
  local run
  run=$(mktemp -d /tmp/prismatte-slurm.XXXXXX)
  echo "$run" >"$runtime_file"
  mkdir -p "$run/munge" "$run/state" "$run/spool"
  chmod 0755 "$run" "$run/munge"
  : >"$pids"

  # munged with a key of its own, so the cluster needs nothing from /etc.
  dd if=/dev/urandom of="$run/munge/munge.key" bs=1024 count=1 status=none
  chmod 0400 "$run/munge/munge.key"
  munged --foreground --force --key-file="$run/munge/munge.key" --socket="$run/munge/munge.socket.2" \
    --pid-file="$run/munge/munged.pid" --seed-file="$run/munge/munged.seed" \
    --log-file="$dir/log/munged.log" </dev/null >>"$dir/log/munged.out" 2>&1 &
  echo "munged $!" >>"$pids"
  wait_for munged 100 test -S "$run/munge/munge.socket.2"

  local cpus
  cpus=$(nproc)
  local attempt
  for attempt in 1 2 3; do
    local ctld_port slurmd_port
    ctld_port=$(free_port)
    slurmd_port=$(free_port)
    [[ $slurmd_port != "$ctld_port" ]] || continue
    cat >"$dir/slurm.conf" <<CONF
ClusterName=prismatte-test
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$run/munge/munge.socket.2
CredType=cred/munge
StateSaveLocation=$run/state
SlurmdSpoolDir=$run/spool
SlurmctldPidFile=$run/slurmctld.pid
SlurmdPidFile=$run/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
SchedulerParameters=batch_sched_delay=0
DependencyParameters=kill_invalid_depend
MailProg=/bin/true
ReturnToService=2
KillWait=2
MinJobAge=600
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=render Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
    SLURM_CONF=$dir/slurm.conf slurmctld -D -c -f "$dir/slurm.conf" </dev/null >>"$dir/log/slurmctld.out" 2>&1 &
    local ctld=$!
    echo "slurmctld $ctld" >>"$pids"
    if wait_for slurmctld 50 env SLURM_CONF="$dir/slurm.conf" scontrol ping; then
      break
    fi
    kill -TERM "$ctld" 2>/dev/null || true
    sed -i '/^slurmctld /d' "$pids"
    [[ $attempt -lt 3 ]] || return 1
  done

  SLURM_CONF=$dir/slurm.conf slurmd -D -N localhost -f "$dir/slurm.conf" </dev/null >>"$dir/log/slurmd.out" 2>&1 &
  echo "slurmd $!" >>"$pids"
  wait_for "the node" 200 node_idle
  echo "Slurm cluster up: SLURM_CONF=$dir/slurm.conf"
}

stop() {
  stop_daemons
  if [[ -f $runtime_file ]]; then
    rm -rf "$(cat "$runtime_file")"
    rm -f "$runtime_file"
  fi
  echo "Slurm cluster stopped"
}

case $cmd in
  start)
    if ! start; then
      stop_daemons
      exit 1
    fi
    ;;
  stop) stop ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
