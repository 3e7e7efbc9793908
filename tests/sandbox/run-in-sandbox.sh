#!/bin/bash
# Runs a command as root inside private mount, IPC and PID namespaces, with
# empty tmpfs file systems over the appliance's fixed paths:
#
#   /opt/zorv  /etc/opt/zorv  /var/opt/zorv  /var/log  /run
#
# Usage: tests/sandbox/run-in-sandbox.sh COMMAND [ARG...]
#
# The command runs as a child of the namespace's first process, so it may
# fork, abort or be killed like any ordinary process; its exit status is
# the script's. Inside, it may create System V objects owned by uid 0, bind
# any socket name, and write under the paths above: all of it disappears
# with the namespaces. Nothing on the machine itself changes: mount points
# that do not exist are made inside an overlay whose upper layer lives in
# the namespace's memory, never on the machine's disk.
#
# Tests that need this carry the CTest label "root" (trov_library runs every
# *_roottest.cpp binary through this script). CI and developers run as root.
set -euo pipefail

readonly SANDBOX_PATHS=(/opt/zorv /etc/opt/zorv /var/opt/zorv /var/log /run)

if [[ "${1:-}" != "--inside" ]]; then
  if [[ $# -eq 0 ]]; then
    echo "usage: $0 COMMAND [ARG...]" >&2
    exit 64
  fi
  if [[ $(id -u) -ne 0 ]]; then
    echo "$0: root is required (private namespaces and root-owned IPC objects)" >&2
    exit 77
  fi
  exec unshare --mount --ipc --pid --fork --mount-proc --propagation private \
    "$0" --inside "$@"
fi
shift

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

for path in "${SANDBOX_PATHS[@]}"; do
  [[ "$path" == /run ]] && continue
  make_mount_point "$path"
  mount -t tmpfs -o mode=0755 sandbox-tmpfs "$path"
done
mount -t tmpfs -o mode=0755 sandbox-run /run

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
