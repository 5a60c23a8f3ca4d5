#!/usr/bin/env bash
# Cross-builds the suite for 64-bit ARM (aarch64) with Debian's toolchain and the arm64
# libraries of multiarch, then runs every unit and tool test under qemu-user, as on an ARM64
# machine. Needs root for its set-up: the arm64 architecture and packages (scripts/setup.sh
# arm64) and qemu's registration with binfmt_misc, so that the arm64 tools that the tests start
# run as any program does.
# Usage: scripts/test-arm64.sh [build dir, default build-arm64] [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build-arm64}
shift || true
start=$(date +%s)

bash scripts/setup.sh arm64

# binfmt_misc: mounted, with qemu-aarch64 registered (qemu-user-static brings its entry; its
# installation cannot register it where binfmt_misc was not mounted yet).
binfmt=/proc/sys/fs/binfmt_misc
if [[ ! -e $binfmt/status ]]; then
  mount -t binfmt_misc binfmt_misc "$binfmt"
fi
if [[ ! -e $binfmt/qemu-aarch64 ]]; then
  update-binfmts --enable qemu-aarch64
fi
if [[ $(head -n 1 "$binfmt/qemu-aarch64") != enabled ]]; then
  echo "test-arm64: qemu-aarch64 is not enabled in $binfmt" >&2
  exit 1
fi

echo "== arm64 build ($dir)"
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBGZFTOOLS_WERROR=ON >/dev/null
cmake --build "$dir" -j "$(nproc)"

# What was built is ARM64 code, not the build machine's.
if ! file -L "$dir/inspect/tbi-dump" | grep -q 'ARM aarch64'; then
  echo "test-arm64: $dir/inspect/tbi-dump is not an aarch64 program:" >&2
  file -L "$dir/inspect/tbi-dump" >&2
  exit 1
fi

echo "== arm64 tests (qemu-user)"
# Under emulation a tool run takes several times as long. Tests whose own CTest timeout is too
# short for that are left out of the ctest run and run directly afterwards, with more time:
# "test program|test name".
slow=("posidx_seek_test|PosidxSeekTest.IndexesRenamedOverThePathWhileLookupsRun")
exclude=
for entry in "${slow[@]}"; do
  exclude+="${exclude:+|}^${entry#*|}\$"
done
status=0
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" -E "$exclude" "$@" || status=1
for entry in "${slow[@]}"; do
  echo "== $entry (no CTest timeout; 15 minutes at most)"
  timeout 900 "$dir/tests/${entry%%|*}" --gtest_filter="${entry#*|}" --gtest_brief=1 || status=1
done
echo "test-arm64: done in $(($(date +%s) - start)) s, $([[ $status -eq 0 ]] && echo passed || echo FAILED)"
exit $status
