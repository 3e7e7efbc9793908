#!/bin/bash
# Checks the root sandbox: the fixed paths are fresh tmpfs mounts that the
# command can write, System V objects are private, and none of it is left
# on the machine afterwards; accounts, their home folders and the preload
# list are private in every sandbox; with --daemon, /tmp and the network
# are private too.
set -euo pipefail
sandbox=$(dirname "$0")/run-in-sandbox.sh
paths=(/opt/zorv /etc/opt/zorv /var/opt/zorv /var/log /run)

state() {
  for p in "${paths[@]}"; do
    if [[ -e "$p/.sandbox-probe" ]]; then echo "$p: probe"; fi
    if [[ -d "$p" ]]; then echo "$p: dir"; else echo "$p: absent"; fi
  done
  ls -a /opt /etc/opt /var/opt
}
before=$(state)

"$sandbox" bash -c '
  set -euo pipefail
  for p in /opt/zorv /etc/opt/zorv /var/opt/zorv /var/log /run; do
    [[ $(stat -f -c %T "$p") == tmpfs && $(stat -c %m "$p") == "$p" ]] || { echo "$p: not tmpfs"; exit 1; }
    [[ -z $(ls -A "$p") ]] || { echo "$p: not empty"; exit 1; }
    touch "$p/.sandbox-probe"
  done
  [[ $$ -eq 1 ]] && { echo "the command must not be the namespace init"; exit 1; }
  python3 -c "import ctypes; l = ctypes.CDLL(None); assert l.shmget(0x5a0e5a0e, 512, 0o1644) >= 0"
'

status=0
"$sandbox" bash -c 'exit 7' || status=$?
[[ $status -eq 7 ]] || { echo "exit status not passed on: $status"; exit 1; }

# Other processes on the machine may change /tmp and System V objects
# meanwhile, so those are compared for the names this run writes.
probe=sandbox-probe-$$-$RANDOM
machine_state() {
  sha256sum /etc/passwd /etc/group /etc/shadow
  if [[ -e /etc/ld.so.preload ]]; then sha256sum /etc/ld.so.preload; else echo "no preload list"; fi
  ls -a /tmp /home | grep -x "$probe" || true
  ipcs -a | grep -i 5a0e5a0f || true
  ip -br link
}
machine_before=$(machine_state)
"$sandbox" bash -c '
  set -euo pipefail
  useradd -m '"$probe"'
  [[ -d /home/'"$probe"' ]] && grep -q "^'"$probe"':" /etc/passwd
'
"$sandbox" --daemon bash -c '
  set -euo pipefail
  useradd -m '"$probe"'
  groupadd '"$probe"'-group
  touch /tmp/'"$probe"'
  grep -q "^'"$probe"':" /etc/passwd && grep -q "^'"$probe"'-group:" /etc/group
  python3 -c "import ctypes; l = ctypes.CDLL(None); assert l.shmget(0x5a0e5a0f, 512, 0o1644) >= 0"
  [[ $(ip -br link) == lo\ * && $(ip -br link | wc -l) -eq 1 ]] || { echo "a link beside loopback"; exit 1; }
  # Last, with builtins only: every program started later would load it.
  echo /nonexistent/'"$probe"'.so >> /etc/ld.so.preload
  [[ $(< /etc/ld.so.preload) == *'"$probe"'* ]]
'
machine_after=$(machine_state)
[[ "$machine_before" == "$machine_after" ]] || {
  echo "a sandbox changed the machine:"
  diff <(echo "$machine_before") <(echo "$machine_after")
  exit 1
}

after=$(state)
[[ "$before" == "$after" ]] || { echo "the machine changed:"; diff <(echo "$before") <(echo "$after"); exit 1; }
if ipcs -m | grep -qi 5a0e5a0e; then echo "shared memory leaked to the machine"; exit 1; fi
echo ok
