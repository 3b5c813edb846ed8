#!/usr/bin/python3
"""Independent reading of real templates with cabextract, for the template reader's test.

For each template named on the command line it unpacks the cabinet with cabextract into a
temporary folder and prints
    FILE
    NAME <hex>|-        the name attribute of the manifest's first xDocumentClass element, raw
    VERSION <hex>|-     its solutionVersion attribute (not productVersion), raw
    VIEW <hex name>     every member ending ".xsl" (any case), sorted
    SAMPLE <hex name>|- the member read as the sample record: sampledata.xml, else template.xml
    SOLUTION <hex>|-    the name in the sample's mso-infoPathSolution instruction before its root
    END
or FILE / ERROR <hex message> / END when cabextract fails. Texts are UTF-8, hex-encoded.
"""
import os
import re
import subprocess
import sys
import tempfile


def out(key, value):
    if value is None:
        print(key, "-")
    else:
        print(key, value.encode("utf-8").hex() if value else "")


def members(folder):
    names = []
    for root, _, files in os.walk(folder):
        for f in files:
            names.append(os.path.relpath(os.path.join(root, f), folder))
    return names


def attributes_of(tag):
    found = {}
    for key, value in re.findall(r'([^\s=]+)\s*=\s*"([^"]*)"', tag):
        found.setdefault(key, value)  # a repeated qualified name keeps the first
    result = {}
    for key, value in found.items():
        result[key.rsplit(":", 1)[-1]] = value
    return result


def main():
    for path in sys.argv[1:]:
        print("FILE")
        with tempfile.TemporaryDirectory() as folder:
            run = subprocess.run(["cabextract", "-q", "-d", folder, path], capture_output=True)
            if run.returncode != 0:
                out("ERROR", run.stderr.decode("utf-8", "replace"))
                print("END")
                continue
            names = members(folder)
            by_base = {}
            for n in names:
                by_base.setdefault(os.path.basename(n).lower(), n)
            name = version = None
            if "manifest.xsf" in by_base:
                with open(os.path.join(folder, by_base["manifest.xsf"]), "rb") as f:
                    text = f.read().decode("utf-8", "replace")
                m = re.search(r"<(?:[^\s:>]+:)?xDocumentClass(\s[^>]*)?/?>", text)
                if m:
                    attrs = attributes_of(m.group(1) or "")
                    name = attrs.get("name")
                    version = attrs.get("solutionVersion")
            out("NAME", name)
            out("VERSION", version)
            for n in sorted(n for n in names if n.lower().endswith(".xsl")):
                out("VIEW", n)
            sample = by_base.get("sampledata.xml") or by_base.get("template.xml")
            out("SAMPLE", sample)
            solution = None
            if sample:
                with open(os.path.join(folder, sample), "rb") as f:
                    text = f.read().decode("utf-8", "replace")
                root = re.search(r"<[^?!]", text)
                head = text[: root.start()] if root else text
                pi = re.search(r"<\?\s*mso-infoPathSolution(.*?)\?>", head, re.S)
                if pi:
                    value = re.search(r'name="([^"]*)"', pi.group(1))
                    solution = value.group(1) if value else None
            out("SOLUTION", solution)
        print("END")


main()
