#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Uses the installed packages only: builds tests/consumer against the installed files with
# pkg-config and with find_package, then runs every velmoractl command, the consumer and the
# installed examples against the installed simulator, started by D-Bus activation from the
# installed activation files on a private bus, with the installed framework configuration.
# Run as root after the packages are installed (.ci/run).
set -euo pipefail
consumer=$(cd "$(dirname "$0")" && pwd)
examples_c=/usr/share/doc/libvelmora-dev/examples
examples_glib=/usr/share/doc/libvelmora-glib-dev/examples
tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmora-installed.XXXXXX")
bus_pid=""
# The process id of the Coordinator's owner ("(uint32 1234,)"), or nothing.
coordinator_pid() {
  gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID com.tavoro.PTZ.Coordinator \
    2>/dev/null | sed -nE 's/^\(uint32 ([0-9]+),\)$/\1/p'
}
cleanup() {
  local pid
  if [ -n "$bus_pid" ]; then
    pid=$(coordinator_pid) || true
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
    kill "$bus_pid" 2>/dev/null || true
    wait "$bus_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

echo "== build against the installed files"
cc -std=c11 -Wall -Werror -o "$tmp/app-pc" "$consumer/consumer.c" $(pkg-config --cflags --libs velmora)
cmake -S "$consumer" -B "$tmp/cmake-build" -G Ninja >/dev/null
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
# The installed /usr/share/ptz/framework.conf, as after a plain install; a status cache folder
# of the test's own, so that the machine's /run/velmora stays untouched.
mkdir -p "$tmp/statuscache"
unset VELMORA_FRAMEWORK_CONF
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$tmp/bus
export VELMORA_STATUS_CACHE_DIR=$tmp/statuscache
dbus-daemon --nofork --nopidfile --config-file="$tmp/bus.conf" --print-address=1 \
  >"$tmp/bus.address" 2>"$tmp/bus.log" &
bus_pid=$!
for _ in $(seq 100); do [ -s "$tmp/bus.address" ] && break; sleep 0.05; done
if gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
     --method org.freedesktop.DBus.NameHasOwner com.tavoro.PTZ.Coordinator | grep -q true; then
  echo "a Coordinator runs before the first call" >&2
  exit 1
fi
# Every command, as a new user would try them after the install.
run() { echo "\$ velmoractl $*"; velmoractl "$@"; }
run counts | tee "$tmp/counts"
grep -qx 'config *\/usr\/share\/ptz\/framework.conf' "$tmp/counts"
grep -qx 'max_presets *16' "$tmp/counts"
grep -qx 'config_missing *no' "$tmp/counts"
run caps
run move --pan 10 --tilt 5 --wait
run status
run limits
run moving
run move --relative --pan 5 --zoom 1 --wait
run move --velocity --pan 20 --duration 0.3
run presets create door | tee "$tmp/create"
grep -q 'created preset 1 "door"' "$tmp/create"
run home --wait
run presets set 2
run presets list --numbers
run goto door --wait
run tour 2 door --dwell 0.1
# An unbounded continuous move lasts while its velmoractl runs; a stop from another one ends
# both the motion and the holder.
velmoractl move --velocity --tilt -10 >"$tmp/hold.out" &
hold_pid=$!
sleep 0.3
run stop --wait
wait "$hold_pid"
grep -q 'stopped at' "$tmp/hold.out"
# The motion events of the next move.
velmoractl watch --count 2 --timeout 20 >"$tmp/watch.out" 2>"$tmp/watch.err" &
watch_pid=$!
for _ in $(seq 200); do grep -q watching "$tmp/watch.err" && break; sleep 0.05; done
run goto 2 --wait
wait "$watch_pid"
grep -q 'stopped' "$tmp/watch.out"
run presets clear 2
run presets remove door
run ext-move 1 2 3
run image 1 2 3 4
run aux wiper-on
run osd 1
run queue 1
run queue --async 0
index=$(velmoractl group add crew --json | sed -nE 's/.*"index":([0-9]+).*/\1/p')
run group remove "$index"
run help goto >/dev/null
run --version
# A preset number out of range, and no bus at all: the documented exit codes.
status=0; velmoractl goto 99 2>/dev/null || status=$?
[ "$status" = 2 ]
status=0; DBUS_SYSTEM_BUS_ADDRESS=unix:path=$tmp/no-bus velmoractl caps 2>/dev/null || status=$?
[ "$status" = 3 ]
"$tmp/app-pc" --bus

echo "== the installed velmora-onvif"
if [ -x /usr/sbin/velmora-onvif ]; then
  man -w 8 velmora-onvif >/dev/null
  printf 'secret-1\n' | /usr/sbin/velmora-onvif adduser --accounts "$tmp/onvif-accounts" \
    --level Operator ops >/dev/null
  /usr/sbin/velmora-onvif --config /etc/velmora/onvif.conf --listen 127.0.0.1:0 \
    --accounts "$tmp/onvif-accounts" >"$tmp/onvif.out" 2>"$tmp/onvif.err" &
  onvif_pid=$!
  for _ in $(seq 200); do grep -q serving "$tmp/onvif.out" && break; sleep 0.05; done
  url=$(sed -nE 's/.*serving (http:[^ ]+).*/\1/p' "$tmp/onvif.out")
  [ -n "$url" ] || { cat "$tmp/onvif.err" >&2; exit 1; }
  # Anonymous GetSystemDateAndTime, then GetStatus with HTTP Digest and a refused password.
  /usr/bin/python3 - "$url" <<'PY'
import sys, urllib.request, urllib.error
url = sys.argv[1]
ptz = url.replace("device_service", "ptz_service")
def soap(body):
    return ('<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>'
            + body + '</s:Body></s:Envelope>').encode()
def post(target, body, password=None):
    handlers = []
    if password:
        mgr = urllib.request.HTTPPasswordMgrWithDefaultRealm()
        mgr.add_password(None, target, "ops", password)
        handlers.append(urllib.request.HTTPDigestAuthHandler(mgr))
    opener = urllib.request.build_opener(*handlers)
    req = urllib.request.Request(target, data=soap(body),
                                 headers={"Content-Type": "application/soap+xml"})
    try:
        with opener.open(req, timeout=10) as r:
            return r.status, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        body = e.read()
        return e.code, body.decode("utf-8", "replace") if isinstance(body, bytes) else str(body)
status, text = post(url, '<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/>')
assert status == 200 and "UTCDateTime" in text, (status, text[:500])
get_status = ('<GetStatus xmlns="http://www.onvif.org/ver20/ptz/wsdl">'
              '<ProfileToken>profile_1</ProfileToken></GetStatus>')
status, text = post(ptz, get_status, "secret-1")
assert status == 200 and "PanTilt" in text, (status, text)
status, text = post(ptz, get_status, "wrong")
assert status in (400, 401), (status, text)
print("velmora-onvif: GetSystemDateAndTime, GetStatus with Digest, wrong password refused")
PY
  kill "$onvif_pid"
  wait "$onvif_pid"
fi

echo "== the installed examples"
cc -std=c11 -Wall -Werror -o "$tmp/raw-abi" "$examples_c/raw-abi.c" $(pkg-config --cflags --libs velmora)
"$tmp/raw-abi"
if [ -f "$examples_glib/typed.c" ]; then
  cc -std=c11 -Wall -Werror -o "$tmp/typed" "$examples_glib/typed.c" \
    $(pkg-config --cflags --libs velmora-glib)
  "$tmp/typed"
  # tour.py on the running simulator, then on a private bus and simulator of its own.
  (cd "$tmp" && /usr/bin/python3 "$examples_glib/tour.py")
  (cd "$tmp" && env -u DBUS_SYSTEM_BUS_ADDRESS -u VELMORA_STATUS_CACHE_DIR \
     /usr/bin/python3 "$examples_glib/tour.py")
fi
echo "installed packages: ok"
