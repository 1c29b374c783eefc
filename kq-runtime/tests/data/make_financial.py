#!/usr/bin/env python3
"""Writes financial.csv, the spreadsheet oracle of the financial tests, with LibreOffice Calc.

Each case becomes a formula in a flat ODF sheet; Calc, headless, computes the sheet into a CSV.
Lines of financial.csv: <FUNCTION>,<arguments separated by blanks; an array as {a;b;c}>,<result>
(the result to Calc's 15 significant digits, or "error"). Installs Calc through scripts/deps.sh.
Run from anywhere: python3 kq-runtime/tests/data/make_financial.py
"""
import csv
import os
import pathlib
import subprocess
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[2]

CASES = [
    ("FV", [0.1, 2, -100, 0, 0]), ("FV", [0.05 / 12, 120, -200, -1000, 0]), ("FV", [0.05 / 12, 120, -200, -1000, 1]),
    ("FV", [0, 10, -100, -1000, 0]), ("FV", [0.08, 30, 0, -5000, 1]), ("FV", [-0.5, 3, 10, 100, 0]),
    ("FV", [0.015, 7.5, -40, 250, 1]),
    ("PV", [0.1, 2, -100, 0, 0]), ("PV", [0.07 / 12, 240, -850, 0, 0]), ("PV", [0.07 / 12, 240, -850, 10000, 1]),
    ("PV", [0, 12, -50, -100, 0]), ("PV", [0.03, 15, 0, 25000, 0]),
    ("PMT", [0.1, 2, 1000, 0, 0]), ("PMT", [0.06 / 12, 360, 200000, 0, 0]), ("PMT", [0.06 / 12, 360, 200000, 0, 1]),
    ("PMT", [0, 4, 100, 0, 0]), ("PMT", [0.05, 10, -1000, 5000, 1]), ("PMT", [0.004, 18, 2500, -300, 0]),
    ("NPER", [0.1, -576.1904761904762, 1000, 0, 0]), ("NPER", [0, -100, 1000, 0, 0]),
    ("NPER", [0.01, -100, 5000, 0, 1]), ("NPER", [0.05, -500, 2000, -1000, 0]), ("NPER", [0.012, 150, -4000, 1000, 1]),
    ("IPMT", [0.1, 1, 2, 1000, 0, 0]), ("IPMT", [0.1, 2, 2, 1000, 0, 0]), ("IPMT", [0.1, 1, 2, 1000, 0, 1]),
    ("IPMT", [0.1, 2, 2, 1000, 0, 1]), ("IPMT", [0.06 / 12, 10, 360, 200000, 0, 0]),
    ("IPMT", [0.06 / 12, 10, 360, 200000, 0, 1]), ("IPMT", [0.05, 3, 5, 1000, 500, 1]),
    ("IPMT", [0.05, 5, 5, -1000, 200, 0]), ("IPMT", [0.08, 4, 10, 5000, -1000, 1]),
    ("PPMT", [0.1, 1, 2, 1000, 0, 0]), ("PPMT", [0.1, 2, 2, 1000, 0, 0]), ("PPMT", [0.1, 1, 2, 1000, 0, 1]),
    ("PPMT", [0.1, 2, 2, 1000, 0, 1]), ("PPMT", [0.06 / 12, 10, 360, 200000, 0, 0]),
    ("PPMT", [0.06 / 12, 10, 360, 200000, 0, 1]), ("PPMT", [0.05, 3, 5, 1000, 500, 1]),
    ("PPMT", [0.05, 5, 5, -1000, 200, 0]), ("PPMT", [0.08, 4, 10, 5000, -1000, 1]),
    ("RATE", [2, -576.1904761904762, 1000, 0, 0, 0.1]), ("RATE", [2, -576.1904761904762, 1000, 0, 0, 0]),
    ("RATE", [10, -100, 800, 0, 0, 0]), ("RATE", [360, -1199.10, 200000, 0, 0, 0.01]),
    ("RATE", [48, -200, 8000, 0, 1, 0.1]), ("RATE", [5, 0, -1000, 1500, 0, 0.1]), ("RATE", [12, -50, 0, 700, 0, 0.02]),
    ("NPV", [0.1, [100, 100]]), ("NPV", [0.08, [-10000, 3000, 4200, 6800]]), ("NPV", [0.05, [1, 2, 3, 4, 5]]),
    ("NPV", [-0.5, [10, -20, 30]]),
    ("IRR", [[-100, 110], 0.1]), ("IRR", [[-100, 60, 60], 0]), ("IRR", [[-70000, 12000, 15000, 18000, 21000, 26000], 0.1]),
    ("IRR", [[-1000, 100, 100, 100, 1200], 0.05]), ("IRR", [[500, -300, -300], 0.1]),
    ("MIRR", [[-100, 50, 60], 0.1, 0.12]), ("MIRR", [[-120000, 39000, 30000, 21000, 37000, 46000], 0.1, 0.12]),
    ("MIRR", [[-100, 50, -20, 80], 0.08, 0.1]), ("MIRR", [[-5, 1, 1, 1, 1, 1, 1], 0.02, 0.03]),
    ("SLN", [1000, 100, 9]), ("SLN", [30000, 7500, 10]), ("SLN", [500, 800, 4]),
    ("SYD", [1000, 100, 9, 1]), ("SYD", [30000, 7500, 10, 10]), ("SYD", [30000, 7500, 10, 3]),
    ("DDB", [1000, 100, 5, 1]), ("DDB", [1000, 100, 5, 2]), ("DDB", [1000, 100, 5, 5]), ("DDB", [2400, 300, 120, 1]),
    ("DDB", [2400, 300, 10, 10]), ("DDB", [2400, 300, 10, 2]), ("DDB", [1000, 0, 3, 3]), ("DDB", [5000, 1000, 1.5, 1]),
    ("DDB", [10000, 500, 30, 17]),
]


def arg_text(a):
    if isinstance(a, list):
        return "{" + ";".join(repr(float(v)) for v in a) + "}"
    return repr(float(a))


def fods(cases):
    rows = []
    for name, args in cases:
        # Calc keeps 15 significant digits in every output; TEXT gives all of them, whatever the
        # result's own number format (IRR's is a percentage).
        formula = f"of:=TEXT({name}({';'.join(arg_text(a) for a in args)});&quot;0.00000000000000E+000&quot;)"
        rows.append(f'<table:table-row><table:table-cell table:formula="{formula}"/></table:table-row>')
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
            'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
            'xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" office:version="1.2" '
            'office:mimetype="application/vnd.oasis.opendocument.spreadsheet">'
            '<office:body><office:spreadsheet><table:table table:name="F">' + "".join(rows) +
            '</table:table></office:spreadsheet></office:body></office:document>\n')


def main():
    subprocess.run([str(ROOT / "scripts" / "deps.sh"), "libreoffice-calc"], check=True)
    with tempfile.TemporaryDirectory() as tmp:
        sheet = pathlib.Path(tmp) / "financial.fods"
        sheet.write_text(fods(CASES))
        # Comma-separated, UTF-8, values at full precision rather than as shown.
        subprocess.run(["soffice", f"-env:UserInstallation=file://{tmp}/profile", "--headless", "--convert-to",
                        'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false',
                        "--outdir", tmp, str(sheet)], check=True, stdout=subprocess.DEVNULL)
        results = [row[0] if row else "" for row in csv.reader(open(pathlib.Path(tmp) / "financial.csv"))]
    assert len(results) == len(CASES), (len(results), len(CASES))
    with open(HERE / "financial.csv", "w") as out:
        for (name, args), result in zip(CASES, results):
            try:
                value = repr(float(result))
            except ValueError:
                value = "error"
            out.write(f"{name},{' '.join(arg_text(a) for a in args)},{value}\n")


if __name__ == "__main__":
    main()
