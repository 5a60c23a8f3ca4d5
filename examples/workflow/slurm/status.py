#!/usr/bin/env python3
"""The state of one job of the index workflow in Slurm, for Snakemake's --cluster-status: prints
"running", "success" or "failed". Snakemake runs it as `status.py JOBID`, several times a
second across the jobs of a run (the profile's max-status-checks-per-second).

Asks slurmctld first (scontrol, which knows every job still queued or running, and the ended
ones for MinJobAge seconds, 300 by default), then the accounting database where the cluster
keeps one (sacct). Only a job that ended with COMPLETED, status 0, is a success; one that
Slurm no longer knows is counted as failed: the next run submits it again, where a wrong
success would have taken unfinished outputs for done. When slurmctld does not answer, the job
is "running" and is asked about again.
Only the standard library, as submit.py.
"""
import re
import subprocess
import sys

# Every state in which the job may still end well (or is still writing its outputs).
RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED", "REQUEUED",
           "REQUEUE_FED", "REQUEUE_HOLD", "RESIZING", "SIGNALING", "STAGE_OUT", "RESV_DEL_HOLD",
           "SPECIAL_EXIT", "STOPPED", "POWER_UP_NODE", "UPDATE_DB"}
# Ended without success: FAILED, CANCELLED, TIMEOUT, OUT_OF_MEMORY, NODE_FAIL, BOOT_FAIL,
# DEADLINE, PREEMPTED, REVOKED, ... (anything but COMPLETED and the states above).


def verdict(state, exit_code="0:0"):
    state = state.split()[0].rstrip("+") if state else ""
    if state in RUNNING:
        return "running"
    if state == "COMPLETED" and exit_code.split(":")[0] == "0":
        return "success"
    return "failed"


def run(argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as e:
        return subprocess.CompletedProcess(argv, 255, "", str(e))


def from_controller(job):
    """The job's (state, exit code) from slurmctld; None when it no longer knows the job; raises
    RuntimeError when it does not answer."""
    done = run(["scontrol", "--oneliner", "show", "job", job])
    if done.returncode != 0:
        said = (done.stderr or done.stdout).strip()
        if "Invalid job id" in said:
            return None
        raise RuntimeError(f"scontrol show job {job}: {said or 'status %d' % done.returncode}")
    # A job array or a heterogeneous job has several records; ours is one batch job.
    fields = dict(re.findall(r"(\w+)=(\S*)", done.stdout.splitlines()[0]))
    return fields.get("JobState", ""), fields.get("ExitCode", "0:0")


def from_accounting(job):
    """(state, exit code) from sacct, or None where there is no accounting or no record."""
    done = run(["sacct", "--noheader", "--parsable2", "--allocations", "--jobs", job,
                "--format=State,ExitCode"])
    if done.returncode != 0 or not done.stdout.strip():
        return None
    state, _, exit_code = done.stdout.splitlines()[0].partition("|")
    return state, exit_code or "0:0"


def main():
    if len(sys.argv) != 2 or not sys.argv[1].isdigit():
        sys.exit(f"usage: status.py JOBID (Snakemake's --cluster-status command); got {sys.argv[1:]}")
    job = sys.argv[1]
    try:
        record = from_controller(job)
    except RuntimeError as e:
        print(f"status.py: {e}; asking again later", file=sys.stderr)
        print("running")
        return
    if record is None:
        record = from_accounting(job)
    if record is None:
        print(f"status.py: Slurm no longer knows job {job} and keeps no account of it: "
              "counted as failed", file=sys.stderr)
        print("failed")
        return
    answer = verdict(*record)
    if answer == "failed":
        print(f"status.py: Slurm job {job} ended {record[0]}, exit code {record[1]}",
              file=sys.stderr)
    print(answer)


if __name__ == "__main__":
    main()
