#!/usr/bin/python3
"""Independent view of compound files for the container tests.

For every file named on the command line (or one per line on stdin with
"-"), prints a block:
    FILE <path>
    ERR <reason>                     when olefile refuses the file, else
    S <name-path> <size> <sha1>      one line per stream
    D <name-path>                    one line per storage
    END
A name path is the entry names from the root, each as hex of its UTF-16LE
bytes, joined by "/": no escaping questions for control characters.
"""
import hashlib
import sys

import olefile


def hexname(parts):
    return "/".join(p.encode("utf-16-le", "surrogatepass").hex() for p in parts)


def dump(path, out):
    out.write("FILE %s\n" % path)
    try:
        with olefile.OleFileIO(path) as ole:
            lines = []
            for parts in ole.listdir(streams=True, storages=True):
                kind = ole.get_type(parts)
                if kind == olefile.STGTY_STREAM:
                    data = ole.openstream(parts).read()
                    lines.append("S %s %d %s" % (hexname(parts), len(data),
                                                 hashlib.sha1(data).hexdigest()))
                else:
                    lines.append("D %s" % hexname(parts))
            for line in sorted(lines):
                out.write(line + "\n")
    except Exception as e:  # any refusal counts; the reason is only for the log
        out.write("ERR %s\n" % str(e).replace("\n", " ")[:200])
    out.write("END\n")


def main():
    paths = sys.argv[1:]
    if paths == ["-"]:
        paths = [line.rstrip("\n") for line in sys.stdin if line.strip()]
    for p in paths:
        dump(p, sys.stdout)


if __name__ == "__main__":
    main()
