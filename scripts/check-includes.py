#!/usr/bin/env python3
"""Checks that the folder tree is the dependency graph.

Every `#include "x/y.h"` of our own code must name a header of the including target's own folder
or of a library the target links directly (target_link_libraries, or DEPS of velmora_library and
friends); headers under a folder's internal/ are for that folder alone. The targets, their sources and their links come from a configure-only tree with the
tests, benchmarks and fuzzers on (build-includes/ by default), so every folder's code is seen.

    scripts/check-includes.py [configure-dir]

Prints each include that breaks the rule as "file: #include "x/y.h": why" and exits 1 when
there is one.
"""

import json
import os
import re
import shlex
import subprocess
import sys
from collections import defaultdict

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+/[^"]+)"', re.M)
DEFINITION = re.compile(
    r"\b(?:velmora_library|velmora_test|velmora_fuzzer|add_library|add_executable)\(\s*([A-Za-z0-9_.+-]+)")
NODE = re.compile(r'^\s*"(node\d+)" \[ label = "([^"]+)", shape = (\w+) \];', re.M)
EDGE = re.compile(r'^\s*"(node\d+)" -> "(node\d+)"', re.M)
# Graphviz shapes of CMake's library targets (static, shared, module, interface, object).
LIBRARY_SHAPES = {"octagon", "doubleoctagon", "tripleoctagon", "pentagon", "hexagon"}
SOURCE_SUFFIXES = (".cpp", ".cc", ".c")
HEADER_SUFFIXES = (".h", ".hpp")


def configure(build):
    graph = os.path.join(build, "include-graph", "targets.dot")
    os.makedirs(os.path.dirname(graph), exist_ok=True)
    command = ["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DVELMORA_TESTS=ON", "-DVELMORA_BENCH=ON",
               "-DVELMORA_FUZZ=ON", "-DVELMORA_WINDOW=ON", "-DVELMORA_PAGE=test",
               "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", "--graphviz=" + graph]
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit("check-includes: configuring failed:\n" + done.stderr)
    return graph


def own_files():
    """Tracked and new files of the tree, relative to the top (build folders are ignored)."""
    listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-co", "--exclude-standard"],
                            check=True, stdout=subprocess.PIPE, text=True).stdout.split("\n")
    return {f for f in listed if f and os.path.isfile(os.path.join(ROOT, f))}


def target_folders(files):
    """The folder whose CMakeLists.txt defines each target ("" for the top)."""
    folders = {}
    for f in sorted(files):
        if os.path.basename(f) != "CMakeLists.txt":
            continue
        with open(os.path.join(ROOT, f), encoding="utf-8") as text:
            for name in DEFINITION.findall(text.read()):
                folders.setdefault(name, os.path.dirname(f))
    return folders


def link_graph(graph):
    with open(graph, encoding="utf-8") as text:
        dot = text.read()
    names = {node: name for node, name, _ in NODE.findall(dot)}
    libraries = {name for _, name, shape in NODE.findall(dot) if shape in LIBRARY_SHAPES}
    links = defaultdict(set)
    for a, b in EDGE.findall(dot):
        links[names[a]].add(names[b])
    return links, libraries


def target_sources(build, files):
    """target -> our source files compiled into it, read from the compile commands."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as text:
        commands = json.load(text)
    sources = defaultdict(set)
    for entry in commands:
        path = os.path.relpath(os.path.realpath(entry["file"]), ROOT)
        if path not in files:
            continue  # generated in the build tree
        words = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
        output = words[words.index("-o") + 1]
        found = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
        if found:
            sources[found.group(1)].add(path)
    return sources


def main():
    build = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-includes"))
    graph = configure(build)
    files = own_files()
    folders = target_folders(files)
    links, libraries = link_graph(graph)
    sources = target_sources(build, files)

    # A header belongs to the targets that compile its .cpp; a header without one to the libraries
    # defined in its folder (the nearest one with a CMakeLists.txt).
    owners = defaultdict(set)
    for target, paths in sources.items():
        for path in paths:
            owners[os.path.splitext(path)[0] + ".h"].add(target)

    def folder_libraries(header):
        folder = os.path.dirname(header)
        while True:
            found = {t for t, f in folders.items() if f == folder and t in libraries}
            if found or not folder:
                return found
            folder = os.path.dirname(folder)

    def header_owners(header):
        return owners.get(header) or folder_libraries(header)

    includes_of = {}

    def includes(path):
        if path not in includes_of:
            with open(os.path.join(ROOT, path), encoding="utf-8") as text:
                includes_of[path] = INCLUDE.findall(text.read())
        return includes_of[path]

    # What to check: each source and each header with a .cpp against every target compiling it. A
    # header without one against the targets of its folder whose files include it, or when none
    # does, against the libraries of its folder, any of which may provide its includes.
    units = defaultdict(set)
    for target, paths in sources.items():
        for path in paths:
            units[path].add((target,))
            header = os.path.splitext(path)[0] + ".h"
            if header in files:
                units[header].add((target,))
    compiled = dict(units)
    for header in (f for f in files if f.endswith(HEADER_SUFFIXES) and f not in owners):
        found = folder_libraries(header)
        if not found:
            continue
        folder = folders[next(iter(found))]
        users = {group[0] for path, groups in compiled.items() if header in includes(path)
                 for group in groups if folders.get(group[0]) == folder}
        if users:
            units[header] |= {(t,) for t in users}
        else:
            units[header].add(tuple(sorted(found)))

    def allowed(include, target):
        folder = folders.get(target)
        if folder and include.startswith(folder + "/"):
            return True
        found = header_owners(include)
        return target in found or bool(found & links[target])

    problems = []
    for target in sorted(set(t for units_of in units.values() for group in units_of for t in group)):
        if target not in folders:
            problems.append(f"{target}: no CMakeLists.txt of the tree defines this target")
    for path in sorted(units):
        for include in includes(path):
            if include not in files:
                problems.append(f'{path}: #include "{include}": no such file in the tree')
                continue
            if "/internal/" in include:
                inside = include[:include.index("/internal/")] + "/"
                if not path.startswith(inside):
                    problems.append(f'{path}: #include "{include}": internal to {inside[:-1]}')
                continue
            found = header_owners(include)
            if not found:
                problems.append(f'{path}: #include "{include}": the header belongs to no library')
                continue
            for group in units[path]:
                if not any(allowed(include, target) for target in group):
                    problems.append(f'{path}: #include "{include}": {" or ".join(group)} does not link '
                                    f'{" or ".join(sorted(found))}')

    for problem in sorted(set(problems)):
        print(problem)
    if problems:
        print(f"check-includes: {len(set(problems))} include(s) outside the declared dependencies")
        return 1
    print(f"check-includes: the includes of {len(units)} files stay within their folders and declared links")
    return 0


if __name__ == "__main__":
    sys.exit(main())
