#!/usr/bin/python3
"""Independent flattening of form-data XML with xml.etree, for the differential test.

For each file named on the command line it prints
    FILE
    NAME <hex>|-        solution name from the first mso-infoPathSolution instruction before the root
    VERSION <hex>|-     its solutionVersion
    LEAF <hex path> <hex value>   element leaves in document order, then attribute leaves
    END
or FILE / ERROR <hex message> / END when xml.etree cannot parse it. Texts are UTF-8, hex-encoded.
"""
import re
import sys
import xml.etree.ElementTree as ET

sys.setrecursionlimit(20000)

# Unicode White_Space, which is what the engine trims (str.strip() knows another set).
WHITE = "".join(map(chr, [0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                          0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))
XSI = "{http://www.w3.org/2001/XMLSchema-instance}"


def local(name):
    return name.split("}", 1)[1] if name.startswith("{") else name


def blank(text):
    return text is None or all(ch in WHITE for ch in text)


def flatten(root):
    attributes = []

    def visit(element, path):
        for key, value in element.attrib.items():
            if key.startswith(XSI):
                continue
            attributes.append((path + "@" + local(key), value))
        children = list(element)
        if not children:
            return [(path, (element.text or "").strip(WHITE))]
        counts = {}
        leaves = []
        for child in children:
            name = local(child.tag)
            counts[name] = counts.get(name, 0) + 1
            segment = name if counts[name] == 1 else "%s[%d]" % (name, counts[name])
            leaves += visit(child, path + "." + segment)
        own = [element.text] + [child.tail for child in children]
        if any(not blank(text) for text in own):
            return [(path, "".join(element.itertext()).strip(WHITE))]
        return leaves

    leaves = visit(root, local(root.tag))
    return leaves + attributes


def solution(raw):
    text = raw.decode("utf-8", "replace")
    first_element = re.search(r"<[^?!/]", text)
    head = text[: first_element.start()] if first_element else text
    for match in re.finditer(r"<\?(.*?)\?>", head, re.S):
        content = match.group(1)
        if content.lstrip(WHITE).startswith("mso-infoPathSolution"):
            def value(name):
                found = re.search(re.escape(name) + r'="([^"]*)"', content)
                return found.group(1) if found else None
            return value("name"), value("solutionVersion")
    return None, None


def hexed(text):
    return "-" if text is None else (text.encode("utf-8").hex() or "=")


def main():
    out = sys.stdout
    for path in sys.argv[1:]:
        out.write("FILE\n")
        with open(path, "rb") as f:
            raw = f.read()
        try:
            root = ET.fromstring(raw)
        except ET.ParseError as error:
            out.write("ERROR %s\nEND\n" % hexed(str(error)))
            continue
        name, version = solution(raw)
        out.write("NAME %s\nVERSION %s\n" % (hexed(name), hexed(version)))
        for leaf_path, leaf_value in flatten(root):
            out.write("LEAF %s %s\n" % (hexed(leaf_path), hexed(leaf_value)))
        out.write("END\n")


main()
