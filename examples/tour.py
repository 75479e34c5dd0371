#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""tour.py: move the head of channel 1, wait until it stops, then tour two presets.

Run it where the Coordinator runs (after `scripts/demo --keep`, with the variables it prints
exported, or on a machine with the packages installed). With --simulator, or when
DBUS_SYSTEM_BUS_ADDRESS is not set, it starts a private bus and the simulator for the run:
the one of the build tree when there is one, else the installed velmora-coordinator-sim.

    python3 examples/tour.py
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# A private bus that lets everyone own names, in the role of the system bus.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={dir}/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


class PrivateSimulator:
    """A private system bus, a framework configuration, a status cache folder and the
    simulator; sets the three variables the library reads for this process."""

    def __init__(self, simulator):
        self.dir = tempfile.mkdtemp(prefix="velmora-tour-")
        self.bus = self.sim = None
        try:
            with open(os.path.join(self.dir, "bus.conf"), "w") as f:
                f.write(BUS_CONFIG.format(dir=self.dir))
            self.bus = subprocess.Popen(
                ["dbus-daemon", "--nofork", "--nopidfile", "--print-address=1",
                 "--config-file=" + os.path.join(self.dir, "bus.conf")],
                stdout=subprocess.PIPE, text=True)
            address = self.bus.stdout.readline().strip()
            if not address:
                raise RuntimeError("dbus-daemon printed no address")
            config = os.path.join(self.dir, "framework.conf")
            with open(config, "w") as f:
                f.write("[PTZProperties]\nChannels=1\nMaxPresets=16\n")
            cache = os.path.join(self.dir, "statuscache")
            os.mkdir(cache)
            os.environ.update(DBUS_SYSTEM_BUS_ADDRESS=address, VELMORA_FRAMEWORK_CONF=config,
                              VELMORA_STATUS_CACHE_DIR=cache)
            # Ready once it prints its first line, after it owns its last bus name.
            self.sim = subprocess.Popen([simulator, "--time-scale=5"], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
            line = self.sim.stdout.readline()
            if "ready" not in line:
                raise RuntimeError("the simulator did not start: " + line.strip())
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.bus is not None:
            # The process's shared bus connection would end the process with SIGTERM when the
            # private bus goes away.
            from gi.repository import Gio
            try:
                Gio.bus_get_sync(Gio.BusType.SYSTEM, None).set_exit_on_close(False)
            except Exception:
                pass
        for process in (self.sim, self.bus):
            if process is not None and process.poll() is None:
                process.send_signal(signal.SIGTERM)
                process.wait(10)
            if process is not None:
                process.stdout.close()
        self.sim = self.bus = None
        shutil.rmtree(self.dir, ignore_errors=True)


def find_simulator(build):
    built = os.path.join(build, "simulator", "velmora-coordinator-sim")
    if os.access(built, os.X_OK):
        return built
    return shutil.which("velmora-coordinator-sim")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--simulator", action="store_true",
                        help="start a private bus and a simulator for the run")
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"),
                        help="the build tree (default: build/ beside this folder)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    # The typelib and libraries of the build tree, unless installed ones are wanted.
    if "GI_TYPELIB_PATH" not in os.environ and os.path.isdir(os.path.join(build, "glib")):
        os.environ["GI_TYPELIB_PATH"] = os.path.join(build, "glib")
        os.environ["LD_LIBRARY_PATH"] = os.pathsep.join(
            [os.path.join(build, "glib"), os.path.join(build, "src"),
             os.environ.get("LD_LIBRARY_PATH", "")])
        os.execv(sys.executable, [sys.executable] + sys.argv)
    # The bindings first: a Python without them (or without the typelib) says so and leaves
    # nothing running behind it.
    try:
        import gi
        gi.require_version("Velmora", "1.0")
        from gi.repository import GLib, Velmora
    except (ImportError, ValueError) as e:
        print("tour.py: %s (this Python needs PyGObject, Debian's python3-gi, and the"
              " Velmora typelib: build the tree or install gir1.2-velmora-1.0)" % e,
              file=sys.stderr)
        return 2

    system = None
    if args.simulator or "DBUS_SYSTEM_BUS_ADDRESS" not in os.environ:
        simulator = find_simulator(build)
        if simulator is None:
            print("tour.py: no simulator: build the tree, or install velmora-coordinator-sim",
                  file=sys.stderr)
            return 2
        try:
            system = PrivateSimulator(simulator)
        except (OSError, RuntimeError) as e:
            print("tour.py: cannot start a private simulator: %s (it needs dbus-daemon)" % e,
                  file=sys.stderr)
            return 2
    try:
        client = Velmora.Client.new()
        camera = client.get_camera(1)
        camera.move_to_sync(Velmora.Axes.PAN | Velmora.Axes.TILT | Velmora.Axes.ZOOM,
                            40.0, -10.0, 2.0, 0, 5000, None)
        camera.wait_stopped_sync(10000, None)
        print("stopped at pan %.1f tilt %.1f zoom %.2f"
              % (camera.props.pan, camera.props.tilt, camera.props.zoom))
        presets = [camera.create_preset_sync("tour-a", 5000, None)]
        camera.move_by_sync(Velmora.Axes.PAN, -80.0, 0, 0, 0, 5000, None)
        camera.wait_stopped_sync(10000, None)
        presets.append(camera.create_preset_sync("tour-b", 5000, None))
        for preset in presets + presets[:1]:
            camera.goto_preset_sync(preset.props.number, None, 50, 5000, None)
            camera.wait_stopped_sync(10000, None)
            print("at preset %d %s: pan %.1f" % (camera.props.current_preset,
                                                camera.props.current_preset_name,
                                                camera.props.pan))
        for preset in presets:
            camera.remove_preset_sync(preset.props.number, None, 5000, None)
    except GLib.Error as e:
        print("velmora: " + e.message, file=sys.stderr)
        return 1
    finally:
        if system is not None:
            system.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
