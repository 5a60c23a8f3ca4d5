"""Position lookups in BGZF-compressed VCF files, and the inspection of their CSI and tabix
indexes, from Python.

    import bgzftools
    bgzftools.build("calls.vcf.gz")                 # writes calls.idx and calls.idx.chrom
    with bgzftools.PositionIndex("calls.vcf.gz") as idx:
        idx.fetch("chr1", 881)                      # the records at chr1:881, as lines
        idx.fetch("chr1", 800, 900)                 # the records of chr1:800-900 (both ends)
        for line in idx.fetch_many([("chr1", 881), ("chr2", 5, 50), "chrX:100"]):
            ...                                     # file order, each record once
    bgzftools.inspect("calls.vcf.gz.tbi")           # every field of a tabix or CSI index

Every line handed out has been read and checked against its index entry. Failures raise
FileNotFoundError or PermissionError for files that cannot be opened, and bgzftools.Error
(IndexMismatch, DamagedFile, InvalidQuery, ...) for the rest, with the tools' messages. The work
runs without the GIL: threads may look up in parallel, on one PositionIndex or several.
"""

import json as _json
import operator as _operator
import os as _os

from ._errors import DamagedFile, Error, IndexMismatch, InvalidQuery
from . import _native

__all__ = [
    "PositionIndex", "build", "check", "default_index", "inspect", "stats", "names", "check_fit",
    "Error", "IndexMismatch", "DamagedFile", "InvalidQuery",
]
__version__ = _native.__version__


def _threads(threads):
    """A thread count as -@ takes it: a whole number, 0 or more."""
    count = _operator.index(threads)
    if count < 0:
        raise ValueError(f"invalid number of threads: {count} (0 or more)")
    return count


def default_index(vcf):
    """The index that build() writes for `vcf` when none is named: sample.vcf.gz -> sample.idx,
    beside the VCF (its chromosome record is that name plus ".chrom")."""
    return _native.default_index(_os.fspath(vcf))


class PositionIndex:
    """A compressed VCF opened with its position index (made by posidx-make or build()).

    `index` defaults to default_index(vcf). `threads` is as posidx-seek's -@: extra threads that
    decompress blocks for fetch_many() and ranges. Either may be a local path or an address
    htslib opens (http, https, ftp, s3, gs) for the VCF; the index is a local file.
    """

    def __init__(self, vcf, index=None, threads=0):
        vcf = _os.fspath(vcf)
        self.vcf = vcf
        self.index = default_index(vcf) if index is None else _os.fspath(index)
        self.threads = _threads(threads)
        self._native = _native.Lookup(self.vcf, self.index, self.threads)

    def fetch(self, chrom, beg=None, end=None):
        """The records at chrom:beg, or of chrom:beg-end (both ends included), as lines without
        their line ends, in file order; [] when there is none. fetch("chr1:5-10") takes a
        region string; chrom None looks up a plain position in an index of one chromosome."""
        if beg is None:
            if not isinstance(chrom, str):
                raise TypeError("fetch(region) takes a region string")
            return self._native.fetch(chrom)
        if chrom is not None and not isinstance(chrom, str):
            raise TypeError(f"a chromosome is a str or None, not {type(chrom).__name__}")
        if end is None:
            return self._native.fetch((chrom, int(beg), int(beg), False))
        return self._native.fetch((chrom, int(beg), int(end), True))

    def fetch_many(self, queries):
        """The records of many queries, (chrom, pos), (chrom, beg, end) or region strings, in
        file order, each record once however the queries overlap."""
        return iter(self._native.fetch_many(queries if isinstance(queries, list) else list(queries)))

    def close(self):
        """Unmaps the index and closes the VCF; a later fetch raises ValueError."""
        self._native.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        return f"PositionIndex({self.vcf!r}, {self.index!r}, threads={self.threads})"


def build(vcf, index=None, threads=1, progress=None):
    """Writes the position index of `vcf` (and its chromosome record) as posidx-make does,
    whole or not at all. `progress`, when given, is called with (bytes read, bytes in all;
    None when unknown) as the scan goes. Returns the index's path."""
    vcf = _os.fspath(vcf)
    index = default_index(vcf) if index is None else _os.fspath(index)
    _native.build(vcf, index, _threads(threads), progress)
    return index


def check(vcf, index=None, threads=1):
    """Tells whether `index` is the one `vcf` gives, as posidx-make --check does: returns its
    line ("... matches ...: N entries, M chromosomes"), or raises IndexMismatch."""
    vcf = _os.fspath(vcf)
    index = default_index(vcf) if index is None else _os.fspath(index)
    return _native.check(vcf, index, _threads(threads))


def inspect(path):
    """Every field of a CSI (version 1 or 2) or tabix index, as the inspectors' --json gives it,
    as Python objects."""
    return _json.loads(_native.walk_json(_os.fspath(path)))


def stats(path, data=None):
    """The inspectors' --stats --json document as Python objects: per reference its name, bins,
    chunks, mapped and unmapped records (None where the index does not count them), first and
    last virtual offset; then the totals. `data` names the data file whose header gives the
    names, where the index holds none."""
    return _native.stats(_os.fspath(path), _fspath_or_none(data))


def names(path, data=None):
    """The reference names of an index, in order (from `data`'s header where the index has
    none)."""
    return _native.names(_os.fspath(path), _fspath_or_none(data))


def check_fit(index, data, threads=0):
    """Checks that the CSI or tabix `index` fits `data` (every record found where a query of its
    interval reads). Returns the number of records checked, or raises IndexMismatch. `threads`
    is --check's -@: the answer is the same."""
    return _native.check_fit(_os.fspath(index), _os.fspath(data), _threads(threads))


def _fspath_or_none(path):
    return None if path is None else _os.fspath(path)
