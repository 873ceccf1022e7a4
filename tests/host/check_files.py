#!/usr/bin/env python3
"""Reads the JSON and JUnit files of a `dmft-host check` run and checks that they agree."""
import json
import sys
import xml.etree.ElementTree as ElementTree

json_path, junit_path = sys.argv[1], sys.argv[2]
with open(json_path, encoding="utf-8") as f:
    run = json.load(f)
suite = ElementTree.parse(junit_path).getroot().find("testsuite")
cases = suite.findall("testcase")
names = [s["name"] for s in run["scenarios"]]
failed = [s["name"] for s in run["scenarios"] if s["status"] == "failed"]
problems = []
if [c.get("name") for c in cases] != names:
    problems.append(f"JUnit cases {[c.get('name') for c in cases]} differ from the JSON scenarios {names}")
if [c.get("name") for c in cases if c.find("failure") is not None] != failed:
    problems.append("JUnit failures differ from the JSON's failed scenarios")
if int(suite.get("failures")) != len(failed) or run["passed"] != (not failed):
    problems.append("the verdicts disagree")
if len(names) < 2:
    problems.append(f"only {len(names)} scenarios")
for p in problems:
    print(p)
print(f"{len(names)} scenarios, {len(failed)} failed")
sys.exit(1 if problems else 0)
