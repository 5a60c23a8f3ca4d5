"""The report, summary and verdict rules of the index workflow (run by Snakemake's script:
directive, which provides the `snakemake` object).

report   REL.report.tsv: "key<TAB>value[<TAB>message]" lines; status is PASS when every check
         that ran passed and the VCF has a .tbi or .csi index
summary  summary.tsv: one row per VCF (vcf, status, posidx_check, tbi_check, csi_check, report)
verdict  passed.txt when every VCF passed; otherwise names the failures and exits with status 1
"""
import os
import secrets
import sys

COLUMNS = ("vcf", "status", "posidx_check", "tbi_check", "csi_check", "report")


def publish(path, text):
    """Writes text to path through a new file beside it (created with the umask's mode),
    renamed over path once complete: a job that ends early leaves no partial path."""
    while True:
        tmp = f"{path}.{secrets.token_hex(3)}"
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            break
        except FileExistsError:
            continue
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def read_check(path):
    """(exit status, what the tool printed) of a file written by record_check."""
    with open(path) as f:
        lines = f.read().splitlines()
    if not lines or not lines[-1].startswith("exit "):
        sys.exit(f"{path}: not a finished check")
    return int(lines[-1][len("exit "):]), [line for line in lines[:-1] if line.strip()]


def one_field(text):
    """Text that fits one field of a tab-separated line."""
    return " ".join(text.split()) or "-"


def report(sm):
    rel_idx = sm.params.idx
    indexes = sm.params.indexes
    lines = [("vcf", sm.params.vcf)]
    verdicts = []
    for name, subject in [("posidx", rel_idx)] + list(indexes.items()):
        lines.append((name, subject or "-"))
        key = name + "_check"
        if name not in sm.input.keys():
            lines.append((key, "absent"))
            continue
        status, said = read_check(getattr(sm.input, name))
        verdict = "PASS" if status == 0 else "FAIL"
        verdicts.append(verdict)
        lines.append((key, verdict, one_field(" / ".join(said))))
    if not any(indexes.values()):
        # A VCF without an index cannot be read by region: a data problem as well.
        lines.append(("index_check", "FAIL", "no .tbi or .csi index beside the VCF"))
        verdicts.append("FAIL")
    lines.insert(1, ("status", "PASS" if all(v == "PASS" for v in verdicts) else "FAIL"))
    publish(sm.output[0], "".join("\t".join(line) + "\n" for line in lines))


def summary(sm):
    rows = ["\t".join(COLUMNS)]
    for path in sm.input:
        fields = {"report": path}
        with open(path) as f:
            for line in f:
                key, value = (line.rstrip("\n").split("\t") + [""])[:2]
                fields.setdefault(key, value)
        rows.append("\t".join(fields.get(column, "-") for column in COLUMNS))
    publish(sm.output[0], "\n".join(rows) + "\n")


def verdict(sm):
    with open(sm.input[0]) as f:
        header, *rows = [line.rstrip("\n").split("\t") for line in f]
    at = {column: i for i, column in enumerate(header)}
    failed = [row for row in rows if row[at["status"]] != "PASS"]
    if failed:
        for row in failed:
            print(f"FAIL: {row[at['vcf']]} (see {row[at['report']]})", file=sys.stderr)
        print(f"{len(failed)} of {len(rows)} VCFs failed a check: see {sm.input[0]}",
              file=sys.stderr)
        sys.exit(1)
    publish(sm.output[0], f"{len(rows)} VCFs passed\n")


{"report": report, "summary": summary, "verdict": verdict}[snakemake.rule](snakemake)  # noqa: F821
