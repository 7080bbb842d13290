"""picmeta.read, read_bytes and read_many against the tool, and their errors."""

import ast
import datetime
import errno
import gc
import json
import os
import pathlib
import pydoc
import threading

import pytest

import picmeta


# The tool's option for each mode.
MODE_OPTIONS = {"merged": (), "iim": ("--iim",), "xmp": ("--xmp",)}


def as_json(fields: dict) -> dict:
    """A dict of read() in the form of a JSON line's "fields"."""
    return {k: v.isoformat() if isinstance(v, datetime.date) else v for k, v in fields.items()}


def full_as_json(full: dict) -> dict:
    """A full result of read() in the form of a JSON line without "file"."""
    out = dict(full)
    out["fields"] = as_json(full["fields"])
    if "fields_elsewhere" in full:
        out["fields_elsewhere"] = {k: as_json(v) for k, v in full["fields_elsewhere"].items()}
    return out


def ordered(d):
    """A JSON value with the order of every object's keys made visible to ==."""
    if isinstance(d, dict):
        return [(k, ordered(v)) for k, v in d.items()]
    return d


def check_types(fields: dict) -> None:
    for name, value in fields.items():
        if name in ("Keywords", "SupplementalCategorys"):
            assert isinstance(value, list) and all(isinstance(v, str) for v in value), name
        elif name == "DateCreated":
            assert type(value) is datetime.date
        elif name == "Priority":
            assert type(value) is int and value != 0
        else:
            assert isinstance(value, str) and value, name


@pytest.mark.parametrize("mode", MODE_OPTIONS)
def test_read_gives_the_tools_line_for_every_sample(sample_files, tool_json, mode):
    lines = tool_json(sample_files, *MODE_OPTIONS[mode])
    assert len(lines) == len(sample_files)
    with_fields = 0
    for path, line in zip(sample_files, lines):
        assert line.pop("file") == path
        if "error" in line:
            with pytest.raises(Exception):
                picmeta.read(path, mode)
            continue
        got = picmeta.read(path, mode)
        check_types(got)
        # The same fields in the same order, and with full=True the rest of
        # the line.
        assert ordered(as_json(got)) == ordered(line["fields"]), path
        assert ordered(full_as_json(picmeta.read(path, mode, full=True))) == ordered(line), path
        with_fields += bool(got)
    assert with_fields > 50  # most samples carry IPTC


def expected_rows(samples_dir):
    """(path, expected line) of both files of expected containers, fields and XMP fields."""
    rows = []
    for listing in (samples_dir / "expected-v2.jsonl", samples_dir / "containers" / "expected.jsonl"):
        with open(listing, encoding="utf-8") as f:
            for text in f:
                line = json.loads(text)
                rows.append((listing.parent / line["file"], line))
    return rows


def test_each_mode_gives_the_expected_fields_of_every_sample(samples_dir):
    rows = expected_rows(samples_dir)
    assert len(rows) > 250
    elsewhere = 0
    for path, want in rows:
        for mode, key in (("merged", "merged"), ("iim", "fields"), ("xmp", "xmp_fields")):
            got = picmeta.read(path, mode, full=True)
            assert got["container"] == want["container"], (path, mode)
            assert ordered(as_json(got["fields"])) == ordered(want[key]), (path, mode)
            assert set(got) <= {"container", "fields", "fields_elsewhere", "sources", "iptc",
                                "warnings", "limits"}
            assert ("sources" in got) == (mode == "merged")
            if mode == "xmp" or not want["fields_elsewhere"]:
                assert "fields_elsewhere" not in got, (path, mode)
            else:
                places = {k: as_json(v) for k, v in got["fields_elsewhere"].items()}
                assert ordered(places) == ordered(want["fields_elsewhere"]), (path, mode)
                elsewhere += mode == "iim"
        sources = picmeta.read(path, full=True)["sources"]
        assert sources["digest"] in ("none", "match", "mismatch")
        # Fields from a source prove that it was found.
        assert sources["iim"] or not want["fields"], path
        assert sources["xmp"] or not want["xmp_fields"], path
    assert elsewhere >= 3


def test_modes_are_checked():
    sample = pathlib.Path(__file__).resolve().parents[2] / "data" / "sample.jpg"
    assert picmeta.MODES == ("merged", "iim", "xmp")
    for mode in ("", "IIM", "both", "merged "):
        with pytest.raises(ValueError, match="mode"):
            picmeta.read(sample, mode)
        with pytest.raises(ValueError, match="mode"):
            picmeta.read_bytes(b"", mode)
        with pytest.raises(ValueError, match="mode"):
            picmeta.read_many([sample], mode=mode)  # at once, not at the first result
    with pytest.raises(TypeError):
        picmeta.read(sample, None)
    with pytest.raises(TypeError):
        picmeta.read(sample, "merged", True)  # full is keyword-only


@pytest.mark.parametrize("mode", MODE_OPTIONS)
def test_read_bytes_equals_read_for_every_sample(sample_files, mode):
    for path in sample_files:
        with open(path, "rb") as f:
            data = f.read()
        try:
            expected = picmeta.read(path, mode, full=True)
        except picmeta.Error:
            with pytest.raises(picmeta.Error):
                picmeta.read_bytes(data, mode)
            continue
        assert picmeta.read_bytes(data, mode, full=True) == expected, path
        assert picmeta.read_bytes(data, mode) == expected["fields"], path
        assert picmeta.read_bytes(bytearray(data), mode) == expected["fields"]
        assert picmeta.read_bytes(memoryview(data), mode) == expected["fields"]


@pytest.mark.parametrize("threads", [1, 2, 3, 0])
def test_read_many_gives_what_read_gives_in_input_order(sample_files, threads):
    # Several rounds, so that the window of paths in flight wraps around.
    paths = sample_files * 3
    got = list(picmeta.read_many(paths, threads=threads))
    assert [p for p, _ in got] == paths
    for path, result in got:
        assert result == picmeta.read(path), path


@pytest.mark.parametrize("mode", ["iim", "xmp"])
@pytest.mark.parametrize("threads", [1, 2])
def test_read_many_full_in_each_mode_gives_what_read_gives(sample_files, mode, threads):
    got = list(picmeta.read_many(sample_files, threads, mode, full=True))
    assert [p for p, _ in got] == sample_files
    for path, result in got:
        try:
            expected = picmeta.read(path, mode, full=True)
        except picmeta.Error:
            assert isinstance(result, picmeta.Error)
            continue
        assert result == expected, path


def test_path_kinds(tmp_path, tool_json):
    jpeg = (pathlib.Path(__file__).resolve().parents[2] / "data" / "sample.jpg").read_bytes()
    # A name that is not UTF-8 is read from its bytes, as the tool reads it.
    name = tmp_path / os.fsdecode(b"caf\xe9.jpg")
    name.write_bytes(jpeg)
    expected = picmeta.read_bytes(jpeg)
    assert expected["City"] == "Zürich"
    assert picmeta.read(name) == expected
    assert picmeta.read(str(name)) == expected
    assert picmeta.read(os.fsencode(name)) == expected
    assert [r for _, r in picmeta.read_many([name, os.fsencode(name)])] == [expected] * 2
    assert tool_json([name])[0]["file_bytes"]


def _sidecar(city):
    return (
        '<?xml version="1.0"?><x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF '
        'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description '
        'xmlns:photoshop="http://ns.adobe.com/photoshop/1.0/" '
        f'photoshop:City="{city}"/></rdf:RDF></x:xmpmeta>'
    )


def test_images_are_read_with_their_sidecars(tmp_path):
    jpeg = (pathlib.Path(__file__).resolve().parents[2] / "data" / "sample.jpg").read_bytes()
    (tmp_path / "a.NEF").write_bytes(jpeg)
    (tmp_path / "a.xmp").write_text(_sidecar("Lightroom"))
    (tmp_path / "b.jpg").write_bytes(jpeg)
    (tmp_path / "lone.xmp").write_text(_sidecar("Orphan"))
    raw = tmp_path / "a.NEF"
    assert picmeta.read(raw)["City"] == "Lightroom"
    assert picmeta.read(raw, "xmp") == {"City": "Lightroom"}
    assert picmeta.read(raw, "iim")["City"] == "Zürich"
    full = picmeta.read(raw, full=True)
    assert list(full)[:3] == ["container", "sidecar", "fields"]
    assert full["sidecar"] == str(tmp_path / "a.xmp")
    # The sources say that the sidecar gave fields, as the tool's line does.
    assert full["sources"] == {"iim": True, "xmp": False, "digest": "none", "sidecar": True}
    plain = picmeta.read(tmp_path / "b.jpg", full=True)
    assert "sidecar" not in plain and "sidecar" not in plain["sources"]
    # The IIM alone reads no sidecar, and names none.
    assert "sidecar" not in picmeta.read(raw, "iim", full=True)
    assert picmeta.read(tmp_path / "lone.xmp", full=True)["container"] == "xmp"
    got = {os.path.basename(p): r["City"] for p, r in picmeta.read_many(
        [str(raw), str(tmp_path / "b.jpg"), str(tmp_path / "lone.xmp")], threads=2)}
    assert got == {"a.NEF": "Lightroom", "b.jpg": "Zürich", "lone.xmp": "Orphan"}
    # Bytes in memory have no folder, so no sidecar.
    assert picmeta.read_bytes(raw.read_bytes())["City"] == "Zürich"


ERRORS = {
    # name: (how to make the path in tmp_path, exception, errno)
    "missing_file": (lambda d: d / "missing.jpg", FileNotFoundError, errno.ENOENT),
    "missing_folder": (lambda d: d / "no" / "x.jpg", FileNotFoundError, errno.ENOENT),
    "folder": (lambda d: d, IsADirectoryError, errno.EISDIR),
    "file_as_folder": (lambda d: (d / "f").write_bytes(b"") or d / "f" / "x.jpg",
                       NotADirectoryError, errno.ENOTDIR),
    "fifo_not_opened": (lambda d: os.mkfifo(d / "p.jpg") or d / "p.jpg", OSError, errno.ENODEV),
    "device": (lambda d: pathlib.Path("/dev/null"), OSError, errno.ENODEV),
    "link_loop": (lambda d: os.symlink("loop.jpg", d / "loop.jpg") or d / "loop.jpg",
                  OSError, errno.ELOOP),
    "name_too_long": (lambda d: d / ("x" * 300), OSError, errno.ENAMETOOLONG),
    "path_too_long": (lambda d: pathlib.Path("/" + "a/" * 3000), OSError, errno.ENAMETOOLONG),
}


@pytest.mark.parametrize("case", ERRORS)
def test_a_file_that_cannot_be_read_raises_the_matching_oserror(tmp_path, case):
    make, exc_type, err = ERRORS[case]
    path = make(tmp_path)
    with pytest.raises(exc_type) as info:
        picmeta.read(path)
    assert info.value.errno == err
    assert info.value.filename == path
    (p, e), = picmeta.read_many([path])
    assert p is path and type(e) is type(info.value) and e.errno == err and e.filename == path


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files without read permission")
def test_unreadable_file_raises_permission_error(tmp_path):
    path = tmp_path / "secret.jpg"
    path.write_bytes(b"\xff\xd8")
    path.chmod(0)
    with pytest.raises(PermissionError):
        picmeta.read(path)


def test_not_jpeg_and_no_iptc_give_an_empty_dict(tmp_path):
    cases = {"empty": b"", "text": b"hello", "png": b"\x89PNG\r\n\x1a\n" + bytes(100),
             "jpeg_without_iptc": b"\xff\xd8\xff\xd9"}
    for name, data in cases.items():
        (tmp_path / name).write_bytes(data)
        assert picmeta.read(tmp_path / name) == {}, name
        assert picmeta.read_bytes(data) == {}, name


def test_bad_arguments():
    with pytest.raises(ValueError):
        picmeta.read("a\0b.jpg")
    with pytest.raises(TypeError):
        picmeta.read(3)
    with pytest.raises(TypeError):
        picmeta.read_bytes("not bytes")
    with pytest.raises((TypeError, BufferError, ValueError)):
        picmeta.read_bytes(memoryview(b"\xff\xd8" * 8)[::2])  # not contiguous
    for threads in (-1, 1025):
        with pytest.raises(ValueError):
            picmeta.read_many([], threads=threads)


def test_read_many_errors_are_values_and_the_batch_goes_on(tmp_path):
    good = pathlib.Path(__file__).resolve().parents[2] / "data" / "sample.jpg"
    paths = [good, tmp_path / "missing.jpg", "a\0b", tmp_path, good]
    got = list(picmeta.read_many(paths, threads=2))
    assert [p for p, _ in got] == paths
    assert got[0][1] == got[4][1] == picmeta.read(good)
    assert isinstance(got[1][1], FileNotFoundError)
    assert isinstance(got[2][1], ValueError)
    assert isinstance(got[3][1], IsADirectoryError)


@pytest.mark.parametrize("threads", [1, 2])
def test_read_many_raises_for_a_non_path_when_its_turn_comes(threads):
    good = str(pathlib.Path(__file__).resolve().parents[2] / "data" / "sample.jpg")
    it = picmeta.read_many([good, good, 42, good], threads=threads)
    assert next(it)[0] == good
    assert next(it)[0] == good
    with pytest.raises(TypeError):
        next(it)


def test_read_many_raises_the_iterables_exception_after_the_paths_before_it():
    good = str(pathlib.Path(__file__).resolve().parents[2] / "data" / "sample.jpg")

    def paths():
        yield good
        yield good
        raise KeyError("broken list")

    it = picmeta.read_many(paths(), threads=2)
    assert [next(it)[0], next(it)[0]] == [good, good]
    with pytest.raises(KeyError, match="broken list"):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


@pytest.mark.parametrize("threads", [1, 4])
def test_read_many_takes_paths_lazily(threads):
    good = str(pathlib.Path(__file__).resolve().parents[2] / "data" / "sample.jpg")
    pulled = 0

    def paths():
        nonlocal pulled
        while True:  # endless: only a lazy reader gets anywhere
            pulled += 1
            yield good

    it = picmeta.read_many(paths(), threads=threads)
    for _ in range(1000):
        next(it)
    # The window: 1000 yielded, at most 64 (16 per thread) read ahead.
    assert 1000 <= pulled <= 1000 + max(64, 16 * threads) + 1
    del it
    gc.collect()


def test_an_abandoned_read_many_stops_its_threads():
    good = str(pathlib.Path(__file__).resolve().parents[2] / "data" / "sample.jpg")
    before = threading.active_count(), len(os.listdir("/proc/self/task"))
    for _ in range(20):
        it = picmeta.read_many([good] * 10_000, threads=4)
        next(it)
        del it
    gc.collect()
    assert len(os.listdir("/proc/self/task")) == before[1]


def test_read_releases_the_gil(tmp_path):
    # Threads of the caller's read side by side with read_many's own: both
    # finish, and the results agree.
    good = str(pathlib.Path(__file__).resolve().parents[2] / "data" / "sample.jpg")
    expected = picmeta.read(good)
    results = []

    def reader():
        results.append(all(picmeta.read(good) == expected for _ in range(2000)))

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    assert all(r == expected for _, r in picmeta.read_many([good] * 2000, threads=2))
    for t in threads:
        t.join()
    assert results == [True] * 4


def test_help_explains_the_package():
    text = pydoc.render_doc(picmeta, renderer=pydoc.plaintext)
    for words in ("read(path", "read_bytes(data", "read_many(paths", "threads=0",
                  "= 'merged', *, full", "--iim", "--xmp", "fields_elsewhere",
                  "sources", "MODES", "FileNotFoundError", "picmeta.Error", "DateCreated",
                  "datetime.date", "Keywords", "picmeta.dask"):
        assert words in text, words
    assert picmeta.FIELDS[0] == "Caption" and picmeta.FIELDS[-1] == "Keywords"
    assert len(picmeta.FIELDS) == 19
    assert issubclass(picmeta.Error, ValueError)
    stubs = pathlib.Path(picmeta.__file__).with_name("__init__.pyi").read_text()
    ast.parse(stubs)
    for name in ("def read(", "def read_bytes(", "def read_many(", "class Error(",
                 "class FullResult(", "MODES:"):
        assert name in stubs
    assert pathlib.Path(picmeta.__file__).with_name("py.typed").exists()


def test_full_results_give_the_whole_standard():
    sample = pathlib.Path(__file__).resolve().parents[2] / "data" / "sample.jpg"
    got = picmeta.read(str(sample), full=True)["iptc"]
    assert got["title"] == {"x-default": "Lake at dawn"}
    assert got["creatorNames"] == ["Anna Muster"]
    assert got["dateCreated"] == "2024-05-21"
    assert list(got)[:2] == ["cityName", "copyrightNotice"]  # the standard's order
    assert picmeta.read_bytes(sample.read_bytes(), full=True)["iptc"] == got
    assert picmeta.read(str(sample), "iim", full=True)["iptc"]["keywords"] == ["lake", "dawn", "Zürich"]
    assert "iptc" not in picmeta.read(str(sample), "xmp", full=True)
    [many] = list(picmeta.read_many([str(sample)], full=True))
    assert many[-1]["iptc"] == got  # (path, result)


def test_check_gives_the_tools_findings(samples_dir, tool):
    """picmeta.check(path) is the "findings" of `picmeta --check --json`."""
    paths = sorted(str(p) for p in samples_dir.rglob("*.jpg"))[:40]
    data = b"".join(os.fsencode(p) + b"\0" for p in paths)
    import subprocess
    run = subprocess.run([tool, "--check", "--json", "--progress=never", "-0", "-"], input=data,
                         stdout=subprocess.PIPE, check=False)
    assert run.returncode in (0, 1, 3), run.returncode
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    assert len(lines) == len(paths)
    found_any = False
    for path, line in zip(paths, lines):
        if "error" in line:
            with pytest.raises(OSError):
                picmeta.check(path)
            continue
        assert picmeta.check(path) == line["findings"], path
        found_any = found_any or bool(line["findings"])
    assert found_any
    with pytest.raises(FileNotFoundError):
        picmeta.check("no such file.jpg")
