# Shared by the workflow's tests (run_test.sh: the local executor; slurm_test.sh: Slurm):
# the inputs, one run of the workflow, and the checks of its outputs. Sourced; expects
#   build     the build folder of the tools
#   snakefile the workflow's Snakefile
# and sets work (the test's own folder, removed at exit), in, rels, ref.
bucket=bgzftools-test

require_tools() {  # the programs that every workflow test needs
  local missing=()
  command -v snakemake >/dev/null || missing+=(snakemake)
  /usr/bin/python3 -c 'import boto3' 2>/dev/null || missing+=(python3-boto3)
  if [[ ${#missing[@]} -gt 0 ]]; then
    echo "$(basename "$0"): missing: ${missing[*]}; run scripts/setup.sh test (as root)" >&2
    exit 1
  fi
}

s3_port() {  # STATE: the port of the loopback S3 server of tests/remote/
  local port
  port=$(awk '$1 == "s3" { print $2 }' "$1/ports")
  [[ -n $port ]] || { echo "$(basename "$0"): no S3 server in $1/ports" >&2; exit 1; }
  echo "$port"
}

# The test's folder, readable by all (a Slurm test's jobs may run as another user), and an
# environment of its own: only the loopback server's account (no AWS settings or ~/.s3cfg of
# this machine), no cache or configuration of Snakemake outside this folder.
make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/bgzftools-workflow.XXXXXX")
  trap 'rm -rf -- "$work"' EXIT
  chmod 755 "$work"
  unset AWS_PROFILE AWS_SESSION_TOKEN AWS_SHARED_CREDENTIALS_FILE AWS_CONFIG_FILE HTS_S3_S3CFG \
    HTS_S3_V2 HTS_S3_HOST HTS_S3_ADDRESS_STYLE AWS_DEFAULT_REGION AWS_ENDPOINT_URL
  export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER
  export HOME=$work/home XDG_CACHE_HOME=$work/home/.cache
  mkdir -p "$HOME"
}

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
finish() {  # NAME: the verdict of the whole test
  if [[ $failures -gt 0 ]]; then
    echo "$failures check(s) of the $1 failed" >&2
    exit 1
  fi
  echo "$1: every check passed"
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

# The inputs in $work/in: same-named VCFs in two subfolders (their outputs must not meet),
# tabix and bcftools indexes, one VCF with both kinds; and in $work/reference what posidx-make
# writes for each, run by hand.
make_inputs() {
  in=$work/in
  mkdir -p "$in/a" "$in/b" "$in/c"
  vcf "$in/a/x.vcf.gz" "1" 50 && tabix -p vcf "$in/a/x.vcf.gz"
  vcf "$in/b/x.vcf.gz" "1 2" 300 && bcftools index "$in/b/x.vcf.gz"
  vcf "$in/c/y.vcf.gz" "chrX chrY" 20 && tabix -p vcf "$in/c/y.vcf.gz" && tabix -C -p vcf "$in/c/y.vcf.gz"
  rels=(a/x.vcf.gz b/x.vcf.gz c/y.vcf.gz)
  ref=$work/reference
  for rel in "${rels[@]}"; do
    mkdir -p "$(dirname "$ref/$rel")"
    "$build/posindex/posidx-make" "$in/$rel" "$ref/$rel.idx" 2>/dev/null
  done
}

# make_bad_inputs DIR: the inputs, a VCF with the index of another file (stale) and one with none.
make_bad_inputs() {
  cp -r "$in" "$1"
  vcf "$1/c/z.vcf.gz" "1 2" 300
  cp "$in/a/x.vcf.gz.tbi" "$1/c/z.vcf.gz.tbi"
  vcf "$1/c/bare.vcf.gz" "1" 10
}
repair_bad_inputs() {  # DIR
  sleep 1.1  # a later modification time than the outputs, whatever the file system's granularity
  tabix -f -p vcf "$1/c/z.vcf.gz"
  tabix -p vcf "$1/c/bare.vcf.gz"
}

# upload_s3 PORT PREFIX: the inputs as objects under PREFIX/, beside a prefix that only starts alike.
upload_s3() {
  /usr/bin/python3 - "$1" "$in" "$bucket" "$2" <<'EOF'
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
}

# tool_folder DIR TBI_DUMP: a build folder of the real tools but for tbi-dump, replaced by the
# given script (a check that crashes).
tool_folder() {
  mkdir -p "$1/inspect" "$1/posindex"
  ln -s "$build/posindex/posidx-make" "$1/posindex/posidx-make"
  ln -s "$build/inspect/csi1-dump" "$1/inspect/csi1-dump"
  printf '%s\n' "$2" >"$1/inspect/tbi-dump"
  chmod +x "$1/inspect/tbi-dump"
}
crashing_tbi_dump=$'#!/bin/sh\necho partial output\nkill -SEGV $$'

# flow DIR CONFIG...: runs the workflow in DIR with the executor of flow_args (the local one
# with 4 cores unless set), as the user of runner (this one unless set), with the tools of
# flow_tools (the build folder unless set); prints its status; its log is DIR.log.
flow_args=(--cores 4)
runner=()
flow() {
  local dir=$1
  shift
  "${runner[@]}" mkdir -p "$dir"
  local status=0
  "${runner[@]}" snakemake --snakefile "$snakefile" --directory "$dir" "${flow_args[@]}" --quiet \
    --config tools="${flow_tools:-$build}" "$@" >"$dir.log" 2>&1 || status=$?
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

check_indexes() {  # DIR [REL...]: the indexes equal those made by hand
  local dir=$1 rel
  shift
  for rel in "${@:-${rels[@]}}"; do
    cmp -s "$ref/$rel.idx" "$dir/out/$rel.idx" || fail "$dir: $rel.idx differs from posidx-make's"
    cmp -s "$ref/$rel.idx.chrom" "$dir/out/$rel.idx.chrom" ||
      fail "$dir: $rel.idx.chrom differs from posidx-make's"
  done
}

# check_good_run WHAT DIR STATUS INPUT: a run on the inputs (a folder or an S3 prefix) passed.
check_good_run() {
  local what=$1 dir=$2
  expect_same "$what: status (log: $(cat "$dir.log"))" 0 "$3"
  expect_same "$what: the outputs" "$(expected_files "${rels[@]}" | LC_ALL=C sort)" "$(files "$dir")"
  expect_same "$what: passed.txt" "3 VCFs passed" "$(cat "$dir/out/passed.txt" 2>&1)"
  expect_same "$what: the VCFs of the summary" "$(printf "$4/%s\n" "${rels[@]}")" \
    "$(column "$dir/out/summary.tsv" vcf)"
  expect_same "$what: status column" $'PASS\nPASS\nPASS' "$(column "$dir/out/summary.tsv" status)"
  check_indexes "$dir"
}

# check_bad_run WHAT DIR STATUS: a run on make_bad_inputs' folder failed, and says why.
check_bad_run() {
  local what=$1 dir=$2
  expect_same "$what: status" 1 "$3"
  [[ ! -e $dir/out/passed.txt ]] || fail "$what: passed.txt written although checks failed"
  expect_same "$what: status column" $'PASS\nPASS\nFAIL\nPASS\nFAIL' \
    "$(column "$dir/out/summary.tsv" status)"
  expect_same "$what: tbi_check" $'PASS\nabsent\nabsent\nPASS\nFAIL' \
    "$(column "$dir/out/summary.tsv" tbi_check)"
  grep -q "does not fit" "$dir/out/c/z.vcf.gz.report.tsv" ||
    fail "$what: the report does not say why: $(cat "$dir/out/c/z.vcf.gz.report.tsv")"
  grep -q "no .tbi or .csi index" "$dir/out/c/bare.vcf.gz.report.tsv" ||
    fail "$what: no index: the report does not say why"
  grep -q "2 of 5 VCFs failed a check" "$dir.log" || fail "$what: the log names no failures"
}

# check_repaired_run WHAT DIR STATUS BEFORE: the rerun after repair_bad_inputs passed, without
# checking again the VCF whose report had the modification time BEFORE.
check_repaired_run() {
  local what=$1 dir=$2
  expect_same "$what: status (log: $(cat "$dir.log"))" 0 "$3"
  expect_same "$what: passed.txt" "5 VCFs passed" "$(cat "$dir/out/passed.txt" 2>&1)"
  expect_same "$what: a VCF that did not change is not checked again" "$4" \
    "$(stat -c %y "$dir/out/a/x.vcf.gz.report.tsv")"
}
