"""Fixtures of the picmeta package's tests.

CTest runs them with the built package on PYTHONPATH and the tool in
PICMETA_CLI; run by hand, they take both from build/dev:

    /usr/bin/python3 -m pytest python/tests
"""

import importlib.util
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(os.environ.get("PICMETA_SOURCE_DIR", Path(__file__).resolve().parents[2]))

if importlib.util.find_spec("picmeta") is None:
    sys.path.insert(0, str(REPO / "build" / "dev" / "python"))


def samples_required() -> bool:
    """A CI run (CI set) must have the sample files; elsewhere they are optional."""
    return os.environ.get("CI", "") not in ("", "false", "0")


@pytest.fixture(scope="session")
def samples_dir() -> Path:
    d = Path(os.environ.get("PICMETA_SAMPLES_DIR", REPO.parent / "shared" / "samples"))
    if not (d / "expected.jsonl").is_file():
        if samples_required():
            pytest.fail(f"sample files missing under CI: {d}")
        pytest.skip(f"no sample files at {d}")
    return d


@pytest.fixture(scope="session")
def sample_files(samples_dir) -> list:
    """Every regular file below the samples folder, images or not, sorted."""
    return sorted(str(p) for p in samples_dir.rglob("*") if p.is_file() and not p.is_symlink())


@pytest.fixture(scope="session")
def tool() -> str:
    path = os.environ.get("PICMETA_CLI", str(REPO / "build" / "dev" / "cli" / "picmeta"))
    if not os.access(path, os.X_OK):
        pytest.fail(f"the picmeta tool is not built: {path}")
    return path


def tool_lines(tool: str, paths, *args: str) -> list:
    """The lines that `picmeta --json -0 -` prints for `paths` (given on standard input)."""
    data = b"".join(os.fsencode(p) + b"\0" for p in paths)
    run = subprocess.run([tool, "--json", "--progress=never", *args, "-0", "-"], input=data,
                         stdout=subprocess.PIPE, check=False)
    assert run.returncode in (0, 1), run.returncode
    return run.stdout.splitlines(keepends=True)


@pytest.fixture(scope="session")
def tool_json(tool):
    """The tool's JSON objects for `paths`, one per path, in order."""
    def run(paths, *args):
        return [json.loads(line) for line in tool_lines(tool, paths, *args)]
    return run
