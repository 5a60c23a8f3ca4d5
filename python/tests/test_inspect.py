"""inspect, stats, names and check_fit: the inspectors' answers as Python objects."""

import errno
import json
import subprocess

import pytest

import bgzftools
from conftest import bgzip, run, tool


@pytest.fixture(scope="module")
def indexes(data):
    """The same VCF under a tabix index and a CSI index, as the peers make them."""
    csi = data / "csi.vcf.gz"
    csi.write_bytes((data / "big.vcf.gz").read_bytes())
    subprocess.run(["bcftools", "index", "-f", "-c", str(csi)], check=True)
    return {"tbi-dump": (data / "big.vcf.gz.tbi", data / "big.vcf.gz"),
            "csi1-dump": (data / "csi.vcf.gz.csi", csi)}


@pytest.mark.parametrize("inspector", ["tbi-dump", "csi1-dump"])
def test_the_answers_are_the_tools_json(indexes, inspector):
    index, vcf = indexes[inspector]

    def tool_json(*options):
        got = run([tool(inspector), *options, str(index)])
        assert got.returncode == 0, got.stderr
        return json.loads(got.stdout)

    assert bgzftools.inspect(index) == tool_json("--json")
    assert bgzftools.stats(index) == tool_json("--stats", "--json")
    assert bgzftools.names(index) == ["chr1", "chr2", "chrX"]
    checked = run([tool(inspector), "--check", str(vcf), str(index)])
    assert checked.stdout == f"OK: {bgzftools.check_fit(index, vcf)} records checked\n"
    assert bgzftools.check_fit(index, vcf, threads=3) == bgzftools.check_fit(index, vcf)


def test_an_index_that_does_not_fit_raises_index_mismatch(indexes, data, tmp_path):
    index, _ = indexes["tbi-dump"]
    want = run([tool("tbi-dump"), "--check", str(data / "sample.vcf.gz"), str(index)])
    assert want.returncode == 1
    for threads in (0, 2):
        with pytest.raises(bgzftools.IndexMismatch) as raised:
            bgzftools.check_fit(index, data / "sample.vcf.gz", threads=threads)
        assert str(raised.value) == want.stderr.rstrip("\n")


def test_failures_raise_and_print_nothing(data, tmp_path, capfd):
    with pytest.raises(FileNotFoundError) as raised:
        bgzftools.inspect(tmp_path / "none.tbi")
    assert raised.value.errno == errno.ENOENT
    cut = tmp_path / "cut.tbi"
    cut.write_bytes(bgzip_cut(data / "big.vcf.gz.tbi", tmp_path))
    with pytest.raises(bgzftools.DamagedFile):
        bgzftools.inspect(cut)
    not_an_index = tmp_path / "plain.tbi"
    not_an_index.write_text("hello\n")
    with pytest.raises(bgzftools.Error):
        bgzftools.stats(not_an_index)
    assert capfd.readouterr() == ("", "")


def bgzip_cut(index, tmp_path):
    """The index's data cut in the middle of its first reference, compressed again."""
    raw = subprocess.run(["bgzip", "-dc", str(index)], capture_output=True, check=True).stdout
    return subprocess.run(["bgzip", "-c"], input=raw[:60], capture_output=True,
                          check=True).stdout
