"""Read whole archives on a Dask cluster: one JSON Lines file per partition.

    python -m picmeta.dask --scheduler tcp://HOST:8786 --paths LIST --out DIR \
        [--partition N] [--mode merged|iim|xmp]
    python -m picmeta.dask --workers 2 --paths LIST --out DIR    # a cluster on this machine

``LIST`` holds one path a line (as ``picmeta -`` reads them from standard
input; empty lines are passed over).  It is cut into partitions of ``N``
paths that the workers read (by default four partitions for each thread of
the cluster's workers, so that a short list keeps every worker busy, and
at most 10,000 paths each), each into
``DIR/part-NNNNN.jsonl``: exactly the lines that ``picmeta --json`` prints
for those paths, in their order.  ``--mode`` chooses the tool's lines as
``picmeta`` prints them by default (``merged``: IIM and XMP reconciled,
with the sources), with ``--iim`` (``iim``) or with ``--xmp`` (``xmp``).  Partition k holds the paths from line
k * N on, so sorting the files by name gives the list's order.  When all
are written, a summary (files, errors, seconds, files per second) is
written to ``DIR/summary.json`` and printed as one JSON line; its seconds
count from the start of the command, the cluster's start included.  When a
file had an error line, the failed paths are named on standard error (at
most ``FAILED_NAMED`` of each partition, then how many more its file
holds) and the exit status is 1.

The scheduler, every worker and this client must see the list, the images
and ``DIR`` at the same paths (shared or network storage), and the workers
need this package installed.

Exactly one line per path, whatever fails: each partition is written under
a temporary name (``DIR/.part-NNNNN.jsonl.<random>.tmp``) and renamed to its
name when complete (``os.replace``, atomic), so a worker that dies midway
leaves no partial partition.  Dask runs the task of a dead worker again
elsewhere (up to its ``distributed.scheduler.allowed-failures``), and a
task that raises is retried ``retries`` times; a partition written twice
is replaced whole by identical content.  Temporary files of dead workers,
and partition files beyond this run's count (from an earlier, larger run
into the same DIR), are removed at the end.

A path that is a folder gives an error line here (``picmeta`` would walk
it): every path of the list has exactly one line.
"""

from __future__ import annotations

import argparse
import itertools
import json
import os
import re
import sys
import time
import uuid
from typing import Iterable, Iterator, Optional, Sequence, Union

from . import _picmeta
from ._picmeta import MODES

__all__ = ["read_archive", "partition_size", "DEFAULT_PARTITION", "PARTITIONS_PER_THREAD",
           "FAILED_NAMED", "main"]

# The most paths of a partition, unless asked otherwise; a short list is
# cut into PARTITIONS_PER_THREAD partitions for each thread of the workers,
# so that all of them have work and a slow one holds up little.
DEFAULT_PARTITION = 10_000
PARTITIONS_PER_THREAD = 4
# How many paths of an iterable (not a list file, not a sequence) are taken
# ahead to be counted when the partitions are sized from the cluster.
_COUNTED_AHEAD = 100_000
# How many failed paths a partition hands back by name (with their errors);
# the rest are only counted, so a list of failures costs the scheduler little.
FAILED_NAMED = 100

_PART_NAME = re.compile(r"part-(\d+)\.jsonl\Z")
_TEMP_NAME = re.compile(r"\.part-\d+\.jsonl\.[0-9a-f]+\.tmp\Z")

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def part_name(index: int) -> str:
    """The file name of partition ``index`` in the output folder."""
    return f"part-{index:05d}.jsonl"


def _list_partitions(list_path: PathLike, partition: int) -> Iterator[tuple]:
    """Cuts a path list into byte ranges of ``partition`` non-empty lines each."""
    with open(list_path, "rb") as f:
        start = pos = 0
        count = 0
        for line in f:
            pos += len(line)
            if line == b"\n":
                continue
            count += 1
            if count == partition:
                yield ("list", os.fsdecode(os.path.abspath(list_path)), start, pos)
                start, count = pos, 0
        if count:
            yield ("list", os.fsdecode(os.path.abspath(list_path)), start, pos)


def _count_lines(list_path: PathLike, most: int) -> int:
    """The non-empty lines of a path list, counted up to ``most``."""
    count = 0
    with open(list_path, "rb") as f:
        for line in f:
            if line != b"\n":
                count += 1
                if count >= most:
                    break
    return count


def partition_size(paths: int, threads: int) -> int:
    """The paths of a partition for a list of ``paths`` on ``threads`` threads:
    ``PARTITIONS_PER_THREAD`` partitions a thread, each at most
    ``DEFAULT_PARTITION`` paths, at least one."""
    wanted = PARTITIONS_PER_THREAD * max(1, threads)
    return max(1, min(DEFAULT_PARTITION, -(-paths // wanted)))


def _sized_to_cluster(paths, client) -> tuple:
    """The partition size for ``paths`` on the cluster of ``client``, and
    ``paths`` again (an iterator's counted paths put back in front)."""
    threads = sum(client.nthreads().values())
    enough = DEFAULT_PARTITION * PARTITIONS_PER_THREAD * max(1, threads)
    if isinstance(paths, (str, bytes, os.PathLike)):
        return partition_size(_count_lines(paths, enough), threads), paths
    try:
        count = len(paths)
    except TypeError:
        it = iter(paths)
        ahead = list(itertools.islice(it, min(enough, _COUNTED_AHEAD)))
        return partition_size(len(ahead), threads), itertools.chain(ahead, it)
    return partition_size(count, threads), paths


def _sequence_partitions(paths: Iterable[PathLike], partition: int) -> Iterator[tuple]:
    it = iter(paths)
    while chunk := [os.fsencode(p) for p in itertools.islice(it, partition)]:
        yield ("paths", chunk)


def _partition_paths(part: tuple) -> list:
    if part[0] == "paths":
        return part[1]
    _, list_path, start, end = part
    with open(list_path, "rb") as f:
        f.seek(start)
        data = f.read(end - start)
    if len(data) != end - start:
        raise OSError(f"{list_path}: the path list changed while it was read")
    return [p for p in data.split(b"\n") if p]


def _write_partition(index: int, part: tuple, out: str, threads: int = 1,
                     mode: str = "merged") -> dict:
    """A task: reads the paths of one partition into ``out/part-NNNNN.jsonl``."""
    started = time.monotonic()
    paths = _partition_paths(part)
    final = os.path.join(out, part_name(index))
    temp = os.path.join(out, f".{part_name(index)}.{uuid.uuid4().hex}.tmp")
    files = errors = 0
    failures = []
    try:
        with open(temp, "wb") as f:
            for path, line, failed in _picmeta.batch(paths, threads, mode, json=True):
                f.write(line)
                files += 1
                if failed:
                    errors += 1
                    if len(failures) < FAILED_NAMED:
                        failures.append((os.fsdecode(path), _error_of(line)))
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, final)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
    return {
        "partition": index,
        "files": files,
        "errors": errors,
        "failed": failures,
        "seconds": time.monotonic() - started,
    }


def _error_of(line: bytes) -> str:
    try:
        return str(json.loads(line).get("error", "error"))
    except ValueError:
        return "error"


def _remove_leftovers(out: str, partitions: int) -> None:
    for name in os.listdir(out):
        m = _PART_NAME.match(name)
        if _TEMP_NAME.match(name) or (m and int(m.group(1)) >= partitions):
            try:
                os.unlink(os.path.join(out, name))
            except FileNotFoundError:
                pass


def _write_summary(out: str, summary: dict) -> None:
    temp = os.path.join(out, f".summary.json.{uuid.uuid4().hex}.tmp")
    with open(temp, "w", encoding="utf-8") as f:
        f.write(json.dumps(summary) + "\n")
    os.replace(temp, os.path.join(out, "summary.json"))


def read_archive(
    paths: Union[PathLike, Iterable[PathLike]],
    out: PathLike,
    *,
    scheduler: Optional[str] = None,
    client=None,
    partition: Optional[int] = None,
    retries: int = 3,
    threads: int = 1,
    mode: str = "merged",
    on_error=None,
    started: Optional[float] = None,
) -> dict:
    """Read every path into JSON Lines files in ``out``, one per partition, on Dask.

    ``paths`` is the name of a path list (``str``, ``bytes`` or
    ``os.PathLike``: one path a line, read by the workers from shared
    storage, only the partitions' offsets pass through the scheduler) or an
    iterable of paths (sent to the workers in the tasks).  ``out`` is
    created if missing.  The cluster is ``client`` (a
    ``distributed.Client``), or the scheduler at address ``scheduler``.
    ``partition`` paths go into each ``part-NNNNN.jsonl`` (None, the
    default: ``partition_size`` of the number of paths and the threads of
    the cluster's workers when the run starts); a task that raises is tried
    ``retries`` more times; each task reads on ``threads``
    threads (1: the worker's threads run tasks side by side).  ``mode``
    (``"merged"``, ``"iim"``, ``"xmp"``) chooses the lines of ``picmeta
    --json``, ``--iim`` or ``--xmp``; another raises ``ValueError``.
    ``on_error(path, error, partition)`` is called, as partitions complete,
    for each failed path (at most ``FAILED_NAMED`` a partition), and with
    ``path`` None and ``error`` the count of the others when a partition
    had more.  ``started`` is the ``time.monotonic()`` that ``seconds``
    count from (by default, the call's start).

    Returns the summary that is written to ``out/summary.json``:
    ``files``, ``errors`` (lines with "error"), ``partitions``, ``seconds``
    and ``files_per_second``.  Raises what a partition's last attempt
    raised (``distributed.KilledWorker`` when its workers kept dying).
    """
    from distributed import Client, as_completed

    if partition is not None and partition < 1:
        raise ValueError("partition must be at least 1")
    if mode not in MODES:
        raise ValueError(f"mode must be one of {', '.join(MODES)}, not {mode!r}")
    if started is None:
        started = time.monotonic()
    out = os.fsdecode(os.path.abspath(out))
    os.makedirs(out, exist_ok=True)
    own_client = client is None
    if own_client:
        if scheduler is None:
            raise ValueError("read_archive needs a scheduler address or a client")
        client = Client(scheduler)
    try:
        if partition is None:
            partition, paths = _sized_to_cluster(paths, client)
        if isinstance(paths, (str, bytes, os.PathLike)):
            parts = _list_partitions(paths, partition)
        else:
            parts = _sequence_partitions(paths, partition)
        run = uuid.uuid4().hex[:12]
        numbered = enumerate(parts)

        def submit(index: int, part: tuple):
            return client.submit(
                _write_partition, index, part, out, threads, mode,
                key=f"picmeta-part-{index:05d}-{run}", retries=retries, pure=False)

        # Only so many partitions wait at the scheduler at a time, so that a
        # list of any length costs the client and the scheduler little.
        ahead = max(16, 4 * sum(client.nthreads().values()))
        queue = as_completed([submit(i, s) for i, s in itertools.islice(numbered, ahead)])
        files = errors = partitions = 0
        for future in queue:
            result = future.result()
            future.release()
            files += result["files"]
            errors += result["errors"]
            partitions += 1
            if on_error is not None:
                for path, error in result["failed"]:
                    on_error(path, error, result["partition"])
                if result["errors"] > len(result["failed"]):
                    on_error(None, result["errors"] - len(result["failed"]),
                             result["partition"])
            for index, part in itertools.islice(numbered, 1):
                queue.add(submit(index, part))
        _remove_leftovers(out, partitions)
        seconds = time.monotonic() - started
        summary = {
            "files": files,
            "errors": errors,
            "partitions": partitions,
            "seconds": round(seconds, 3),
            "files_per_second": round(files / seconds, 1) if seconds > 0 else 0.0,
        }
        _write_summary(out, summary)
        return summary
    finally:
        if own_client:
            client.close()


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m picmeta.dask",
        description="Read the IPTC fields of every path in a list on a Dask cluster, "
        "into one JSON Lines file per partition (the lines of picmeta --json).")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="the Dask scheduler, e.g. tcp://host:8786")
    where.add_argument("--workers", metavar="N", type=int,
                       help="start a cluster of N worker processes on this machine instead")
    parser.add_argument("--paths", metavar="LIST", required=True,
                        help="file with one path a line, seen by every worker")
    parser.add_argument("--out", metavar="DIR", required=True,
                        help="folder for part-NNNNN.jsonl and summary.json")
    parser.add_argument("--partition", metavar="N", type=int, default=None,
                        help=f"paths per partition (default: {PARTITIONS_PER_THREAD} "
                        "partitions for each worker thread, at most "
                        f"{DEFAULT_PARTITION:,} paths each)")
    parser.add_argument("--mode", choices=MODES, default="merged",
                        help="the lines of picmeta --json (merged, the default: IIM and XMP "
                        "reconciled), --iim (iim) or --xmp (xmp)")
    parser.add_argument("--retries", metavar="N", type=int, default=3,
                        help="further tries of a partition that failed (default 3)")
    started = time.monotonic()
    args = parser.parse_args(argv)
    if args.partition is not None and args.partition < 1:
        parser.error("--partition must be at least 1")
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    out = os.path.abspath(args.out)

    def report(path, error, index):
        if path is None:
            print(f"picmeta.dask: {error} more failed paths in "
                  f"{os.path.join(out, part_name(index))}", file=sys.stderr)
        else:
            print(f"picmeta.dask: {path}: {error}", file=sys.stderr)

    common = dict(partition=args.partition, retries=args.retries, mode=args.mode,
                  on_error=report, started=started)
    try:
        if args.workers is not None:
            from distributed import Client, LocalCluster
            with LocalCluster(n_workers=args.workers, threads_per_worker=1,
                              processes=True, dashboard_address=None) as cluster, \
                    Client(cluster) as client:
                summary = read_archive(args.paths, out, client=client, **common)
        else:
            summary = read_archive(args.paths, out, scheduler=args.scheduler, **common)
    except Exception as e:  # noqa: BLE001 - reported, with the status
        print(f"picmeta.dask: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    print(json.dumps(summary), flush=True)
    if summary["errors"]:
        print(f"picmeta.dask: {summary['errors']} of {summary['files']} files could not be "
              "read (their lines hold \"error\")", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
