# SPDX-License-Identifier: LGPL-2.1-or-later
"""The typed library through PyGObject, against the simulator on a private bus: move and wait,
stop mid-move, cancel, a preset round trip, an error of each kind, a Coordinator restart
during a wait."""

import os
import subprocess
import sys
import unittest

import velmora_fixture

SIMULATOR = os.environ["VELMORA_SIMULATOR"]
system = velmora_fixture.PrivateSystem(SIMULATOR, channels=2, max_presets=8)

import gi  # noqa: E402  (the fixture sets the bus and configuration first)

gi.require_version("Velmora", "1.0")
from gi.repository import Gio, GLib, Velmora  # noqa: E402

Err = Velmora.ClientError
ALL = Velmora.Axes.PAN | Velmora.Axes.TILT | Velmora.Axes.ZOOM


control = velmora_fixture.control
run_async = velmora_fixture.run_async


def iterate_until(predicate, timeout=5.0):
    context = GLib.MainContext.default()
    return velmora_fixture.wait_until(
        lambda: (context.iteration(False), predicate())[1], timeout)


class CameraTest(unittest.TestCase):
    def setUp(self):
        system.start_simulator("--time-scale=10")
        self.client = Velmora.Client.new()
        self.camera = self.client.get_camera(1)

    def tearDown(self):
        del self.camera
        del self.client
        system.stop_simulator()

    def assertCode(self, error, code):
        self.assertTrue(error.matches(Velmora.client_error_quark(), code),
                        "%s is not %s" % (error.message, code))

    def test_move_and_wait(self):
        self.camera.move_to_sync(ALL, 45.0, -10.0, 2.0, 0, 0, None)
        self.camera.wait_stopped_sync(10000, None)
        self.assertEqual((self.camera.props.pan, self.camera.props.tilt, self.camera.props.zoom),
                         (45.0, -10.0, 2.0))
        self.assertFalse(self.camera.props.moving)
        # The same through the async pair and a main loop, with the signals.
        seen = []
        self.camera.connect("motion-stopped", lambda cam, p, t, z: seen.append(p))
        run_async(lambda cb: self.camera.move_by_async(Velmora.Axes.PAN, -15.0, 0, 0, 0, None, cb),
                  self.camera.move_by_finish)
        run_async(lambda cb: self.camera.wait_stopped_async(None, cb),
                  self.camera.wait_stopped_finish)
        self.assertTrue(iterate_until(lambda: seen[-1:] == [30.0]))
        self.assertEqual(self.camera.props.tilt, -10.0)

    def test_stop_mid_move(self):
        self.camera.move_to_sync(Velmora.Axes.PAN, 170.0, 0, 1, 5, 0, None)
        self.assertTrue(velmora_fixture.wait_until(lambda: self.position()[0] > 5.0))
        self.camera.stop_sync(0, None)
        self.camera.wait_stopped_sync(5000, None)
        pan = self.camera.props.pan
        self.assertGreater(pan, 5.0)
        self.assertLess(pan, 170.0)
        self.assertAlmostEqual(self.position()[0], pan, places=3)

    def test_a_stop_event_the_cache_contradicts_ends_no_wait(self):
        # The head moves on (a slow continuous pan); a "stopped" event arrives all the same,
        # as one of an earlier motion would after a newer command was accepted.
        self.camera.move_continuous_sync(0.05, 0, 0, 0, 5000, None)
        self.assertTrue(velmora_fixture.wait_until(lambda: self.position()[0] > 0.1))
        stops, waits = [], []
        self.camera.connect("motion-stopped", lambda *args: stops.append(args))
        self.camera.wait_stopped_async(None, lambda c, r: waits.append(c.wait_stopped_finish(r)))
        control("EmitPtzAction", GLib.Variant("(is)", (1, "stopped")))
        self.assertTrue(iterate_until(lambda: stops))
        self.assertFalse(iterate_until(lambda: waits, timeout=0.3))
        self.assertTrue(self.camera.props.moving)
        self.camera.stop_sync(5000, None)
        self.assertTrue(iterate_until(lambda: waits))
        self.assertEqual(waits, [True])

    def test_cancel_stops_a_continuous_move(self):
        cancellable = Gio.Cancellable()
        GLib.timeout_add(150, lambda: cancellable.cancel() or False)
        with self.assertRaises(GLib.Error) as caught:
            run_async(lambda cb: self.camera.move_continuous_async(0.2, 0, 0, 60000,
                                                                   cancellable, cb),
                      self.camera.move_continuous_finish)
        self.assertCode(caught.exception, Err.CANCELLED)
        self.camera.wait_stopped_sync(5000, None)
        self.assertGreater(self.camera.props.pan, 0.0)
        self.assertLess(self.camera.props.pan, 180.0)
        # A wait cancelled before the head stops.
        self.camera.move_to_sync(Velmora.Axes.PAN, -170.0, 0, 1, 1, 0, None)
        cancellable = Gio.Cancellable()
        GLib.timeout_add(50, lambda: cancellable.cancel() or False)
        with self.assertRaises(GLib.Error) as caught:
            run_async(lambda cb: self.camera.wait_stopped_async(cancellable, cb),
                      self.camera.wait_stopped_finish)
        self.assertCode(caught.exception, Err.CANCELLED)
        self.camera.stop_sync(0, None)

    def test_preset_round_trip(self):
        self.camera.move_to_sync(ALL, -60.0, 20.0, 4.0, 0, 0, None)
        self.camera.wait_stopped_sync(10000, None)
        door = self.camera.create_preset_sync("door", 0, None)
        self.assertEqual((door.props.number, door.props.name), (1, "door"))
        self.camera.go_home_sync(0, 0, None)
        self.camera.wait_stopped_sync(10000, None)
        self.assertEqual(self.camera.props.current_preset, 0)
        self.camera.goto_preset_sync(1, None, 100, 0, None)
        self.camera.wait_stopped_sync(10000, None)
        self.assertEqual((self.camera.props.pan, self.camera.props.tilt, self.camera.props.zoom),
                         (-60.0, 20.0, 4.0))
        self.assertEqual(self.camera.props.current_preset, 1)
        self.assertEqual(self.camera.props.current_preset_name, "door")
        listed = [(p.props.number, p.props.name, p.props.is_set)
                  for p in self.camera.list_presets_sync(0, None)]
        self.assertEqual(listed, [(1, "door", True)])
        self.camera.remove_preset_sync(0, "door", 0, None)
        self.assertEqual(self.camera.list_presets_sync(0, None), [])

    def test_an_error_of_each_kind(self):
        cases = [
            (Err.NO_SUCH_CHANNEL, lambda: self.client.get_camera(9)),
            (Err.OUT_OF_RANGE, lambda: self.camera.move_to_sync(ALL, 0, 0, 1, 250, 0, None)),
            (Err.REFUSED, lambda: self.camera.goto_preset_sync(0, "nowhere", 0, 0, None)),
        ]
        for code, call in cases:
            with self.assertRaises(GLib.Error) as caught:
                call()
            self.assertCode(caught.exception, code)
        control("SetDriverCapabilities", GLib.Variant("(iii)", (1, 0x1f, 0x1f)))
        self.camera.refresh_capabilities_sync(0, None)
        with self.assertRaises(GLib.Error) as caught:
            self.camera.goto_preset_sync(1, None, 0, 0, None)
        self.assertCode(caught.exception, Err.NOT_SUPPORTED)
        control("SetDelay", GLib.Variant("(su)", ("GotoHome", 1000)))
        with self.assertRaises(GLib.Error) as caught:
            self.camera.go_home_sync(0, 100, None)
        self.assertCode(caught.exception, Err.TIMED_OUT)
        # A socket reply that never comes, and a command socket closed under a command.
        control("SetSocketFault", GLib.Variant("(suiisu)", ("drop", 1, 0, 0, "", 0)))
        with self.assertRaises(GLib.Error) as caught:
            self.camera.queue_sync(0, 300, None)
        self.assertCode(caught.exception, Err.TIMED_OUT)
        control("SetSocketFault", GLib.Variant("(suiisu)", ("close", 1, 0, 0, "", 0)))
        with self.assertRaises(GLib.Error) as caught:
            self.camera.queue_sync(0, 10000, None)
        self.assertCode(caught.exception, Err.CONNECTION_LOST)
        self.assertEqual(self.camera.queue_sync(0, 5000, None)[0], True)
        system.stop_simulator()
        with self.assertRaises(GLib.Error) as caught:
            self.camera.move_by_sync(Velmora.Axes.PAN, 1, 0, 0, 0, 0, None)
        self.assertCode(caught.exception, Err.NOT_RUNNING)
        self.assertIn("not running", caught.exception.message)
        system.start_simulator("--time-scale=10")

    def test_coordinator_restart_during_a_wait(self):
        states = []
        self.client.connect("notify::coordinator-running",
                            lambda c, _: states.append(c.props.coordinator_running))
        self.camera.move_to_sync(Velmora.Axes.PAN, 170.0, 0, 1, 1, 0, None)
        loop = GLib.MainLoop()
        outcome = {}

        def done(camera, result):
            try:
                camera.wait_stopped_finish(result)
            except GLib.Error as e:
                outcome["error"] = e
            loop.quit()

        self.camera.wait_stopped_async(None, done)
        GLib.timeout_add(100, lambda: system.stop_simulator() or False)
        GLib.timeout_add(10000, loop.quit)
        loop.run()
        # The wait ends as soon as the Coordinator has gone, with the reason.
        self.assertCode(outcome.get("error"), Err.NOT_RUNNING)
        self.assertFalse(self.camera.props.moving)
        system.start_simulator("--time-scale=10")
        self.assertTrue(iterate_until(lambda: states[-2:] == [False, True]))
        # The restarted Coordinator has the head at home, and the client goes on.
        self.assertTrue(self.camera.refresh())
        self.assertEqual(self.camera.props.pan, 0.0)
        self.camera.move_to_sync(Velmora.Axes.PAN, 10.0, 0, 1, 0, 0, None)
        self.camera.wait_stopped_sync(5000, None)
        self.assertEqual(self.camera.props.pan, 10.0)

    def position(self):
        return velmora_fixture.position(1)


class NoBusTest(unittest.TestCase):
    def test_no_system_bus_is_not_running_and_names_the_address(self):
        script = ("import gi\n"
                  "gi.require_version('Velmora', '1.0')\n"
                  "from gi.repository import GLib, Velmora\n"
                  "camera = Velmora.Client.new().get_camera(1)\n"
                  "try:\n"
                  "    camera.stop_sync(0, None)\n"
                  "except GLib.Error as e:\n"
                  "    print(e.code, e.message)\n")
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/velmora-bus")
        out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                             text=True, timeout=30).stdout
        self.assertTrue(out.startswith("%d " % int(Err.NOT_RUNNING)), out)
        self.assertIn("unix:path=/nonexistent/velmora-bus", out)


class ConfigurationTest(unittest.TestCase):
    def test_counts_and_file(self):
        client = Velmora.Client.new()
        self.assertEqual(client.props.n_channels, 2)
        self.assertEqual(client.props.max_presets, 8)
        self.assertEqual(client.props.config_path, system.config)
        self.assertFalse(client.props.config_missing)
        self.assertFalse(client.props.coordinator_running)


def tearDownModule():
    system.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
