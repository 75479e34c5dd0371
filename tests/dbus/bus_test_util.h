/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Shared pieces of the bus-layer tests.
#ifndef VELMORA_TESTS_BUS_TEST_UTIL_H
#define VELMORA_TESTS_BUS_TEST_UTIL_H

#include <gtest/gtest.h>
#include <velmora.h>

#include "recording_peer.h"

inline void ExpectVelmoraError(const GError *error, const char *message) {
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, velmora_error_quark());
  EXPECT_EQ(error->code, 127);
  EXPECT_STREQ(error->message, message);
}

// Runs the calling thread's default main context until nothing is pending.
inline void Drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Makes a round trip to peer from the shared system-bus connection, so that every message
// the peer sent before it has reached this process, then dispatches what arrived.
inline void SyncWith(RecordingPeer &peer) {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  GVariant *reply =
      g_dbus_connection_call_sync(bus, peer.unique_name().c_str(), "/", "org.velmora.Test", "Ping",
                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
  Drain();
}

// Iterates the default main context until done() or a bound of 10 s (a hang guard only).
template <typename F>
bool RunUntil(F done) {
  gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return done();
}

#endif
