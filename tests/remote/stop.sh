#!/usr/bin/env bash
# Stops the servers that start.sh started for STATE, by the process id that they wrote there.
# Usage: stop.sh STATE
set -euo pipefail
if [[ $# -ne 1 ]]; then
  echo "usage: $0 STATE_FOLDER" >&2
  exit 1
fi
state=$1
pidfile=$state/pid
[[ -s $pidfile ]] || exit 0
pid=$(<"$pidfile")

# A zombie counts as gone: it no longer listens and only waits for its parent.
alive() {
  local s
  s=$(awk '/^State:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || return 1
  [[ -n $s && $s != Z ]]
}

# Only when the process is still ours: a stale file may name a process that has since reused
# the id.
if alive && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF "servers.py $state "; then
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    alive || break
    sleep 0.05
  done
  if alive; then
    echo "stop.sh: server $pid ignored SIGTERM; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
fi
rm -f "$state/pid" "$state/ports"
