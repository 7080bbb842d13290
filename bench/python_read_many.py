#!/usr/bin/python3
"""Times picmeta.read_many against the tool, and picmeta.dask on local clusters.

The files are --files hard links to one JPEG (as bench/compare makes its
sets): the 50 KB set's segments (EXIF, a 4 KB XMP packet, IPTC with every
field) before 50 KB of image data, so that the page cache holds them all.

- read_many(paths, threads=N, mode=M), every result taken, against
  `picmeta --json -jN -0 -` with M's option (merged, the default: IIM and
  XMP reconciled; --iim; --xmp) given the same paths on standard input (its
  start-up, a run over one file, subtracted), for N = 1 and N = the cores;
  files per second by wall time and by CPU time (user + system), best of
  --repeat runs (the two taking turns), and read_many's share of the
  tool's rate.
- picmeta.dask.read_archive over --dask-files paths (the same links, over
  and over) in partitions of 10,000, on a LocalCluster of 1 and of 2 worker
  processes with one thread each: files per second from the start of the
  run to the last partition written (the cluster's start-up not counted).

Uses the build tree's package and tool (build/bench, else build/dev; make
them with `cmake --preset bench && cmake --build --preset bench`).

usage: bench/python_read_many.py [--files N] [--repeat N] [--dask-files N]
                                 [--mode merged|iim|xmp] [--no-dask] [--build DIR]
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import types

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_compare():
    """bench/compare, for its JPEG segments and hard links."""
    path = os.path.join(TOP, "bench", "compare")
    module = types.ModuleType("compare")
    module.__file__ = path
    with open(path) as f:
        exec(compile(f.read(), path, "exec"), module.__dict__)
    return module


def make_files(work, count):
    compare = load_compare()
    source = os.path.join(work, "source.jpg")
    sos = compare.segment(0xDA, bytes([1, 1, 0, 0, 63, 0]))
    with open(source, "wb") as f:
        f.write(b"\xff\xd8" + compare.camera_segments() + sos + os.urandom(50_000) + b"\xff\xd9")
    return compare.hard_links([source], os.path.join(work, "set"), count)


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


MODE_OPTIONS = {"merged": [], "iim": ["--iim"], "xmp": ["--xmp"]}


def run_read_many(picmeta, paths, threads, mode):
    wall, cpu = time.perf_counter(), cpu_seconds()
    n = 0
    for _path, result in picmeta.read_many(paths, threads=threads, mode=mode):
        n += 1
    wall, cpu = time.perf_counter() - wall, cpu_seconds() - cpu
    assert n == len(paths) and isinstance(result, dict) and result, result
    return wall, cpu


def run_tool(tool, paths, threads, mode):
    data = b"".join(os.fsencode(p) + b"\0" for p in paths)
    wall = time.perf_counter()
    proc = subprocess.Popen([tool, "--json", *MODE_OPTIONS[mode], f"-j{threads}",
                             "--progress=never", "-0", "-"],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    proc.stdin.write(data)
    proc.stdin.close()
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        raise SystemExit(f"{tool} failed ({status})")
    return time.perf_counter() - wall, usage.ru_utime + usage.ru_stime


def time_both(picmeta, tool, paths, threads, mode, repeat):
    """The best wall and CPU times of read_many and of the tool (less its
    run over one file) for `paths`, their runs taking turns so that a
    change in the machine's load falls on both alike."""
    ours, whole, one = [], [], []
    for _ in range(repeat):
        ours.append(run_read_many(picmeta, paths, threads, mode))
        whole.append(run_tool(tool, paths, threads, mode))
        one.append(run_tool(tool, paths[:1], threads, mode))
    theirs = (min(w for w, _ in whole) - min(w for w, _ in one),
              min(c for _, c in whole) - min(c for _, c in one))
    return (min(w for w, _ in ours), min(c for _, c in ours)), theirs


def time_dask(paths, files, workers, mode, work):
    from distributed import Client, LocalCluster
    import picmeta.dask
    listing = os.path.join(work, "paths.txt")
    with open(listing, "wb") as f:
        for i in range(files):
            f.write(os.fsencode(paths[i % len(paths)]) + b"\n")
    out = os.path.join(work, f"dask-{workers}")
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        summary = picmeta.dask.read_archive(listing, out, client=client, partition=10_000,
                                            mode=mode)
    shutil.rmtree(out)
    return summary


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--files", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--dask-files", type=int, default=200_000)
    parser.add_argument("--mode", choices=MODE_OPTIONS, default="merged")
    parser.add_argument("--no-dask", action="store_true")
    parser.add_argument("--build", help="build folder (default: build/bench, else build/dev)")
    args = parser.parse_args()

    build = args.build or next((os.path.join(TOP, "build", b) for b in ("bench", "dev")
                                if os.path.isdir(os.path.join(TOP, "build", b, "python"))), None)
    if not build:
        raise SystemExit("no build with the Python package: cmake --preset bench && "
                         "cmake --build --preset bench")
    sys.path.insert(0, os.path.join(build, "python"))
    import picmeta
    tool = os.path.join(build, "cli", "picmeta")
    cores = len(os.sched_getaffinity(0))

    work = tempfile.mkdtemp(prefix="picmeta-pybench-")
    try:
        paths = make_files(work, args.files)
        print(f"build: {build}; {args.files:,} hard links to one {os.path.getsize(paths[0]):,}-byte "
              f"JPEG; mode {args.mode}; {cores} cores; load average {os.getloadavg()[0]:.2f}; "
              f"best of {args.repeat}")
        print(f"{'':34}{'files/s (wall)':>16}{'files/s (CPU)':>16}")
        rows = []
        for threads in sorted({1, cores}):
            ours, theirs = time_both(picmeta, tool, paths, threads, args.mode, args.repeat)
            option = "".join(" " + o for o in MODE_OPTIONS[args.mode])
            for label, (wall, cpu) in ((f"picmeta --json{option} -j{threads}", theirs),
                                       (f"read_many(threads={threads})", ours)):
                print(f"{label:34}{args.files / wall:>16,.0f}{args.files / cpu:>16,.0f}")
            rows.append((threads, theirs[0] / ours[0], theirs[1] / ours[1]))
        for threads, wall_ratio, cpu_ratio in rows:
            verdict = "met" if wall_ratio >= 0.8 else "MISSED"
            print(f"read_many / tool files/s at {threads} thread(s): {wall_ratio:.2f}x wall, "
                  f"{cpu_ratio:.2f}x CPU   target >= 0.8x {verdict}")
        if not args.no_dask:
            for workers in (1, 2):
                s = time_dask(paths, args.dask_files, workers, args.mode, work)
                print(f"picmeta.dask, LocalCluster of {workers} worker process(es): "
                      f"{s['files']:,} files in {s['partitions']} partitions, "
                      f"{s['seconds']:.2f} s, {s['files_per_second']:,.0f} files/s")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
