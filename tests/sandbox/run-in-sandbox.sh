#!/bin/bash
# Runs a command as root inside private mount, IPC and PID namespaces, with
# empty tmpfs file systems over the appliance's fixed paths:
#
#   /opt/zorv  /etc/opt/zorv  /var/opt/zorv  /var/log  /run
#
# Usage: tests/sandbox/run-in-sandbox.sh [--daemon] COMMAND [ARG...]
#
# The command runs as a child of the namespace's first process, so it may
# fork, abort or be killed like any ordinary process; its exit status is
# the script's. Inside, it may create System V objects owned by uid 0, bind
# any socket name, and write under the paths above: all of it disappears
# with the namespaces. Nothing on the machine itself changes: mount points
# that do not exist are made inside an overlay whose upper layer lives in
# the namespace's memory, never on the machine's disk.
#
# With --daemon the command also gets what a running daemon touches:
#
#   /tmp       an overlay whose upper layer lives in memory (trees under the
#              machine's /tmp stay readable; nothing written reaches it)
#   /etc       the same (useradd, groupadd, /etc/ld.so.preload stay inside)
#   /dev       a private tmpfs with the usual nodes, its own pts and shm,
#              and a /dev/log socket whose lines are appended to
#              $TROV_SANDBOX_SYSLOG
#   network    a private namespace with only loopback, up
#   /sbin/halt, /sbin/reboot, /sbin/shutdown
#              recorders that append their argument vector (one line,
#              arguments separated by spaces) to $TROV_SANDBOX_POWER_LOG and
#              exit 0
#
# The sandbox fails closed: when a namespace or mount cannot be made, the
# command does not run.
#
# Tests that need this carry the CTest label "root" (trov_library runs every
# *_roottest.cpp binary through this script). CI and developers run as root.
set -euo pipefail

readonly SANDBOX_PATHS=(/opt/zorv /etc/opt/zorv /var/opt/zorv /var/log /run)

readonly SANDBOX_STATE=/run/sandbox
readonly POWER_COMMANDS=(halt reboot shutdown)

if [[ "${1:-}" != "--inside" ]]; then
  daemon=""
  namespaces=(--mount --ipc --pid)
  if [[ "${1:-}" == "--daemon" ]]; then
    daemon=--daemon
    namespaces+=(--net)
    shift
  fi
  if [[ $# -eq 0 ]]; then
    echo "usage: $0 [--daemon] COMMAND [ARG...]" >&2
    exit 64
  fi
  if [[ $(id -u) -ne 0 ]]; then
    echo "$0: root is required (private namespaces and root-owned IPC objects)" >&2
    exit 77
  fi
  exec unshare "${namespaces[@]}" --fork --mount-proc --propagation private \
    "$0" --inside ${daemon:+"$daemon"} "$@"
fi
shift
daemon=""
if [[ "${1:-}" == "--daemon" ]]; then
  daemon=1
  shift
fi
here=$(cd "$(dirname "$0")" && pwd)

# Scratch space for overlay layers: a tmpfs on /run (which is itself
# replaced by a fresh tmpfs below, hiding the scratch from the command).
mount -t tmpfs -o mode=0755 sandbox-scratch /run
scratch=/run/.sandbox
mkdir -p "$scratch"

# Makes an empty directory at $1 without writing to the real file system.
make_mount_point() {
  local path=$1 parent
  [[ -d "$path" ]] && return 0
  parent=$(dirname "$path")
  make_mount_point "$parent"
  local layer="$scratch/overlay$(echo "$parent" | tr / _)"
  if ! mountpoint -q "$parent" || [[ ! -d "$layer" ]]; then
    mkdir -p "$layer/upper" "$layer/work"
    mount -t overlay sandbox-overlay \
      -o "lowerdir=$parent,upperdir=$layer/upper,workdir=$layer/work" "$parent"
  fi
  mkdir "$path"
}

# An overlay over the directory $1 whose upper layer lives in memory.
overlay_in_memory() {
  local path=$1 layer="$scratch/memory$(echo "$1" | tr / _)"
  mkdir -p "$layer/upper" "$layer/work"
  chmod --reference="$path" "$layer/upper"
  mount -t overlay sandbox-memory \
    -o "lowerdir=$path,upperdir=$layer/upper,workdir=$layer/work" "$path"
}

# A private /dev: the harmless character devices of the machine, fresh
# pts, shm and mqueue instances, and the usual links.
private_dev() {
  local saved="$scratch/dev"
  mkdir -p "$saved"
  mount --rbind /dev "$saved"
  mount -t tmpfs -o mode=0755,nosuid sandbox-dev /dev
  local node
  for node in null zero full random urandom tty; do
    touch "/dev/$node"
    mount --bind "$saved/$node" "/dev/$node"
  done
  umount -l "$saved"
  mkdir /dev/pts /dev/shm /dev/mqueue
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 sandbox-pts /dev/pts
  ln -s pts/ptmx /dev/ptmx
  mount -t tmpfs -o mode=1777,nosuid,nodev sandbox-shm /dev/shm
  mount -t mqueue sandbox-mqueue /dev/mqueue
  ln -s /proc/self/fd /dev/fd
  ln -s /proc/self/fd/0 /dev/stdin
  ln -s /proc/self/fd/1 /dev/stdout
  ln -s /proc/self/fd/2 /dev/stderr
}

# Replaces the power commands by recorders, in an in-memory overlay of the
# directory that really holds them (/sbin is often a link).
power_recorders() {
  local dir
  dir=$(readlink -f /sbin)
  overlay_in_memory "$dir"
  local name
  for name in "${POWER_COMMANDS[@]}"; do
    rm -f "$dir/$name"
    printf '#!/bin/sh\n# Sandbox recorder: never halts or reboots anything.\necho "$0 $*" >> %s/power-commands\n' \
      "$SANDBOX_STATE" > "$dir/$name"
    chmod 0755 "$dir/$name"
  done
}

# Collects the lines sent to /dev/log; returns once the socket exists.
start_syslog() {
  local log="$SANDBOX_STATE/syslog"
  : > "$log"
  /usr/bin/python3 "$here/syslog_collector.py" /dev/log "$log" &
  local tries=0
  until [[ -S /dev/log ]]; do
    kill -0 $! 2>/dev/null || { echo "$0: the syslog collector did not start" >&2; exit 70; }
    (( ++tries <= 1000 )) || { echo "$0: no /dev/log" >&2; exit 70; }
    sleep 0.01
  done
}

if [[ -n "$daemon" ]]; then
  ip link set lo up
  overlay_in_memory /tmp
  overlay_in_memory /etc
  private_dev
  power_recorders
fi

for path in "${SANDBOX_PATHS[@]}"; do
  [[ "$path" == /run ]] && continue
  make_mount_point "$path"
  mount -t tmpfs -o mode=0755 sandbox-tmpfs "$path"
done
mount -t tmpfs -o mode=0755 sandbox-run /run

if [[ -n "$daemon" ]]; then
  mkdir -m 0755 "$SANDBOX_STATE"
  : > "$SANDBOX_STATE/power-commands"
  chmod 0666 "$SANDBOX_STATE/power-commands"
  start_syslog
  export TROV_SANDBOX_SYSLOG="$SANDBOX_STATE/syslog"
  export TROV_SANDBOX_POWER_LOG="$SANDBOX_STATE/power-commands"
fi

"$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' TERM INT
set +e
wait "$child"
status=$?
# A trapped signal interrupts the first wait; collect the real status.
while kill -0 "$child" 2>/dev/null; do
  wait "$child"
  status=$?
done
exit "$status"
