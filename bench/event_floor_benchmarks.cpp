// SPDX-License-Identifier: LGPL-2.1-or-later
// velmora_event_bench: velmora_subscribe_event_ptz_moving and velmora_unsubscribe_event
// against the GDBus calls they wrap, in the same process on the same bus connection.
//
// The raw side is g_dbus_connection_signal_subscribe with the library's arguments (sender,
// interface, member, a channel's object path, a record freed with g_free) and
// g_dbus_connection_signal_unsubscribe, on another channel than the library's, so that each
// side has match rules of its own. Both channels have a library proxy. At N subscriptions
// (1, 100, 1,000) a round subscribes N, then ends the N in the order they were made; a
// block is enough rounds for 1,000 calls of each kind, library and raw in turn, the side
// that goes first alternating from block to block. The figure is the median of the
// per-block ratios (library time / raw time) for each kind of call. The main context runs
// between rounds (outside the timed region) so that GDBus frees the ended subscriptions'
// records.
//
// Needs a bus configured as the system bus (DBUS_SYSTEM_BUS_ADDRESS) and a configuration of
// at least two channels (VELMORA_FRAMEWORK_CONF); it owns the Coordinator's name on a
// connection of its own. scripts/bench provides both.
//
//   velmora_event_bench [--blocks=N] [--markdown] [--profile=lib|raw --n=N --rounds=R]
#include <gio/gio.h>
#include <velmora.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velmora_common/wire.h"

namespace {

constexpr int kLibraryChannel = 1;
constexpr int kRawChannel = 2;
constexpr int kCallsPerBlock = 1000;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void OnLibraryEvent(GVariant *, gpointer) {}
void OnRawSignal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                 GVariant *, gpointer) {}

// What the library hands GDBus per subscription: a small record that GDBus frees.
struct RawRecord {
  void *callback, *user_data;
  int channel;
  guint id;
};

GDBusConnection *system_bus = nullptr;
char raw_path[64];

void Drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// One round at n subscriptions: subscribe n, then end them. Adds the time of each kind of
// call to *subscribe_ns and *unsubscribe_ns; FALSE when a call failed.
bool Round(bool library, int n, std::vector<guint> *ids, double *subscribe_ns,
           double *unsubscribe_ns) {
  ids->resize(static_cast<size_t>(n));
  std::int64_t start = NowNs();
  for (int i = 0; i < n; i++) {
    if (library) {
      (*ids)[i] =
          velmora_subscribe_event_ptz_moving(kLibraryChannel, OnLibraryEvent, nullptr, nullptr);
    } else {
      auto *record = g_new0(RawRecord, 1);
      (*ids)[i] = g_dbus_connection_signal_subscribe(
          system_bus, VELMORA_BUS_COORDINATOR_NAME, VELMORA_BUS_COORDINATOR_INTERFACE,
          VELMORA_SIGNAL_PTZ_ACTION, raw_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnRawSignal,
          record, g_free);
      if ((*ids)[i] != 0) record->id = (*ids)[i];
    }
    if ((*ids)[i] == 0) return false;
  }
  std::int64_t middle = NowNs();
  bool ok = true;
  for (int i = 0; i < n; i++) {
    if (library)
      ok = velmora_unsubscribe_event((*ids)[i], nullptr) && ok;
    else
      g_dbus_connection_signal_unsubscribe(system_bus, (*ids)[i]);
  }
  std::int64_t end = NowNs();
  *subscribe_ns += static_cast<double>(middle - start);
  *unsubscribe_ns += static_cast<double>(end - middle);
  Drain();
  return ok;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double subscribe_ratio, unsubscribe_ratio;
  double lib_subscribe_us, raw_subscribe_us, lib_unsubscribe_us, raw_unsubscribe_us;
  double sub_low, sub_high, unsub_low, unsub_high;
};

bool Measure(int n, int blocks, Figures *out) {
  const int rounds = std::max(1, kCallsPerBlock / n);
  std::vector<guint> ids;
  std::vector<double> sub, unsub, ls, rs, lu, ru;
  for (int b = -2; b < blocks; b++) {  // two blocks of warm-up
    double lib_sub = 0, lib_unsub = 0, raw_sub = 0, raw_unsub = 0;
    for (int side = 0; side < 2; side++) {
      const bool library = (side == 0) == (b % 2 == 0);
      for (int r = 0; r < rounds; r++)
        if (!Round(library, n, &ids, library ? &lib_sub : &raw_sub,
                   library ? &lib_unsub : &raw_unsub))
          return false;
    }
    if (b < 0) continue;
    const double calls = static_cast<double>(rounds) * n;
    sub.push_back(lib_sub / raw_sub);
    unsub.push_back(lib_unsub / raw_unsub);
    ls.push_back(lib_sub / calls / 1000);
    rs.push_back(raw_sub / calls / 1000);
    lu.push_back(lib_unsub / calls / 1000);
    ru.push_back(raw_unsub / calls / 1000);
  }
  *out = Figures{Median(sub),
                 Median(unsub),
                 Median(ls),
                 Median(rs),
                 Median(lu),
                 Median(ru),
                 *std::min_element(sub.begin(), sub.end()),
                 *std::max_element(sub.begin(), sub.end()),
                 *std::min_element(unsub.begin(), unsub.end()),
                 *std::max_element(unsub.begin(), unsub.end())};
  return true;
}

// Owns the Coordinator's name on a connection of its own, so that the proxies find an owner.
GDBusConnection *OwnCoordinatorName() {
  const char *address = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  g_autoptr(GError) error = nullptr;
  GDBusConnection *c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (c == nullptr) return nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", VELMORA_BUS_COORDINATOR_NAME, 4u /* DO_NOT_QUEUE */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 result = 0;
  if (reply != nullptr) g_variant_get(reply, "(u)", &result);
  if (result != 1 && result != 4) {  // primary owner, or already the owner
    g_object_unref(c);
    return nullptr;
  }
  return c;
}

}  // namespace

int main(int argc, char **argv) {
  int blocks = 41;
  bool markdown = false;
  std::string profile;
  int profile_n = 1000, profile_rounds = 20;
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--blocks=", 9) == 0) blocks = atoi(argv[i] + 9);
    if (strcmp(argv[i], "--markdown") == 0) markdown = true;
    if (strncmp(argv[i], "--profile=", 10) == 0) profile = argv[i] + 10;
    if (strncmp(argv[i], "--n=", 4) == 0) profile_n = atoi(argv[i] + 4);
    if (strncmp(argv[i], "--rounds=", 9) == 0) profile_rounds = atoi(argv[i] + 9);
  }
  if (g_getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr) {
    fprintf(stderr, "velmora_event_bench: DBUS_SYSTEM_BUS_ADDRESS is not set (scripts/bench)\n");
    return 2;
  }
  g_autoptr(GDBusConnection) owner = OwnCoordinatorName();
  if (owner == nullptr) {
    fprintf(stderr, "velmora_event_bench: cannot own %s\n", VELMORA_BUS_COORDINATOR_NAME);
    return 2;
  }
  system_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  g_snprintf(raw_path, sizeof raw_path, VELMORA_BUS_COORDINATOR_CHANNEL_PATH_FORMAT, kRawChannel);
  if (system_bus == nullptr || !velmora_init()) return 2;
  // Both channels get their library proxy first (it listens to its object's signals too).
  for (int channel : {kLibraryChannel, kRawChannel}) {
    guint id = velmora_subscribe_event_ptz_moving(channel, OnLibraryEvent, nullptr, nullptr);
    if (id == 0 || !velmora_unsubscribe_event(id, nullptr)) {
      fprintf(stderr, "velmora_event_bench: cannot subscribe on channel %d\n", channel);
      return 2;
    }
  }
  Drain();

  int rc = 0;
  if (!profile.empty()) {
    // One side alone, for callgrind, strace or perf.
    std::vector<guint> ids;
    double s = 0, u = 0;
    for (int r = 0; r < profile_rounds; r++)
      if (!Round(profile == "lib", profile_n, &ids, &s, &u)) rc = 1;
    printf("%s, %d subscriptions, %d rounds: subscribe %.2f us, unsubscribe %.2f us per call\n",
           profile.c_str(), profile_n, profile_rounds, s / profile_rounds / profile_n / 1000,
           u / profile_rounds / profile_n / 1000);
  } else {
    constexpr double kTarget = 1.5;
    if (markdown)
      printf(
          "| Call, subscriptions held | library us/call | raw GDBus us/call | per-block ratio: "
          "median (range) | target | verdict |\n|---|---|---|---|---|---|\n");
    for (int n : {1, 100, 1000}) {
      Figures f{};
      if (!Measure(n, blocks, &f)) {
        fprintf(stderr, "velmora_event_bench: a call failed at %d subscriptions\n", n);
        rc = 1;
        break;
      }
      struct {
        const char *call;
        double lib, raw, ratio, low, high;
      } lines[] = {{"velmora_subscribe_event_ptz_moving", f.lib_subscribe_us, f.raw_subscribe_us,
                    f.subscribe_ratio, f.sub_low, f.sub_high},
                   {"velmora_unsubscribe_event", f.lib_unsubscribe_us, f.raw_unsubscribe_us,
                    f.unsubscribe_ratio, f.unsub_low, f.unsub_high}};
      for (const auto &l : lines) {
        const bool met = l.ratio <= kTarget;
        if (!met) rc = 1;
        if (markdown)
          printf("| `%s`, %d | %.2f | %.2f | %.2f (%.2f-%.2f) | <= %.1fx | %s |\n", l.call, n,
                 l.lib, l.raw, l.ratio, l.low, l.high, kTarget, met ? "met" : "missed");
        else
          printf("%-36s n=%-5d lib %8.2f us  raw %8.2f us  ratio %.2f (%.2f-%.2f)  %s\n", l.call, n,
                 l.lib, l.raw, l.ratio, l.low, l.high, met ? "met" : "MISSED");
      }
    }
  }
  velmora_cleanup();
  Drain();
  g_object_unref(system_bus);
  return rc;
}
