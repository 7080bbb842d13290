#!/bin/sh
# Installs the build into a fresh prefix and runs the installed tool from
# there: it must find its libraries beside it, and the headers and the CMake
# package must be in place.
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
# Run with no help from the build tree's library paths.
out=$(env -u LD_LIBRARY_PATH "$prefix/bin/picmeta" --json "$sample")
case $out in
  *'"City":"Zürich"'*) echo "installed picmeta works" ;;
  *) echo "unexpected output: $out"; exit 1 ;;
esac
