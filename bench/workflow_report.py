#!/usr/bin/env python3
"""The table of bench/workflow: reads RESULTS/meta.env, floor.tsv and slurm-jobs.txt, prints
Markdown. Usage: workflow_report.py RESULTS"""
import collections
import datetime
import os
import re
import statistics
import sys


def load_meta(path):
    meta = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            meta[key] = value
    return meta


def slurm_jobs(path):
    """Slurm's records of the ended jobs (jobcomp/filetxt), in job id order."""
    jobs = []
    with open(path) as f:
        for line in f:
            fields = dict(re.findall(r"(\w+)=(\S*)", line))
            if "JobId" not in fields:
                continue
            t = {k: datetime.datetime.fromisoformat(fields[k]).timestamp()
                 for k in ("SubmitTime", "StartTime", "EndTime")}
            jobs.append({"id": int(fields["JobId"]), "name": fields["Name"],
                         "state": fields["JobState"], **t})
    return sorted(jobs, key=lambda j: j["id"])


def main():
    res = sys.argv[1]
    m = load_meta(os.path.join(res, "meta.env"))
    f = float
    cores, vcfs = int(m["cores"]), int(m["vcfs"])
    floor = collections.defaultdict(dict)  # rel -> kind -> seconds
    with open(os.path.join(res, "floor.tsv")) as fh:
        for line in fh:
            kind, rel, seconds = line.split("\t")
            floor[rel][kind] = f(seconds)
    tool_seconds = sum(sum(k.values()) for k in floor.values())
    make_seconds = sum(k["make"] for k in floor.values())
    # The critical path of one VCF's Slurm job: posidx-make beside the index checks, then its check.
    path = {rel: max(k["make"], k.get("tbi", 0), k.get("csi", 0)) + k["check"]
            for rel, k in floor.items()}
    gz = int(m["total_gz_bytes"])
    rate = gz / make_seconds / 1e6  # MB/s of compressed VCF, one pass, one thread

    jobs = slurm_jobs(os.path.join(res, "slurm-jobs.txt"))
    empty = [j for j in jobs if j["name"] == "empty"]
    # (bgzftools.empty: the submissions that time submit.py)
    flow = [j for j in jobs if j["name"] == "bgzftools.vcf"]
    group = int(m["group"])
    runs = {"slurm10": flow[:vcfs], "slurm1": flow[vcfs:2 * vcfs],
            "slurm_grouped": flow[2 * vcfs:]}

    out = []
    w = out.append
    w(f"Machine: {m['nproc']} CPUs ({m['cpu']}); {m['snakemake'] and 'Snakemake ' + m['snakemake']}, "
      f"{m['slurm']}; {m['date']}; load {m['load_start']} at the start, {m['load_end']} at the end.")
    w("")
    w(f"Inputs: {vcfs} VCFs, {int(m['total_lines']):,} data lines in all, "
      f"{gz / 2**20:,.1f} MiB bgzipped (the largest {int(m['largest_bytes']) / 2**20:.1f} MiB); "
      f"{cores} cores; threads={m['threads']} per job.")
    w("")
    w("| Run | Wall time | Jobs | Jobs per minute | VCFs per minute | Overhead per job (core-seconds beyond the floor) |")
    w("|---|---:|---:|---:|---:|---:|")
    fw = f(m["floor_wall"])
    w(f"| the tools alone ({cores} at a time, no Snakemake) | {fw:.1f} s | {sum(len(k) for k in floor.values())} "
      f"| {sum(len(k) for k in floor.values()) / fw * 60:,.0f} | {vcfs / fw * 60:,.0f} | - |")
    for name, label in (("local", f"Snakemake, local executor, --cores {cores}"),
                        ("slurm10", "Snakemake on Slurm, status every 10 s (Snakemake's own pace)"),
                        ("slurm1", "Snakemake on Slurm, status every 1 s (CI=true)"),
                        ("slurm_grouped", f"Snakemake on Slurm, {group} VCFs a job "
                         f"(--group-components vcf={group} --cores 4)")):
        wall = f(m[f"{name}_wall"])
        n = {"local": int(m[f"{name}_jobs"]), "slurm_grouped": len(runs["slurm_grouped"])}.get(name, vcfs)
        what = "Slurm jobs" if name != "local" else "Snakemake jobs"
        w(f"| {label} | {wall:.1f} s | {n} {what} | {n / wall * 60:,.0f} | {vcfs / wall * 60:,.0f} "
          f"| {(wall - fw) * cores / n:.2f} |")
    ew = f(m["empty_wall"])
    w(f"| Slurm alone: {vcfs} empty one-CPU jobs, one sbatch each | {ew:.1f} s | {len(empty)} | "
      f"{len(empty) / ew * 60:,.0f} | - | - |")
    w("")
    w("Inside Slurm (its job records, to the second):")
    w("")
    w("| Run | Submit to start, median (max) | Start to end, median | The tools' critical path of a VCF, median | In the job beyond the tools, median |")
    w("|---|---:|---:|---:|---:|")
    for name, rows in list(runs.items()) + [("empty", empty)]:
        if not rows:
            continue
        wait = [j["StartTime"] - j["SubmitTime"] for j in rows]
        run = [j["EndTime"] - j["StartTime"] for j in rows]
        crit = {"empty": 0, "slurm_grouped": None}.get(name, statistics.median(path.values()))
        if crit is None:
            w(f"| {name} | {statistics.median(wait):.0f} s ({max(wait):.0f} s) | "
              f"{statistics.median(run):.0f} s | - | - |")
            continue
        w(f"| {name} | {statistics.median(wait):.0f} s ({max(wait):.0f} s) | {statistics.median(run):.0f} s "
          f"| {crit:.2f} s | {statistics.median(run) - crit:.1f} s |")
    w("")
    kib = lambda k: int(m[k]) / 1024  # noqa: E731
    w(f"Peak resident size on the largest VCF: posidx-make {kib('peak_make_kib'):.1f} MiB "
      f"(-@ 7: {kib('peak_make8_kib'):.1f} MiB), posidx-make --check {kib('peak_check_kib'):.1f} MiB, "
      f"tbi-dump --check {kib('peak_tbi_kib'):.1f} MiB; Snakemake running that VCF's jobs "
      f"(its largest process) {kib('peak_snakemake_kib'):.1f} MiB.")
    w(f"One pass of posidx-make, one thread: {rate:.0f} MB/s of bgzipped VCF "
      f"({make_seconds:.1f} s for all {vcfs}); the tools' time in all: {tool_seconds:.1f} s.")
    w(f"sbatch: {vcfs / f(m['empty_submit']):.0f} submissions per second, one after another; "
      f"the profile's submit.py {f(m['submit_call']) * 1000:.0f} ms a job, its status.py "
      f"{f(m['status_call']) * 1000:.0f} ms a question.")
    with open(os.path.join(res, "job-peaks.txt")) as fh:
        peaks = [int(line) / 1024 for line in fh if line.strip()]
    if peaks:
        w(f"Peak resident size of a Slurm job's largest process (its Snakemake), over the "
          f"{len(peaks)} jobs: median {statistics.median(peaks):.1f} MiB, largest {max(peaks):.1f} MiB.")
    dag = sorted((int(k.split("_")[1]), f(m[k]), int(m[k.replace("seconds", "kib")]))
                 for k in m if k.startswith("dag_") and k.endswith("_seconds"))
    if dag:
        w("The run's own Snakemake, a dry run on placeholder VCFs (its DAG of every job, "
          "nothing run): " + "; ".join(
              f"{n:,} VCFs {sec:.1f} s, {kib / 1024:,.0f} MiB" for n, sec, kib in dag)
          + f" ({dag[-1][1] / dag[-1][0] * 1000:.1f} ms and {dag[-1][2] / dag[-1][0]:.0f} KiB a VCF "
          "at the largest).")
    print("\n".join(out))


if __name__ == "__main__":
    main()
