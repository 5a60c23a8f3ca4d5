#!/usr/bin/env python3
"""Turns one bench/run results folder (hyperfine JSON, mem.tsv, meta.env) into a Markdown table of
ratios against the targets, with peak memory. Usage: report.py RESULTS_DIR"""
import json
import os
import sys


def load(res):
    meta = {}
    with open(os.path.join(res, "meta.env")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            meta[key] = value
    medians = {}
    minimums = {}
    cpu = {}  # CPU time over wall time: how many cores a command kept busy
    spread = {}  # the fastest and the slowest run
    for name in sorted(os.listdir(res)):
        if name.endswith(".json") and name not in ("python.json", "remote.json"):
            with open(os.path.join(res, name)) as f:
                for r in json.load(f)["results"]:
                    medians[(name[:-5], r["command"])] = r["median"]
                    minimums[(name[:-5], r["command"])] = r["min"]
                    cpu[(name[:-5], r["command"])] = (r["user"] + r["system"]) / r["mean"]
                    spread[(name[:-5], r["command"])] = (min(r["times"]), max(r["times"]))
    mem = {}
    with open(os.path.join(res, "mem.tsv")) as f:
        for line in f:
            key, _, kb = line.rstrip("\n").partition("\t")
            mem[key] = int(kb)
    # The Python group's own timings, inside one process.
    path = os.path.join(res, "python.json")
    if os.path.exists(path):
        with open(path) as f:
            for key, r in json.load(f).items():
                if key != "counts":
                    medians[("python", key)] = r["median"]
                    minimums[("python", key)] = r["min"]
                    meta[f"python_{key}_spread"] = f"{r['min']:.4g}..{r['max']:.4g} s"
                else:
                    meta.update({f"python_{k}": str(v) for k, v in r.items()})
    return meta, medians, minimums, mem, cpu, spread


def threads_rows(meta, mins, mem, spread, timed, rows):
    """The group of the threaded paths: each against the parallel floor (the faster of htslib's
    threaded reader and libdeflate on as many threads, fastest runs), tabix, one thread of an
    earlier build, and its peak memory."""
    t = int(meta["tthreads"])
    floor = lambda g: min([(g, "floor-htslib"), (g, "floor-libdeflate")], key=lambda k: mins[k])
    for name, label in (("sites", f"sites VCF, {int(meta['lines']):,} lines"),
                        ("snv", f"SNV VCF, {int(meta['snv_lines'] if 'snv_lines' in meta else meta['small_lines']):,} lines")):
        g = f"threads_make_{name}"
        if (g, "make") not in mins:
            continue
        f = floor(g)
        timed(f"posidx-make -@ {t}, replacing an index / {t}-thread floor, whole file ({label}; floor: {f[1]})",
              [(g, "make")], [f], "<=", 1.15, judge="min")
        if (g, "make-new") in mins:
            timed(f"posidx-make -@ {t}, a new index / {t}-thread floor, whole file ({label}; floor: {f[1]})",
                  [(g, "make-new")], [f], "<=", 1.15, judge="min")
        timed(f"posidx-make --check -@ {t} / {t}-thread floor ({label})",
              [(g, "check")], [f], "<=", 1.3, judge="min")
        timed(f"tabix -p vcf / posidx-make --check -@ {t} ({label})",
              [(g, "tabix")], [(g, "check")], ">=", 3, tool="second", judge="min")
        timed(f"tbi-dump --check -@ {t} / {t}-thread floor ({label})",
              [(g, "tbi-check")], [f], "<=", 1.3, judge="min")
        timed(f"tabix -p vcf / tbi-dump --check -@ {t} ({label})",
              [(g, "tabix")], [(g, "tbi-check")], ">=", 3, tool="second", judge="min")
        g = f"threads_seek_{name}"
        f = floor(g)
        blocks = int(meta[f"{name}_query_blocks"])
        for order, how in (("order", "in file order"), ("random", "shuffled")):
            timed(f"posidx-seek -r -R -@ {t}, {int(meta[f'{name}_queries']):,} queries {how} / {t}-thread floor of the "
                  f"{blocks:,} blocks they need ({label}; floor: {f[1]})",
                  [(g, order)], [f], "<=", 1.25, judge="min")
        g = f"threads_one_{name}"
        if "before" in meta:
            for cmd, what in (("make", "posidx-make"), ("check", "posidx-make --check"),
                              ("tbi-check", "tbi-dump --check"), ("seek", "posidx-seek -r -R, shuffled")):
                timed(f"{what}, one thread: this build / the build before ({label})",
                      [(g, cmd)], [(g, f"before-{cmd}")], "<=", 1.03, judge="min")
        limit = (64 + 16 * t) * 1024
        for key, what in (("make", "posidx-make"), ("check", "posidx-make --check"),
                          ("tbi-check", "tbi-dump --check"), ("seek-random", "posidx-seek -r -R, shuffled")):
            v = mem[f"threads-{key}-{name}"]
            rows.append((f"{what} -@ {t} peak RSS ({label})", mib(v), mib(limit),
                         f"{v / limit:.2f}x", "", f"≤ 64 MiB + 16 MiB x {t} threads",
                         "PASS" if v <= limit else "MISS"))
    notes = []
    for (g, cmd), (lo, hi) in sorted(spread.items()):
        if g.startswith("threads_"):
            notes.append(f"{g} {cmd} {secs(lo)}..{secs(hi)}")
    return notes


def secs(t):
    if t >= 1:
        return f"{t:.3f} s"
    if t >= 0.01:
        return f"{t * 1e3:.1f} ms"
    return f"{t * 1e3:.2f} ms"


def mib(kb):
    return f"{kb / 1024:.1f} MiB"


def size(n):
    n = int(n)
    if n >= 1 << 30:
        return f"{n / (1 << 30):.2f} GiB"
    if n >= 1 << 20:
        return f"{n / (1 << 20):.1f} MiB"
    return f"{n / 1024:.1f} KiB"


def main():
    res = sys.argv[1]
    meta, med, mins, mem, cpu, spread = load(res)
    rows = []

    def total(table, keys):
        return sum(table[k] for k in keys)

    # A timed comparison: `first` and `second` are lists of (group, command) keys whose times add
    # up; the ratio is first / second, of the medians (judged) and of the fastest runs (shown, as
    # the figure least disturbed by other work on the machine). `tool` names the side that is ours.
    # `judge` "min" judges the ratio of the fastest runs: for a target finer than the machine's
    # noise between medians.
    def timed(what, first, second, op, limit, tool="first", judge="median"):
        r = total(med, first) / total(med, second)
        rmin = total(mins, first) / total(mins, second)
        ours, theirs = (first, second) if tool == "first" else (second, first)
        judged = rmin if judge == "min" else r
        result = "" if op is None else ("PASS" if (judged <= limit if op == "<=" else judged >= limit) else "MISS")
        target = "(info)" if op is None else f"{'≤' if op == '<=' else '≥'} {limit:g}x"
        rows.append((what, secs(total(med, ours)), secs(total(med, theirs)), f"{r:.2f}x",
                     f"{rmin:.2f}x", target, result))

    thread_notes = []
    if meta.get("only") == "threads":
        thread_notes = threads_rows(meta, mins, mem, spread, timed, rows)
        return report(meta, rows, mem, thread_notes)

    for group, label in (("make_sites", f"sites VCF, {int(meta['lines']):,} lines"),
                         ("make_gt", f"genotype VCF, {int(meta['gt_lines']):,} lines x {meta['samples']} samples")):
        timed(f"posidx-make / decompression floor ({label})",
              [(group, "posidx-make")], [(group, "floor")], "<=", 1.10)
        timed(f"tabix -p vcf / posidx-make ({label})",
              [(group, "tabix")], [(group, "posidx-make")], ">=", 2, tool="second")
        timed(f"tabix -p vcf / decompression floor ({label}): the most posidx-make can gain on it",
              [(group, "tabix")], [(group, "floor")], None, 0, tool="second")
    if ("make_progress", "progress") in med:
        timed("posidx-make with its progress line on a terminal / with -q (sites VCF; fastest runs judged)",
              [("make_progress", "progress")], [("make_progress", "quiet")], "<=", 1.01, judge="min")
    if ("make_threads", "many") in med:
        timed(f"posidx-make 1 thread / {meta['mt_flag']} {meta['threads']} (sites VCF)",
              [("make_threads", "one")], [("make_threads", "many")], ">=", 4, tool="second")
        rows.append((f"posidx-make {meta['mt_flag']} {meta['threads']}: CPU time / wall time", "-", "-",
                     f"{cpu[('make_threads', 'many')]:.2f}", "", "(info: cores kept busy)", ""))
    else:
        rows.append(("posidx-make -@ N / --threads N", "-", "-", "-", "-", "≥ 4x",
                     "n/a: option not accepted"))
    big, small = mem["make-sites"], mem["make-small"]
    ok = big <= small + 1024
    rows.append((f"posidx-make peak RSS, {int(meta['lines']):,} vs {int(meta['small_lines']):,} lines",
                 mib(big), mib(small), f"{big / small:.2f}x", "", "same (≤ +1 MiB)", "PASS" if ok else "MISS"))

    for key in sorted(k for k in meta if k.startswith("seek_") and k.endswith("_pos")):
        label = key[len("seek_"):-len("_pos")]
        g = f"seek_{label}"
        where = f"{label}, pos {int(meta[key]):,}"
        timed(f"posidx-seek / do-nothing floor ({where})", [(g, "posidx-seek")], [(g, "noop")], "<=", 1.3)
        timed(f"tabix CHROM:POS-POS / posidx-seek ({where})", [(g, "tabix")], [(g, "posidx-seek")],
              ">=", 2, tool="second")
    timed(f"posidx-seek, {int(meta['lines']):,}-entry / {int(meta['small_lines']):,}-entry index",
          [("seek_size", "large")], [("seek_size", "small")], "<=", 1.10)
    timed("do-nothing floor with libstdc++ / without (what the C++ runtime would add)",
          [("seek_size", "noop-cxx")], [("seek_size", "noop")], None, 0)

    # Regions-file lookups (results of runs before they were measured have none).
    if ("regions_order", "tabix") in med:
        q, t = int(meta["regions_queries"]), meta["rthreads"]
        for group, order in (("regions_order", "file order"), ("regions_random", "random order")):
            where = f"SNV VCF, {q:,} queries in {order}"
            timed(f"tabix -R / posidx-seek -r -R -@ {t} ({where})",
                  [(group, "tabix")], [(group, "posidx-seek-mt")], ">=", 10, tool="second")
            timed(f"tabix -R / posidx-seek -r -R, one thread ({where})",
                  [(group, "tabix")], [(group, "posidx-seek")], None, 0, tool="second")
            timed(f"posidx-seek -r -R, one thread / decompression floor ({where})",
                  [(group, "posidx-seek")], [(group, "floor")], None, 0)
        # Peak memory may grow with the queries, but not with the index.
        for key, nq, entries in (("regions-random", q, int(meta["snv_lines"]) + 1),
                                 ("regions-sites-random", int(meta["regions_sites_queries"]),
                                  int(meta["lines"]) + 1)):
            limit = 64 * 1024 + 32 * nq / 1024
            for suffix, how in (("-mt", f"-@ {t}"), ("", "one thread")):
                v = mem[key + suffix]
                rows.append((f"posidx-seek -r -R {how} peak RSS, {nq:,} queries in random order, "
                             f"{entries:,}-entry index", mib(v), mib(limit), f"{v / limit:.2f}x", "",
                             f"≤ 64 MiB + 32 B x {nq:,} queries", "PASS" if v <= limit else "MISS"))

    # Remote indexes: lookups with the index and the VCF on a loopback server, beside tabix.
    path = os.path.join(res, "remote.json")
    if os.path.exists(path) and ("remote_one_snv", "tabix") in med:
        with open(path) as f:
            counts = json.load(f)

        def cost(key):
            c = counts[key]
            tries = counts.get(key + "/failed_tries")
            return (f"{c['index_requests']} + {c['data_requests']} requests, "
                    f"{size(c['index_bytes'])} + {size(c['data_bytes'])}" +
                    (f", counted after {tries} failed run{'s' if tries > 1 else ''}" if tries else ""))

        for data, label in (("snv", "SNV VCF"), ("sites", "sites VCF")):
            ours = counts[f"one-{data}/posidx-seek"]
            rows.append((f"posidx-seek, remote index, one CHROM:POS, cold ({label}): requests for the "
                         f"index and its record (ours: {cost(f'one-{data}/posidx-seek')}; tabix: "
                         f"{cost(f'one-{data}/tabix')}; index + data)",
                         str(ours["index_requests"]), "-", "", "", "≤ 4",
                         "PASS" if ours["index_requests"] <= 4 else "MISS"))
            timed(f"tabix URL CHROM:POS-POS (no local .tbi) / posidx-seek URL URL CHROM:POS ({label})",
                  [(f"remote_one_{data}", "tabix")], [(f"remote_one_{data}", "posidx-seek")], ">=", 1,
                  tool="second", judge="min")
            q = int(meta["remote_queries"])
            ours = counts[f"r1k-{data}/posidx-seek"]
            theirs = counts[f"r1k-{data}/tabix"]
            mine = ours["index_requests"] + ours["data_requests"]
            peer = theirs["index_requests"] + theirs["data_requests"]
            rows.append((f"-R {q:,} random positions, remote ({label}): requests in all, posidx-seek / tabix "
                         f"(ours: {cost(f'r1k-{data}/posidx-seek')}; tabix: {cost(f'r1k-{data}/tabix')})",
                         str(mine), str(peer), f"{mine / max(peer, 1):.2f}x", "", "< 1x",
                         "PASS" if mine < peer else "MISS"))
            timed(f"tabix -R / posidx-seek -r -R, {q:,} random positions, remote ({label})",
                  [(f"remote_r1k_{data}", "tabix")], [(f"remote_r1k_{data}", "posidx-seek")], ">=", 1,
                  tool="second", judge="min")
            ours = counts[f"r100k-{data}/posidx-seek"]
            blocks = counts[f"r100k-{data}/touched_blocks"]
            rows.append((f"-R 100,000 positions, remote ({label}): index requests / index blocks (4,096 "
                         f"entries) they touch (ours: {cost(f'r100k-{data}/posidx-seek')}; tabix: "
                         f"{cost(f'r100k-{data}/tabix')})",
                         str(ours["index_requests"]), str(blocks),
                         f"{ours['index_requests'] / max(blocks, 1):.2f}x", "", "< 1x",
                         "PASS" if ours["index_requests"] < blocks else "MISS"))

    # Indexes larger than the memory a job may use.
    if "check-fifty" in mem:
        for key, what, index in (("check-sites-posidx", "posidx-make --check", "sites_index_bytes"),
                                 ("check-fifty", "posidx-make --check", "fifty_index_bytes"),
                                 ("seek-one-sites", "posidx-seek, one lookup", "sites_index_bytes"),
                                 ("seek-one-fifty", "posidx-seek, one lookup", "fifty_index_bytes")):
            v = mem[key]
            limit = 64 * 1024
            rows.append((f"{what} peak RSS, {size(meta[index])} index", mib(v), mib(limit),
                         f"{v / limit:.2f}x", "", "≤ 64 MiB", "PASS" if v <= limit else "MISS"))
        for key, index in (("seek-r100k-sites", "sites_index_bytes"), ("seek-r100k-fifty", "fifty_index_bytes")):
            v = mem[key]
            limit = 64 * 1024 + 32 * 100000 / 1024
            rows.append((f"posidx-seek -r -R, 100,000 positions, peak RSS, {size(meta[index])} index",
                         mib(v), mib(limit), f"{v / limit:.2f}x", "", "≤ 64 MiB + 32 B x 100,000",
                         "PASS" if v <= limit else "MISS"))
        for key, what in (("seek-one", "posidx-seek, one lookup"), ("seek-r100k", "posidx-seek -r -R, 100,000 positions"),
                          ("check", "posidx-make --check")):
            state = meta.get(f"limit150_{key}", "not run")
            rows.append((f"{what} under ulimit -v 150 MB, {size(meta['fifty_index_bytes'])} index", state, "-",
                         "", "", "answers", "PASS" if state == "ok" else "MISS"))

    # Overlapping queries: their work is merged, whatever the overlaps and the runs.
    if ("overlap", "many") in med:
        nq = int(meta["overlap_queries"])
        for group, where in (("overlap", "SNV VCF"),
                             ("overlap_mixed", f"SNV VCF, each chromosome in {int(meta['overlap_runs']):,} runs")):
            timed(f"posidx-seek -r -R, {nq:,} copies of one chromosome's range / the range once ({where})",
                  [(group, "many")], [(group, "once")], "<=", 1.5)
        limit = 64 * 1024 + 32 * nq / 1024
        for key, where in (("overlap-many", "SNV VCF"), ("overlap-mixed-many", "chromosomes in runs")):
            v = mem[key]
            rows.append((f"posidx-seek -r -R peak RSS, {nq:,} copies of one range ({where})", mib(v),
                         mib(limit), f"{v / limit:.2f}x", "", f"≤ 64 MiB + 32 B x {nq:,} queries",
                         "PASS" if v <= limit else "MISS"))

    timed(f"od -An -td8 -w16 -v / posidx-print ({int(meta['lines']) + 1:,} entries)",
          [("print", "od")], [("print", "posidx-print")], ">=", 30, tool="second")

    for name in ("csi2-dump", "csi1-dump", "tbi-dump"):
        where = (f"{meta[name + '_index']}, {size(meta[name + '_index_ubytes'])} -> "
                 f"{size(meta[name + '_out_bytes'])} of text")
        timed(f"{name} / (bgzip -dc + cat of its output) ({where})",
              [(name, "dump")], [(name, "bgzip"), (name, "write")], "<=", 2)
        timed(f"{name} / bgzip -dc alone", [(name, "dump")], [(name, "bgzip")], None, 0)

    # The inspectors' questions (results of runs before they were measured have none).
    for name in ("csi2-dump", "csi1-dump", "tbi-dump"):
        for opt in ("names", "stats", "json"):
            group = f"{name}-{opt}"
            if (group, "ask") not in med:
                continue
            where = (f"{meta[group + '_index']}, {size(meta[group + '_index_ubytes'])} -> "
                     f"{size(meta[group + '_out_bytes'])}")
            timed(f"{name} --{opt} / (bgzip -dc + cat of its output) ({where})",
                  [(group, "ask")], [(group, "bgzip"), (group, "write")], "<=", 2)
    # The pictures (results of runs before they were drawn have none).
    for name in ("csi2-dump", "csi1-dump", "tbi-dump"):
        group = f"{name}-plot"
        if (group, "plot") not in med:
            continue
        where = meta[group + "_index"]
        # The target is the crafted CSI's, the largest; on the others the picture's own work
        # (a query per window, the document) weighs more beside a walk of a few milliseconds.
        crafted = name == "csi2-dump"
        timed(f"{name} --plot / {name} --stats ({where})", [(group, "plot")], [(group, "stats")],
              "<=" if crafted else None, 2 if crafted else 0)
        svg = int(meta[group + "_svg_bytes"])
        rows.append((f"{name} --plot: size of the picture ({where})", size(svg), "-", "-", "",
                     "≤ 5 MB", "PASS" if svg <= 5_000_000 else "MISS"))
    if "plot-crafted" in mem:
        big, small = mem["plot-crafted"], mem["plot-crafted-small"]
        rows.append((f"csi2-dump --plot peak RSS, {int(meta['chunks']):,} vs "
                     f"{int(meta['chunks']) // 20:,} chunks in 24 references", mib(big), mib(small),
                     f"{big / small:.2f}x", "", "≤ 2x (the index is 20x)",
                     "PASS" if big <= 2 * small else "MISS"))
        rows.append(("csi2-dump --plot / --stats peak RSS (crafted CSI)", mib(big),
                     mib(mem["stats-crafted"]), f"{big / mem['stats-crafted']:.2f}x", "", "(info)", ""))
    if ("check_sites", "check") in med:
        where = f"sites VCF, {int(meta['lines']):,} lines"
        timed(f"tbi-dump --check / tabix -p vcf ({where})",
              [("check_sites", "check")], [("check_sites", "tabix")], "<=", 1.5)
        ours, theirs = mem["check-sites"], mem["tabix-check-sites"]
        rows.append((f"tbi-dump --check peak RSS / tabix -p vcf peak RSS ({where})", mib(ours),
                     mib(theirs), f"{ours / theirs:.2f}x", "", "≤ 1x",
                     "PASS" if ours <= theirs else "MISS"))
        # Above what each program holds once started (libraries, C++ runtime): the memory the
        # work itself takes.
        ours_work = ours - mem["tbi-dump-floor"]
        theirs_work = theirs - mem["tabix-floor"]
        rows.append((f"tbi-dump --check / tabix -p vcf, peak RSS above each one's start-up "
                     f"({mib(mem['tbi-dump-floor'])} / {mib(mem['tabix-floor'])})",
                     mib(ours_work), mib(theirs_work), f"{ours_work / max(theirs_work, 1):.2f}x",
                     "", "(info)", ""))

    # The Python module beside loops of pysam and cyvcf2, and beside the tool.
    if ("python", "fetch_many_order") in med:
        q, t = int(meta["python_queries"]), meta["python_threads"]
        for order, label in (("order", "file order"), ("random", "random order")):
            where = f"SNV VCF, {q:,} positions in {label}, threads={t}"
            timed(f"pysam TabixFile.fetch loop / bgzftools fetch_many ({where})",
                  [("python", f"pysam_{order}")], [("python", f"fetch_many_{order}")], ">=", 20,
                  tool="second")
            timed(f"cyvcf2 VCF(region) loop / bgzftools fetch_many ({where})",
                  [("python", f"cyvcf2_{order}")], [("python", f"fetch_many_{order}")], ">=", 20,
                  tool="second")
            timed(f"bgzftools fetch_many / posidx-seek -r -R -@ {t} ({where})",
                  [("python", f"fetch_many_{order}")], [("python", f"seek_{order}")], "<=", 1.3)
        n = int(meta["python_singles"])
        per = lambda key: f"{med[('python', key)] / n * 1e6:.1f} µs"
        timed(f"pysam fetch / bgzftools fetch, one position per call, {n:,} random positions "
              f"(per call: {per('pysam_fetch_loop')} / {per('fetch_loop')})",
              [("python", "pysam_fetch_loop")], [("python", "fetch_loop")], ">=", 5, tool="second")

    if ("threads_make_sites", "make") in mins:
        thread_notes = threads_rows(meta, mins, mem, spread, timed, rows)
    report(meta, rows, mem, thread_notes)


def report(meta, rows, mem, thread_notes):
    out = []
    out.append(f"Machine: {meta['nproc']} CPUs ({meta['cpu']}), {meta['mem_gib']} GiB, "
               f"htslib {meta['htslib']}, {meta['hyperfine']}, kernel {meta['kernel']}; "
               f"{meta['date']}{' (--quick)' if meta['quick'] == '1' else ''}")
    out.append("")
    busy = {k[len("busy_"):]: int(v) for k, v in meta.items() if k.startswith("busy_")}
    if any(v > 0 for v in busy.values()):
        groups = ", ".join(f"{k} ({v})" for k, v in busy.items() if v > 0)
        out.append(f"WARNING: other processes were running when these groups started: {groups}; "
                   f"load average {meta['load_start']} at the start, {meta['load_end']} at the end. "
                   "Those figures are not reliable.")
        out.append("")
    out.append(f"Inputs: sites VCF {int(meta['lines']):,} lines ({size(meta['sites_vcf_bytes'])}, "
               f"{size(meta['sites_gz_bytes'])} bgzipped); small VCF {int(meta['small_lines']):,} lines "
               f"({size(meta['small_vcf_bytes'])}); genotype VCF {int(meta['gt_lines']):,} lines "
               f"({size(meta['gt_vcf_bytes'])}, {size(meta['gt_gz_bytes'])} bgzipped); crafted CSI v2 "
               f"with {int(meta['chunks']):,} chunks.")
    if "snv_lines" in meta:
        out[-1] += (f" SNV-only VCF {int(meta['snv_lines']):,} lines on 4 chromosomes "
                    f"({size(meta['snv_vcf_bytes'])}, {size(meta['snv_gz_bytes'])} bgzipped), with "
                    f"every 10th record as a query; for the larger index, every 50th record of the "
                    f"sites VCF.")
    out.append("")
    out.append("| Measure (ratio = first / second) | Tool median | Peer or floor median | Ratio of medians "
               "| Ratio of fastest runs | Target (on medians unless said) | Result |")
    out.append("|---|---:|---:|---:|---:|---|---|")
    for r in rows:
        out.append("| " + " | ".join(r) + " |")
    out.append("")
    if thread_notes:
        out.append("Threaded group, fastest..slowest run of each: " + "; ".join(thread_notes) + ".")
        out.append("")
    failed = {k[len("failed_tries_"):]: v for k, v in meta.items() if k.startswith("failed_tries_")}
    if failed:
        out.append("Note: groups run again after a failed run (the last try's figures are those above): " +
                   ", ".join(f"{k} ({v} failed)" for k, v in failed.items()) + ".")
        out.append("")
    if "seek_libs" in meta and meta["seek_libs"] != meta["noop_libs"]:
        extra = sorted(set(meta["seek_libs"].split()) - set(meta["noop_libs"].split()))
        out.append(f"Note: posidx-seek loads libraries the do-nothing floor does not: {' '.join(extra)}.")
        out.append("")
    if "regions_tabix_random" in meta and meta["regions_tabix_random"] != "file order":
        out.append("Note: with the shuffled regions file, tabix -R prints the same records in another "
                   "order (the chromosomes as the file first names them); its output was checked "
                   "sorted. posidx-seek prints them in file order either way.")
        out.append("")
    spreads = {k[len("python_"):-len("_spread")]: v for k, v in meta.items()
               if k.startswith("python_") and k.endswith("_spread")}
    if spreads:
        out.append("Python group, fastest..slowest run of each: " +
                   "; ".join(f"{k} {v}" for k, v in spreads.items()) + ".")
        out.append("")
    out.append("Peak memory (maximum resident set size, `/usr/bin/time -v`):")
    out.append("")
    out.append("| Run | Peak RSS |")
    out.append("|---|---:|")
    for k, v in mem.items():
        out.append(f"| {k} | {mib(v)} |")
    print("\n".join(out))


if __name__ == "__main__":
    main()
