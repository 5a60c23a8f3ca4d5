#!/usr/bin/env bash
# Makes the remote tests' fixtures in STATE/www and starts the loopback servers of servers.py
# on them; returns once they listen (their ports are then in STATE/ports).
# Usage: start.sh STATE FIXTURE_MAKER
set -euo pipefail
if [[ $# -ne 2 || $1 != /* ]]; then
  echo "usage: $0 ABSOLUTE_STATE_FOLDER FIXTURE_MAKER" >&2
  exit 1
fi
state=$1
maker=$2
here=$(cd "$(dirname "$0")" && pwd)
lifetime=900  # seconds: the servers go away by themselves should the cleanup never run

# Servers left over by a run whose cleanup never came.
bash "$here/stop.sh" "$state"
rm -rf "$state"
mkdir -p "$state/www"
cd "$state/www"

"$maker" .
bgzip -c sample.vcf > sample.vcf.gz
tabix -p vcf sample.vcf.gz                # sample.vcf.gz.tbi
tabix -C -p vcf sample.vcf.gz             # sample.vcf.gz.csi (CSI version 1)
bgzip -c crafted.csi2.raw > crafted.csi
bgzip -c large.csi2.raw > large.csi
# The same indexes under ".gz" names, and decompressed under names that no rule knows.
cp sample.vcf.gz.tbi sample.tbi.gz
cp sample.vcf.gz.csi sample.csi.gz
cp crafted.csi crafted.csi2.gz
bgzip -dc sample.vcf.gz.tbi > sample.tbi.raw
bgzip -dc sample.vcf.gz.csi > sample.csi.raw

# Debian's own python3 sees Debian's python3-pyftpdlib; another one earlier in PATH may not.
# The servers get no terminal and no pipe of ours, so that nothing waits for them to end.
setsid /usr/bin/python3 "$here/servers.py" "$state" "$state/www" --lifetime "$lifetime" \
  </dev/null >"$state/servers.log" 2>&1 &
launched=$!
for _ in $(seq 600); do
  [[ -s $state/ports ]] && break
  # Our own child: once it has exited it stays a zombie until this script ends.
  if [[ $(awk '/^State:/ { print $2 }' "/proc/$launched/status" 2>/dev/null) =~ ^(Z|)$ ]]; then
    echo "start.sh: the servers exited at start (scripts/setup.sh test installs python3-pyftpdlib):" >&2
    cat "$state/servers.log" >&2
    exit 1
  fi
  sleep 0.05
done
if [[ ! -s $state/ports ]]; then
  echo "start.sh: the servers did not start listening within 30 s" >&2
  cat "$state/servers.log" >&2
  kill "$launched" 2>/dev/null || true
  exit 1
fi
echo "servers of $state (pid $(cat "$state/pid")):"
cat "$state/ports"
