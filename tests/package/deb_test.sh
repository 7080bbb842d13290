#!/usr/bin/env bash
# Checks the Debian packages that scripts/package built, as a user gets
# them: unpacks them into a throwaway root, builds the consumer project
# against that root through CMake and through pkg-config and runs it, and
# runs the installed tools on the bundled sample.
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

for p in libpixmark0 libpicmeta0 libpicmeta-dev picmeta picmeta-demo; do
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
