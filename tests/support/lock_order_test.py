#!/usr/bin/env python3
"""Runs the thread-safety check (scripts/check-thread-safety.sh) on a lock-order file (lock_order_probe.hpp) and
wants it refused: every EK_REFUSED row reported on its own line with the message its last two arguments name, once,
and nothing else reported (an error elsewhere, say a header that no longer compiles, fails the test rather than pass
for a refusal). Exits 77, which the test counts as skipped, where clang++-16 is missing.
    lock_order_test.py <build dir> <lock-order file>"""

import os
import re
import shutil
import subprocess
import sys

ROW = re.compile(r'^\s*EK_REFUSED\(\s*(\w+)\s*,.*,\s*"(\w+)"\s*,\s*"(\w+)"\s*\)\s*$')
DIAGNOSTIC = re.compile(r"^(.+?):(\d+):\d+: (error|warning): (.*?)(?: \[([^\]]*)\])?$")


def main(build, source):
    if shutil.which("clang++-16") is None:
        print("clang++-16 is missing: the thread-safety check cannot run here.")
        return 77
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    source = os.path.realpath(source)

    expected = {}
    with open(source, encoding="utf-8") as text:
        for number, line in enumerate(text, start=1):
            if match := ROW.match(line):
                expected[number] = (match[1], f"mutex '{match[2]}' must be acquired before '{match[3]}'")
    if not expected:
        print(f"{source}: no EK_REFUSED row.")
        return 1

    check = subprocess.run(["bash", os.path.join(root, "scripts", "check-thread-safety.sh"), build, source],
                           capture_output=True, text=True, check=False)
    reported, unexpected = {}, []
    for line in check.stderr.splitlines():
        match = DIAGNOSTIC.match(line)
        # Warnings outside the thread-safety groups (a macro the check redefines on its command line) are not the
        # check's findings.
        if not match or (match[3] == "warning" and "thread-safety" not in (match[5] or "")):
            continue
        if os.path.realpath(match[1]) == source and int(match[2]) in expected:
            reported.setdefault(int(match[2]), []).append(match[4])
        else:
            unexpected.append(line)

    failures = []
    if check.returncode == 0:
        failures.append("the check accepted the file")
    for number, (name, message) in sorted(expected.items()):
        if reported.get(number) != [message]:
            failures.append(f"line {number} ({name}): wanted \"{message}\" once, got {reported.get(number, [])}")
    failures += [f"not wanted: {line}" for line in unexpected]
    if failures:
        print("\n".join(failures))
        print("--- the check's output ---")
        print(check.stdout + check.stderr)
        return 1
    print(f"{len(expected)} inverted pairs refused, each with its message; the chains in order accepted.")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
