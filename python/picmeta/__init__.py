"""Read the IPTC fields of image files (IIM and XMP).

picmeta reads the fields that news agencies, museums and photographers
write into their images (caption, headline, by-line, city, keywords, ...)
in JPEG, TIFF and raw files, PSD, PNG, WebP, HEIF, AVIF, JPEG XL,
JPEG 2000, GIF and more, exactly as the command-line tool ``picmeta
--json`` prints them: a dict holds the members of one JSON line's
``"fields"``, with the same names in the same order.

    >>> import picmeta
    >>> picmeta.read("photo.jpg")
    {'Caption': 'Sunrise over the harbour', 'ByLine': 'Anna Berg',
     'DateCreated': datetime.date(2021, 6, 3), 'Keywords': ['harbour', 'dawn']}

Modes
    As for the tool, ``mode`` chooses where the fields come from:
    ``"merged"`` (the default, as ``picmeta`` without options) reconciles
    the IIM and the XMP of a file field by field; ``"iim"`` (``--iim``)
    gives the IIM at the container's standard place only; ``"xmp"``
    (``--xmp``) the XMP only.  Any other mode raises ``ValueError``;
    ``MODES`` lists the three.

Full results
    With ``full=True``, ``read``, ``read_bytes`` and ``read_many`` give the
    rest of the tool's JSON line too: a dict of its members after
    ``"file"``, in their order, with the values as above::

        {'container': 'jpeg',            # "tiff", "png", ..., "other"
         'fields': {...},                # what full=False gives
         'fields_elsewhere': {'APP1-Exif/IFD0/33723': {...}},
         'sources': {'iim': True, 'xmp': True, 'digest': 'match'}}

    ``fields_elsewhere`` (IIM found at other places of the file, by
    location) is there only when such a place has fields, and never in
    ``"xmp"`` mode; ``sources`` (whether the file has IIM at its standard
    place and XMP, and how the stored IPTC digest relates to its IIM:
    ``"none"``, ``"match"`` or ``"mismatch"``) only in ``"merged"`` mode.
    ``limits`` is there only for a file that reached a bound of the work
    for one file: ``"inflate"`` (its compressed data past 64 MB in all, or
    past 256 streams: the rest was passed over) or ``"xml"`` (an XMP packet
    refused because parsing it needed more than 28 MB).  What was found
    before the bound stands.

Values
    Text fields are ``str``: bytes that are valid UTF-8 are read as UTF-8,
    any others as Windows-1252, each value on its own; control characters
    are kept.  ``Keywords`` and ``SupplementalCategorys`` are ``list[str]``
    (every record in file order, duplicates and empty entries kept).
    ``DateCreated`` is a ``datetime.date``, ``Priority`` (the IPTC Urgency)
    an ``int``.  Only fields that hold a value are present; ``FIELDS`` lists
    all nineteen names in their order.

Nothing found
    A file of no known image format, or one without IPTC fields, gives
    ``{}``, as the tool prints ``"fields":{}`` for it.

Errors
    A file that cannot be opened or read raises ``OSError`` with the errno
    of the failing call, so Python picks the subclass:
    ``FileNotFoundError``, ``PermissionError``, ``IsADirectoryError``, ...;
    ``filename`` is the path as given.  Only regular files are read: a
    FIFO or a device raises ``OSError`` with errno ``ENODEV`` ("Not a
    regular file") without being opened.  A path holding a NUL byte raises
    ``ValueError``; a path of the wrong type ``TypeError``.  ``picmeta.Error``
    (a ``ValueError``) is raised for a file whose IPTC lists exceed the
    bounds of a read (records nested in each other's data, which only
    crafted files have; the tool reports such a file as an error too), and
    ``MemoryError`` when reading runs out of memory.

Threads
    The GIL is released while a file is read, so threads of the caller's
    read in parallel; ``read_many`` reads on threads of its own.

Whole archives on a Dask cluster: see ``picmeta.dask``.
"""

from __future__ import annotations

import os
from typing import Iterable, Iterator, Optional, Union

from ._picmeta import FIELDS, MODES, Error
from . import _picmeta

__all__ = ["read", "read_bytes", "read_many", "check", "write", "write_many", "Error", "FIELDS", "MODES", "__version__"]

__version__ = "0.1.0"

StrOrBytesPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def read(path: StrOrBytesPath, mode: str = "merged", *, full: bool = False) -> dict:
    """Return the IPTC fields of the image file at ``path`` as a dict.

    ``path`` is a ``str``, ``bytes`` or ``os.PathLike``.  The dict holds the
    fields that ``picmeta --json`` prints for the file in ``mode``
    (``"merged"``, ``"iim"`` as ``--iim``, ``"xmp"`` as ``--xmp``), in the
    same order (see the package's help for the value types); ``{}`` for a
    file of no known image format or without IPTC fields.  An image is
    read with its XMP sidecar file beside it (``NAME.EXT.xmp``, or
    ``NAME.xmp`` for a raw file), as the tool reads it: a field the sidecar
    has wins (``"iim"`` mode reads none).  With ``full=True``: the tool's
    whole line but ``"file"`` (``container``, ``sidecar`` when one was read,
    ``fields``, and ``fields_elsewhere`` and ``sources`` where the line has
    them).

    Raises ``OSError`` (``FileNotFoundError``, ``PermissionError``,
    ``IsADirectoryError``, ...) when the file cannot be opened or read,
    ``picmeta.Error`` when its IPTC data exceeds the bounds of a read,
    ``MemoryError``, and ``ValueError`` for an unknown ``mode``.  The GIL is
    released while the file is read.
    """
    return _picmeta.read(path, mode, full)


def check(path: StrOrBytesPath) -> list:
    """Return what the image file at ``path`` breaks of the IPTC standard.

    A list of dicts, as ``picmeta --check --json`` gives them under
    ``"findings"``: ``kind`` (``"differs"``, ``"digest"``, ``"iim_length"``,
    ``"iim_charset"``, ``"type"``, ``"no_x_default"``, ``"unknown_field"``),
    ``property`` (``"headline"``, ``"locationsShown[1].city"``, or an IIM
    dataset ``"2:105 (headline)"``) where there is one, ``message``, and
    ``values`` (by source: ``"iim"``, ``"xmp"``, ``"exif"``; or ``"value"``)
    where there are some.  ``[]`` for a clean file.  Raises as ``read``
    does.  The GIL is released while the file is read.
    """
    return _picmeta.check(path)


def write(
    path: StrOrBytesPath,
    fields: Optional[dict] = None,
    *,
    iptc: Optional[dict] = None,
    in_place: bool = False,
    keep_time: bool = False,
    dry_run: bool = False,
) -> bool:
    """Change IPTC fields of the image file at ``path``; True when it changed.

    ``fields`` maps names of ``picmeta.FIELDS`` to new values, as ``read``
    gives them: ``str`` for texts, ``int`` (1 to 9) for ``Priority``,
    ``datetime.date`` or ``"YYYY-MM-DD"`` for ``DateCreated``, a list of
    ``str`` for ``Keywords`` and ``SupplementalCategorys``; ``None`` or an
    empty value removes the field.  Fields not named stay as they are.

    ``iptc`` changes properties of the whole IPTC Photo Metadata Standard,
    in the form ``read`` gives them under ``"iptc"`` (``read(path)["iptc"]``,
    as the tool's ``--json`` writes it): keys are the standard's ids
    (``"altTextAccessibility"``, ``"locationsShown"``), a text in several
    languages is a dict of language to text (``"x-default"`` the default),
    a structure a dict of its fields, a list a list; each property given
    replaces the file's whole, ``None`` removes it::

        picmeta.write("a.jpg", iptc={
            "altTextAccessibility": {"x-default": "A lake at dawn", "de": "Ein See"},
            "personsShown": [{"name": {"x-default": "Ana"}}],
            "digitalSourceType": None})

    XMP gets them as the standard defines each, IIM (where the file has it)
    the ones it maps, with the digest made current.

    A JPEG gets its XMP (and its IIM, where it has any, with the IPTC digest
    made current); a raw file is never written, its XMP sidecar is (a new
    ``NAME.xmp`` where there is none).  The new file is written beside the
    old one, read back and checked, and renamed over it; on any failure the
    file stays as it was.  ``in_place`` rewrites the file in place, through
    a journal beside it (for a file with several hard links, or one of
    another owner, which are refused otherwise), ``keep_time`` keeps its
    modification time, ``dry_run`` writes nothing and says whether it would
    change.

    Raises ``OSError`` (``FileNotFoundError``, ``PermissionError``, ... or
    ``OSError`` with a message when the file cannot be written safely),
    ``KeyError`` for an unknown field, ``TypeError`` and ``ValueError`` for
    a value that does not fit (``ValueError`` naming the property for an
    ``iptc`` value).  The GIL is released while the file is written.
    """
    if fields is None:
        fields = {}
    iptc_json = None
    if iptc is not None:
        if not isinstance(iptc, dict):
            raise TypeError("iptc must be a dict")
        import json

        iptc_json = json.dumps(iptc, ensure_ascii=False, allow_nan=False)
    return _picmeta.write(path, fields, in_place, keep_time, dry_run, iptc_json)


def read_bytes(
    data: Union[bytes, bytearray, memoryview], mode: str = "merged", *, full: bool = False
) -> dict:
    """Return the IPTC fields of an image held in memory, as ``read`` does.

    ``data`` is any contiguous bytes-like object: the whole file, as
    fetched from an object store or an archive.  ``mode`` and ``full`` as
    for ``read``.  Never raises ``OSError``; ``picmeta.Error``,
    ``MemoryError`` and ``ValueError`` as for ``read``.
    """
    return _picmeta.read_bytes(data, mode, full)


def read_many(
    paths: Iterable[StrOrBytesPath], threads: int = 0, mode: str = "merged", *, full: bool = False
) -> Iterator[tuple[StrOrBytesPath, Union[dict, Exception]]]:
    """Read many files on ``threads`` threads; yield ``(path, result)`` in input order.

    ``paths`` is any iterable of paths, taken lazily: at most a fixed
    window of paths (64, or 16 per thread) is read ahead, so memory stays
    flat over any number of files.  ``result`` is the dict that ``read``
    returns for ``mode`` and ``full``, or the exception that it would raise
    (``OSError``, ``picmeta.Error``, ``MemoryError``, ``ValueError`` for a
    path with a NUL byte) as a value: one bad file never ends the batch.
    An item that is not a path raises ``TypeError`` when its turn comes,
    and an exception of the iterable itself is raised after the results of
    the paths before it.  An unknown ``mode`` raises ``ValueError`` at once.

    ``threads=0`` reads on one thread per core (as ``picmeta`` without
    ``-j``); ``threads=1`` reads on the calling thread, as each result is
    asked for.  The reading threads never hold the GIL.
    """
    return _picmeta.batch(paths, threads, mode, full)


def write_many(
    items: Iterable[tuple[StrOrBytesPath, dict]],
    threads: int = 0,
    *,
    in_place: bool = False,
    keep_time: bool = False,
    dry_run: bool = False,
) -> Iterator[tuple[StrOrBytesPath, Union[bool, Exception]]]:
    """Write many files; yield ``(path, result)`` in input order.

    ``items`` is any iterable of ``(path, fields)`` pairs (or ``(path,
    fields, iptc)``, as ``write`` takes them), taken lazily: at
    most a window of 4 per thread is in flight.  ``result`` is what
    ``write`` returns (whether the file changed), or the exception it would
    raise, as a value: one bad file never ends the batch.  ``threads=0``
    writes on one thread per core; the writing threads release the GIL while
    a file is written.  Options as for ``write``.
    """
    import collections
    import concurrent.futures

    workers = threads if threads > 0 else (len(os.sched_getaffinity(0)) or 1)

    def one(path, fields, iptc=None):
        try:
            return write(
                path, fields, iptc=iptc, in_place=in_place, keep_time=keep_time, dry_run=dry_run
            )
        except Exception as e:  # noqa: BLE001 - handed back as the result
            return e

    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        window = collections.deque()
        for item in items:
            path = item[0]
            window.append((path, pool.submit(one, *item)))
            if len(window) >= 4 * workers:
                p, f = window.popleft()
                yield p, f.result()
        while window:
            p, f = window.popleft()
            yield p, f.result()
