#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh [release|asan] [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-release}
case $kind in
  release) dir=${2:-build};      flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBGZFTOOLS_WERROR=ON) ;;
  asan)    dir=${2:-build-asan}; flags=(-DCMAKE_BUILD_TYPE=Debug -DBGZFTOOLS_SANITIZE=ON -DBGZFTOOLS_WERROR=ON) ;;
  *) echo "usage: $0 [release|asan] [build dir]" >&2; exit 1 ;;
esac
# Debian's python3, which has the modules the tests use, also where another one comes first in
# PATH.
[[ -x /usr/bin/python3 ]] && flags+=(-DPython3_EXECUTABLE=/usr/bin/python3)
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
