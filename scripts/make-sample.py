#!/usr/bin/env python3
"""Writes data/sample.jpg: a tiny valid JPEG (8x8, mid grey) whose APP13
segment carries IPTC fields in a Photoshop image resource block, as
Photoshop and Lightroom store them.  The project's bundled sample.

usage: scripts/make-sample.py [OUTPUT]   (default data/sample.jpg)
"""
import struct
import sys


def segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def iim(dataset, text, record=2):
    data = text.encode("utf-8") if isinstance(text, str) else text
    return bytes([0x1C, record, dataset]) + struct.pack(">H", len(data)) + data


def resource(rid, data, name=b""):
    block = b"8BIM" + struct.pack(">H", rid)
    name_field = bytes([len(name)]) + name
    if len(name_field) % 2:
        name_field += b"\0"
    block += name_field + struct.pack(">I", len(data)) + data
    return block + (b"\0" if len(data) % 2 else b"")


def sample():
    records = b"".join([
        iim(90, b"\x1b%G", record=1),  # coded character set: UTF-8
        iim(0, b"\x00\x04"),
        iim(5, "Lake at dawn"),
        iim(10, "3"),
        iim(15, "NAT"),
        iim(20, "Landscape"),
        iim(25, "lake"),
        iim(25, "dawn"),
        iim(25, "Zürich"),
        iim(55, "20240521"),
        iim(80, "Anna Muster"),
        iim(85, "Photographer"),
        iim(90, "Zürich"),
        iim(95, "ZH"),
        iim(101, "Switzerland"),
        iim(105, "Calm morning on the lake"),
        iim(110, "picmeta project"),
        iim(116, "(c) 2024 picmeta project, free to use"),
        iim(120, "Mist over the lake just before sunrise.\rSecond line of the caption."),
        iim(122, "picmeta"),
    ])
    resources = resource(0x0404, records)
    jfif = b"JFIF\0" + bytes([1, 1, 0]) + struct.pack(">HH", 1, 1) + b"\0\0"
    dqt = b"\x00" + bytes([1] * 64)
    sof = bytes([8]) + struct.pack(">HH", 8, 8) + bytes([1, 1, 0x11, 0])
    # One-symbol Huffman tables: DC difference category 0, AC end of block.
    dht = b"\x00" + bytes([1] + [0] * 15) + b"\x00" + b"\x10" + bytes([1] + [0] * 15) + b"\x00"
    sos = bytes([1, 1, 0x00, 0, 63, 0])
    scan = bytes([0x3F])  # DC code '0', EOB code '0', padded with 1 bits
    return (b"\xFF\xD8" + segment(0xE0, jfif) +
            segment(0xED, b"Photoshop 3.0\0" + resources) +
            segment(0xDB, dqt) + segment(0xC0, sof) + segment(0xC4, dht) +
            segment(0xDA, sos) + scan + b"\xFF\xD9")


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "data/sample.jpg"
    with open(out, "wb") as f:
        f.write(sample())
