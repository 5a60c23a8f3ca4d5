#!/usr/bin/env bash
# Runs the index workflow on a one-node Slurm cluster (tests/slurm/cluster.py, started by the
# CTest fixture) through the profile examples/workflow/slurm, beside the local executor on the
# same inputs: from a folder and from an S3 prefix of the loopback S3 server, the outputs must
# be the local run's, byte for byte; each VCF is one Slurm job that asks for the workflow's
# threads and resources; a stale index and a VCF without one fail the run, and a check that
# crashes leaves no output. Jobs that Slurm ends, one cancelled (scancel) midway and one past its
# time limit, leave nothing that the next run takes for done, and that run completes.
# Usage: slurm_test.sh REMOTE_STATE SLURM_STATE BUILD WORKFLOW
#   REMOTE_STATE  the remote servers' folder (its "ports" file names the S3 server's port)
#   SLURM_STATE   the cluster's folder (its "env" file, or "skip" where Slurm cannot start)
#   BUILD         the build folder of the tools (inspect/, posindex/)
#   WORKFLOW      examples/workflow
set -euo pipefail
if [[ $# -ne 4 ]]; then
  echo "usage: $0 REMOTE_STATE SLURM_STATE BUILD WORKFLOW" >&2
  exit 1
fi
remote_state=$1
slurm_state=$2
source "$(dirname "$0")/lib.sh"

if [[ -s $slurm_state/skip ]]; then
  echo "SKIPPED: the Slurm case of the workflow: no Slurm cluster on this machine: $(cat "$slurm_state/skip")"
  exit 77
fi
if [[ ! -s $slurm_state/env ]]; then
  echo "slurm_test.sh: no Slurm cluster in $slurm_state (did its fixture, slurm.cluster.start, run?)" >&2
  exit 1
fi
set -a
source "$slurm_state/env"
set +a
# The system's programs only: the jobs may run as a user who cannot enter this user's folders,
# and their python3 must be the one with Snakemake.
export PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin
# Snakemake asks for the state of its cluster jobs every 10 s, every second where CI=true.
export CI=true
require_tools
port=$(s3_port "$remote_state")
make_work

# Jobs run as the user who submits them. As root, that is an unprivileged user, as on a real
# cluster; it cannot enter a clone under /root, so the workflow and the tools are copied into
# this test's folder, where the runs' folders are the user's own.
cp -r "$4" "$work/workflow"
snakefile=$work/workflow/Snakefile
profile=$work/workflow/slurm
mkdir -p "$work/build/posindex" "$work/build/inspect"
cp "$3/posindex/posidx-make" "$work/build/posindex/"
cp "$3/inspect/tbi-dump" "$3/inspect/csi1-dump" "$work/build/inspect/"
build=$work/build
runs=$work/runs
# Snakemake goes back to the folder it started in when done, which that user may not enter.
cd "$work"
mkdir -p "$runs" "$work/markers"
as_runner=()
if [[ $(id -u) -eq 0 ]]; then
  id nobody >/dev/null 2>&1 || { echo "slurm_test.sh: no user nobody to run the jobs as" >&2; exit 1; }
  mkdir -p "$work/runner-home"
  chown nobody "$runs" "$work/markers" "$work/runner-home"
  as_runner=(setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups
             env HOME="$work/runner-home" XDG_CACHE_HOME="$work/runner-home/.cache")
fi
make_inputs

local_flow() {
  local runner=() flow_args=(--cores 4)
  flow "$@"
}
slurm_flow() {
  local runner=("${as_runner[@]}") flow_args=(--profile "$profile")
  flow "$@"
}
same_outputs() {  # WHAT LOCAL_RUN SLURM_RUN
  diff -r "$2/out" "$3/out" >"$3.diff" 2>&1 || fail "$1: the outputs differ from the local run's: $(head -20 "$3.diff")"
}
job_log() {  # RUN REL: the Slurm log of the job of REL
  grep -l -F "wildcards: rel=$2" "$1"/.snakemake/slurm-logs/*.log 2>/dev/null | head -1
}

# ---- Jobs that Slurm ends, in the background from the start (a time limit takes a minute):
# under slow/, posidx-make writes a wrong index, as a job ended midway would leave it, names its
# job in markers/, and waits. Slurm cancels one of them (scancel) and ends the other at its time
# limit of one minute.
killed_in=$work/killed-in
cp -r "$in" "$killed_in"
mkdir -p "$killed_in/slow"
for name in cancel timeout; do
  vcf "$killed_in/slow/$name.vcf.gz" "1" 40 && tabix -p vcf "$killed_in/slow/$name.vcf.gz"
  mkdir -p "$ref/slow"
  "$build/posindex/posidx-make" "$killed_in/slow/$name.vcf.gz" "$ref/slow/$name.vcf.gz.idx" 2>/dev/null
done
slow_tools=$work/slow-tools
mkdir -p "$slow_tools/posindex" "$slow_tools/inspect"
ln -s "$build/inspect/tbi-dump" "$build/inspect/csi1-dump" "$slow_tools/inspect/"
cat >"$slow_tools/posindex/posidx-make" <<EOF
#!/bin/sh
for arg; do vcf=\$out; out=\$arg; done  # the last two: VCF OUT
case \$vcf in
  */slow/*) [ "\$1" != --check ] || exec "$build/posindex/posidx-make" "\$@" ;;
  *) exec "$build/posindex/posidx-make" "\$@" ;;
esac
"$build/posindex/posidx-make" "\$@" || exit
head -c 16 /dev/zero >"\$out"
echo "\$SLURM_JOB_ID" >"$work/markers/\${vcf##*/}.job"
sleep 600
EOF
chmod +x "$slow_tools/posindex/posidx-make"
killed=$runs/killed
(
  status=$(flow_tools=$slow_tools slurm_flow "$killed" input="$killed_in" output=out \
    --set-resources posidx_make:runtime=1 posidx_check:runtime=0 index_check:runtime=0 report:runtime=0)
  echo "$status" >"$killed.status"
) &
killed_pid=$!
for _ in $(seq 1200); do
  [[ -s $work/markers/cancel.vcf.gz.job ]] && break
  sleep 0.1
done
if [[ -s $work/markers/cancel.vcf.gz.job ]]; then
  scancel "$(cat "$work/markers/cancel.vcf.gz.job")"
else
  fail "killed: the job of slow/cancel.vcf.gz did not start within 120 s (log: $(cat "$killed.log"))"
fi

# ---- a folder; two threads a job
local_run=$runs/local
status=$(local_flow "$local_run" input="$in" output=out)
check_good_run "local folder" "$local_run" "$status" "$in"
slurm_run=$runs/slurm
status=$(slurm_flow "$slurm_run" input="$in" output=out threads=2)
check_good_run "Slurm folder" "$slurm_run" "$status" "$in"
same_outputs "Slurm folder" "$local_run" "$slurm_run"
# What each job asked for: the threads, and one core more for each tabix or CSI check, which runs
# beside posidx-make; the memory of the job and of each check; a time of a few minutes.
for rel in "${rels[@]}"; do
  log=$(job_log "$slurm_run" "$rel")
  if [[ -z $log ]]; then
    fail "Slurm folder: no job log names $rel"
    continue
  fi
  job=${log%.log}
  job=${job##*.}
  checks=0
  for kind in tbi csi; do
    if [[ -e $in/$rel.$kind ]]; then checks=$((checks + 1)); fi
  done
  asked=$(scontrol --oneliner show job "$job" | tr ' ' '\n' |
    awk -F= '$1 == "NumCPUs" || $1 == "MinMemoryNode" || $1 == "TimeLimit" || $1 == "Partition"' | sort)
  expect_same "Slurm folder: what the job of $rel asked for" \
    "$(printf '%s\n' "MinMemoryNode=$((400 + 100 * checks))M" "NumCPUs=$((2 + checks))" \
       Partition=main TimeLimit=00:07:00)" "$asked"
  grep -q -- "-@ 1 " "$log" || fail "Slurm folder: posidx-make of $rel did not get -@ 1 ($log)"
done

# ---- an S3 prefix
prefix=workflow-slurm-$$-$RANDOM
upload_s3 "$port" "$prefix"
local_s3=$runs/local-s3
status=$(local_flow "$local_s3" input="s3+http://$bucket/$prefix" s3_host="127.0.0.1:$port" output=out)
check_good_run "local S3" "$local_s3" "$status" "s3+http://$bucket/$prefix"
slurm_s3=$runs/slurm-s3
status=$(slurm_flow "$slurm_s3" input="s3+http://$bucket/$prefix" s3_host="127.0.0.1:$port" output=out)
check_good_run "Slurm S3" "$slurm_s3" "$status" "s3+http://$bucket/$prefix"
same_outputs "Slurm S3" "$local_s3" "$slurm_s3"

# ---- a stale index and a VCF without one fail their jobs and the run; repaired, the run passes
bad=$work/bad-in
make_bad_inputs "$bad"
local_bad=$runs/local-bad
status=$(local_flow "$local_bad" input="$bad" output=out)
check_bad_run "local stale" "$local_bad" "$status"
slurm_bad=$runs/slurm-bad
status=$(slurm_flow "$slurm_bad" input="$bad" output=out)
check_bad_run "Slurm stale" "$slurm_bad" "$status"
same_outputs "Slurm stale" "$local_bad" "$slurm_bad"
before=$(stat -c %y "$slurm_bad/out/a/x.vcf.gz.report.tsv")
repair_bad_inputs "$bad"
status=$(slurm_flow "$slurm_bad" input="$bad" output=out)
check_repaired_run "Slurm repaired" "$slurm_bad" "$status" "$before"

# ---- a check that crashes: the job of its VCF fails, and leaves no file of that VCF, not even
# a temporary one (the local executor keeps the VCF's other outputs: there each is a job of its
# own); the VCF without a tabix index is checked whole
tool_folder "$work/crash-tools" "$crashing_tbi_dump"
slurm_crash=$runs/slurm-crash
status=$(flow_tools=$work/crash-tools slurm_flow "$slurm_crash" input="$in" output=out)
expect_same "Slurm crash: status" 1 "$status"
expect_same "Slurm crash: the files left" \
  "$(expected_files b/x.vcf.gz | grep -v -x -e passed.txt -e summary.tsv | LC_ALL=C sort)" \
  "$(files "$slurm_crash")"
grep -q "ended with status 139: no verdict" "$(job_log "$slurm_crash" a/x.vcf.gz)" ||
  fail "Slurm crash: the job's log does not say that the check crashed"

# ---- the jobs that Slurm ended
wait "$killed_pid" || true
expect_same "killed: status (log: $(cat "$killed.log"))" 1 "$(cat "$killed.status" 2>&1)"
grep -q "ended CANCELLED" "$killed.log" || fail "killed: the log does not say that a job was cancelled"
grep -q "ended TIMEOUT" "$killed.log" || fail "killed: the log does not say that a job ran out of time"
for name in cancel timeout; do
  [[ ! -e $killed/out/slow/$name.vcf.gz.report.tsv ]] || fail "killed: slow/$name has a report"
  [[ -s $work/markers/$name.vcf.gz.job ]] || fail "killed: the job of slow/$name never ran"
done
[[ ! -e $killed/out/summary.tsv ]] || fail "killed: a summary although two VCFs were not checked"
for rel in "${rels[@]}"; do
  [[ -s $killed/out/$rel.report.tsv ]] || fail "killed: the other VCFs were not checked ($rel)"
done
# (A job ended by Slurm may show as completing for its KillWait, 5 s, after Snakemake has seen it end.)
for _ in $(seq 300); do
  [[ -n $(squeue -h -o %i) ]] || break
  sleep 0.1
done
[[ -z $(squeue -h -o %i) ]] || fail "killed: jobs left in Slurm: $(squeue -h)"
status=$(slurm_flow "$killed" input="$killed_in" output=out)
expect_same "killed, the next run: status (log: $(cat "$killed.log"))" 0 "$status"
expect_same "killed, the next run: passed.txt" "5 VCFs passed" "$(cat "$killed/out/passed.txt" 2>&1)"
check_indexes "$killed" "${rels[@]}" slow/cancel.vcf.gz slow/timeout.vcf.gz

finish "workflow's Slurm case"
