/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "onvif-auth.h"

#include <errno.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace onvif {

namespace {

// An account named bob is stored in the group [user bob]; Refresh passes over groups without this
// prefix, so the file may hold other groups too.
const char kGroupPrefix[] = "user ";
// Counts decoded bytes, not the longer Base64 text.
const gsize kMaxNonceBytes = 64;

struct LevelRow {
  Level level;
  const char *name;
};
// LevelName and ParseLevel both read this table, so a level written by Add parses back to the same
// value in Refresh.
const LevelRow kLevels[] = {{Level::kUser, "User"},
                            {Level::kOperator, "Operator"},
                            {Level::kAdministrator, "Administrator"}};

// Run before decoding because g_base64_decode reports no errors and skips characters outside its
// alphabet.
bool IsBase64(const std::string &text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  for (char c : text) {
    if (!g_ascii_isalnum(c) && c != '+' && c != '/' && c != '=') return false;
  }
  return true;
}

// The length is passed on explicitly, since decoded bytes may include zeros that would cut a C
// string short.
std::string Base64Decode(const std::string &text) {
  gsize length = 0;
  g_autofree guchar *bytes = g_base64_decode(text.c_str(), &length);
  return std::string(reinterpret_cast<const char *>(bytes), length);
}

std::string Md5Hex(const std::string &text) {
  g_autofree char *hex = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.data(), text.size());
  return hex;
}

// The file must be ours and closed to everyone else before a password in it is believed.
bool SafeFile(const std::string &path, const GStatBuf &st, GError **error) {
  if (!S_ISREG(st.st_mode)) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "%s is not a regular file", path.c_str());
    return false;
  }
  // The mask 077 covers all group and other bits: mode 0600 leaves 0 and passes, 0640 leaves 040
  // and fails.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_PERM,
                "%s must belong to the service's user and be readable by it alone "
                "(chmod 600 %s); its accounts are not used",
                path.c_str(), path.c_str());
    return false;
  }
  return true;
}

// The caller owns the returned key file. With missing_ok an absent file yields an empty key file,
// but an unreadable or malformed one is still an error, so it can't be overwritten by mistake.
GKeyFile *LoadKeyFile(const std::string &path, bool missing_ok, GError **error) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) local = nullptr;
  // Comments are kept because Add and Remove write the whole file back and would otherwise drop
  // them.
  if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &local)) {
    if (!(missing_ok && g_error_matches(local, G_FILE_ERROR, G_FILE_ERROR_NOENT))) {
      g_propagate_error(error, g_steal_pointer(&local));
      return nullptr;
    }
  }
  return static_cast<GKeyFile *>(g_steal_pointer(&file));
}

bool SaveKeyFile(GKeyFile *file, const std::string &path, GError **error) {
  gsize length = 0;
  g_autofree char *data = g_key_file_to_data(file, &length, error);
  if (!data) return false;
  // Written to a new file of mode 0600 and renamed over the old one.
  return g_file_set_contents_full(path.c_str(), data, static_cast<gssize>(length),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, error);
}

}  // namespace

const char *LevelName(Level level) {
  for (const LevelRow &row : kLevels) {
    if (row.level == level) return row.name;
  }
  return "Anonymous";
}

// Case is ignored, so "operator" matches. On false, *level is left untouched; text must not be
// null.
bool ParseLevel(const char *text, Level *level) {
  for (const LevelRow &row : kLevels) {
    if (g_ascii_strcasecmp(text, row.name) == 0) {
      *level = row.level;
      return true;
    }
  }
  return false;
}

bool ConstantTimeEqual(const std::string &a, const std::string &b) {
  // The lengths of digests are public; their contents are compared without an early exit.
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from ending the loop early once a difference is found; a bit set
  // by one unequal byte stays set to the end.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The limit of 64 is in bytes, and only printable ASCII passes. Brackets would break the key
// file's group header, and a colon would blur the username:realm:password text hashed for HTTP
// Digest. Bytes from 0x80 up fail whether char is signed (below 0x21) or unsigned (above 0x7e).
bool Accounts::ValidName(const std::string &name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (c < 0x21 || c > 0x7e || c == '"' || c == ':' || c == '\\' || c == '[' || c == ']')
      return false;
  }
  return true;
}

// Reloads when the file's times or size differ from those of the last load. A missing file means
// no accounts and is a success. A file refused by SafeFile clears the accounts, while a failed
// stat or parse keeps the previous ones. generation_ moves when the accounts are replaced or a
// non-empty set is cleared.
bool Accounts::Refresh(const std::string &path, GError **error) {
  GStatBuf st;
  if (g_stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      if (!accounts_.empty()) generation_++;
      accounts_.clear();
      // No real file has size -1, so a file that appears later is sure to be loaded.
      mtime_ = size_ = ctime_ = -1;
      return true;
    }
    // Saved first, because the calls below may change errno.
    int saved = errno;
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "%s: %s", path.c_str(),
                g_strerror(saved));
    return false;
  }
  // Whole microseconds: 2 s and 5000999 ns become 2005000.
  gint64 mtime =
      static_cast<gint64>(st.st_mtim.tv_sec) * G_USEC_PER_SEC + st.st_mtim.tv_nsec / 1000;
  gint64 ctime =
      static_cast<gint64>(st.st_ctim.tv_sec) * G_USEC_PER_SEC + st.st_ctim.tv_nsec / 1000;
  // ctime is compared as well because chmod and chown change it but not mtime, so a change of
  // owner or mode brings the file back to SafeFile.
  if (mtime == mtime_ && ctime == ctime_ && static_cast<gint64>(st.st_size) == size_) return true;
  // The stored times aren't updated on this path, so a later call looks at the file again.
  if (!SafeFile(path, st, error)) {
    if (!accounts_.empty()) generation_++;
    accounts_.clear();
    return false;
  }
  g_autoptr(GKeyFile) file = LoadKeyFile(path, false, error);
  // The old accounts and times stay, so the next call tries to load again.
  if (!file) return false;
  // Filled apart from accounts_ and moved over at the end, so a failed load never leaves a
  // half-read set.
  std::map<std::string, Account> loaded;
  gsize n = 0;
  g_auto(GStrv) groups = g_key_file_get_groups(file, &n);
  for (gsize i = 0; i < n; i++) {
    if (!g_str_has_prefix(groups[i], kGroupPrefix)) continue;
    std::string name = groups[i] + strlen(kGroupPrefix);
    g_autofree char *level = g_key_file_get_string(file, groups[i], "Level", nullptr);
    g_autofree char *password = g_key_file_get_string(file, groups[i], "Password", nullptr);
    Account account;
    // A faulty group is skipped with a warning, and the others still load.
    if (!ValidName(name) || !level || !ParseLevel(level, &account.level) || !password ||
        !*password) {
      g_warning("%s: account [%s] skipped: it needs a valid name, Level and Password", path.c_str(),
                groups[i]);
      continue;
    }
    account.password = password;
    loaded[name] = std::move(account);
  }
  accounts_ = std::move(loaded);
  generation_++;
  // These values come from the stat made before reading. If the file changes in between, the next
  // stat differs and it is read again.
  mtime_ = mtime;
  ctime_ = ctime;
  size_ = static_cast<gint64>(st.st_size);
  return true;
}

// The pointer leads into accounts_ and must not be kept across a Refresh, which may replace or
// clear the map.
const Account *Accounts::Find(const std::string &name) const {
  auto it = accounts_.find(name);
  return it == accounts_.end() ? nullptr : &it->second;
}

// Changes the file, not accounts_; the new account counts after the next Refresh. An existing
// account of that name gets the new level and password.
bool Accounts::Add(const std::string &path, const std::string &name, Level level,
                   const std::string &password, GError **error) {
  if (!ValidName(name)) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "'%s' is not a valid account name (1..64 printable characters, no spaces, "
                "quotes, colons, backslashes or brackets)",
                name.c_str());
    return false;
  }
  // Given an explicit length, g_utf8_validate also refuses embedded zero bytes, so the c_str()
  // below passes on the whole password.
  if (password.empty() || !g_utf8_validate(password.data(), password.size(), nullptr)) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "the password must be non-empty UTF-8");
    return false;
  }
  // A missing file is accepted here, so the first account creates it.
  g_autoptr(GKeyFile) file = LoadKeyFile(path, true, error);
  if (!file) return false;
  std::string group = kGroupPrefix + name;
  g_key_file_set_string(file, group.c_str(), "Level", LevelName(level));
  g_key_file_set_string(file, group.c_str(), "Password", password.c_str());
  return SaveKeyFile(file, path, error);
}

// Like Add, this leaves accounts_ alone until the next Refresh. A missing file is an error, as
// there is nothing to remove.
bool Accounts::Remove(const std::string &path, const std::string &name, GError **error) {
  g_autoptr(GKeyFile) file = LoadKeyFile(path, false, error);
  if (!file) return false;
  std::string group = kGroupPrefix + name;
  if (!g_key_file_remove_group(file, group.c_str(), nullptr)) {
    g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND, "no account '%s' in %s",
                name.c_str(), path.c_str());
    return false;
  }
  return SaveKeyFile(file, path, error);
}

// The seed alters the starting value, so the same key lands elsewhere under another seed. Both
// tables are indexed by this hash, not by the key text.
guint64 SeededHash(guint64 seed, const std::string &key) {
  guint64 h = 0xcbf29ce484222325ull ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // The table picks its shard and slot from all of the bits.
  h ^= h >> 30;
  // Multiplying by an odd number and xoring with a right shift can both be undone, so this mixing
  // never makes two different values of h equal.
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  return h ^ (h >> 31);
}

namespace {

// The seed only spreads keys over a table, so the clock stands in if getrandom fails. The
// HttpDigest key has no such fallback.
guint64 RandomSeed() {
  guint64 seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
    seed = static_cast<guint64>(g_get_real_time()) ^ 0x9e3779b97f4a7c15ull;
  return seed;
}

}  // namespace

NonceCache::NonceCache(gsize max_live) : seed_(RandomSeed()), table_(max_live) {}

// Looking up and recording happen in one Visit, and the visitor accepts just when no entry was
// found. The entry's presence is all that is remembered, so Empty needs no data.
NonceCache::Result NonceCache::Insert(const std::string &key, gint64 expires_us, gint64 now_us) {
  auto outcome = table_.Visit(SeededHash(seed_, key), expires_us, now_us,
                              [](Empty &, bool found) { return !found; });
  switch (outcome) {
    case ExpiringTable<Empty>::Outcome::kAccepted:
      return Result::kNew;
    case ExpiringTable<Empty>::Outcome::kRefused:
      return Result::kReplayed;
    case ExpiringTable<Empty>::Outcome::kFull:
      break;
  }
  return Result::kFull;
}

// The digest is checked before the time and the nonce. So a sender without the password gets kBad,
// never learns that a message was stale or replayed, and takes no room in seen_. *level is set
// only on kOk.
AuthResult WsSecurity::Check(const Accounts &accounts, const UsernameToken &token,
                             gint64 now_wall_us, gint64 now_mono_us, Level *level) {
  if (!g_str_has_suffix(token.password_type.c_str(), "#PasswordDigest") ||
      !IsBase64(token.password) || !IsBase64(token.nonce) || token.created.empty())
    return AuthResult::kBad;
  std::string nonce = Base64Decode(token.nonce);
  if (nonce.empty() || nonce.size() > kMaxNonceBytes) return AuthResult::kBad;
  g_autoptr(GTimeZone) utc = g_time_zone_new_utc();
  // UTC applies when Created carries no time zone of its own.
  g_autoptr(GDateTime) created = g_date_time_new_from_iso8601(token.created.c_str(), utc);
  if (!created) return AuthResult::kBad;
  const Account *account = accounts.Find(token.username);
  // An unknown name costs the same digest as a known one.
  std::string material = nonce + token.created + (account ? account->password : std::string());
  guint8 digest[20];
  gsize digest_length = sizeof digest;
  g_autoptr(GChecksum) sha1 = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(sha1, reinterpret_cast<const guchar *>(material.data()),
                    static_cast<gssize>(material.size()));
  g_checksum_get_digest(sha1, digest, &digest_length);
  // A decoded password that isn't 20 bytes long fails on length.
  bool match = ConstantTimeEqual(Base64Decode(token.password),
                                 std::string(reinterpret_cast<char *>(digest), digest_length));
  // An unknown name was hashed with an empty password, which a sender could match, so the account
  // must be tested too.
  if (!account || !match) return AuthResult::kBad;
  // Positive when Created lies in the past. The Unix time drops the fraction, so microseconds are
  // subtracted separately: now 100 s and Created 97.5 s give 2500000.
  gint64 skew_us = now_wall_us - g_date_time_to_unix(created) * G_USEC_PER_SEC -
                   g_date_time_get_microsecond(created);
  if (skew_us > window_s_ * G_USEC_PER_SEC || skew_us < -window_s_ * G_USEC_PER_SEC)
    return AuthResult::kStale;
  // Kept until its Created is a window behind, when the freshness check refuses it anyway.
  gint64 expires_us = now_mono_us - skew_us + window_s_ * G_USEC_PER_SEC + G_USEC_PER_SEC;
  // With a 300 s window, a message 10 s old is kept for 291 s: the 290 s it has left plus one
  // second of margin. Expiry uses the monotonic clock, so setting the wall clock doesn't shorten
  // it. The newline can't occur in a valid name, so two name and nonce pairs never join into the
  // same key.
  switch (seen_.Insert(token.username + '\n' + nonce, expires_us, now_mono_us)) {
    case NonceCache::Result::kNew:
      break;
    case NonceCache::Result::kReplayed:
      return AuthResult::kReplayed;
    // A message that can't be recorded is refused, since a repeat of it would go unnoticed.
    case NonceCache::Result::kFull:
      return AuthResult::kBusy;
  }
  *level = account->level;
  return AuthResult::kOk;
}

HttpDigest::HttpDigest(const char *realm, gint64 lifetime_s)
    : realm_(realm), lifetime_s_(lifetime_s), seed_(RandomSeed()), counts_(kMaxNonces) {
  // g_error ends the program: with a predictable key, clients could make up their own nonces.
  if (getrandom(key_, sizeof key_, 0) != static_cast<ssize_t>(sizeof key_))
    g_error("no random bytes for the HTTP Digest key: %s", g_strerror(errno));
}

// A nonce is the issue time in hex, a dot and the first 32 hex digits of its HMAC; time 255 gives
// "ff." and the digits. The nonce proves its own origin, so issuing one stores nothing.
std::string HttpDigest::MakeNonce(gint64 issued_us) const {
  g_autofree char *stamp = g_strdup_printf("%" G_GINT64_MODIFIER "x", issued_us);
  g_autofree char *mac = g_compute_hmac_for_string(G_CHECKSUM_SHA256, key_, sizeof key_, stamp, -1);
  return std::string(stamp) + "." + std::string(mac, 32);
}

// Returns whether the nonce was made with key_; *expired is set only when it was.
bool HttpDigest::NonceValid(const std::string &nonce, gint64 now_mono_us, bool *expired) const {
  size_t dot = nonce.find('.');
  // A 64-bit time takes at most 16 hex digits.
  if (dot == std::string::npos || dot == 0 || dot > 16) return false;
  std::string stamp = nonce.substr(0, dot);
  char *end = nullptr;
  gint64 issued = static_cast<gint64>(g_ascii_strtoull(stamp.c_str(), &end, 16));
  if (*end != '\0') return false;
  // The nonce is rebuilt and compared whole, so another spelling of the same time, such as "0ff"
  // for "ff", fails too.
  if (!ConstantTimeEqual(MakeNonce(issued), nonce)) return false;
  *expired = issued > now_mono_us || now_mono_us - issued > lifetime_s_ * G_USEC_PER_SEC;
  return true;
}

// stale=true tells the client that its password was right and just the nonce is old, so it can
// retry without asking the user.
std::string HttpDigest::Challenge(bool stale, gint64 now_mono_us) const {
  g_autofree char *value =
      g_strdup_printf("Digest realm=\"%s\", qop=\"auth\", algorithm=MD5, nonce=\"%s\"%s",
                      realm_.c_str(), MakeNonce(now_mono_us).c_str(), stale ? ", stale=true" : "");
  return value;
}

// Results after kBad are reached only once the response has proven the password. level is written
// on kOk alone, and user may be null.
AuthResult HttpDigest::Check(const Accounts &accounts, const char *header, const char *method,
                             const std::string &path, gint64 now_mono_us, Level *level,
                             std::string *user) {
  if (!header) return AuthResult::kMissing;
  if (g_ascii_strncasecmp(header, "Digest ", 7) != 0) return AuthResult::kBad;
  g_autoptr(GHashTable) params = soup_header_parse_param_list(header + 7);
  // A missing parameter reads as an empty string, which the checks below refuse where a value is
  // required.
  auto param = [&](const char *name) -> std::string {
    auto *value = static_cast<const char *>(g_hash_table_lookup(params, name));
    return value ? value : "";
  };
  std::string username = param("username"), nonce = param("nonce"), uri = param("uri"),
              response = param("response"), qop = param("qop"), nc = param("nc"),
              cnonce = param("cnonce"), algorithm = param("algorithm");
  // qop "auth" is required: without nc a captured header could be replayed at will.
  if (param("realm") != realm_ || qop != "auth" || nc.size() != 8 || cnonce.empty() ||
      response.size() != 32 || (!algorithm.empty() && g_ascii_strcasecmp(algorithm.c_str(), "MD5")))
    return AuthResult::kBad;
  // The uri must name this request; a client may send it absolute.
  std::string uri_path = uri;
  // An absolute uri is reduced to path and query. A plain "/a?b=1" has no scheme, so it isn't
  // valid here and is compared as sent.
  if (g_uri_is_valid(uri.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    g_autoptr(GUri) parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
    uri_path = g_uri_get_path(parsed);
    if (g_uri_get_query(parsed)) uri_path += std::string("?") + g_uri_get_query(parsed);
  }
  if (uri_path != path) return AuthResult::kBad;
  char *end = nullptr;
  // nc is hexadecimal: "0000000a" is 10. Eight digits can't overflow, and zero is refused because
  // counting starts at 1.
  guint64 count = g_ascii_strtoull(nc.c_str(), &end, 16);
  if (*end != '\0' || count == 0) return AuthResult::kBad;
  bool expired = false;
  if (!NonceValid(nonce, now_mono_us, &expired)) return AuthResult::kBad;

  const Account *account = accounts.Find(username);
  std::string ha1 =
      Md5Hex(username + ":" + realm_ + ":" + (account ? account->password : std::string()));
  // Hashes uri as the client sent it, not the reduced uri_path, because the client hashed its own
  // text.
  std::string ha2 = Md5Hex(std::string(method) + ":" + uri);
  std::string expected =
      Md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
  // Md5Hex gives lower-case digits, so a response in upper case is lowered first.
  g_autofree char *given = g_ascii_strdown(response.c_str(), -1);
  if (!ConstantTimeEqual(expected, given) || !account) return AuthResult::kBad;
  // Tested before counts_ is touched, so expired nonces take no room there.
  if (expired) return AuthResult::kStale;

  // Each nc once: above the highest seen, or within the window below it and not seen yet.
  auto outcome = counts_.Visit(SeededHash(seed_, nonce),
                               now_mono_us + lifetime_s_ * G_USEC_PER_SEC + G_USEC_PER_SEC,
                               now_mono_us, [count](Counts &c, bool found) {
                                 // Bit n of seen stands for the count highest - n. With highest 5
                                 // and seen 1, count 7 shifts by 2 and gives binary 101: bit 0 is
                                 // 7, bit 2 is 5. A nonce's first request may carry a count above
                                 // 1; it starts with seen = 1.
                                 if (!found || count > c.highest) {
                                   guint64 shift = found ? count - c.highest : kCountWindow;
                                   c.seen = (shift >= kCountWindow ? 0 : c.seen << shift) | 1;
                                   c.highest = count;
                                   return true;
                                 }
                                 guint64 below = c.highest - count;
                                 // Continuing that example, a late 6 has below = 1; the bit is
                                 // clear, so it is accepted and seen becomes 111. A second 6 is
                                 // refused, as is a count too old for the window to tell.
                                 if (below >= kCountWindow || (c.seen >> below & 1)) return false;
                                 c.seen |= guint64{1} << below;
                                 return true;
                               });
  if (outcome == ExpiringTable<Counts>::Outcome::kRefused) return AuthResult::kReplayed;
  // No room for another nonce: the client is asked to start over, on a fresh one.
  if (outcome == ExpiringTable<Counts>::Outcome::kFull) return AuthResult::kStale;
  *level = account->level;
  if (user) *user = username;
  return AuthResult::kOk;
}

}  // namespace onvif
