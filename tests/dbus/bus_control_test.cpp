// SPDX-License-Identifier: LGPL-2.1-or-later
// Motion and preset control, capabilities and user groups over the bus, against a
// recording Coordinator peer: what goes on the wire, and every failure row.
#include <gtest/gtest.h>
#include <velmora.h>
#include <velmora_common/wire.h>

#include <functional>
#include <string>

#include "bus_test_util.h"
#include "dbus/dbus_internal.h"
#include "log_capture.h"
#include "private_bus.h"
#include "recording_peer.h"
#include "test_config.h"

namespace {

// Drives the velmora_* bus calls from the test thread and checks both ends: the recording peer
// shows what was sent, and the return value, error and out-parameters show what the caller gets
// back. Tests queue a reply or an error under a method name, make the call, then look at the
// cached proxy. Much of the checking is about that proxy: a failed method call drops it, while a
// rejected argument, an unusable index or preset number, or a failed property read keeps it.
// Registration of the private bus happens in this initialiser, so it is done before a test body
// runs.
const bool kBus = RegisterPrivateBus();

// Each test gets a fresh peer, configuration and library start. The limits set here, 3 channels
// and 5 presets, are the ones the out-of-range cases rely on: channel 4, preset 6.
class BusControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both names are owned before the library starts, so a call made by a test finds its
    // destination present.
    ASSERT_TRUE(peer_.Own(VELMORA_BUS_COORDINATOR_NAME));
    ASSERT_TRUE(peer_.Own(VELMORA_BUS_USER_GROUPS_NAME));
    config_.Set(3, 5);
    velmora_init();
  }
  void TearDown() override {
    velmora_cleanup();
    // The user-group proxy outlives clean-up by design; drop it between tests.
    forget_user_group_proxy();
  }
  // Looks at the cached proxy without making one, so a null result means no call has filled the
  // slot or a failure emptied it. The tests compare this pointer and never unreference it.
  GDBusProxy *Slot(gint channel) { return peek_channel_proxy(channel); }

  TestConfig config_;
  RecordingPeer peer_;
};

// One row of the wire test: the call to make, and the method name, GVariant type string and
// printed arguments the peer must have recorded for it.
struct WireCase {
  const char *method;
  std::function<gboolean(GError **)> call;
  const char *signature;
  const char *args;
};

TEST_F(BusControlTest, EachOperationSendsItsMethodWithTypedArgumentsInOrder) {
  // These two operations unpack a value from the reply, so they need one of the right type; the
  // other rows manage with the peer's default answer.
  peer_.SetReply("QueryPresets", g_variant_new_parsed("(@as [],)"));
  peer_.SetReply("CreatePreset", g_variant_new("(i)", 2));
  const WireCase rows[] = {
      {"MovePTZ",
       [](GError **e) {
         // Every number differs, so two swapped arguments would change the printed tuple. The
         // leading boolean and the channel do not appear in it: channel 2 shows up only as the
         // "/2" at the end of the object path.
         return velmora_move_ptz_orvex(FALSE, 2, "tag", 7, 1.5, 2, -3.25, 4, 5, 6, 7, nullptr,
                                       nullptr, e);
       },
       "(sididiiii)", "('tag', 7, 1.5, 2, -3.25, 4, 5, 6, 7)"},
      {"RemovePresetNumber",
       [](GError **e) { return velmora_remove_preset_number(2, "tag", 7, 3, e); }, "(sii)",
       "('tag', 7, 3)"},
      {"RemovePresetName",
       [](GError **e) { return velmora_remove_preset_name(2, "tag", 7, "door", e); }, "(sis)",
       "('tag', 7, 'door')"},
      {"SetPresetNumber",
       [](GError **e) { return velmora_set_preset_number(2, "tag", 7, 5, TRUE, e); }, "(siib)",
       "('tag', 7, 5, true)"},
      {"SetPresetName",
       [](GError **e) { return velmora_set_preset_name(2, "tag", 7, "", FALSE, e); }, "(sisb)",
       "('tag', 7, '', false)"},
      {"GotoPresetNumber",
       [](GError **e) {
         return velmora_goto_preset_number(TRUE, 2, "tag", 7, 1, 9, nullptr, nullptr, e);
       },
       "(siii)", "('tag', 7, 1, 9)"},
      {"GotoPresetName",
       [](GError **e) {
         // The negative last argument must arrive as it is; nothing on the way clamps or rejects
         // it.
         return velmora_goto_preset_name(FALSE, 2, "tag", 7, "door", -9, nullptr, nullptr, e);
       },
       "(sisi)", "('tag', 7, 'door', -9)"},
      {"GotoHome",
       [](GError **e) { return velmora_goto_home(TRUE, 2, "tag", 7, 4, nullptr, nullptr, e); },
       "(sii)", "('tag', 7, 4)"},
      {"QueryPresets",
       [](GError **e) {
         gchar **presets = nullptr;
         guint16 count = 0;
         // The empty list queued above leaves presets NULL, so this row has nothing to free.
         return velmora_query_presets(2, "tag", 7, TRUE, &presets, &count, e);
       },
       "(sib)", "('tag', 7, true)"},
      {"CreatePreset",
       [](GError **e) {
         gint number = 0;
         return velmora_create_preset_name(2, "tag", 7, "door", &number, e);
       },
       "(sis)", "('tag', 7, 'door')"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.method);
    peer_.ClearCalls();
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(row.call(&error)) << (error ? error->message : "");
    auto calls = peer_.Calls();
    // Stops the test on a mismatch, because the lines below index the first call. Exactly one call
    // also means the operation sent nothing extra.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, VELMORA_BUS_COORDINATOR_PATH "/2");
    EXPECT_EQ(calls[0].interface, VELMORA_BUS_COORDINATOR_INTERFACE);
    EXPECT_EQ(calls[0].method, row.method);
    EXPECT_EQ(calls[0].signature, row.signature);
    EXPECT_EQ(calls[0].args, row.args);
  }
}

TEST_F(BusControlTest, ProxyIsMadeOncePerChannelAndNotForOthers) {
  EXPECT_EQ(Slot(3), nullptr);
  ASSERT_TRUE(velmora_goto_home(TRUE, 3, "t", 0, 0, nullptr, nullptr, nullptr));
  GDBusProxy *proxy = Slot(3);
  ASSERT_NE(proxy, nullptr);
  EXPECT_STREQ(g_dbus_proxy_get_object_path(proxy), VELMORA_BUS_COORDINATOR_PATH "/3");
  // With this flag GDBus does not fetch all properties when the proxy is made, so making it costs
  // no such round trip.
  EXPECT_TRUE(g_dbus_proxy_get_flags(proxy) & G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES);
  ASSERT_TRUE(velmora_goto_home(TRUE, 3, "t", 0, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(Slot(3), proxy);
  EXPECT_EQ(Slot(1), nullptr);
  EXPECT_EQ(Slot(2), nullptr);
}

// A GError location that is already filled breaks the GLib convention. The call is refused before
// anything else happens: no proxy, no message, and the out-parameter keeps 42 instead of the -1
// that a failed create writes.
TEST_F(BusControlTest, ErrorAlreadySetWarnsAndSendsNothing) {
  LogCapture log;
  GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "earlier");
  gint number = 42;
  EXPECT_FALSE(velmora_goto_home(TRUE, 1, "t", 0, 0, nullptr, nullptr, &error));
  EXPECT_FALSE(velmora_create_preset_name(1, "t", 0, "p", &number, &error));
  EXPECT_EQ(number, 42);
  EXPECT_STREQ(error->message, "earlier");  // left alone
  EXPECT_TRUE(log.HasCritical("check_dbus_errors"));
  EXPECT_TRUE(log.HasCritical("error == NULL || *error == NULL"));
  EXPECT_EQ(Slot(1), nullptr);
  EXPECT_TRUE(peer_.Calls().empty());
  g_error_free(error);
}

TEST_F(BusControlTest, FailedCallDropsTheProxyAndTheNextCallMakesANewOne) {
  ASSERT_TRUE(velmora_goto_home(TRUE, 1, "t", 0, 0, nullptr, nullptr, nullptr));
  GDBusProxy *before = Slot(1);
  ASSERT_NE(before, nullptr);
  peer_.SetError("GotoHome", "org.velmora.Test.Error.Busy", "head busy");
  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(velmora_goto_home(TRUE, 1, "t", 0, 0, nullptr, nullptr, &error));
  ASSERT_NE(error, nullptr);
  // A remote error is one the peer sent back, as opposed to a timeout or a local failure, so the
  // peer's own error name can be read from it.
  EXPECT_TRUE(g_dbus_error_is_remote_error(error));
  g_autofree gchar *remote = g_dbus_error_get_remote_error(error);
  EXPECT_STREQ(remote, "org.velmora.Test.Error.Busy");
  EXPECT_EQ(Slot(1), nullptr);
  // Also removes the queued error, so the next GotoHome gets the default answer and can succeed.
  peer_.ClearReplies();
  EXPECT_TRUE(velmora_goto_home(TRUE, 1, "t", 0, 0, nullptr, nullptr, nullptr));
  EXPECT_NE(Slot(1), nullptr);
}

TEST_F(BusControlTest, PresetChecksComeAfterTheProxyAndSendNothing) {
  g_autoptr(GError) error = nullptr;
  // Preset 6 is one above the configured 5.
  EXPECT_FALSE(velmora_set_preset_number(2, "t", 0, 6, TRUE, &error));
  ExpectVelmoraError(error, "The preset number is out of range");
  EXPECT_NE(Slot(2), nullptr);  // made, and kept
  g_clear_error(&error);

  gchar *placeholder = g_strdup("x");
  // Makes the list pointer non-NULL on entry, which the query refuses, since storing a new list
  // there would lose the old one. The count must keep its 77.
  gchar **presets = &placeholder;
  guint16 count = 77;
  EXPECT_FALSE(velmora_query_presets(2, "t", 0, FALSE, &presets, &count, &error));
  ExpectVelmoraError(error, "The returning PTZ preset array must be set to NULL");
  EXPECT_EQ(count, 77);
  g_free(placeholder);
  g_clear_error(&error);

  // The front's channel check comes before the out-pointer rule.
  presets = &placeholder;
  // Channel 4 and the non-NULL list are both wrong here, so the message tells which check runs
  // first.
  EXPECT_FALSE(velmora_query_presets(4, "t", 0, FALSE, &presets, &count, &error));
  ExpectVelmoraError(error, "The video channel is out of range");
  EXPECT_TRUE(peer_.Calls().empty());
}

// The caller owns the array and each string in it. With no NULL at the end, the list must be
// walked by count; g_strfreev would read past the third entry. The empty last name is an ordinary
// entry and is counted.
TEST_F(BusControlTest, QueryPresetsHandsBackACopyWithoutTerminator) {
  gchar **presets = nullptr;
  guint16 count = 99;
  peer_.SetReply("QueryPresets", g_variant_new_parsed("(@as [],)"));
  ASSERT_TRUE(velmora_query_presets(1, "t", 0, TRUE, &presets, &count, nullptr));
  EXPECT_EQ(presets, nullptr);
  EXPECT_EQ(count, 99);  // not written for an empty list

  peer_.SetReply("QueryPresets", g_variant_new_parsed("(['door', 'gate', ''],)"));
  ASSERT_TRUE(velmora_query_presets(1, "t", 0, TRUE, &presets, &count, nullptr));
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(presets[0], "door");
  EXPECT_STREQ(presets[1], "gate");
  EXPECT_STREQ(presets[2], "");
  for (int i = 0; i < count; i++) g_free(presets[i]);
  g_free(presets);
}

TEST_F(BusControlTest, QueryAndCreateFailures) {
  peer_.SetError("QueryPresets", "org.velmora.Test.Error.Gone", "gone");
  gchar **presets = nullptr;
  guint16 count = 5;
  g_autoptr(GError) error = nullptr;
  // Fills the slot first, so that finding it empty after the failed query proves the proxy was
  // dropped and not just never made.
  ASSERT_TRUE(velmora_goto_home(TRUE, 1, "t", 0, 0, nullptr, nullptr, nullptr));
  EXPECT_FALSE(velmora_query_presets(1, "t", 0, TRUE, &presets, &count, &error));
  EXPECT_NE(error, nullptr);
  EXPECT_EQ(presets, nullptr);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(Slot(1), nullptr);
  g_clear_error(&error);

  // A reply of the wrong shape is refused instead of being unpacked.
  peer_.SetReply("QueryPresets", g_variant_new("(s)", "door"));
  // The reply holds a single string where an array of strings is expected.
  EXPECT_FALSE(velmora_query_presets(1, "t", 0, TRUE, &presets, &count, &error));
  EXPECT_NE(error, nullptr);
  EXPECT_EQ(presets, nullptr);
  g_clear_error(&error);

  peer_.SetError("CreatePreset", "org.velmora.Test.Error.Gone", "gone");
  gint number = 3;
  EXPECT_FALSE(velmora_create_preset_name(1, "t", 0, "p", &number, &error));
  // Unlike the query's out-parameters, the number is overwritten on failure: 3 becomes -1.
  EXPECT_EQ(number, -1);
  EXPECT_EQ(Slot(1), nullptr);
}

// Tries both edges of the valid range 1 to 5 and the values just outside, 0 and 6. A number
// outside it turns a successful call into a failure with -1 handed back.
TEST_F(BusControlTest, CreatedPresetNumberMustBeInRange) {
  const struct {
    gint reply;
    bool ok;
  } rows[] = {{0, false}, {-1, false}, {6, false}, {G_MININT, false}, {1, true}, {5, true}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.reply);
    peer_.SetReply("CreatePreset", g_variant_new("(i)", row.reply));
    // 42 is neither a valid reply nor -1, so each row shows that the number was really written.
    gint number = 42;
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(velmora_create_preset_name(1, "t", 0, "p", &number, &error), row.ok);
    if (row.ok) {
      EXPECT_EQ(number, row.reply);
      EXPECT_EQ(error, nullptr);
    } else {
      EXPECT_EQ(number, -1);
      ExpectVelmoraError(error, "Invalid preset number");
      EXPECT_NE(Slot(1), nullptr);  // the call itself worked: proxy kept
    }
  }
}

TEST_F(BusControlTest, DriverCapabilities) {
  // The key names the property after "Get:", so the two reads can be answered separately. The
  // value sits in a variant because that is how the standard Properties.Get replies.
  peer_.SetReply("Get:DriverMoveCapabilities", g_variant_new("(v)", g_variant_new_int32(-3)));
  peer_.SetReply("Get:DriverExtraCapabilities", g_variant_new("(v)", g_variant_new_int32(12)));
  PTZDriverCapabilities *caps = nullptr;
  ASSERT_TRUE(velmora_get_ptz_driver_capabilities(2, &caps, nullptr));
  EXPECT_EQ(caps->move_capabilities, -3);
  EXPECT_EQ(caps->extra_capabilities, 12);
  auto calls = peer_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].interface, "org.freedesktop.DBus.Properties");
  EXPECT_EQ(calls[0].args, "('com.tavoro.PTZ.Coordinator', 'DriverMoveCapabilities')");
  EXPECT_EQ(calls[1].args, "('com.tavoro.PTZ.Coordinator', 'DriverExtraCapabilities')");

  // The NULL rule comes before the channel check.
  g_autoptr(GError) error = nullptr;
  // caps still holds the first result and channel 0 is invalid, so both rules are broken at once.
  EXPECT_FALSE(velmora_get_ptz_driver_capabilities(0, &caps, &error));
  ExpectVelmoraError(error, "The returning PTZDriverCapabilities struct must be set to NULL");
  // Frees the record and resets the pointer to NULL, which leaves the bad channel as the only
  // fault in the next call.
  g_clear_pointer(&caps, g_free);
  g_clear_error(&error);
  EXPECT_FALSE(velmora_get_ptz_driver_capabilities(0, &caps, &error));
  ExpectVelmoraError(error, "The video channel is out of range");
  g_clear_error(&error);

  // The second read fails: nothing handed back, and a failed property read keeps the proxy.
  peer_.SetError("Get:DriverExtraCapabilities", "org.freedesktop.DBus.Error.UnknownProperty",
                 "no such property");
  // The move capabilities reply queued earlier still stands, so the first read succeeds and only
  // the second fails. The half-filled result must not reach the caller.
  EXPECT_FALSE(velmora_get_ptz_driver_capabilities(2, &caps, &error));
  EXPECT_EQ(caps, nullptr);
  ASSERT_NE(error, nullptr);
  // GDBus maps this standard error name to its own domain, unlike the made-up names used elsewhere
  // in these tests.
  EXPECT_EQ(error->domain, G_DBUS_ERROR);
  EXPECT_NE(Slot(2), nullptr);
  g_clear_error(&error);

  // A property that is not an "i" is refused, not unpacked.
  peer_.SetReply("Get:DriverExtraCapabilities", g_variant_new("(v)", g_variant_new_string("x")));
  EXPECT_FALSE(velmora_get_ptz_driver_capabilities(2, &caps, &error));
  EXPECT_EQ(caps, nullptr);
  EXPECT_NE(error, nullptr);
}

TEST_F(BusControlTest, PropertyReadFailureLeavesValueAndProxy) {
  peer_.SetError("Get", "org.freedesktop.DBus.Error.UnknownProperty", "no");
  // A marker address that is only compared, never followed; it shows that a failed read does not
  // write to the out-parameter, not even NULL.
  GVariant *value = reinterpret_cast<GVariant *>(0x1);
  EXPECT_FALSE(velmora_interface_dbus_get_coordinator_property(1, "Nope", &value, nullptr));
  EXPECT_EQ(value, reinterpret_cast<GVariant *>(0x1));
  EXPECT_NE(Slot(1), nullptr);
}

// Covers adding and removing groups, then the proxy's life across clean-up and a new start. An
// index of 0 is valid here, whereas preset numbers begin at 1.
TEST_F(BusControlTest, UserGroups) {
  const struct {
    const char *name;
    gint reply;
    bool fail_call;
    bool ok;
    gint index;
    bool proxy_kept;
  } rows[] = {
      {"index 0 is valid", 0, false, true, 0, true},
      {"index 9", 9, false, true, 9, true},
      {"negative index", -5, false, false, -1, true},
      {"call fails", 0, true, false, -1, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // Starts every row with an empty slot, so the later check tells what this row's call did to
    // the proxy.
    forget_user_group_proxy();
    peer_.ClearReplies();
    peer_.ClearCalls();
    if (row.fail_call)
      peer_.SetError("Add", "org.velmora.Test.Error.Full", "full");
    else
      peer_.SetReply("Add", g_variant_new("(i)", row.reply));
    gint index = 42;
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(velmora_add_user_group("ops", TRUE, 1, -2, 3, &index, &error), row.ok);
    EXPECT_EQ(index, row.index);
    EXPECT_EQ(peek_user_group_proxy() != nullptr, row.proxy_kept);
    // Only the -5 row gets here: the call worked and the library rejected its answer, so the proxy
    // stays. In the failing row the reply is 0 and the error comes from the peer.
    if (row.reply < 0) ExpectVelmoraError(error, "Invalid user group index");
    auto calls = peer_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, VELMORA_BUS_USER_GROUPS_PATH);
    EXPECT_EQ(calls[0].interface, VELMORA_BUS_USER_GROUPS_INTERFACE);
    EXPECT_EQ(calls[0].signature, "(sbiii)");
    EXPECT_EQ(calls[0].args, "('ops', true, 1, -2, 3)");
  }

  peer_.ClearReplies();
  peer_.ClearCalls();
  ASSERT_TRUE(velmora_remove_user_group(-7, nullptr));  // passed on unchecked
  GDBusProxy *proxy = peek_user_group_proxy();
  ASSERT_NE(proxy, nullptr);
  ASSERT_EQ(peer_.Calls().size(), 1u);
  // The comma is how GVariant prints a tuple with one element.
  EXPECT_EQ(peer_.Calls()[0].args, "(-7,)");
  peer_.SetError("Remove", "org.velmora.Test.Error.Unknown", "unknown");
  EXPECT_FALSE(velmora_remove_user_group(1, nullptr));
  EXPECT_EQ(peek_user_group_proxy(), nullptr);

  // Clean-up leaves the proxy; before init the index is untouched.
  peer_.ClearReplies();
  // The failed removal emptied the slot, so this call makes the proxy that is followed through
  // clean-up below.
  ASSERT_TRUE(velmora_remove_user_group(1, nullptr));
  proxy = peek_user_group_proxy();
  velmora_cleanup();
  EXPECT_EQ(peek_user_group_proxy(), proxy);
  gint index = 42;
  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(velmora_add_user_group("ops", TRUE, 1, 2, 3, &index, &error));
  // The initialisation check comes before the index is touched, so 42 survives where a failed call
  // would have left -1.
  EXPECT_EQ(index, 42);
  ExpectVelmoraError(error, "The Velmora library is not initialized (dbus interface)");
  velmora_init();
  ASSERT_TRUE(velmora_remove_user_group(1, nullptr));
  EXPECT_EQ(peek_user_group_proxy(), proxy);  // reused after re-init
}

}  // namespace
