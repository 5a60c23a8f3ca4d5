#!/usr/bin/env bash
# The main job on the bundled sample: installs what is missing, builds, then bgzips and indexes
# examples/sample.vcf and shows what every tool makes of it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh build
bash scripts/build.sh release build >/dev/null
bin=$PWD/build
work=$PWD/build/demo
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

# Position lookups need ascending positions: index one chromosome.
tabix -h sample.vcf.gz chr1 | bgzip > chr1.vcf.gz
show "$bin/posindex/posidx-make" chr1.vcf.gz chr1.idx
show "$bin/posindex/posidx-print" chr1.idx 2>&1
pos=$(zcat chr1.vcf.gz | awk -F'\t' '!/^#/ { n++ } n == 5 { print $2; exit }')
show "$bin/posindex/posidx-seek" chr1.vcf.gz chr1.idx "$pos"
echo
echo "Demo files are in $work"
