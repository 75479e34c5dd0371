#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the build tree into a scratch folder, as it is, then builds an application against
# it twice, with pkg-config alone and with CMake's find_package, and runs the installed
# programs. A relocatable build (the default) is installed with --prefix, and nothing runs
# with LD_LIBRARY_PATH: the installed files must find each other. A build for the system
# folders (VELMORA_RELOCATABLE=OFF, as the Debian packages are built) names its absolute
# folders and has no RUNPATH; it is installed with DESTDIR, and its programs get
# LD_LIBRARY_PATH, which the system folders need not.
set -euo pipefail
build=$1 root=$2 consumer=$3
unset LD_LIBRARY_PATH
rm -rf "$root"
relocatable=$(sed -n 's/^VELMORA_RELOCATABLE:BOOL=//p' "$build/CMakeCache.txt")
if [ "$relocatable" = OFF ]; then
  prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
  DESTDIR=$root cmake --install "$build" >/dev/null
  top=$root$prefix
else
  cmake --install "$build" --prefix "$root" >/dev/null
  top=$root
fi

pc=$(find "$root" -name velmora.pc | head -n 1)
pcdir=$(dirname "$pc")
if [ "$relocatable" = OFF ]; then
  # The files name the system folders; the application's build is shown them where DESTDIR
  # put them, through copies whose prefix is moved there.
  grep -qx "prefix=$prefix" "$pc" || { echo "velmora.pc does not name the prefix $prefix" >&2; exit 1; }
  mkdir "$root/pkgconfig"
  for f in "$pcdir"/*.pc; do
    sed "s|^prefix=$prefix\$|prefix=$top|" "$f" >"$root/pkgconfig/$(basename "$f")"
  done
  export PKG_CONFIG_PATH=$root/pkgconfig
else
  export PKG_CONFIG_PATH=$pcdir
fi
libdir=$(pkg-config --variable=libdir velmora)
[ "$(realpath "$libdir")" = "$(realpath "$(dirname "$pcdir")")" ] ||
  { echo "velmora.pc names libdir $libdir, not the folder it was installed in" >&2; exit 1; }
if [ "$relocatable" = OFF ]; then export LD_LIBRARY_PATH=$libdir; fi
[ "$(pkg-config --modversion velmora)" = "$(sed -n 's/^#define VELMORA_VERSION_STRING "\(.*\)"/\1/p' "$(pkg-config --variable=includedir velmora)/velmora-version.h")" ]

# pkg-config: the application names the library folder as its own RUNPATH, as applications
# installed outside the system folders do.
cc -std=c11 -Wall -Werror -o "$root/app-pc" "$consumer/consumer.c" \
  $(pkg-config --cflags --libs velmora) -Wl,-rpath,"$libdir"
"$root/app-pc" | grep -q '^velmora '

# find_package: CMake sets the RUNPATH of a build from the imported target's location.
cmake -S "$consumer" -B "$root/consumer-build" -DCMAKE_PREFIX_PATH="$top" >/dev/null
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

# The installed programs run (a relocatable build without help: RUNPATH $ORIGIN/../lib) and
# share one version.
version=$(pkg-config --modversion velmora)
for tool in velmora-coordinator-sim velmora-statuscache velmoractl; do
  [ -x "$top/bin/$tool" ] || continue
  "$top/bin/$tool" --help >/dev/null
done
[ "$("$top/bin/velmora-coordinator-sim" --version)" = "velmora-coordinator-sim $version" ]
[ "$("$top/bin/velmora-statuscache" --version)" = "velmora-statuscache $version" ]

readelf -d "$libdir/libvelmora.so" | grep -q 'SONAME.*\[libvelmora.so.1\]'
