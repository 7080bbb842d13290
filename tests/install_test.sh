#!/bin/sh
# Installs the build into a fresh prefix and runs the installed programs from
# there, without LD_LIBRARY_PATH: they must find their libraries through a
# RUNPATH relative to themselves, also once the prefix is moved; a program
# compiled with the pkg-config line runs as built; the headers, the CMake
# package, the pkg-config files and the man pages must be in place.
#   install_test.sh BUILD_DIR SAMPLE_JPEG [CXXFLAGS [LDFLAGS]]   (the build's own, for
#                                                             a sanitizer build)
set -eu
build=$1 sample=$2 cxx_flags=${3:-} link_flags=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unset LD_LIBRARY_PATH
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

# Every installed program and library has a RUNPATH relative to its own
# folder, so nothing points back into the build tree.
for f in "$prefix"/bin/* "$prefix"/lib*/lib*.so.*.*; do
  runpath=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  case $runpath in
    '$ORIGIN'*) ;;
    *) echo "$f: RUNPATH '$runpath' is not relative to \$ORIGIN"; exit 1 ;;
  esac
done

# A program built with the pkg-config line, run as built.
cat >"$work/app.cpp" <<'EOF'
#include <cstdio>
#include <picmeta/picmeta.hpp>
int main(int, char **argv) {
  picmeta::MetadataReader reader;
  if (reader.read_file(argv[1])) return 1;
  std::printf("%s\n", picmeta::to_utf8(reader.fields().City()).c_str());
}
EOF
PKG_CONFIG_PATH=$(echo "$prefix"/lib*/pkgconfig)
export PKG_CONFIG_PATH
# shellcheck disable=SC2046,SC2086 # the flags are lists of words
c++ $cxx_flags -std=c++20 -o "$work/app" "$work/app.cpp" $(pkg-config --cflags --libs picmeta) $link_flags
out=$("$work/app" "$sample")
[ "$out" = "Zürich" ] || { echo "unexpected output of the pkg-config program: $out"; exit 1; }
echo "a program built with pkg-config runs"

# The installed tools, from a prefix moved elsewhere.
mv "$prefix" "$work/moved"
out=$("$work/moved/bin/picmeta" --json "$sample")
case $out in
  *'"City":"Zürich"'*) echo "installed picmeta works" ;;
  *) echo "unexpected output: $out"; exit 1 ;;
esac
out=$("$work/moved/bin/picmeta-read" "$sample")
case $out in
  *Zürich*) echo "installed picmeta-read works" ;;
  *) echo "unexpected output of picmeta-read: $out"; exit 1 ;;
esac
