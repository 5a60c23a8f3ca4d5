#!/usr/bin/env bash
# Installs, as root on Debian, whatever the build, the tests and the benchmark need and is missing.
# Usage: scripts/setup.sh [build|test|bench|arm64]   (each level includes the ones before it;
# arm64 is test plus the aarch64 cross toolchain, htslib for arm64 and qemu-user, for
# scripts/test-arm64.sh)
# The test level also installs the S3 test server (s3rver, from npm, at the version of
# tests/remote/package-lock.json) into build-tools/ of this tree, not system-wide.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

level=${1:-test}
case $level in
  build|test|bench|arm64) ;;
  *) echo "usage: $0 [build|test|bench|arm64]" >&2; exit 1 ;;
esac
# dpkg-dev and file: CPack's Debian packages (dpkg-shlibdeps, dpkg-buildflags)
pkgs=(cmake make g++ pkg-config libhts-dev zlib1g-dev libbz2-dev libgtest-dev tabix dpkg-dev file)
# the Python module: Debian's python3 with its headers, pybind11; pip and venv for pip install .
pkgs+=(python3-dev pybind11-dev python3-setuptools python3-wheel python3-pip python3-venv)
if [[ $level != build ]]; then
  pkgs+=(bcftools bzip2 gzip xxd python3 python3-pyftpdlib strace)
  # the inspectors' tests compare with samtools idxstats and index BAM files with it
  pkgs+=(samtools)
  # fuzz smoke (libFuzzer), man page checks, the .deb packages' lintian check
  pkgs+=(clang libclang-rt-14-dev groff-base man-db lintian)
  # the remote tests' servers: lighttpd (HTTP, HTTPS), a certificate made at test time, s3rver
  pkgs+=(lighttpd lighttpd-mod-openssl openssl)
  # the completion test loads the scripts as bash-completion does
  pkgs+=(bash-completion)
  # the inspectors' pictures (--plot): well-formed XML, and drawn by librsvg and by a browser
  pkgs+=(libxml2-utils librsvg2-bin chromium)
  # the example workflow and its test: Snakemake, and boto3 to list an S3 prefix
  pkgs+=(snakemake python3-boto3)
  # the workflow's Slurm test: a one-node cluster on loopback (slurmctld, slurmd, the clients)
  # with munge for its authentication; the test starts and stops the daemons itself
  pkgs+=(slurm-wlm munge)
  # the Python module's tests, and the peers its results are compared with
  pkgs+=(python3-pytest python3-pysam python3-cyvcf2)
  # Node.js for s3rver: Debian's, unless a Node.js with npm is already there
  command -v npm >/dev/null || pkgs+=(nodejs npm)
fi
if [[ $level == bench ]]; then
  pkgs+=(hyperfine time valgrind linux-perf)
fi
foreign=()
if [[ $level == arm64 ]]; then
  # libstdc++6:arm64 beside the toolchain's copy: the loader finds every arm64 library in the
  # multiarch folders, with no QEMU_LD_PREFIX
  pkgs+=(g++-aarch64-linux-gnu qemu-user-static binfmt-support
         libhts-dev:arm64 zlib1g-dev:arm64 libbz2-dev:arm64 libgtest-dev:arm64 libstdc++6:arm64)
  foreign=(arm64)
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages: ${missing[*]}; run this script as root to install them" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  for arch in "${foreign[@]}"; do
    dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
  done
  # No server of a package may start at its installation (lighttpd would take port 80): the
  # tests start their own. policy-rc.d is the Debian way to say so; ours is removed after.
  policy=/usr/sbin/policy-rc.d
  added_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && added_policy=1
  fi
  trap 'if [[ $added_policy -eq 1 ]]; then rm -f "$policy"; fi' EXIT
  # Another apt or dpkg may be running on this machine (others' setups): wait for its locks
  # rather than fail. apt waits for dpkg's own lock by itself; the lists' lock of apt-get update
  # it does not, so a run that failed on a lock is tried again, for up to 15 minutes.
  apt_retry() {
    local err status
    err=$(mktemp)
    for _ in $(seq 90); do
      status=0
      apt-get -o DPkg::Lock::Timeout=600 "$@" 2>"$err" || status=$?
      if [[ $status -eq 0 ]] || ! grep -qiE 'could not (get|open) lock|unable to acquire|lock.*held' "$err"; then
        cat "$err" >&2
        rm -f "$err"
        return "$status"
      fi
      echo "setup: apt is busy (another install is running); trying again in 10 s" >&2
      sleep 10
    done
    cat "$err" >&2
    rm -f "$err"
    return 1
  }
  apt_retry update -qq
  apt_retry install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [[ $level != build ]]; then
  # s3rver into build-tools/ (git-ignored), again whenever the lock file changes.
  tools=$root/build-tools
  lock=$root/tests/remote/package-lock.json
  if [[ ! -x $tools/node_modules/.bin/s3rver ]] || ! cmp -s "$lock" "$tools/package-lock.json"; then
    echo "setup: installing s3rver into $tools" >&2
    mkdir -p "$tools"
    cp "$root/tests/remote/package.json" "$lock" "$tools/"
    (cd "$tools" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
fi
