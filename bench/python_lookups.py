"""The Python group of bench/run: bgzftools.PositionIndex beside pysam and cyvcf2 loops, and
beside posidx-seek -r -R, on the same positions; every answer compared before it is timed.

Usage: python_lookups.py OUT.json VCF INDEX REGIONS REGIONS_SHUFFLED POSIDX_SEEK THREADS
       [--runs N] [--peer-runs N] [--singles N]
Writes {name: {"min": s, "median": s, "max": s, "runs": [...]}, ...} and the counts to OUT.json.
"""

import argparse
import json
import random
import statistics
import subprocess
import sys
import time

import bgzftools
import cyvcf2
import pysam


def timed(runs, work, warmup=1):
    """Seconds of each of `runs` calls of work(), after `warmup` calls that are not counted
    (as hyperfine's --warmup: caches, and the buffers a long-running program has by then); the
    result of the last one."""
    for _ in range(warmup):
        work()
    times, result = [], None
    for _ in range(runs):
        start = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - start)
    return times, result


def summary(times):
    return {"min": min(times), "median": statistics.median(times), "max": max(times),
            "runs": times}


def read_queries(path):
    out = []
    for line in open(path):
        chrom, pos = line.rstrip("\n").split("\t")[:2]
        out.append((chrom, int(pos)))
    return out


def pysam_loop(vcf, queries):
    tbx = pysam.TabixFile(vcf)
    got = []
    for chrom, pos in queries:
        got.extend(r for r in tbx.fetch(chrom, pos - 1, pos) if int(r.split("\t", 2)[1]) == pos)
    return got


def cyvcf2_loop(vcf, queries):
    reader = cyvcf2.VCF(vcf)
    got = []
    for chrom, pos in queries:
        got.extend(str(v).rstrip("\n") for v in reader(f"{chrom}:{pos}-{pos}") if v.POS == pos)
    return got


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("vcf")
    p.add_argument("index")
    p.add_argument("regions")
    p.add_argument("shuffled")
    p.add_argument("seek")
    p.add_argument("threads", type=int)
    p.add_argument("--runs", type=int, default=10)
    p.add_argument("--peer-runs", type=int, default=2)
    p.add_argument("--singles", type=int, default=10000)
    a = p.parse_args()
    results = {}
    orders = {"order": read_queries(a.regions), "random": read_queries(a.shuffled)}
    for order, path in (("order", a.regions), ("random", a.shuffled)):
        queries = orders[order]
        seek = [a.seek, "-r", "-R", path, "-@", str(a.threads), a.vcf, a.index]
        want = subprocess.run(seek, capture_output=True, text=True, check=True).stdout.splitlines()
        index = bgzftools.PositionIndex(a.vcf, a.index, threads=a.threads)
        times, got = timed(a.runs, lambda: list(index.fetch_many(queries)))
        if got != want:
            sys.exit(f"fetch_many ({order}): {len(got)} records, posidx-seek -r -R: {len(want)}")
        results[f"fetch_many_{order}"] = summary(times)
        times, _ = timed(a.runs, lambda: subprocess.run(seek, stdout=subprocess.DEVNULL, check=True))
        results[f"seek_{order}"] = summary(times)
        # The peers answer by chromosome in the order asked; compared as sets of lines, each
        # position's records in file order.
        # cyvcf2 writes a record anew (QUAL 8502.50 as 8502.5): its records are compared by
        # CHROM, POS, ID, REF and ALT.
        for name, loop, key in (("pysam", pysam_loop, lambda line: line),
                                ("cyvcf2", cyvcf2_loop, lambda line: line.split("\t", 5)[:5])):
            wanted = sorted(map(key, want))
            times, theirs = timed(a.peer_runs, lambda: loop(a.vcf, queries), warmup=0)
            if sorted(map(key, set(theirs))) != wanted:
                sys.exit(f"{name} loop ({order}): {len(set(theirs))} records, ours {len(wanted)}")
            results[f"{name}_{order}"] = summary(times)
    # One position per call, in a loop, on one open index / one open TabixFile.
    rng = random.Random(1)
    singles = rng.sample(orders["order"], min(a.singles, len(orders["order"])))
    index = bgzftools.PositionIndex(a.vcf, a.index)
    tbx = pysam.TabixFile(a.vcf)

    def ours():
        return [index.fetch(c, p) for c, p in singles]

    def theirs():
        return [[r for r in tbx.fetch(c, p - 1, p) if int(r.split("\t", 2)[1]) == p]
                for c, p in singles]

    t_ours, got = timed(max(3, a.peer_runs), ours, warmup=0)
    t_theirs, want = timed(max(3, a.peer_runs), theirs, warmup=0)
    if got != want:
        sys.exit("fetch loop: records differ from pysam's")
    results["fetch_loop"] = summary(t_ours)
    results["pysam_fetch_loop"] = summary(t_theirs)
    results["counts"] = {"queries": len(orders["order"]), "singles": len(singles),
                         "threads": a.threads}
    json.dump(results, open(a.out, "w"), indent=1)


if __name__ == "__main__":
    main()
