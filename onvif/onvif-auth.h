/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Accounts and the two ways a request proves its account: a WS-Security UsernameToken with
// PasswordDigest, and HTTP Digest (RFC 7616, MD5, qop "auth"). Both refuse replays and stale
// proofs, and compare secrets in constant time.
#ifndef VELMORA_ONVIF_AUTH_H
#define VELMORA_ONVIF_AUTH_H

#include <glib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "onvif-request.h"
#include "velmora_common/mutex.h"

namespace onvif {

// ONVIF's user levels, lowest first.
enum class Level { kAnonymous = 0, kUser = 1, kOperator = 2, kAdministrator = 3 };

const char *LevelName(Level level);
bool ParseLevel(const char *text, Level *level);

struct Account {
  Level level = Level::kUser;
  // What both proofs need server-side: PasswordDigest hashes the password itself with the
  // client's nonce, so no one-way derivative of it can check a digest (docs/onvif.md).
  std::string password;
};

// The accounts file: a key file with one group per account, "[user NAME]", holding Level and
// Password. Readable by the service alone: Load refuses a file that the group or others may
// read or write, or that another user owns.
class Accounts {
 public:
  // Loads path when its size or modification time changed since the last load; a missing
  // file is no accounts. False with *error set when the file is unsafe or unreadable (the
  // accounts loaded before stay).
  bool Refresh(const std::string &path, GError **error);
  const Account *Find(const std::string &name) const;
  bool empty() const { return accounts_.empty(); }
  // Changes whenever Refresh changed the accounts.
  guint64 generation() const { return generation_; }

  // velmora-onvif adduser / deluser: rewrite the file atomically, mode 0600.
  static bool Add(const std::string &path, const std::string &name, Level level,
                  const std::string &password, GError **error);
  static bool Remove(const std::string &path, const std::string &name, GError **error);
  // A name both proofs can carry: 1..64 printable ASCII without '"', ':' or '\\'.
  static bool ValidName(const std::string &name);

 private:
  std::map<std::string, Account> accounts_;
  gint64 mtime_ = -1;
  gint64 size_ = -1;
  gint64 ctime_ = -1;
  guint64 generation_ = 0;
};

bool ConstantTimeEqual(const std::string &a, const std::string &b);

// A table of fixed size: slots of a 64-bit key, an expiry and a value, all allocated and
// touched when it is made, so its memory never grows. A key may live in either of two
// buckets of kBucket slots, and the less full one takes it (two thirds full, a table
// has both of a key's buckets full about never); an expired slot is free again. When both of a new
// key's buckets are live it is refused: a live key is never forgotten to make room. Sharded, each
// shard behind its mutex, so any thread may use it.
template <typename Value>
class ExpiringTable {
 public:
  enum class Outcome { kAccepted, kRefused, kFull };
  static constexpr gsize kShards = 16;
  static constexpr gsize kBucket = 16;

  // Room for max_live live keys at a load of two thirds.
  explicit ExpiringTable(gsize max_live) {
    gsize slots = max_live * 3 / 2 + 1;
    buckets_ = std::max<gsize>(2, (slots + kShards * kBucket - 1) / (kShards * kBucket));
    for (Shard &shard : shards_) {
      shard.slots.reset(new Slot[buckets_ * kBucket]);
      // Touched now: the resident memory is the table's whole size from the start.
      volatile Slot *all = shard.slots.get();
      for (gsize i = 0; i < buckets_ * kBucket; i++) all[i].expires_us = 0;
    }
  }
  gsize capacity() const { return buckets_ * kBucket * kShards; }

  // With key's shard locked, calls fn(Value &value, bool found): on key's live slot (found),
  // else on a free one whose value is reset (then key holds it until expires_us, when fn
  // returns true). fn's answer is kAccepted or kRefused; kFull when key has no slot.
  template <typename Fn>
  Outcome Visit(guint64 key, gint64 expires_us, gint64 now_us, Fn fn) {
    // The low bits pick the shard, the high and the middle bits the two buckets in it.
    Shard &shard = shards_[key % kShards];
    gsize first = Reduce(key), second = Reduce(key << 32 | key >> 32);
    if (second == first) second = (first + 1) % buckets_;
    velmora::MutexLocker lock(shard.mutex);
    Slot *free_slot[2] = {nullptr, nullptr};
    gsize n_free[2] = {0, 0};
    const gsize buckets[2] = {first, second};
    for (int b = 0; b < 2; b++) {
      Slot *bucket = &shard.slots[buckets[b] * kBucket];
      for (gsize i = 0; i < kBucket; i++) {
        Slot &slot = bucket[i];
        if (slot.expires_us <= now_us) {
          if (!free_slot[b]) free_slot[b] = &slot;
          n_free[b]++;
        } else if (slot.key == key) {
          return fn(slot.value, true) ? Outcome::kAccepted : Outcome::kRefused;
        }
      }
    }
    Slot *slot = n_free[1] > n_free[0] ? free_slot[1] : free_slot[0];
    if (!slot) return Outcome::kFull;
    slot->value = Value();
    if (!fn(slot->value, false)) return Outcome::kRefused;
    slot->key = key;
    slot->expires_us = expires_us;
    return Outcome::kAccepted;
  }

 private:
  struct Slot {
    guint64 key = 0;
    gint64 expires_us = 0;              // free when not after now
    [[no_unique_address]] Value value;  // an empty Value takes no room
  };
  struct Shard {
    velmora::Mutex mutex;
    std::unique_ptr<Slot[]> slots;
  };
  gsize Reduce(guint64 bits) const {
    return static_cast<gsize>((static_cast<unsigned __int128>(bits) * buckets_) >> 64);
  }
  gsize buckets_ = 0;  // per shard
  Shard shards_[kShards];
};

// Nonces already accepted, each kept until it could no longer pass the freshness check. A
// slot holds a 64-bit seeded hash of the key and its expiry (16 bytes), so a false
// "replayed" needs a hash collision between two random nonces.
class NonceCache {
 public:
  explicit NonceCache(gsize max_live);
  // Records key until expires_us (monotonic). kReplayed when key is already there, kFull
  // when the slots near its place are all live.
  enum class Result { kNew, kReplayed, kFull };
  Result Insert(const std::string &key, gint64 expires_us, gint64 now_us);
  gsize capacity() const { return table_.capacity(); }

 private:
  struct Empty {};
  guint64 Hash(const std::string &key) const;
  guint64 seed_;
  ExpiringTable<Empty> table_;
};

// Hash of key under seed (FNV-1a, then a finaliser that spreads every bit).
guint64 SeededHash(guint64 seed, const std::string &key);

enum class AuthResult { kOk, kMissing, kBad, kStale, kReplayed, kBusy };

// WS-Security UsernameToken: Base64(SHA-1(nonce + created + password)) with Created within
// window_s of now (the wall clock, UTC) and a nonce not seen in that window. The nonces are
// kept in a table of fixed size; kBusy when it has no room. Thread-safe.
class WsSecurity {
 public:
  // New nonces a second the table holds for a whole window, sustained.
  static constexpr gsize kNonceRate = 1000;
  static constexpr gsize kMaxNonces = 1000000;
  // Live nonces the table is made for: a nonce is kept up to two windows and two seconds.
  static gsize MaxLiveNonces(gint64 window_s) {
    return std::min<gsize>(kMaxNonces, kNonceRate * static_cast<gsize>(2 * window_s + 2));
  }
  explicit WsSecurity(gint64 window_s) : window_s_(window_s), seen_(MaxLiveNonces(window_s)) {}
  AuthResult Check(const Accounts &accounts, const UsernameToken &token, gint64 now_wall_us,
                   gint64 now_mono_us, Level *level);
  gint64 window_s() const { return window_s_; }
  gsize nonce_slots() const { return seen_.capacity(); }

 private:
  gint64 window_s_;
  NonceCache seen_;
};

// HTTP Digest with server nonces that carry their time and an HMAC under a key of this
// process, so a nonce is checked without state. The nc values used with each nonce are kept
// (the highest and a bitmap of the kCountWindow below it, in a table of fixed size), so a
// replayed Authorization header is refused while concurrent requests on one nonce may
// arrive in any order. Thread-safe.
class HttpDigest {
 public:
  static constexpr guint64 kCountWindow = 64;
  // Nonces in use at once the table is made for.
  static constexpr gsize kMaxNonces = 16384;
  HttpDigest(const char *realm, gint64 lifetime_s);
  // The WWW-Authenticate value; stale when the client's nonce had expired.
  std::string Challenge(bool stale, gint64 now_mono_us) const;
  // header: the Authorization value; method and path from the request line. On success the
  // account's name goes to *user when user is not null.
  AuthResult Check(const Accounts &accounts, const char *header, const char *method,
                   const std::string &path, gint64 now_mono_us, Level *level,
                   std::string *user = nullptr);

 private:
  struct Counts {
    guint64 highest = 0;
    guint64 seen = 0;  // bit i: highest - i was used
  };
  std::string MakeNonce(gint64 issued_us) const;
  bool NonceValid(const std::string &nonce, gint64 now_mono_us, bool *expired) const;
  std::string realm_;
  gint64 lifetime_s_;
  guint8 key_[32];
  guint64 seed_;
  ExpiringTable<Counts> counts_;
};

}  // namespace onvif

#endif
