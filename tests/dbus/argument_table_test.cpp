// SPDX-License-Identifier: LGPL-2.1-or-later
// Every exported function with a NULL (or unsendable) argument in each pointer position in
// turn: each fails cleanly with a GLib critical or a GError, sends nothing to the
// Coordinator and leaves every other out-parameter as it was. Run under ASan, a row that
// dereferences its NULL crashes the binary.
#include <gtest/gtest.h>
#include <status_cache.h>
#include <velmora.h>
#include <velmora_common/wire.h>

#include <functional>
#include <string>

#include "bus_test_util.h"
#include "dbus/dbus_internal.h"
#include "log_capture.h"
#include "private_bus.h"
#include "recording_peer.h"
#include "simulator_fixture.h"
#include "test_config.h"

namespace {

// Runs as part of the program's static initialization, so the registration is done before the
// fixture's SetUp needs a bus.
const bool kBus = RegisterPrivateBus();

// A string that is not UTF-8, which GVariant refuses as an "s".
const char kNotUtf8[] = "\xff\xfe";

// The two ways a call may refuse its arguments. Check treats them as exclusive: a row that shows
// both a critical and a GError fails in either case.
enum class Expect {
  kCritical,  // a GLib critical naming the failed expression, no GError
  kError,     // a GError (message checked when given), no critical
};

// One call with a bad argument and the refusal it must produce. Check passes a fresh, NULL GError
// pointer to each row.
struct Row {
  const char *name;
  // Makes the call; returns TRUE for a call that reported success. Sentinels of the other
  // out-parameters are checked inside.
  std::function<gboolean(GError **)> call;
  // Selects the branch in Check, and with it how fragment is compared.
  Expect expect;
  // For kError this must be the complete message, since Check compares it with EXPECT_STREQ. For
  // kCritical it repeats the checked expression as the library spells it, so renaming a parameter
  // there changes the text needed here.
  const char *fragment;  // of the critical's text, or the GError's message
};

// Runs rows against an initialized library whose bus peer records what it receives, so that a
// refusal can be told from a call that was sent and then failed.
class ArgumentTableTest : public ::testing::Test {
 protected:
  // The peer owns both bus names and has its replies ready before velmora_init, so the library
  // starts with its services present. The prepared replies also let a call that slips past its
  // argument check succeed, which Check then reports.
  void SetUp() override {
    ASSERT_TRUE(peer_.Own(VELMORA_BUS_COORDINATOR_NAME));
    ASSERT_TRUE(peer_.Own(VELMORA_BUS_USER_GROUPS_NAME));
    peer_.SetReply("CreatePreset", g_variant_new("(i)", 1));
    peer_.SetReply("Add", g_variant_new("(i)", 0));
    config_.Set(2, 4);
    velmora_init();
  }
  // Also runs after the test that has already called velmora_cleanup itself, so a second clean-up
  // has to be harmless.
  void TearDown() override {
    velmora_cleanup();
    forget_user_group_proxy();
  }

  // Runs each row on its own: the recorded calls are cleared, and the log capture and the error
  // are created anew, so nothing carries over from the row before. The refusal is checked first,
  // then that nothing went out on the bus.
  void Check(const Row *rows, size_t n) {
    for (size_t i = 0; i < n; i++) {
      const Row &row = rows[i];
      // Adds the row's name to each failure message below, which otherwise would point only at
      // this shared loop.
      SCOPED_TRACE(row.name);
      peer_.ClearCalls();
      // Must exist before the call, since it has to catch the critical the call logs.
      LogCapture log;
      g_autoptr(GError) error = nullptr;
      EXPECT_FALSE(row.call(&error));
      if (row.expect == Expect::kCritical) {
        // The streamed message is evaluated only when the check fails, which is when error is not
        // NULL, so the dereference is never reached for a NULL error.
        EXPECT_EQ(error, nullptr) << error->message;
        EXPECT_TRUE(log.HasCritical(row.fragment));
      } else {
        // ASSERT rather than EXPECT, because the next line dereferences error. A failure here
        // returns from Check, so the remaining rows are not run.
        ASSERT_NE(error, nullptr);
        EXPECT_STREQ(error->message, row.fragment);
        EXPECT_TRUE(log.Criticals().empty());
      }
      // Exchanges a message with the peer first, so that a call sent without waiting for its reply
      // is recorded before the list is read. That exchange appears as Ping, the one method the
      // loop accepts.
      SyncWith(peer_);
      for (const RecordedCall &call : peer_.Calls())
        EXPECT_EQ(call.method, "Ping") << "sent " << call.method << call.args;
    }
  }

  TestConfig config_;
  RecordingPeer peer_;
};

// Differs from the 1 and 0 the peer replies with, so an out-parameter written from a reply shows
// up as a change. It also fits the guint16 count.
constexpr gint kSentinel = 77;

// Calls the public functions. Where a row expects a critical, its fragment names the argument
// under test, so a refusal for some other reason does not pass.
TEST_F(ArgumentTableTest, FrontFunctions) {
  const Row rows[] = {
      {"status: NULL out-pointer", [](GError **e) { return velmora_get_ptz_status(1, nullptr, e); },
       Expect::kCritical, "status != NULL"},
      {"limits: NULL out-pointer", [](GError **e) { return velmora_get_ptz_limits(1, nullptr, e); },
       Expect::kCritical, "limits != NULL"},
      {"moving: NULL out-pointer", [](GError **e) { return velmora_is_ptz_moving(1, nullptr, e); },
       Expect::kCritical, "moving != NULL"},
      {"capabilities: NULL out-pointer",
       [](GError **e) { return velmora_get_ptz_driver_capabilities(1, nullptr, e); },
       Expect::kCritical, "capabilities != NULL"},
      {"move: NULL caller tag",
       [](GError **e) {
         // The two pointers before e are NULL as well, yet the critical must name caller_tag: that
         // check has to come first or the others have to be allowed as NULL.
         return velmora_move_ptz_orvex(TRUE, 1, nullptr, 0, 1, 2, 3, 4, 5, 6, 7, nullptr, nullptr,
                                       e);
       },
       Expect::kCritical, "is_utf8_string(caller_tag)"},
      {"remove by number: NULL caller tag",
       [](GError **e) { return velmora_remove_preset_number(1, nullptr, 0, 1, e); },
       Expect::kCritical, "is_utf8_string(caller_tag)"},
      {"remove by name: NULL caller tag",
       [](GError **e) { return velmora_remove_preset_name(1, nullptr, 0, "door", e); },
       Expect::kCritical, "is_utf8_string(caller_tag)"},
      {"remove by name: NULL name",
       [](GError **e) { return velmora_remove_preset_name(1, "t", 0, nullptr, e); },
       Expect::kCritical, "is_utf8_string(preset_name)"},
      {"set by number: NULL caller tag",
       [](GError **e) { return velmora_set_preset_number(1, nullptr, 0, 1, TRUE, e); },
       Expect::kCritical, "is_utf8_string(caller_tag)"},
      {"set by name: NULL caller tag",
       [](GError **e) { return velmora_set_preset_name(1, nullptr, 0, "door", TRUE, e); },
       Expect::kCritical, "is_utf8_string(caller_tag)"},
      {"set by name: NULL name",
       [](GError **e) { return velmora_set_preset_name(1, "t", 0, nullptr, TRUE, e); },
       Expect::kCritical, "is_utf8_string(preset_name)"},
      {"set by name: name not UTF-8",
       [](GError **e) { return velmora_set_preset_name(1, "t", 0, kNotUtf8, TRUE, e); },
       Expect::kCritical, "is_utf8_string(preset_name)"},
      {"goto by number: NULL caller tag",
       [](GError **e) {
         return velmora_goto_preset_number(TRUE, 1, nullptr, 0, 1, 0, nullptr, nullptr, e);
       },
       Expect::kCritical, "is_utf8_string(caller_tag)"},
      {"goto by name: NULL caller tag",
       [](GError **e) {
         return velmora_goto_preset_name(TRUE, 1, nullptr, 0, "door", 0, nullptr, nullptr, e);
       },
       Expect::kCritical, "is_utf8_string(caller_tag)"},
      {"goto by name: NULL name",
       [](GError **e) {
         return velmora_goto_preset_name(TRUE, 1, "t", 0, nullptr, 0, nullptr, nullptr, e);
       },
       Expect::kCritical, "is_utf8_string(preset_name)"},
      {"goto home: NULL caller tag",
       [](GError **e) { return velmora_goto_home(TRUE, 1, nullptr, 0, 0, nullptr, nullptr, e); },
       Expect::kCritical, "is_utf8_string(caller_tag)"},
      {"query: NULL caller tag",
       [](GError **e) {
         // The out-parameters live inside the lambda, so they are checked here before it returns;
         // Check sees only the result and the error.
         gchar **presets = nullptr;
         guint16 count = kSentinel;
         gboolean ok = velmora_query_presets(1, nullptr, 0, TRUE, &presets, &count, e);
         EXPECT_EQ(presets, nullptr);
         EXPECT_EQ(count, kSentinel);
         return ok;
       },
       Expect::kCritical, "is_utf8_string(caller_tag)"},
      {"query: NULL array pointer",
       [](GError **e) {
         // The count pointer is valid here, and its untouched value shows that the NULL array
         // pointer is noticed before any result is written.
         guint16 count = kSentinel;
         gboolean ok = velmora_query_presets(1, "t", 0, TRUE, nullptr, &count, e);
         EXPECT_EQ(count, kSentinel);
         return ok;
       },
       Expect::kCritical, "presets != NULL"},
      {"query: NULL count pointer",
       [](GError **e) {
         // The reverse of the row before: the array pointer is valid and must stay NULL when the
         // count pointer is refused.
         gchar **presets = nullptr;
         gboolean ok = velmora_query_presets(1, "t", 0, TRUE, &presets, nullptr, e);
         EXPECT_EQ(presets, nullptr);
         return ok;
       },
       Expect::kCritical, "preset_count != NULL"},
      {"create: NULL caller tag",
       [](GError **e) {
         // The peer has a reply of 1 ready for CreatePreset, so a number of 1 instead of 77 would
         // mean that the call went through.
         gint number = kSentinel;
         gboolean ok = velmora_create_preset_name(1, nullptr, 0, "door", &number, e);
         EXPECT_EQ(number, kSentinel);
         return ok;
       },
       Expect::kCritical, "is_utf8_string(caller_tag)"},
      {"create: NULL name",
       [](GError **e) {
         gint number = kSentinel;
         gboolean ok = velmora_create_preset_name(1, "t", 0, nullptr, &number, e);
         EXPECT_EQ(number, kSentinel);
         return ok;
       },
       Expect::kCritical, "is_utf8_string(preset_name)"},
      {"create: NULL number pointer",
       [](GError **e) { return velmora_create_preset_name(1, "t", 0, "door", nullptr, e); },
       Expect::kCritical, "new_preset_number != NULL"},
      {"add user group: NULL name",
       [](GError **e) {
         // The other arguments are usable, so the NULL name alone has to cause the refusal, and
         // the index must not be set.
         gint index = kSentinel;
         gboolean ok = velmora_add_user_group(nullptr, TRUE, 1, 2, 3, &index, e);
         EXPECT_EQ(index, kSentinel);
         return ok;
       },
       Expect::kCritical, "is_utf8_string(name)"},
      {"add user group: NULL index pointer",
       [](GError **e) { return velmora_add_user_group("g", TRUE, 1, 2, 3, nullptr, e); },
       Expect::kCritical, "user_group_index != NULL"},
      {"subscribe: NULL callback",
       [](GError **e) {
         // The cast lets a non-zero result count as success in Check. This function reports the
         // missing callback as a GError, while its bus-layer counterpart in the next test logs a
         // critical.
         return static_cast<gboolean>(velmora_subscribe_event_ptz_moving(1, nullptr, nullptr, e));
       },
       Expect::kError, "No viable callback supplied."},
      // The socket fronts check the channel before they pass anything on.
      {"extended move: NULL caller tag, bad channel",
       [](GError **e) {
         // Both the caller tag and channel 3 are wrong. Expecting the channel's GError with no
         // critical shows that the tag is not looked at once the channel is refused.
         return velmora_move_ptz_ext(TRUE, 3, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, e);
       },
       Expect::kError, "The video channel is out of range"},
      {"queue: NULL reply pointers, bad channel",
       [](GError **e) {
         return velmora_queue(1, 0, "t", 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, e);
       },
       Expect::kError, "The video channel is out of range"},
  };
  // G_N_ELEMENTS needs the array itself. Inside Check rows is only a pointer, so the count has to
  // be taken here.
  Check(rows, G_N_ELEMENTS(rows));
}

// Calls the layer below the public functions directly, so its own argument checks are exercised
// without those functions refusing the call first. SetUp has initialized the library, so the state
// guard lets these calls through to the arguments.
TEST_F(ArgumentTableTest, BusLayerFunctions) {
  const Row rows[] = {
      {"property: NULL name",
       [](GError **e) {
         GVariant *value = nullptr;
         return velmora_interface_dbus_get_coordinator_property(1, nullptr, &value, e);
       },
       Expect::kCritical, "is_utf8_string(property_name)"},
      {"property: NULL value pointer",
       [](GError **e) {
         // The property name is valid, which leaves the value pointer as the only thing to refuse.
         return velmora_interface_dbus_get_coordinator_property(1, "DriverMoveCapabilities",
                                                                nullptr, e);
       },
       Expect::kCritical, "value != NULL"},
      {"subscribe: NULL callback",
       [](GError **e) {
         // With the library initialized the NULL callback is a critical; the same call after
         // velmora_cleanup gives a GError instead, as the next test shows.
         return static_cast<gboolean>(
             velmora_interface_dbus_subscribe_event_ptz_moving(1, nullptr, nullptr, e));
       },
       Expect::kCritical, "callback != NULL"},
      {"create: NULL name",
       [](GError **e) {
         gint number = kSentinel;
         gboolean ok = velmora_interface_dbus_create_preset_name(1, "t", 0, nullptr, &number, e);
         EXPECT_EQ(number, kSentinel);
         return ok;
       },
       Expect::kCritical, "is_utf8_string(preset_name)"},
      {"goto home: NULL caller tag",
       [](GError **e) {
         return velmora_interface_dbus_goto_home(TRUE, 1, nullptr, 0, 0, nullptr, nullptr, e);
       },
       Expect::kCritical, "is_utf8_string(caller_tag)"},
      {"add user group: NULL index pointer",
       [](GError **e) {
         return velmora_interface_dbus_add_user_group("g", TRUE, 1, 2, 3, nullptr, e);
       },
       Expect::kCritical, "user_group_index != NULL"},
      // The guard comes first: with *error already set nothing else is looked at, the NULL
      // included.
      {"*error already set, NULL caller tag",
       [](GError **e) {
         // Sets the error that Check passed in as NULL, to act as a caller that forgot to clear an
         // earlier one.
         g_set_error_literal(e, G_IO_ERROR, G_IO_ERROR_FAILED, "earlier");
         gboolean ok =
             velmora_interface_dbus_goto_home(TRUE, 1, nullptr, 0, 0, nullptr, nullptr, e);
         // The earlier error must survive the refused call unchanged.
         EXPECT_STREQ((*e)->message, "earlier");
         // Cleared only after the message was compared, and before returning, because Check
         // requires a NULL error for a kCritical row.
         g_clear_error(e);
         return ok;
       },
       Expect::kCritical, "error == NULL || *error == NULL"},
      {"user-group proxy: *error already set",
       [](GError **e) {
         g_set_error_literal(e, G_IO_ERROR, G_IO_ERROR_FAILED, "earlier");
         // The function returns a pointer, so it is turned into the TRUE or FALSE that Check
         // expects; a non-NULL proxy would count as success.
         gboolean ok = get_user_group_dbus_proxy(e) != nullptr;
         g_clear_error(e);
         return ok;
       },
       Expect::kCritical, "error == NULL || *error == NULL"},
  };
  Check(rows, G_N_ELEMENTS(rows));
}

// After clean-up the guard reports the state before any argument is looked at.
TEST_F(ArgumentTableTest, BusLayerGuardComesBeforeTheArguments) {
  // Undoes the initialization from SetUp, so that each call below meets the state guard. The rows
  // then pass several NULLs at once: a critical about one of them would show that an argument was
  // looked at too early.
  velmora_cleanup();
  const Row rows[] = {
      {"create: NULL everything",
       [](GError **e) {
         return velmora_interface_dbus_create_preset_name(1, nullptr, 0, nullptr, nullptr, e);
       },
       Expect::kError, "The Velmora library is not initialized (dbus interface)"},
      {"query: NULL everything",
       [](GError **e) {
         return velmora_interface_dbus_query_presets(1, nullptr, 0, TRUE, nullptr, nullptr, e);
       },
       Expect::kError, "The Velmora library is not initialized (dbus interface)"},
      {"subscribe: NULL callback",
       [](GError **e) {
         return static_cast<gboolean>(
             velmora_interface_dbus_subscribe_event_ptz_moving(1, nullptr, nullptr, e));
       },
       Expect::kError, "The Velmora library is not initialized (dbus interface)"},
  };
  Check(rows, G_N_ELEMENTS(rows));
}

// The status cache's functions: bad arguments give their failure value, never a crash.
TEST(StatusCacheArguments, BadArgumentsFailCleanly) {
  // Uses a folder of its own and no fixture, since the cache needs neither the bus nor
  // velmora_init.
  g_autofree gchar *dir = g_dir_make_tmp("velmora-args-XXXXXX", nullptr);
  g_setenv(STATUS_CACHE_DIR_ENV, dir, TRUE);
  // The reader keeps its mapping between reads, so it is reset after the environment changes;
  // otherwise it could go on using a folder from an earlier test.
  sc_reader_reset();
  g_autoptr(ScWriter) writer = sc_writer_new(dir, nullptr);
  ASSERT_NE(writer, nullptr);
  gint32 one = 1;
  const ScValue value = {"K", 4, &one};
  // Stores one known value, which the end of the test reads back to show that none of the refused
  // calls changed it.
  ASSERT_TRUE(sc_writer_set_group(writer, "G", &value, 1, nullptr));

  gint32 out = kSentinel;
  StatusCacheEntry null_key = {nullptr, 4, &out, 0};
  StatusCacheEntry null_dest = {"K", 4, nullptr, 0};
  // The list itself is valid and ends with NULL, but neither entry can be filled. sc_get_group
  // skips such entries instead of failing, so the expected result is 0 delivered and not a
  // negative value.
  StatusCacheEntry *bad_entries[] = {&null_key, &null_dest, nullptr};
  EXPECT_LT(sc_get_group(nullptr, bad_entries, 0), 0);
  EXPECT_LT(sc_get_group("G", nullptr, 0), 0);
  EXPECT_EQ(sc_get_group("G", bad_entries, 0), 0);
  EXPECT_EQ(out, kSentinel);
  // A NULL item array is allowed together with a maximum of 0, so only the NULL group can cause
  // this failure. The next call turns it round: the group is valid and room for 4 items is claimed
  // without an array.
  EXPECT_LT(sc_read_group_items(nullptr, nullptr, 0), 0);
  EXPECT_LT(sc_read_group_items("G", nullptr, 4), 0);
  EXPECT_LT(sc_list_groups(nullptr, 4), 0);

  {
    // The inner scope limits the capture to the two calls with a NULL writer or group, which fail
    // as preconditions: one critical each and no GError. The bad values further down are reported
    // through a GError instead.
    LogCapture log;
    EXPECT_FALSE(sc_writer_set_group(nullptr, "G", &value, 1, nullptr));
    EXPECT_FALSE(sc_writer_set_group(writer, nullptr, &value, 1, nullptr));
    EXPECT_EQ(log.Criticals().size(), 2u);
  }
  const ScValue bad_values[] = {{nullptr, 4, &one}, {"K", 4, nullptr}};
  // The writer checks all values before it takes its lock or touches the file, so a refused value
  // cannot leave the group half updated.
  for (const ScValue &bad : bad_values) {
    // A new error for each round, because GLib does not allow an error to be set over an existing
    // one.
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(sc_writer_set_group(writer, "G", &bad, 1, &error));
    EXPECT_NE(error, nullptr);
  }
  g_autoptr(GError) error = nullptr;
  // The count of 1 is what makes the NULL array wrong; with a count of 0 the writer accepts it and
  // stores an empty group.
  EXPECT_FALSE(sc_writer_set_group(writer, "G", nullptr, 1, &error));
  EXPECT_NE(error, nullptr);
  // Deleting a null pointer does nothing, so the call only has to return.
  sc_writer_free(nullptr);

  // The group is as it was.
  StatusCacheEntry good = {"K", 4, &out, 0};
  StatusCacheEntry *entries[] = {&good, nullptr};
  // One entry is delivered because both its key and its size of 4 match the stored value, and out
  // changes from 77 to 1.
  EXPECT_EQ(sc_get_group("G", entries, 0), 1);
  EXPECT_EQ(out, 1);

  // Resets the reader before its folder is removed, so that later tests do not start from this
  // cache.
  sc_reader_reset();
  EXPECT_TRUE(RemoveTree(dir));
}

}  // namespace
