import datetime
import os
from typing import Iterable, Iterator, Union

StrOrBytesPath = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
FieldValue = Union[str, list[str], datetime.date, int]

__version__: str
FIELDS: tuple[str, ...]

class Error(ValueError):
    filename: str | bytes | os.PathLike[str] | os.PathLike[bytes]

def read(path: StrOrBytesPath) -> dict[str, FieldValue]: ...
def read_bytes(data: bytes | bytearray | memoryview) -> dict[str, FieldValue]: ...
def read_many(
    paths: Iterable[StrOrBytesPath], threads: int = 0
) -> Iterator[tuple[StrOrBytesPath, dict[str, FieldValue] | Exception]]: ...
