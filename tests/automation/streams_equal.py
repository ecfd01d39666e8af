#!/usr/bin/python3
"""streams_equal.py A B: exit 0 when both compound files hold the same
streams with the same content (read by python3-olefile), else 1 with the
differences."""
import sys

import olefile


def streams(path):
    ole = olefile.OleFileIO(path)
    out = {}
    for entry in ole.listdir(streams=True, storages=False):
        out["/".join(entry)] = ole.openstream(entry).read()
    ole.close()
    return out


a, b = streams(sys.argv[1]), streams(sys.argv[2])
problems = []
if sorted(a) != sorted(b):
    problems.append("stream lists differ: %s / %s" % (sorted(a), sorted(b)))
for name in sorted(set(a) & set(b)):
    if a[name] != b[name]:
        problems.append("stream %s differs (%d / %d bytes)" % (name, len(a[name]), len(b[name])))
print("\n".join(problems) if problems else "same %d streams" % len(a))
sys.exit(1 if problems else 0)
