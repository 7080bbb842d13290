"""picmeta.dask on a local cluster of 2 worker processes: the tool's lines, once each."""

import json
import os
import signal
import subprocess
import sys
import threading
import time

import cloudpickle
import pytest
from distributed import Client, LocalCluster, WorkerPlugin

import picmeta.dask
from conftest import tool_lines

# The plugin below travels to the workers by value: they cannot import
# this file.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


@pytest.fixture(scope="module")
def client():
    # One cluster for the module: starting one takes seconds.
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def archive(sample_files, tool, tmp_path_factory):
    """A path list of every sample file, five times over, and the tool's lines for it."""
    paths = sample_files * 5
    listing = tmp_path_factory.mktemp("list") / "paths.txt"
    # Empty lines are passed over, as picmeta - does.
    listing.write_bytes(b"\n".join(os.fsencode(p) for p in paths[:10]) + b"\n\n\n"
                        + b"\n".join(os.fsencode(p) for p in paths[10:]))
    return listing, paths, tool_lines(tool, paths)


def output_lines(out) -> list:
    names = sorted(n for n in os.listdir(out) if n.startswith("part-"))
    lines = []
    for name in names:
        with open(os.path.join(out, name), "rb") as f:
            lines += f.read().splitlines(keepends=True)
    return lines


def check_output(out, paths, expected, partition):
    lines = output_lines(out)
    # Partition files in name order hold the list's lines in order, so
    # sorted by path they are the tool's lines sorted by path too.
    assert lines == expected
    assert sorted(json.loads(x)["file"] for x in lines) == sorted(paths)
    parts = sorted(n for n in os.listdir(out) if n.startswith("part-"))
    assert parts == [picmeta.dask.part_name(i) for i in range(-(-len(paths) // partition))]
    assert not [n for n in os.listdir(out) if n.endswith(".tmp")]
    summary = json.loads((out / "summary.json").read_text())
    assert summary["files"] == len(paths)
    assert summary["errors"] == sum(b'"error"' in x for x in expected)
    assert summary["partitions"] == len(parts)
    assert summary["files_per_second"] > 0
    return summary


def test_partitions_hold_exactly_the_tools_lines(client, archive, tmp_path):
    listing, paths, expected = archive
    out = tmp_path / "out"
    summary = picmeta.dask.read_archive(listing, out, client=client, partition=97)
    check_output(out, paths, expected, 97)
    assert summary == json.loads((out / "summary.json").read_text())


def test_a_sequence_of_paths_and_leftovers_of_an_earlier_run(client, archive, tmp_path):
    _, paths, expected = archive
    out = tmp_path / "out"
    out.mkdir()
    # An earlier run with more partitions, and one whose worker died mid-write.
    (out / "part-99999.jsonl").write_text('{"file":"old"}\n')
    (out / ".part-00000.jsonl.0123abcd.tmp").write_text('{"file":"half')
    picmeta.dask.read_archive(iter(paths), out, client=client, partition=200)
    check_output(out, paths, expected, 200)


def test_partitions_by_default_are_sized_to_the_workers(client, archive, tmp_path):
    """A short list is cut into a few partitions for each worker thread (two
    here), from a list file and from an iterator alike."""
    listing, paths, expected = archive
    size = picmeta.dask.partition_size(len(paths), 2)
    assert size < len(paths)
    summary = picmeta.dask.read_archive(listing, tmp_path / "a", client=client)
    check_output(tmp_path / "a", paths, expected, size)
    assert summary["partitions"] == min(len(paths), 4 * 2)
    picmeta.dask.read_archive(iter(paths), tmp_path / "b", client=client)
    check_output(tmp_path / "b", paths, expected, size)


def test_partition_size():
    cases = {(300, 2): 38, (2, 1): 1, (0, 3): 1, (10, 0): 3,
             (10**7, 2): picmeta.dask.DEFAULT_PARTITION, (100_000, 64): 391}
    for (paths, threads), size in cases.items():
        assert picmeta.dask.partition_size(paths, threads) == size, (paths, threads)


@pytest.mark.parametrize("mode", ["iim", "xmp"])
def test_each_mode_gives_the_tools_lines_of_that_mode(client, archive, tool, tmp_path, mode):
    listing, paths, _ = archive
    out = tmp_path / "out"
    picmeta.dask.read_archive(listing, out, client=client, partition=500, mode=mode)
    check_output(out, paths, tool_lines(tool, paths, f"--{mode}"), 500)
    with pytest.raises(ValueError, match="mode"):
        picmeta.dask.read_archive(listing, out, client=client, mode=mode.upper())


class KillOnce(WorkerPlugin):
    """Kills its worker process (SIGKILL, no clean-up) once in the whole
    cluster, while the worker writes the partition whose task key starts
    with `prefix`: as soon as that partition's temporary file appears."""

    def __init__(self, marker, out, prefix, temp_prefix):
        self.marker, self.out, self.prefix, self.temp_prefix = marker, out, prefix, temp_prefix

    def transition(self, key, start, finish, **kwargs):
        if finish != "executing" or not str(key).startswith(self.prefix):
            return
        try:
            os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except FileExistsError:
            return
        threading.Thread(target=self.kill_when_writing, daemon=True).start()

    def kill_when_writing(self):
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            temps = [n for n in os.listdir(self.out) if n.startswith(self.temp_prefix)]
            if temps:
                with open(self.marker, "w") as f:
                    f.write("killed while writing " + temps[0])
                break
            time.sleep(0.0002)
        os.kill(os.getpid(), signal.SIGKILL)


def test_a_worker_killed_mid_run_still_gives_every_line_once(client, archive, tmp_path):
    listing, paths, expected = archive
    out = tmp_path / "out"
    out.mkdir()
    marker = tmp_path / "killed"
    client.register_worker_plugin(
        KillOnce(str(marker), str(out), "picmeta-part-00002-", ".part-00002.jsonl."),
        name="kill-once")
    try:
        before = set(client.scheduler_info()["workers"])
        picmeta.dask.read_archive(listing, out, client=client, partition=150)
        assert marker.read_text().startswith("killed while writing .part-00002.jsonl.")
        check_output(out, paths, expected, 150)
        # The dead worker's place was taken by a new process.
        client.wait_for_workers(2, timeout=60)
        assert set(client.scheduler_info()["workers"]) != before
    finally:
        client.unregister_worker_plugin("kill-once")


def test_command_line(client, archive, tmp_path):
    listing, paths, expected = archive
    out = tmp_path / "out"
    run = subprocess.run(
        [sys.executable, "-m", "picmeta.dask", "--scheduler", client.scheduler.address,
         "--paths", str(listing), "--out", str(out), "--partition", "300"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120, check=False)
    summary = check_output(out, paths, expected, 300)
    assert run.returncode == (1 if summary["errors"] else 0), run.stderr
    assert json.loads(run.stdout) == summary
    # A run with failed paths names each on standard error, and exits 1.
    missing = [str(tmp_path / "missing.jpg"), str(tmp_path / "gone" / "x.jpg")]
    failing = tmp_path / "failing.txt"
    failing.write_text("\n".join([str(paths[0])] + missing) + "\n")
    run = subprocess.run(
        [sys.executable, "-m", "picmeta.dask", "--scheduler", client.scheduler.address,
         "--paths", str(failing), "--out", str(tmp_path / "out2")],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120, check=False)
    assert run.returncode == 1, run.stderr
    assert json.loads(run.stdout)["errors"] == 2
    for path in missing:
        assert f"picmeta.dask: {path}: " in run.stderr, run.stderr
    assert str(paths[0]) + ":" not in run.stderr
    usage = subprocess.run([sys.executable, "-m", "picmeta.dask", "--paths", str(listing)],
                           stderr=subprocess.PIPE, text=True, check=False)
    assert usage.returncode == 2 and "--scheduler" in usage.stderr
    usage = subprocess.run([sys.executable, "-m", "picmeta.dask", "--workers", "1", "--paths",
                            str(listing), "--out", str(out), "--mode", "both"],
                           stderr=subprocess.PIPE, text=True, check=False)
    assert usage.returncode == 2 and "--mode" in usage.stderr
