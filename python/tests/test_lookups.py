"""PositionIndex: the records of the tools and of pysam, errors as exceptions, threads."""

import errno
import os
import random
import shutil
import subprocess
import sys
import threading
import time

import pysam
import pytest

import bgzftools
from conftest import HEADER, bgzip, many_lines, run, tool


def seek(vcf, idx, *queries, regions=None):
    args = [tool("posidx-seek"), "-r"]
    if regions is not None:
        args += ["-R", regions]
    got = run(args + [str(vcf), str(idx)] + list(queries))
    return got.returncode, got.stdout.splitlines()


def positions_of(lines):
    return [(f[0], int(f[1])) for f in (line.split("\t") for line in lines)]


QUERIES = [
    ("chr1", 2),
    ("chr1", 5, 900),
    ("chr2", 1, 10**9),
    ("chrX", 40000, 41000),
    ("chr1", 10**8),  # past the end: nothing
    ("chrY", 5),  # no such chromosome: nothing
]


def describe(q):
    return f"{q[0]}:{q[1]}" if len(q) == 2 else f"{q[0]}:{q[1]}-{q[2]}"


@pytest.mark.parametrize("query", QUERIES, ids=describe)
def test_fetch_gives_the_tools_records(data, query):
    with bgzftools.PositionIndex(data / "big.vcf.gz", data / "big.idx") as idx:
        got = idx.fetch(*query)
        assert got == idx.fetch(describe(query))
    status, want = seek(data / "big.vcf.gz", data / "big.idx", describe(query))
    assert got == want
    assert status == (0 if want else 1)


def test_fetch_gives_pysams_records_by_position(data):
    """pysam's fetch(chrom, pos - 1, pos) also returns earlier records that overlap pos; kept
    are those whose POS is pos, which is what a position index selects."""
    rng = random.Random(3)
    lines = many_lines()
    wanted = [(f[0], int(f[1])) for f in (l.split("\t") for l in rng.sample(lines, 300))]
    wanted += [("chr2", 1), ("chrX", 999_999_999)]
    tbx = pysam.TabixFile(str(data / "big.vcf.gz"))
    idx = bgzftools.PositionIndex(data / "big.vcf.gz", data / "big.idx")
    for chrom, pos in wanted:
        theirs = [r for r in tbx.fetch(chrom, pos - 1, pos) if int(r.split("\t")[1]) == pos]
        assert idx.fetch(chrom, pos) == theirs, (chrom, pos)
    beg, end = 1000, 60000
    theirs = [r for r in tbx.fetch("chr1", beg - 1, end) if int(r.split("\t")[1]) >= beg]
    assert idx.fetch("chr1", beg, end) == theirs


def test_fetch_many_is_the_regions_file_lookup(data, tmp_path):
    rng = random.Random(11)
    lines = many_lines()
    queries = [(f[0], int(f[1])) for f in (l.split("\t") for l in rng.sample(lines, 2000))]
    queries += [("chr1", 100, 5000), ("chr1", 4000, 9000), "chrX:7-70", ("chrY", 1)]
    queries += queries[:50]  # repeated: still each record once
    rng.shuffle(queries)
    regions = tmp_path / "regions.txt"
    regions.write_text("".join(
        (q if isinstance(q, str) else "\t".join(map(str, q))) + "\n" for q in queries))
    status, want = seek(data / "big.vcf.gz", data / "big.idx", regions=str(regions))
    assert status == 0
    idx = bgzftools.PositionIndex(data / "big.vcf.gz", data / "big.idx", threads=2)
    got = list(idx.fetch_many(queries))
    assert got == want
    assert len(set(got)) == len(got)
    assert list(idx.fetch_many(q for q in queries)) == want  # any iterable
    assert list(idx.fetch_many([])) == []


def test_a_plain_position_in_an_index_of_one_chromosome(tmp_path):
    vcf = bgzip(HEADER + "chr1\t10\t.\tA\tC\t1\tPASS\t.\nchr1\t20\t.\tA\tC\t1\tPASS\t.\n",
                str(tmp_path / "one.vcf.gz"))
    bgzftools.build(vcf)
    idx = bgzftools.PositionIndex(vcf)
    assert idx.index == str(tmp_path / "one.idx")
    assert idx.fetch(None, 20) == ["chr1\t20\t.\tA\tC\t1\tPASS\t."]
    assert idx.fetch("20") == idx.fetch(None, 20)


def test_build_writes_what_posidx_make_writes(data, tmp_path):
    calls = []
    index = bgzftools.build(data / "big.vcf.gz", tmp_path / "py.idx", threads=2,
                            progress=lambda done, total: calls.append((done, total)))
    assert index == str(tmp_path / "py.idx")
    for suffix in ("", ".chrom"):
        assert (tmp_path / ("py.idx" + suffix)).read_bytes() == \
            (data / ("big.idx" + suffix)).read_bytes()
    size = os.path.getsize(data / "big.vcf.gz")
    assert calls and calls[-1] == (size, size)
    assert all(a[0] <= b[0] for a, b in zip(calls, calls[1:]))


def test_check_says_whether_an_index_is_its_files(data, tmp_path):
    line = bgzftools.check(data / "big.vcf.gz", data / "big.idx")
    want = run([tool("posidx-make"), "--check", str(data / "big.vcf.gz"), str(data / "big.idx")])
    assert want.returncode == 0
    assert line == want.stdout.rstrip("\n")
    with pytest.raises(bgzftools.IndexMismatch) as raised:
        bgzftools.check(data / "sample.vcf.gz", data / "big.idx")
    other = run([tool("posidx-make"), "--check", str(data / "sample.vcf.gz"), str(data / "big.idx")])
    assert other.returncode == 1
    assert str(raised.value) == other.stderr.rstrip("\n")


def test_failures_raise_with_the_tools_messages(data, tmp_path, capfd):
    vcf, idx = data / "big.vcf.gz", data / "big.idx"
    with pytest.raises(FileNotFoundError) as raised:
        bgzftools.PositionIndex(tmp_path / "none.vcf.gz", idx).fetch("chr1", 2)
    assert raised.value.errno == errno.ENOENT
    assert "none.vcf.gz" in str(raised.value)
    with pytest.raises(FileNotFoundError):
        bgzftools.PositionIndex(vcf, tmp_path / "none.idx")
    # An index of another file: its entries lead to other lines.
    with pytest.raises(bgzftools.IndexMismatch) as raised:
        bgzftools.PositionIndex(vcf, data / "sample.idx").fetch("chr1", 77709)
    status = run([tool("posidx-seek"), "-r", str(vcf), str(data / "sample.idx"), "chr1:77709"])
    assert status.returncode == 1
    assert str(raised.value) == status.stderr.rstrip("\n")
    index = bgzftools.PositionIndex(vcf, idx)
    for bad in ("chr1:", "chr1:9-3", ":5", "x:y"):
        with pytest.raises(bgzftools.InvalidQuery):
            index.fetch(bad)
        with pytest.raises(ValueError):
            list(index.fetch_many([("chr1", 5), bad]))
    with pytest.raises(TypeError):
        index.fetch_many([("chr1",)])
    for wrong in (-1, 1.5, "2"):
        with pytest.raises((ValueError, TypeError)):
            bgzftools.PositionIndex(vcf, idx, threads=wrong)
        with pytest.raises((ValueError, TypeError)):
            bgzftools.build(vcf, tmp_path / "never.idx", threads=wrong)
    assert not (tmp_path / "never.idx").exists()
    # A VCF cut short where the entries go on.
    cut = tmp_path / "cut.vcf.gz"
    cut.write_bytes(vcf.read_bytes()[: os.path.getsize(vcf) // 2])
    with pytest.raises(bgzftools.DamagedFile) as raised:
        bgzftools.PositionIndex(cut, idx).fetch("chrX", 1, 10**9)
    assert "cut short" in str(raised.value)
    index.close()
    with pytest.raises(ValueError):
        index.fetch("chr1", 2)
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")


def test_an_unreadable_index_raises_permission_error(data):
    """Run as another user (root reads every file), in a child that has the module loaded."""
    if os.geteuid() != 0:
        pytest.skip("needs root to change to another user")
    folder = "/tmp/bgzftools-perm-%d" % os.getpid()
    os.makedirs(folder, mode=0o755, exist_ok=True)
    try:
        for name in ("big.vcf.gz", "big.idx", "big.idx.chrom"):
            shutil.copy(data / name, folder)
            os.chmod(os.path.join(folder, name), 0o644)
        os.chmod(os.path.join(folder, "big.idx"), 0o600)
        pid = os.fork()
        if pid == 0:
            code = 3
            try:
                os.setgid(65534)
                os.setuid(65534)
                bgzftools.PositionIndex(os.path.join(folder, "big.vcf.gz"),
                                        os.path.join(folder, "big.idx"))
            except PermissionError as e:
                code = 0 if e.errno == errno.EACCES and "big.idx" in str(e) else 4
            except BaseException:
                code = 5
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
    finally:
        shutil.rmtree(folder)


def test_threads_look_up_at_once(data):
    rng = random.Random(5)
    lines = many_lines()
    queries = [(f[0], int(f[1])) for f in (l.split("\t") for l in rng.sample(lines, 400))]
    shared = bgzftools.PositionIndex(data / "big.vcf.gz", data / "big.idx")
    want = [shared.fetch(*q) for q in queries]
    results = {}

    def work(n, index):
        results[n] = [index.fetch(*q) for q in queries]

    threads = [threading.Thread(target=work, args=(n, shared if n % 2 else
                                                    bgzftools.PositionIndex(data / "big.vcf.gz",
                                                                            data / "big.idx")))
               for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(results[n] == want for n in range(8))


def test_lookups_let_other_threads_run(data):
    """The GIL is released during the work. With a switch interval far longer than the test, a
    thread that holds the GIL keeps it until it lets go; the counting thread lets go at every
    step (sleep), so that it can count only while the lookup has let go of the GIL."""
    lines = many_lines()
    queries = [(f[0], int(f[1])) for f in (l.split("\t") for l in lines)] * 3
    idx = bgzftools.PositionIndex(data / "big.vcf.gz", data / "big.idx")
    stop = threading.Event()
    ticks = [0]

    def count():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0)

    interval = sys.getswitchinterval()
    counter = threading.Thread(target=count)
    counter.start()
    sys.setswitchinterval(100)
    try:
        before = ticks[0]
        got = list(idx.fetch_many(queries))
        during = ticks[0] - before
    finally:
        sys.setswitchinterval(interval)
        stop.set()
        counter.join()
    assert len(got) == len(lines)
    assert during > 0


def test_a_remote_vcf_on_the_loopback_server(tmp_path):
    state = os.environ.get("REMOTE_STATE_DIR")
    if not state or not os.path.exists(os.path.join(state, "ports")):
        pytest.fail("the loopback servers are not running: run these tests through ctest")
    ports = dict(line.split() for line in open(os.path.join(state, "ports")))
    local = os.path.join(state, "www", "sample.vcf.gz")
    index = bgzftools.build(local, tmp_path / "sample.idx")
    url = f"http://127.0.0.1:{ports['http']}/sample.vcf.gz"
    remote = bgzftools.PositionIndex(url, index)
    here = bgzftools.PositionIndex(local, index)
    assert remote.fetch("chr1", 1, 10**9) == here.fetch("chr1", 1, 10**9) != []
    assert list(remote.fetch_many(["chr2:1-100000", ("chrX", 83380)])) == \
        list(here.fetch_many(["chr2:1-100000", ("chrX", 83380)]))
    with pytest.raises(FileNotFoundError):
        bgzftools.PositionIndex(f"http://127.0.0.1:{ports['http']}/none.vcf.gz",
                                index).fetch("chr1", 1)


def test_a_remote_index_on_the_loopback_server():
    state = os.environ.get("REMOTE_STATE_DIR")
    if not state or not os.path.exists(os.path.join(state, "ports")):
        pytest.fail("the loopback servers are not running: run these tests through ctest")
    ports = dict(line.split() for line in open(os.path.join(state, "ports")))
    www = os.path.join(state, "www")
    base = f"http://127.0.0.1:{ports['http']}/"
    here = bgzftools.PositionIndex(os.path.join(www, "many.vcf.gz"), os.path.join(www, "many.idx"))
    # The index and its record at an address, the VCF on disk or at an address too.
    for vcf in (os.path.join(www, "many.vcf.gz"), base + "many.vcf.gz"):
        remote = bgzftools.PositionIndex(vcf, base + "many.idx")
        assert remote.fetch("chr2", 1, 10**9) == here.fetch("chr2", 1, 10**9) != []
        queries = ["chr3:1-5000000", ("chr1", 100), ("chr2", 4485133)]
        assert list(remote.fetch_many(queries)) == list(here.fetch_many(queries)) != []
    with pytest.raises(FileNotFoundError):
        bgzftools.PositionIndex(os.path.join(www, "many.vcf.gz"), base + "none.idx").fetch("chr1", 100)
