#!/usr/bin/env python3
"""Prints each test that CTest skipped with the reason it gave, from CTest's JUnit report.

    scripts/skipped-tests.py <ctest --output-junit file>

CTest's own summary names the skipped tests only. The reason is in each one's output: what
GTEST_SKIP() said after gtest's "file:line: Skipped" line, or else the last line the test
printed. Prints "skipped: <test>: <reason>", one line a reason, and nothing when no test was
skipped.
"""

import re
import sys
import xml.etree.ElementTree as ET

# gtest's "file:line: Skipped", then the message up to its next "[ … ]" line.
GTEST_SKIP = re.compile(r"^[^\n]*: Skipped\n((?:(?!\[)[^\n]*(?:\n|$))*)", re.M)


def reasons(case):
    output = case.findtext("system-out") or ""
    found = []
    for match in GTEST_SKIP.finditer(output):
        reason = " ".join(match.group(1).split()) or "(GTEST_SKIP without a message)"
        if reason not in found:
            found.append(reason)
    if found:
        return found
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    if lines:
        return [lines[-1]]
    skipped = case.find("skipped")
    return [skipped.get("message") if skipped is not None and skipped.get("message") else "(no reason given)"]


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
        if case.get("status") == "notrun" or case.find("skipped") is not None:
            for reason in reasons(case):
                print(f"skipped: {case.get('name')}: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
