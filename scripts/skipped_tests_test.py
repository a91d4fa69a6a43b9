#!/usr/bin/env python3
"""The reasons scripts/skipped-tests.py prints, from CTest JUnit reports of every kind of skip."""

import contextlib
import io
import os
import runpy
import types
import tempfile
import unittest
import unittest.mock
from xml.sax.saxutils import escape

# The script's name has a dash, so it is run from its path rather than imported.
skipped_tests = types.SimpleNamespace(
    **runpy.run_path(os.path.join(os.path.dirname(__file__), "skipped-tests.py"), run_name="skipped_tests"))

SKIP_ONE = """[ RUN      ] Placement.OnAFullDisk
/src/jobs/placement_test.cpp:40: Skipped
needs root to mount a small disk
[  SKIPPED ] Placement.OnAFullDisk (0 ms)
"""
# Each test of the suite skips with the same words: they are said once.
SKIP_EACH = """[ RUN      ] Window.A
/src/shell/harness.cpp:546: Skipped
WebDriver needs a build with -DVELMORA_AUTOMATION=ON
[  SKIPPED ] Window.A (58 ms)
[ RUN      ] Window.B
/src/shell/harness.cpp:546: Skipped
WebDriver needs a build with -DVELMORA_AUTOMATION=ON
[  SKIPPED ] Window.B (0 ms)
"""
# From SetUpTestSuite the message comes before the test's own [ RUN ] line.
SKIP_SUITE = """[----------] 1 test from Mounts
/src/testing/mounts.cpp:12: Skipped
no user namespaces here:
unshare: Operation not permitted
[ RUN      ] Mounts.Private
[  SKIPPED ] Mounts.Private (0 ms)
"""
SKIP_SILENT = """[ RUN      ] Quiet.One
/src/quiet_test.cpp:3: Skipped

[  SKIPPED ] Quiet.One (0 ms)
"""


def report(*cases):
    """A JUnit report as CTest writes it: (name, status, output, skipped message) per test."""
    body = ""
    for name, status, output, message in cases:
        skipped = f'<skipped message="{message}"/>' if status == "notrun" else ""
        body += (f'<testcase name="{name}" classname="{name}" time="0" status="{status}">{skipped}'
                 f"<system-out>{escape(output)}</system-out></testcase>\n")
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="x" tests="{len(cases)}">\n{body}</testsuite>\n'


def printed(xml):
    with tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False) as f:
        f.write(xml)
    try:
        out = io.StringIO()
        with contextlib.redirect_stdout(out), unittest.mock.patch("sys.argv", ["skipped-tests.py", f.name]):
            code = skipped_tests.main()
        return code, out.getvalue()
    finally:
        os.unlink(f.name)


class SkippedTests(unittest.TestCase):
    def test_each_skip_is_printed_with_its_reason(self):
        matched = "SKIP_REGULAR_EXPRESSION_MATCHED"
        cases = [
            ("gtest message", SKIP_ONE, ["needs root to mount a small disk"]),
            ("same message of several tests", SKIP_EACH, ["WebDriver needs a build with -DVELMORA_AUTOMATION=ON"]),
            ("message of the suite's set-up, on lines", SKIP_SUITE,
             ["no user namespaces here: unshare: Operation not permitted"]),
            ("GTEST_SKIP without a message", SKIP_SILENT, ["(GTEST_SKIP without a message)"]),
            ("not gtest: its last line", "checking for Xvfb\nXvfb not found\n\n", ["Xvfb not found"]),
            ("no output: CTest's word", "", [matched]),
        ]
        for what, output, reasons in cases:
            with self.subTest(what):
                code, out = printed(report(("the.test", "notrun", output, matched)))
                self.assertEqual(code, 0)
                self.assertEqual(out, "".join(f"skipped: the.test: {r}\n" for r in reasons))

    def test_only_skipped_tests_are_printed(self):
        code, out = printed(report(
            ("passed.one", "run", "[ RUN      ] A.B\n[       OK ] A.B (0 ms)\n", ""),
            ("failed.one", "fail", SKIP_ONE.replace("SKIPPED", "FAILED"), ""),
            ("skipped.one", "notrun", SKIP_ONE, "SKIP_REGULAR_EXPRESSION_MATCHED"),
        ))
        self.assertEqual((code, out), (0, "skipped: skipped.one: needs root to mount a small disk\n"))
        self.assertEqual(printed(report(("passed.one", "run", "ok\n", ""))), (0, ""))


if __name__ == "__main__":
    unittest.main()
