#!/usr/bin/env bash
# Installs, as root on Debian, whatever the build, the tests and the benchmark need and is missing.
# Usage: scripts/setup.sh [build|test|bench]   (each level includes the ones before it)
set -euo pipefail

level=${1:-test}
pkgs=(cmake make g++ pkg-config libhts-dev zlib1g-dev libbz2-dev libgtest-dev tabix)
if [[ $level == test || $level == bench ]]; then
  pkgs+=(bcftools bzip2 gzip xxd python3 python3-pyftpdlib strace)
  # fuzz smoke (libFuzzer), man page checks, the .deb package test
  pkgs+=(clang libclang-rt-14-dev groff-base man-db dpkg-dev file)
fi
if [[ $level == bench ]]; then
  pkgs+=(hyperfine time valgrind linux-perf)
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "setup: missing packages: ${missing[*]}; run this script as root to install them" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
