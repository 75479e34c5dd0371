// SPDX-License-Identifier: LGPL-2.1-or-later
// Introspection, registration and dispatch of the simulator's bus objects, and ownership of
// its bus names.
#include "bus_objects.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>

#include "coordinator.h"
#include "coordinator_methods.h"
#include "faults.h"
#include "introspection.h"
#include "socket_side.h"

namespace velmora_sim {

namespace {

// Indexed by NameSlot::index. The order of the entries is the order of acquisition: OwnName(0)
// asks for the first, each success asks for the next, and ReleaseNames walks back from the last.
// The length is repeated in names_ and in the loop bounds 3 and 2, so another name means changing
// those too.
const char *const kNames[3] = {VELMORA_BUS_COORDINATOR_NAME, VELMORA_BUS_USER_GROUPS_NAME,
                               VELMORA_BUS_SOCKET_NAME};

}  // namespace

// Each slot points back to this object because the name callbacks receive only the slot as their
// data. An owner_id of 0 means that there is nothing to unown.
BusObjects::BusObjects(Simulator *sim) : sim_(sim) {
  for (int i = 0; i < 3; i++) names_[i] = NameSlot{this, i, 0, false};
}

// The timers go first because their callbacks use this object. The Target structs handed to GDBus
// as user data are members, so they are freed only after this body has unregistered the objects
// that point to them.
BusObjects::~BusObjects() {
  if (rejoin_timer_ != 0) g_source_remove(rejoin_timer_);
  ReleaseNames();
  // Each timer holds a raw pointer to its Delayed, so the source is removed before clear() frees
  // the entry. The error reply also finishes the invocation, so the caller need not wait for its
  // own timeout.
  for (const auto &d : delayed_) {
    g_source_remove(d->source);
    g_dbus_method_invocation_return_dbus_error(d->invocation, "org.freedesktop.DBus.Error.NoReply",
                                               "The simulator is shutting down");
  }
  delayed_.clear();
  for (guint id : registrations_) g_dbus_connection_unregister_object(sim_->connection, id);
  if (node_ != nullptr) g_dbus_node_info_unref(node_);
}

// On failure this returns false with error set and leaves earlier registrations in place; their
// ids are already in registrations_, so the destructor undoes them.
bool BusObjects::Register(GError **error) {
  node_ = simulator_node_info_new(error);
  if (node_ == nullptr) return false;
  // get_property and set_property stay NULL so that property calls reach the method handler,
  // where faults and delays apply to them as to any other call.
  static const GDBusInterfaceVTable vtable = {OnMethodCall, nullptr, nullptr, {nullptr}};
  auto add = [&](const char *path, const char *interface, Kind kind, int channel) {
    // GDBus keeps the raw Target pointer as user data. Holding each Target through a unique_ptr
    // keeps its address fixed when the vector grows.
    targets_.push_back(std::unique_ptr<Target>(new Target{this, kind, channel}));
    GDBusInterfaceInfo *info = g_dbus_node_info_lookup_interface(node_, interface);
    guint id = g_dbus_connection_register_object(sim_->connection, path, info, &vtable,
                                                 targets_.back().get(), nullptr, error);
    // An id of 0 is GDBus's failure value and must not reach registrations_, whose entries are all
    // unregistered later.
    if (id == 0) return false;
    registrations_.push_back(id);
    return true;
  };
  // Channel numbers start at 1, both in the object paths and in Target. The objects that belong to
  // no channel carry 0 instead.
  for (int n = 1; n <= sim_->options.channels; n++) {
    g_autofree gchar *coordinator = g_strdup_printf(VELMORA_BUS_COORDINATOR_CHANNEL_PATH_FORMAT, n);
    g_autofree gchar *socket = g_strdup_printf(VELMORA_BUS_SOCKET_PATH_FORMAT, n);
    if (!add(coordinator, VELMORA_BUS_COORDINATOR_INTERFACE, Kind::kCoordinator, n)) return false;
    if (!add(socket, VELMORA_BUS_SOCKET_INTERFACE, Kind::kSocket, n)) return false;
  }
  if (!add(VELMORA_BUS_USER_GROUPS_PATH, VELMORA_BUS_USER_GROUPS_INTERFACE, Kind::kUserGroups, 0))
    return false;
  // Without --test-control there is no such object: its calls fail as for any unknown one.
  if (!sim_->options.test_control) return true;
  return add(VELMORA_BUS_SIM_CONTROL_PATH, VELMORA_BUS_SIM_CONTROL_INTERFACE, Kind::kControl, 0);
}

// Entry point for calls on all the objects; user_data tells which one was called. A call is
// answered here at once or parked in delayed_ and answered by OnDelayElapsed.
void BusObjects::OnMethodCall(GDBusConnection *, const gchar *, const gchar *object_path,
                              const gchar *interface_name, const gchar *method_name,
                              GVariant *parameters, GDBusMethodInvocation *invocation,
                              gpointer user_data) {
  auto *target = static_cast<Target *>(user_data);
  BusObjects *self = target->self;
  // Control calls leave before the fault handling, so they are neither recorded nor failed nor
  // delayed, and a test can still steer the simulator while faults are set.
  if (target->kind == Kind::kControl) {
    control_handle_call(self->sim_, method_name, parameters, invocation);
    return;
  }
  Faults *faults = self->sim_->faults.get();
  // Recording comes before the failure and the delay are decided, so a call that is going to fail
  // is recorded as well, at the time it arrives.
  faults->Record(object_path, method_name, parameters);
  std::string error_name, error_message;
  // The failure is taken on arrival, not when the delay ends. With a delay of 500 ms and an
  // injected failure, the call is bound to fail from the start and the error goes out 500 ms
  // later.
  bool fail = faults->TakeFailure(method_name, &error_name, &error_message);
  guint delay = faults->DelayFor(method_name);
  if (self->sim_->options.verbose)
    g_printerr("velmora-coordinator-sim: %s %s.%s%s\n", object_path, interface_name, method_name,
               fail ? " (injected failure)" : "");
  if (delay == 0) {
    if (fail)
      g_dbus_method_invocation_return_dbus_error(invocation, error_name.c_str(),
                                                 error_message.c_str());
    else
      self->Serve(target, interface_name, method_name, parameters, invocation);
    return;
  }
  // The strings are copied and parameters gets its own reference because all of them are only lent
  // for the length of this callback. The invocation is ours until a reply is sent on it.
  auto d = std::unique_ptr<Delayed>(new Delayed{self, target, object_path, interface_name,
                                                method_name, g_variant_ref(parameters), invocation,
                                                fail, error_name, error_message, 0});
  // The timer gets the raw pointer while delayed_ keeps the ownership. The source id has to be
  // stored before the move, which leaves d empty.
  d->source = g_timeout_add(delay, OnDelayElapsed, d.get());
  self->delayed_.push_back(std::move(d));
}

gboolean BusObjects::OnDelayElapsed(gpointer data) {
  auto *pending = static_cast<Delayed *>(data);
  BusObjects *self = pending->self;
  auto it =
      std::find_if(self->delayed_.begin(), self->delayed_.end(),
                   [pending](const std::unique_ptr<Delayed> &d) { return d.get() == pending; });
  // Ownership moves out of the list before the erase, so the entry lives until the reply is sent.
  // It also has to leave the list because its source ends with this callback, and the destructor
  // removes the source of every entry it finds there.
  std::unique_ptr<Delayed> d = std::move(*it);
  self->delayed_.erase(it);
  if (d->fail)
    g_dbus_method_invocation_return_dbus_error(d->invocation, d->error_name.c_str(),
                                               d->error_message.c_str());
  else
    self->Serve(d->target, d->interface.c_str(), d->method.c_str(), d->parameters, d->invocation);
  return G_SOURCE_REMOVE;
}

// Answers one call whose injected failure, if any, has been ruled out. It runs either straight
// from OnMethodCall or after a delay, so it reads the state as it is at the time of the reply.
void BusObjects::Serve(Target *target, const gchar *interface_name, const gchar *method_name,
                       GVariant *parameters, GDBusMethodInvocation *invocation) {
  switch (target->kind) {
    case Kind::kCoordinator: {
      // Target holds the channel number and not a pointer, since coordinator_init discards and
      // rebuilds the channels.
      Channel *channel = sim_->channel(target->channel);
      if (channel == nullptr) {  // only before start-up has finished
        g_dbus_method_invocation_return_dbus_error(invocation, SIM_ERROR_UNKNOWN_CHANNEL,
                                                   "The simulator is still starting");
        return;
      }
      // With no property callbacks in the vtable, GDBus passes property calls to the method
      // handler under this interface name, while the object is still the Coordinator's.
      if (g_strcmp0(interface_name, "org.freedesktop.DBus.Properties") == 0)
        ServeProperties(channel, method_name, parameters, invocation);
      else
        coordinator_handle_call(sim_, channel, method_name, parameters, invocation);
      return;
    }
    case Kind::kUserGroups:
      user_groups_handle_call(sim_, method_name, parameters, invocation);
      return;
    case Kind::kSocket:
      ServeGetSocket(target->channel, invocation);
      return;
    case Kind::kControl:
      control_handle_call(sim_, method_name, parameters, invocation);
      return;
  }
}

void BusObjects::ServeProperties(Channel *channel, const gchar *method_name, GVariant *parameters,
                                 GDBusMethodInvocation *invocation) {
  if (g_strcmp0(method_name, "Get") == 0) {
    const gchar *interface = nullptr, *property = nullptr;
    g_variant_get(parameters, "(&s&s)", &interface, &property);
    // A name other than the move capabilities property is answered with the extra capabilities.
    gint value = g_strcmp0(property, VELMORA_PROPERTY_DRIVER_MOVE_CAPABILITIES) == 0
                     ? channel->move_capabilities
                     : channel->extra_capabilities;
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(v)", g_variant_new_int32(value)));
    return;
  }
  if (g_strcmp0(method_name, "GetAll") == 0) {
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&all, "{sv}", VELMORA_PROPERTY_DRIVER_MOVE_CAPABILITIES,
                          g_variant_new_int32(channel->move_capabilities));
    g_variant_builder_add(&all, "{sv}", VELMORA_PROPERTY_DRIVER_EXTRA_CAPABILITIES,
                          g_variant_new_int32(channel->extra_capabilities));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &all));
    return;
  }
  // What is left after Get and GetAll is Set, which is refused whatever the property.
  g_dbus_method_invocation_return_dbus_error(
      invocation, "org.freedesktop.DBus.Error.PropertyReadOnly", "The properties are read-only");
}

void BusObjects::ServeGetSocket(int channel, GDBusMethodInvocation *invocation) {
  const char *path = sim_->sockets->Path(channel);
  if (path == nullptr) {
    g_dbus_method_invocation_return_dbus_error(invocation, SIM_ERROR_SOCKET_UNAVAILABLE,
                                               "The channel's command socket is not running");
    return;
  }
  // This fault is taken only once the path is known to exist, so a call that fails above does not
  // use it up. The reply then has the path but no descriptor list.
  if (sim_->faults->TakeGetSocketNoFdList()) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", path));
    return;
  }
  gint fd = sim_->sockets->ConnectFd(channel);
  if (fd < 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, SIM_ERROR_SOCKET_UNAVAILABLE,
                                               "Cannot connect to the channel's command socket");
    return;
  }
  // The list takes over fd.
  g_autoptr(GUnixFDList) list = g_unix_fd_list_new_from_array(&fd, 1);
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(s)", path),
                                                          list);
}

// The path is built with the same format as in Register, so the signal comes from the channel's
// registered object. The null destination broadcasts it. A failure is only printed, and the motion
// goes on.
void BusObjects::EmitPtzAction(int channel, const char *action, const HeadPosition &where) {
  g_autofree gchar *path = g_strdup_printf(VELMORA_BUS_COORDINATOR_CHANNEL_PATH_FORMAT, channel);
  g_autoptr(GError) error = nullptr;
  if (!g_dbus_connection_emit_signal(
          sim_->connection, nullptr, path, VELMORA_BUS_COORDINATOR_INTERFACE,
          VELMORA_SIGNAL_PTZ_ACTION,
          g_variant_new("(isddd)", channel, action, where.pan, where.tilt, where.zoom), &error))
    g_printerr("velmora-coordinator-sim: cannot emit PtzAction: %s\n", error->message);
}

void BusObjects::OwnNames(std::function<bool()> on_first_name) {
  on_first_name_ = std::move(on_first_name);
  OwnName(0);
}

void BusObjects::OwnName(int index) {
  NameSlot &slot = names_[index];
  slot.acquired = false;
  // Without the do-not-queue flag the request would wait behind another owner; with it, OnNameLost
  // is called instead. The slot can serve as callback data because names_ is part of this object
  // and does not move.
  slot.owner_id = g_bus_own_name_on_connection(sim_->connection, kNames[index],
                                               G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, OnNameAcquired,
                                               OnNameLost, &slot, nullptr);
}

void BusObjects::OnNameAcquired(GDBusConnection *, const gchar *, gpointer data) {
  auto *slot = static_cast<NameSlot *>(data);
  BusObjects *self = slot->self;
  slot->acquired = true;
  if (slot->index == 0 && self->on_first_name_) {
    // The callback is taken out of the member before it runs, so a later return to the bus finds
    // it empty and skips it. The explicit nullptr is needed because a moved-from std::function has
    // an unspecified state.
    auto first = std::move(self->on_first_name_);
    self->on_first_name_ = nullptr;
    if (!first()) {
      sim_quit(self->sim_, 1);
      return;
    }
  }
  // Index 0 leads to 1 and 1 to 2; at index 2 the sum is 3, so all the names are owned and the
  // code below runs.
  if (slot->index + 1 < 3) {
    self->OwnName(slot->index + 1);
    return;
  }
  if (!self->announced_) {
    self->announced_ = true;
    g_print("velmora-coordinator-sim: ready on the system bus, %d channel(s), %d preset(s)\n",
            self->sim_->options.channels, self->sim_->options.max_presets);
    fflush(stdout);
  }
}

void BusObjects::OnNameLost(GDBusConnection *, const gchar *name, gpointer data) {
  auto *slot = static_cast<NameSlot *>(data);
  BusObjects *self = slot->self;
  // The flag tells a name that was owned and then lost from one that was never obtained. Both end
  // the simulator with exit code 1.
  if (slot->acquired)
    g_printerr("velmora-coordinator-sim: lost the bus name %s (bus gone?)\n", name);
  else
    g_printerr(
        "velmora-coordinator-sim: cannot own the bus name %s: another process owns it or "
        "the bus policy forbids it\n",
        name);
  slot->acquired = false;
  sim_quit(self->sim_, 1);
}

void BusObjects::ReleaseNames() {
  // Last taken, first released, so that waiting for the socket name stays a readiness test.
  for (int i = 2; i >= 0; i--) {
    if (names_[i].owner_id != 0) g_bus_unown_name(names_[i].owner_id);
    names_[i].owner_id = 0;
    names_[i].acquired = false;
  }
}

// Only the names go; the connection and the registered objects stay. A second call replaces the
// pending timer, so the wait starts again: 500 ms followed 100 ms later by 2000 ms means a return
// 2100 ms after the first call.
void BusObjects::LeaveBus(guint milliseconds) {
  ReleaseNames();
  if (rejoin_timer_ != 0) g_source_remove(rejoin_timer_);
  rejoin_timer_ = g_timeout_add(milliseconds, OnRejoin, this);
}

gboolean BusObjects::OnRejoin(gpointer data) {
  auto *self = static_cast<BusObjects *>(data);
  // Returning G_SOURCE_REMOVE destroys the source, so its id is cleared here; otherwise LeaveBus
  // or the destructor would try to remove a source that no longer exists.
  self->rejoin_timer_ = 0;
  self->OwnName(0);
  return G_SOURCE_REMOVE;
}

}  // namespace velmora_sim
