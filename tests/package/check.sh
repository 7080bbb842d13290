#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the consumer project
# against it with find_package(picmeta) and with pkg-config, and runs both
# on a sample image.
set -euo pipefail
build=$1 source=$2 generator=$3 cxx_flags=${4:-} link_flags=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
expected='Zürich|no IPTC data in file'
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cp "$source/data/sample.jpg" "$work/sample.jpg"

cmake -S "$source/tests/package" -B "$work/build" -G "$generator" \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$link_flags" >/dev/null
cmake --build "$work/build" >/dev/null
out=$("$work/build/consumer" "$work/sample.jpg")
echo "find_package: $out"
[ "$out" = "$expected" ]

# The .pc files name the prefix given to cmake --install.
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(echo "$work"/prefix/lib*/pkgconfig)
# shellcheck disable=SC2086 # the flags are lists of words
c++ $cxx_flags -std=c++20 -o "$work/consumer-pc" "$source/tests/package/consumer.cpp" \
  $(pkg-config --cflags --libs picmeta pixmark) $link_flags
# Libs carries the RUNPATH for a prefix outside the system's folders.
out=$(env -u LD_LIBRARY_PATH "$work/consumer-pc" "$work/sample.jpg")
echo "pkg-config: $out"
[ "$out" = "$expected" ]
