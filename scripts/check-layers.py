#!/usr/bin/env python3
"""Checks that every layer includes only from itself and from the layers below it."""

import re
import sys
from pathlib import Path

# Lowest first. The folders of one row may include each other.
LAYERS = [
    ["platform"],
    ["common", "algorithm", "memory"],
    ["freezer"],
    ["target"],
    ["qir"],
    ["dla"],
    ["runtime"],
    ["compiler"],
    ["interpreter"],
    ["backends", "platforms"],
    ["proprietary"],
    ["adapter", "Qavren.h"],
]
RANKS = {folder: rank for rank, row in enumerate(LAYERS) for folder in row}

# The stand-ins share with the library only the headers that declare the boundary.
HOST_MAY_INCLUDE = {"host", "platform"}

ROOT = Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'\s*#\s*include\s*(?:"([^"]+)"|<(qavren/[^>]+)>)')


def folder_of(path):
    """The layer's folder that a path, from the root or as written in an include, belongs to."""
    return re.sub(r"^(include/)?qavren/", "", path).split("/")[0]


def may_include(folder, included):
    if folder == "host":
        return included in HOST_MAY_INCLUDE or included not in RANKS
    if included in ("host", "tests", ".."):
        return False
    return RANKS.get(included, 0) <= RANKS[folder]


def violations(path):
    name = path.relative_to(ROOT).as_posix()
    folder = folder_of(name)
    if folder != "host" and folder not in RANKS:
        yield f"{name}: {folder} is no layer"
        return

    for number, line in enumerate(path.read_text().splitlines(), start=1):
        match = INCLUDE.match(line)
        included = match and (match[1] or match[2])
        if included and not may_include(folder, folder_of(included)):
            yield f"{name}:{number}: {folder} may not include {included}"


def main():
    sources = sorted(
        path
        for folder in ["include", "host", *RANKS]
        for path in (ROOT / folder).rglob("*")
        if path.suffix in (".h", ".cpp", ".def")
    )
    found = [violation for path in sources for violation in violations(path)]
    for violation in found:
        print(violation, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
