# SPDX-License-Identifier: LGPL-2.1-or-later
"""Motion safety of the typed library, against the simulator with its delay faults: a stop
always reaches the head, a continuous move never outlives its bound or its application,
cancel means nothing moved, and a Coordinator that leaves is said at once. Each case checks
what reached the Coordinator (its call record) and where the head ended up."""

import os
import signal
import subprocess
import sys
import threading
import time
import unittest

import velmora_fixture

SIMULATOR = os.environ["VELMORA_SIMULATOR"]
system = velmora_fixture.PrivateSystem(SIMULATOR, channels=2, max_presets=8)

import gi  # noqa: E402  (the fixture sets the bus and configuration first)

gi.require_version("Velmora", "1.0")
from gi.repository import Gio, GLib, Velmora  # noqa: E402

Err = Velmora.ClientError
PAN = Velmora.Axes.PAN


control = velmora_fixture.control
position = velmora_fixture.position


def delay(method, ms):
    control("SetDelay", GLib.Variant("(su)", (method, ms)))


def moves_received(channel=None):
    """The "MovePTZ" calls the Coordinator received: (path, (pan_mode, tilt_mode, zoom_mode))."""
    calls = control("GetCalls").unpack()[0]
    found = []
    for path, member, args in calls:
        if member != "MovePTZ":
            continue
        if channel is not None and not path.endswith("/%d" % channel):
            continue
        found.append((path, (args[3], args[5], args[7])))
    return found


def stops_received(channel):
    return [m for _, m in moves_received(channel) if m == (3, 3, 3)]


def wait_still(channel=1, timeout=10.0):
    """Waits until the simulator's head is still; returns its position."""
    velmora_fixture.wait_until(lambda: not position(channel)[3], timeout)
    return position(channel)


class Pending:
    """An _async call whose result is collected by a main loop of this thread."""

    def __init__(self, start, finish):
        self.outcome = {}

        def done(source, result, *_):
            try:
                self.outcome["value"] = finish(result)
            except GLib.Error as e:
                self.outcome["error"] = e

        start(done)

    def done(self):
        return bool(self.outcome)

    def wait(self, timeout=10.0):
        context = GLib.MainContext.default()
        velmora_fixture.wait_until(lambda: (context.iteration(False), self.done())[1], timeout)
        if not self.done():
            raise AssertionError("the call did not complete")
        return self.outcome.get("error"), self.outcome.get("value")


def child_script(body):
    """A Python program that makes its own client and runs body (camera is channel 1)."""
    return ("import gi, os, sys, time\n"
            "gi.require_version('Velmora', '1.0')\n"
            "from gi.repository import Velmora\n"
            "camera = Velmora.Client.new().get_camera(1)\n" + body)


class MotionSafetyTest(unittest.TestCase):
    def setUp(self):
        system.start_simulator()
        self.client = Velmora.Client.new()
        self.camera = self.client.get_camera(1)
        self.camera2 = self.client.get_camera(2)

    def tearDown(self):
        del self.camera, self.camera2
        del self.client
        if system.sim is not None:
            system.stop_simulator()

    def assertCode(self, error, code):
        self.assertIsNotNone(error, "expected an error")
        self.assertTrue(error.matches(Velmora.client_error_quark(), code),
                        "%s is not %s" % (error.message, code))

    def wait_coordinator(self):
        """Waits until the client has seen the Coordinator (back) on the bus."""
        self.assertTrue(velmora_fixture.wait_until(
            lambda: (GLib.MainContext.default().iteration(False),
                     self.client.props.coordinator_running)[1], 10.0))

    # ---- A stop always reaches the head ----

    def test_a_stop_does_not_wait_for_another_cameras_slow_call(self):
        self.camera2.move_continuous_sync(0.3, 0, 0, 0, 0, None)
        delay("GotoHome", 3000)
        home = Pending(lambda cb: self.camera.go_home_async(0, None, cb),
                       self.camera.go_home_finish)
        time.sleep(0.1)  # the GotoHome is on its way
        self.assertTrue(self.camera2.stop_sync(1000, None))
        # The stop was answered while camera 1's call still waits for its reply.
        self.assertFalse(home.done())
        self.assertEqual(len(stops_received(2)), 1)
        self.assertFalse(wait_still(2)[3])
        error, _ = home.wait()
        self.assertIsNone(error)

    def test_a_stop_right_after_a_slow_move_is_sent_and_wins(self):
        delay("MovePTZ", 1500)
        move = Pending(lambda cb: self.camera.move_to_async(PAN, 170.0, 0, 1, 0, None, cb),
                       self.camera.move_to_finish)
        time.sleep(0.1)
        # Its own timeout passes (the Coordinator delays this reply too), but the stop is
        # sent all the same.
        with self.assertRaises(GLib.Error) as caught:
            self.camera.stop_sync(300, None)
        self.assertCode(caught.exception, Err.TIMED_OUT)
        error, _ = move.wait()
        # The move was accepted after the stop was sent: the library stopped the head again.
        self.assertCode(error, Err.CANCELLED)
        delay("MovePTZ", 0)
        velmora_fixture.wait_until(lambda: len(stops_received(1)) >= 2, 5.0)
        pan, _, _, moving = wait_still()
        self.assertFalse(moving)
        self.assertLess(pan, 160.0)

    def test_a_stop_supersedes_the_cameras_queued_motion(self):
        delay("MovePTZ", 800)
        first = Pending(lambda cb: self.camera.move_to_async(PAN, 90.0, 0, 1, 0, None, cb),
                        self.camera.move_to_finish)
        queued = Pending(lambda cb: self.camera.move_to_async(PAN, -90.0, 0, 1, 0, None, cb),
                         self.camera.move_to_finish)
        time.sleep(0.1)
        stop = Pending(lambda cb: self.camera.stop_async(None, cb), self.camera.stop_finish)
        error, _ = queued.wait()
        self.assertCode(error, Err.CANCELLED)
        self.assertIn("superseded", error.message)
        self.assertEqual(stop.wait()[0], None)
        first.wait()
        delay("MovePTZ", 0)
        wait_still()
        # The queued move never reached the Coordinator.
        targets = [m for _, m in moves_received(1) if m == (0, 4, 4)]
        self.assertEqual(len(targets), 1)

    # ---- A continuous move never outlives its bound or its application ----

    def test_a_bounded_continuous_move_ends_without_the_applications_context(self):
        move = Pending(lambda cb: self.camera.move_continuous_async(0.5, 0, 0, 500, None, cb),
                       self.camera.move_continuous_finish)
        # The application does not iterate its context for 2 s.
        time.sleep(2.0)
        pan, _, _, moving = position()
        self.assertFalse(moving)
        # 45 degrees a second for about half a second, not for two.
        self.assertGreater(pan, 10.0)
        self.assertLess(pan, 35.0)
        error, value = move.wait()
        self.assertIsNone(error)
        self.assertTrue(value)

    def test_an_application_that_leaves_mid_move_stops_the_head(self):
        cases = [
            ("exits before its duration ends",
             "camera.move_continuous_async(0.3, 0, 0, 60000, None, None)\n"
             "time.sleep(0.3)\nprint('moving', flush=True)\ntime.sleep(0.1)\nos._exit(0)\n",
             None),
            ("is killed during a move without a duration",
             "camera.move_continuous_sync(0.3, 0, 0, 0, 0, None)\n"
             "print('moving', flush=True)\ntime.sleep(60)\n",
             signal.SIGKILL),
        ]
        for name, body, sig in cases:
            with self.subTest(name):
                control("Reset")
                child = subprocess.Popen([sys.executable, "-c", child_script(body)],
                                         stdout=subprocess.PIPE, text=True)
                self.assertEqual(child.stdout.readline().strip(), "moving")
                self.assertTrue(position()[3])
                if sig is not None:
                    child.send_signal(sig)
                child.wait(10)
                child.stdout.close()
                pan, _, _, moving = wait_still(timeout=5.0)
                self.assertFalse(moving)
                self.assertLess(pan, 170.0)  # stopped, not at its limit

    def test_another_clients_continuous_motion_is_left_alone(self):
        self.camera2.move_continuous_sync(0.2, 0, 0, 0, 0, None)
        child = subprocess.Popen(
            [sys.executable, "-c", child_script(
                "camera.move_continuous_sync(0.3, 0, 0, 0, 0, None)\nos._exit(0)\n")])
        child.wait(10)
        wait_still(1, timeout=5.0)
        self.assertTrue(position(2)[3])
        self.camera2.stop_sync(0, None)

    # ---- Cancel means nothing moved ----

    def test_cancel_before_anything_was_sent(self):
        cancellable = Gio.Cancellable()
        cancellable.cancel()
        control("ClearCalls")
        error, _ = Pending(
            lambda cb: self.camera.move_to_async(PAN, 90.0, 0, 1, 0, cancellable, cb),
            self.camera.move_to_finish).wait()
        self.assertCode(error, Err.CANCELLED)
        self.assertEqual(moves_received(1), [])
        self.assertFalse(position()[3])

    def test_cancel_mid_call_stops_the_head(self):
        delay("MovePTZ", 500)
        cancellable = Gio.Cancellable()
        GLib.timeout_add(100, lambda: cancellable.cancel() or False)
        error, _ = Pending(
            lambda cb: self.camera.move_to_async(PAN, 170.0, 0, 1, 0, cancellable, cb),
            self.camera.move_to_finish).wait()
        self.assertCode(error, Err.CANCELLED)
        self.assertIn("stopped", error.message)
        delay("MovePTZ", 0)
        pan, _, _, moving = wait_still()
        self.assertFalse(moving)
        self.assertLess(pan, 160.0)

    # ---- The Coordinator gone is said at once ----

    def test_a_wait_ends_when_the_coordinator_leaves(self):
        for how in ("killed", "leaves the bus"):
            with self.subTest(how):
                if system.sim is None:
                    system.start_simulator()
                    self.wait_coordinator()
                self.camera.move_to_sync(PAN, 170.0, 0, 1, 5, 0, None)
                if how == "killed":
                    timer = threading.Timer(0.2, system.stop_simulator)
                else:
                    timer = threading.Timer(0.2, lambda: control("LeaveBus",
                                                                 GLib.Variant("(u)", (3000,))))
                timer.start()
                started = time.monotonic()
                with self.assertRaises(GLib.Error) as caught:
                    self.camera.wait_stopped_sync(20000, None)
                timer.join()
                self.assertCode(caught.exception, Err.NOT_RUNNING)
                self.assertLess(time.monotonic() - started, 10.0)  # not its 20 s timeout
                self.assertTrue(velmora_fixture.wait_until(
                    lambda: (GLib.MainContext.default().iteration(False),
                             not self.camera.props.moving)[1], 5.0))
                if how == "leaves the bus":
                    # The Coordinator takes its names back and the head can be stopped.
                    self.wait_coordinator()
                    self.assertTrue(self.camera.stop_sync(0, None))

    def test_a_call_in_flight_when_the_coordinator_dies(self):
        delay("GotoHome", 3000)
        home = Pending(lambda cb: self.camera.go_home_async(0, None, cb),
                       self.camera.go_home_finish)
        time.sleep(0.2)
        system.stop_simulator()
        error, _ = home.wait(5.0)
        self.assertCode(error, Err.NOT_RUNNING)

    # ---- Objects made without their constructors, strings, stale events ----

    def test_bare_objects_fail_and_leave_the_library_alone(self):
        bare = Velmora.Camera()
        with self.assertRaises(GLib.Error) as caught:
            bare.move_to_sync(PAN, 10.0, 0, 1, 0, 0, None)
        self.assertCode(caught.exception, Err.NOT_INITIALIZED)
        with self.assertRaises(GLib.Error) as caught:
            bare.refresh()
        self.assertCode(caught.exception, Err.NOT_INITIALIZED)
        bare_client = Velmora.Client()
        with self.assertRaises(GLib.Error) as caught:
            bare_client.get_camera(1)
        self.assertCode(caught.exception, Err.NOT_INITIALIZED)
        del bare_client, bare
        # The live client still works: the bare one never cleaned up the C library.
        self.assertTrue(self.camera.stop_sync(0, None))

    def test_strings_are_checked_before_anything_is_sent(self):
        control("ClearCalls")
        cases = [
            ("a 257-byte preset name",
             lambda: self.camera.create_preset_sync("p" * 257, 0, None)),
            ("an empty preset name", lambda: self.camera.create_preset_sync("", 0, None)),
            ("a 257-byte group name",
             lambda: self.client.add_user_group_sync("g" * 257, True, 1, 2, 3, 0, None)),
        ]
        for name, call in cases:
            with self.subTest(name):
                with self.assertRaises(GLib.Error) as caught:
                    call()
                self.assertCode(caught.exception, Err.OUT_OF_RANGE)
        self.assertEqual(control("GetCalls").unpack()[0], [])

    def test_old_events_never_move_the_properties_back(self):
        # Sync calls only: the motion events of both moves wait in the client context.
        for target in (30.0, 60.0):
            self.camera.move_to_sync(PAN, target, 0, 1, 0, 0, None)
            self.camera.wait_stopped_sync(10000, None)
        self.assertEqual(self.camera.props.pan, 60.0)
        seen, started = [], []
        self.camera.connect("notify::pan", lambda c, _: seen.append(c.props.pan))
        self.camera.connect("motion-started", lambda *a: started.append(a[1:]))
        context = GLib.MainContext.default()
        deadline = time.monotonic() + 0.5
        while time.monotonic() < deadline:
            context.iteration(False)
        self.assertEqual(seen, [])
        self.assertEqual(started, [])
        self.assertEqual(self.camera.props.pan, 60.0)
        self.assertFalse(self.camera.props.moving)


def tearDownModule():
    system.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
