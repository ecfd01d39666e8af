#!/usr/bin/python3
"""What a stage ran, passed, failed and skipped, with the reason of every skip.

    summary.py junit STAGE FILE.xml   CTest's JUnit report (ctest --output-junit)
    summary.py gtest STAGE LOG...     GoogleTest's own output, one log per program

Prints one "skipped: STAGE: TEST: REASON" line per skipped test, then
"summary: STAGE: ran N, passed P, failed F, skipped S". tests/run-all.sh
gathers these lines from every stage at its end.
"""
import re
import sys
import xml.etree.ElementTree as ET

RUN = re.compile(r"^\[ RUN      \] (\S+)")
SKIPPED = re.compile(r"^\[  SKIPPED \] (\S+) \(\d+ ms\)")
OK = re.compile(r"^\[       OK \] (\S+) \(\d+ ms\)")
FAILED = re.compile(r"^\[  FAILED  \] (\S+)(, where .*)? \(\d+ ms\)")
SKIP_AT = re.compile(r"^.*:\d+: Skipped$|^unknown file: Skipped$")


def gtest_results(text):
    """name -> (outcome, reason) from GoogleTest's output."""
    results = {}
    current, reason, collecting = None, [], False
    for line in text.replace("\r", "").split("\n"):
        m = RUN.match(line)
        if m:
            current, reason, collecting = m.group(1), [], False
            continue
        if current is None:
            continue
        if SKIP_AT.match(line):
            collecting = True
            continue
        m = SKIPPED.match(line)
        if m:
            results[m.group(1)] = ("skipped", " ".join(r.strip() for r in reason if r.strip()))
            current = None
            continue
        m = OK.match(line)
        if m:
            results[m.group(1)] = ("passed", "")
            current = None
            continue
        m = FAILED.match(line)
        if m:
            results[m.group(1)] = ("failed", "")
            current = None
            continue
        if collecting:
            reason.append(line)
    return results


def report(stage, results):
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    for name in sorted(results):
        outcome, reason = results[name]
        counts[outcome] += 1
        if outcome == "skipped":
            print("skipped: %s: %s: %s" % (stage, name, reason or "(no reason given)"))
    print("summary: %s: ran %d, passed %d, failed %d, skipped %d" %
          (stage, len(results), counts["passed"], counts["failed"], counts["skipped"]))


def from_junit(path):
    results = {}
    for case in ET.parse(path).getroot().iter("testcase"):
        # CTest adds "  # GetParam() = ..." to a parameterised test's name.
        name = case.get("name").split()[0]
        status = case.get("status")
        out = case.findtext("system-out") or ""
        if status == "run":
            results[name] = ("passed", "")
        elif status in ("notrun", "disabled"):
            inner = gtest_results(out).get(name)
            if inner and inner[0] == "skipped" and inner[1]:
                reason = inner[1]
            else:
                skipped = case.find("skipped")
                reason = skipped.get("message", "") if skipped is not None else status
            if status == "disabled":
                reason = "disabled (DISABLED_ in its name; run by hand)"
            results[name] = ("skipped", reason)
        else:
            results[name] = ("failed", "")
    return results


def main(argv):
    if len(argv) < 4 or argv[1] not in ("junit", "gtest"):
        sys.exit(__doc__)
    stage = argv[2]
    if argv[1] == "junit":
        results = from_junit(argv[3])
    else:
        results = {}
        for path in argv[3:]:
            with open(path, encoding="utf-8", errors="replace") as f:
                results.update(gtest_results(f.read()))
    report(stage, results)


if __name__ == "__main__":
    main(sys.argv)
