// SPDX-License-Identifier: LGPL-2.1-or-later
// The typed library against the simulator on a private bus: thread rules, waits, the
// library's own stop of a continuous move, timeouts, every error code, presets with their
// numbers, socket commands, the configuration and user groups.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <velmora-glib.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "private_bus.h"
#include "simulator_fixture.h"

namespace {

const bool kBus = RegisterPrivateBus();

// Runs an _async call on the test thread's context (which the test owns) until it completes.
GAsyncResult *Await(const std::function<void(GAsyncReadyCallback, gpointer)> &start) {
  // The callback writes through a pointer to this local, so the function must not return before it
  // has run. There is no time limit: a call that does not complete hangs here.
  GAsyncResult *result = nullptr;
  start(
      [](GObject *, GAsyncResult *res, gpointer data) {
        *static_cast<GAsyncResult **>(data) = G_ASYNC_RESULT(g_object_ref(res));
      },
      &result);
  while (result == nullptr) g_main_context_iteration(nullptr, TRUE);
  // The reference taken in the callback passes to the caller, who must release it; without it the
  // result could be gone once the callback returned.
  return result;
}

bool RunUntil(const std::function<bool()> &done, int timeout_ms = 5000) {
  // Milliseconds become microseconds in 64 bits, 5000 as 5,000,000. The loop does not block in the
  // context, because a condition can come true without an event to wake it. done() is asked again
  // at the end, so a change in the last pass counts.
  gint64 end = g_get_monotonic_time() + timeout_ms * 1000LL;
  while (!done() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
  return done();
}

GVariant *Control(const char *method, GVariant *args) {
  // The reply belongs to the caller; a failed call gives null, with the error dropped. The wait
  // does not iterate the default context, so client signals are not delivered during it.
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  return g_dbus_connection_call_sync(bus, "com.tavoro.PTZ.Coordinator", "/org/velmora/Simulator",
                                     "org.velmora.Simulator.Control", method, args, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// Names of the D-Bus calls the simulator received since the last ClearCalls.
std::vector<std::string> Calls() {
  std::vector<std::string> names;
  g_autoptr(GVariant) calls = Control("GetCalls", nullptr);
  if (calls == nullptr) return names;
  g_autoptr(GVariant) list = g_variant_get_child_value(calls, 0);
  for (gsize i = 0; i < g_variant_n_children(list); i++) {
    const gchar *path = nullptr, *member = nullptr;
    g_autoptr(GVariant) args = nullptr;
    // &s borrows the strings from list, so member is copied into names before list goes. The
    // variant is a new reference, released in each round.
    g_variant_get_child(list, i, "(&s&sv)", &path, &member, &args);
    names.push_back(member);
  }
  return names;
}

class GlibTest : public SimulatorFixture {
 protected:
  GlibTest() : SimulatorFixture("velmora-glib-XXXXXX") {}
  // Writes the configuration and no more: the simulator's options differ by test, so each test
  // calls Start itself before it uses client_ or camera_.
  void SetUp() override { WriteConfig(2, 8); }
  void Start(std::vector<std::string> args = {"--time-scale", "10"}) {
    // One status cache folder for the process: the C library keeps the one it opened first.
    static gchar *cache_dir = g_dir_make_tmp("velmora-sc-XXXXXX", nullptr);
    g_setenv("VELMORA_STATUS_CACHE_DIR", cache_dir, TRUE);
    ASSERT_TRUE(StartSimulator(2, 8, args));
    g_autoptr(GError) error = nullptr;
    client_ = velmora_client_new(&error);
    ASSERT_NE(client_, nullptr) << error->message;
    camera_ = velmora_client_get_camera(client_, 1, &error);
    ASSERT_NE(camera_, nullptr) << error->message;
  }
  void TearDown() override {
    // Calls that ended in the library's threads are released on the client's context.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // The camera goes before its client, and both before the base class tears down. g_clear_object
    // accepts null, which covers a test that failed in Start.
    g_clear_object(&camera_);
    g_clear_object(&client_);
    SimulatorFixture::TearDown();
  }
  void WaitStopped() {
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(velmora_camera_wait_stopped_sync(camera_, 10000, nullptr, &error))
        << error->message;
  }

  VelmoraClient *client_ = nullptr;
  VelmoraCamera *camera_ = nullptr;
};

struct Seen {
  int started = 0, stopped = 0, pan_notes = 0;
  bool foreign_thread = false;
  // Taken when the object is built, so a Seen must be made on the thread that is expected to get
  // the events.
  GThread *thread = g_thread_self();
  void Note() {
    if (g_thread_self() != thread) foreign_thread = true;
  }
};

TEST_F(GlibTest, SignalsNotificationsAndResultsReachTheClientThread) {
  Start();
  Seen seen;
  // The + turns the lambda into a plain function pointer, which G_CALLBACK needs for its cast. The
  // last parameter is the &seen given below.
  g_signal_connect(camera_, "motion-started",
                   G_CALLBACK(+[](VelmoraCamera *, gdouble, gdouble, gdouble, Seen *s) {
                     s->Note();
                     s->started++;
                   }),
                   &seen);
  g_signal_connect(camera_, "motion-stopped",
                   G_CALLBACK(+[](VelmoraCamera *, gdouble, gdouble, gdouble, Seen *s) {
                     s->Note();
                     s->stopped++;
                   }),
                   &seen);
  g_signal_connect(camera_, "notify::pan", G_CALLBACK(+[](GObject *, GParamSpec *, Seen *s) {
                     s->Note();
                     s->pan_notes++;
                   }),
                   &seen);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GAsyncResult) moved = Await([&](GAsyncReadyCallback cb, gpointer data) {
    velmora_camera_move_to_async(camera_, VELMORA_AXES_ALL, 30, 10, 2.0, 0, nullptr, cb, data);
  });
  ASSERT_TRUE(velmora_camera_move_to_finish(camera_, moved, &error)) << error->message;
  g_autoptr(GAsyncResult) waited = Await([&](GAsyncReadyCallback cb, gpointer data) {
    velmora_camera_wait_stopped_async(camera_, nullptr, cb, data);
  });
  ASSERT_TRUE(velmora_camera_wait_stopped_finish(camera_, waited, &error));
  // The wait and the signal are separate deliveries, so the count may still be 0 when the wait has
  // finished.
  ASSERT_TRUE(RunUntil([&] { return seen.stopped == 1; }));
  EXPECT_EQ(seen.started, 1);
  EXPECT_DOUBLE_EQ(velmora_camera_get_pan(camera_), 30.0);
  EXPECT_DOUBLE_EQ(velmora_camera_get_tilt(camera_), 10.0);
  EXPECT_DOUBLE_EQ(velmora_camera_get_zoom(camera_), 2.0);
  EXPECT_FALSE(velmora_camera_get_moving(camera_));

  // A sync call from another thread runs on that thread's own context; the events of its
  // move still reach the client thread, and only there.
  GThread *other = g_thread_new(
      "mover",
      [](gpointer data) -> gpointer {
        GError *e = nullptr;
        auto *camera = static_cast<VelmoraCamera *>(data);
        // Relative to the 30 reached above, -20 ends at 10.
        gboolean ok = velmora_camera_move_by_sync(camera, VELMORA_AXES_PAN, -20, 0, 0, 0, 5000,
                                                  nullptr, &e) &&
                      velmora_camera_wait_stopped_sync(camera, 10000, nullptr, &e);
        g_clear_error(&e);
        return GINT_TO_POINTER(ok);
      },
      camera_);
  // The test thread has to keep iterating until the event arrives; joining first would block it,
  // and with it the delivery.
  ASSERT_TRUE(RunUntil([&] { return seen.stopped == 2; }, 10000));
  EXPECT_TRUE(GPOINTER_TO_INT(g_thread_join(other)));
  EXPECT_DOUBLE_EQ(velmora_camera_get_pan(camera_), 10.0);
  EXPECT_DOUBLE_EQ(velmora_camera_get_tilt(camera_), 10.0);  // the other axes kept still
  EXPECT_GT(seen.pan_notes, 0);
  EXPECT_FALSE(seen.foreign_thread);
}

TEST_F(GlibTest, ContinuousMovesEndWithTheLibrarysStop) {
  Start({"--time-scale", "1", "--pan-speed", "90"});
  g_autoptr(GError) error = nullptr;
  // A duration: the library sends the stop, the head stops short of the limit.
  ASSERT_TRUE(velmora_camera_move_continuous_sync(camera_, 0.5, 0, 0, 300, 5000, nullptr, &error))
      << error->message;
  WaitStopped();
  // Above 0 shows that the head moved, below 180 that the stop came before the limit.
  gdouble pan = velmora_camera_get_pan(camera_);
  EXPECT_GT(pan, 0.0);
  EXPECT_LT(pan, 180.0);
  std::vector<std::string> calls = Calls();
  // The start and the stop make at least two calls. The stop travels as a MovePTZ as well, so that
  // is the last name.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 1], "MovePTZ");

  // Cancelled mid-move: the head is stopped before the call completes.
  g_autoptr(GCancellable) cancel = g_cancellable_new();
  // The timer runs on the default context, which Await iterates, so it fires while the move of
  // 60000 ms is still under way.
  g_timeout_add_once(
      200, [](gpointer c) { g_cancellable_cancel(G_CANCELLABLE(c)); }, cancel);
  g_autoptr(GAsyncResult) r = Await([&](GAsyncReadyCallback cb, gpointer data) {
    velmora_camera_move_continuous_async(camera_, -0.5, 0, 0, 60000, cancel, cb, data);
  });
  EXPECT_FALSE(velmora_camera_move_continuous_finish(camera_, r, &error));
  EXPECT_TRUE(g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CANCELLED));
  g_clear_error(&error);
  WaitStopped();
  EXPECT_GT(velmora_camera_get_pan(camera_), -180.0);

  // A sync continuous move bounded by its timeout: timed out, and stopped all the same.
  EXPECT_FALSE(
      velmora_camera_move_continuous_sync(camera_, 0.5, 0, 0, 0 + 60000, 200, nullptr, &error));
  EXPECT_TRUE(g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_TIMED_OUT));
  g_clear_error(&error);
  WaitStopped();
  EXPECT_LT(velmora_camera_get_pan(camera_), 180.0);
}

TEST_F(GlibTest, SyncCallsAreBoundedByTheirTimeout) {
  Start({"--time-scale", "10", "--delay", "GotoHome:1500"});
  g_autoptr(GError) error = nullptr;
  // The delay of 1500 on GotoHome keeps the answer back past the 200 allowed here. The caller gets
  // its error while that call is still pending, which sets up the wait of the next one; its limit
  // of 5000 leaves room for the rest.
  EXPECT_FALSE(velmora_camera_go_home_sync(camera_, 0, 200, nullptr, &error));
  EXPECT_TRUE(g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_TIMED_OUT))
      << error->message;
  g_clear_error(&error);
  // The call already sent finishes in the worker; the next one waits its turn and works.
  EXPECT_TRUE(
      velmora_camera_move_to_sync(camera_, VELMORA_AXES_PAN, 5, 0, 1, 0, 5000, nullptr, &error));
  // A cancellable cancelled up front: nothing is sent.
  g_autoptr(GCancellable) cancel = g_cancellable_new();
  g_cancellable_cancel(cancel);
  EXPECT_FALSE(velmora_camera_stop_sync(camera_, 0, cancel, &error));
  EXPECT_TRUE(g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CANCELLED));
}

TEST_F(GlibTest, ArgumentsOutOfRangeAreRefusedBeforeAnythingIsSent) {
  Start();
  g_autoptr(GError) error = nullptr;
  EXPECT_EQ(velmora_client_get_camera(client_, 3, &error), nullptr);
  EXPECT_TRUE(g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_NO_SUCH_CHANNEL));
  g_clear_error(&error);
  // Start may have caused calls of its own; they are dropped so that the empty list at the end
  // speaks for these cases alone.
  g_autoptr(GVariant) cleared = Control("ClearCalls", nullptr);
  // Each entry returns true when the library accepted the call. Functions that give an object or
  // an index are turned into that form, with an index of 0 counted as success.
  const std::vector<std::pair<const char *, std::function<gboolean(GError **)>>> cases = {
      {"speed 101",
       [&](GError **e) {
         return velmora_camera_move_to_sync(camera_, VELMORA_AXES_ALL, 0, 0, 1, 101, 0, nullptr, e);
       }},
      {"pan NaN",
       [&](GError **e) {
         // NaN makes ordered comparisons false, so a check written as below minimum or above
         // maximum would let it pass.
         return velmora_camera_move_by_sync(camera_, VELMORA_AXES_PAN, NAN, 0, 0, 0, 0, nullptr, e);
       }},
      {"zoom 0",
       [&](GError **e) {
         // Zoom is 0 with the zoom axis selected. The case after it gives zoom 1, so that its
         // missing axis is the one thing wrong.
         return velmora_camera_move_to_sync(camera_, VELMORA_AXES_ZOOM, 0, 0, 0, 0, 0, nullptr, e);
       }},
      {"no axis",
       [&](GError **e) {
         return velmora_camera_move_to_sync(camera_, VELMORA_AXES_NONE, 0, 0, 1, 0, 0, nullptr, e);
       }},
      {"velocity 1.5",
       [&](GError **e) {
         return velmora_camera_move_continuous_sync(camera_, 1.5, 0, 0, 0, 0, nullptr, e);
       }},
      {"preset 0",
       [&](GError **e) {
         // Number 0 leaves it to the name to pick the preset, and here the name is null, so
         // nothing is selected.
         return velmora_camera_goto_preset_sync(camera_, 0, nullptr, 0, 0, nullptr, e);
       }},
      {"preset 9 of 8",
       [&](GError **e) {
         return velmora_camera_remove_preset_sync(camera_, 9, nullptr, 0, nullptr, e);
       }},
      {"empty name",
       [&](GError **e) {
         g_autoptr(VelmoraPreset) p = velmora_camera_create_preset_sync(camera_, "", 0, nullptr, e);
         return p != nullptr;
       }},
      {"home speed -1",
       [&](GError **e) { return velmora_camera_go_home_sync(camera_, -1, 0, nullptr, e); }},
      {"preset name not UTF-8",
       [&](GError **e) {
         return velmora_camera_goto_preset_sync(camera_, 0, "door\xff", 0, 0, nullptr, e);
       }},
      {"auxiliary text not UTF-8",
       [&](GError **e) {
         // 0xc3 opens a two-byte sequence and ( cannot continue it. The 0xff and 0xfe of the other
         // cases do not occur in UTF-8 at all, and 0x80 can only continue a sequence.
         g_autoptr(GBytes) reply = velmora_camera_auxiliary_sync(camera_, "\xc3(", 0, nullptr, e);
         return reply != nullptr;
       }},
      {"group name not UTF-8",
       [&](GError **e) {
         return velmora_client_add_user_group_sync(client_, "ops\xfe", TRUE, 1, 2, 3, 0, nullptr,
                                                   e) >= 0;
       }},
      {"group name of 257 bytes",
       [&](GError **e) {
         std::string name(257, 'g');
         return velmora_client_add_user_group_sync(client_, name.c_str(), TRUE, 1, 2, 3, 0, nullptr,
                                                   e) >= 0;
       }},
      {"duration beyond the bound a move can carry",
       [&](GError **e) {
         return velmora_camera_move_continuous_sync(camera_, 0.1, 0, 0, 8388608, 0, nullptr, e);
       }},
      {"caller tag not UTF-8",
       [&](GError **e) {
         // The setter returns nothing, so a bad tag shows up at the next call. A valid tag is put
         // back before returning, as the tag belongs to the client and would spoil later calls.
         velmora_client_set_caller_tag(client_, "app\x80");
         gboolean ok = velmora_camera_stop_sync(camera_, 0, nullptr, e);
         velmora_client_set_caller_tag(client_, "glib-test");
         return ok;
       }},
  };
  for (const auto &c : cases) {
    EXPECT_FALSE(c.second(&error)) << c.first;
    EXPECT_TRUE(g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_OUT_OF_RANGE))
        << c.first << ": " << (error != nullptr ? error->message : "no error");
    g_clear_error(&error);
  }
  EXPECT_TRUE(Calls().empty());
}

// Objects made with g_object_new() instead of their constructors (as language bindings
// allow) fail every call and never touch the C library's state.
TEST_F(GlibTest, BareObjectsFailWithoutTouchingTheLibrary) {
  Start();
  g_autoptr(VelmoraCamera) bare = VELMORA_CAMERA(g_object_new(VELMORA_TYPE_CAMERA, nullptr));
  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(
      velmora_camera_move_to_sync(bare, VELMORA_AXES_PAN, 10, 0, 1, 0, 0, nullptr, &error));
  EXPECT_TRUE(g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_NOT_INITIALIZED));
  g_clear_error(&error);
  EXPECT_FALSE(velmora_camera_read_position(bare, nullptr, nullptr, nullptr, nullptr, &error));
  EXPECT_TRUE(g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_NOT_INITIALIZED));
  g_clear_error(&error);
  // Not an autoptr, because the unref has to happen while client_ is alive; the stop after it
  // shows that client_ still works.
  VelmoraClient *bare_client = VELMORA_CLIENT(g_object_new(VELMORA_TYPE_CLIENT, nullptr));
  EXPECT_EQ(velmora_client_get_camera(bare_client, 1, &error), nullptr);
  EXPECT_TRUE(g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_NOT_INITIALIZED));
  g_clear_error(&error);
  g_object_unref(bare_client);  // must not clean up the C library under the live client
  EXPECT_TRUE(velmora_camera_stop_sync(camera_, 0, nullptr, &error))
      << (error != nullptr ? error->message : "");
}

// Many asynchronous socket commands in flight from the client thread, their replies racing
// the timeouts the library arms: every one completes once, and no GLib critical is raised
// (the test makes criticals fatal).
TEST_F(GlibTest, PipelinedSocketCommandsCompleteOnceEach) {
  Start();
  // The mask belongs to the process, so the old one is kept and put back at the end.
  GLogLevelFlags old =
      g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
  constexpr int kCommands = 2000;
  struct Tally {
    // Plain integers are enough: the callbacks run on the context this thread iterates, so no
    // other thread writes them.
    int done = 0, failed = 0;
  } tally;
  for (int i = 0; i < kCommands; i++) {
    velmora_camera_queue_async(
        camera_, i, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
          auto *t = static_cast<Tally *>(data);
          g_autoptr(GError) e = nullptr;
          if (!velmora_camera_queue_finish(VELMORA_CAMERA(source), result, nullptr, nullptr,
                                           nullptr, &e))
            t->failed++;
          // Counted for failures as well, so the wait below ends even if some commands fail, and
          // failed then tells how many.
          t->done++;
        },
        &tally);
    // One pass after 64 commands, at i = 63, 127 and so on, lets replies come in while others are
    // still being sent. Waiting for each command would leave nothing in flight together.
    if (i % 64 == 63) g_main_context_iteration(nullptr, FALSE);
  }
  EXPECT_TRUE(RunUntil([&] { return tally.done == kCommands; }, 20000));
  EXPECT_EQ(tally.failed, 0);
  g_log_set_always_fatal(old);
}

// Two cameras driven from two threads at once while a third stops them: each sync call
// completes with its own result (run under ThreadSanitizer as well).
TEST_F(GlibTest, CamerasAreDrivenFromSeveralThreadsAtOnce) {
  Start();
  g_autoptr(GError) error = nullptr;
  g_autoptr(VelmoraCamera) second = velmora_client_get_camera(client_, 2, &error);
  ASSERT_NE(second, nullptr);
  // Each thread writes its own Worker, and the counts are read after the joins, so no lock or
  // atomic is needed.
  struct Worker {
    VelmoraCamera *camera;
    int failures = 0;
  } workers[2] = {{camera_}, {second}};
  auto run = [](gpointer data) -> gpointer {
    auto *w = static_cast<Worker *>(data);
    for (int i = 0; i < 40; i++) {
      g_autoptr(GError) e = nullptr;
      gboolean ok = (i % 3 == 0)
                        ? velmora_camera_stop_sync(w->camera, 0, nullptr, &e)
                        : velmora_camera_move_to_sync(w->camera, VELMORA_AXES_PAN, (i % 7) * 10.0,
                                                      0, 1, 0, 0, nullptr, &e);
      // A move may be superseded by the other thread's stop; nothing else may fail.
      if (!ok && !g_error_matches(e, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CANCELLED))
        w->failures++;
      g_autoptr(GError) q = nullptr;
      if (!velmora_camera_queue_sync(w->camera, i, nullptr, nullptr, nullptr, 0, nullptr, &q))
        w->failures++;
    }
    return nullptr;
  };
  GThread *threads[2] = {g_thread_new("cam1", run, &workers[0]),
                         g_thread_new("cam2", run, &workers[1])};
  for (int i = 0; i < 20; i++) {
    g_autoptr(GError) e = nullptr;
    // Odd rounds stop camera 1 and even rounds camera 2, ten each, while the workers drive them.
    EXPECT_TRUE(velmora_camera_stop_sync(i % 2 ? camera_ : second, 0, nullptr, &e));
  }
  for (GThread *t : threads) g_thread_join(t);
  EXPECT_EQ(workers[0].failures, 0);
  EXPECT_EQ(workers[1].failures, 0);
  EXPECT_TRUE(velmora_camera_stop_sync(camera_, 0, nullptr, &error));
}

TEST_F(GlibTest, CoordinatorErrorsHaveTheirCodes) {
  Start();
  g_autoptr(GError) error = nullptr;
  // A refusal keeps the Coordinator's D-Bus error name.
  EXPECT_FALSE(velmora_camera_goto_preset_sync(camera_, 5, nullptr, 0, 0, nullptr, &error));
  // 5 is within the 8 allowed, so the library sends it and the refusal comes from the simulator,
  // which has no such preset yet.
  ASSERT_TRUE(g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_REFUSED));
  g_autofree gchar *name = velmora_client_error_get_remote_name(error);
  EXPECT_STREQ(name, "org.velmora.Simulator.Error.UnknownPreset");
  g_autoptr(GError) copy = g_error_copy(error);
  g_autofree gchar *copied = velmora_client_error_get_remote_name(copy);
  EXPECT_STREQ(copied, name);
  g_clear_error(&error);
  // An error payload on the command socket (an extended move mode the simulator lacks).
  gint values[28] = {7};
  g_autoptr(GBytes) none = velmora_camera_move_ext_sync(camera_, values, 0, nullptr, &error);
  EXPECT_TRUE(g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_REFUSED));
  g_clear_error(&error);

  // What the driver cannot do is refused before anything is sent.
  g_autoptr(GVariant) caps = Control("SetDriverCapabilities", g_variant_new("(iii)", 1, 0x7, 0));
  // The camera answers from what it last read, which is how it can refuse without sending, so a
  // change in the simulator counts after a refresh.
  ASSERT_TRUE(velmora_camera_refresh_capabilities_sync(camera_, 0, nullptr, &error));
  EXPECT_EQ(velmora_camera_get_move_capabilities(camera_), VELMORA_MOVE_CAPABILITIES_PAN |
                                                               VELMORA_MOVE_CAPABILITIES_TILT |
                                                               VELMORA_MOVE_CAPABILITIES_ZOOM);
  g_autoptr(GVariant) cleared = Control("ClearCalls", nullptr);
  EXPECT_FALSE(
      velmora_camera_move_to_sync(camera_, VELMORA_AXES_PAN, 1, 0, 1, 0, 0, nullptr, &error));
  // An absolute move needs more than the pan bit that is still set, hence NOT_SUPPORTED and not a
  // refusal by the simulator.
  EXPECT_TRUE(g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_NOT_SUPPORTED));
  g_clear_error(&error);
  EXPECT_FALSE(
      velmora_camera_queue_sync(camera_, 1, nullptr, nullptr, nullptr, 0, nullptr, &error));
  EXPECT_TRUE(g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_NOT_SUPPORTED));
  g_clear_error(&error);
  EXPECT_TRUE(Calls().empty());
  // A continuous pan needs no more than the pan capability.
  EXPECT_TRUE(velmora_camera_move_continuous_sync(camera_, 0.2, 0, 0, 50, 0, nullptr, &error));
  // Put back before the Coordinator goes, or the later calls could fail for want of a capability
  // and hide the NOT_RUNNING code.
  g_autoptr(GVariant) restored =
      Control("SetDriverCapabilities", g_variant_new("(iii)", 1, 0x3f, 0x1f));
  ASSERT_TRUE(velmora_camera_refresh_capabilities_sync(camera_, 0, nullptr, &error));

  // The Coordinator gone: bus and socket commands both say so; the property follows.
  simulator_.Stop();
  // The property changes when the news arrives on the client's context, so the context has to run;
  // the calls after it then do not race the shutdown.
  EXPECT_TRUE(RunUntil([&] { return !velmora_client_get_coordinator_running(client_); }));
  EXPECT_FALSE(velmora_camera_stop_sync(camera_, 0, nullptr, &error));
  EXPECT_TRUE(g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_NOT_RUNNING))
      << error->message;
  g_clear_error(&error);
  g_autoptr(GBytes) aux = velmora_camera_auxiliary_sync(camera_, "x", 0, nullptr, &error);
  EXPECT_TRUE(g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_NOT_RUNNING))
      << error->message;
}

TEST_F(GlibTest, PresetsCarryTheirNumbersAndTheCurrentOne) {
  Start();
  g_autoptr(GError) error = nullptr;
  g_autoptr(VelmoraPreset) door =
      velmora_camera_create_preset_sync(camera_, "door", 0, nullptr, &error);
  ASSERT_NE(door, nullptr) << error->message;
  EXPECT_EQ(velmora_preset_get_number(door), 1);
  ASSERT_TRUE(
      velmora_camera_move_to_sync(camera_, VELMORA_AXES_ALL, -40, 15, 2.5, 0, 0, nullptr, &error));
  WaitStopped();
  g_autoptr(VelmoraPreset) gate =
      velmora_camera_create_preset_sync(camera_, "gate", 0, nullptr, &error);
  EXPECT_EQ(velmora_preset_get_number(gate), 2);
  EXPECT_EQ(velmora_camera_get_current_preset(camera_), 2);
  // No name is given, yet the list below shows one, Preset 5. The next line sets door by name with
  // FALSE, and that is what the list returns as is_set.
  ASSERT_TRUE(velmora_camera_set_preset_sync(camera_, 5, nullptr, TRUE, 0, nullptr, &error));
  ASSERT_TRUE(velmora_camera_set_preset_sync(camera_, 0, "door", FALSE, 0, nullptr, &error));

  g_autoptr(GPtrArray) list = velmora_camera_list_presets_sync(camera_, 0, nullptr, &error);
  ASSERT_NE(list, nullptr) << error->message;
  ASSERT_EQ(list->len, 3u);
  // The third preset was set by number alone and the list gives its number as 0, not 5, while door
  // and gate keep the numbers that create returned. Once the list is full the places give the
  // numbers, as checked further down.
  struct Expected {
    gint number;
    const char *name;
    gboolean is_set;
  } expected[] = {{1, "door", FALSE}, {2, "gate", TRUE}, {0, "Preset 5", TRUE}};
  for (guint i = 0; i < list->len; i++) {
    auto *p = VELMORA_PRESET(list->pdata[i]);
    EXPECT_EQ(velmora_preset_get_number(p), expected[i].number) << i;
    EXPECT_STREQ(velmora_preset_get_name(p), expected[i].name);
    EXPECT_EQ(velmora_preset_get_is_set(p), expected[i].is_set) << i;
  }

  // Recall by name at a speed: the head ends there and knows which preset it is at.
  ASSERT_TRUE(velmora_camera_go_home_sync(camera_, 0, 0, nullptr, &error));
  // Going home clears the current preset at once, before the test has waited for the head to stop.
  EXPECT_EQ(velmora_camera_get_current_preset(camera_), 0);
  WaitStopped();
  ASSERT_TRUE(velmora_camera_goto_preset_sync(camera_, 0, "gate", 50, 0, nullptr, &error));
  WaitStopped();
  // gate was created after the move to -40, so recalling it brings pan back there.
  EXPECT_DOUBLE_EQ(velmora_camera_get_pan(camera_), -40.0);
  EXPECT_EQ(velmora_camera_get_current_preset(camera_), 2);
  EXPECT_STREQ(velmora_camera_get_current_preset_name(camera_), "gate");
  ASSERT_TRUE(velmora_camera_remove_preset_sync(camera_, 0, "gate", 0, nullptr, &error));
  EXPECT_EQ(velmora_camera_get_current_preset(camera_), 0);

  // With every number in use, each name's number is its place.
  for (const char *n : {"a", "b", "c", "d", "e", "f"}) {
    // door and Preset 5 remain after gate is removed, and six more make 8, the maximum, so the
    // numbers from 1 to 8 are all taken.
    g_autoptr(VelmoraPreset) p = velmora_camera_create_preset_sync(camera_, n, 0, nullptr, &error);
    ASSERT_NE(p, nullptr) << error->message;
  }
  g_autoptr(GPtrArray) full = velmora_camera_list_presets_sync(camera_, 0, nullptr, &error);
  ASSERT_EQ(full->len, 8u);
  for (guint i = 0; i < full->len; i++)
    EXPECT_EQ(velmora_preset_get_number(VELMORA_PRESET(full->pdata[i])), (gint)i + 1);
}

TEST_F(GlibTest, SocketCommandsReturnTheCoordinatorsReplies) {
  Start();
  g_autoptr(GError) error = nullptr;
  // -1 is not among the expected replies, so an output that was not written shows.
  gint r1 = -1, r2 = -1, r3 = -1;
  ASSERT_TRUE(velmora_camera_queue_sync(camera_, 1, &r1, &r2, &r3, 0, nullptr, &error))
      << error->message;
  EXPECT_EQ(r1, 1);
  EXPECT_EQ(r2, 1);
  EXPECT_EQ(r3, 0);
  g_autoptr(GBytes) image = velmora_camera_image_sync(camera_, 1, 2, 3, 4, 0, nullptr, &error);
  ASSERT_NE(image, nullptr);
  // The last four are the arguments sent. Six numbers of four bytes make 24, and the menu reply
  // further down has 12 for its single argument, which fits two leading numbers followed by the
  // arguments.
  const gint32 expected_image[] = {18, 0, 1, 2, 3, 4};
  ASSERT_EQ(g_bytes_get_size(image), sizeof expected_image);
  EXPECT_EQ(memcmp(g_bytes_get_data(image, nullptr), expected_image, sizeof expected_image), 0);
  g_autoptr(GBytes) osd = velmora_camera_osd_menu_sync(camera_, 3, 0, nullptr, &error);
  ASSERT_NE(osd, nullptr);
  EXPECT_EQ(g_bytes_get_size(osd), 12u);
  g_autoptr(GBytes) aux = velmora_camera_auxiliary_sync(camera_, nullptr, 0, nullptr, &error);
  ASSERT_NE(aux, nullptr);
  // An extended relative move drives the head, like the bus move.
  gint values[28] = {2, 1000, 0, 0, 0};
  g_autoptr(GBytes) ext = velmora_camera_move_ext_sync(camera_, values, 0, nullptr, &error);
  ASSERT_NE(ext, nullptr) << error->message;
  EXPECT_EQ(*static_cast<const gint32 *>(g_bytes_get_data(ext, nullptr)), 5);
  // The reply comes before the head starts: the motion events tell where it ends.
  EXPECT_TRUE(RunUntil([&] {
    // Both parts are needed: moving is false before the head starts, and pan can reach 10.0 before
    // the stop is reported.
    return velmora_camera_get_pan(camera_) == 10.0 && !velmora_camera_get_moving(camera_);
  }));
}

TEST_F(GlibTest, ConfigurationAndUserGroups) {
  Start();
  EXPECT_STREQ(velmora_client_get_config_path(client_), config_path_.c_str());
  EXPECT_FALSE(velmora_client_get_config_missing(client_));
  EXPECT_EQ(velmora_client_get_n_channels(client_), 2);
  EXPECT_EQ(velmora_client_get_max_presets(client_), 8);
  EXPECT_TRUE(velmora_client_get_coordinator_running(client_));
  g_autoptr(GError) error = nullptr;
  gint index =
      velmora_client_add_user_group_sync(client_, "ops", TRUE, 1, 2, 3, 0, nullptr, &error);
  // Indexes start at 0, so success is 0 or more, not true or false.
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(velmora_client_remove_user_group_sync(client_, index, 0, nullptr, &error));
  // The index was freed by the first removal, so the same call is now refused.
  EXPECT_FALSE(velmora_client_remove_user_group_sync(client_, index, 0, nullptr, &error));
  EXPECT_TRUE(g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_REFUSED));
  g_clear_error(&error);

  // A missing configuration file is reported (the counts are what the C library keeps).
  g_clear_object(&camera_);
  // The file is looked for when a client is created, so the old client is released and the file
  // removed before the next one is made. TearDown releases the new one through client_.
  g_clear_object(&client_);
  g_unlink(config_path_.c_str());
  client_ = velmora_client_new(&error);
  ASSERT_NE(client_, nullptr);
  EXPECT_TRUE(velmora_client_get_config_missing(client_));
}

}  // namespace
