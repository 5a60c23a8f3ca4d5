#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets from real indexes and VCF files, written at run
# time by htslib's tools (bgzip, tabix, bcftools), so that nothing large is kept in git.
# Usage: fuzz/make-seeds.sh <corpus dir>   (one subfolder per target is filled, and beside each
# its dictionary, <corpus dir>/<target>.dict, put together from fuzz/dicts/)
set -euo pipefail
out=${1:?usage: $0 <corpus dir>}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)  # the work below runs elsewhere
for tool in bgzip tabix bcftools python3; do
  command -v "$tool" >/dev/null || { echo "make-seeds: $tool is missing (scripts/setup.sh test)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"/{csi1_walk_fuzzer,csi2_walk_fuzzer,tbi_walk_fuzzer,buffered_reader_fuzzer,bgzf_reader_fuzzer,lookup_fuzzer,scan_fuzzer,query_fuzzer,fit_check_fuzzer}

# Small VCF and BED files of a few chromosomes, spread wide enough for several bins, chunks
# and linear-index intervals, yet with indexes of a few kilobytes (the targets' input size);
# one of them with CRLF line ends.
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
def vcf(name, chroms, lines, step, crlf=False):
    end = "\r\n" if crlf else "\n"
    rows = ["##fileformat=VCFv4.2"] + ["##contig=<ID=%s,length=9000000>" % c for c in chroms]
    rows.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO")
    for c in chroms:
        for i in range(lines):
            pos = 1000 + step * i + 37 * (i % 11)
            rows.append("%s\t%d\trs%d\tA\tG\t50\tPASS\tDP=%d" % (c, pos, i, i % 97))
    open("%s/%s" % (work, name), "w", newline="").write(end.join(rows) + end)
vcf("small.vcf", ["chr1"], 12, 3000)
vcf("three.vcf", ["chr1", "chr2", "chrX"], 60, 10000)
vcf("wide.vcf", ["1", "2"], 40, 60000)
vcf("crlf.vcf", ["chr7"], 20, 500, crlf=True)
with open("%s/regions.bed" % work, "w") as f:
    for c in ("chr1", "chr2"):
        for i in range(40):
            f.write("%s\t%d\t%d\tfeature%d\n" % (c, 100 + 25000 * i, 100 + 25000 * i + 300 + i, i))
PY

cd "$work"
for v in small three wide; do
  bgzip -c "$v.vcf" > "$v.vcf.gz"
  cp "$v.vcf.gz" "$v.bcf.vcf.gz"
  tabix -p vcf "$v.vcf.gz"
  tabix -C -p vcf -f "$v.vcf.gz" 2>/dev/null || tabix -C -p vcf "$v.vcf.gz"
  bcftools index "$v.bcf.vcf.gz"
  bgzip -dc "$v.vcf.gz.tbi" > "$out/tbi_walk_fuzzer/$v.tbi"
  bgzip -dc "$v.vcf.gz.csi" > "$out/csi1_walk_fuzzer/$v.tabix.csi"
  bgzip -dc "$v.bcf.vcf.gz.csi" > "$out/csi1_walk_fuzzer/$v.bcftools.csi"
done
bgzip -c regions.bed > regions.bed.gz
tabix -p bed regions.bed.gz
bgzip -dc regions.bed.gz.tbi > "$out/tbi_walk_fuzzer/regions.bed.tbi"

# CSI version 2 (no tool writes it): the version 1 indexes rewritten with n_rec and 64-bit
# chunk counts; the other walks get each other's seeds too, as wrong-magic inputs.
python3 - "$out" <<'PY'
import os, struct, sys
out = sys.argv[1]
src = os.path.join(out, "csi1_walk_fuzzer")
for name in sorted(os.listdir(src)):
    b = open(os.path.join(src, name), "rb").read()
    p = 0
    def take(n):
        global p
        s = b[p:p + n]; p += n; return s
    magic, min_shift, depth, l_aux = struct.unpack("<4siii", take(16))
    v2 = bytearray(b"CSI\2" + struct.pack("<iii", min_shift, depth, l_aux) + take(l_aux))
    n_ref, = struct.unpack("<i", take(4)); v2 += struct.pack("<i", n_ref)
    for _ in range(n_ref):
        n_bin, = struct.unpack("<i", take(4)); v2 += struct.pack("<i", n_bin)
        for _ in range(n_bin):
            bin_, loffset, n_chunk = struct.unpack("<IQi", take(16))
            v2 += struct.pack("<IQQQ", bin_, loffset, n_chunk * 3, n_chunk) + take(16 * n_chunk)
    v2 += b[p:]
    open(os.path.join(out, "csi2_walk_fuzzer", name.replace(".csi", ".v2.csi")), "wb").write(v2)
PY
cp "$out"/csi1_walk_fuzzer/small.tabix.csi "$out"/tbi_walk_fuzzer/csi1-as-tbi
cp "$out"/tbi_walk_fuzzer/small.tbi "$out"/csi1_walk_fuzzer/tbi-as-csi1
cp "$out"/tbi_walk_fuzzer/small.tbi "$out"/csi2_walk_fuzzer/tbi-as-csi2

# Steered targets: a few steering bytes, then VCF text (lines of every kind) or index bytes.
python3 - "$out" "$work" <<'PY'
import os, struct, sys
out, work = sys.argv[1], sys.argv[2]
texts = {n: open(os.path.join(work, n), "rb").read() for n in ("small.vcf", "crlf.vcf", "three.vcf")}
texts["every-case.vcf"] = (b"##fileformat=VCFv4.2\n##INFO=<ID=DP>\tx\t7\n#CHROM\tPOS\tID\n1\t0x10\ta\n"
                           b"1\t010\tb\n1\t-3\tc\n1\t12abc\td\n1\t\t42\te\nnotab\n#x\t5\n#\n\n"
                           b"1\t99\tf\r\n1\t 9223372036854775808\tg\n1\t-0x8000000000000001\th\n1\t100\tlast")
def put(target, name, data):
    open(os.path.join(out, target, name), "wb").write(data)
for name, text in texts.items():
    text = text[:12000]
    # capacity 1, 7 and 40; separators tab, tab+';', CR; operations of every kind
    for cap, sep, ops in ((0, b"\t", bytes([0, 1, 2 | 8, 3, 4])),
                          (6, b"\t;", bytes([1 | 0x80, 0, 5, 2 | 0xf8])),
                          (39, b"\r", bytes([1, 1, 0, 3]))):
        put("buffered_reader_fuzzer", "%s.cap%d" % (name, cap + 1),
            bytes([cap, len(sep)]) + sep + bytes([len(ops) - 1]) + ops + text)
    # no cuts; cuts inside lines and at line ends; an empty block; damage flagged in one
    n = len(text)
    for label, flags, cuts, damage in (("whole", 1, [], 0), ("stored", 0, [7, n // 2], 0),
                                       ("empty-block", 1, [n // 3, n // 3], 0),
                                       ("no-eof", 3, [text.find(b"\n") + 1], 0),
                                       ("damaged", 5, [n // 2], 40)):
        put("scan_fuzzer", "%s.%s" % (name, label),
            bytes([flags, len(cuts)]) + b"".join(struct.pack("<H", c) for c in cuts) +
            struct.pack("<H", damage) + text)
# Position indexes: entries of the three-chromosome VCF (positions restart per chromosome) in
# file order and sorted, looked up at a present and at a missing position.
lines = texts["three.vcf"].split(b"\n")
entries, at = [], 0
for line in lines:
    if line and not line.startswith(b"##"):
        tab = line.find(b"\t")
        pos = int(line[tab + 1:].split(b"\t")[0]) if tab >= 0 and line[tab + 1:tab + 2].isdigit() else 0
        entries.append((pos, at))
    at += len(line) + 1
index = b"".join(struct.pack("<qq", p, v) for p, v in entries)
for label, query, flags in (("present", entries[5][0], 0), ("missing", 7, 0),
                            ("sorted-present", entries[70][0], 1), ("last", entries[-1][0], 1)):
    put("lookup_fuzzer", label, struct.pack("<qB", query, flags) + index)
put("lookup_fuzzer", "empty", struct.pack("<qB", 0, 0))
put("lookup_fuzzer", "partial-entry", struct.pack("<qB", 5, 1) + index[:16 * 3 + 5])
PY
# BGZF as the indexes come (one block), in blocks of 100 bytes, with an empty block inside,
# with a damaged CRC in the third block, and cut inside the second block.
cp small.vcf.gz.tbi "$out/bgzf_reader_fuzzer/small.tbi"
cp three.vcf.gz.csi "$out/bgzf_reader_fuzzer/three.csi"
python3 - "$out" <<'PY'
import os, struct, sys, zlib
out = sys.argv[1]
def block(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    d = c.compress(data) + c.flush()
    return (b"\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0" + struct.pack("<H", len(d) + 25) + d +
            struct.pack("<II", zlib.crc32(data) & 0xffffffff, len(data)))
data = open(os.path.join(out, "tbi_walk_fuzzer", "three.tbi"), "rb").read()[:1200]
blocks = [block(data[i:i + 100]) for i in range(0, len(data), 100)]
eof = block(b"")
def put(name, b):
    open(os.path.join(out, "bgzf_reader_fuzzer", name), "wb").write(b)
put("blocks", b"".join(blocks) + eof)
put("empty-block", b"".join(blocks[:4]) + eof + b"".join(blocks[4:]) + eof)
bad = bytearray(blocks[2]); bad[-8] ^= 1
put("bad-crc", b"".join(blocks[:2]) + bytes(bad) + b"".join(blocks[3:]) + eof)
put("cut", b"".join(blocks[:1]) + blocks[1][:30])
PY
# Every kind of source the reader factory opens, whole, cut short and damaged: plain text, gzip,
# BGZF and bzip2 (whose block header, changed, made libbz2 corrupt memory when it was called
# again after the error). The reader targets read them as data; the walks as compressed indexes.
python3 - "$out" "$work" <<'PY'
import bz2, gzip, os, struct, sys, zlib
out, work = sys.argv[1], sys.argv[2]
def bgzf(data, size):
    blocks = b""
    for i in range(0, len(data), size):
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        d = c.compress(data[i:i + size]) + c.flush()
        blocks += (b"\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0" + struct.pack("<H", len(d) + 25) + d +
                   struct.pack("<II", zlib.crc32(data[i:i + size]) & 0xffffffff, len(data[i:i + size])))
    return blocks + bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")
def changed(b, at, mask):
    b = bytearray(b); b[at] ^= mask; return bytes(b)
def forms(data):
    encoded = {"plain": data, "gzip": gzip.compress(data, mtime=0), "bgzf": bgzf(data, 500),
               "bzip2": bz2.compress(data)}
    for kind, b in encoded.items():
        yield kind, b
        yield kind + "-cut", b[:len(b) // 2]
        yield kind + "-damaged", changed(b, len(b) // 2, 0x55)
    yield "bzip2-block-header", changed(encoded["bzip2"], 30, 0x04)
    yield "bzip2-block-header-2", changed(encoded["bzip2"], 30, 0x10)
    yield "bzip2-no-stream", b"BZh9" + data
text = open(os.path.join(work, "small.vcf"), "rb").read()[:1500]
steer = bytes([6, 1]) + b"\t" + bytes([5]) + bytes([0, 1, 2 | 0x40, 3, 4, 0])
# A short text whose bzip2 stream, with byte 30 changed, made libbz2 abort when read on.
lines = b"".join(b"chr1\t%d\tA\tG\n" % (1000 + i * 37) for i in range(40))
for name, b in list(forms(text)) + [("short-" + n, b) for n, b in forms(lines) if "bzip2" in n]:
    open(os.path.join(out, "buffered_reader_fuzzer", "source-" + name), "wb").write(steer + b)
    open(os.path.join(out, "bgzf_reader_fuzzer", "source-" + name), "wb").write(b)
for target in ("csi1_walk_fuzzer", "csi2_walk_fuzzer", "tbi_walk_fuzzer"):
    folder = os.path.join(out, target)
    index = open(os.path.join(folder, sorted(os.listdir(folder))[0]), "rb").read()
    for name, b in forms(index):
        if name != "plain":
            open(os.path.join(folder, "source-" + name), "wb").write(b)
PY

# Queries and regions lines of every form, and chromosome records as posidx-make writes them.
printf 'chr1:100\n{HLA-A*01:01:01:01}:5-9\nchr2\t100\t200\n0x10\n-3\nchr1:5-\n#x\n' \
  >"$out/query_fuzzer/queries"
printf '##posidx-chrom\t1\t4\t0\t40\t9\t77\n#CHROM\t0\t1\nchr1\t1\t2\nchr2\t3\t1\n' \
  >"$out/query_fuzzer/record"
# Lookups end to end (seek_fuzzer): steering (flags: 1 -r, 2 threads, 4 a regions file; the
# block size; a change of the file, index or record and its place), then VCF text, a NUL, and
# queries. The fast block reader (batches_fuzzer): steering (threads, which blocks, how the
# addresses are handed over), then BGZF.
mkdir -p "$out/seek_fuzzer" "$out/batches_fuzzer"
python3 - "$out" "$work" <<'PY'
import os, struct, sys, zlib
out, work = sys.argv[1], sys.argv[2]
three = open(os.path.join(work, "three.vcf"), "rb").read()[:9000]
crlf = open(os.path.join(work, "crlf.vcf"), "rb").read()
odd = (b"##fileformat=VCFv4.2\n#CHROM\tPOS\tID\n1\t5\ta\n1\t5\tb\n\n2\t3\tc\n#x\t4\n"
       b"1\t9\td\n2\t3\te\nnotab\n2\t7\tlast")
queries = {
    "three": b"chr1\t1037\nchr2\t1000\t40000\nchr1:11037-51000\nchrX\t1\t1\n0\nchr1\t1037\n",
    "crlf": b"chr7\t1000\t5000\n1037\nchr7:1537\n",
    "odd": b"1\t5\n2:3\n2\t1\t9\n1:9\n9\n#CHROM\t0\n",
}
for name, text in (("three", three), ("crlf", crlf), ("odd", odd)):
    for flags in (0, 1, 4, 5, 7):
        for change, a, b, value in ((0, 0, 0, 0), (1, 700, 0, 0), (2, 300, 0, 0x40), (3, 4, 3, 0),
                                    (4, 3, 4, 0), (5, 6, 0, 3), (6, 1, 0, 5), (7, 9, 0, 0),
                                    (8, 40, 0, ord("9"))):
            if flags not in (1, 5) and change not in (0, 1, 3):
                continue
            seed = struct.pack("<BBBHHB", flags, 3 + change * 7, change, a, b, value)
            open(os.path.join(out, "seek_fuzzer", "%s.f%d.c%d" % (name, flags, change)), "wb").write(
                seed + text + b"\0" + queries[name])
def block(data, sub=b"BC\x02\0"):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    d = c.compress(data) + c.flush()
    return (b"\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0" + sub + struct.pack("<H", len(d) + 25) + d +
            struct.pack("<II", zlib.crc32(data) & 0xffffffff, len(data)))
blocks = [block(three[i:i + 300]) for i in range(0, 3000, 300)]
eof = block(b"")
forms = {
    "blocks": b"".join(blocks) + eof,
    "empty-block": b"".join(blocks[:3]) + eof + b"".join(blocks[3:]) + eof,
    "bad-crc": b"".join(blocks[:2]) + blocks[2][:-8] + b"\0\0\0\0" + blocks[2][-4:] +
               b"".join(blocks[3:]) + eof,
    "bad-subfield": b"".join(blocks[:2]) + block(three[600:900], b"BC\x03\0") + b"".join(blocks[3:]) + eof,
    "cut": b"".join(blocks[:4]) + blocks[4][:20],
}
for name, data in forms.items():
    for threads, every, handing in ((0, 0, 0), (2, 1, 1), (1, 3, 3), (2, 0, 5)):
        open(os.path.join(out, "batches_fuzzer", "%s.t%d.e%d.h%d" % (name, threads, every, handing)),
             "wb").write(bytes([threads, every, handing]) + data)
PY

# The fit check: data of every kind (steering bytes, then the text, as fit_check_fuzzer.cpp
# reads them), genuine and with edits of positions, a record moved, a comment, damage; short
# references (indexes without levels) among them.
python3 - "$out/fit_check_fuzzer" <<'PY'
import random, struct, sys
out = sys.argv[1]
random.seed(22)
def sites(chroms, n, step, span):
    rows = []
    for c in chroms:
        pos = 10
        for i in range(n):
            pos += random.randint(1, step)
            rows.append((c, pos, random.choice([1, 1, 1, 4, 30]), pos + random.randint(200, span) if i % 9 == 7 else 0))
    return rows
def vcf(rows, length):
    t = "##fileformat=VCFv4.2\n" + "".join("##contig=<ID=%s,length=%d>\n" % (c, length) for c in sorted({r[0] for r in rows}))
    t += '##INFO=<ID=END,Number=1,Type=Integer,Description="End">\n##ALT=<ID=DEL,Description="Deletion">\n'
    t += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
    for i, (c, p, l, e) in enumerate(rows):
        t += "%s\t%d\tv%d\t%s\t%s\t50\tPASS\t%s\n" % (c, p, i, "A" * l, "<DEL>" if e else "G", "END=%d" % e if e else ".")
    return t
def bed(rows):
    return "".join("%s\t%d\t%d\tf%d\n" % (c, p - 1, e or p + 10 * l, i) for i, (c, p, l, e) in enumerate(rows))
def gff(rows):
    return "".join("%s\tx\tgene\t%d\t%d\t.\t+\t.\tID=g%d\n" % (c, p, e or p + 10 * l, i) for i, (c, p, l, e) in enumerate(rows))
def sam(rows, length, unplaced):
    t = "@HD\tVN:1.6\tSO:coordinate\n" + "".join("@SQ\tSN:%s\tLN:%d\n" % (c, length) for c in sorted({r[0] for r in rows}))
    for i, (c, p, l, e) in enumerate(rows):
        cigar = "20M%dN20M" % (e - p) if e else ("10M%dD20M" % l if l > 1 else "30M")
        flag = 4 if i % 23 == 11 else 0
        t += "r%d\t%d\t%s\t%d\t60\t%s\t*\t0\t0\t*\t*\n" % (i, flag, c, p, cigar)
    return t + "".join("u%d\t4\t*\t0\t0\t*\t*\t0\t0\tAC\tII\n" % i for i in range(unplaced))
wide = sites(["chr1", "chr2"], 40, 9000, 60000)
short = sites(["phiX"], 60, 80, 600)
texts = {
    0: ("vcf", vcf(wide, 100000000)), 1: ("vcf-csi", vcf(wide, 100000000)), 2: ("bed", bed(wide)),
    3: ("gff", gff(wide)), 4: ("sam-tbi", sam(wide, 100000000, 0)), 5: ("bcf", vcf(wide, 100000000)),
    6: ("bam", sam(wide, 100000000, 2)), 7: ("sam-gz", sam(wide, 100000000, 2)),
}
def seed(name, kind, block, flags, edits, damage, text):
    data = bytes([kind, block, flags, len(edits)]) + b"".join(struct.pack("<HBB", *e) for e in edits)
    open("%s/%s" % (out, name), "wb").write(data + struct.pack("<H", damage) + text.encode())
def pos_edits(text, count, op):
    # edits of the POS (or start) digits of some records
    lines = [i for i, c in enumerate(text) if c == "\n"]
    picks = []
    for k in range(count):
        at = lines[random.randrange(len(lines) // 2, len(lines) - 1)] + 1
        tab = text.find("\t", at)
        if text[at] in "#@" or tab < 0:
            continue
        col = text.find("\t", tab + 1) + 1 if op == "sam" else tab + 1
        picks.append((col % 65536, 1, random.randrange(256)))
    return picks
for kind, (name, text) in texts.items():
    op = "sam" if name.startswith("sam") or name == "bam" else "vcf"
    seed(name + ".genuine", kind, 20, 0, [], 0, text)
    seed(name + ".compressed", kind, 200, 1, [], 0, text)
    if kind < 5:
        seed(name + ".positions", kind, 30, 0, pos_edits(text, 2, op), 0, text)
        first = text.find("\n" + ("r" if op == "sam" else "chr"), len(text) // 2) + 1
        seed(name + ".comment", kind, 30, 0, [(first % 65536, 0, ord("#"))], 0, text)
        seed(name + ".grown", kind, 250, 0, [(first % 65536 + 8, 3, ord("7"))], 0, text)
    else:
        seed(name + ".bytes", kind, 40, 0, [(random.randrange(600, 3000), 0, random.randrange(256)) for _ in range(2)], 0, text)
    seed(name + ".damaged", kind, 25, 3, [], 900, text)
for kind, name, text in ((5, "short-bcf", vcf(short, 5386)), (6, "short-bam", sam(short, 5386, 1)),
                         (7, "short-sam-gz", sam(short, 5386, 1))):
    seed(name + ".genuine", kind, 15, 0, [], 0, text)
    seed(name + ".bytes", kind, 15, 0, [(random.randrange(400, 1500), 1, 5)], 0, text)
PY

# Each target's dictionary, <out>/<target>.dict: the tokens of the formats it reads.
dicts() {
  local target=$1
  shift
  (cd "$here/dicts" && cat "${@/%/.dict}") >"$out/$target.dict"
}
for t in csi1_walk_fuzzer csi2_walk_fuzzer tbi_walk_fuzzer; do dicts "$t" index compressed; done
# The library calls take any layout: the seeds of the three walks together.
mkdir -p "$out/inspect_api_fuzzer"
for t in csi1_walk_fuzzer csi2_walk_fuzzer tbi_walk_fuzzer; do
  for f in "$out/$t"/*; do cp "$f" "$out/inspect_api_fuzzer/${t%%_*}-$(basename "$f")"; done
done
dicts inspect_api_fuzzer index compressed
# Position indexes read in order: a steering byte (buffer size), then the index's bytes.
mkdir -p "$out/index_order_fuzzer"
# (the lookup target's seeds without their query and flags, 9 bytes), each buffer size once.
n=0
for f in "$out"/lookup_fuzzer/*; do
  { printf "\\x$(printf %02x $(( n * 9 % 256 )))"; tail -c +10 "$f"; } \
    > "$out/index_order_fuzzer/$(basename "$f")"
  n=$(( n + 1 ))
done
dicts index_order_fuzzer entries
# Entries a window or a block at a time: indexes made from steps (steering, count, step mask,
# gap period, gap, first position, seed; then query picks), in every way the record may lie,
# and the raw bytes of the lookup target's indexes.
mkdir -p "$out/index_entries_fuzzer"
python3 - "$out/index_entries_fuzzer" <<'PY'
import os, random, struct, sys
out = sys.argv[1]
random.seed(5)
for n, (steer, count) in enumerate([(0x0000, 100), (0x00f0, 9000), (0x10b0, 70000), (0x20f0, 130000),
                                    (0x3072, 50000), (0x0300 | 0x80, 20000), (0x1f42, 4097),
                                    (0x00c0, 139999), (0x2032, 8193)]):
    head = struct.pack("<H", steer) + count.to_bytes(3, "little") + bytes([random.randrange(256)])
    head += struct.pack("<H", random.choice([1, 7, 4096, 65535])) + struct.pack("<I", random.choice([0, 10**6, 2**31]))
    head += struct.pack("<I", random.randrange(1000)) + struct.pack("<Q", random.getrandbits(64) | 1)
    head += (random.randrange(2**24)).to_bytes(3, "little")
    picks = b"".join(random.randrange(2**24).to_bytes(3, "little") + bytes([random.randrange(256)]) for _ in range(30))
    open(os.path.join(out, "steps-%d" % n), "wb").write(head + picks)
PY
for f in "$out"/lookup_fuzzer/*; do
  { printf '\x01\x00'; tail -c +10 "$f"; } > "$out/index_entries_fuzzer/raw-$(basename "$f")"
done
dicts index_entries_fuzzer entries
dicts buffered_reader_fuzzer compressed vcf
dicts bgzf_reader_fuzzer compressed index
dicts lookup_fuzzer entries
dicts scan_fuzzer vcf
dicts query_fuzzer query vcf
dicts seek_fuzzer vcf query
dicts batches_fuzzer compressed
dicts fit_check_fuzzer fit vcf
echo "make-seeds: $(find "$out" -mindepth 2 -type f | wc -l) seeds in $out, a dictionary per target"
