"""Checks every export of a finished run with independent readers.

Usage: export_oracle.py EXPORT_DIR

CSV files are read with the csv module (every row as wide as the header), JSON files with the
json module, HTML pages with html5lib in strict mode (any parse error fails), and every PDF with
`qpdf --check`, `pdffonts` (only the three standard Helvetica faces, WinAnsi, not embedded) and
`pdfinfo` (A4 pages). Prints one line per problem, then "checked N files".
"""
import csv
import json
import os
import subprocess
import sys

import html5lib

HELVETICA = {"Helvetica", "Helvetica-Bold", "Helvetica-Oblique"}


def check_pdf(path, problems):
    if subprocess.run(["qpdf", "--check", path], capture_output=True).returncode != 0:
        problems.append(f"{path}: qpdf --check failed")
    fonts = subprocess.run(["pdffonts", path], capture_output=True, text=True).stdout.splitlines()[2:]
    for line in fonts:
        parts = line.split()
        if parts[0] not in HELVETICA or "WinAnsi" not in line or " no " not in f" {line} ":
            problems.append(f"{path}: unexpected font line {line!r}")
    info = subprocess.run(["pdfinfo", path], capture_output=True, text=True).stdout
    if "595.28 x 841.89 pts (A4)" not in info:
        problems.append(f"{path}: not A4")


def main():
    root = sys.argv[1]
    problems = []
    count = 0
    for folder, _, names in os.walk(root):
        if os.path.basename(folder).endswith("-attachments"):
            continue  # decoded attachments are the users' own files
        for name in names:
            path = os.path.join(folder, name)
            count += 1
            try:
                if name.endswith(".csv"):
                    with open(path, newline="", encoding="utf-8") as f:
                        rows = list(csv.reader(f))
                    if rows and any(len(r) != len(rows[0]) for r in rows):
                        problems.append(f"{path}: ragged CSV")
                elif name.endswith(".json"):
                    with open(path, encoding="utf-8") as f:
                        json.load(f)
                elif name.endswith(".html"):
                    with open(path, "rb") as f:
                        html5lib.HTMLParser(strict=True).parse(f.read())
                elif name.endswith(".pdf"):
                    check_pdf(path, problems)
            except Exception as error:  # one line per problem, whatever the reader says
                problems.append(f"{path}: {type(error).__name__}: {error}")
    for problem in problems:
        print(problem)
    print(f"checked {count} files")


main()
