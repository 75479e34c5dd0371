/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Watches the bus connections whose commands keep an axis in continuous motion, so that the
// motion stops when its client leaves the bus (exits, crashes, is killed). Main loop thread
// only.
#ifndef VELMORA_SIM_SENDER_WATCH_H
#define VELMORA_SIM_SENDER_WATCH_H

#include <gio/gio.h>

#include <map>
#include <string>

#include "simulator.h"

namespace velmora_sim {

class SenderWatch {
 public:
  explicit SenderWatch(Simulator *sim) : sim_(sim) {}
  // Drops every subscription.
  ~SenderWatch();
  SenderWatch(const SenderWatch &) = delete;
  SenderWatch &operator=(const SenderWatch &) = delete;

  // Brings the subscriptions in line with the senders that the channels' continuous motions
  // name: one NameOwnerChanged subscription per name in use, none for the others. A name
  // seen for the first time is checked once it is subscribed, so that a client that left
  // before its command was served is stopped too.
  void Sync();
  // Unique names watched now (tests and logs).
  gsize watched() const { return subscriptions_.size(); }

 private:
  static void OnOwnerChanged(GDBusConnection *connection, const gchar *sender,
                             const gchar *object_path, const gchar *interface_name,
                             const gchar *signal_name, GVariant *parameters, gpointer data);
  // False only when the bus says that name has no owner.
  bool HasOwner(const std::string &name);
  void Left(const std::string &name);

  Simulator *sim_;
  std::map<std::string, guint> subscriptions_;  // unique name -> subscription id
};

}  // namespace velmora_sim

#endif
