#!/usr/bin/env bash
# The main job on the bundled sample: installs what is missing, builds the six tools (and no
# test program, so that a first run is quick) in build-demo/, then bgzips and indexes
# examples/sample.vcf and shows what every tool makes of it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh build
bin=$PWD/build-demo
cmake -S . -B "$bin" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBGZFTOOLS_BUILD_TESTS=OFF >/dev/null
cmake --build "$bin" -j "$(nproc)" \
  --target csi2-dump csi1-dump tbi-dump posidx-make posidx-seek posidx-print >/dev/null
work=$bin/demo
rm -rf "$work" && mkdir -p "$work"
cp examples/sample.vcf "$work/"
cd "$work"

bgzip -f sample.vcf                       # sample.vcf.gz
tabix -f -p vcf sample.vcf.gz             # sample.vcf.gz.tbi
tabix -f -C -p vcf sample.vcf.gz          # sample.vcf.gz.csi (CSI version 1)

show() {
  echo
  echo "\$ $*"
  "$@"
}

show "$bin/inspect/tbi-dump" sample.vcf.gz.tbi
show "$bin/inspect/csi1-dump" sample.vcf.gz.csi

# The picture of an index (examples/sample.svg). The sample fits in one BGZF block, where every
# query reads the same: compressed in blocks of 128 bytes, its records lie in many blocks, as a
# genome's do in blocks of 64 KiB.
python3 - sample.vcf.gz sample.blocks.vcf.gz 128 <<'PY'
import gzip, struct, sys, zlib
def block(data):  # one BGZF block: a gzip member with its size in the BC extra field
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = c.compress(data) + c.flush()
    head = b"\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0" + struct.pack("<H", len(body) + 25)
    return head + body + struct.pack("<II", zlib.crc32(data), len(data))
data = gzip.open(sys.argv[1]).read()
n = int(sys.argv[3])
with open(sys.argv[2], "wb") as out:
    for at in range(0, len(data), n):
        out.write(block(data[at:at + n]))
    out.write(block(b""))  # the end-of-file block
PY
tabix -f -p vcf sample.blocks.vcf.gz
show "$bin/inspect/tbi-dump" --plot sample.svg --ref chr1 sample.blocks.vcf.gz.tbi

# The position index of the whole file, with the chromosome record beside it.
show "$bin/posindex/posidx-make" sample.vcf.gz sample.idx
show "$bin/posindex/posidx-print" -o - sample.idx
show cat sample.idx.chrom
show "$bin/posindex/posidx-make" --check sample.vcf.gz sample.idx
# One record by chromosome and position, then whole records of a range and of a regions file.
query=$(zcat sample.vcf.gz | awk -F'\t' '!/^#/ { n++ } n == 5 { print $1 ":" $2; exit }')
show "$bin/posindex/posidx-seek" sample.vcf.gz sample.idx "$query"
show "$bin/posindex/posidx-seek" -r sample.vcf.gz sample.idx chr2:1-100000
printf 'chrX\t1\t100000\nchr1\t35300\n' > regions.tsv
show "$bin/posindex/posidx-seek" -r -R regions.tsv sample.vcf.gz sample.idx
echo
echo "Demo files are in $work"
