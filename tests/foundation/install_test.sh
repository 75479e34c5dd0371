#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the build tree into a scratch prefix, as it is, then builds an application against
# it twice, with pkg-config alone and with CMake's find_package, and runs the installed
# programs. Nothing runs with LD_LIBRARY_PATH: the installed files must find each other.
set -euo pipefail
build=$1 root=$2 consumer=$3
unset LD_LIBRARY_PATH
rm -rf "$root"
cmake --install "$build" --prefix "$root" >/dev/null

pc=$(find "$root" -name velmora.pc | head -n 1)
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir velmora)
[ "$(realpath "$libdir")" = "$(realpath "$(dirname "$(dirname "$pc")")")" ] ||
  { echo "velmora.pc names libdir $libdir, not the folder it was installed in" >&2; exit 1; }
[ "$(pkg-config --modversion velmora)" = "$(sed -n 's/^#define VELMORA_VERSION_STRING "\(.*\)"/\1/p' "$root/include/velmora-version.h")" ]

# pkg-config: the application names the library folder as its own RUNPATH, as applications
# installed outside the system folders do.
cc -std=c11 -Wall -Werror -o "$root/app-pc" "$consumer/consumer.c" \
  $(pkg-config --cflags --libs velmora) -Wl,-rpath,"$libdir"
"$root/app-pc" | grep -q '^velmora '

# find_package: CMake sets the RUNPATH of a build from the imported target's location.
cmake -S "$consumer" -B "$root/consumer-build" -DCMAKE_PREFIX_PATH="$root" >/dev/null
cmake --build "$root/consumer-build" >/dev/null
"$root/consumer-build/consumer" | grep -q '^velmora '

# The typed library, where it is built: pkg-config, find_package and its typelib.
if [ -f "$PKG_CONFIG_PATH/velmora-glib.pc" ]; then
  cc -std=c11 -Wall -Werror -o "$root/app-glib-pc" "$consumer/consumer-glib.c" \
    -DVELMORA_GLIB_EXPECTED_VERSION="\"$(pkg-config --modversion velmora-glib)\"" \
    $(pkg-config --cflags --libs velmora-glib) -Wl,-rpath,"$libdir"
  "$root/app-glib-pc"
  "$root/consumer-build/consumer-glib"
fi

# The installed programs run without help (RUNPATH $ORIGIN/../lib) and share one version.
version=$(pkg-config --modversion velmora)
for tool in velmora-coordinator-sim velmora-statuscache velmoractl; do
  [ -x "$root/bin/$tool" ] || continue
  "$root/bin/$tool" --help >/dev/null
done
[ "$("$root/bin/velmora-coordinator-sim" --version)" = "velmora-coordinator-sim $version" ]
[ "$("$root/bin/velmora-statuscache" --version)" = "velmora-statuscache $version" ]

readelf -d "$libdir/libvelmora.so" | grep -q 'SONAME.*\[libvelmora.so.1\]'
