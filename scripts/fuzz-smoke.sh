#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer), makes
# their seed corpora from real indexes and VCF files and every kind of source the readers open,
# and runs every target with the dictionary of its formats for a bounded time,
# all at once. Fails when any target finds a crash, a hang, a leak, an allocation of 64 MB or
# more (no input may make the tools allocate by a length it claims) or a failed check.
# Usage: scripts/fuzz-smoke.sh [seconds per target, default 25] [build dir, default build-fuzz]
# The inputs that make a target fail are kept in <build dir>/fuzz-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-25}
dir=${2:-build-fuzz}
targets=(csi1_walk_fuzzer csi2_walk_fuzzer tbi_walk_fuzzer buffered_reader_fuzzer
         bgzf_reader_fuzzer lookup_fuzzer scan_fuzzer query_fuzzer batches_fuzzer seek_fuzzer
         fit_check_fuzzer inspect_api_fuzzer index_order_fuzzer index_entries_fuzzer)

if ! command -v clang++ >/dev/null; then
  echo "fuzz-smoke: clang++ is missing (scripts/setup.sh test installs it)" >&2
  exit 1
fi
echo "== fuzz build ($dir)"
cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBGZFTOOLS_SANITIZE=ON -DBGZFTOOLS_FUZZ=ON -DBGZFTOOLS_WERROR=ON \
  -DBGZFTOOLS_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" --target fuzzers -j "$(nproc)"

run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
bash fuzz/make-seeds.sh "$run/corpus" >/dev/null
artifacts="$dir/fuzz-artifacts"
mkdir -p "$artifacts"

echo "== fuzz smoke: ${#targets[@]} targets, $seconds s each"
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
pids=()
for t in "${targets[@]}"; do
  # New inputs go to a scratch folder: the seeds stay as they were made.
  mkdir -p "$run/new/$t"
  "$dir/fuzz/$t" "$run/new/$t" "$run/corpus/$t" -dict="$run/corpus/$t.dict" \
    -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -malloc_limit_mb=64 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
    >"$run/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/$t.log")
    # libFuzzer's last status line: "#<runs> DONE cov: <edges> ft: <features> corp: <n>/<size> ..."
    cov=$({ grep -E '^#[0-9]+[[:space:]]+DONE ' "$run/$t.log" || true; } | tail -n 1 |
          sed -E 's/.* cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+)\/.*/\1 edges, \2 features, \3 inputs in the corpus/')
    echo "fuzz-smoke: $t: ${runs:-?} runs, ${cov:-coverage unknown}, no finding"
  else
    failed=1
    echo "fuzz-smoke: $t FAILED; the end of its log:" >&2
    grep -v '^#[0-9]' "$run/$t.log" | tail -n 60 >&2
  fi
done
if [[ $failed -ne 0 ]]; then
  echo "fuzz-smoke: failing inputs are in $artifacts/" >&2
  exit 1
fi
