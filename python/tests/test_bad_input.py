"""Broken and hostile input: an exception or a result, never a crash, and no leak."""

import json
import os
import pathlib
import struct
import zlib

import pytest

import picmeta
from conftest import tool_lines

SAMPLE = pathlib.Path(__file__).resolve().parents[2] / "data" / "sample.jpg"


def segment(marker: int, payload: bytes) -> bytes:
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def iim(dataset: int, data: bytes) -> bytes:
    return bytes([0x1C, 0x02, dataset]) + struct.pack(">H", len(data)) + data


def resource(data: bytes, rid: int = 0x0404) -> bytes:
    pad = b"\0" if len(data) % 2 else b""
    return b"8BIM" + struct.pack(">H", rid) + b"\0\0" + struct.pack(">I", len(data)) + data + pad


def jpeg_with_resources(resources: bytes) -> bytes:
    """A JPEG whose Photoshop resources are split over as many APP13 segments as they need."""
    room = 65533 - 14
    parts = [segment(0xED, b"Photoshop 3.0\0" + resources[at:at + room])
             for at in range(0, len(resources), room)]
    return b"\xff\xd8" + b"".join(parts) + segment(0xDA, bytes([1, 1, 0, 0, 63, 0])) + b"\x3f\xff\xd9"


def dense_nested_records(size: int, dataset: int = 25) -> bytes:
    """A header every 5 bytes, each claiming the rest: size / 5 records holding size² / 10 bytes."""
    out = bytearray()
    for at in range(0, size - 4, 5):
        out += bytes([0x1C, 0x02, dataset]) + struct.pack(">H", size - at - 5)
    return bytes(out.ljust(size, b" "))


def xmp_packet(body: str, before: str = "") -> bytes:
    """An XMP packet as Adobe's tools write it, with `body` in its description."""
    return (before + '<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>'
            '<x:xmpmeta xmlns:x="adobe:ns:meta/">'
            '<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
            '<rdf:Description rdf:about="" xmlns:photoshop="http://ns.adobe.com/photoshop/1.0/">'
            + body + '</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end="w"?>').encode()


def jpeg_with_xmp(packet: bytes) -> bytes:
    return (b"\xff\xd8" + segment(0xE1, b"http://ns.adobe.com/xap/1.0/\0" + packet)
            + segment(0xDA, bytes([1, 1, 0, 0, 63, 0])) + b"\x3f\xff\xd9")


def png_chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + b"\0\0\0\0"


def png(*chunks: bytes) -> bytes:
    return b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", bytes(13)) + b"".join(chunks) + png_chunk(b"IEND", b"")


def ztxt(keyword: bytes, text: bytes) -> bytes:
    return png_chunk(b"zTXt", keyword + b"\0\0" + zlib.compress(text, 9))


def raw_iptc_profile(data: bytes) -> bytes:
    return b"\niptc\n%8d\n" % len(data) + data.hex().encode() + b"\n"


# 24 texts that each inflate one byte past the limit of a stream (8 MiB),
# then a good profile: past the file's budget of 64 MB it is passed over.
PAST_BUDGET = png(*[ztxt(b"Raw profile type iptc", b"0" * ((8 << 20) + 1))] * 24,
                  ztxt(b"Raw profile type iptc", raw_iptc_profile(iim(120, b"caption"))))
DC = 'xmlns:dc="http://purl.org/dc/elements/1.1/"'


def billion_laughs() -> str:
    entities = ['<!ENTITY lol "lol">'] + [
        f'<!ENTITY lol{i} "{("&lol;" if i == 1 else f"&lol{i - 1};") * 10}">' for i in range(1, 10)]
    return '<?xml version="1.0"?><!DOCTYPE lolz [' + "".join(entities) + "]>"


KEPT = "<photoshop:Headline>kept</photoshop:Headline>"
GOOD = jpeg_with_resources(resource(iim(120, b"caption") + iim(25, b"k1") + iim(25, b"k2")))


def iim_only(expected):
    """What each mode gives for a file without XMP: the IIM's result, XMP nothing."""
    return {"merged": expected, "iim": expected, "xmp": {}}


def xmp_only(expected):
    return {"merged": expected, "iim": {}, "xmp": expected}


# name: (bytes, what read_bytes gives in each mode: a dict, or an exception type)
BYTES_CASES = {
    "empty": (b"", iim_only({})),
    "one_byte": (b"\xff", iim_only({})),
    "not_an_image": (b"GIF87x" + bytes(100), iim_only({})),
    "soi_only": (b"\xff\xd8", iim_only({})),
    "length_below_2": (b"\xff\xd8\xff\xed\x00\x01", iim_only({})),
    "segment_past_the_end": (b"\xff\xd8\xff\xed\xff\xff" + b"Photoshop 3.0\0", iim_only({})),
    "resource_claims_4_gb": (b"\xff\xd8" + segment(0xED, b"Photoshop 3.0\08BIM\x04\x04\0\0\xff\xff\xff\xff"
                                                     + iim(120, b"x")), iim_only({"Caption": "x"})),
    "10000_app13_segments": (b"\xff\xd8" + segment(0xED, b"Photoshop 3.0\0") * 10_000, iim_only({})),
    "record_past_the_end": (jpeg_with_resources(resource(b"\x1c\x02\x78\xff\xffabc")), iim_only({})),
    "dense_nested_records": (jpeg_with_resources(resource(dense_nested_records(65_536))),
                             iim_only(picmeta.Error)),
    "good": (GOOD, iim_only({"Caption": "caption", "Keywords": ["k1", "k2"]})),
    "xmp_good": (jpeg_with_xmp(xmp_packet(KEPT)), xmp_only({"Headline": "kept"})),
    "xmp_unclosed_element": (jpeg_with_xmp(xmp_packet(KEPT + "<photoshop:City>")), xmp_only({})),
    "xmp_billion_laughs": (jpeg_with_xmp(xmp_packet(
        "<photoshop:Headline>&lol9;</photoshop:Headline>", billion_laughs())), xmp_only({})),
    "xmp_nested_5000_deep": (jpeg_with_xmp(xmp_packet(KEPT + "<a>" * 5_000 + "</a>" * 5_000)),
                              xmp_only({})),
    "xmp_not_utf8": (jpeg_with_xmp(xmp_packet(KEPT).replace(b"kept", b"k\xe9pt")), xmp_only({})),
    "xmp_packet_cut": (jpeg_with_xmp(xmp_packet(KEPT)[:-40]), xmp_only({})),
    "png_past_the_inflate_budget": (PAST_BUDGET, iim_only({})),
    "xmp_list_items_past_the_bound": (png(png_chunk(b"tEXt", b"XML:com.adobe.xmp\0" + xmp_packet(
        f"<dc:subject {DC}><rdf:Bag>" + "<rdf:li/>" * 33_000 + "</rdf:Bag></dc:subject>"))),
        xmp_only(picmeta.Error)),
}


@pytest.mark.parametrize("mode", picmeta.MODES)
@pytest.mark.parametrize("case", BYTES_CASES)
def test_bytes_give_a_result_or_an_exception(case, mode, tmp_path):
    data, expected = BYTES_CASES[case]
    expected = expected[mode]
    path = tmp_path / "x.jpg"
    path.write_bytes(data)
    for result in (lambda: picmeta.read_bytes(data, mode), lambda: picmeta.read(path, mode)):
        if isinstance(expected, dict):
            assert result() == expected
        else:
            with pytest.raises(expected):
                result()
    (_, got), = picmeta.read_many([path], threads=2, mode=mode)
    assert got == expected if isinstance(expected, dict) else isinstance(got, expected)


@pytest.mark.parametrize("mode", picmeta.MODES)
def test_bad_bytes_read_as_the_tool_prints_them(tool, tmp_path, mode):
    paths = []
    for name, (data, _) in BYTES_CASES.items():
        paths.append(tmp_path / name)
        paths[-1].write_bytes(data)
    lines = tool_lines(tool, paths, *(() if mode == "merged" else (f"--{mode}",)))
    assert len(lines) == len(paths)
    for path, line in zip(paths, lines):
        line = json.loads(line)
        del line["file"]
        try:
            got = picmeta.read_bytes(path.read_bytes(), mode, full=True)
        except picmeta.Error as e:
            assert line == {"error": str(e)}
            continue
        got["fields"] = {k: v.isoformat() if hasattr(v, "isoformat") else v
                         for k, v in got["fields"].items()}
        assert got == line, path.name


def test_bounds_reached_are_in_the_full_result():
    assert picmeta.read_bytes(PAST_BUDGET, full=True)["limits"] == ["inflate"]
    assert "limits" not in picmeta.read_bytes(GOOD, full=True)
    with pytest.raises(picmeta.Error, match="IPTC data too large"):
        picmeta.read_bytes(BYTES_CASES["xmp_list_items_past_the_bound"][0])


def test_every_truncation_of_a_jpeg_reads_without_harm():
    data = SAMPLE.read_bytes() + GOOD
    full = picmeta.read_bytes(data)
    assert full
    for n in range(len(data) + 1):
        got = picmeta.read_bytes(data[:n])
        # What a cut file gives is some of what the whole file gives.
        assert set(got) <= set(full), n
    assert picmeta.read_bytes(data[: len(data) - 2]) == full


def test_files_of_every_bad_kind(tmp_path):
    sparse = tmp_path / "huge.jpg"
    with open(sparse, "wb") as f:
        f.write(GOOD[:-2])  # no EOI: the walk stops at SOS anyway
        f.truncate(3 << 30)  # 3 GB, almost all of it a hole
    fifo = tmp_path / "fifo.jpg"
    os.mkfifo(fifo)
    to_zero = tmp_path / "zero.jpg"
    os.symlink("/dev/zero", to_zero)
    nested = tmp_path / "nested.jpg"
    nested.write_bytes(jpeg_with_resources(resource(dense_nested_records(65_536))))
    empty = tmp_path / "empty.jpg"
    empty.write_bytes(b"")
    cases = [(sparse, {"Caption": "caption", "Keywords": ["k1", "k2"]}), (fifo, OSError),
             (to_zero, OSError), (nested, picmeta.Error), (tmp_path, IsADirectoryError),
             (empty, {})]
    for path, expected in cases:
        if isinstance(expected, dict):
            assert picmeta.read(path) == expected, path
        else:
            with pytest.raises(expected):
                picmeta.read(path)
    got = list(picmeta.read_many([p for p, _ in cases] * 50, threads=2))
    for (path, result), (_, expected) in zip(got, cases * 50):
        assert result == expected if isinstance(expected, dict) else isinstance(result, expected)


def rss_kb() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def test_memory_stays_flat_over_many_calls(tmp_path):
    missing = tmp_path / "missing.jpg"
    nested = jpeg_with_resources(resource(dense_nested_records(20_000)))
    sample = SAMPLE.read_bytes()
    xmp = BYTES_CASES["xmp_good"][0]

    def round_of_calls(n):
        for _ in range(n):
            picmeta.read(SAMPLE)
            picmeta.read_bytes(sample)
            picmeta.read_bytes(xmp, full=True)
            picmeta.read(SAMPLE, "iim", full=True)
            try:
                picmeta.read(missing)
            except FileNotFoundError:
                pass
        for _ in picmeta.read_many([SAMPLE, missing] * (n // 2), threads=2):
            pass
        for _ in range(n // 100):
            try:
                picmeta.read_bytes(nested)
            except picmeta.Error:
                pass

    # Buffers and caches are made once; AddressSanitizer's allocator fills
    # its own caches over a longer run before it stays flat.
    round_of_calls(20_000 if "libasan" in os.environ.get("LD_PRELOAD", "") else 2_000)
    before = rss_kb()
    round_of_calls(20_000)
    grown = rss_kb() - before
    # 20,000 dicts or exceptions kept would be several MB.
    assert grown < 2_000, f"RSS grew by {grown} kB"
