#!/usr/bin/env bash
# Checks the Debian packages that scripts/package built, as a user gets
# them: unpacks them into a throwaway root, builds the consumer project
# against that root through CMake and through pkg-config and runs it, and
# runs the installed tools and the Python package on the bundled sample.
#   deb_test.sh PACKAGES_DIR SOURCE_DIR
set -euo pipefail
packages=$(realpath "$1") source=$(realpath "$2")
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# No '.' in the folder's name: picmeta-read writes its sidecar file at the
# path's first '.'.
work=$(mktemp -d -t picmeta-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

deb() { ls "$packages/$1"_*.deb; }
depends() { dpkg-deb -f "$(deb "$1")" Depends; }

for p in libpixmark0 libpicmeta0 libpicmeta-dev picmeta picmeta-demo python3-picmeta; do
  dpkg-deb -x "$(deb "$p")" "$root"
done

# What each package must and must not bring along.
# The tool reads through the component, which brings the extractor along.
case $(depends picmeta) in
  *libqt6gui* | *libqt6widgets*) fail "picmeta depends on Qt Gui or Widgets: $(depends picmeta)" ;;
  *libpicmeta0*) ;;
  *) fail "picmeta does not depend on libpicmeta0: $(depends picmeta)" ;;
esac
case $(depends libpicmeta0) in
  *libpixmark0*) ;;
  *) fail "libpicmeta0 does not depend on libpixmark0: $(depends libpicmeta0)" ;;
esac
case $(depends libpicmeta-dev) in
  *qt6-base-dev*) ;;
  *) fail "libpicmeta-dev does not depend on qt6-base-dev: $(depends libpicmeta-dev)" ;;
esac
# The Python package: Debian's python3 and the packaged libpicmeta0, the
# Dask entry's cluster recommended; no copy of the libraries of its own.
case $(depends python3-picmeta) in
  *libpicmeta0*python3* | *python3*libpicmeta0*) ;;
  *) fail "python3-picmeta does not depend on libpicmeta0 and python3: $(depends python3-picmeta)" ;;
esac
case $(dpkg-deb -f "$(deb python3-picmeta)" Recommends) in
  *python3-distributed*) ;;
  *) fail "python3-picmeta does not recommend python3-distributed" ;;
esac
bundled=$(dpkg-deb -c "$(deb python3-picmeta)" | grep -E 'lib(picmeta|pixmark)\.so' || true)
[ -z "$bundled" ] || fail "python3-picmeta brings libraries of its own: $bundled"
python_dir=$root/usr/lib/python3/dist-packages
extension=$(ls "$python_dir"/picmeta/_picmeta.cpython-*.so 2>/dev/null || true)
if [ -z "$extension" ]; then
  fail "no extension in $python_dir/picmeta"
elif readelf -d "$extension" | grep -Eq 'RPATH|RUNPATH'; then
  fail "the extension has a RUNPATH: $(readelf -d "$extension" | grep -E 'RPATH|RUNPATH')"
fi
for f in __init__.py __init__.pyi dask.py py.typed; do
  [ -e "$python_dir/picmeta/$f" ] || fail "no picmeta/$f in python3-picmeta"
done

for f in usr/bin/picmeta usr/bin/picmeta-read usr/bin/TPicMetademo \
  usr/share/man/man1/picmeta.1.gz usr/share/man/man1/picmeta-read.1.gz \
  usr/share/man/man1/TPicMetademo.1.gz \
  "usr/lib/$arch/libpixmark.so.0" "usr/lib/$arch/libpicmeta.so.0" \
  "usr/lib/$arch/pkgconfig/picmeta.pc" "usr/lib/$arch/pkgconfig/pixmark.pc" \
  "usr/lib/$arch/cmake/picmeta/picmetaConfig.cmake"; do
  [ -e "$root/$f" ] || fail "no $f in the packages"
done

# The packaged .pc files need no RUNPATH: the libraries are in the
# system's library path.
for pc in picmeta pixmark; do
  ! grep -q -- '-rpath' "$root/usr/lib/$arch/pkgconfig/$pc.pc" || fail "$pc.pc carries an rpath"
done

# The libraries come from the root, not from anything installed on this
# machine.
export LD_LIBRARY_PATH=$root/usr/lib/$arch
cp "$source/data/sample.jpg" "$work/sample.jpg"
expected='Zürich|no IPTC data in file'

out=$("$root/usr/bin/picmeta" --json "$work/sample.jpg") || fail "picmeta exited with $?"
case $out in
  *'"City":"Zürich"'*) echo "installed picmeta: City is Zürich" ;;
  *) fail "picmeta --json printed: $out" ;;
esac
out=$("$root/usr/bin/picmeta-read" "$work/sample.jpg") || fail "picmeta-read exited with $?"
case $out in
  *Zürich*) echo "installed picmeta-read: Zürich" ;;
  *) fail "picmeta-read printed: $out" ;;
esac

# Debian's python3 imports the package from the root, as if installed there,
# and its extension loads the root's libpicmeta.
if (cd "$work" && PYTHONPATH=$python_dir PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -s - \
  "$work/sample.jpg" "$root" <<'PY'
import datetime, sys
sample, root = sys.argv[1], sys.argv[2]
import picmeta, picmeta.dask
for module in (picmeta, picmeta._picmeta, picmeta.dask):
    assert module.__file__.startswith(root), module.__file__
with open("/proc/self/maps") as maps:
    loaded = {line.split()[-1] for line in maps if "libpicmeta.so" in line or "libpixmark.so" in line}
assert loaded and all(path.startswith(root) for path in loaded), loaded
fields = picmeta.read(sample)
assert fields["City"] == "Zürich" and fields["DateCreated"] == datetime.date(2024, 5, 21), fields
with open(sample, "rb") as f:
    assert picmeta.read_bytes(f.read()) == fields
assert [r for _, r in picmeta.read_many([sample] * 3, threads=2)] == [fields] * 3
print("python3-picmeta: City is", fields["City"], "through", ", ".join(sorted(loaded)).replace(root, "<root>"))
PY
); then :; else
  fail "python3-picmeta did not read the sample"
fi

# find_package(picmeta) from the root; Qt comes from the system.
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if cmake -S "$source/tests/package" -B "$work/cmake" "${generator[@]}" \
  -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_BUILD_TYPE=Release >"$work/cmake.log" 2>&1 &&
  cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1; then
  out=$("$work/cmake/consumer" "$work/sample.jpg") || true
  [ "$out" = "$expected" ] && echo "CMake consumer: $out" || fail "CMake consumer printed: $out"
else
  cat "$work/cmake.log"
  fail "the CMake consumer did not build"
fi

# pkg-config with the root as sysroot.  The root holds only these packages,
# so Qt's development files (libpicmeta-dev's dependency qt6-base-dev) are
# linked into it from the system.
ln -s "/usr/include/$arch" "$root/usr/include/$arch"
ln -s "/usr/lib/$arch/qt6" "$root/usr/lib/$arch/qt6"
export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_PATH=$root/usr/lib/$arch/pkgconfig
if flags=$(pkg-config --cflags --libs picmeta pixmark) &&
  c++ -std=c++20 -o "$work/consumer-pc" "$source/tests/package/consumer.cpp" $flags; then
  out=$("$work/consumer-pc" "$work/sample.jpg") || true
  [ "$out" = "$expected" ] && echo "pkg-config consumer: $out" || fail "pkg-config consumer printed: $out"
else
  fail "the pkg-config consumer did not build (flags: ${flags:-none})"
fi

[ "$failures" -eq 0 ] || exit 1
echo "the packages work as installed"
