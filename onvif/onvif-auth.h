/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Accounts and the two ways a request proves its account: a WS-Security UsernameToken with
// PasswordDigest, and HTTP Digest (RFC 7616, MD5, qop "auth"). Both refuse replays and stale
// proofs, and compare secrets in constant time.
#ifndef VELMORA_ONVIF_AUTH_H
#define VELMORA_ONVIF_AUTH_H

#include <glib.h>

#include <map>
#include <string>
#include <unordered_map>

#include "onvif-request.h"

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
};

bool ConstantTimeEqual(const std::string &a, const std::string &b);

// Nonces already accepted, each kept until it could no longer pass the freshness check. An
// entry is a 64-bit seeded hash of the key and its expiry (about 40 bytes), so a busy client
// costs little: a false "replayed" needs a hash collision between two random nonces.
class NonceCache {
 public:
  explicit NonceCache(gsize capacity);
  // Records key until expires_us (monotonic). False when key is already there or the cache is
  // full of live entries.
  bool Insert(const std::string &key, gint64 expires_us, gint64 now_us);
  gsize size() const { return entries_.size(); }

 private:
  void Prune(gint64 now_us);
  guint64 Hash(const std::string &key) const;
  gsize capacity_;
  gsize next_prune_;
  guint64 seed_;
  std::unordered_map<guint64, gint64> entries_;
};

enum class AuthResult { kOk, kMissing, kBad, kStale, kReplayed };

// WS-Security UsernameToken: Base64(SHA-1(nonce + created + password)) with Created within
// window_s of now (the wall clock, UTC) and a nonce not seen in that window.
class WsSecurity {
 public:
  explicit WsSecurity(gint64 window_s) : window_s_(window_s), seen_(1000000) {}
  AuthResult Check(const Accounts &accounts, const UsernameToken &token, gint64 now_wall_us,
                   gint64 now_mono_us, Level *level);
  gint64 window_s() const { return window_s_; }

 private:
  gint64 window_s_;
  NonceCache seen_;
};

// HTTP Digest with server nonces that carry their time and an HMAC under a key of this
// process, so a nonce is checked without state; the highest nc seen per nonce is kept so a
// replayed Authorization header is refused.
class HttpDigest {
 public:
  HttpDigest(const char *realm, gint64 lifetime_s);
  // The WWW-Authenticate value; stale when the client's nonce had expired.
  std::string Challenge(bool stale, gint64 now_mono_us) const;
  // header: the Authorization value; method and path from the request line. On success the
  // account's name goes to *user when user is not null.
  AuthResult Check(const Accounts &accounts, const char *header, const char *method,
                   const std::string &path, gint64 now_mono_us, Level *level,
                   std::string *user = nullptr);

 private:
  std::string MakeNonce(gint64 issued_us) const;
  bool NonceValid(const std::string &nonce, gint64 now_mono_us, bool *expired) const;
  std::string realm_;
  gint64 lifetime_s_;
  guint8 key_[32];
  std::map<std::string, std::pair<guint64, gint64>> counts_;  // nonce -> (nc, expires)
};

}  // namespace onvif

#endif
