#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and runs every test twice,
# once in a normal build and once under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh test

jobs=$(nproc)
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

for kind in release asan; do
  dir=build; [[ $kind == asan ]] && dir=build-asan
  echo "== $kind build ($dir)"
  bash scripts/build.sh "$kind" "$dir"
  echo "== $kind tests"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
done
bash scripts/fuzz-smoke.sh
