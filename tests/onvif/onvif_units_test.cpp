/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The pieces of velmora-onvif that need no camera: the space mapping, xs:duration, the nonce
// cache, HTTP Digest's counts, and the accounts file's safety checks.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "onvif-auth.h"
#include "onvif-request.h"
#include "onvif-spaces.h"

namespace {

using namespace onvif;

TEST(OnvifSpaces, GenericValuesCoverTheLimits) {
  Limits l;
  l.pan_min = -170, l.pan_max = 170, l.tilt_min = -30, l.tilt_max = 90, l.zoom_min = 1,
  l.zoom_max = 30;
  // Generic pan and tilt run from -1 to 1 and generic zoom from 0 to 1, both mapped linearly onto
  // the limits. Tilt -30..90 has its middle at 30, so generic 0.5 gives 30 + 0.5 * 60 = 60; zoom
  // 0.25 gives 1 + 0.25 * 29 = 8.25.
  const struct {
    double generic, pan, tilt, zoom_generic, zoom;
  } cases[] = {
      {-1, -170, -30, 0, 1}, {0, 0, 30, 0.5, 15.5}, {1, 170, 90, 1, 30}, {0.5, 85, 60, 0.25, 8.25}};
  for (const auto &c : cases) {
    EXPECT_DOUBLE_EQ(PanFromGeneric(l, c.generic), c.pan);
    EXPECT_DOUBLE_EQ(TiltFromGeneric(l, c.generic), c.tilt);
    EXPECT_DOUBLE_EQ(ZoomFromGeneric(l, c.zoom_generic), c.zoom);
    // The way back gets a small tolerance, since rounding need not return the exact input.
    EXPECT_NEAR(PanToGeneric(l, c.pan), c.generic, 1e-12);
    EXPECT_NEAR(TiltToGeneric(l, c.tilt), c.generic, 1e-12);
    EXPECT_NEAR(ZoomToGeneric(l, c.zoom), c.zoom_generic, 1e-12);
  }
  // Outside the limits (a head moved by others) reads as the nearest end; a range of one
  // value reads as its middle.
  EXPECT_DOUBLE_EQ(PanToGeneric(l, 200), 1);
  Limits fixed;
  // With both ends at 1 the span is 0, so a plain (value - min) / span would be 0 / 0.
  fixed.zoom_min = fixed.zoom_max = 1;
  EXPECT_DOUBLE_EQ(ZoomToGeneric(fixed, 1), 0.5);
  // A step scales with the span and ignores where the range starts. Pan's generic range is 2 wide,
  // so a step of 1 is half of 340, which is 170; zoom's is 1 wide, so -1 is the whole span of 29
  // backwards.
  EXPECT_DOUBLE_EQ(PanStepFromGeneric(l, 1), 170);
  EXPECT_DOUBLE_EQ(ZoomStepFromGeneric(l, -1), -29);
  EXPECT_TRUE(DegreesAllowed(l));
  // pan_max is the one limit changed since the call above, so the different answer comes from it
  // alone.
  l.pan_max = 350;
  EXPECT_FALSE(DegreesAllowed(l));
  // A generic speed of 0 is lifted to 1 percent instead of becoming 0; the other two values are
  // plain multiples of 100.
  EXPECT_EQ(SpeedPercentFromGeneric(0), 1);
  EXPECT_EQ(SpeedPercentFromGeneric(0.5), 50);
  EXPECT_EQ(SpeedPercentFromGeneric(1), 100);
}

TEST(OnvifRequest, Durations) {
  // Days and time add up: P1DT1S is 86400000 + 1000 ms. PT0.0005S is half a millisecond and comes
  // out as 1, not 0. The refused rows want a unit after each number, something after a T, the
  // units in falling order without repeats, a fraction on the seconds alone, and no years, signs
  // or exponents.
  const struct {
    const char *text;
    bool ok;
    guint64 ms;
  } cases[] = {
      {"PT5S", true, 5000},
      {"PT0.5S", true, 500},
      {"PT1M30S", true, 90000},
      {"PT1H", true, 3600000},
      {"P1DT1S", true, 86401000},
      {"PT0.0005S", true, 1},
      {"P1D", true, 86400000},
      {"PT", false, 0},
      {"P", false, 0},
      {"5S", false, 0},
      {"PT5", false, 0},
      {"PT1.5M", false, 0},
      {"PT1S1M", false, 0},
      {"PT1S1S", false, 0},
      {"P1Y", false, 0},
      {"PT-1S", false, 0},
      {"PTS", false, 0},
      {"P1DT", false, 0},
      {"PT1e3S", false, 0},
      {"", false, 0},
  };
  for (const auto &c : cases) {
    guint64 ms = 0;
    EXPECT_EQ(ParseDuration(c.text, &ms), c.ok) << c.text;
    // After a refusal the output value is left unchecked, so no rule is set here for what
    // ParseDuration leaves in it.
    if (c.ok) {
      EXPECT_EQ(ms, c.ms) << c.text;
    }
  }
}

TEST(OnvifRequest, FindsTheOperationAndToken) {
  // The prefixes are arbitrary, and there is white space before the operation and around Created,
  // so the parser has to go by namespace and local name and skip or trim blank text.
  const std::string xml =
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header>"
      "<w:Security xmlns:w=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-"
      "secext-1.0.xsd\"><w:UsernameToken><w:Username>u</w:Username><w:Password Type=\"t\">p"
      "</w:Password><w:Nonce>bg==</w:Nonce><c:Created "
      "xmlns:c=\"http://docs.oasis-open.org/wss/2004/"
      "01/oasis-200401-wss-wssecurity-utility-1.0.xsd\"> 2024-01-01T00:00:00Z </c:Created>"
      "</w:UsernameToken></w:Security></s:Header><s:Body>\n <p:Stop "
      "xmlns:p=\"http://www.onvif.org/ver20/ptz/wsdl\"/>\n</s:Body></s:Envelope>";
  Request request;
  Fault fault = MakeFault(FaultKind::kWellFormed);
  ASSERT_TRUE(ParseRequest(xml.data(), xml.size(), &request, &fault)) << fault.reason;
  // The action is the local name of the Body's child element, without its prefix, and ns is the
  // namespace that the prefix stands for.
  EXPECT_EQ(request.action, "Stop");
  EXPECT_EQ(request.ns, "http://www.onvif.org/ver20/ptz/wsdl");
  ASSERT_TRUE(request.token.has_value());
  EXPECT_EQ(request.token->username, "u");
  EXPECT_EQ(request.token->password_type, "t");
  EXPECT_EQ(request.token->created, "2024-01-01T00:00:00Z");
  // The same names in another namespace are not a token.
  std::string foreign = xml;
  // Overwrites the five letters of "oasis" at the start of the file name in the Security
  // namespace, keeping the length. The namespace of Created is left as it was, so the result
  // depends on the Security element alone.
  foreign.replace(foreign.find("oasis-200401-wss-wssecurity-secext"), 5, "xxxxx");
  Request other;
  // A header without a recognised token is still a well-formed request: parsing succeeds and the
  // token is just absent.
  ASSERT_TRUE(ParseRequest(foreign.data(), foreign.size(), &other, &fault));
  EXPECT_FALSE(other.token.has_value());
}

TEST(OnvifAuth, NonceCacheRefusesRepeatsUntilTheyExpire) {
  // Insert takes the key, the time it expires and the current time. "a" expires at 100, so it is a
  // repeat at 50 but free again at exactly 100.
  NonceCache cache(1);
  EXPECT_EQ(cache.Insert("a", 100, 0), NonceCache::Result::kNew);
  EXPECT_EQ(cache.Insert("a", 100, 50), NonceCache::Result::kReplayed);
  EXPECT_EQ(cache.Insert("a", 200, 100), NonceCache::Result::kNew);  // expired, then new again
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
}

TEST(OnvifAuth, FullNonceCacheRefusesNewNoncesAndForgetsNoLiveOne) {
  NonceCache cache(1);
  std::vector<std::string> kept;
  NonceCache::Result result = NonceCache::Result::kNew;
  // The loop tries one key more than capacity(), so kFull has to turn up at the last try at the
  // latest; filling up earlier is accepted too.
  for (gsize i = 0; i <= cache.capacity() && result == NonceCache::Result::kNew; i++) {
    std::string key = "nonce-" + std::to_string(i);
    result = cache.Insert(key, 1000, 0);
    if (result == NonceCache::Result::kNew) kept.push_back(key);
  }
  ASSERT_EQ(result, NonceCache::Result::kFull);
  EXPECT_LE(kept.size(), cache.capacity());
  // At 500 the keys, which expire at 1000, are still live. A full cache must keep recognising
  // them, because a forgotten nonce could be used twice.
  for (const std::string &key : kept)
    EXPECT_EQ(cache.Insert(key, 2000, 500), NonceCache::Result::kReplayed) << key;
  // Expired slots are taken again.
  EXPECT_EQ(cache.Insert("later", 3000, 1000), NonceCache::Result::kNew);
  // The repeat above offered an expiry of 2000, yet the key is free at 1000: a refused insert does
  // not prolong the life of the entry.
  EXPECT_EQ(cache.Insert(kept.front(), 3000, 1000), NonceCache::Result::kNew);
}

TEST(OnvifAuth, NonceCacheHoldsTheLiveNoncesItIsMadeFor) {
  const gsize kLive = 20000;
  NonceCache cache(kLive);
  gsize refused = 0;
  // The keys share one expiry and the clock stands at 0, so no slot can be freed on the way and
  // the cache must really hold 20000 entries.
  for (gsize i = 0; i < kLive; i++)
    refused += cache.Insert("n" + std::to_string(i), 1000, 0) != NonceCache::Result::kNew;
  EXPECT_EQ(refused, 0u);
}

std::string Md5(const std::string &text) {
  g_autofree char *hex = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.data(), text.size());
  return hex;
}

// Concurrent requests on one nonce reach the server in any order: each count is taken once,
// within a window below the highest seen.
TEST(OnvifAuth, HttpDigestTakesEachCountOnceInAnyOrder) {
  g_autofree char *dir = g_dir_make_tmp("velmora-onvif-units-XXXXXX", nullptr);
  std::string path = std::string(dir) + "/accounts.conf";
  ASSERT_TRUE(Accounts::Add(path, "op", Level::kOperator, "pw", nullptr));
  Accounts accounts;
  ASSERT_TRUE(accounts.Refresh(path, nullptr));
  HttpDigest digest("velmora-onvif", 300);
  // The challenge and the checks use the same instant, so the nonce does not age and the results
  // depend on the counts alone.
  const gint64 now = 10 * G_USEC_PER_SEC;
  std::string challenge = digest.Challenge(false, now);
  // The 7 skips nonce=" including its quote; the value then runs to the next quote.
  size_t at = challenge.find("nonce=\"") + 7;
  std::string nonce = challenge.substr(at, challenge.find('"', at) - at);
  // Answers the challenge as a client would. The count is written as eight hex digits, so 70
  // becomes 00000046, and the same text has to go into both the hash and the header or the
  // response would not match.
  auto check = [&](guint64 nc) {
    g_autofree char *count = g_strdup_printf("%08" G_GINT64_MODIFIER "x", nc);
    std::string ha1 = Md5("op:velmora-onvif:pw"), ha2 = Md5("POST:/onvif/ptz_service");
    std::string response = Md5(ha1 + ":" + nonce + ":" + count + ":c:auth:" + ha2);
    std::string header = "Digest username=\"op\", realm=\"velmora-onvif\", nonce=\"" + nonce +
                         "\", uri=\"/onvif/ptz_service\", qop=auth, nc=" + count +
                         ", cnonce=\"c\", response=\"" + response + "\"";
    Level level = Level::kAnonymous;
    return digest.Check(accounts, header.c_str(), "POST", "/onvif/ptz_service", now, &level);
  };
  // The window is 64 counts wide. Once 70 is taken it covers 7 to 70, so 7 is still accepted while
  // 6 is refused though it was not used before. Taking 500 moves the window to 437..500: 70 now
  // lies below it, and 499 is fresh.
  const struct {
    guint64 nc;
    AuthResult expected;
  } steps[] = {
      {1, AuthResult::kOk},        {3, AuthResult::kOk},       {2, AuthResult::kOk},
      {2, AuthResult::kReplayed},  {3, AuthResult::kReplayed}, {1, AuthResult::kReplayed},
      {70, AuthResult::kOk},       {7, AuthResult::kOk},       {6, AuthResult::kReplayed},
      {7, AuthResult::kReplayed},  {69, AuthResult::kOk},      {500, AuthResult::kOk},
      {70, AuthResult::kReplayed}, {499, AuthResult::kOk},     {500, AuthResult::kReplayed},
  };
  for (const auto &step : steps) EXPECT_EQ(check(step.nc), step.expected) << "nc " << step.nc;
  g_unlink(path.c_str());
  g_rmdir(dir);
}

TEST(OnvifAuth, AccountsFileMustBePrivate) {
  g_autofree char *dir = g_dir_make_tmp("velmora-onvif-units-XXXXXX", nullptr);
  std::string path = std::string(dir) + "/accounts.conf";
  Accounts accounts;
  // No file exists yet, and that is not an error: Refresh succeeds with an empty set of accounts.
  ASSERT_TRUE(accounts.Refresh(path, nullptr));
  EXPECT_TRUE(accounts.empty());
  // The password holds characters that often have a meaning in configuration files, and a trailing
  // space; it must come back unchanged.
  ASSERT_TRUE(Accounts::Add(path, "op", Level::kOperator, "pw=with;odd#chars ", nullptr));
  ASSERT_TRUE(accounts.Refresh(path, nullptr));
  ASSERT_NE(accounts.Find("op"), nullptr);
  EXPECT_EQ(accounts.Find("op")->password, "pw=with;odd#chars ");
  EXPECT_EQ(accounts.Find("op")->level, Level::kOperator);
  // Mode 0640 adds read access for the group, which is enough for the file to be refused.
  ASSERT_EQ(g_chmod(path.c_str(), 0640), 0);
  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(accounts.Refresh(path, &error));
  EXPECT_NE(strstr(error->message, "chmod 600"), nullptr) << error->message;
  // The account loaded before is dropped as well, so a refused file does not leave the old logins
  // in force.
  EXPECT_TRUE(accounts.empty());
  // The file has to go first, as g_rmdir removes only an empty directory.
  g_unlink(path.c_str());
  g_rmdir(dir);
}

}  // namespace
