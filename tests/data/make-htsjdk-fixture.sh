#!/usr/bin/env bash
# Makes htsjdk.vcf.gz and htsjdk.vcf.gz.tbi here: a small VCF (two chromosomes, SNVs, deletions
# and symbolic deletions with END) compressed and indexed on the fly by htsjdk's VCF writer, as
# Java pipelines write them. The tests use the two files as they are and need no Java; run this
# only to make them again (Debian: apt-get install libhtsjdk-java default-jdk-headless).
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/in.vcf" <<'PY'
import random, sys
random.seed(7)
rows = ["##fileformat=VCFv4.2", "##contig=<ID=chr1,length=10000000>",
        "##contig=<ID=chr2,length=10000000>",
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">",
        "##ALT=<ID=DEL,Description=\"Deletion\">",
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"]
for c in ("chr1", "chr2"):
    pos = 1
    for i in range(150):
        pos += random.randint(1, 40000)
        k = i % 10
        if k == 3:
            rows.append(f"{c}\t{pos}\trs{c}_{i}\tA{'C' * random.randint(5, 60)}\tA\t50\tPASS\t.")
        elif k == 7:
            rows.append(f"{c}\t{pos}\tsv{c}_{i}\tA\t<DEL>\t50\tPASS\tEND={pos + random.randint(1000, 300000)}")
        else:
            rows.append(f"{c}\t{pos}\trs{c}_{i}\tA\tG\t50\tPASS\t.")
open(sys.argv[1], "w").write("\n".join(rows) + "\n")
PY
javac -d "$work" -cp /usr/share/java/htsjdk.jar MakeHtsjdkTbi.java
java -cp "/usr/share/java/htsjdk.jar:$work" MakeHtsjdkTbi "$work/in.vcf" "$work/htsjdk.vcf.gz"
cp "$work/htsjdk.vcf.gz" "$work/htsjdk.vcf.gz.tbi" .
