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
