#!/usr/bin/env python3
"""Reads one tree's CTest JUnit report and says how it went.

    test_summary.py PRESET REPORT.xml

Prints one line of counts for the tree, then every test that failed or was
skipped with what it printed (a skipped test says what it was missing), and
last a line "P F S" of the counts for the caller to add up. Exit status 0
when the report could be read, 1 otherwise.
"""
import sys
import xml.etree.ElementTree as ET


def tail(text, lines=40):
    rows = (text or "").rstrip().splitlines()
    return rows[-lines:]


def main():
    preset, report = sys.argv[1], sys.argv[2]
    try:
        suite = ET.parse(report).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"[{preset}] no test report ({e})")
        return 1
    passed, failed, skipped = [], [], []
    for case in suite.iter("testcase"):
        status = case.get("status", "")
        name = case.get("name", "?")
        out = case.findtext("system-out") or ""
        if case.find("failure") is not None or status == "fail":
            failed.append((name, out))
        elif case.find("skipped") is not None or status in ("notrun", "disabled"):
            why = case.find("skipped")
            skipped.append((name, out or (why.get("message", "") if why is not None else "")))
        else:
            passed.append(name)
    print(f"[{preset}] {len(passed)} passed, {len(failed)} failed, {len(skipped)} skipped")
    for name, _ in failed:
        print(f"[{preset}] FAILED {name} (its output is above)")
    for name, out in skipped:
        print(f"[{preset}] SKIPPED {name}:")
        for row in tail(out, 10) or ["(it printed nothing)"]:
            print(f"[{preset}]     {row}")
    print(len(passed), len(failed), len(skipped))
    return 0


if __name__ == "__main__":
    sys.exit(main())
