/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The web panel's API and files over real HTTP against the simulator: what each endpoint
// refuses (credentials, level, CSRF token, origin, bodies, ranges, paths), the moves and
// presets it makes, the WebSocket's handshake and frames, and the dead man of continuous
// moves.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "onvif_test_support.h"
#include "panel_test_support.h"
#include "private_bus.h"
#include "simulator_fixture.h"

namespace {

// Initialising this constant makes the call before main, and so before gtest runs a suite.
const bool kBus = RegisterPrivateBus();

const char kOp[] = "operator";
const char kOpPass[] = "op-secret";
const char kViewer[] = "viewer";
const char kViewerPass[] = "view-secret";
// Written into the service's configuration by SetUpTestSuite and expected back from the API. The
// renewal loop in ContinuousMoveStopsWhenNotRenewed spells 400 out in its JSON, so change the two
// together.
constexpr int kMoveTimeoutMs = 400;

// The tests share one simulator and one daemon, while SetUp gives each a client of its own and
// sends the simulator a Reset. There are two accounts, an Operator who may move the heads and a
// User who may only look. What a test leaves in the daemon itself is still there for the next one.
class Panel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new SimulatorWorld("velmora-panel-test-XXXXXX");
    // Two channels with eight presets each: the tests rely on channel 3 being unknown, preset
    // number 9 being out of range and max_presets reading 8.
    ASSERT_TRUE(world_->StartSimulator(2, 8, FastHeadArgs()));
    std::string accounts = world_->dir_.Sub("accounts.conf");
    std::string config = world_->dir_.Sub("onvif.conf");
    std::string text = "[Service]\nPanelMoveTimeoutMs=" + std::to_string(kMoveTimeoutMs) + "\n";
    ASSERT_TRUE(g_file_set_contents(config.c_str(), text.c_str(), -1, nullptr));
    // adduser gets the password as a line on standard input, hence the newline added to it.
    ASSERT_EQ(RunDaemonCommand({"adduser", "--accounts", accounts, "--level", "Operator", kOp},
                               std::string(kOpPass) + "\n"),
              0);
    ASSERT_EQ(RunDaemonCommand({"adduser", "--accounts", accounts, "--level", "User", kViewer},
                               std::string(kViewerPass) + "\n"),
              0);
    daemon_ = new DaemonProcess();
    ASSERT_TRUE(daemon_->Start(
        {"--config", config, "--accounts", accounts, "--panel-dir", VELMORA_PANEL_SOURCE_DIR}));
  }
  static void TearDownTestSuite() {
    // The daemon goes first, while the simulator it talks to is still up, and the world last,
    // because the configuration and accounts files lie in its directory.
    EXPECT_TRUE(daemon_->Stop()) << "velmora-onvif did not exit cleanly";
    delete daemon_;
    world_->simulator_.Stop();
    delete world_;
  }
  void SetUp() override {
    client_ = std::make_unique<PanelClient>(daemon_->base());
    SimControl("Reset", nullptr);
  }
  // Checked after each test, so that a crash is reported by the test that caused it and not by the
  // next one to use the daemon.
  void TearDown() override { EXPECT_TRUE(daemon_->alive()) << "the daemon died"; }

  // Posts as the operator. PanelClient::Post brings the CSRF token itself, whereas Send adds no
  // token, which is why the refusal tests spell out their headers with Send.
  HttpAnswer Post(const std::string &path, const std::string &body = "{}") {
    return client_->Post(path, body, kOp, kOpPass);
  }
  HttpAnswer Get(const std::string &path) { return client_->Get(path, kOp, kOpPass); }
  // Polls every 10 ms. The limit counts the sleeps alone, so the time of the queries comes on top.
  // It returns true at once for a head that has not started yet, so after a move request it is
  // normally preceded by WaitMoving.
  static bool WaitStill(int channel, int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 10) {
      if (!SimPosition(channel).moving) return true;
      g_usleep(10000);
    }
    return false;
  }
  // Looks every 5 ms, so a move that starts and ends between two looks is missed. Callers with
  // short moves therefore ignore the result or accept the target position instead.
  static bool WaitMoving(int channel, int ms = 2000) {
    for (int waited = 0; waited < ms; waited += 5) {
      if (SimPosition(channel).moving) return true;
      g_usleep(5000);
    }
    return false;
  }

  static SimulatorWorld *world_;
  static DaemonProcess *daemon_;
  std::unique_ptr<PanelClient> client_;
};

SimulatorWorld *Panel::world_ = nullptr;
DaemonProcess *Panel::daemon_ = nullptr;

// ---- Credentials, level, token, origin -----------------------------------------------------

TEST_F(Panel, EveryRouteNeedsAValidDigestLogin) {
  for (const char *path : {"/panel/", "/panel/app.js", "/api/session", "/api/status",
                           "/api/channels/1/presets", "/api/events"}) {
    // The fields are method, path, body, content type, user, password and extra headers. An empty
    // user sends the request without credentials.
    HttpAnswer none = client_->Send({"GET", path, "", "", "", "", {}});
    EXPECT_EQ(none.status, 401u) << path;
    // rfind with position 0 matches at the start alone, so this is a prefix test; the rest of the
    // challenge varies.
    EXPECT_EQ(none.header("www-authenticate").rfind("Digest ", 0), 0u) << path;
    HttpAnswer wrong = client_->Send({"GET", path, "", "", kOp, "not-the-password", {}});
    EXPECT_EQ(wrong.status, 401u) << path;
  }
  // This request lacks the CSRF token too, yet the answer is 401 and not 403: the login is checked
  // before the token.
  HttpAnswer post = client_->Send({"POST", "/api/stop", "{}", "application/json", "", "", {}});
  EXPECT_EQ(post.status, 401u);
}

TEST_F(Panel, SessionTokenIsBoundToTheAccount) {
  HttpAnswer op = Get("/api/session");
  ASSERT_EQ(op.status, 200u) << op.body;
  EXPECT_EQ(JsonStringOf(op.body, "level"), "Operator");
  EXPECT_EQ(JsonNumberOf(op.body, "move_timeout_ms"), kMoveTimeoutMs);
  EXPECT_EQ(op.header("cache-control"), "no-store");
  std::string op_token = JsonStringOf(op.body, "csrf_token");
  std::string viewer_token = client_->Token(kViewer, kViewerPass);
  // The truncated case below cuts the token to 63 characters and so depends on this length.
  EXPECT_EQ(op_token.size(), 64u);
  EXPECT_NE(op_token, viewer_token);
  // Another request for the token must not replace the first, or a second open page would make the
  // first one's token invalid.
  EXPECT_EQ(client_->Token(kOp, kOpPass), op_token) << "stable for the account";

  // A state-changing call without this account's token, or from another site's page, is
  // refused whatever its credentials.
  struct Case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> headers;
    guint status;
    // Null for the accepted rows, where no error code is compared.
    const char *error;
  } cases[] = {
      {"no token", {{"Origin", client_->origin()}}, 403, "csrf"},
      {"wrong token", {{"X-CSRF-Token", std::string(64, 'a')}}, 403, "csrf"},
      {"another account's token", {{"X-CSRF-Token", viewer_token}}, 403, "csrf"},
      {"truncated token", {{"X-CSRF-Token", op_token.substr(0, 63)}}, 403, "csrf"},
      {"cross-origin",
       {{"X-CSRF-Token", op_token}, {"Origin", "http://evil.example"}},
       403,
       "cross_origin"},
      {"another port",
       {{"X-CSRF-Token", op_token}, {"Origin", "http://127.0.0.1:1"}},
       403,
       "cross_origin"},
      {"same origin", {{"X-CSRF-Token", op_token}, {"Origin", client_->origin()}}, 200, nullptr},
      {"no origin (not a browser)", {{"X-CSRF-Token", op_token}}, 200, nullptr},
  };
  for (const Case &c : cases) {
    // The credentials are valid in each row, so the token and the Origin alone decide. A valid
    // token with no Origin passes, but an Origin that is present must match the service's down to
    // the port. A correct Origin does not make up for a missing token.
    HttpAnswer a = client_->Send(
        {"POST", "/api/channels/1/stop", "{}", "application/json", kOp, kOpPass, c.headers});
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (c.error) {
      EXPECT_EQ(JsonStringOf(a.body, "error"), c.error) << c.what;
    }
  }
  // Reads from another site's page are refused too.
  HttpAnswer read = client_->Send(
      {"GET", "/api/status", "", "", kOp, kOpPass, {{"Origin", "http://evil.example"}}});
  // The request is a GET and carries no token; the foreign Origin is what gets it refused, as the
  // same read without an Origin is answered with 200.
  EXPECT_EQ(read.status, 403u);
}

TEST_F(Panel, UserLevelSeesButCannotMove) {
  EXPECT_EQ(client_->Get("/api/status", kViewer, kViewerPass).status, 200u);
  EXPECT_EQ(client_->Get("/api/channels", kViewer, kViewerPass).status, 200u);
  EXPECT_EQ(client_->Get("/api/channels/1/presets", kViewer, kViewerPass).status, 200u);
  // All the paths get the same body, even stop, which does not take a pan field. The answer is
  // still 403 and not 400, so the level is checked before the body is looked at.
  for (const char *path : {"/api/channels/1/continuous", "/api/channels/1/absolute",
                           "/api/channels/1/stop", "/api/stop", "/api/channels/1/home",
                           "/api/channels/1/presets/remove", "/api/channels/1/tour"}) {
    HttpAnswer a = client_->Post(path, R"({"pan":0.5})", kViewer, kViewerPass);
    EXPECT_EQ(a.status, 403u) << path;
    EXPECT_EQ(JsonStringOf(a.body, "error"), "not_authorised") << path;
    // The message has to name the level that is needed, not just say no.
    EXPECT_NE(JsonStringOf(a.body, "message").find("Operator"), std::string::npos) << a.body;
  }
  // The refused continuous and absolute calls must not have reached the head.
  EXPECT_FALSE(SimPosition(1).moving);
}

// ---- Bodies, ranges, paths, methods --------------------------------------------------------

TEST_F(Panel, RefusesBadInputWithItsReason) {
  // A well-formed JSON number of 5000 digits. It has to be refused for its size, with 413, and not
  // for its value.
  std::string big = "{\"pan\":" + std::string(5000, '1') + "}";
  // Rows differ from a valid request in one respect, so the error code shows which check caught
  // it. 1e400 is beyond a double and is not_finite, while 181 is finite but out_of_range. A speed
  // without an axis is missing_field, and so is a preset given by both name and number. Channel 3
  // is a proper number that does not exist, hence unknown_channel, while 01 is no second spelling
  // of channel 1 and matches no route.
  struct Case {
    const char *path;
    std::string body;
    guint status;
    const char *error;
  } cases[] = {
      {"/api/channels/1/absolute", "{\"pan\":", 400, "bad_json"},
      {"/api/channels/1/absolute", "[1,2]", 400, "bad_json"},
      {"/api/channels/1/absolute", R"({"pan":10,"yaw":3})", 400, "unknown_field"},
      {"/api/channels/1/absolute", R"({"pan":"10"})", 400, "bad_type"},
      {"/api/channels/1/absolute", R"({"pan":null})", 400, "bad_type"},
      {"/api/channels/1/absolute", R"({"pan":181})", 400, "out_of_range"},
      {"/api/channels/1/absolute", R"({"tilt":-90.5})", 400, "out_of_range"},
      {"/api/channels/1/absolute", R"({"zoom":0.5})", 400, "out_of_range"},
      {"/api/channels/1/absolute", R"({"pan":1e400})", 400, "not_finite"},
      {"/api/channels/1/absolute", R"({"pan":-1e400})", 400, "not_finite"},
      {"/api/channels/1/absolute", R"({"speed":50})", 400, "missing_field"},
      {"/api/channels/1/absolute", R"({"pan":1,"speed":0})", 400, "out_of_range"},
      {"/api/channels/1/absolute", R"({"pan":1,"speed":50.5})", 400, "bad_type"},
      {"/api/channels/1/relative", R"({"pan":361})", 400, "out_of_range"},
      {"/api/channels/1/continuous", R"({"pan":1.5})", 400, "out_of_range"},
      {"/api/channels/1/continuous", R"({"pan":0.5,"timeout_ms":5000})", 400, "out_of_range"},
      {"/api/channels/1/continuous", R"({"pan":0.5,"timeout_ms":50})", 400, "out_of_range"},
      {"/api/channels/1/stop", R"({"now":true})", 400, "unknown_field"},
      {"/api/channels/1/presets/goto", R"({"name":"nowhere"})", 404, "unknown_preset"},
      {"/api/channels/1/presets/goto", R"({"number":0})", 400, "out_of_range"},
      {"/api/channels/1/presets/goto", R"({"number":9})", 400, "out_of_range"},
      {"/api/channels/1/presets/goto", R"({"name":"a","number":1})", 400, "missing_field"},
      {"/api/channels/1/presets", R"({"name":""})", 400, "out_of_range"},
      {"/api/channels/1/presets", "{\"name\":\"" + std::string(65, 'x') + "\"}", 400,
       "out_of_range"},
      {"/api/channels/1/presets/remove", R"({"name":"nowhere"})", 404, "unknown_preset"},
      {"/api/channels/1/tour", R"({"presets":[]})", 400, "out_of_range"},
      {"/api/channels/1/tour", R"({"presets":[1]})", 400, "bad_type"},
      {"/api/channels/1/tour", R"({"dwell_ms":10})", 400, "missing_field"},
      {"/api/channels/1/tour", R"({"presets":["nowhere"]})", 404, "unknown_preset"},
      {"/api/channels/3/stop", "{}", 404, "unknown_channel"},
      {"/api/channels/01/stop", "{}", 404, "not_found"},
      {"/api/channels/1/spin", "{}", 404, "not_found"},
      {"/api/reboot", "{}", 404, "not_found"},
      {"/api/channels/1/absolute", big, 413, "too_large"},
  };
  for (const Case &c : cases) {
    // Sent with the operator's login and token, so the refusal can come from nothing but the path
    // or the body.
    HttpAnswer a = Post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body.substr(0, 80) << ": " << a.body;
    EXPECT_EQ(JsonStringOf(a.body, "error"), c.error) << c.path << " " << c.body.substr(0, 80);
    EXPECT_FALSE(JsonStringOf(a.body, "message").empty()) << a.body;
  }
  // A body of another type is not JSON to this API.
  HttpAnswer text = client_->Send({"POST",
                                   "/api/channels/1/stop",
                                   "{}",
                                   "text/plain",
                                   kOp,
                                   kOpPass,
                                   {{"X-CSRF-Token", client_->Token(kOp, kOpPass)}}});
  // The token was sent by hand because Send does not add it; without it the answer would be 403
  // and the content type would go untested.
  EXPECT_EQ(text.status, 415u) << text.body;
  // The wrong method names the right ones.
  HttpAnswer get = Get("/api/stop");
  EXPECT_EQ(get.status, 405u);
  EXPECT_EQ(get.header("allow"), "POST");
  EXPECT_EQ(Get("/api/channels/1/presets").status, 200u);
  HttpAnswer put =
      client_->Send({"PUT", "/api/channels/1/presets", "{}", "application/json", kOp, kOpPass, {}});
  // No token was sent with this PUT, and the answer is 405 and not 403: the method is checked
  // before the token.
  EXPECT_EQ(put.status, 405u);
  EXPECT_EQ(put.header("allow"), "GET, POST");
  EXPECT_FALSE(SimPosition(1).moving) << "nothing refused moved the head";
}

TEST_F(Panel, ServesOnlyItsOwnFilesWithTheirHeaders) {
  HttpAnswer index = Get("/panel/");
  ASSERT_EQ(index.status, 200u);
  EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");
  // A prefix test, as further directives follow; the next check looks for one of them anywhere in
  // the value.
  EXPECT_EQ(index.header("content-security-policy").rfind("default-src 'self'", 0), 0u);
  EXPECT_NE(index.header("content-security-policy").find("frame-ancestors 'none'"),
            std::string::npos);
  EXPECT_EQ(index.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(index.header("x-frame-options"), "DENY");
  // no-cache lets the browser keep the page but makes it ask again before using it, unlike the
  // no-store of the session answer, which forbids keeping it.
  EXPECT_EQ(index.header("cache-control"), "no-cache");
  EXPECT_EQ(Get("/panel/app.js").header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Get("/panel/panel.css").header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(Get("/panel").status, 200u) << "redirected to /panel/";

  // Names that would leave the folder, reach below it or name what is not served.
  for (const char *raw :
       {"/panel/../onvif/onvif-main.cpp", "/panel/%2e%2e/CMakeLists.txt",
        "/panel/..%2fCMakeLists.txt", "/panel/sub/index.html", "/panel/.index.html",
        "/panel/INDEX.HTML", "/panel/index.html%00.js", "/panel/index", "/panel//etc/passwd"}) {
    // The raw request puts the path on the wire exactly as written, dot segments and escapes
    // included. Connection: close makes the server end the exchange, so RawExchange need not wait
    // for its timeout.
    std::string request =
        std::string("GET ") + raw + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string answer = RawExchange(daemon_->port(), request);
    // If no answer came, the status line is empty and matches none of the three codes, so silence
    // fails the check.
    std::string status_line = answer.substr(0, answer.find("\r\n"));
    // Without credentials every one is 401 first; the name check is tested with them below.
    EXPECT_TRUE(status_line.find(" 401 ") != std::string::npos ||
                status_line.find(" 400 ") != std::string::npos ||
                status_line.find(" 404 ") != std::string::npos)
        << raw << ": " << status_line;
  }
  for (const char *path : {"/panel/%2e%2e/CMakeLists.txt", "/panel/..%2fCMakeLists.txt",
                           "/panel/sub/index.html", "/panel/.index.html", "/panel/INDEX.HTML",
                           "/panel/index.html%00.js", "/panel/index", "/panel/README"}) {
    // The login is valid here, so it is the name check that answers. %2e and %2f are an escaped
    // dot and slash, and %00 an escaped zero byte that could cut the name short in C string
    // functions.
    HttpAnswer a = Get(path);
    EXPECT_TRUE(a.status == 404u || a.status == 400u) << path << ": " << a.status;
    // The status alone would not show whether a file's contents were sent along with the error.
    EXPECT_EQ(a.body.find("<html"), std::string::npos) << path;
  }
  HttpAnswer post = client_->Send({"POST", "/panel/", "x", "text/plain", kOp, kOpPass, {}});
  EXPECT_EQ(post.status, 405u);
}

// ---- What the API does --------------------------------------------------------------------

TEST_F(Panel, MovesPresetsAndTourReachTheHead) {
  HttpAnswer channels = Get("/api/channels");
  ASSERT_EQ(channels.status, 200u);
  EXPECT_NE(channels.body.find("\"pan_max\":180"), std::string::npos) << channels.body;
  EXPECT_NE(channels.body.find("\"max_presets\":8"), std::string::npos) << channels.body;

  ASSERT_EQ(Post("/api/channels/1/absolute", R"({"pan":40,"tilt":-10,"zoom":2})").status, 200u);
  // The simulated head is fast, so the move may be over before the first look. Having arrived at
  // pan 40 counts as proof that it ran.
  ASSERT_TRUE(WaitMoving(1) || std::fabs(SimPosition(1).pan - 40) < 0.01);
  ASSERT_TRUE(WaitStill(1));
  SimHead at = SimPosition(1);
  EXPECT_NEAR(at.pan, 40, 0.01);
  EXPECT_NEAR(at.tilt, -10, 0.01);
  EXPECT_NEAR(at.zoom, 2, 0.01);
  // Relative to the 40 reached above: 40 - 15 = 25. The presets saved next store this position.
  ASSERT_EQ(Post("/api/channels/1/relative", R"({"pan":-15,"speed":100})").status, 200u);
  // The result is ignored because a short move can slip between two looks. The wait is still
  // needed: without it WaitStill could see the head before it starts and return too early.
  WaitMoving(1, 500);
  ASSERT_TRUE(WaitStill(1));
  EXPECT_NEAR(SimPosition(1).pan, 25, 0.01);

  HttpAnswer saved = Post("/api/channels/1/presets", R"({"name":"door"})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  // Saved by number without a name, it is listed under the name "Preset 3", which the tour below
  // uses.
  ASSERT_EQ(Post("/api/channels/1/presets", R"({"number":3})").status, 200u);
  HttpAnswer list = Get("/api/channels/1/presets");
  EXPECT_NE(list.body.find("\"name\":\"door\""), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\"name\":\"Preset 3\""), std::string::npos) << list.body;

  ASSERT_EQ(Post("/api/channels/1/home").status, 200u);
  WaitMoving(1, 500);
  ASSERT_TRUE(WaitStill(1));
  EXPECT_NEAR(SimPosition(1).pan, 0, 0.01);
  ASSERT_EQ(Post("/api/channels/1/presets/goto", R"({"name":"door","speed":100})").status, 200u);
  WaitMoving(1, 500);
  ASSERT_TRUE(WaitStill(1));
  EXPECT_NEAR(SimPosition(1).pan, 25, 0.01);
  // The status names the preset the head arrived at.
  std::string status;
  // The arrival may show in the status a little after the head itself is still, so this asks up to
  // 100 times with 20 ms between.
  for (int i = 0; i < 100; i++) {
    status = Get("/api/status").body;
    if (status.find("\"preset\":\"door\"") != std::string::npos) break;
    g_usleep(20000);
  }
  EXPECT_NE(status.find("\"preset\":\"door\""), std::string::npos) << status;

  // A tour runs until stopped; a stop ends it and leaves the head still.
  ASSERT_EQ(Post("/api/channels/1/home").status, 200u);
  ASSERT_TRUE(WaitStill(1));
  // Both presets were saved at pan 25 and the head is at home at pan 0, so the motion that
  // WaitMoving has to catch is the trip out to them. With loop set and no dwell, the tour does not
  // end by itself.
  HttpAnswer tour =
      Post("/api/channels/1/tour", R"({"presets":["door","Preset 3"],"dwell_ms":0,"loop":true})");
  ASSERT_EQ(tour.status, 200u) << tour.body;
  EXPECT_NE(Get("/api/status").body.find("\"touring\":true"), std::string::npos);
  ASSERT_TRUE(WaitMoving(1));
  ASSERT_EQ(Post("/api/channels/1/stop").status, 200u);
  ASSERT_TRUE(WaitStill(1, 1000));
  EXPECT_NE(Get("/api/status").body.find("\"touring\":false"), std::string::npos);
  // A head that is still right after the stop could just be between two legs of the tour, so look
  // again a little later.
  g_usleep(300000);
  EXPECT_FALSE(SimPosition(1).moving) << "the tour went on after the stop";

  ASSERT_EQ(Post("/api/channels/1/presets/remove", R"({"name":"door"})").status, 200u);
  // The search includes the quotes, so it looks for the exact name and not for a longer one that
  // contains it.
  EXPECT_EQ(Get("/api/channels/1/presets").body.find("\"door\""), std::string::npos);
}

TEST_F(Panel, CoordinatorRefusalsAndAbsenceAreSaidInWords) {
  // Makes the simulator fail MovePTZ with this D-Bus error. The panel must turn it into 409 with
  // its own wording and still pass on the text of the error.
  SimControl("FailNext", g_variant_new("(suss)", "MovePTZ", 1u, "com.example.Error.Jammed",
                                       "pan motor jammed"));
  HttpAnswer refused = Post("/api/channels/1/absolute", R"({"pan":10})");
  EXPECT_EQ(refused.status, 409u) << refused.body;
  EXPECT_EQ(JsonStringOf(refused.body, "error"), "refused");
  EXPECT_NE(JsonStringOf(refused.body, "message").find("Refused by the Coordinator"),
            std::string::npos)
      << refused.body;
  EXPECT_NE(refused.body.find("pan motor jammed"), std::string::npos) << refused.body;

  SimControl("LeaveBus", g_variant_new("(u)", 1500u));
  HttpAnswer gone;
  // Leaving the bus does not take effect at once for the daemon, so requests are repeated until
  // one reports 503. A different status before that is not a failure.
  for (int i = 0; i < 100; i++) {
    gone = Post("/api/channels/1/absolute", R"({"pan":10})");
    if (gone.status == 503u) break;
    g_usleep(10000);
  }
  EXPECT_EQ(gone.status, 503u) << gone.body;
  EXPECT_EQ(JsonStringOf(gone.body, "error"), "not_running");
  EXPECT_NE(JsonStringOf(gone.body, "message").find("The Coordinator is not running"),
            std::string::npos);
  // Back on the bus, moves go through again.
  bool back = false;
  // A stop serves as the probe because it moves nothing, whichever attempt gets through. Up to 300
  // tries with 20 ms between allow about 6 s for the return.
  for (int i = 0; i < 300 && !back; i++) {
    back = Post("/api/channels/1/stop").status == 200u;
    if (!back) g_usleep(20000);
  }
  EXPECT_TRUE(back);
}

// ---- The dead man ----------------------------------------------------------------------------

TEST_F(Panel, ContinuousMoveStopsWhenNotRenewed) {
  // Without timeout_ms in the body the configured bound applies, and the answer reports which
  // bound was used.
  HttpAnswer a = Post("/api/channels/1/continuous", R"({"pan":0.3})");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(JsonNumberOf(a.body, "timeout_ms"), kMoveTimeoutMs) << "the configured default";
  // Taken after the answer arrived, so the bound may already have been running for a moment; the
  // lower limit below is 50 ms short for that reason.
  gint64 sent = g_get_monotonic_time();
  ASSERT_TRUE(WaitMoving(1));
  // Read once the head is already moving, so a larger pan at the end shows that it really
  // travelled on and did not stop at its first step.
  double start = SimPosition(1).pan;
  // The Coordinator ends the bound move itself; the generous margin is for loaded machines.
  ASSERT_TRUE(WaitStill(1, kMoveTimeoutMs + 2000));
  gint64 stopped_ms = (g_get_monotonic_time() - sent) / 1000;
  EXPECT_GE(stopped_ms, kMoveTimeoutMs - 50);
  EXPECT_GT(SimPosition(1).pan, start);

  // Renewed before the bound runs out, the head keeps moving past it.
  gint64 until = g_get_monotonic_time() + 3 * kMoveTimeoutMs * 1000;
  while (g_get_monotonic_time() < until) {
    ASSERT_EQ(Post("/api/channels/1/continuous", R"({"tilt":0.2,"timeout_ms":400})").status, 200u);
    g_usleep(120000);
    EXPECT_TRUE(SimPosition(1).moving);
  }
  // And a stop ends it at once, on the stop path.
  SimControl("ClearCalls", nullptr);
  ASSERT_EQ(Post("/api/channels/1/stop").status, 200u);
  EXPECT_TRUE(WaitStill(1, 300));
  // About 280 ms of the last renewal's bound may be left after its 120 ms sleep, so the bound too
  // could end the move within the 300 ms. The recorded call is what shows that the stop itself
  // went out.
  std::vector<std::string> calls = SimCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "MovePTZ(stop)") << "the last call: " << calls.back();
}

// ---- The WebSocket ---------------------------------------------------------------------------

TEST_F(Panel, EventsHandshakeNeedsLoginAndSameOrigin) {
  std::string own = client_->origin();
  struct Case {
    const char *what;
    // A null origin leaves the header out. That is refused here, although a POST without Origin
    // passes when it has a token: browser scripts cannot add headers of their own to a WebSocket
    // handshake, so the Origin has to be there to be checked.
    const char *user, *password, *origin;
    guint status;
  } cases[] = {
      {"no credentials", "", "", own.c_str(), 401},
      {"wrong password", kOp, "wrong", own.c_str(), 401},
      {"no origin", kOp, kOpPass, nullptr, 403},
      {"cross-origin", kOp, kOpPass, "http://evil.example", 403},
  };
  for (const Case &c : cases) {
    EventsSocket events;
    // Reset for each case, so a status left over from the previous one cannot satisfy the check.
    guint status = 0;
    EXPECT_FALSE(events.Open(daemon_->base(), c.user, c.password, c.origin, &status)) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
  }
}

TEST_F(Panel, EventsPushStatusWhileMovingAndMotionEvents) {
  // Opened as the viewer, since watching needs just the User level; the move below is made by the
  // operator.
  EventsSocket events;
  guint status = 0;
  ASSERT_TRUE(
      events.Open(daemon_->base(), kViewer, kViewerPass, client_->origin().c_str(), &status))
      << status;
  events.Pump(200);
  ASSERT_FALSE(events.frames().empty()) << "the first status comes at once";
  // Frames up to here belong to the time before the move, so the counting starts from this index.
  size_t before = events.frames().size();
  gint64 sent = g_get_monotonic_time();
  ASSERT_EQ(Post("/api/channels/2/continuous", R"({"pan":0.2,"timeout_ms":1000})").status, 200u);
  events.Pump(1000);
  int moving_frames = 0, started = 0, stopped = 0;
  for (size_t i = before; i < events.frames().size(); i++) {
    const auto &f = events.frames()[i];
    // Channel 1 may be reported on the same socket; its frames must not count for the move on
    // channel 2.
    if (f.text.find("\"channel\":2") == std::string::npos) continue;
    // Counting stops 0.9 s after the move was accepted, ahead of its 1000 ms bound, so frames
    // around the stop do not matter: 0.9 s at 20 Hz is the 18 frames named below.
    if (f.text.find("\"type\":\"status\"") != std::string::npos &&
        f.text.find("\"moving\":true") != std::string::npos && f.at_us < sent + 900000)
      moving_frames++;
    if (f.text.find("\"event\":\"started\"") != std::string::npos) started++;
    if (f.text.find("\"event\":\"stopped\"") != std::string::npos) stopped++;
  }
  // At 20 Hz a second of motion gives about 18 frames; 8 leaves room for a loaded machine
  // (the rate itself is measured by the browser test).
  EXPECT_GE(moving_frames, 8);
  // Exactly one, however many status frames the move produces: started marks the beginning of a
  // move and is not repeated with them.
  EXPECT_EQ(started, 1);
  // The 1000 ms bound runs out about when the first pump ends, so the stopped event may still be
  // on its way.
  events.Pump(800);
  // Starts again from the same index, so a stop already counted in the first pass is counted
  // twice. The check therefore asks for at least one and not for an exact number.
  for (size_t i = before; i < events.frames().size(); i++) {
    if (events.frames()[i].text.find("\"event\":\"stopped\"") != std::string::npos &&
        events.frames()[i].text.find("\"channel\":2") != std::string::npos)
      stopped++;
  }
  EXPECT_GE(stopped, 1) << "the bound ended the move and the event said so";
}

}  // namespace
