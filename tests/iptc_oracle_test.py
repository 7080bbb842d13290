#!/usr/bin/env python3
"""The whole IPTC standard as picmeta reads it, against ExifTool's structured reading.

    iptc_oracle_test.py PICMETA SAMPLES_DIR TECHREFERENCE.json

Files: the IPTC reference image, copies of it that ExifTool rewrites with the
reference image's XMP in each container that carries XMP, and packet files
holding every RDF form of a structure and several languages.  ExifTool reads
all of them in one process (`-j -struct -G1 -n -a -XMP:all -IPTC:all`);
picmeta reads them in one process (`--xmp --json`, and `--iim --json` for the
IIM); every property of the standard that either reads must be the same in the
other, value for value.  Exit 77 (skipped) without ExifTool or the samples.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

FORMS = """<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/"
 xmlns:Iptc4xmpCore="http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/"
 xmlns:Iptc4xmpExt="http://iptc.org/std/Iptc4xmpExt/2008-02-29/"
 xmlns:plus="http://ns.useplus.org/ldf/xmp/1.0/" xmlns:photoshop="http://ns.adobe.com/photoshop/1.0/"
 xmlns:exif="http://ns.adobe.com/exif/1.0/" Iptc4xmpExt:AISystemUsed="Gen 4">
<dc:title><rdf:Alt><rdf:li xml:lang="x-default">Lake</rdf:li><rdf:li xml:lang="de">See</rdf:li>
<rdf:li xml:lang="fr">Lac</rdf:li></rdf:Alt></dc:title>
<Iptc4xmpCore:CreatorContactInfo Iptc4xmpCore:CiAdrCity="Ulm" Iptc4xmpCore:CiAdrCtry="DE"/>
<Iptc4xmpExt:LocationShown><rdf:Bag>
 <rdf:li rdf:parseType="Resource"><Iptc4xmpExt:City>A</Iptc4xmpExt:City><exif:GPSLatitude>48,30.5N</exif:GPSLatitude></rdf:li>
 <rdf:li><rdf:Description><Iptc4xmpExt:City>B</Iptc4xmpExt:City><Iptc4xmpExt:CountryCode>DE</Iptc4xmpExt:CountryCode></rdf:Description></rdf:li>
 <rdf:li><rdf:Description Iptc4xmpExt:City="C" Iptc4xmpExt:Sublocation="Old town"/></rdf:li>
 <rdf:li Iptc4xmpExt:City="D"/>
</rdf:Bag></Iptc4xmpExt:LocationShown>
<Iptc4xmpExt:PersonInImageWDetails><rdf:Bag><rdf:li rdf:parseType="Resource">
 <Iptc4xmpExt:PersonName><rdf:Alt><rdf:li xml:lang="x-default">Anna</rdf:li></rdf:Alt></Iptc4xmpExt:PersonName>
 <Iptc4xmpExt:PersonId><rdf:Bag><rdf:li>https://id.example/anna</rdf:li></rdf:Bag></Iptc4xmpExt:PersonId>
</rdf:li></rdf:Bag></Iptc4xmpExt:PersonInImageWDetails>
<Iptc4xmpExt:ModelAge><rdf:Bag><rdf:li>25</rdf:li><rdf:li>31</rdf:li></rdf:Bag></Iptc4xmpExt:ModelAge>
<Iptc4xmpExt:MaxAvailWidth>4000</Iptc4xmpExt:MaxAvailWidth>
</rdf:Description></rdf:RDF></x:xmpmeta>
"""

# The containers ExifTool writes the reference image's XMP into: a small
# sample of each, copied first.
CONTAINERS = [
    "containers/exiftool/PNG.png",
    "containers/exiv2/test.tiff",
    "containers/synthetic/webp_xmp.webp",
    "containers/exiv2/20110626_213900.psd",
    "containers/exiftool/GIF.gif",
    "containers/synthetic/jp2_iim_xmp.jp2",
    "containers/exiftool/JXL.jxl",
]


def dates(v):
    """ExifTool's date form and XMP's, to one form."""
    s = str(v)
    if len(s) >= 10 and s[4] == ":" and s[7] == ":":
        s = s[:4] + "-" + s[5:7] + "-" + s[8:]
    s = s.replace(" ", "T", 1)
    if s.endswith("Z"):
        s = s[:-1] + "+00:00"
    return s


def languages(et, key):
    """An AltLang as ExifTool gives it (KEY and KEY-lang) as a dict."""
    out = {}
    if key in et:
        out["x-default"] = str(et[key])
    for k, v in et.items():
        if k.startswith(key + "-"):
            out[k[len(key) + 1:]] = str(v)
    return out


class Oracle:
    def __init__(self, reference):
        self.top = reference["ipmd_top"]
        self.structs = reference["ipmd_struct"]

    def convert(self, p, et, key):
        """The value of definition p at `key` of ExifTool's object `et`, in picmeta's form."""
        fmt = p.get("dataformat")
        if fmt == "AltLang":
            langs = languages(et, key)
            return langs or None
        if key not in et:
            return None
        v = et[key]
        multi = p["propoccurrence"] == "multi"
        if p["datatype"] == "struct":
            items = v if isinstance(v, list) else [v]
            out = [self.structure(fmt, item) for item in items if isinstance(item, dict)]
            out = [o for o in out if o]
            if not multi:
                return out[0] if out else None
            return out or None
        if multi:
            items = v if isinstance(v, list) else [v]
            if p["datatype"] == "number":
                return [float(i) for i in items]
            return [str(i) for i in items]
        if p["datatype"] == "number":
            return float(v)
        if fmt == "date-time":
            return dates(v)
        return str(v) if str(v) != "" else None

    def structure(self, name, et):
        out = {}
        for fid, f in self.structs[name].items():
            if not isinstance(f, dict) or "etTag" not in f:
                continue
            v = self.convert(f, et, f["etTag"])
            if v is not None:
                out[fid] = v
        if name == "ImageRegion":
            # The properties a region holds, by ExifTool's name without its group.
            for pid, p in self.top.items():
                if "etXMP" in p:
                    v = self.convert(p, et, p["etXMP"].split(":", 1)[1])
                    if v is not None:
                        out[pid] = v
        return out


def normalise(p, oracle, v):
    """picmeta's value in the oracle's form: numbers as floats, dates in one form."""
    if v is None:
        return None
    fmt = p.get("dataformat")
    if p["datatype"] == "number":
        return [float(i) for i in v] if isinstance(v, list) else float(v)
    if fmt == "date-time":
        return dates(v)
    if p["datatype"] == "struct" and fmt != "AltLang":
        items = v if isinstance(v, list) else [v]
        out = []
        for item in items:
            o = {}
            for fid, fv in item.items():
                f = oracle.structs[fmt].get(fid) or oracle.top[fid]
                o[fid] = normalise(f, oracle, fv)
            out.append(o)
        return out if isinstance(v, list) else out[0]
    return v


# ExifTool gives the PLUS vocabulary's values without their namespace.
PLUS_VOCABULARY = "http://ns.useplus.org/ldf/vocab/"


def same(a, b):
    """Equal, numbers within 1e-9, PLUS codes with or without their namespace."""
    if isinstance(a, float) or isinstance(b, float):
        return isinstance(a, (int, float)) and isinstance(b, (int, float)) and abs(a - b) < 1e-9
    if isinstance(a, str) and isinstance(b, str):
        return a.removeprefix(PLUS_VOCABULARY) == b.removeprefix(PLUS_VOCABULARY)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def drop(v, field):
    """v without `field` in any structure it holds."""
    if isinstance(v, list):
        return [drop(i, field) for i in v]
    if isinstance(v, dict):
        return {k: drop(i, field) for k, i in v.items() if k != field}
    return v


def compare(name, oracle, ours, et, group_key):
    failures = []
    for pid, p in oracle.top.items():
        key = p.get(group_key)
        if not key:
            continue
        want = oracle.convert(p, et, key)
        got = normalise(p, oracle, ours.get(pid))
        if group_key == "etIIM":
            # The rules' conversions of IIM, applied to ExifTool's values.
            if pid == "dateCreated" and got is not None:
                # Compared by 2:55's date; picmeta adds 2:60's time and zone.
                got = got[:10]
                want = dates(et.get("IPTC:DateCreated", ""))[:10] or None
            elif pid == "intellectualGenre" and want and want[3:4] == ":" and want[:3].isdigit():
                want = want[4:]
            elif pid == "subjectCodes" and want:
                want = [c.split(":")[1] if ":" in c else c for c in want]
        if pid in ("locationCreated", "locationsShown") and name.startswith(
                ("reference", "w-")):
            # The reference image writes GPSAltitudeRef in the Iptc4xmpExt
            # namespace; fields are matched by namespace and name (ExifTool
            # matches by name alone).
            want = drop(want, "gpsAltitudeRef")
        if not same(got, want) and not (want is None and got is None):
            failures.append(f"{name}: {pid}: picmeta {got!r}, ExifTool {want!r}")
    return failures


def main(argv):
    picmeta, samples, techref = (Path(a) for a in argv[1:4])
    exiftool = shutil.which("exiftool")
    reference_image = samples / "iptc-reference/IPTC-PhotometadataRef-Std2024.1.jpg"
    if not exiftool or not reference_image.exists() or not techref.exists():
        print("skipped: ExifTool or the samples are not there")
        return 1 if os.environ.get("CI") and exiftool else 77
    oracle = Oracle(json.loads(techref.read_text(encoding="utf-8")))
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        files = [tmp / "reference.jpg"]
        shutil.copyfile(reference_image, files[0])
        forms = tmp / "forms.xmp"
        forms.write_text(FORMS, encoding="utf-8")
        files.append(forms)
        written = []
        for c in CONTAINERS:
            src = samples / c
            if src.exists():
                dst = tmp / ("w-" + src.name)
                shutil.copyfile(src, dst)
                written.append(dst)
        if written:
            subprocess.run([exiftool, "-q", "-q", "-m", "-overwrite_original", "-tagsfromfile",
                            str(reference_image), "-xmp:all"] + [str(w) for w in written],
                           check=False, stdout=subprocess.DEVNULL)
            files += written
        et_out = subprocess.run([exiftool, "-j", "-struct", "-G1", "-n", "-a", "-XMP:all",
                                 "-IPTC:all"] + [str(f) for f in files],
                                capture_output=True, text=True, check=False).stdout
        et = {Path(o["SourceFile"]).name: o for o in json.loads(et_out)}
        failures = []
        checked = 0
        for mode, group in (("--xmp", "etXMP"), ("--iim", "etIIM")):
            lines = subprocess.run([str(picmeta), "--json", mode] + [str(f) for f in files],
                                   capture_output=True, text=True, check=True).stdout.splitlines()
            for line in lines:
                got = json.loads(line)
                name = Path(got["file"]).name
                if mode == "--iim" and name != "reference.jpg":
                    continue
                # ExifTool's XMP group names (XMP-iptcCore, ...) without the
                # file's own: the -G1 names are those the TechReference gives.
                failures += compare(f"{name} {mode}", oracle, got.get("iptc", {}), et[name], group)
                checked += 1
        for f in failures:
            print(f)
        print(f"{checked} readings compared, {len(failures)} differences")
        return 1 if failures or checked < 3 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
