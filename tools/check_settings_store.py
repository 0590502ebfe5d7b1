#!/usr/bin/env python3
"""Checks that no file of a source tree reads or writes a key of the "settings" store by hand: the
store is reached only through the settings module (vocabulary/settings.hpp and .cpp), whose field
list reads and writes every key by its field's rule.

Usage: check_settings_store.py [TREE]   (default: the src/ folder next to tools/)

Outside the module a file may not name the store (its name constant, or the text "settings"
given to an open of the store service) or the module's key constants, nor give one of the field
list's keys, written as a text, to a store's get, set or remove. The keys are read from the
module's own list.
"""

import pathlib
import re
import sys

MODULE = ("vocabulary/settings.hpp", "vocabulary/settings.cpp")
KEY = re.compile(r'constexpr\s+char\s+k\w+\[\]\s*=\s*"([^"]+)"')
STORE_NAME = re.compile(r"settings::(?:kStoreName|keys)\b|\.open\(\s*(?:std::string\(\s*)?\"settings\"")
KEY_CALL = re.compile(r'\b(?:get|set|remove)\(\s*(?:std::string\(\s*)?"([^"]+)"')


def keys_of(root: pathlib.Path):
    found = set()
    for name in MODULE:
        if not (root / name).is_file():
            continue
        block = re.search(r"namespace keys \{(.*?)\}", (root / name).read_text(encoding="utf-8"), re.DOTALL)
        if block:
            found |= set(KEY.findall(block.group(1)))
    return found


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src")
    keys = keys_of(root)
    if not keys:
        print(f"{root}: no key list (namespace keys) in {' or '.join(MODULE)}")
        return 1
    problems = []
    files = sorted(p for p in root.rglob("*") if p.suffix in (".hpp", ".cpp"))
    for path in files:
        relative = path.relative_to(root).as_posix()
        if relative in MODULE:
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
            if STORE_NAME.search(line):
                problems.append(f"{relative}:{number}: reaches the settings store outside {MODULE[0]}")
            for key in KEY_CALL.findall(line):
                if key in keys:
                    problems.append(f'{relative}:{number}: reads or writes the settings key "{key}" by hand')
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"{len(files)} files of {root} reach the settings store ({len(keys)} keys) only through {MODULE[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
