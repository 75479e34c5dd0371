# SPDX-License-Identifier: LGPL-2.1-or-later
"""The PTZ controls of the typed library through PyGObject, against the simulator: per-axis
speeds, stops of some axes, moves that wait for their arrival, status snapshots from any
thread, capabilities that say whether they are known, tours, presets-changed, the caller
number and the Coordinator's own error code, and the asynchronous constructor."""

import os
import threading
import unittest

import velmora_fixture

SIMULATOR = os.environ["VELMORA_SIMULATOR"]
system = velmora_fixture.PrivateSystem(SIMULATOR, channels=2, max_presets=8)

import gi  # noqa: E402  (the fixture sets the bus and configuration first)

gi.require_version("Velmora", "1.0")
from gi.repository import Gio, GLib, Velmora  # noqa: E402

Err = Velmora.ClientError
Axes = Velmora.Axes
ALL = Axes.PAN | Axes.TILT | Axes.ZOOM
WAIT = Velmora.MoveFlags.WAIT
NONE = Velmora.MoveFlags.NONE


control = velmora_fixture.control


class CallLog:
    """The simulator's log of bus calls, from the moment of mark() on."""
    start = 0

    @classmethod
    def all(cls):
        return control("GetCalls").unpack()[0]

    @classmethod
    def mark(cls):
        cls.start = len(cls.all())

    @classmethod
    def since(cls):
        return cls.all()[cls.start:]


def moves_received():
    """(caller number, (pan, tilt, zoom modes), speed) of each "MovePTZ" call since mark()."""
    return [(args[1], (args[3], args[5], args[7]), args[8])
            for _, member, args in CallLog.since() if member == "MovePTZ"]


def position():
    return velmora_fixture.position(1)


def run_loop(start, finish, timeout_ms=20000):
    return velmora_fixture.run_async(start, finish, timeout_ms)


def speeds(pan, tilt, zoom):
    return Velmora.Speeds.new(pan, tilt, zoom)


class ControlsTest(unittest.TestCase):
    def setUp(self):
        system.start_simulator("--time-scale=10")
        self.client = Velmora.Client.new()
        self.camera = self.client.get_camera(1)
        CallLog.mark()

    def tearDown(self):
        del self.camera
        del self.client
        system.stop_simulator()

    def assertCode(self, error, code):
        self.assertTrue(error.matches(Velmora.client_error_quark(), code),
                        "%s is not %s" % (error.message, code))

    def test_per_axis_speeds_go_as_one_command_per_speed(self):
        cases = [
            # speeds, the moves sent: (modes, speed) in order
            ((40, 40, 40), [((0, 0, 0), 40)]),
            ((10, 60, 10), [((0, 4, 0), 10), ((4, 0, 4), 60)]),
            ((5, 6, 7), [((0, 4, 4), 5), ((4, 0, 4), 6), ((4, 4, 0), 7)]),
        ]
        for given, expected in cases:
            with self.subTest(speeds=given):
                CallLog.mark()
                self.assertTrue(self.camera.move_to_full_sync(
                    ALL, 20.0, 10.0, 2.0, speeds(*given), WAIT, 30000, None))
                self.assertEqual([(m, s) for _, m, s in moves_received()], expected)
                pan, tilt, zoom, moving = position()
                self.assertEqual((round(pan, 3), round(tilt, 3), round(zoom, 3), moving),
                                 (20.0, 10.0, 2.0, False))
                self.camera.go_home_full_sync(None, WAIT, 30000, None)
        # Relative moves too; an axis left out is kept in every command.
        CallLog.mark()
        self.camera.move_by_full_sync(Axes.PAN | Axes.ZOOM, 5.0, 0, 0.5, speeds(30, 0, 90), WAIT,
                                      30000, None)
        self.assertEqual([(m, s) for _, m, s in moves_received()],
                         [((1, 4, 4), 30), ((4, 4, 1), 90)])
        # A goto takes one speed: equal speeds go, different ones are refused unsent.
        CallLog.mark()
        self.camera.go_home_full_sync(speeds(50, 50, 50), WAIT, 30000, None)
        with self.assertRaises(GLib.Error) as caught:
            self.camera.goto_preset_full_sync(1, None, speeds(10, 20, 30), NONE, 0, None)
        self.assertCode(caught.exception, Err.NOT_SUPPORTED)
        with self.assertRaises(GLib.Error) as caught:
            self.camera.move_to_full_sync(ALL, 0, 0, 1, speeds(0, 101, 0), NONE, 0, None)
        self.assertCode(caught.exception, Err.OUT_OF_RANGE)
        self.assertEqual(moves_received(), [])

    def test_move_and_wait_completes_on_arrival_within_one_timeout(self):
        self.assertTrue(self.camera.move_to_full_sync(Axes.PAN, 90.0, 0, 1, None, WAIT, 30000,
                                                      None))
        self.assertEqual(round(position()[0], 3), 90.0)
        self.assertFalse(position()[3])
        # Without the flag the call returns while the head still moves.
        self.camera.move_to_full_sync(Axes.PAN, -90.0, 0, 1, speeds(5, 0, 0), NONE, 0, None)
        self.assertTrue(position()[3])
        self.camera.stop_sync(0, None)
        self.camera.wait_stopped_sync(5000, None)
        # A timeout that passes on the way stops the head and says TIMED_OUT.
        with self.assertRaises(GLib.Error) as caught:
            self.camera.move_to_full_sync(Axes.PAN, 170.0, 0, 1, speeds(1, 0, 0), WAIT, 300, None)
        self.assertCode(caught.exception, Err.TIMED_OUT)
        self.assertTrue(velmora_fixture.wait_until(lambda: not position()[3]))
        self.assertLess(position()[0], 170.0)
        # A stop of the camera ends a move that waits for its arrival.
        outcome = {}

        def moved(camera, result):
            try:
                outcome["value"] = camera.move_to_full_finish(result)
            except GLib.Error as e:
                outcome["error"] = e

        self.camera.move_to_full_async(Axes.PAN, 170.0, 0, 1, speeds(1, 0, 0), WAIT, None, moved)
        context = GLib.MainContext.default()
        self.assertTrue(velmora_fixture.wait_until(
            lambda: (context.iteration(False), position()[3])[1]))
        self.camera.stop_sync(0, None)
        self.assertTrue(velmora_fixture.wait_until(
            lambda: (context.iteration(False), outcome)[1]))
        self.assertCode(outcome["error"], Err.CANCELLED)

    def test_stop_of_some_axes_leaves_the_others_moving(self):
        cases = [
            (Axes.PAN | Axes.TILT, (3, 3, 4)),
            (Axes.ZOOM, (4, 4, 3)),
            (ALL, (3, 3, 3)),
        ]
        for axes, modes in cases:
            with self.subTest(axes=axes):
                self.camera.move_to_full_sync(ALL, 100.0, 40.0, 8.0, speeds(2, 2, 2), NONE, 0,
                                              None)
                CallLog.mark()
                self.camera.stop_axes_sync(axes, 0, None)
                self.assertEqual([m for _, m, _ in moves_received()], [modes])
                status = self.camera.get_status()
                if axes != ALL:
                    # The axes left out go on to their target.
                    self.assertTrue(velmora_fixture.wait_until(
                        lambda: self.camera.get_status().get_moving()))
                self.camera.stop_sync(0, None)
                self.camera.wait_stopped_sync(5000, None)
                self.assertTrue(status is not None)
        with self.assertRaises(GLib.Error) as caught:
            self.camera.stop_axes_sync(Axes.NONE, 0, None)
        self.assertCode(caught.exception, Err.OUT_OF_RANGE)

    def test_status_snapshot_from_any_thread(self):
        self.camera.move_to_full_sync(Axes.PAN | Axes.ZOOM, 60.0, 0, 3.0, speeds(3, 0, 3), NONE,
                                      0, None)
        snapshots = []

        def read():
            for _ in range(20):
                snapshots.append(self.camera.get_status())

        threads = [threading.Thread(target=read) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(snapshots), 80)
        moving = [s for s in snapshots if s.get_moving()]
        self.assertTrue(moving)
        # Per-axis motion: tilt was not asked to move.
        self.assertTrue(all(s.pan_moving and not s.tilt_moving for s in moving))
        self.assertTrue(all(s.timestamp_us > 1000000 * 1000000000 for s in snapshots))
        self.camera.stop_sync(0, None)
        self.camera.wait_stopped_sync(5000, None)
        still = self.camera.get_status()
        self.assertFalse(still.get_moving())
        pan, _, zoom, _ = position()
        self.assertAlmostEqual(still.pan, pan, places=3)
        self.assertAlmostEqual(still.zoom, zoom, places=3)
        self.assertGreater(still.horizontal_fov, 0)
        # The Coordinator gone: the cache's last word on motion is not trusted.
        self.camera.move_to_full_sync(Axes.PAN, -170.0, 0, 1, speeds(1, 0, 0), NONE, 0, None)
        system.stop_simulator()
        context = GLib.MainContext.default()
        self.assertTrue(velmora_fixture.wait_until(
            lambda: (context.iteration(False), not self.client.props.coordinator_running)[1]))
        self.assertFalse(self.camera.get_status().get_moving())
        system.start_simulator("--time-scale=10")

    def test_capabilities_say_whether_they_are_known(self):
        self.assertFalse(self.camera.props.capabilities_known)
        seen = []
        self.camera.connect("notify::capabilities-known", lambda *a: seen.append(1))
        control("SetDriverCapabilities", GLib.Variant("(iii)", (1, 0x1f, 0x01)))
        self.camera.refresh_capabilities_sync(0, None)
        self.assertTrue(self.camera.props.capabilities_known)
        self.assertEqual(seen, [1])
        self.assertEqual(int(self.camera.props.move_capabilities), 0x1f)
        self.assertEqual(int(self.camera.props.extra_capabilities), 0x01)

    def test_presets_changed_for_changes_made_through_the_camera(self):
        changes = []
        self.camera.connect("presets-changed", lambda cam: changes.append(1))
        context = GLib.MainContext.default()
        steps = [
            lambda: self.camera.create_preset_sync("door", 0, None),
            lambda: self.camera.set_preset_sync(2, None, True, 0, None),
            lambda: self.camera.set_preset_sync(2, None, False, 0, None),
            lambda: self.camera.remove_preset_sync(0, "door", 0, None),
        ]
        for n, step in enumerate(steps, 1):
            step()
            context.iteration(False)
            self.assertEqual(len(changes), n)
        # Lists and gotos change nothing.
        self.camera.set_preset_sync(3, None, True, 0, None)
        self.camera.list_presets_sync(0, None)
        self.camera.goto_preset_sync(3, None, 0, 0, None)
        context.iteration(False)
        self.assertEqual(len(changes), 5)
        # A refused change is none.
        with self.assertRaises(GLib.Error):
            self.camera.remove_preset_sync(0, "nowhere", 0, None)
        self.assertEqual(len(changes), 5)

    def test_tour_visits_presets_and_cancel_leaves_the_head_still(self):
        self.camera.move_to_full_sync(ALL, -40.0, 0, 1, None, WAIT, 0, None)
        self.camera.set_preset_sync(1, None, True, 0, None)
        self.camera.move_to_full_sync(ALL, 40.0, 20.0, 2.0, None, WAIT, 0, None)
        self.camera.create_preset_sync("door", 0, None)
        tour = Velmora.Tour.new()
        tour.add_preset(1, None)
        tour.add_preset(0, "door")
        tour.props.dwell_ms = 50
        tour.props.speed = 80
        self.assertEqual(tour.get_n_presets(), 2)
        arrivals = []
        tour.connect("arrived", lambda t, i, number, name: arrivals.append(
            (i, number, name, tuple(round(v, 3) for v in position()[:3]))))
        CallLog.mark()
        self.assertTrue(run_loop(lambda cb: tour.run_async(self.camera, None, cb),
                                 tour.run_finish))
        self.assertEqual(arrivals, [(0, 1, None, (-40.0, 0.0, 1.0)),
                                    (1, 0, "door", (40.0, 20.0, 2.0))])
        gotos = [(member, args[-1]) for _, member, args in CallLog.since()
                 if member.startswith("GotoPreset")]
        self.assertEqual(gotos, [("GotoPresetNumber", 80), ("GotoPresetName", 80)])
        # A slow looping tour, cancelled on its way: CANCELLED, the head still between.
        tour.props.loop = True
        tour.props.speed = 1
        cancellable = Gio.Cancellable()
        GLib.timeout_add(600, lambda: cancellable.cancel() or False)
        with self.assertRaises(GLib.Error) as caught:
            run_loop(lambda cb: tour.run_async(self.camera, cancellable, cb), tour.run_finish)
        self.assertCode(caught.exception, Err.CANCELLED)
        self.assertTrue(velmora_fixture.wait_until(lambda: not position()[3]))
        self.assertLess(-40.0 + 0.001, position()[0])
        self.assertLess(position()[0], 40.0 - 0.001)
        # A leg that runs out of time stops the head; an empty tour is refused.
        tour.props.leg_timeout_ms = 200
        with self.assertRaises(GLib.Error) as caught:
            run_loop(lambda cb: tour.run_async(self.camera, None, cb), tour.run_finish)
        self.assertCode(caught.exception, Err.TIMED_OUT)
        self.assertTrue(velmora_fixture.wait_until(lambda: not position()[3]))
        empty = Velmora.Tour.new()
        with self.assertRaises(GLib.Error) as caught:
            run_loop(lambda cb: empty.run_async(self.camera, None, cb), empty.run_finish)
        self.assertCode(caught.exception, Err.OUT_OF_RANGE)

    def test_caller_number_and_the_coordinators_error_code(self):
        self.client.props.caller_number = 41
        self.camera.move_by_sync(Axes.PAN, 1.0, 0, 0, 0, 0, None)
        self.assertEqual([n for n, _, _ in moves_received()], [41])
        ok, r1, r2, r3 = self.camera.queue_sync(1, 5000, None)
        self.assertEqual(r3, 41)
        control("SetSocketFault", GLib.Variant("(suiisu)", ("error", 1, 7, 42, "lens cap on", 0)))
        with self.assertRaises(GLib.Error) as caught:
            self.camera.image_sync(1, 2, 3, 4, 0, None)
        self.assertCode(caught.exception, Err.REFUSED)
        self.assertEqual(Velmora.client_error_get_remote_code(caught.exception), (True, 42))
        self.assertEqual(Velmora.client_error_get_remote_message(caught.exception), "lens cap on")


class ConstructionTest(unittest.TestCase):
    def test_async_constructor_knows_the_coordinator(self):
        for running in (False, True):
            with self.subTest(running=running):
                if running:
                    system.start_simulator()
                client = run_loop(lambda cb: Velmora.Client.new_async(None, cb),
                                  Velmora.Client.new_finish)
                self.assertEqual(client.props.coordinator_running, running)
                self.assertEqual(client.props.n_channels, 2)
                self.assertEqual(client.get_camera(2).props.channel, 2)
                del client
        system.stop_simulator()
        cancellable = Gio.Cancellable()
        cancellable.cancel()
        with self.assertRaises(GLib.Error) as caught:
            run_loop(lambda cb: Velmora.Client.new_async(cancellable, cb),
                     Velmora.Client.new_finish)
        self.assertTrue(caught.exception.matches(Velmora.client_error_quark(), Err.CANCELLED))

    def test_version(self):
        self.assertTrue(Velmora.glib_check_version(1, 0, 0))
        self.assertFalse(Velmora.glib_check_version(99, 0, 0))
        self.assertEqual(Velmora.glib_version().split(".")[0], str(Velmora.GLIB_MAJOR_VERSION))


def tearDownModule():
    system.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
