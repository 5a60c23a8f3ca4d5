"""Fixtures of the module's tests: the tools of the same build (BGZFTOOLS_BUILD_DIR, set by
CTest) to compare with, and VCFs made with bgzip and tabix."""

import os
import random
import subprocess

import pytest

BUILD = os.environ.get("BGZFTOOLS_BUILD_DIR")
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def tool(name):
    if not BUILD:
        pytest.fail("BGZFTOOLS_BUILD_DIR is not set: run these tests through ctest")
    folder = "inspect" if name.endswith("-dump") else "posindex"
    return os.path.join(BUILD, folder, name)


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def bgzip(text, path):
    """Writes `text` BGZF-compressed to `path`."""
    subprocess.run(["bgzip", "-c"], input=text.encode(), stdout=open(path, "wb"), check=True)
    return path


HEADER = (
    "##fileformat=VCFv4.2\n"
    '##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">\n'
    "##contig=<ID=chr1>\n##contig=<ID=chr2>\n##contig=<ID=chrX>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
)


def many_lines(seed=7, per_chrom=6000):
    """Records on three chromosomes, over many BGZF blocks: repeated positions, and deletions
    whose REF spans later positions (which region queries of other tools also return)."""
    rng = random.Random(seed)
    lines = []
    for chrom in ("chr1", "chr2", "chrX"):
        pos = 1
        for i in range(per_chrom):
            pos += rng.choice((0, 1, 3, 17, 250))
            ref = "ACGTTG"[: rng.choice((1, 1, 1, 4))]
            lines.append(f"{chrom}\t{pos}\tid{chrom}_{i}\t{ref}\tA\t50\tPASS\tDP={i % 97}\n")
    return lines


@pytest.fixture(scope="session")
def data(tmp_path_factory):
    """A folder with big.vcf.gz (+ .tbi, + position index big.idx made by posidx-make) and
    sample.vcf.gz from examples/ (+ sample.idx)."""
    folder = tmp_path_factory.mktemp("data")
    big = bgzip(HEADER + "".join(many_lines()), str(folder / "big.vcf.gz"))
    sample = bgzip(open(os.path.join(SOURCE, "examples", "sample.vcf")).read(),
                   str(folder / "sample.vcf.gz"))
    for vcf, idx in ((big, "big.idx"), (sample, "sample.idx")):
        subprocess.run(["tabix", "-f", "-p", "vcf", vcf], check=True)
        made = run([tool("posidx-make"), vcf, str(folder / idx)])
        assert made.returncode == 0, made.stderr
    return folder
