// SPDX-License-Identifier: LGPL-2.1-or-later
// Run by socket_account_test under another account: a synchronous and an asynchronous queue
// command on channel 1. Exit status 0 when both were answered; otherwise it says which failed.
#include <glib.h>
#include <velmora.h>

#include <atomic>
#include <cstdio>

int main() {
  velmora_init();
  gint r1 = 0, r2 = 0, r3 = 0;
  g_autoptr(GError) error = nullptr;
  if (!velmora_queue(1, 1, "account", 1, 0, &r1, &r2, &r3, nullptr, nullptr, &error)) {
    fprintf(stderr, "sync queue failed: %s\n", error != nullptr ? error->message : "no error");
    return 1;
  }
  static std::atomic<int> answered{0};  // 1: a payload, -1: an error payload
  auto done = [](gpointer, const guint8 *, gint32 length) { answered = length >= 0 ? 1 : -1; };
  if (!velmora_queue(0, 1, "account", 2, 0, nullptr, nullptr, nullptr, done, nullptr, &error)) {
    fprintf(stderr, "async queue failed: %s\n", error != nullptr ? error->message : "no error");
    return 2;
  }
  for (int i = 0; i < 1000 && answered == 0; i++) g_usleep(10000);
  velmora_cleanup();
  if (answered != 1) {
    fprintf(stderr, "async queue got %s\n", answered == 0 ? "no answer" : "an error payload");
    return 3;
  }
  return 0;
}
