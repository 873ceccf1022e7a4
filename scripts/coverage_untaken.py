#!/usr/bin/env python3
"""Lists, per file, the module's lines that no test executed and the branches no test took, with
their source text, from the last scripts/coverage run (build/coverage/coverage.json).
Usage: scripts/coverage_untaken.py [FILE_SUBSTRING...]"""
import json
import sys
from pathlib import Path

root = Path(__file__).resolve().parent.parent
data = json.load(open(root / "build/coverage/coverage.json"))
wanted = sys.argv[1:]
for f in sorted(data["files"], key=lambda f: f["file"]):
    name = f["file"]
    if wanted and not any(w in name for w in wanted):
        continue
    source = (root / name).read_text(errors="replace").splitlines()
    rows = []
    for line in f["lines"]:
        if line.get("gcovr/noncode"):
            continue
        n = line["line_number"]
        text = source[n - 1].strip() if n <= len(source) else ""
        branches = line.get("branches", [])
        untaken = [i for i, b in enumerate(branches) if b["count"] == 0]
        if line["count"] == 0:
            rows.append(f"  {n:5}  not run       {text}")
        elif untaken:
            rows.append(f"  {n:5}  {len(untaken)}/{len(branches)} untaken   {text}")
    if rows:
        print(name)
        print("\n".join(rows))
