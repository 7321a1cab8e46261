#!/usr/bin/env python3
"""Checks the layer order of the library: every folder includes only from itself and from the
layers below it, and with --objects, no object of a lower layer references a symbol that a higher
one defines.

    scripts/check-layers.py [--objects build/release]
"""

import argparse
import re
import subprocess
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

# The rooms of the hardware side, below proprietary/: one chain per hardware family, lowest first,
# and the rooms of one row may include each other. A room includes nothing of another chain.
# Files directly in proprietary/ (the hooks) may include every room.
HARDWARE_CHAINS = {
    # The GPU's target and device share the libraries that they load.
    "gpu": [["gpu/target", "gpu/device"]],
    "krix": [
        # The command, the weights' layouts, and the requantisation arithmetic that the
        # command's verifier and the encoders share.
        ["krix/command", "krix/weights", "krix/arith"],
        # The command-info model.
        ["krix/info"],
        ["krix/tiling", "krix/onchip"],
        ["krix/codegen"],
        ["krix/target", "krix/legalize"],
        # The KRIX devices, and the RizizE device side beside them.
        ["krix/device", "zovsys"],
        # The graph optimizer asks the tilers whether a layer fits on chip, the target's fusion
        # rules how far a command reaches, and its lowering which operands carry data.
        ["optimizer"],
    ],
}
HOOKS = ""
ROOMS = {
    room: (chain, rank)
    for chain, rows in HARDWARE_CHAINS.items()
    for rank, row in enumerate(rows)
    for room in row
}

# Folders beside the library that hold no part of it.
NOT_LAYERS = {"build", "cmake", "docs", "scripts", "tests"}

# The stand-ins share with the library only the headers that declare the boundary.
HOST_MAY_INCLUDE = {"host", "platform"}

# Users of the whole library, which may also take the examples' models and the tests' helpers.
USERS = {"bench", "fuzz", "examples"}
USERS_MAY_INCLUDE = set(RANKS) | USERS | {"tests"}

# References from a lower layer to a symbol of a higher one that the layering means: the
# fixed-name hooks through which the hardware side adds passes to the pipelines, and the
# registration calls of the targets and devices (compiler::Initialize and the device registry
# hold the one list of them).
ALLOWED_LINKS = {
    "qavren::compiler::RegisterProprietaryProloguePasses",
    "qavren::compiler::RegisterProprietaryCompilerPasses",
    "qavren::compiler::RegisterProprietaryGlobalOptimizationPasses",
    "qavren::compiler::RegisterProprietaryCompiledResultPasses",
    "qavren::compiler::RegisterProprietaryCompiledNetworkPasses",
    "qavren::RegisterProprietaryRuntimePasses",
    "qavren::krix::V1_X::RegisterGraphOptimizerPasses",
    "qavren::compiler::InitializeQVMTarget",
    "qavren::compiler::InitializeGPUTarget",
    "qavren::compiler::InitializeKRIX_2_1Target",
    "qavren::platforms::InitializeQVMDevice",
    "qavren::platforms::InitializeGPUDevice",
    "qavren::platforms::InitializeZOVSYS_1_0Device",
    "qavren::platforms::InitializeKRIX_2_1Device",
}

ROOT = Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'\s*#\s*include\s*(?:"([^"]+)"|<(qavren/[^>]+)>)')
HARDWARE = re.compile(r"^(?:proprietary/)?(?:include/)?(?:qavren/)?proprietary/(.*)$")


def room_of(folders):
    """The room of the hardware side that a file in these folders below proprietary/ lies in."""
    if not folders:
        return HOOKS
    for depth in (2, 1):
        room = "/".join(folders[:depth])
        if room in ROOMS:
            return room
    return None


class Unit:
    """Where a file or an included header belongs: a layer, and for the hardware side a room."""

    def __init__(self, path):
        hardware = HARDWARE.match(path)
        self.room = None
        if hardware:
            self.folder = "proprietary"
            folders = hardware[1].split("/")[:-1]
            self.room = room_of(folders)
            self.label = "/".join(["proprietary", *folders[:2]])
        else:
            self.folder = re.sub(r"^(include/)?qavren/", "", path).split("/")[0]
            self.label = self.folder

    def known(self):
        if self.folder == "proprietary":
            return self.room is not None
        return self.folder in RANKS or self.folder in USERS or self.folder in ("host", "tests")

    def __str__(self):
        return f"proprietary/{self.room}" if self.room else self.label


def may_use(user, used):
    """Whether `user` may include or reference `used`."""
    if user.folder == "host":
        return used.folder in HOST_MAY_INCLUDE
    if user.folder in USERS:
        return used.folder in USERS_MAY_INCLUDE
    if used.folder not in RANKS:
        return False
    if user.folder == "proprietary" and used.folder == "proprietary":
        return may_use_room(user.room, used.room)
    return RANKS[used.folder] <= RANKS[user.folder]


def may_use_room(user, used):
    if user == HOOKS:
        return True
    if used == HOOKS:
        return False
    user_chain, user_rank = ROOMS[user]
    used_chain, used_rank = ROOMS[used]
    return user_chain == used_chain and used_rank <= user_rank


def include_violations(path):
    name = path.relative_to(ROOT).as_posix()
    unit = Unit(name)
    if not unit.known():
        yield f"{name}: {unit} is no layer"
        return

    for number, line in enumerate(path.read_text().splitlines(), start=1):
        match = INCLUDE.match(line)
        included = match and (match[1] or match[2])
        if not included:
            continue
        if "/" not in included and (path.parent / included).exists():
            continue
        used = Unit(included)
        if not used.known():
            yield f"{name}:{number}: {included} lies in no layer"
        elif not may_use(unit, used):
            yield f"{name}:{number}: {unit} may not include {included}"


def check_includes():
    folders = [
        path
        for path in ROOT.iterdir()
        if path.is_dir() and path.name not in NOT_LAYERS and not path.name.startswith(".")
    ]
    sources = sorted(
        path
        for folder in folders
        for path in folder.rglob("*")
        if path.suffix in (".h", ".c", ".cpp", ".def")
    )
    return [violation for path in sources for violation in include_violations(path)]


def library_objects(build):
    """The objects of the layers' object libraries, by source path, for sources that still exist."""
    objects = {}
    for directory in sorted((build / "CMakeFiles").glob("qavren_*.dir")):
        for obj in sorted(directory.rglob("*.o")):
            source = obj.relative_to(directory).with_suffix("").as_posix()
            if (ROOT / source).exists():
                objects[source] = obj
    return objects


def symbols(objects):
    """By object, the strong symbols that it defines and those that it references, demangled."""
    listing = subprocess.run(
        ["nm", "--demangle", "--no-sort", "--print-file-name", *objects],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    defined = {obj: set() for obj in objects}
    referenced = {obj: set() for obj in objects}
    for line in listing.splitlines():
        obj, _, entry = line.partition(".o:")
        fields = entry[17:].split(maxsplit=1)
        if len(fields) < 2:
            continue
        kind, name = fields
        if kind == "U":
            referenced[Path(obj + ".o")].add(name)
        elif kind in "TDBR":
            defined[Path(obj + ".o")].add(name)
    return defined, referenced


def check_links(build):
    objects = library_objects(build)
    if not objects:
        return [f"{build}: no objects of the library to check the links of; `make build` first"]
    stale = [
        source
        for source, obj in objects.items()
        if obj.stat().st_mtime < (ROOT / source).stat().st_mtime
    ]
    if stale:
        return [f"{build}: objects older than their sources ({', '.join(stale)}); build first"]

    defined, referenced = symbols(list(objects.values()))
    definer = {name: source for source, obj in objects.items() for name in defined[obj]}
    references = {source: referenced[obj] for source, obj in objects.items()}

    found = []
    for source, referenced in references.items():
        user = Unit(source)
        for name in sorted(referenced):
            if name not in definer or name.split("(")[0] in ALLOWED_LINKS:
                continue
            if not may_use(user, Unit(definer[name])):
                found.append(f"{source}: {user} references {name} of {definer[name]}")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objects", type=Path, help="a build folder whose objects to check")
    arguments = parser.parse_args()

    found = check_includes()
    if arguments.objects is not None:
        found += check_links(arguments.objects.resolve())
    for violation in found:
        print(violation, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
