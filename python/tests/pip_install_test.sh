#!/usr/bin/env bash
# What docs/python.md tells users to run: `pip install --no-build-isolation .`
# at the top of the tree, here into a throwaway venv that sees Debian's
# packages (setuptools, pybind11, dask); then the installed package reads
# a file from another folder, with the build tree out of sight.
#   pip_install_test.sh PYTHON SOURCE_DIR SAMPLE_JPEG
set -euo pipefail
python=$1 source=$2 sample=$3
venv=$(mktemp -d)
trap 'rm -rf "$venv"' EXIT
"$python" -m venv --system-site-packages "$venv"
cd "$source"
"$venv/bin/python" -m pip install --no-build-isolation --no-index --quiet .
cd "$venv"
PYTHONPATH= "$venv/bin/python" - "$sample" <<'PY'
import datetime, os, sys
import picmeta, picmeta.dask
assert picmeta.__file__.startswith(sys.prefix), picmeta.__file__
fields = picmeta.read(sys.argv[1])
assert fields["City"] == "Zürich" and fields["DateCreated"] == datetime.date(2024, 5, 21), fields
assert picmeta.read_bytes(open(sys.argv[1], "rb").read()) == fields
assert [r for _, r in picmeta.read_many([sys.argv[1]] * 3, threads=2)] == [fields] * 3
full = picmeta.read(sys.argv[1], "iim", full=True)
assert full.pop("iptc")["cityName"] == "Zürich", full
assert full == {"container": "jpeg", "fields": fields}, full
assert os.path.exists(os.path.join(os.path.dirname(picmeta.__file__), "py.typed"))
print("installed and read:", picmeta.__file__)
PY
