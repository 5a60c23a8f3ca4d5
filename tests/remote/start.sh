#!/usr/bin/env bash
# Makes the remote tests' fixtures in STATE/www and a TLS certificate for 127.0.0.1 in STATE/tls,
# and starts the loopback servers of servers.py on them (lighttpd for HTTP and HTTPS, s3rver for
# S3, pyftpdlib for FTP); returns once they answer (their ports are then in STATE/ports).
# Usage: start.sh STATE FIXTURE_MAKER S3RVER [POSIDX_MAKE]
# With POSIDX_MAKE, the served files also hold a position index of sample.vcf.gz (sample.idx and
# its record), one cut to its first 1,000 entries under the same record (short.idx), and the
# index of many.vcf.gz with the variants of it that the remote index tests read (many*.idx).
set -euo pipefail
if [[ $# -lt 3 || $# -gt 4 || $1 != /* ]]; then
  echo "usage: $0 ABSOLUTE_STATE_FOLDER FIXTURE_MAKER S3RVER [POSIDX_MAKE]" >&2
  exit 1
fi
state=$1
maker=$2
s3rver=$3
posidx_make=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
lifetime=900  # seconds: the servers go away by themselves should the cleanup never run

# What scripts/setup.sh test installs; without it the tests cannot run, and must not pass.
missing=()
[[ -x /usr/sbin/lighttpd ]] || missing+=("lighttpd (/usr/sbin/lighttpd)")
[[ -e /usr/lib/lighttpd/mod_openssl.so ]] || missing+=("lighttpd-mod-openssl")
command -v openssl >/dev/null || missing+=(openssl)
command -v node >/dev/null || missing+=("node (nodejs)")
[[ -x $s3rver ]] || missing+=("s3rver ($s3rver, from npm)")
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "start.sh: missing: ${missing[*]}; run scripts/setup.sh test (as root)" >&2
  exit 1
fi

# Servers left over by a run whose cleanup never came.
bash "$here/stop.sh" "$state"
rm -rf "$state"
mkdir -p "$state/www" "$state/tls"

# A certificate made for this run alone, trusted by the tools through CURL_CA_BUNDLE.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$state/tls/key.pem" -out "$state/tls/cert.pem" \
  2>"$state/tls/openssl.log"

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
if [[ -n $posidx_make ]]; then
  "$posidx_make" -q sample.vcf.gz sample.idx 2>/dev/null
  head -c 16000 sample.idx > short.idx
  cp sample.idx.chrom short.idx.chrom
  # An index of many blocks, and the same index without its record, cut short under its record,
  # and ending in part of an entry, with and without its record.
  bgzip -c many.vcf > many.vcf.gz
  tabix -p vcf many.vcf.gz
  "$posidx_make" -q many.vcf.gz many.idx 2>/dev/null
  cp many.idx many-norecord.idx
  head -c $(( $(stat -c %s many.idx) / 32 * 16 )) many.idx > many-short.idx
  cp many.idx.chrom many-short.idx.chrom
  { cat many.idx; printf '12345'; } > many-partial.idx
  cp many.idx.chrom many-partial.idx.chrom
  cp many-partial.idx many-partial-norecord.idx
  bgzip -@ 4 -c big.vcf > big.vcf.gz
  tabix -p vcf big.vcf.gz
  "$posidx_make" -q big.vcf.gz big.idx 2>/dev/null
  rm big.vcf
fi

# Debian's own python3 sees Debian's python3-pyftpdlib; another one earlier in PATH may not.
# The servers get no terminal and no pipe of ours, so that nothing waits for them to end.
setsid /usr/bin/python3 "$here/servers.py" "$state" "$state/www" --s3rver "$s3rver" \
  --lifetime "$lifetime" </dev/null >"$state/servers.log" 2>&1 &
launched=$!
for _ in $(seq 1200); do
  [[ -s $state/ports ]] && break
  # Our own child: once it has exited it stays a zombie until this script ends.
  if [[ $(awk '/^State:/ { print $2 }' "/proc/$launched/status" 2>/dev/null) =~ ^(Z|)$ ]]; then
    echo "start.sh: the servers exited at start (scripts/setup.sh test installs what they need):" >&2
    tail -n 40 "$state"/*.log >&2
    exit 1
  fi
  sleep 0.05
done
if [[ ! -s $state/ports ]]; then
  echo "start.sh: the servers did not answer within 60 s" >&2
  tail -n 40 "$state"/*.log >&2
  kill "$launched" 2>/dev/null || true
  exit 1
fi
echo "servers of $state (pid $(cat "$state/pid")):"
cat "$state/ports"
