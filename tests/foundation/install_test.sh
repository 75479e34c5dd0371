#!/bin/bash
# Installs the build tree into a scratch prefix and builds a C application against it with
# pkg-config alone.
set -euo pipefail
build=$1 root=$2 source=$3
rm -rf "$root"
cmake --install "$build" --prefix "$root" >/dev/null
pc=$(find "$root" -name velmora.pc | head -n 1)
libdir=$(dirname "$(dirname "$pc")")
# The installed file names the configured prefix; a copy points at the scratch root.
mkdir -p "$root/pc"
sed "s|^prefix=.*|prefix=$root|" "$pc" > "$root/pc/velmora.pc"
export PKG_CONFIG_PATH=$root/pc
# rpath-link: the scratch lib folder is not one the linker searches for indirect needs.
cc -std=c11 -o "$root/app" "$source" $(pkg-config --cflags --libs velmora) -Wl,-rpath-link,"$libdir"
LD_LIBRARY_PATH=$libdir "$root/app"
readelf -d "$libdir/libvelmora.so" | grep -q 'SONAME.*\[libvelmora.so.1\]'
