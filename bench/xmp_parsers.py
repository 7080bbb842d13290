#!/usr/bin/env python3
"""Instructions per KB of XMP packet for each XML parser, by callgrind.

    bench/xmp_parsers.py BUILD_DIR SAMPLES_DIR

Runs BUILD_DIR/bench/picmeta-xmp-parsers under callgrind (each parse is
measured alone, see xmp_parsers.cpp) and prints, per parser, the
instructions per KB of packet over the sample packets: minimum, median,
maximum, and the same over the packets of 4 KB and more (where a parser's
fixed costs weigh less).  With -v, one line per packet.
"""
import glob
import os
import re
import statistics
import subprocess
import sys
import tempfile


def main():
    args = [a for a in sys.argv[1:] if a != "-v"]
    verbose = "-v" in sys.argv[1:]
    if len(args) != 2:
        sys.exit(__doc__)
    build, samples = args
    program = os.path.join(build, "bench", "picmeta-xmp-parsers")
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--instr-atstart=no",
             "--callgrind-out-file=" + os.path.join(out, "cg.out"), program, samples],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        per_parser = {}
        for path in glob.glob(os.path.join(out, "cg.out*")):
            text = open(path, encoding="utf-8", errors="replace").read()
            trigger = re.search(r"^desc: Trigger: Client Request: (.*)$", text, re.M)
            total = re.search(r"^totals: (\d+)", text, re.M)
            if not trigger or not total:
                continue
            parts = trigger.group(1).strip().split(" ")
            if len(parts) < 3 or not parts[-1].isdigit():
                continue
            parser, name, size = parts[0], " ".join(parts[1:-1]), int(parts[-1])
            if size == 0:
                continue
            per_parser.setdefault(parser, []).append((int(total.group(1)) * 1024 / size, name, size))
    print("%-10s %8s %8s %8s %8s   %s" % ("parser", "packets", "min", "median", "max",
                                           "4 KB and more: min-median-max"))
    for parser in ["expat", "libxml2", "pugixml", "XmpReader"]:
        rows = per_parser.get(parser, [])
        if not rows:
            continue
        v = sorted(r[0] for r in rows)
        big = sorted(r[0] for r in rows if r[2] >= 4096)
        big_text = "%d-%d-%d (%d)" % (big[0], statistics.median(big), big[-1], len(big)) if big else ""
        print("%-10s %8d %8d %8d %8d   %s" % (parser, len(v), v[0], statistics.median(v), v[-1],
                                             big_text))
        if verbose:
            for per_kb, name, size in sorted(rows, key=lambda r: r[1]):
                print("    %8d  %7d B  %s" % (per_kb, size, name))


if __name__ == "__main__":
    main()
