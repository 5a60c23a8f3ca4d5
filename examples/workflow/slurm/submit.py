#!/usr/bin/env python3
"""Submits one job of the index workflow to Slurm: Snakemake's --cluster command of the profile
beside this file. Snakemake runs it as `submit.py JOBSCRIPT`; it prints the job id that sbatch
gives, which Snakemake then hands to status.py and scancel.

What the job asks for comes from the job's properties in the script (its threads and
resources); a partition and an account only when set, as the resources slurm_partition and
slurm_account (--default-resources slurm_partition=NAME) or through sbatch's own SBATCH_PARTITION
and SBATCH_ACCOUNT; otherwise the cluster's default partition takes the job. Further sbatch
options go in SBATCH_* variables, or in BGZFTOOLS_SBATCH_ARGS (split as a shell would).
Only the standard library: this runs with whatever python3 the submitting machine has.
"""
import json
import os
import re
import shlex
import subprocess
import sys


def properties(jobscript):
    """The job's properties: the JSON that Snakemake writes on the "# properties = " line."""
    with open(jobscript) as f:
        for line in f:
            if line.startswith("# properties = "):
                return json.loads(line[len("# properties = "):])
    sys.exit(f"submit.py: {jobscript}: no properties line (not a Snakemake job script?)")


def sbatch_args(props, log_folder):
    resources = props.get("resources", {})
    name = props.get("groupid") if props.get("type") == "group" else props.get("rule")
    name = re.sub(r"[^A-Za-z0-9_.-]", "_", f"bgzftools.{name or 'job'}")
    args = ["--parsable", f"--job-name={name}", "--nodes=1", "--ntasks=1",
            f"--cpus-per-task={int(props.get('threads') or 1)}",
            # %j: the job id, which only Slurm knows yet.
            f"--output={os.path.join(log_folder, name + '.%j.log')}"]
    if resources.get("mem_mb"):
        args.append(f"--mem={int(resources['mem_mb'])}M")
    if resources.get("runtime"):
        args.append(f"--time={int(resources['runtime'])}")
    for resource, option in (("slurm_partition", "--partition"), ("slurm_account", "--account")):
        value = str(resources.get(resource) or "").strip()
        if value:
            args.append(f"{option}={value}")
    return args + shlex.split(os.environ.get("BGZFTOOLS_SBATCH_ARGS", ""))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: submit.py JOBSCRIPT (Snakemake's --cluster command)")
    jobscript = sys.argv[1]
    # Beside Snakemake's own folder of the run: the job's output, for a failure's post-mortem.
    log_folder = os.path.join(".snakemake", "slurm-logs")
    os.makedirs(log_folder, exist_ok=True)
    argv = ["sbatch", *sbatch_args(properties(jobscript), log_folder), jobscript]
    try:
        done = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    except OSError as e:
        sys.exit(f"submit.py: cannot run sbatch: {e}")
    if done.returncode != 0:
        sys.exit(f"submit.py: sbatch failed with status {done.returncode}: "
                 f"{done.stderr.strip() or done.stdout.strip()} ({shlex.join(argv)})")
    # "ID" (";CLUSTER" follows where sbatch was sent to another cluster with --clusters, which
    # this profile does not do: SLURM_CONF names the one cluster of the run).
    job = done.stdout.strip().split(";")[0]
    if not job.isdigit():
        sys.exit(f"submit.py: sbatch printed no job id: {done.stdout.strip()!r}")
    print(job)


if __name__ == "__main__":
    main()
