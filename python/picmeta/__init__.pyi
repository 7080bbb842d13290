import datetime
import os
from typing import Any, Iterable, Iterator, Literal, Mapping, TypedDict, Union, overload

StrOrBytesPath = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
FieldValue = Union[str, list[str], datetime.date, int]
Fields = dict[str, FieldValue]
Mode = Literal["merged", "iim", "xmp"]
Buffer = Union[bytes, bytearray, memoryview]

class _SourcesRequired(TypedDict):
    iim: bool
    xmp: bool
    digest: Literal["none", "match", "mismatch"]

class Sources(_SourcesRequired, total=False):
    # Only when an XMP sidecar file gave fields.
    sidecar: Literal[True]

class _FullRequired(TypedDict):
    container: str
    fields: Fields

class FullResult(_FullRequired, total=False):
    # Only where the tool's line has them: the sidecar read with the image
    # (not in "iim" mode), IIM at other places with fields (not in "xmp"
    # mode), and the sources in "merged" mode.
    sidecar: str
    fields_elsewhere: dict[str, Fields]
    sources: Sources

class _FindingRequired(TypedDict):
    kind: Literal[
        "differs", "digest", "iim_length", "iim_charset", "type", "no_x_default", "unknown_field"
    ]
    message: str

class Finding(_FindingRequired, total=False):
    property: str
    values: dict[str, str]

def check(path: StrOrBytesPath) -> list[Finding]: ...

__version__: str
FIELDS: tuple[str, ...]
MODES: tuple[str, ...]

class Error(ValueError):
    filename: str | bytes | os.PathLike[str] | os.PathLike[bytes]

@overload
def read(path: StrOrBytesPath, mode: Mode = ..., *, full: Literal[False] = ...) -> Fields: ...
@overload
def read(path: StrOrBytesPath, mode: Mode = ..., *, full: Literal[True]) -> FullResult: ...
@overload
def read_bytes(data: Buffer, mode: Mode = ..., *, full: Literal[False] = ...) -> Fields: ...
@overload
def read_bytes(data: Buffer, mode: Mode = ..., *, full: Literal[True]) -> FullResult: ...
@overload
def read_many(
    paths: Iterable[StrOrBytesPath],
    threads: int = ...,
    mode: Mode = ...,
    *,
    full: Literal[False] = ...,
) -> Iterator[tuple[StrOrBytesPath, Fields | Exception]]: ...
@overload
def read_many(
    paths: Iterable[StrOrBytesPath],
    threads: int = ...,
    mode: Mode = ...,
    *,
    full: Literal[True],
) -> Iterator[tuple[StrOrBytesPath, FullResult | Exception]]: ...

def write(
    path: StrOrBytesPath,
    fields: Mapping[str, Any],
    *,
    in_place: bool = ...,
    keep_time: bool = ...,
    dry_run: bool = ...,
) -> bool: ...

def write_many(
    items: Iterable[tuple[StrOrBytesPath, Mapping[str, Any]]],
    threads: int = ...,
    *,
    in_place: bool = ...,
    keep_time: bool = ...,
    dry_run: bool = ...,
) -> Iterator[tuple[StrOrBytesPath, Union[bool, Exception]]]: ...
