#!/usr/bin/env python3
"""Checks the libraries a program names first for the dynamic loader (cmake/LoaderOrder.cmake).

Usage: check_loader_order.py [--symbols-only] PROGRAM LIBRARY...   (a file, or a soname the program loads)

A library moved to the front of the loader's search list must not change what any symbol resolves
to: it may define no dynamic symbol (name and version) that another library the program loads
defines too, or its definition would now win over the one that used to. Without --symbols-only,
the program's first dependencies must also be these libraries, in this order.

Exit status 0 when all holds; 1 with one line per finding otherwise; 2 on a usage error.
"""

import os
import re
import subprocess
import sys


def needed(path):
    """The program's DT_NEEDED entries, in order."""
    out = subprocess.run(["readelf", "-dW", path], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def closure(path):
    """Soname -> file of every library the program loads."""
    out = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\S+) => (/\S+)", line)
        if m:
            found[m.group(1)] = m.group(2)
    return found


def defined(path):
    """The dynamic symbols a library defines, each with its version."""
    out = subprocess.run(
        ["nm", "-D", "--defined-only", "--with-symbol-versions", path], capture_output=True, text=True, check=True
    ).stdout
    symbols = set()
    for line in out.splitlines():
        fields = line.split()
        # Absolute entries name the library's version nodes, not definitions.
        if len(fields) >= 3 and fields[-2] != "A":
            # "name@@V" is the default version of name@V: the same definition for the loader.
            symbols.add(fields[-1].replace("@@", "@"))
    return symbols


def main(argv):
    args = argv[1:]
    symbols_only = "--symbols-only" in args
    args = [a for a in args if a != "--symbols-only"]
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    program, first = args[0], args[1:]
    findings = []
    loaded = closure(program)
    # A bare soname stands for the file the program loads under that name.
    first = [lib if "/" in lib else loaded.get(lib, lib) for lib in first]
    first_names = [os.path.basename(lib) for lib in first]
    if not symbols_only:
        head = needed(program)[: len(first)]
        if head != first_names:
            findings.append(f"{program}: first dependencies are {head}, expected {first_names}")
    others = {}
    for soname, path in loaded.items():
        if soname not in first_names and os.path.realpath(path) not in {os.path.realpath(f) for f in first}:
            others[soname] = defined(path)
    for lib in first:
        if os.path.basename(lib) not in loaded:
            findings.append(f"{lib}: not among the libraries {program} loads")
            continue
        mine = defined(lib)
        for soname, theirs in sorted(others.items()):
            shared = sorted(mine & theirs)
            if shared:
                findings.append(f"{lib}: defines {len(shared)} symbol(s) {soname} defines too, e.g. {shared[0]}")
    for finding in findings:
        print(finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
