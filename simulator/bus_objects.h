/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The simulator's objects on the bus: one Coordinator and one Socket object per channel, the
// user groups object and the control object, all on one connection; and the three bus names.
#ifndef VELMORA_SIM_BUS_OBJECTS_H
#define VELMORA_SIM_BUS_OBJECTS_H

#include <gio/gio.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "simulator.h"

namespace velmora_sim {

class BusObjects {
 public:
  explicit BusObjects(Simulator *sim);
  // Unregisters the objects, releases the names and drops delayed replies.
  ~BusObjects();
  BusObjects(const BusObjects &) = delete;
  BusObjects &operator=(const BusObjects &) = delete;

  // Registers every object on sim->connection; the control object only with --test-control.
  bool Register(GError **error);
  // Takes the Coordinator name, then the user groups name, then the socket name, one after
  // the other; prints the ready line the first time all three are owned. A name that cannot
  // be owned ends the simulator with exit code 1. on_first_name runs once, when the
  // Coordinator name is first owned and before the other two are asked for, so that a
  // second simulator on the same bus touches nothing; when it returns false the simulator
  // ends with exit code 1.
  void OwnNames(std::function<bool()> on_first_name);
  // Releases the three names and takes them back after milliseconds.
  void LeaveBus(guint milliseconds);
  // Emits "PtzAction" (isddd) from the channel's Coordinator object.
  void EmitPtzAction(int channel, const char *action, const HeadPosition &where);

 private:
  enum class Kind { kCoordinator, kUserGroups, kSocket, kControl };
  struct Target {
    BusObjects *self;
    Kind kind;
    int channel;
  };
  struct NameSlot {
    BusObjects *self;
    int index;
    guint owner_id;
    bool acquired;
  };
  // A call whose reply waits for a delay.
  // A call whose reply waits for a delay; holds a reference to parameters.
  struct Delayed {
    ~Delayed() { g_variant_unref(parameters); }
    BusObjects *self;
    Target *target;
    std::string path;
    std::string interface;
    std::string method;
    GVariant *parameters;
    GDBusMethodInvocation *invocation;
    bool fail;
    std::string error_name;
    std::string error_message;
    guint source;
  };

  static void OnMethodCall(GDBusConnection *connection, const gchar *sender,
                           const gchar *object_path, const gchar *interface_name,
                           const gchar *method_name, GVariant *parameters,
                           GDBusMethodInvocation *invocation, gpointer user_data);
  static gboolean OnDelayElapsed(gpointer data);
  static void OnNameAcquired(GDBusConnection *connection, const gchar *name, gpointer data);
  static void OnNameLost(GDBusConnection *connection, const gchar *name, gpointer data);
  static gboolean OnRejoin(gpointer data);

  void Serve(Target *target, const gchar *interface_name, const gchar *method_name,
             GVariant *parameters, GDBusMethodInvocation *invocation);
  void ServeProperties(Channel *channel, const gchar *method_name, GVariant *parameters,
                       GDBusMethodInvocation *invocation);
  void ServeGetSocket(int channel, GDBusMethodInvocation *invocation);
  void OwnName(int index);
  void ReleaseNames();

  Simulator *sim_;
  GDBusNodeInfo *node_ = nullptr;
  std::vector<std::unique_ptr<Target>> targets_;
  std::vector<guint> registrations_;
  NameSlot names_[3];
  bool announced_ = false;
  std::function<bool()> on_first_name_;
  guint rejoin_timer_ = 0;
  std::list<std::unique_ptr<Delayed>> delayed_;
};

}  // namespace velmora_sim

#endif
