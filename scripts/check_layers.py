#!/usr/bin/env python3
"""Checks that the module's folders include each other one way only.

Reads the quoted #include lines of src/module, src/transform, src/pins, src/queue and src/util and
fails when util/ includes pins/ (the helpers sit below the pins), when the folders include each
other in a circle, or when files do. Headers of other folders (platform/) are leaves here.

usage: check_layers.py --root SRC_DIR
       check_layers.py --self-test
"""
import argparse
import os
import re
import sys
import tempfile

FOLDERS = ('module', 'transform', 'pins', 'queue', 'util')
FORBIDDEN = {('util', 'pins')}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE = ('.h', '.cpp')


def read_includes(root):
    """Maps each source file (path under root) to the files under root that it includes."""
    graph = {}
    for folder in FOLDERS:
        base = os.path.join(root, folder)
        for dirpath, _, names in os.walk(base):
            for name in sorted(names):
                if not name.endswith(SOURCE):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).replace(os.sep, '/')
                with open(path, encoding='utf-8', errors='replace') as f:
                    text = f.read()
                targets = []
                for inc in INCLUDE.findall(text):
                    # The project includes by path from src/; a bare name is the file's neighbour.
                    for candidate in (inc, os.path.join(os.path.dirname(rel), inc)):
                        candidate = os.path.normpath(candidate).replace(os.sep, '/')
                        if os.path.isfile(os.path.join(root, candidate)):
                            targets.append(candidate)
                            break
                graph[rel] = targets
    return graph


def folder_of(path):
    return path.split('/', 1)[0]


def find_cycle(edges):
    """One cycle of the directed graph as a list of nodes (first repeated last), or None."""
    colour = {}
    stack = []

    def visit(node):
        colour[node] = 'grey'
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if colour.get(nxt) == 'grey':
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in colour:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        colour[node] = 'black'
        return None

    for node in sorted(edges):
        if node not in colour:
            found = visit(node)
            if found:
                return found
    return None


def check(root):
    """The faults found, as lines of text; empty when the layers point one way."""
    graph = read_includes(root)
    faults = []
    folder_edges = {}
    witness = {}
    for src, targets in sorted(graph.items()):
        for dst in targets:
            a, b = folder_of(src), folder_of(dst)
            if a == b or b not in FOLDERS:
                continue
            folder_edges.setdefault(a, set()).add(b)
            witness.setdefault((a, b), f'{src} includes {dst}')
            if (a, b) in FORBIDDEN:
                faults.append(f'{a}/ must not include {b}/: {src} includes {dst}')
    cycle = find_cycle(folder_edges)
    if cycle:
        steps = '; '.join(witness[(cycle[i], cycle[i + 1])] for i in range(len(cycle) - 1))
        faults.append(f'folders include each other in a circle {" -> ".join(cycle)}: {steps}')
    file_edges = {src: set(t for t in targets if t in graph) for src, targets in graph.items()}
    cycle = find_cycle(file_edges)
    if cycle:
        faults.append(f'files include each other in a circle: {" -> ".join(cycle)}')
    return faults


def self_test():
    """Each fault the check names is found in a small tree that has it, and a clean tree passes."""
    cases = {
        'clean': ({'transform/t.h': ['pins/p.h', 'util/u.h'], 'pins/p.h': ['util/u.h'], 'util/u.h': []},
                  None),
        'util includes pins': ({'pins/p.h': [], 'util/u.cpp': ['pins/p.h']}, 'must not include pins/'),
        'folder circle': ({'module/m.cpp': ['transform/t.h'], 'transform/t.h': ['module/l.h'], 'module/l.h': []},
                          'folders include each other in a circle'),
        'file circle': ({'pins/a.h': ['pins/b.h'], 'pins/b.h': ['a.h']}, 'files include each other in a circle'),
    }
    failed = False
    for name, (files, expected) in cases.items():
        with tempfile.TemporaryDirectory() as root:
            for path, includes in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), 'w', encoding='utf-8') as f:
                    f.write('#pragma once\n' + ''.join(f'#include "{inc}"\n' for inc in includes))
            faults = check(root)
        ok = (not faults) if expected is None else any(expected in fault for fault in faults)
        if not ok:
            failed = True
            print(f'self-test {name}: expected {expected or "no fault"}, got {faults}', file=sys.stderr)
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--root', help='the src directory')
    parser.add_argument('--self-test', action='store_true')
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    if not args.root:
        parser.error('--root is required')
    faults = check(args.root)
    for fault in faults:
        print(f'check_layers: {fault}', file=sys.stderr)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
