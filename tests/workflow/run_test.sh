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
bucket=bgzftools-test

missing=()
command -v snakemake >/dev/null || missing+=(snakemake)
/usr/bin/python3 -c 'import boto3' 2>/dev/null || missing+=(python3-boto3)
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "run_test.sh: missing: ${missing[*]}; run scripts/setup.sh test (as root)" >&2
  exit 1
fi
port=$(awk '$1 == "s3" { print $2 }' "$state/ports")
[[ -n $port ]] || { echo "run_test.sh: no S3 server in $state/ports" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/bgzftools-workflow.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
# Only the loopback server's account: no AWS settings or ~/.s3cfg of this machine, and no
# cache or configuration of Snakemake outside this test's folder.
unset AWS_PROFILE AWS_SESSION_TOKEN AWS_SHARED_CREDENTIALS_FILE AWS_CONFIG_FILE HTS_S3_S3CFG \
  HTS_S3_V2 HTS_S3_HOST HTS_S3_ADDRESS_STYLE AWS_DEFAULT_REGION AWS_ENDPOINT_URL
export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER
export HOME=$work/home XDG_CACHE_HOME=$work/home/.cache
mkdir -p "$HOME"

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
expect_same() {  # WHAT EXPECTED ACTUAL
  if [[ $2 != "$3" ]]; then
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/    /' >&2 || true
  fi
}

# vcf PATH "CHROM..." N: a BGZF VCF with N records on each chromosome.
vcf() {
  {
    printf '##fileformat=VCFv4.2\n'
    for c in $2; do printf '##contig=<ID=%s>\n' "$c"; done
    printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
    for c in $2; do
      for ((i = 1; i <= $3; i++)); do printf '%s\t%d\t.\tA\tC\t.\tPASS\t.\n' "$c" $((i * 100)); done
    done
  } | bgzip -c >"$1"
}

# Same-named VCFs in two subfolders (their outputs must not meet), tabix and bcftools indexes,
# one VCF with both kinds.
in=$work/in
mkdir -p "$in/a" "$in/b" "$in/c"
vcf "$in/a/x.vcf.gz" "1" 50 && tabix -p vcf "$in/a/x.vcf.gz"
vcf "$in/b/x.vcf.gz" "1 2" 300 && bcftools index "$in/b/x.vcf.gz"
vcf "$in/c/y.vcf.gz" "chrX chrY" 20 && tabix -p vcf "$in/c/y.vcf.gz" && tabix -C -p vcf "$in/c/y.vcf.gz"
rels=(a/x.vcf.gz b/x.vcf.gz c/y.vcf.gz)

# What posidx-make writes for each VCF, run by hand.
ref=$work/reference
for rel in "${rels[@]}"; do
  mkdir -p "$(dirname "$ref/$rel")"
  "$build/posindex/posidx-make" "$in/$rel" "$ref/$rel.idx" 2>/dev/null
done

# flow DIR CONFIG...: runs the workflow in DIR with 4 cores; its status, its log in DIR.log.
flow() {
  local dir=$1
  shift
  mkdir -p "$dir"
  local status=0
  snakemake --snakefile "$snakefile" --directory "$dir" --cores 4 --quiet \
    --config tools="$build" "$@" >"$dir.log" 2>&1 || status=$?
  echo "$status"
}

# files DIR: every file under DIR/out, relative, sorted.
files() { (cd "$1/out" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); }

expected_files() {  # REL... (with the checks each has)
  local rel
  for rel in "$@"; do
    printf '%s\n' "$rel".{idx,idx.chrom,posidx-check.txt,report.tsv}
    [[ -e $in/$rel.tbi ]] && printf '%s\n' "$rel.tbi-check.txt"
    [[ -e $in/$rel.csi ]] && printf '%s\n' "$rel.csi-check.txt"
  done
  printf '%s\n' passed.txt summary.tsv
}

# column FILE NAME: the column NAME of a summary, one line per VCF.
column() { awk -F'\t' -v name="$2" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == name) c = i; next } { print $c }' "$1"; }

check_indexes() {  # DIR: the indexes equal those made by hand
  local rel
  for rel in "${rels[@]}"; do
    cmp -s "$ref/$rel.idx" "$1/out/$rel.idx" || fail "$1: $rel.idx differs from posidx-make's"
    cmp -s "$ref/$rel.idx.chrom" "$1/out/$rel.idx.chrom" ||
      fail "$1: $rel.idx.chrom differs from posidx-make's"
  done
}

# ---- a folder
local_run=$work/local
status=$(flow "$local_run" input="$in" output=out)
expect_same "folder: status (log: $(cat "$local_run.log"))" 0 "$status"
expect_same "folder: the outputs" "$(expected_files "${rels[@]}" | LC_ALL=C sort)" "$(files "$local_run")"
expect_same "folder: passed.txt" "3 VCFs passed" "$(cat "$local_run/out/passed.txt" 2>&1)"
expect_same "folder: the VCFs of the summary" "$(printf "$in/%s\n" "${rels[@]}")" \
  "$(column "$local_run/out/summary.tsv" vcf)"
for name in status posidx_check; do
  expect_same "folder: $name" $'PASS\nPASS\nPASS' "$(column "$local_run/out/summary.tsv" $name)"
done
expect_same "folder: tbi_check" $'PASS\nabsent\nPASS' "$(column "$local_run/out/summary.tsv" tbi_check)"
expect_same "folder: csi_check" $'absent\nPASS\nPASS' "$(column "$local_run/out/summary.tsv" csi_check)"
expect_same "folder: what csi1-dump --check said" $'OK: 600 records checked\nexit 0' \
  "$(cat "$local_run/out/b/x.vcf.gz.csi-check.txt")"
check_indexes "$local_run"

# ---- an S3 prefix: the same files as objects, beside a prefix that only starts alike
prefix=workflow-$$-$RANDOM
/usr/bin/python3 - "$port" "$in" "$bucket" "$prefix" <<'EOF'
import os, sys
import boto3, botocore.config
port, root, bucket, prefix = sys.argv[1:]
s3 = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}",
                  config=botocore.config.Config(s3={"addressing_style": "path"}))
for here, _, names in os.walk(root):
    for name in names:
        path = os.path.join(here, name)
        s3.upload_file(path, bucket, prefix + "/" + os.path.relpath(path, root))
s3.upload_file(os.path.join(root, "a/x.vcf.gz"), bucket, prefix + "x/other.vcf.gz")
EOF
s3_run=$work/s3
status=$(flow "$s3_run" input="s3+http://$bucket/$prefix" s3_host="127.0.0.1:$port" output=out)
expect_same "S3: status (log: $(cat "$s3_run.log"))" 0 "$status"
expect_same "S3: the outputs" "$(expected_files "${rels[@]}" | LC_ALL=C sort)" "$(files "$s3_run")"
expect_same "S3: the VCFs of the summary" "$(printf "s3+http://$bucket/$prefix/%s\n" "${rels[@]}")" \
  "$(column "$s3_run/out/summary.tsv" vcf)"
expect_same "S3: status column" $'PASS\nPASS\nPASS' "$(column "$s3_run/out/summary.tsv" status)"
check_indexes "$s3_run"

# ---- a stale index and a VCF without one fail the run; once repaired, they alone are checked again
bad=$work/bad-in
cp -r "$in" "$bad"
vcf "$bad/c/z.vcf.gz" "1 2" 300
cp "$in/a/x.vcf.gz.tbi" "$bad/c/z.vcf.gz.tbi"  # the index of another file
vcf "$bad/c/bare.vcf.gz" "1" 10
bad_run=$work/bad
status=$(flow "$bad_run" input="$bad" output=out)
expect_same "stale: status" 1 "$status"
[[ ! -e $bad_run/out/passed.txt ]] || fail "stale: passed.txt written although checks failed"
expect_same "stale: status column" $'PASS\nPASS\nFAIL\nPASS\nFAIL' \
  "$(column "$bad_run/out/summary.tsv" status)"
expect_same "stale: tbi_check" $'PASS\nabsent\nabsent\nPASS\nFAIL' \
  "$(column "$bad_run/out/summary.tsv" tbi_check)"
grep -q "does not fit" "$bad_run/out/c/z.vcf.gz.report.tsv" ||
  fail "stale: the report does not say why: $(cat "$bad_run/out/c/z.vcf.gz.report.tsv")"
grep -q "no .tbi or .csi index" "$bad_run/out/c/bare.vcf.gz.report.tsv" ||
  fail "no index: the report does not say why"
grep -q "2 of 5 VCFs failed a check" "$bad_run.log" || fail "stale: the log names no failures"
before=$(stat -c %y "$bad_run/out/a/x.vcf.gz.report.tsv")
sleep 1.1  # a later modification time than the outputs, whatever the file system's granularity
tabix -f -p vcf "$bad/c/z.vcf.gz"
tabix -p vcf "$bad/c/bare.vcf.gz"
status=$(flow "$bad_run" input="$bad" output=out)
expect_same "repaired: status (log: $(cat "$bad_run.log"))" 0 "$status"
expect_same "repaired: passed.txt" "5 VCFs passed" "$(cat "$bad_run/out/passed.txt" 2>&1)"
expect_same "repaired: a VCF that did not change is not checked again" "$before" \
  "$(stat -c %y "$bad_run/out/a/x.vcf.gz.report.tsv")"

# ---- a check that crashes: the job fails and leaves no file, not even a temporary one
tools=$work/tools
mkdir -p "$tools/inspect" "$tools/posindex"
ln -s "$build/posindex/posidx-make" "$tools/posindex/posidx-make"
ln -s "$build/inspect/csi1-dump" "$tools/inspect/csi1-dump"
printf '#!/bin/sh\necho partial output\nkill -SEGV $$\n' >"$tools/inspect/tbi-dump"
chmod +x "$tools/inspect/tbi-dump"
crash_run=$work/crash
mkdir -p "$crash_run"
status=0
snakemake --snakefile "$snakefile" --directory "$crash_run" --cores 4 --quiet --keep-going \
  --config tools="$tools" input="$in" output=out >"$crash_run.log" 2>&1 || status=$?
expect_same "crash: status" 1 "$status"
expect_same "crash: the files left" \
  "$(printf '%s\n' "${rels[@]/%/.idx}" "${rels[@]/%/.idx.chrom}" "${rels[@]/%/.posidx-check.txt}" \
     b/x.vcf.gz.csi-check.txt c/y.vcf.gz.csi-check.txt b/x.vcf.gz.report.tsv | LC_ALL=C sort)" \
  "$(files "$crash_run")"
grep -q "ended with status 139: no verdict" "$crash_run.log" ||
  fail "crash: the log does not say that the check crashed"

if [[ $failures -gt 0 ]]; then
  echo "$failures check(s) of the workflow failed" >&2
  exit 1
fi
echo "workflow: every check passed"
