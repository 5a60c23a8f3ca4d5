#!/usr/bin/env bash
# pip install of the Python module from a copy of the sources, offline (--no-build-isolation
# --no-index: the build dependencies are Debian's), into a new virtual environment; then a
# lookup through the installed module, from outside the source tree.
# Usage: pip_install.sh SOURCE SCRATCH PYTHON
set -euo pipefail
if [[ $# -ne 3 ]]; then
  echo "usage: $0 SOURCE SCRATCH PYTHON" >&2
  exit 1
fi
source=$1
scratch=$2
python=$3
rm -rf "$scratch"
mkdir -p "$scratch/src"
# The files of the project as a clone has them: no build folders, no earlier results.
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$source" ls-files -z --cached --others --exclude-standard |
    (cd "$source" && xargs -0 cp --parents -t "$scratch/src" 2>/dev/null || true)
else
  tar -C "$source" --exclude='./build*' -cf - . | tar -C "$scratch/src" -xf -
fi
[[ -f $scratch/src/pyproject.toml ]] || { echo "pip_install.sh: sources not copied" >&2; exit 1; }

# Debian's build dependencies (setuptools, wheel) come from the system's site-packages.
"$python" -m venv --system-site-packages "$scratch/venv"
"$scratch/venv/bin/pip" install --no-build-isolation --no-index --no-deps -q "$scratch/src" \
  >"$scratch/pip.log" 2>&1 || { tail -n 40 "$scratch/pip.log" >&2; exit 1; }

mkdir -p "$scratch/run"
cd "$scratch/run"
bgzip -c "$source/examples/sample.vcf" >sample.vcf.gz
"$scratch/venv/bin/python" - <<'PY'
import os, bgzftools
venv = os.path.realpath(os.path.join(os.getcwd(), "..", "venv"))
where = os.path.realpath(bgzftools.__file__)
assert where.startswith(venv + os.sep), f"imported from {where}, not from {venv}"
index = bgzftools.build("sample.vcf.gz")
assert index == "sample.idx" and os.path.exists("sample.idx.chrom"), index
got = bgzftools.PositionIndex("sample.vcf.gz").fetch("chr1", 77709)
assert got == ["chr1\t77709\trs7032986\tA\tT\t38\tPASS\tDP=286;AF=0.118\tGT\t0/0\t0/1"], got
# pip's record of the package and the module's own version are the project's.
from importlib.metadata import version
assert version("bgzftools") == bgzftools.__version__, (version("bgzftools"), bgzftools.__version__)
print("pip install: bgzftools", bgzftools.__version__, "from", where)
PY
