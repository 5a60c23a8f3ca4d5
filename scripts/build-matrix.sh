#!/usr/bin/env bash
# Builds a clean copy of the committed tree the way users and packagers do: every CMake build type
# with GCC and with clang, their own flags, warnings not turned into errors. Any failure fails
# the script. Warnings are counted and shown, so that new ones are seen before they become errors
# in our own -Werror builds.
# Usage: scripts/build-matrix.sh [work dir, default a temporary one]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh test
work=${1:-$(mktemp -d)}
mkdir -p "$work"
rm -rf "$work/src"
git clone -q . "$work/src"

failed=0
for compiler in gcc clang; do
  if [[ $compiler == gcc ]]; then cc=gcc; cxx=g++; else cc=clang; cxx=clang++; fi
  for type in Release Debug RelWithDebInfo MinSizeRel; do
    dir="$work/$compiler-$type"
    rm -rf "$dir"
    log="$dir.log"
    start=$(date +%s)
    if CC=$cc CXX=$cxx cmake -S "$work/src" -B "$dir" -DCMAKE_BUILD_TYPE=$type >"$log" 2>&1 &&
       cmake --build "$dir" -j "$(nproc)" >>"$log" 2>&1; then
      warnings=$(grep -c 'warning:' "$log" || true)
      echo "build-matrix: $compiler $type: ok in $(( $(date +%s) - start )) s, $warnings warning(s)"
      grep 'warning:' "$log" | sort -u | head -n 5 || true
    else
      failed=1
      echo "build-matrix: $compiler $type FAILED; the end of its log:" >&2
      tail -n 30 "$log" >&2
    fi
    rm -rf "$dir"
  done
done
exit $failed
