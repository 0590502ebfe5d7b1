#!/usr/bin/env python3
"""Checks that src/ is a stack: a file includes only headers of its own layer or of layers below.

Usage: check_includes.py [SRC_DIR]   (default: the src/ folder next to tools/)

Each file of src/ belongs to the first layer whose patterns match its path (relative to src/).
A file that matches no layer is an error too: place a new module in the list below. Within one
layer the modules may include each other's headers (the command modules call one another, as
settings and audio do); across layers an include may only go down.
"""

import fnmatch
import pathlib
import re
import sys

# Bottom first.
LAYERS = [
    ("utils", ["utils/*"]),
    ("state machine", ["state_machine.*"]),
    ("audio", ["audio/*"]),
    ("shared state", ["state/*"]),
    ("services", ["services/*", "services/*/*"]),
    ("command rows", ["commands/args.*", "commands/command.*"]),
    ("shell modules", ["commands/*", "window_manager.*"]),
    ("command table", ["commands/table.*"]),
    ("application", ["lib/*"]),
    ("process entry", ["main.cpp"]),
]
# The command table gathers every command module, so it sits above them although it shares
# their folder: list it before the folder's catch-all when looking a file up.
LOOKUP_ORDER = sorted(range(len(LAYERS)), key=lambda i: 0 if LAYERS[i][0] == "command table" else 1)

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def layer_of(relative: str):
    for index in LOOKUP_ORDER:
        if any(fnmatch.fnmatchcase(relative, pattern) for pattern in LAYERS[index][1]):
            return index
    return None


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src")
    files = sorted(p for p in src.rglob("*") if p.suffix in (".hpp", ".cpp"))
    problems = []
    for path in files:
        relative = path.relative_to(src).as_posix()
        own = layer_of(relative)
        if own is None:
            problems.append(f"{relative}: in no layer of tools/check_includes.py")
            continue
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if not (src / included).is_file():
                continue  # framework/, config/, assets/ and the generated headers lie below src/
            target = layer_of(included)
            if target is not None and target > own:
                problems.append(
                    f"{relative} ({LAYERS[own][0]}) includes {included} ({LAYERS[target][0]}), a layer above it")
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"{len(files)} files of {src} include only downward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
