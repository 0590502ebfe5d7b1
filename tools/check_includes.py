#!/usr/bin/env python3
"""Checks that src/ is a stack of modules: no include runs up a layer, and no modules include each
other in a circle.

Usage: check_includes.py [SRC_DIR]   (default: the src/ folder next to tools/)

A module is a header and its source (commands/settings.hpp and commands/settings.cpp are the
module commands/settings); it depends on every module whose header one of its files includes.
Each file of src/ belongs to the first layer whose patterns match its path (relative to src/). A
file that matches no layer is an error too: place a new module in the list below. Across layers an
include may only go down. Within one layer the modules may include each other's headers, but the
modules never form a cycle, also not inside a layer: a cycle means none of them can be read,
built or tested without all the others.
"""

import fnmatch
import pathlib
import re
import sys

# Bottom first.
LAYERS = [
    ("utils", ["utils/*"]),
    ("state machine", ["state_machine.*"]),
    # The recording engine: it knows nothing of the application, and the vocabulary's recorder
    # state holds one.
    ("audio", ["audio/*"]),
    ("vocabulary", ["vocabulary/*"]),
    ("shared state", ["state/*"]),
    ("services", ["services/*", "services/*/*"]),
    ("shell modules", ["commands/*", "window_manager.*"]),
    ("command table", ["commands/table.*"]),
    ("application", ["lib/*"]),
    ("process entry", ["main.cpp"]),
]
# The command table gathers every command module, so it sits above them although it shares their
# folder: list it before the folder's catch-all when looking a file up.
LOOKUP_ORDER = sorted(range(len(LAYERS)), key=lambda i: 0 if LAYERS[i][0] == "command table" else 1)

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def layer_of(relative: str):
    for index in LOOKUP_ORDER:
        if any(fnmatch.fnmatchcase(relative, pattern) for pattern in LAYERS[index][1]):
            return index
    return None


def module_of(relative: str) -> str:
    return relative.rsplit(".", 1)[0]


def cycles(graph):
    """The strongly connected components of more than one module, each as one cycle through it."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []

    def visit(start):
        # Tarjan's algorithm without recursion: (module, iterator over its successors).
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        work = [(start, iter(sorted(graph[start])))]
        while work:
            module, successors = work[-1]
            advanced = False
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = len(index)
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(graph[successor]))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[module] = min(low[module], index[successor])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[module])
            if low[module] == index[module]:
                component = set()
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.add(member)
                    if member == module:
                        break
                if len(component) > 1:
                    found.append(component)

    for module in sorted(graph):
        if module not in index:
            visit(module)
    return [(cycle_through(graph, component), sorted(component)) for component in found]


def cycle_through(graph, component):
    """One circle of includes inside a strongly connected component, from its first module."""
    first = min(component)
    paths = {first: [first]}
    queue = [first]
    while queue:  # breadth first, so the circle shown is a shortest one
        module = queue.pop(0)
        for successor in sorted(graph[module] & component):
            if successor == first:
                return paths[module] + [first]
            if successor not in paths:
                paths[successor] = paths[module] + [successor]
                queue.append(successor)
    return sorted(component)


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src")
    files = sorted(p for p in src.rglob("*") if p.suffix in (".hpp", ".cpp"))
    problems = []
    graph = {}
    for path in files:
        relative = path.relative_to(src).as_posix()
        own = layer_of(relative)
        if own is None:
            problems.append(f"{relative}: in no layer of tools/check_includes.py")
            continue
        graph.setdefault(module_of(relative), set())
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if not (src / included).is_file():
                continue  # framework/, config/, assets/ and the generated headers lie below src/
            if module_of(included) != module_of(relative):
                graph[module_of(relative)].add(module_of(included))
            target = layer_of(included)
            if target is not None and target > own:
                problems.append(
                    f"{relative} ({LAYERS[own][0]}) includes {included} ({LAYERS[target][0]}), a layer above it")
    for graph_module in list(graph):
        graph[graph_module] &= set(graph)
    for cycle, members in cycles(graph):
        problems.append("module cycle: " + " -> ".join(cycle) + " (modules that reach each other: " +
                        ", ".join(members) + ")")
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"{len(files)} files ({len(graph)} modules) of {src} include only downward and form no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
