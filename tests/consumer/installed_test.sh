#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Uses the installed packages only: builds tests/consumer against the installed files with
# pkg-config and with find_package, then runs the installed velmoractl and the consumer
# against the installed simulator, started by D-Bus activation from the installed activation
# files on a private bus. Run as root after the packages are installed (.ci/run).
set -euo pipefail
consumer=$(cd "$(dirname "$0")" && pwd)
examples=$(cd "$consumer/../../examples" 2>/dev/null && pwd || true)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmora-installed.XXXXXX")
bus_pid=""
cleanup() {
  local pid
  if [ -n "$bus_pid" ]; then
    pid=$(gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.GetConnectionUnixProcessID \
            com.tavoro.PTZ.Coordinator 2>/dev/null | grep -o '[0-9]\+' | head -n1) || true
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    kill "$bus_pid" 2>/dev/null || true
    wait "$bus_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

echo "== build against the installed files"
cc -std=c11 -Wall -Werror -o "$tmp/app-pc" "$consumer/consumer.c" $(pkg-config --cflags --libs velmora)
cmake -S "$consumer" -B "$tmp/cmake-build" -G Ninja -DVELMORA_EXAMPLES_DIR="$examples" >/dev/null
cmake --build "$tmp/cmake-build" >/dev/null
"$tmp/app-pc"
"$tmp/cmake-build/consumer"
if pkg-config --exists velmora-glib; then
  cc -std=c11 -Wall -Werror -o "$tmp/app-glib-pc" "$consumer/consumer-glib.c" \
    -DVELMORA_GLIB_EXPECTED_VERSION="\"$(pkg-config --modversion velmora-glib)\"" \
    $(pkg-config --cflags --libs velmora-glib)
  "$tmp/app-glib-pc"
  "$tmp/cmake-build/consumer-glib"
  # The installed typelib, as a language binding loads it.
  /usr/bin/python3 -c 'import gi; gi.require_version("Velmora", "1.0")
from gi.repository import Velmora; print("typelib: velmora-glib", Velmora.glib_version())'
fi
velmora-coordinator-sim --version
velmora-statuscache --version
man -w velmoractl >/dev/null && man -w velmora-coordinator-sim >/dev/null && man -w 3 velmora >/dev/null
# velmoractl <TAB> through the installed completion.
verbs=$(bash -c 'source /usr/share/bash-completion/completions/velmoractl
                 COMP_WORDS=(velmoractl ""); COMP_CWORD=1; _velmoractl; echo "${COMPREPLY[*]}"')
grep -qw presets <<<"$verbs"

echo "== the installed simulator, started by D-Bus activation"
cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$tmp/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>/usr/share/dbus-1/system-services</servicedir>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
mkdir -p "$tmp/statuscache"
printf '[PTZProperties]\nChannels=2\nMaxPresets=16\n' >"$tmp/framework.conf"
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$tmp/bus
export VELMORA_FRAMEWORK_CONF=$tmp/framework.conf VELMORA_STATUS_CACHE_DIR=$tmp/statuscache
dbus-daemon --nofork --nopidfile --config-file="$tmp/bus.conf" --print-address=1 \
  >"$tmp/bus.address" 2>"$tmp/bus.log" &
bus_pid=$!
for _ in $(seq 100); do [ -s "$tmp/bus.address" ] && break; sleep 0.05; done
if gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
     --method org.freedesktop.DBus.NameHasOwner com.tavoro.PTZ.Coordinator | grep -q true; then
  echo "a Coordinator runs before the first call" >&2
  exit 1
fi
velmoractl caps
velmoractl move --pan 10 --tilt 5 --wait
velmoractl queue 1
"$tmp/app-pc" --bus
if [ -n "$examples" ]; then
  echo "== examples/, built against the installed files"
  "$tmp/cmake-build/example-raw-abi"
  if [ -x "$tmp/cmake-build/example-typed" ]; then
    "$tmp/cmake-build/example-typed"
    # The Python example through the installed typelib (no build tree: --build names none).
    /usr/bin/python3 "$examples/tour.py" --build "$tmp/no-build-tree"
  fi
fi
echo "installed packages: ok"
