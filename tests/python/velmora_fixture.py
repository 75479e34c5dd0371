# SPDX-License-Identifier: LGPL-2.1-or-later
"""A private system bus, a framework configuration, a status cache folder and the Coordinator
simulator, for tests and examples of the typed library.

Import this module before `gi.repository.Velmora`: it sets DBUS_SYSTEM_BUS_ADDRESS,
VELMORA_FRAMEWORK_CONF and VELMORA_STATUS_CACHE_DIR for this process."""

import os
import shutil
import signal
import subprocess
import tempfile
import time

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={dir}/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""


class PrivateSystem:
    """Starts dbus-daemon as a private system bus; start_simulator() adds the Coordinator."""

    def __init__(self, simulator, channels=2, max_presets=8, write_config=True):
        self.simulator_path = simulator
        self.dir = tempfile.mkdtemp(prefix="velmora-py-")
        with open(os.path.join(self.dir, "bus.conf"), "w") as f:
            f.write(BUS_CONFIG.format(dir=self.dir))
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--nofork", "--nopidfile", "--print-address=1",
             "--config-file=" + os.path.join(self.dir, "bus.conf")],
            stdout=subprocess.PIPE, text=True)
        address = self.bus.stdout.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon printed no address")
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = address
        self.config = os.path.join(self.dir, "framework.conf")
        if write_config:
            with open(self.config, "w") as f:
                f.write("[PTZProperties]\nChannels=%d\nMaxPresets=%d\n" % (channels, max_presets))
        os.environ["VELMORA_FRAMEWORK_CONF"] = self.config
        self.cache = os.path.join(self.dir, "cache")
        os.mkdir(self.cache)
        os.environ["VELMORA_STATUS_CACHE_DIR"] = self.cache
        self.sim = None

    def start_simulator(self, *args):
        """Starts the simulator, serving its control interface, and waits until it owns its
        last bus name."""
        self.sim = subprocess.Popen([self.simulator_path, "--test-control", *args],
                                    stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
        line = self.sim.stdout.readline()
        if "ready" not in line:
            raise RuntimeError("the simulator did not start: " + line)

    def stop_simulator(self):
        if self.sim is not None:
            self.sim.send_signal(signal.SIGTERM)
            self.sim.wait(10)
            self.sim.stdout.close()
            self.sim = None

    def close(self):
        self.stop_simulator()
        # The process's shared bus connection (the library's and the tests' own) ends the
        # process with SIGTERM when its bus goes away, unless told not to: the test's result
        # would be lost to a race with the bus's exit.
        from gi.repository import Gio
        try:
            Gio.bus_get_sync(Gio.BusType.SYSTEM, None).set_exit_on_close(False)
        except Exception:
            pass
        self.bus.terminate()
        self.bus.wait(10)
        self.bus.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


# Helpers for the tests: they import GLib and Gio when called, since this module is imported
# before the bus is set up.

def control(method, args=None):
    """Calls a method of the simulator's control interface; returns its reply."""
    from gi.repository import Gio
    bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
    return bus.call_sync("com.tavoro.PTZ.Coordinator", "/org/velmora/Simulator",
                         "org.velmora.Simulator.Control", method, args, None,
                         Gio.DBusCallFlags.NONE, 5000, None)


def position(channel=1):
    """The simulator's own view of the head: (pan, tilt, zoom, moving)."""
    from gi.repository import GLib
    return control("GetPosition", GLib.Variant("(i)", (channel,))).unpack()


def run_async(start, finish, timeout_ms=10000):
    """Runs an _async call on a main loop of this thread; returns finish's result."""
    from gi.repository import GLib
    loop = GLib.MainLoop()
    outcome = {}

    def done(source, result, *_):
        try:
            outcome["value"] = finish(result)
        except GLib.Error as e:
            outcome["error"] = e
        loop.quit()

    start(done)
    GLib.timeout_add(timeout_ms, loop.quit)
    loop.run()
    if "error" in outcome:
        raise outcome["error"]
    if "value" not in outcome:
        raise AssertionError("the call did not complete")
    return outcome["value"]
