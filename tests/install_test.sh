#!/bin/sh
# Installs the build into a fresh prefix and runs the installed tool from
# there: it must find its libraries beside it, and the headers, the CMake
# package, the pkg-config files and the man pages must be in place.
#   install_test.sh BUILD_DIR SAMPLE_JPEG
set -eu
build=$1 sample=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/picmeta include/picmeta/TPicMeta.hpp include/pixmark/pixmark.h; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
ls "$prefix"/lib*/cmake/picmeta/picmetaConfig.cmake >/dev/null
ls "$prefix"/lib*/libpicmeta.so.* "$prefix"/lib*/libpixmark.so.* >/dev/null
# The pkg-config files name the prefix given here, not the configured one.
for pc in picmeta pixmark; do
  grep -Fqx "prefix=$prefix" "$prefix"/lib*/pkgconfig/$pc.pc ||
    { echo "$pc.pc does not name the prefix $prefix"; exit 1; }
done
# The man pages, where the build made them (scdoc was found).
if [ -e "$build/man/picmeta.1" ]; then
  for page in picmeta.1 picmeta-read.1; do
    [ -e "$prefix/share/man/man1/$page" ] || { echo "missing after install: man page $page"; exit 1; }
  done
fi
# Run with no help from the build tree's library paths.
out=$(env -u LD_LIBRARY_PATH "$prefix/bin/picmeta" --json "$sample")
case $out in
  *'"City":"Zürich"'*) echo "installed picmeta works" ;;
  *) echo "unexpected output: $out"; exit 1 ;;
esac
