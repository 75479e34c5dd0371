#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""tour.py: move the head of channel 1, wait until it stops, then tour two presets.

Run it where the Coordinator runs (after `scripts/demo --keep`, with the variables it prints
exported). With --simulator, or when DBUS_SYSTEM_BUS_ADDRESS is not set, it starts a private
bus and the simulator of the build tree for the run:

    python3 examples/tour.py
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def start_private_simulator(build):
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
    import velmora_fixture
    system = velmora_fixture.PrivateSystem(
        os.path.join(build, "simulator", "velmora-coordinator-sim"))
    system.start_simulator("--time-scale=5")
    return system


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--simulator", action="store_true",
                        help="start a private bus and the simulator of the build tree")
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

    private = args.simulator or "DBUS_SYSTEM_BUS_ADDRESS" not in os.environ
    system = start_private_simulator(build) if private else None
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
