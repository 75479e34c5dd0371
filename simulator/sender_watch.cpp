// SPDX-License-Identifier: LGPL-2.1-or-later
// Stops continuous motion whose sender left the bus.
#include "sender_watch.h"

#include <set>
#include <vector>

#include "coordinator.h"

namespace velmora_sim {

namespace {

constexpr const char *kBusName = "org.freedesktop.DBus";
constexpr const char *kBusPath = "/org/freedesktop/DBus";
// The bus is local; a check that takes longer than this counts the name as present (its
// subscription still catches the departure).
constexpr int kCheckTimeoutMs = 5000;

}  // namespace

SenderWatch::~SenderWatch() {
  for (const auto &entry : subscriptions_)
    g_dbus_connection_signal_unsubscribe(sim_->connection, entry.second);
}

void SenderWatch::Sync() {
  if (sim_->connection == nullptr) return;
  std::set<std::string> used;
  for (const auto &channel : sim_->channels)
    for (const ContinuousMotion &motion : channel->continuous)
      if (motion.active && !motion.sender.empty()) used.insert(motion.sender);
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    if (used.count(it->first) != 0) {
      ++it;
      continue;
    }
    g_dbus_connection_signal_unsubscribe(sim_->connection, it->second);
    it = subscriptions_.erase(it);
  }
  std::vector<std::string> gone;
  for (const std::string &name : used) {
    if (subscriptions_.count(name) != 0) continue;
    // Subscribe first, then ask: a departure after the subscription reaches the bus is
    // signalled, one before it shows in the answer, so none is missed.
    subscriptions_[name] = g_dbus_connection_signal_subscribe(
        sim_->connection, kBusName, kBusName, "NameOwnerChanged", kBusPath, name.c_str(),
        G_DBUS_SIGNAL_FLAGS_NONE, OnOwnerChanged, this, nullptr);
    if (!HasOwner(name)) gone.push_back(name);
  }
  for (const std::string &name : gone) Left(name);
}

bool SenderWatch::HasOwner(const std::string &name) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_sync(sim_->connection, kBusName, kBusPath, kBusName, "GetNameOwner",
                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"),
                                  G_DBUS_CALL_FLAGS_NONE, kCheckTimeoutMs, nullptr, &error);
  if (reply != nullptr) return true;
  g_autofree gchar *remote = g_dbus_error_get_remote_error(error);
  return g_strcmp0(remote, "org.freedesktop.DBus.Error.NameHasNoOwner") != 0;
}

void SenderWatch::OnOwnerChanged(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                 const gchar *, GVariant *parameters, gpointer data) {
  auto *self = static_cast<SenderWatch *>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  // A unique name is never handed to another connection: it only ever loses its owner.
  if (new_owner[0] != '\0' || self->subscriptions_.count(name) == 0) return;
  self->Left(name);
}

void SenderWatch::Left(const std::string &name) {
  if (sim_->options.verbose)
    g_printerr("velmora-coordinator-sim: %s left the bus; stopping its continuous motion\n",
               name.c_str());
  coordinator_stop_sender(sim_, name);
  Sync();
}

}  // namespace velmora_sim
