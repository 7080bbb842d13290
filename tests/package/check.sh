#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the consumer project
# against it with find_package(picmeta), and runs it on a sample image.
set -euo pipefail
build=$1 source=$2 generator=$3 cxx_flags=${4:-} link_flags=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source/tests/package" -B "$work/build" -G "$generator" \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$link_flags" >/dev/null
cmake --build "$work/build" >/dev/null
cp "$source/data/sample.jpg" "$work/sample.jpg"
out=$("$work/build/consumer" "$work/sample.jpg")
echo "$out"
[ "$out" = "Zürich|no IPTC data in file" ]
