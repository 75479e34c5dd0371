// SPDX-License-Identifier: LGPL-2.1-or-later
// The Coordinator's interface description (data/com.tavoro.PTZ.Coordinator.xml) against
// everything else that spells the bus contract: the names of the wire header and of the
// public header, the signatures the library sends and the replies it accepts, what the
// simulator serves, and the python-dbusmock template.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <velmora.h>
#include <velmora_common/wire.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "private_bus.h"
#include "recording_peer.h"
#include "simulator_fixture.h"
#include "test_config.h"

namespace {

// Turns each spelling of the contract into text and compares it: Signature joins argument types
// and Describe makes a set of lines, so most checks are plain set or string equality. The fixture
// parses the description anew for each test, and its lookups all read that one tree. One test
// answers the library from a recording peer with replies built from the description; two others
// introspect a live service and catch a signal it emits. The header names are compared at compile
// time. Initialising kBus registers the private bus before the tests run.
const bool kBus = RegisterPrivateBus();

// Written as one recursive expression so that static_assert can evaluate it. It stops at the first
// difference or at a shared terminator: for "ab" and "abc" the third step compares '\0' with 'c'
// and gives false, without reading past either end.
constexpr bool SameText(const char *a, const char *b) {
  return *a == *b && (*a == '\0' || SameText(a + 1, b + 1));
}
// The public header's names are the wire header's.
static_assert(
    SameText(VELMORA_COORDINATOR_BUS_NAME, VELMORA_BUS_COORDINATOR_NAME) &&
        SameText(VELMORA_COORDINATOR_INTERFACE, VELMORA_BUS_COORDINATOR_INTERFACE) &&
        SameText(VELMORA_COORDINATOR_OBJECT_PATH, VELMORA_BUS_COORDINATOR_PATH) &&
        SameText(VELMORA_COORDINATOR_OBJECT_PATH_FORMAT,
                 VELMORA_BUS_COORDINATOR_CHANNEL_PATH_FORMAT) &&
        SameText(VELMORA_COORDINATOR_OBJECT_PATH "/%d", VELMORA_COORDINATOR_OBJECT_PATH_FORMAT) &&
        SameText(VELMORA_COORDINATOR_USER_GROUPS_BUS_NAME, VELMORA_BUS_USER_GROUPS_NAME) &&
        SameText(VELMORA_COORDINATOR_USER_GROUPS_INTERFACE, VELMORA_BUS_USER_GROUPS_INTERFACE) &&
        SameText(VELMORA_COORDINATOR_USER_GROUPS_OBJECT_PATH, VELMORA_BUS_USER_GROUPS_PATH) &&
        SameText(VELMORA_COORDINATOR_SOCKET_BUS_NAME, VELMORA_BUS_SOCKET_NAME) &&
        SameText(VELMORA_COORDINATOR_SOCKET_INTERFACE, VELMORA_BUS_SOCKET_INTERFACE) &&
        SameText(VELMORA_COORDINATOR_SOCKET_OBJECT_PATH_FORMAT, VELMORA_BUS_SOCKET_PATH_FORMAT),
    "public and wire names of the Coordinator");

// The caller owns the returned node and releases it with g_dbus_node_info_unref. It is not null:
// g_error aborts the process, so an unreadable or malformed description ends the whole run here
// and not in a later check.
GDBusNodeInfo *LoadContract() {
  g_autofree gchar *xml = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!g_file_get_contents(VELMORA_COORDINATOR_XML, &xml, nullptr, &error))
    g_error("%s", error->message);
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(xml, &error);
  if (node == nullptr) g_error("%s: %s", VELMORA_COORDINATOR_XML, error->message);
  return node;
}

// Arguments of types s, i and d give "(sid)". A null array, which GDBus may use for a member
// without arguments, gives "()", the type of an empty message body, so the result can be compared
// directly with the signature of a real message.
std::string Signature(GDBusArgInfo **args) {
  std::string signature = "(";
  for (; args != nullptr && *args != nullptr; args++) signature += (*args)->signature;
  return signature + ")";
}

// One line per member: "method MovePTZ (sididiiii) -> ()", "property X i read",
// "signal PtzAction (isddd)". access: whether property lines name the access.
std::set<std::string> Describe(const GDBusInterfaceInfo *info, bool access = true) {
  // A set, so the order in which a service lists its members does not matter.
  std::set<std::string> lines;
  // The array is null-terminated, and may itself be null when the interface has no methods; the
  // same holds for properties and signals below.
  for (GDBusMethodInfo **m = info->methods; m != nullptr && *m != nullptr; m++)
    lines.insert(std::string("method ") + (*m)->name + " " + Signature((*m)->in_args) + " -> " +
                 Signature((*m)->out_args));
  for (GDBusPropertyInfo **p = info->properties; p != nullptr && *p != nullptr; p++) {
    std::string line = std::string("property ") + (*p)->name + " " + (*p)->signature;
    // A property that can be read and written ends in " read write"; with access false the line
    // stops after the type, as in "property X i".
    if (access) {
      auto flags = (*p)->flags;
      line += (flags & G_DBUS_PROPERTY_INFO_FLAGS_READABLE) ? " read" : "";
      line += (flags & G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE) ? " write" : "";
    }
    lines.insert(line);
  }
  for (GDBusSignalInfo **s = info->signals; s != nullptr && *s != nullptr; s++)
    lines.insert(std::string("signal ") + (*s)->name + " " + Signature((*s)->args));
  return lines;
}

// The interfaces of the file, in the order of the table of wire names below.
const char *const kInterfaces[] = {VELMORA_BUS_COORDINATOR_INTERFACE,
                                   VELMORA_BUS_USER_GROUPS_INTERFACE, VELMORA_BUS_SOCKET_INTERFACE};

// Holds the parsed description for one test, with lookups into it and two helpers that talk to a
// live service on the bus.
class BusContractTest : public ::testing::Test {
 protected:
  void SetUp() override { node_ = LoadContract(); }
  void TearDown() override { g_dbus_node_info_unref(node_); }

  const GDBusInterfaceInfo *Interface(const char *name) const {
    // The result belongs to node_ and is valid until TearDown; it is null for a name the
    // description does not have.
    return g_dbus_node_info_lookup_interface(node_, name);
  }
  const GDBusMethodInfo *Method(const char *interface, const char *name) const {
    const GDBusInterfaceInfo *info = Interface(interface);
    // GLib's lookup takes a non-const pointer, hence the cast; a missing interface gives null just
    // as a missing method does.
    return info ? g_dbus_interface_info_lookup_method(const_cast<GDBusInterfaceInfo *>(info), name)
                : nullptr;
  }
  std::string SignalSignature(const char *name) const {
    const GDBusSignalInfo *signal = g_dbus_interface_info_lookup_signal(
        const_cast<GDBusInterfaceInfo *>(Interface(VELMORA_BUS_COORDINATOR_INTERFACE)), name);
    // The fallback text is no valid signature, so a comparison with a received one fails and its
    // message tells why.
    return signal ? Signature(signal->args) : "(no such signal)";
  }
  // The file's interfaces as they would be introspected from objects at the three paths.
  void ExpectServedAsDescribed(const char *bus_name, bool with_signals, bool with_access) {
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    // Paired by index with kInterfaces, so the two arrays must keep the same order and length.
    const char *paths[] = {VELMORA_BUS_COORDINATOR_PATH "/1", VELMORA_BUS_USER_GROUPS_PATH,
                           "/com/tavoro/PTZ/Coordinator/Socket/1"};
    for (int i = 0; i < 3; i++) {
      SCOPED_TRACE(kInterfaces[i]);
      g_autoptr(GError) error = nullptr;
      g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
          bus, bus_name, paths[i], "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
          G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      // A failed assertion returns from this helper only: the remaining interfaces are skipped,
      // but the calling test goes on. The message is evaluated only on failure, when error is set.
      ASSERT_NE(reply, nullptr) << error->message;
      const gchar *xml = nullptr;
      // "&s" borrows the text from reply, which therefore has to outlive the uses of xml below.
      g_variant_get(reply, "(&s)", &xml);
      g_autoptr(GDBusNodeInfo) served = g_dbus_node_info_new_for_xml(xml, &error);
      ASSERT_NE(served, nullptr) << error->message;
      // Looks up the one interface under test, so standard interfaces that the object also lists,
      // such as Properties, play no part.
      const GDBusInterfaceInfo *info = g_dbus_node_info_lookup_interface(served, kInterfaces[i]);
      ASSERT_NE(info, nullptr) << xml;
      std::set<std::string> expected = Describe(Interface(kInterfaces[i]), with_access);
      // Removes the signal lines from the expected set for a service that does not list signals.
      // rfind with position 0 is a prefix test, and erase returns the next iterator, so the loop
      // must not advance again after it.
      if (!with_signals)
        for (auto it = expected.begin(); it != expected.end();)
          it = it->rfind("signal ", 0) == 0 ? expected.erase(it) : std::next(it);
      // Equality works both ways: a member the service lacks and one the description lacks both
      // fail.
      EXPECT_EQ(Describe(info, with_access), expected);
    }
  }
  // Runs emit, then waits for a "PtzAction" from the channel-1 object; its body's signature.
  std::string ReceivePtzAction(const std::function<void()> &emit) {
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    std::string received;
    // Subscribes before emit runs, since a signal sent earlier would be lost. The null sender
    // accepts the signal from whichever connection emits it.
    guint id = g_dbus_connection_signal_subscribe(
        bus, nullptr, VELMORA_BUS_COORDINATOR_INTERFACE, VELMORA_SIGNAL_PTZ_ACTION,
        VELMORA_BUS_COORDINATOR_PATH "/1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
           GVariant *parameters, gpointer data) {
          *static_cast<std::string *>(data) = g_variant_get_type_string(parameters);
        },
        &received, nullptr);
    // The synchronous calls made in emit do not dispatch this thread's main context, so a signal
    // that arrives meanwhile stays queued for the loop below.
    emit();
    gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    // The callback runs only while the context is iterated. An idle pass sleeps 1 ms instead of
    // spinning, and after 10 s the loop gives up and the empty string is returned, which matches
    // no signature.
    while (received.empty() && g_get_monotonic_time() < deadline)
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    // The callback writes to a local variable, so the subscription ends and what is still queued
    // is dispatched before this function returns.
    g_dbus_connection_signal_unsubscribe(bus, id);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return received;
  }

  GDBusNodeInfo *node_ = nullptr;
};

TEST_F(BusContractTest, NamesMatchTheWireHeader) {
  std::set<std::string> interfaces;
  for (GDBusInterfaceInfo **i = node_->interfaces; *i != nullptr; i++)
    interfaces.insert((*i)->name);
  EXPECT_EQ(interfaces, std::set<std::string>(std::begin(kInterfaces), std::end(kInterfaces)));

  // Picks the names of one kind out of the described lines. For "method MovePTZ (sididiiii) -> ()"
  // and kind "method", the text from position 7 on is cut at the next space, leaving "MovePTZ".
  auto members = [&](const char *interface, const char *kind) {
    std::set<std::string> names;
    const GDBusInterfaceInfo *info = Interface(interface);
    // An unknown interface gives an empty set, so the comparison fails with a readable difference
    // instead of a crash.
    if (info == nullptr) return names;
    for (const std::string &line : Describe(info)) {
      if (line.rfind(kind, 0) != 0) continue;
      std::string rest = line.substr(strlen(kind) + 1);
      names.insert(rest.substr(0, rest.find(' ')));
    }
    return names;
  };
  // Compared as a whole set: a method added to the description has to be added here too, and one
  // removed there fails as well.
  const std::set<std::string> coordinator_methods = {
      VELMORA_METHOD_MOVE_PTZ,
      VELMORA_METHOD_GOTO_HOME,
      VELMORA_METHOD_GOTO_PRESET_NUMBER,
      VELMORA_METHOD_GOTO_PRESET_NAME,
      VELMORA_METHOD_SET_PRESET_NUMBER,
      VELMORA_METHOD_SET_PRESET_NAME,
      VELMORA_METHOD_REMOVE_PRESET_NUMBER,
      VELMORA_METHOD_REMOVE_PRESET_NAME,
      VELMORA_METHOD_CREATE_PRESET,
      VELMORA_METHOD_QUERY_PRESETS,
  };
  EXPECT_EQ(members(VELMORA_BUS_COORDINATOR_INTERFACE, "method"), coordinator_methods);
  // The parentheses keep the comma inside the braces from splitting the macro's arguments; the
  // sets with a single element do not need them.
  EXPECT_EQ(members(VELMORA_BUS_COORDINATOR_INTERFACE, "property"),
            (std::set<std::string>{VELMORA_PROPERTY_DRIVER_MOVE_CAPABILITIES,
                                   VELMORA_PROPERTY_DRIVER_EXTRA_CAPABILITIES}));
  EXPECT_EQ(members(VELMORA_BUS_COORDINATOR_INTERFACE, "signal"),
            std::set<std::string>{VELMORA_SIGNAL_PTZ_ACTION});
  EXPECT_EQ(
      members(VELMORA_BUS_USER_GROUPS_INTERFACE, "method"),
      (std::set<std::string>{VELMORA_METHOD_USER_GROUP_ADD, VELMORA_METHOD_USER_GROUP_REMOVE}));
  EXPECT_EQ(members(VELMORA_BUS_SOCKET_INTERFACE, "method"),
            std::set<std::string>{VELMORA_METHOD_GET_SOCKET});
  // The capabilities are read-only "i" properties: the library reads them as such.
  for (const char *property :
       {VELMORA_PROPERTY_DRIVER_MOVE_CAPABILITIES, VELMORA_PROPERTY_DRIVER_EXTRA_CAPABILITIES})
    EXPECT_EQ(Describe(Interface(VELMORA_BUS_COORDINATOR_INTERFACE))
                  .count(std::string("property ") + property + " i read"),
              1u)
        << property;

  // The protocol document points at the file.
  g_autofree gchar *protocol = nullptr;
  ASSERT_TRUE(g_file_get_contents(VELMORA_DOCS_DIR "/protocol.md", &protocol, nullptr, nullptr));
  EXPECT_NE(strstr(protocol, "data/com.tavoro.PTZ.Coordinator.xml"), nullptr);
}

// Every method of the file, called through the library against a peer that records what
// arrives and answers with a reply of the file's out-signature: the library sends the
// file's in-signature and accepts that reply.
TEST_F(BusContractTest, LibraryCallsSendAndAcceptTheFilesSignatures) {
  TestConfig config;
  config.Set(2, 8);
  RecordingPeer peer;
  // One peer owns the three names, so calls to any of the interfaces are recorded in the same
  // list.
  for (const char *name :
       {VELMORA_BUS_COORDINATOR_NAME, VELMORA_BUS_USER_GROUPS_NAME, VELMORA_BUS_SOCKET_NAME})
    ASSERT_TRUE(peer.Own(name)) << name;
  ASSERT_TRUE(velmora_init());

  // One library call with the answer prepared for it. A null reply means that the peer answers
  // with an error. The call returns true when the library did what the row expects, which for the
  // socket row is to fail.
  struct Row {
    const char *interface;
    const char *method;
    const char *path;
    const char *reply;  // text of the reply body, parsed as the file's out-signature
    std::function<gboolean(GError **)> call;
  };
  // The "/2" matches the channel number 2 that the calls below pass, so the path check also proves
  // that the channel reached the object path.
  const char *channel = VELMORA_BUS_COORDINATOR_PATH "/2";
  const char *coordinator = VELMORA_BUS_COORDINATOR_INTERFACE;
  const Row rows[] = {
      {coordinator, VELMORA_METHOD_MOVE_PTZ, channel, "()",
       [](GError **e) {
         return velmora_move_ptz_orvex(TRUE, 2, "t", 1, 1.5, 0, 2.5, 0, 3, 0, 4, nullptr, nullptr,
                                       e);
       }},
      {coordinator, VELMORA_METHOD_REMOVE_PRESET_NUMBER, channel, "()",
       [](GError **e) { return velmora_remove_preset_number(2, "t", 1, 3, e); }},
      {coordinator, VELMORA_METHOD_REMOVE_PRESET_NAME, channel, "()",
       [](GError **e) { return velmora_remove_preset_name(2, "t", 1, "door", e); }},
      {coordinator, VELMORA_METHOD_SET_PRESET_NUMBER, channel, "()",
       [](GError **e) { return velmora_set_preset_number(2, "t", 1, 3, TRUE, e); }},
      {coordinator, VELMORA_METHOD_SET_PRESET_NAME, channel, "()",
       [](GError **e) { return velmora_set_preset_name(2, "t", 1, "door", TRUE, e); }},
      {coordinator, VELMORA_METHOD_GOTO_PRESET_NUMBER, channel, "()",
       [](GError **e) {
         return velmora_goto_preset_number(TRUE, 2, "t", 1, 3, 50, nullptr, nullptr, e);
       }},
      {coordinator, VELMORA_METHOD_GOTO_PRESET_NAME, channel, "()",
       [](GError **e) {
         return velmora_goto_preset_name(TRUE, 2, "t", 1, "door", 50, nullptr, nullptr, e);
       }},
      {coordinator, VELMORA_METHOD_GOTO_HOME, channel, "()",
       [](GError **e) { return velmora_goto_home(TRUE, 2, "t", 1, 50, nullptr, nullptr, e); }},
      {coordinator, VELMORA_METHOD_QUERY_PRESETS, channel, "(['door', 'window'],)",
       [](GError **e) {
         gchar **presets = nullptr;
         guint16 count = 0;
         // The outputs start as null and 0, and the strings and array are freed before the result
         // is judged, so a wrong count does not leak them. The count of 2 is that of the names in
         // this row's reply.
         gboolean ok = velmora_query_presets(2, "t", 1, TRUE, &presets, &count, e);
         for (guint16 i = 0; i < count; i++) g_free(presets[i]);
         g_free(presets);
         return ok && count == 2;
       }},
      {coordinator, VELMORA_METHOD_CREATE_PRESET, channel, "(4,)",
       [](GError **e) {
         gint number = 0;
         // The start value 0 differs from the 4 in the reply, so a match shows that the number was
         // read from the message.
         return velmora_create_preset_name(2, "t", 1, "door", &number, e) && number == 4;
       }},
      {VELMORA_BUS_USER_GROUPS_INTERFACE, VELMORA_METHOD_USER_GROUP_ADD,
       VELMORA_BUS_USER_GROUPS_PATH, "(5,)",
       [](GError **e) {
         gint index = -1;
         return velmora_add_user_group("ops", TRUE, 1, 2, 3, &index, e) && index == 5;
       }},
      {VELMORA_BUS_USER_GROUPS_INTERFACE, VELMORA_METHOD_USER_GROUP_REMOVE,
       VELMORA_BUS_USER_GROUPS_PATH, "()",
       [](GError **e) { return velmora_remove_user_group(5, e); }},
      // The reply carries the socket's descriptor, which this peer cannot send: it answers
      // with an error, and the simulator's test below covers the reply.
      {VELMORA_BUS_SOCKET_INTERFACE, VELMORA_METHOD_GET_SOCKET,
       "/com/tavoro/PTZ/Coordinator/Socket/2", nullptr,
       [](GError **e) {
         gint r1 = 0, r2 = 0, r3 = 0;
         // Negated because the peer answers with an error: the row passes when velmora_queue
         // reports failure.
         return !velmora_queue(TRUE, 2, "t", 1, 1, &r1, &r2, &r3, nullptr, nullptr, e);
       }},
  };

  // Both hold "interface.method" strings, one set collected from the rows and one from the
  // description, for the comparison after the loop.
  std::set<std::string> covered, described;
  for (const char *interface : kInterfaces)
    for (GDBusMethodInfo **m = Interface(interface)->methods; *m != nullptr; m++)
      described.insert(std::string(interface) + "." + (*m)->name);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.method);
    covered.insert(std::string(row.interface) + "." + row.method);
    const GDBusMethodInfo *method = Method(row.interface, row.method);
    ASSERT_NE(method, nullptr);
    if (row.reply != nullptr) {
      g_autoptr(GError) parse_error = nullptr;
      std::string out = Signature(method->out_args);
      // Parsing against the described type ties the row's text to the description: "(['door',
      // 'window'],)" parses as "(as)" but not as "(s)", so a changed out-signature stops the test
      // here before the library is called.
      g_autoptr(GVariant) reply =
          g_variant_parse(G_VARIANT_TYPE(out.c_str()), row.reply, nullptr, nullptr, &parse_error);
      ASSERT_NE(reply, nullptr) << "the row's reply is not a " << out << ": "
                                << parse_error->message;
      peer.SetReply(row.method, reply);
    } else {
      peer.SetError(row.method, "org.freedesktop.DBus.Error.NotSupported", "no socket here");
    }
    // Each row starts with an empty record, so calls made for an earlier row are not counted for
    // this one.
    peer.ClearCalls();
    g_autoptr(GError) error = nullptr;
    // The error may be null on failure, for instance when the call succeeds but returns an
    // unexpected number, so it is tested before its message is read.
    EXPECT_TRUE(row.call(&error)) << (error ? error->message : "");
    // Keeps the calls of this row's method alone; anything else the library sends on the way does
    // not disturb the count of exactly one.
    std::vector<RecordedCall> sent;
    for (const RecordedCall &call : peer.Calls())
      if (call.method == row.method) sent.push_back(call);
    ASSERT_EQ(sent.size(), 1u);
    // The signature recorded is that of the body as it arrived, so a wrong integer width or
    // argument order in the library shows up here even though the peer would answer anyway.
    EXPECT_EQ(sent[0].signature, Signature(method->in_args));
    EXPECT_EQ(sent[0].interface, row.interface);
    EXPECT_EQ(sent[0].path, row.path);
  }
  // Compares in both directions, so a method newly added to the description fails until it has a
  // row.
  EXPECT_EQ(covered, described) << "a method of the file that no row calls, or the reverse";

  // Properties: read through org.freedesktop.DBus.Properties.Get with "(ss)", answered with
  // a variant of the file's type.
  peer.ClearCalls();
  std::set<std::string> read, properties;
  for (GDBusPropertyInfo **p = Interface(VELMORA_BUS_COORDINATOR_INTERFACE)->properties;
       *p != nullptr; p++) {
    properties.insert((*p)->name);
    // The text "7" takes the type the description declares; a type that cannot hold it, such as a
    // string, gives null and fails the next check.
    g_autoptr(GVariant) value =
        g_variant_parse(G_VARIANT_TYPE((*p)->signature), "7", nullptr, nullptr, nullptr);
    ASSERT_NE(value, nullptr) << (*p)->name;
    // The key "Get:" plus the property name gives each property its own answer, although both
    // arrive as calls to the same method. The value is wrapped in a variant, as Get returns it.
    peer.SetReply(std::string("Get:") + (*p)->name, g_variant_new("(v)", value));
  }
  PTZDriverCapabilities *capabilities = nullptr;
  g_autoptr(GError) error = nullptr;
  EXPECT_TRUE(velmora_get_ptz_driver_capabilities(2, &capabilities, &error))
      << (error ? error->message : "");
  g_free(capabilities);
  for (const RecordedCall &call : peer.Calls()) {
    if (call.method != "Get") continue;
    EXPECT_EQ(call.interface, "org.freedesktop.DBus.Properties");
    EXPECT_EQ(call.signature, "(ss)");
    // The recorded arguments are printed text such as "('interface', 'property')", so a property
    // counts as read only if both the interface and the name were sent correctly. Reading one
    // twice does no harm, since names go into a set.
    for (const std::string &name : properties)
      if (call.args == "('" VELMORA_BUS_COORDINATOR_INTERFACE "', '" + name + "')")
        read.insert(name);
  }
  // Fails if the library leaves a described property unread.
  EXPECT_EQ(read, properties);
  velmora_cleanup();
}

// The simulator serves the file's interfaces as they are, and its "PtzAction" has the
// file's signature.
TEST_F(BusContractTest, SimulatorServesTheFile) {
  SimulatorWorld world("velmora-contract-XXXXXX");
  ASSERT_TRUE(world.StartSimulator(1, 8));
  ExpectServedAsDescribed(VELMORA_BUS_COORDINATOR_NAME, true, true);
  // The control call passes only the channel and the action. The simulator builds the signal's
  // body itself, so the signature compared below is its own and not one supplied by this test.
  std::string signature = ReceivePtzAction([] {
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, VELMORA_BUS_COORDINATOR_NAME, VELMORA_BUS_SIM_CONTROL_PATH,
        VELMORA_BUS_SIM_CONTROL_INTERFACE, "EmitPtzAction", g_variant_new("(is)", 1, "moving"),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // Checks that the control call was answered; without this a refused call would show up only as
    // an empty signature after the 10 s wait.
    EXPECT_NE(reply, nullptr) << error->message;
  });
  EXPECT_EQ(signature, SignalSignature(VELMORA_SIGNAL_PTZ_ACTION));
  world.simulator_.Stop();
}

// The python-dbusmock template: its methods and properties (whose access it does not
// record) and the signal that its EmitPtzAction sends.
TEST_F(BusContractTest, DbusmockTemplateServesTheFile) {
#ifndef VELMORA_DBUSMOCK_TEMPLATE
  // The macro is decided at build time, so without it the test is reported as skipped and not as
  // passed.
  GTEST_SKIP() << "python3-dbusmock is not installed";
#else
  const gchar *argv[] = {
      "/usr/bin/python3",        "-m", "dbusmock",           "--system", "--template",
      VELMORA_DBUSMOCK_TEMPLATE, "-p", R"({"channels": 1})", nullptr};
  GPid pid = 0;
  g_autoptr(GError) error = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the child to this test, which the waitpid below depends on.
  ASSERT_TRUE(g_spawn_async(
      nullptr, const_cast<gchar **>(argv), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
      nullptr, &pid, &error))
      << error->message;
  // The outcome is kept and not asserted here, because an early return would leave the child
  // process running with its names on the bus.
  bool up = WaitForBusName(VELMORA_BUS_SOCKET_NAME, 10000);
  if (up) {
    // Neither signals nor property access are compared for the mock; methods with their signatures
    // and property types still are.
    ExpectServedAsDescribed(VELMORA_BUS_COORDINATOR_NAME, false, false);
    std::string signature = ReceivePtzAction([] {
      g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
      g_autoptr(GError) call_error = nullptr;
      // Unlike the simulator's control call, this one carries the five values of the signal. It
      // goes to the Coordinator's base path, while the signal is awaited from the channel object
      // "/1".
      g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
          bus, VELMORA_BUS_COORDINATOR_NAME, VELMORA_BUS_COORDINATOR_PATH,
          "org.freedesktop.DBus.Mock", "EmitPtzAction",
          g_variant_new("(isddd)", 1, "moving", 1.0, 2.0, 3.0), nullptr, G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, &call_error);
      EXPECT_NE(reply, nullptr) << call_error->message;
    });
    EXPECT_EQ(signature, SignalSignature(VELMORA_SIGNAL_PTZ_ACTION));
  }
  // Reached whether or not the mock came up. The child is waited for so that no zombie remains,
  // and only then is the pid released.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  g_spawn_close_pid(pid);
  EXPECT_TRUE(up) << "the mock did not come up";
  // The bus gives up the name once it notices the closed connection, which may be after the
  // process has ended. Waiting for that keeps a later test on this bus from finding the name still
  // taken.
  EXPECT_TRUE(WaitForBusNameGone(VELMORA_BUS_COORDINATOR_NAME, 5000));
#endif
}

}  // namespace
