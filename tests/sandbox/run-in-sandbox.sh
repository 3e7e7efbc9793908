#!/bin/bash
# Runs a command as root inside private mount, IPC and PID namespaces, with
# empty tmpfs file systems over the appliance's fixed paths:
#
#   /opt/zorv  /etc/opt/zorv  /var/opt/zorv  /var/log  /run
#
# Usage: tests/sandbox/run-in-sandbox.sh [--daemon] [--tool PATH]... COMMAND [ARG...]
#
# The command runs as a child of the namespace's first process, so it may
# fork, abort or be killed like any ordinary process; its exit status is
# the script's. Inside, it may create System V objects owned by uid 0, bind
# any socket name, write under the paths above and create accounts (/etc
# and /home are overlays whose upper layers live in memory, so useradd,
# groupadd and the home folders they make stay inside, as does whatever
# else is written there): all of it disappears with the namespaces. Nothing on the machine itself changes: mount points
# that do not exist are made inside an overlay whose upper layer lives in
# the namespace's memory, never on the machine's disk.
#
# With --daemon the command also gets what a running daemon touches:
#
#   /tmp       an overlay whose upper layer lives in memory (trees under the
#              machine's /tmp stay readable; nothing written reaches it)
#   /dev       a private tmpfs with the usual nodes, its own pts and shm,
#              and a /dev/log socket whose lines are appended to
#              $TROV_SANDBOX_SYSLOG
#   network    a private namespace with only loopback, up
#   host name  a private UTS namespace (sethostname stays inside)
#   /sbin/halt, /sbin/reboot, /sbin/shutdown
#              recorders that append their argument vector (one line,
#              arguments separated by spaces) to $TROV_SANDBOX_POWER_LOG and
#              exit 0
#
# With --tool PATH (repeatable) the program at the absolute PATH, or a
# program where none exists, is the tool recorder of tests/harness/: every
# run appends its argument vector, environment and input to
# $TROV_SANDBOX_TOOLS/log, and what it does is set by the files of
# $TROV_SANDBOX_TOOLS/PATH/ (see tests/harness/tool_recorder). A program
# that stood at PATH is kept there as "real" for runs that pass through.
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

readonly TOOLS_ROOT=$SANDBOX_STATE/tools

if [[ "${1:-}" != "--inside" ]]; then
  options=()
  namespaces=(--mount --ipc --pid)
  while [[ $# -gt 0 ]]; do
    case "$1" in
      --daemon) options+=("$1"); namespaces+=(--net --uts); shift ;;
      --tool)
        [[ "${2:-}" == /* ]] || { echo "$0: --tool needs an absolute path" >&2; exit 64; }
        options+=("$1" "$2"); shift 2 ;;
      *) break ;;
    esac
  done
  if [[ $# -eq 0 ]]; then
    echo "usage: $0 [--daemon] [--tool PATH]... COMMAND [ARG...]" >&2
    exit 64
  fi
  if [[ $(id -u) -ne 0 ]]; then
    echo "$0: root is required (private namespaces and root-owned IPC objects)" >&2
    exit 77
  fi
  exec unshare "${namespaces[@]}" --fork --mount-proc --propagation private \
    "$0" --inside "${options[@]}" "$@"
fi
shift
daemon=""
tools=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --daemon) daemon=1; shift ;;
    --tool) tools+=("$2"); shift 2 ;;
    *) break ;;
  esac
done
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
  parent=${path%/*}
  parent=${parent:-/}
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

# Puts a tool recorder at the absolute path $1; the program that stood
# there is kept as "real" in the recorder's control directory.
# Control directories are made under $staged, which becomes $TOOLS_ROOT.
place_tool() {
  local path=$1 control="$staged$1" parent dir
  mkdir -p "$control"
  # No dirname or basename here: either may be a recorder already.
  parent=${path%/*}
  make_mount_point "${parent:-/}"
  dir=$(readlink -f "${parent:-/}")
  if [[ -e "$path" ]]; then
    cp -L "$path" "$control/real"
  fi
  # A directory on one of the sandbox's own mounts is in memory already.
  [[ $(findmnt -n -o SOURCE --target "$dir") == sandbox-* ]] || overlay_in_memory "$dir"
  local file
  file="$dir/${path##*/}"
  rm -f "$file"
  # sh -p: the run keeps the effective root of a caller whose real user
  # differs, as the program the recorder stands in for would.
  printf '#!/bin/sh -p\n# Sandbox tool recorder: records the run; the real tool runs only when told to.\nexec /usr/bin/python3 %q %q "$0" "$@"\n' \
    "$here/../harness/tool_recorder" "$TOOLS_ROOT$path" > "$file"
  chmod 0755 "$file"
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

overlay_in_memory /etc
overlay_in_memory /home
if [[ -n "$daemon" ]]; then
  ip link set lo up
  overlay_in_memory /tmp
  private_dev
  power_recorders
fi

for path in "${SANDBOX_PATHS[@]}"; do
  [[ "$path" == /run ]] && continue
  make_mount_point "$path"
  mount -t tmpfs -o mode=0755 sandbox-tmpfs "$path"
done
if [[ ${#tools[@]} -gt 0 ]]; then
  staged=$scratch/tools
  mkdir -p "$staged"
  for tool in "${tools[@]}"; do place_tool "$tool"; done
  : > "$staged/log"
  chmod 0666 "$staged/log"
  # Held open: the scratch space is hidden once /run is replaced.
  exec {staged_fd}<"$staged"
fi
mount -t tmpfs -o mode=0755 sandbox-run /run
if [[ -n "$daemon" || ${#tools[@]} -gt 0 ]]; then
  mkdir -m 0755 "$SANDBOX_STATE"
fi
if [[ ${#tools[@]} -gt 0 ]]; then
  mkdir "$TOOLS_ROOT"
  mount --bind "/proc/self/fd/$staged_fd" "$TOOLS_ROOT"
  exec {staged_fd}<&-
  export TROV_SANDBOX_TOOLS=$TOOLS_ROOT
fi

if [[ -n "$daemon" ]]; then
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
