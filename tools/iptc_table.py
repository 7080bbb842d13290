#!/usr/bin/env python3
"""Writes the C++ table of the IPTC Photo Metadata Standard from its TechReference.

    tools/iptc_table.py TECHREFERENCE.json [OUTPUT]   writes OUTPUT (default: the checked-in header)
    tools/iptc_table.py --check TECHREFERENCE.json    exit 0 when the checked-in header is what
                                                      the JSON gives, 1 (and a diff) when not,
                                                      77 (skipped) when the JSON is not there

The table holds what the reader needs of every property and structure field:
its id, name and label, its XMP namespace URI and local name, its IIM dataset,
its EXIF tag, datatype, dataformat, occurrence and sort order.  The IPTC's help
texts are not copied.  Python 3 standard library only.
"""

import difflib
import json
import os
import sys
from pathlib import Path

HEADER = Path(__file__).resolve().parent.parent / "src/component/include/picmeta/iptc_standard.hpp"

# The XMP prefixes that the TechReference writes, and their namespace URIs.
NAMESPACES = {
    "dc": "http://purl.org/dc/elements/1.1/",
    "photoshop": "http://ns.adobe.com/photoshop/1.0/",
    "Iptc4xmpCore": "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/",
    "Iptc4xmpExt": "http://iptc.org/std/Iptc4xmpExt/2008-02-29/",
    "plus": "http://ns.useplus.org/ldf/xmp/1.0/",
    "xmpRights": "http://ns.adobe.com/xap/1.0/rights/",
    "xmp": "http://ns.adobe.com/xap/1.0/",
    "exif": "http://ns.adobe.com/exif/1.0/",
}

DATATYPES = {"string": "string", "number": "number", "struct": "structure", "any": "any"}
FORMATS = {
    None: "plain",
    "AltLang": "alt_lang",
    "date-time": "date_time",
    "uri": "uri",
    "url": "url",
    "integer": "integer",
}


def cpp_string(s):
    out = []
    for ch in s:
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= ord(ch) < 0x7F:
            out.append(ch)
        else:
            out.append("".join("\\x%02X" % b for b in ch.encode("utf-8")) + '""')
    return '"' + "".join(out) + '"'


def split_xmp(xmpid):
    if not xmpid:
        return None, ""
    prefix, local = xmpid.split(":", 1)
    if prefix not in NAMESPACES:
        raise SystemExit(f"unknown XMP prefix {prefix!r} in {xmpid!r}")
    return prefix, local


def generate(reference):
    top = reference["ipmd_top"]
    structs = {name: fields for name, fields in reference["ipmd_struct"].items()
               if any(isinstance(v, dict) for v in fields.values())}
    struct_names = sorted(structs)
    struct_index = {name: i for i, name in enumerate(struct_names)}

    xmp_names = set()
    for entry in list(top.values()) + [f for s in structs.values() for f in s.values()
                                       if isinstance(f, dict)]:
        prefix, local = split_xmp(entry.get("XMPid", ""))
        if prefix:
            xmp_names.add((NAMESPACES[prefix], local))
    xmp_names = sorted(xmp_names)
    xmp_key = {name: i for i, name in enumerate(xmp_names)}

    def row(pid, p):
        datatype = DATATYPES[p["datatype"]]
        fmt = p.get("dataformat")
        structure = -1
        if datatype == "structure" and fmt != "AltLang":
            structure = struct_index[fmt]
            kind = "plain"
        else:
            kind = FORMATS[fmt]
        prefix, local = split_xmp(p.get("XMPid", ""))
        iim_record = iim_dataset = 0
        if p.get("IIMid"):
            r, d = p["IIMid"].split(":")
            iim_record, iim_dataset = int(r), int(d)
        exif = int(p.get("EXIFid", "0") or 0)
        key = xmp_key[(NAMESPACES[prefix], local)] if prefix else -1
        return ("    {%s, %s, %s, %s, %s, %d, %d, %d, Datatype::%s, Format::%s, %s, %d, "
                "Occurrence::%s, %s, %d},"
                % (cpp_string(pid), cpp_string(p["name"]), cpp_string(p["label"]),
                   ("ns_" + prefix) if prefix else "{}", cpp_string(local), iim_record,
                   iim_dataset, exif, datatype, kind, cpp_string(fmt or ""), structure,
                   p["propoccurrence"], cpp_string(p["sortorder"]), key))

    props = sorted(top.items(), key=lambda kv: kv[1]["sortorder"])
    lines = []
    w = lines.append
    w("// The IPTC Photo Metadata Standard 2025.1 as data: every property and")
    w("// every structure's fields, as its TechReference (IPTC, CC BY 4.0) gives them.")
    w("// Written by tools/iptc_table.py from iptc-pmd-techreference_2025.1.json;")
    w("// do not edit (the test iptc_table checks it against the JSON).")
    w("// clang-format off")
    w("#ifndef PICMETA_IPTC_STANDARD_HPP")
    w("#define PICMETA_IPTC_STANDARD_HPP")
    w("")
    w("#include <array>")
    w("#include <cstddef>")
    w("#include <cstdint>")
    w("#include <string_view>")
    w("")
    w("namespace picmeta::iptc {")
    w("")
    w("// The XMP namespaces of the standard's properties.")
    for prefix, uri in NAMESPACES.items():
        w(f"inline constexpr std::string_view ns_{prefix} = {cpp_string(uri)};")
    w("")
    w("// A property's kind of value: text, number, structure (or language")
    w("// alternative), or any property of the standard ($anypmdproperty).")
    w("enum class Datatype : std::uint8_t { string, number, structure, any };")
    w("// Its format: alt_lang a text in several languages; date_time an XMP date;")
    w("// uri, url texts; integer a whole number; plain anything else (a")
    w("// structure's format is its `structure`).")
    w("enum class Format : std::uint8_t { plain, alt_lang, date_time, uri, url, integer };")
    w("enum class Occurrence : std::uint8_t { single, multi };")
    w("")
    w("// A property of the standard, or a field of one of its structures.")
    w("struct Property {")
    w("  std::string_view id;     // the TechReference's JSON id (\"cityName\")")
    w("  std::string_view name;   // \"City (legacy)\"")
    w("  std::string_view label;  // \"City\"")
    w("  std::string_view xmp_namespace;  // empty for none")
    w("  std::string_view xmp_name;")
    w("  std::uint8_t iim_record;   // 0 for none")
    w("  std::uint8_t iim_dataset;")
    w("  std::uint16_t exif_tag;    // 0 for none")
    w("  Datatype datatype;")
    w("  Format format;")
    w("  std::string_view dataformat;  // as the TechReference writes it")
    w("  std::int8_t structure;        // index in `structures`, or -1")
    w("  Occurrence occurrence;")
    w("  std::string_view sortorder;")
    w("  std::int16_t xmp_key;         // index in `xmp_names`, or -1")
    w("};")
    w("")
    w("// A structure: its fields are structure_fields[first, first + count).")
    w("struct Structure {")
    w("  std::string_view name;")
    w("  std::uint16_t first;")
    w("  std::uint16_t count;")
    w("};")
    w("")
    w("// An XMP property name: namespace URI and local name.")
    w("struct XmpName {")
    w("  std::string_view ns;")
    w("  std::string_view local;")
    w("};")
    w("")
    w("// The top-level properties, in their sort order.")
    w(f"inline constexpr std::array<Property, {len(props)}> properties{{{{")
    for pid, p in props:
        w(row(pid, p))
    w("}};")
    w("")
    fields = []
    struct_rows = []
    for name in struct_names:
        members = sorted(((k, v) for k, v in structs[name].items() if isinstance(v, dict)),
                         key=lambda kv: kv[1]["sortorder"])
        struct_rows.append(f"    {{{cpp_string(name)}, {len(fields)}, {len(members)}}},")
        fields.extend(members)
    w("// The fields of every structure, one structure after the other, each in")
    w("// its sort order.")
    w(f"inline constexpr std::array<Property, {len(fields)}> structure_fields{{{{")
    for fid, f in fields:
        w(row(fid, f))
    w("}};")
    w("")
    w("// The structures, by name.")
    w(f"inline constexpr std::array<Structure, {len(struct_rows)}> structures{{{{")
    lines.extend(struct_rows)
    w("}};")
    w("")
    w("// Every XMP name of a property or field, sorted by namespace and name.")
    w(f"inline constexpr std::array<XmpName, {len(xmp_names)}> xmp_names{{{{")
    for ns, local in xmp_names:
        prefix = next(p for p, u in NAMESPACES.items() if u == ns)
        w(f"    {{ns_{prefix}, {cpp_string(local)}}},")
    w("}};")
    w("")
    w("}  // namespace picmeta::iptc")
    w("")
    w("#endif")
    w("// clang-format on")
    return "\n".join(lines) + "\n"


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    if check and not Path(args[0]).exists():
        # The TechReference lies outside the tree; without it there is
        # nothing to compare (under CI that is a failure).
        print(f"skipped: {args[0]} is not there")
        return 1 if os.environ.get("CI") else 77
    with open(args[0], encoding="utf-8") as f:
        text = generate(json.load(f))
    out = Path(args[1]) if len(args) > 1 else HEADER
    if check:
        have = out.read_text(encoding="utf-8") if out.exists() else ""
        if have == text:
            return 0
        sys.stdout.writelines(difflib.unified_diff(
            have.splitlines(True), text.splitlines(True), str(out), "generated"))
        return 1
    out.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
