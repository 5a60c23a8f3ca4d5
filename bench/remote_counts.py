#!/usr/bin/env python3
"""What lookups with a remote index cost, from the access log of the loopback lighttpd that
bench/run started: the requests and the bytes that the server sent for each file of a run, for
posidx-seek and for tabix on the same remote pair. Each run reads files of names of its own
(links to the served ones), so that the log shows its requests alone; tabix runs in a folder
of its own, where it keeps the .tbi it fetches, emptied before.

Usage: remote_counts.py OUT.json WWW ACCESS_LOG LIGHTTPD_PID URL SEEK CASES.tsv
CASES.tsv lines: label, data name (snv or sites), kind (one: a CHROM:POS; regions: a regions
file), and the query or the file. Every case runs posidx-seek; "one" and "regions" cases run
tabix too. For a regions file the index blocks (4,096 entries) that the records found lie in
are counted as well, from the local index."""
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

BLOCK = 4096
LINE = re.compile(r'"GET /(\S+) HTTP/[0-9.]+" (\d+) (\d+|-)')


def served(log, pid, names):
    """Requests and bytes sent for each of `names`, once the log has settled. lighttpd writes its
    log out when it is told to reopen it (SIGHUP), else about once a second."""
    last = None
    for _ in range(40):
        os.kill(pid, signal.SIGHUP)
        time.sleep(0.5)
        counts = {n: [0, 0] for n in names}
        with open(log) as f:
            for line in f:
                m = LINE.search(line)
                if m and m.group(1) in counts:
                    counts[m.group(1)][0] += 1
                    counts[m.group(1)][1] += 0 if m.group(3) == "-" else int(m.group(3))
        if counts == last and any(c[0] for c in counts.values()):
            return counts
        last = counts
    return last


def touched_blocks(index, regions):
    """The blocks of the index holding the first entry of each CHROM/POS of a regions file."""
    with open(index + ".chrom") as f:
        runs = [line.rstrip("\n").split("\t") for line in f][1:]
    wanted = {}
    with open(regions) as f:
        for line in f:
            chrom, pos = line.rstrip("\n").split("\t")[:2]
            wanted.setdefault(chrom, set()).add(int(pos))
    blocks = set()
    with open(index, "rb") as f:
        for name, first, count in runs:
            if name not in wanted:
                continue
            f.seek(int(first) * 16)
            data = f.read(int(count) * 16)
            seen = set()
            for i in range(int(count)):
                pos = struct.unpack_from("<q", data, i * 16)[0]
                if pos in wanted[name] and pos not in seen:
                    seen.add(pos)
                    blocks.add((int(first) + i) // BLOCK)
    return len(blocks)


def main():
    out, www, log, pid, url, seek, cases = sys.argv[1:8]
    pid = int(pid)
    results = {}
    serial = 0
    with open(cases) as f:
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    for label, data, kind, query in rows:
        for tool in ("posidx-seek", "tabix"):
            # tabix's remote reads fail now and then here ("Invalid BGZF header" after a seek):
            # it is tried again, under names of their own, and the failures are counted. Ours
            # must not fail.
            for attempt in range(3 if tool == "tabix" else 1):
                serial += 1
                tag = "count%d-%s" % (serial, data)
                exts = (".vcf.gz", ".idx", ".idx.chrom") if tool == "posidx-seek" else (".vcf.gz", ".vcf.gz.tbi")
                for ext in exts:
                    os.symlink(os.path.realpath(os.path.join(www, data + ext)), os.path.join(www, tag + ext))
                folder = tempfile.mkdtemp()
                vcf = "%s/%s.vcf.gz" % (url, tag)
                if tool == "posidx-seek":
                    argv = [seek] + (["-r", "-R", query] if kind == "regions" else []) + [vcf, "%s/%s.idx" % (url, tag)]
                    argv += [query] if kind == "one" else []
                else:
                    argv = ["tabix"] + (["-R", query, vcf] if kind == "regions" else [vcf, query + "-" + query.split(":")[1]])
                done = subprocess.run(argv, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                shutil.rmtree(folder)
                counts = served(log, pid, [tag + e for e in exts])
                for ext in exts:
                    os.unlink(os.path.join(www, tag + ext))
                if done.returncode == 0:
                    break
                if tool == "posidx-seek" or attempt == 2:
                    sys.exit("remote_counts: %s failed: %s" % (" ".join(argv), done.stderr.decode()[:300]))
                results["%s/%s/failed_tries" % (label, tool)] = attempt + 1
            entry = {"data_requests": counts[tag + ".vcf.gz"][0], "data_bytes": counts[tag + ".vcf.gz"][1],
                     "index_requests": sum(counts[tag + e][0] for e in exts if e != ".vcf.gz"),
                     "index_bytes": sum(counts[tag + e][1] for e in exts if e != ".vcf.gz")}
            results["%s/%s" % (label, tool)] = entry
        if kind == "regions":
            results[label + "/touched_blocks"] = touched_blocks(os.path.join(www, data + ".idx"), query)
    with open(out, "w") as f:
        json.dump(results, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
