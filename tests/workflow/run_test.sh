#!/usr/bin/env bash
# Runs the index workflow of examples/workflow with Snakemake's local executor on a few small
# VCFs: from a folder and from an S3 prefix of the loopback S3 server (tests/remote/, started by
# the CTest fixture), with several jobs at once writing into one output folder; a stale index
# and a VCF without one must fail the run (and be checked again once repaired), and a check
# that crashes must leave no output behind.
# Usage: run_test.sh STATE BUILD WORKFLOW
#   STATE     the remote servers' folder (its "ports" file names the S3 server's port)
#   BUILD     the build folder of the tools (inspect/, posindex/)
#   WORKFLOW  examples/workflow
set -euo pipefail
if [[ $# -ne 3 ]]; then
  echo "usage: $0 STATE BUILD WORKFLOW" >&2
  exit 1
fi
state=$1
build=$2
snakefile=$3/Snakefile
source "$(dirname "$0")/lib.sh"

require_tools
port=$(s3_port "$state")
make_work
make_inputs

# ---- a folder
local_run=$work/local
status=$(flow "$local_run" input="$in" output=out)
check_good_run folder "$local_run" "$status" "$in"
expect_same "folder: posidx_check" $'PASS\nPASS\nPASS' "$(column "$local_run/out/summary.tsv" posidx_check)"
expect_same "folder: tbi_check" $'PASS\nabsent\nPASS' "$(column "$local_run/out/summary.tsv" tbi_check)"
expect_same "folder: csi_check" $'absent\nPASS\nPASS' "$(column "$local_run/out/summary.tsv" csi_check)"
expect_same "folder: what csi1-dump --check said" $'OK: 600 records checked\nexit 0' \
  "$(cat "$local_run/out/b/x.vcf.gz.csi-check.txt")"

# ---- an S3 prefix: the same files as objects, beside a prefix that only starts alike
prefix=workflow-$$-$RANDOM
upload_s3 "$port" "$prefix"
s3_run=$work/s3
status=$(flow "$s3_run" input="s3+http://$bucket/$prefix" s3_host="127.0.0.1:$port" output=out)
check_good_run S3 "$s3_run" "$status" "s3+http://$bucket/$prefix"

# ---- a stale index and a VCF without one fail the run; once repaired, they alone are checked again
bad=$work/bad-in
make_bad_inputs "$bad"
bad_run=$work/bad
status=$(flow "$bad_run" input="$bad" output=out)
check_bad_run stale "$bad_run" "$status"
before=$(stat -c %y "$bad_run/out/a/x.vcf.gz.report.tsv")
repair_bad_inputs "$bad"
status=$(flow "$bad_run" input="$bad" output=out)
check_repaired_run repaired "$bad_run" "$status" "$before"

# ---- a check that crashes: the job fails and leaves no file, not even a temporary one
tool_folder "$work/tools" "$crashing_tbi_dump"
crash_run=$work/crash
status=$(flow_tools=$work/tools flow "$crash_run" input="$in" output=out --keep-going)
expect_same "crash: status" 1 "$status"
expect_same "crash: the files left" \
  "$(printf '%s\n' "${rels[@]/%/.idx}" "${rels[@]/%/.idx.chrom}" "${rels[@]/%/.posidx-check.txt}" \
     b/x.vcf.gz.csi-check.txt c/y.vcf.gz.csi-check.txt b/x.vcf.gz.report.tsv | LC_ALL=C sort)" \
  "$(files "$crash_run")"
grep -q "ended with status 139: no verdict" "$crash_run.log" ||
  fail "crash: the log does not say that the check crashed"

finish workflow
