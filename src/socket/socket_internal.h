/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Internal interface of the socket layer, shared by its modules.
#ifndef VELMORA_SOCKET_INTERNAL_H
#define VELMORA_SOCKET_INTERNAL_H

#include <velmora.h>
#include <velmora_common/mutex.h>
#include <velmora_common/ownership.h>
#include <velmora_common/ptz_socket_client.h>
#include <velmora_common/spin_lock.h>
#include <velmora_common/wire.h>

#include "velmora_error.h"

// Message texts of the socket layer.
#define VELMORA_MSG_SOCKET_SEND_FAILED "Failed to send command via socket"
#define VELMORA_MSG_SOCKET_CORRUPT_REPLY "Corrupt response message from socket."
// An asynchronous command refused before anything was sent: the channel has
// VELMORA_SOCKET_MAX_PENDING commands waiting, or a socket the Coordinator does not read
// holds as much as it may.
#define VELMORA_MSG_SOCKET_BUSY "Too many socket commands waiting for a reply on this channel"

// One asynchronous request waiting for its reply; a slot of the pending-reply table.
// A request sent through velmora_interface_socket_async_send carries the handler it was
// handed; one of the layer's own commands carries its callback and user data in the entry
// instead (handler NULL), so that an asynchronous command allocates nothing.
struct PendingReply {
  guint32 sequence = 0;
  ReplyHandler *handler = nullptr;      // may be NULL
  PTZReplyCallback callback = nullptr;  // used when handler is NULL
  gpointer user_data = nullptr;
  bool used = false;
};

// The pending replies by sequence number: the entries themselves in a power-of-two array,
// each at the slot its sequence number names (modulo the size) or, when that is taken, at
// one after it (linear probing in Robin Hood order, no hash function: numbers are issued in
// order, so requests in flight nearly always sit in their own slot). Kept at most half
// full, so a lookup is one step, rarely a few; it grows with the number pending and never
// allocates per request. No destructor: the layer's table lives from load to unload, and
// nothing is torn down at exit under a thread that may still use it.
class PendingReplies {
 public:
  guint size() const { return count_; }
  // FALSE when sequence is listed already.
  bool insert(guint32 sequence, ReplyHandler *handler, PTZReplyCallback callback = nullptr,
              gpointer user_data = nullptr);
  // Unlinks the entry with this sequence number into *taken; FALSE when there is none.
  bool take(guint32 sequence, PendingReply *taken);
  // Hands every entry to take(entry) and empties the table.
  template <typename Take>
  void take_all(Take take) {
    for (gsize i = 0; i < capacity_; i++)
      if (slots_[i].used) take(slots_[i]);
    g_clear_pointer(&slots_, g_free);
    capacity_ = 0;
    count_ = 0;
  }

 private:
  gsize home(guint32 sequence) const { return sequence & (capacity_ - 1); }
  // How far the entry at slot at sits from its home slot.
  gsize distance(gsize at) const;
  // The slot holding sequence, or capacity_ when it is not listed; capacity_ > 0.
  gsize probe(guint32 sequence) const;
  // Puts entry (not listed yet) in its place; there is a free slot.
  void place(PendingReply entry);
  void grow();
  PendingReply *slots_ = nullptr;  // capacity_ slots (g_new0), NULL when 0
  gsize capacity_ = 0;             // 0 or a power of two
  guint count_ = 0;
};

// Writes one of the layer's syslog lines: "function@N text" or "function:N text". The
// numbers N are fixed values, not lines of the source: they are part of the log contract
// (operators' filters and the tests match whole lines), so they stay as they are when the
// code moves, and a new line gets a number of its own. Calling mistakes are not logged
// here: they stay GLib criticals in the log domain they have. A macro, so that the line
// still goes out through syslog() itself.
#define SOCKET_SYSLOG(priority, ...) syslog(priority, __VA_ARGS__)

// The layer's locks: velmora::Mutex handles on the exported GMutex objects clientlock,
// counterlock and cblistlock (velmora.h), defined in socket_state.cpp.
//
// Lock order: none. No path holds two of them at once, and none of them is held across a
// bus round trip, a call into a socket client that may block or join a thread (a send, a
// client's creation or its last unref) or an application callback. Taking a client
// reference (g_object_ref) and reading its connected flag are the only client calls made
// with clientlock_mutex held; the client's own lock is never taken while one of these is held.
//
// clientlock_mutex (clientlock): the per-channel tables, their size and the generation.
extern velmora::Mutex clientlock_mutex;
// counterlock_mutex (counterlock): the request sequence counter.
extern velmora::Mutex counterlock_mutex;
// cblistlock_mutex (cblistlock): the pending-reply table and the accepting flag.
extern velmora::Mutex cblistlock_mutex;

// Every hold is a few dozen instructions, but a sender and a reader thread meet on
// cblistlock once per asynchronous command: the locks are taken spinning first
// (velmora::lock_spinning), and only through a scoped locker, so that no path can leave one
// held. SOCKET_LOCKER(locker, cblistlock) declares `locker`, holding cblistlock until the
// end of its scope; locker.unlock() and locker.lock() release and take it again within it,
// locker.wait(cond) waits on cond. name is clientlock, counterlock or cblistlock.
#define SOCKET_LOCKER(locker, name) velmora::SpinningLocker locker(name##_mutex, &G_LOCK_NAME(name))

// Module state of the socket layer (socket_state.cpp); the locks above guard it.
struct SocketLayerState {
  // Channel count: bound of every channel check. Written by init/clean-up outside any lock,
  // read by the commands without one, hence atomic access (g_atomic_int_*).
  gint channels;
  // Preset count; kept as configured, not used by this layer.
  gint max_presets;
  // Deadline of an asynchronous command's reply, in milliseconds (0: the synchronous
  // timeout), read from the configuration by init; g_atomic_int_* like channels.
  gint reply_timeout_ms;

  // The per-channel tables, indexed by channel - 1, and their allocated slot count
  // (>= channels whenever channels > 0). clientlock guards all of them; the table pointer
  // is also read through g_atomic_pointer_* for the commands' first check.
  PtzSocketClient **clients GUARDED_BY(clientlock_mutex);  // one reference per client
  gint *fds
      GUARDED_BY(clientlock_mutex);  // descriptor numbers as handed out (the clients own them)
  gchar **paths GUARDED_BY(clientlock_mutex);         // owned strings
  gboolean *connecting GUARDED_BY(clientlock_mutex);  // a GetSocket attempt is under way
  // The client each channel's last reconnection replaced, as an identity only (never
  // dereferenced): a command that was still sending on it finds its channel's new client.
  PtzSocketClient **retired GUARDED_BY(clientlock_mutex);
  gint table_size GUARDED_BY(clientlock_mutex);
  // Bumped by every clean-up, so that an attempt that ran outside clientlock across one
  // stores nothing into the tables of a later init. Guarded by clientlock.
  guint generation GUARDED_BY(clientlock_mutex);

  // Request sequence counter, guarded by counterlock. Starts at 0, wraps, never reset.
  guint32 sequence GUARDED_BY(counterlock_mutex);
  // Pending replies, guarded by cblistlock. Emptied by clean-up, which fails each entry.
  PendingReplies pending GUARDED_BY(cblistlock_mutex);
  // FALSE from clean-up to the next init: asynchronous sends are refused, so that no
  // callback runs after clean-up has returned. Guarded by cblistlock.
  gboolean accepting GUARDED_BY(cblistlock_mutex);
};

extern SocketLayerState socket_layer;

extern "C" {

// TRUE when the channel has a socket client on return; connects it on first use (GetSocket,
// then a socket client with on_socket_reply registered). Failures go to syslog only.
gboolean velmora_interface_socket_connect(gint video_channel);

// Reply dispatcher registered with every socket client: hands one reply frame to the
// PendingReply with its sequence number. Always TRUE.
gboolean on_socket_reply(gpointer client, const guint8 *bytes, gint length);

}  // extern "C"

// A byte array of the calling thread, emptied, reused from one command to the next so that
// building a payload or a frame allocates nothing once the thread has sent a few. A nested
// use of the same slot (a callback's command inside another) gets an array of its own.
// Released when the thread ends.
class ScratchArray {
 public:
  enum Slot { kPayload, kFrame, kSlots };
  explicit ScratchArray(Slot slot);
  ~ScratchArray();
  ScratchArray(const ScratchArray &) = delete;
  ScratchArray &operator=(const ScratchArray &) = delete;
  GArray *get() const { return array_; }
  GArray *operator->() const { return array_; }

 private:
  Slot slot_;
  GArray *array_;
  bool owned_;  // not the thread's array: freed by the destructor
};

// Called by the socket clients for an asynchronous request that lost its reply: its
// callback gets the send-failed error payload.
void on_socket_failure(gpointer client, gpointer tag);

// The client slot of a channel already checked against `channels` (NULL: not connected, or
// no table), read without clientlock and without a reference: for tests only.
PtzSocketClient *socket_layer_client(gint video_channel);

// A new reference to a connected client for the channel (already checked against
// `channels`), connecting it first when the slot is empty or its client's connection is
// known to be broken (GetSocket again). NULL when that fails or the layer is not
// initialised.
PtzSocketClient *socket_layer_acquire(gint video_channel);

// After `stale` said it could not send (PTZ_SOCKET_ERR_NOT_CONNECTED): asks GetSocket again
// for the channel `stale` serves and hands back a new reference to its new client. NULL
// when `stale` serves no channel or no new client could be made.
PtzSocketClient *socket_layer_reconnect(PtzSocketClient *stale);

// Wakes every command waiting for another's connection attempt (clean-up).
void socket_layer_wake_connect_waiters(void);

// Fails every pending reply (clean-up): each callback runs once, with the send-failed
// error payload, outside every lock.
void socket_layer_fail_all_pending(void);

// The pending-reply table (socket_pending.cpp).
//
// Lists the handler under a sequence number drawn from the counter that is not pending
// already; FALSE when the layer is cleaned up.
// Without a handler, the entry carries callback and user_data.
gboolean add_pending(ReplyHandler *handler, PTZReplyCallback callback, gpointer user_data,
                     guint32 *sequence);
// velmora_interface_socket_async_send for the layer's own commands: the reply reaches
// callback(user_data, ...) as through a handler holding them, with no handler allocated.
gint socket_async_send_callback(PtzSocketClient *client, gint command, GArray *payload,
                                PTZReplyCallback callback, gpointer user_data, GError **error);
// The next request sequence number (counterlock).
guint32 next_sequence(void);
// Unlinks the entry with this sequence number and hands back a copy of it; FALSE when
// there is none.
gboolean take_pending(guint32 sequence, PendingReply *taken);
// Ends an entry taken out of the table: its callback (the handler's, or the entry's own)
// runs (outside every lock) with the payload, or with an error payload of the library's own
// carrying message; then its handler, if any, is released.
void dispatch_pending(const PendingReply &entry, const guint8 *payload, gint32 length);
void dispatch_pending_error(const PendingReply &entry, const char *message);

// Number of PendingReply entries in the table (for tests).
guint socket_layer_pending_count(void);

// Adds an entry as an asynchronous send would (for the fuzzers); FALSE when the sequence
// number is pending already.
gboolean socket_layer_add_pending(guint32 sequence, ReplyHandler *handler);
// Removes every entry without calling anything, releasing entries and handlers; returns
// how many there were (for the fuzzers).
guint socket_layer_drop_pending(void);

#endif
