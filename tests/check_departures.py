#!/usr/bin/env python3
"""Checks the departures ledger against the test binaries: every entry names at least one test on
its "Tests:" line, and every test named there exists (gtest full names, Suite.Test, as the
binaries list them with --gtest_list_tests, or CTest names of the build tree given with --ctest).

usage: check_departures.py LEDGER [--ctest BUILD_DIR] BINARY...
"""
import re
import subprocess
import sys


def listed_tests(binary):
    out = subprocess.run([binary, "--gtest_list_tests"], check=True, capture_output=True, text=True).stdout
    names, suite = set(), None
    for line in out.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            suite = line.split("#")[0].strip()  # "Prefix/Suite." with its dot
        elif suite:
            names.add(suite + line.split("#")[0].strip())
    return names


def ctest_names(build_dir):
    out = subprocess.run(["ctest", "--test-dir", build_dir, "-N"], check=True, capture_output=True, text=True).stdout
    return {m.group(1) for m in re.finditer(r"^\s*Test\s+#\d+: (\S+)", out, re.M)}


def main():
    args = sys.argv[1:]
    known = set()
    if len(args) >= 3 and args[1] == "--ctest":
        known |= ctest_names(args[2])
        del args[1:3]
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    sys.argv = [sys.argv[0]] + args
    for binary in sys.argv[2:]:
        known |= listed_tests(binary)
    problems = []
    entry = None
    named = {}
    with open(sys.argv[1], encoding="utf-8") as ledger:
        for number, line in enumerate(ledger, 1):
            if line.startswith("### "):
                entry = line[4:].strip()
                named[entry] = 0
            elif line.startswith("Tests:"):
                if entry is None:
                    problems.append(f"line {number}: a Tests line outside an entry")
                    continue
                for name in re.findall(r"`([^`]+)`", line):
                    named[entry] += 1
                    if name not in known:
                        problems.append(f"line {number}: \"{entry}\" names {name}, which no test binary has")
    problems += [f"\"{e}\" names no test" for e, count in named.items() if count == 0]
    if not named:
        problems.append("the ledger has no entries")
    for problem in problems:
        print(problem)
    print(f"{len(named)} entries, {len(known)} tests known, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
