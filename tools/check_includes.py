#!/usr/bin/env python3
"""Checks that a source tree is a stack of modules: no include runs up a layer, and no modules
include each other in a circle.

Usage: check_includes.py [TREE]   (default: the src/ folder next to tools/)

Two trees have layers of their own: the application's src/, and the framework (a tree with an
include/framework/ folder: its public interfaces, its portable core and its backends).

A module is a header and its source: in src/, commands/settings.hpp and commands/settings.cpp are
the module commands/settings; in the framework, include/framework/app.hpp and core/app.cpp are the
module app, and each backend file is a module of its backend (backends/linux/tray). A module
depends on every module whose header one of its files includes. Each file belongs to the first
layer whose patterns match its path (relative to the tree). A file that matches no layer is an
error too: place a new module in the lists below. Across layers an include may only go down.
Within one layer the modules may include each other's headers, but the modules never form a
cycle, also not inside a layer or across the two layers of one framework module: a cycle means
none of them can be read, built or tested without all the others.
"""

import fnmatch
import pathlib
import re
import sys

# Bottom first.
SRC_LAYERS = [
    ("utils", ["utils/*"]),
    ("state machine", ["state_machine.*"]),
    # The recording engine: it knows nothing of the application, and the vocabulary's recorder
    # state holds one.
    ("audio", ["audio/*"]),
    ("vocabulary", ["vocabulary/*"]),
    ("shared state", ["state/*"]),
    ("services", ["services/*", "services/*/*"]),
    # A command module with a folder of its own (commands/audio/) keeps its steps there, in the
    # same layer as the module's face.
    ("shell modules", ["commands/*", "commands/*/*", "window_manager.*"]),
    # The command table gathers every command module, so it sits above them although it shares
    # their folder: it is looked up before the folder's catch-all.
    ("command table", ["commands/table.*"]),
    ("application", ["lib/*"]),
    ("process entry", ["main.cpp"]),
]
SRC_FIRST = ["command table"]

# A backend implements interfaces with the core's help; the core never reaches a backend (nor a
# toolkit through one), so the sim and the linux backend run the same core.
FRAMEWORK_LAYERS = [
    ("interfaces", ["include/framework/*"]),
    ("core", ["core/*"]),
    ("backends", ["backends/*"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


class Tree:
    """Where a tree's files lie: their layers, their modules, and the file an include names."""

    def __init__(self, root: pathlib.Path):
        self.root = root
        self.framework = (root / "include" / "framework").is_dir()
        self.layers = FRAMEWORK_LAYERS if self.framework else SRC_LAYERS
        first = [] if self.framework else SRC_FIRST
        self.lookup_order = sorted(range(len(self.layers)), key=lambda i: 0 if self.layers[i][0] in first else 1)
        # The folders a framework file's includes are read from: the interfaces, each backend's
        # public headers, then (below) the including file's own backend folders.
        self.include_roots = [root / "include"] + sorted(root.glob("backends/*/include")) if self.framework else [root]

    def layer_of(self, relative: str):
        for index in self.lookup_order:
            if any(fnmatch.fnmatchcase(relative, pattern) for pattern in self.layers[index][1]):
                return index
        return None

    def module_of(self, relative: str) -> str:
        stem = relative.rsplit(".", 1)[0]
        if not self.framework:
            return stem
        for prefix in ("include/framework/", "core/"):
            if stem.startswith(prefix):
                return stem[len(prefix) :]
        return stem.replace("/include/framework/", "/", 1)

    def resolve(self, included: str, path: pathlib.Path):
        """The tree's file an include of path names (relative to the tree), or None for one outside it."""
        roots = list(self.include_roots)
        if self.framework and path.relative_to(self.root).parts[0] == "backends":
            # A backend reads its private headers from its own folder and the folders above it.
            backend = self.root / "backends" / path.relative_to(self.root).parts[1]
            folder = path.parent
            while folder != backend.parent:
                roots.append(folder)
                folder = folder.parent
        for root in roots:
            if (root / included).is_file():
                return (root / included).resolve().relative_to(self.root.resolve()).as_posix()
        return None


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
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src")
    tree = Tree(root)
    files = sorted(p for p in root.rglob("*") if p.suffix in (".hpp", ".cpp"))
    problems = []
    graph = {}
    for path in files:
        relative = path.relative_to(root).as_posix()
        own = tree.layer_of(relative)
        if own is None:
            problems.append(f"{relative}: in no layer of tools/check_includes.py")
            continue
        graph.setdefault(tree.module_of(relative), set())
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            target_file = tree.resolve(included, path)
            if target_file is None:
                continue  # what lies below the tree: the framework, config/, assets/, generated headers
            if tree.module_of(target_file) != tree.module_of(relative):
                graph[tree.module_of(relative)].add(tree.module_of(target_file))
            target = tree.layer_of(target_file)
            if target is not None and target > own:
                own_name, target_name = tree.layers[own][0], tree.layers[target][0]
                problems.append(f"{relative} ({own_name}) includes {included} ({target_name}), a layer above it")
    for graph_module in list(graph):
        graph[graph_module] &= set(graph)
    for cycle, members in cycles(graph):
        problems.append(
            "module cycle: " + " -> ".join(cycle) + " (modules that reach each other: " + ", ".join(members) + ")"
        )
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"{len(files)} files ({len(graph)} modules) of {root} include only downward and form no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
