#!/usr/bin/env python3
"""Runs the examples of README.md and docs/*.md against a build, as pasted.

A fenced block right after a line ``<!-- example -->`` is an example:

- ``cpp``: a whole program, compiled with the documented pkg-config line
  (``c++ -std=c++20 app.cpp $(pkg-config --cflags --libs picmeta)``) and
  run; ``c`` likewise with ``cc`` and ``pixmark``;
- ``sh``: run by ``bash -e -o pipefail``, with the installed ``picmeta`` and
  ``picmeta-read`` first in PATH;
- ``python``: run by the Python that the build's package was made for, with
  that package importable.

The build is installed into a temporary prefix first, so the programs and
the pkg-config line are those a user gets from ``cmake --install``, and
nothing runs with LD_LIBRARY_PATH.  Each example runs in a folder of its
own that holds ``data/sample.jpg`` (the bundled sample) and
``.venv/bin/python`` (standing for the venv that docs/python.md makes).  A
block right after ``<!-- output -->`` that follows an example is what the
example must print, exactly.

    docs_examples.py SOURCE_DIR BUILD_DIR [PYTHON]

Without PYTHON (a build without the Python package) the python examples are
skipped.  Exits 1 when any example fails or when none is found.
"""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

EXAMPLE = "<!-- example -->"
OUTPUT = "<!-- output -->"
LANGUAGES = {"cpp", "c", "sh", "python"}


class Block:
    def __init__(self, path: pathlib.Path, line: int, language: str, text: str):
        self.path, self.line, self.language, self.text = path, line, language, text
        self.expected: str | None = None

    def where(self) -> str:
        return f"{self.path.name}:{self.line}"


def fenced(lines: list[str], i: int, path: pathlib.Path) -> tuple[int, str, str]:
    """The fenced block that starts at or after line i: (its first line, language, text)."""
    while i < len(lines) and not lines[i].strip():
        i += 1
    if i >= len(lines) or not lines[i].startswith("```"):
        raise SystemExit(f"{path}:{i + 1}: a marker must be followed by a fenced block")
    language = lines[i][3:].strip()
    start = i
    i += 1
    body = []
    while i < len(lines) and not lines[i].startswith("```"):
        body.append(lines[i])
        i += 1
    if i >= len(lines):
        raise SystemExit(f"{path}:{start + 1}: a fenced block that does not end")
    return start, language, "".join(body)


def examples(path: pathlib.Path) -> list[Block]:
    lines = path.read_text(encoding="utf-8").splitlines(keepends=True)
    blocks = []
    i = 0
    while i < len(lines):
        marker = lines[i].strip()
        if marker == EXAMPLE:
            start, language, text = fenced(lines, i + 1, path)
            if language not in LANGUAGES:
                raise SystemExit(f"{path}:{start + 1}: an example in '{language}', "
                                 f"not one of {sorted(LANGUAGES)}")
            blocks.append(Block(path, start + 1, language, text))
            i = start + 1
        elif marker == OUTPUT:
            start, _, text = fenced(lines, i + 1, path)
            if not blocks or blocks[-1].expected is not None:
                raise SystemExit(f"{path}:{start + 1}: an output block follows no example")
            blocks[-1].expected = text
            i = start + 1
        else:
            i += 1
    return blocks


def run(block: Block, folder: pathlib.Path, env: dict, python: str | None) -> str | None:
    """Runs one example in folder; None when it passed, else what went wrong."""
    def call(args, **kw):
        return subprocess.run(args, cwd=folder, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=300, check=False, **kw)

    if block.language in ("cpp", "c"):
        source = folder / ("app.cpp" if block.language == "cpp" else "app.c")
        source.write_text(block.text, encoding="utf-8")
        if block.language == "cpp":
            build = f"c++ -std=c++20 -o app {source.name} $(pkg-config --cflags --libs picmeta)"
        else:
            build = f"cc -o app {source.name} $(pkg-config --cflags --libs pixmark)"
        made = call(["sh", "-c", build])
        if made.returncode != 0:
            return f"does not compile ({build}):\n{made.stderr.decode(errors='replace')}"
        result = call([str(folder / "app")])
    elif block.language == "sh":
        result = call(["bash", "-e", "-o", "pipefail", "-c", block.text])
    else:
        result = call([python, "-"], input=block.text.encode())
    out = result.stdout.decode(errors="replace")
    if result.returncode != 0:
        return (f"exits with status {result.returncode}:\n{out}"
                f"{result.stderr.decode(errors='replace')}")
    if block.expected is not None and out != block.expected:
        return f"prints\n{out}instead of\n{block.expected}"
    return None


def main(argv: list[str]) -> int:
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    source, build = pathlib.Path(argv[1]), pathlib.Path(argv[2])
    python = argv[3] if len(argv) == 4 else None
    documents = [source / "README.md"] + sorted((source / "docs").glob("*.md"))
    blocks = [b for d in documents for b in examples(d)]
    if not blocks:
        print("no examples found: is the marker still <!-- example -->?", file=sys.stderr)
        return 1

    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        prefix = work / "prefix"
        subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)],
                       stdout=subprocess.DEVNULL, check=True)
        env = {k: v for k, v in os.environ.items()
               if k not in ("LD_LIBRARY_PATH", "PYTHONPATH", "CI")}
        env["PATH"] = f"{prefix / 'bin'}{os.pathsep}{env.get('PATH', '/usr/bin:/bin')}"
        env["PKG_CONFIG_PATH"] = os.pathsep.join(str(p) for p in prefix.glob("lib*/pkgconfig"))
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        if python:
            env["PYTHONPATH"] = str(build / "python")
        failures = skipped = 0
        for n, block in enumerate(blocks):
            if block.language == "python" and not python:
                skipped += 1
                continue
            folder = work / f"example-{n}"
            (folder / "data").mkdir(parents=True)
            shutil.copy(source / "data" / "sample.jpg", folder / "data" / "sample.jpg")
            if python:
                venv_bin = folder / ".venv" / "bin"
                venv_bin.mkdir(parents=True)
                (venv_bin / "python").write_text(f'#!/bin/sh\nexec "{python}" "$@"\n')
                (venv_bin / "python").chmod(0o755)
            problem = run(block, folder, env, python)
            if problem:
                failures += 1
                print(f"FAILED {block.where()} ({block.language}) {problem}", file=sys.stderr)
            else:
                print(f"ok     {block.where()} ({block.language})")
    print(f"{len(blocks) - failures - skipped} examples passed, {failures} failed, "
          f"{skipped} skipped")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
