/* SPDX-License-Identifier: LGPL-2.1-or-later */
// velmora-onvif's own behaviour over real HTTP against the simulator: what it refuses (bad
// XML, DTDs and entities, oversize and chunked bodies, unknown actions and tokens, replayed
// and stale proofs, low account levels, an unsafe or empty accounts file), what its spaces
// map to, and 50 clients at once.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "onvif_test_support.h"
#include "private_bus.h"
#include "simulator_fixture.h"

namespace {

// Sends SOAP requests over HTTP to a running velmora-onvif and judges the status, the fault
// subcodes and where the head ends up. One simulator, one daemon and one accounts file serve the
// whole suite, so the head's position carries over from test to test, and tests that depend on it
// move the head first. Call signs a body afresh and posts it; tests that need a special proof or
// raw bytes use client_.Post or RawExchange directly. ExpectFault checks refusals, while WaitStill
// and Position read the head back through GetStatus.
const bool kBus = RegisterPrivateBus();

const char kOperator[] = "operator";
const char kOperatorPassword[] = "op-secret";
const char kViewer[] = "viewer";
const char kViewerPassword[] = "view-secret";

// args goes in as it is, without escaping, so that tests can plant entities and broken nesting.
// Its unprefixed elements inherit the PTZ namespace from the action; the tt: prefix is not bound
// here and has to come from the envelope.
std::string Ptz(const std::string &action, const std::string &args = std::string()) {
  return "<" + action + " xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\">" + args + "</" + action +
         ">";
}
std::string Device(const std::string &action) {
  return "<" + action + " xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>";
}
const char kProfile1[] = "<ProfileToken>profile_1</ProfileToken>";

class OnvifService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new SimulatorWorld("velmora-onvif-test-XXXXXX");
    // Later expectations follow these numbers: profile_3 gets NoProfile, and GetNodes reports 8 as
    // MaximumNumberOfPresets.
    ASSERT_TRUE(world_->StartSimulator(2, 8, FastHeadArgs()));
    accounts_ = world_->dir_.Sub("accounts.conf");
    config_ = world_->dir_.Sub("onvif.conf");
    ASSERT_TRUE(g_file_set_contents(config_.c_str(),
                                    "[Service]\nDefaultTimeoutMs=3000\nWorkers=4\n", -1, nullptr));
    // The password is handed over as a line of text, apart from the arguments. The two accounts
    // differ in level, which UserLevelReadsButMayNotMove relies on.
    ASSERT_EQ(
        RunDaemonCommand({"adduser", "--accounts", accounts_, "--level", "Operator", kOperator},
                         std::string(kOperatorPassword) + "\n"),
        0);
    ASSERT_EQ(RunDaemonCommand({"adduser", "--accounts", accounts_, "--level", "User", kViewer},
                               std::string(kViewerPassword) + "\n"),
              0);
    daemon_ = new DaemonProcess();
    ASSERT_TRUE(daemon_->Start({"--config", config_, "--accounts", accounts_}));
  }
  static void TearDownTestSuite() {
    // Reverse order of the start: the daemon goes while the simulator it works with is still up,
    // and its exit is checked as well.
    EXPECT_TRUE(daemon_->Stop()) << "velmora-onvif did not exit cleanly";
    delete daemon_;
    daemon_ = nullptr;
    world_->simulator_.Stop();
    delete world_;
    world_ = nullptr;
  }
  // Runs after each test, so a crash is reported at the test that caused it and not at a later
  // one.
  void TearDown() override { EXPECT_TRUE(daemon_->alive()) << "the daemon died"; }

  static std::string Url(const char *service = "ptz_service") {
    return daemon_->base() + "/onvif/" + service;
  }
  // body with a fresh WS-Security token of name.
  SoapAnswer Call(const std::string &body, const char *name = kOperator,
                  const char *password = kOperatorPassword, const char *service = "ptz_service") {
    // The nonce has to be new for each request: a second use is refused with 401 as a replay.
    return client_.Post(
        Url(service), Envelope(body, SecurityHeader(name, password, RandomNonce(), NowCreated())));
  }
  // Compares the whole subcode list in order, outer code first, as in ter:InvalidArgVal then
  // ter:NoProfile; an empty list means that no subcode may appear. The checks are not fatal, so a
  // table loop goes on to its next row, and what tells the rows apart in the output.
  void ExpectFault(const SoapAnswer &answer, guint status, std::vector<std::string> subcodes,
                   const std::string &what) {
    EXPECT_EQ(answer.status, status) << what << "\n" << answer.body;
    EXPECT_EQ(FaultSubcodes(answer.body), subcodes) << what << "\n" << answer.body;
  }
  // Where the head is by the simulator's own status cache, through velmoractl's library.
  struct Head {
    double pan, tilt, zoom;
  };
  // All three values come from one answer and so belong together. They are in the generic spaces,
  // where 45 degrees of pan reads as 0.25. std::stod throws on text that is no number, which ends
  // the test.
  Head Position() {
    SoapAnswer answer = Call(Ptz("GetStatus", kProfile1));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return {std::stod(FirstAttribute(answer.body, "PanTilt", "x")),
            std::stod(FirstAttribute(answer.body, "PanTilt", "y")),
            std::stod(FirstAttribute(answer.body, "Zoom", "x"))};
  }
  // Polls up to 200 times, 25 ms apart, so at least 5 s pass before it gives up. It cannot tell a
  // head that has arrived from one that has not started yet, which is why callers sleep briefly
  // between a move and this call.
  void WaitStill() {
    for (int i = 0; i < 200; i++) {
      SoapAnswer answer = Call(Ptz("GetStatus", kProfile1));
      if (FirstText(answer.body, "MoveStatus").find("MOVING") == std::string::npos) return;
      g_usleep(25000);
    }
    ADD_FAILURE() << "the head kept moving";
  }

  // Static because SetUpTestSuite is, and shared by the whole suite. client_ below is a plain
  // member, so each test gets a new one with its fixture object.
  static SimulatorWorld *world_;
  static DaemonProcess *daemon_;
  static std::string accounts_;
  static std::string config_;
  SoapClient client_;
};

SimulatorWorld *OnvifService::world_ = nullptr;
DaemonProcess *OnvifService::daemon_ = nullptr;
std::string OnvifService::accounts_;
std::string OnvifService::config_;

// ---- What the parser refuses ------------------------------------------------------------

TEST_F(OnvifService, RefusesBadDocumentsWithTheirFault) {
  // 200 opened and 200 closed elements: the nesting is balanced, so its depth is the one thing
  // left to refuse.
  std::string deep;
  for (int i = 0; i < 200; i++) deep += "<a>";
  for (int i = 0; i < 200; i++) deep += "</a>";
  // Each entity from b to i repeats the one before it ten times. That is eight steps, so &i;
  // stands for 10^8 copies of "ha", 200 MB of text from a request of about a kilobyte.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY a \"ha\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
      "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
      "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\"><!ENTITY i "
      "\"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">]>" +
      Envelope(Ptz("GetStatus", "<ProfileToken>&i;</ProfileToken>"));
  // If the entity were resolved, the file's text would become the profile token and could come
  // back in the fault; the search for "root:" below looks for that.
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
      Envelope(Ptz("GetStatus", "<ProfileToken>&x;</ProfileToken>"));
  // %p; is used inside the DTD itself, so a parser that follows it would fetch the address before
  // it even reaches the body, which is an ordinary GetNodes.
  const std::string parameter =
      "<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY % p SYSTEM \"http://127.0.0.1:9/x\">"
      "%p;]>" +
      Envelope(Ptz("GetNodes"));
  // ter:WellFormed also covers input that is good XML but no SOAP envelope, such as the bare
  // Envelope without a namespace. ter:InvalidArgs is for a proper envelope whose body does not
  // hold exactly one operation.
  const struct {
    const char *what;
    std::string xml;
    guint status;
    std::vector<std::string> subcodes;
  } cases[] = {
      {"not XML", "this is not <xml", 400, {"ter:WellFormed"}},
      {"truncated", Envelope(Ptz("GetNodes")).substr(0, 80), 400, {"ter:WellFormed"}},
      {"undefined entity",
       Envelope(Ptz("GetStatus", "<ProfileToken>&nope;</ProfileToken>")),
       400,
       {"ter:WellFormed"}},
      {"billion laughs", laughs, 400, {"ter:WellFormed"}},
      {"external entity", external, 400, {"ter:WellFormed"}},
      {"external parameter entity", parameter, 400, {"ter:WellFormed"}},
      {"nesting too deep", Envelope(Ptz("GetNodes", deep)), 400, {"ter:WellFormed"}},
      {"not an envelope", "<Envelope><Body/></Envelope>", 400, {"ter:WellFormed"}},
      {"SOAP 1.1",
       "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body/>"
       "</e:Envelope>",
       500,
       {}},
      {"two operations", Envelope(Ptz("GetNodes") + Ptz("GetNodes")), 400, {"ter:InvalidArgs"}},
      {"empty body element", Envelope(""), 400, {"ter:InvalidArgs"}},
  };
  for (const auto &c : cases) {
    // No proof is sent with these. That the answer is the document's own fault and not 401 shows
    // that the document is judged before the account.
    SoapAnswer answer = client_.Post(Url(), c.xml);
    ExpectFault(answer, c.status, c.subcodes, c.what);
    EXPECT_EQ(answer.body.find("root:"), std::string::npos) << c.what << ": /etc/passwd leaked";
  }
  // Index 8 is the "SOAP 1.1" row, counted from 0; a row added above it moves the index. That row
  // has no subcode, so the fault code is checked here instead.
  SoapAnswer v11 = client_.Post(Url(), cases[8].xml);
  EXPECT_NE(v11.body.find("env:VersionMismatch"), std::string::npos) << v11.body;
}

TEST_F(OnvifService, RefusesOversizeAndUnboundedBodies) {
  // A client that waits for "100 Continue" is refused from the headers alone: no body sent.
  std::string answer = RawExchange(daemon_->port(),
                                   "POST /onvif/ptz_service HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Expect: 100-continue\r\nContent-Length: 1073741824\r\n\r\n");
  // rfind with position 0 can match at the very start alone, so this reads as "starts with". The
  // announced length is 1 GiB.
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  EXPECT_NE(answer.find("ter:InvalidArgs"), std::string::npos) << answer;
  // Without it the body is read and dropped as it comes, then refused the same way.
  std::string big(1024 * 1024, 'x');
  answer = RawExchange(daemon_->port(),
                       "POST /onvif/ptz_service HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Length: " +
                           std::to_string(big.size()) + "\r\n\r\n" + big);
  // 1 MiB is sixteen times the 64 KiB limit, and here the bytes are really sent.
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
  // A chunked body has no length to check first.
  answer = RawExchange(daemon_->port(),
                       "POST /onvif/ptz_service HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  // The body is just the 5 bytes "hello", so it is refused for its form and not for its size.
  EXPECT_EQ(answer.rfind("HTTP/1.1 411", 0), 0u) << answer;
  // One byte over the limit.
  std::string padding(64 * 1024 + 1 - Envelope(Ptz("GetNodes")).size(), ' ');
  // The padding brings the total to 64 * 1024 + 1 = 65537 bytes. Spaces after the root element are
  // legal XML, so size is the sole reason for the refusal.
  EXPECT_EQ(client_.Post(Url(), Envelope(Ptz("GetNodes")) + padding).status, 413u);
  // Only POST; other paths do not exist.
  answer = RawExchange(daemon_->port(), "GET /onvif/ptz_service HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 405", 0), 0u) << answer;
  // 404 although no proof is sent: the path is looked at before the account.
  EXPECT_EQ(client_.Post(daemon_->base() + "/onvif/other", Envelope(Ptz("GetNodes"))).status, 404u);
  // And the service still answers.
  EXPECT_EQ(Call(Ptz("GetNodes")).status, 200u);
}

// ---- Unknown actions and tokens ---------------------------------------------------------

TEST_F(OnvifService, UnknownActionsAndTokensGetTheirFaults) {
  // These are signed as Operator, so neither proof nor level gets in the way. In this table 500
  // stands for an action the service does not offer or cannot carry out, 400 for a missing or
  // unknown argument. GetNodes in the device namespace shows that an action is known by namespace
  // and name together, and profile_01 that a token has to match exactly: read as a number, it
  // would pass for profile_1.
  const struct {
    const char *what;
    std::string body;
    const char *service;
    guint status;
    std::vector<std::string> subcodes;
  } cases[] = {
      {"unknown action", Ptz("Frobnicate"), "ptz_service", 500, {"ter:ActionNotSupported"}},
      {"known name, other namespace",
       "<GetNodes xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>",
       "device_service",
       500,
       {"ter:ActionNotSupported"}},
      {"no stream",
       "<GetStreamUri xmlns=\"http://www.onvif.org/ver10/media/wsdl\">" + std::string(kProfile1) +
           "</GetStreamUri>",
       "media_service",
       500,
       {"ter:ActionNotSupported"}},
      {"unknown profile",
       Ptz("GetStatus", "<ProfileToken>profile_3</ProfileToken>"),
       "ptz_service",
       400,
       {"ter:InvalidArgVal", "ter:NoProfile"}},
      {"profile with leading zero",
       Ptz("GetStatus", "<ProfileToken>profile_01</ProfileToken>"),
       "ptz_service",
       400,
       {"ter:InvalidArgVal", "ter:NoProfile"}},
      {"no profile token", Ptz("GetStatus"), "ptz_service", 400, {"ter:InvalidArgs"}},
      {"unknown node",
       Ptz("GetNode", "<NodeToken>ptz_node_9</NodeToken>"),
       "ptz_service",
       400,
       {"ter:InvalidArgVal", "ter:NoEntity"}},
      {"unknown configuration",
       Ptz("GetConfiguration", "<PTZConfigurationToken>x</PTZConfigurationToken>"),
       "ptz_service",
       400,
       {"ter:InvalidArgVal", "ter:NoConfig"}},
      {"unknown preset",
       Ptz("GotoPreset", std::string(kProfile1) + "<PresetToken>nope</PresetToken>"),
       "ptz_service",
       400,
       {"ter:InvalidArgVal", "ter:NoToken"}},
      {"remove unknown preset",
       Ptz("RemovePreset", std::string(kProfile1) + "<PresetToken>nope</PresetToken>"),
       "ptz_service",
       400,
       {"ter:InvalidArgVal", "ter:NoToken"}},
      {"fixed home",
       Ptz("SetHomePosition", kProfile1),
       "ptz_service",
       500,
       {"ter:Action", "ter:CannotOverwriteHome"}},
  };
  for (const auto &c : cases)
    ExpectFault(Call(c.body, kOperator, kOperatorPassword, c.service), c.status, c.subcodes,
                c.what);
}

TEST_F(OnvifService, RefusesArgumentsOutsideTheirSpaces) {
  const std::string pt = "<tt:PanTilt x=\"%s\" y=\"0\"/>";
  // Each row breaks one rule. Pan and tilt run from -1 to 1, zoom from 0 to 1. NaN has its own row
  // because any ordered comparison with it is false, so a check for "below -1 or above 1" would
  // let it through. A timeout has to be an XML duration, so 5 fails where PT5S would be one, and
  // PT2H, 7200 s, is one but too long. "yes" is no XML boolean; those are true, false, 1 and 0.
  const struct {
    const char *what;
    std::string body;
    std::vector<std::string> subcodes;
  } cases[] = {
      {"position beyond 1",
       Ptz("AbsoluteMove",
           std::string(kProfile1) + "<Position><tt:PanTilt x=\"1.5\" y=\"0\"/></Position>"),
       {"ter:InvalidArgVal", "ter:InvalidPosition"}},
      {"zoom below 0",
       Ptz("AbsoluteMove", std::string(kProfile1) + "<Position><tt:Zoom x=\"-0.1\"/></Position>"),
       {"ter:InvalidArgVal", "ter:InvalidPosition"}},
      {"not a number",
       Ptz("AbsoluteMove",
           std::string(kProfile1) + "<Position><tt:PanTilt x=\"NaN\" y=\"0\"/></Position>"),
       {"ter:InvalidArgVal"}},
      {"unknown space",
       Ptz("AbsoluteMove",
           std::string(kProfile1) +
               "<Position><tt:PanTilt x=\"0\" y=\"0\" space=\"urn:x\"/></Position>"),
       {"ter:InvalidArgVal", "ter:SpaceNotSupported"}},
      {"translation beyond 1",
       Ptz("RelativeMove",
           std::string(kProfile1) + "<Translation><tt:Zoom x=\"2\"/></Translation>"),
       {"ter:InvalidArgVal", "ter:InvalidTranslation"}},
      {"velocity beyond 1",
       Ptz("ContinuousMove",
           std::string(kProfile1) + "<Velocity><tt:PanTilt x=\"0\" y=\"-1.01\"/></Velocity>"),
       {"ter:InvalidArgVal", "ter:InvalidVelocity"}},
      {"speed beyond 1",
       Ptz("AbsoluteMove",
           std::string(kProfile1) +
               "<Position><tt:Zoom x=\"0\"/></Position><Speed><tt:Zoom x=\"3\"/></Speed>"),
       {"ter:InvalidArgVal", "ter:InvalidSpeed"}},
      {"timeout not a duration",
       Ptz("ContinuousMove", std::string(kProfile1) +
                                 "<Velocity><tt:Zoom x=\"0.5\"/></Velocity><Timeout>5</Timeout>"),
       {"ter:InvalidArgVal", "ter:TimeoutNotSupported"}},
      {"timeout too long",
       Ptz("ContinuousMove",
           std::string(kProfile1) +
               "<Velocity><tt:Zoom x=\"0.5\"/></Velocity><Timeout>PT2H</Timeout>"),
       {"ter:InvalidArgVal", "ter:TimeoutNotSupported"}},
      {"stop flag not boolean",
       Ptz("Stop", std::string(kProfile1) + "<PanTilt>yes</PanTilt>"),
       {"ter:InvalidArgVal"}},
  };
  for (const auto &c : cases) ExpectFault(Call(c.body), 400, c.subcodes, c.what);
  // Two separate GetStatus requests have to give the same pan, as they would not if one of the
  // refused moves had set the head turning.
  EXPECT_FALSE(Position().pan != Position().pan);
}

// ---- Spaces ----------------------------------------------------------------------------

TEST_F(OnvifService, DegreeAndGenericSpacesMapThroughTheLimits) {
  // The simulator's defaults: pan -180..180, tilt -90..90, zoom 1..20.
  SoapAnswer answer = Call(
      Ptz("AbsoluteMove",
          std::string(kProfile1) +
              "<Position><tt:PanTilt x=\"45\" y=\"-30\" space=\"http://www.onvif.org/ver10/tptz/"
              "PanTiltSpaces/SphericalPositionSpaceDegrees\"/><tt:Zoom x=\"0.5\"/></Position>"));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  // Gives the move time to start; otherwise WaitStill could see the head still at rest and return
  // too early.
  g_usleep(100000);
  WaitStill();
  Head head = Position();
  // Both ranges are symmetric about 0, so the generic value is the angle divided by half the
  // range: 45 / 180 = 0.25 and -30 / 90 = -0.333. The zoom was already given in generic terms and
  // comes back as 0.5. The tolerance of 1e-3 is 0.18 degrees of pan.
  EXPECT_NEAR(head.pan, 45.0 / 180.0, 1e-3);
  EXPECT_NEAR(head.tilt, -30.0 / 90.0, 1e-3);
  EXPECT_NEAR(head.zoom, 0.5, 1e-3);

  // A generic translation of 0.25 is a quarter of half the range: 45 degrees of pan.
  answer =
      Call(Ptz("RelativeMove", std::string(kProfile1) +
                                   "<Translation><tt:PanTilt x=\"0.25\" y=\"0\"/></Translation>"));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  g_usleep(100000);
  WaitStill();
  // The translation adds to where the first move ended: 45 + 45 = 90 degrees, so 0.5. This half of
  // the test needs the first one to have succeeded.
  EXPECT_NEAR(Position().pan, 90.0 / 180.0, 1e-3);

  // The nodes list the degree space with the camera's limits.
  answer = Call(Ptz("GetNodes"));
  EXPECT_NE(answer.body.find("SphericalPositionSpaceDegrees"), std::string::npos);
  EXPECT_EQ(FirstText(answer.body, "MaximumNumberOfPresets"), "8");
}

// Stop with PanTilt or Zoom alone stops that axis; the other goes on with its continuous move.
TEST_F(OnvifService, StopOfOneAxisLeavesTheOtherMoving) {
  // stop names both axes and halts one. then names just the axis that has already stopped, with
  // false, and leaves out the one still moving. pan_stops tells which axis has to stand still
  // after the first Stop.
  const struct {
    const char *stop, *then;
    bool pan_stops;
  } cases[] = {{"<PanTilt>true</PanTilt><Zoom>false</Zoom>", "<PanTilt>false</PanTilt>", true},
               {"<PanTilt>false</PanTilt><Zoom>true</Zoom>", "<Zoom>false</Zoom>", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.stop);
    // Each case starts from the middle of pan and the lower end of zoom, so both axes have room to
    // move in the positive direction used below.
    ASSERT_EQ(Call(Ptz("AbsoluteMove", std::string(kProfile1) +
                                           "<Position><tt:PanTilt x=\"0\" y=\"0\"/><tt:Zoom "
                                           "x=\"0\"/></Position>"))
                  .status,
              200u);
    g_usleep(100000);
    WaitStill();
    Head start = Position();
    SoapAnswer answer =
        Call(Ptz("ContinuousMove", std::string(kProfile1) +
                                       "<Velocity><tt:PanTilt x=\"0.1\" y=\"0\"/><tt:Zoom "
                                       "x=\"0.05\"/></Velocity><Timeout>PT20S</Timeout>"));
    // The PT20S timeout is far longer than the waits that follow, so the moving axis does not run
    // out of time while it is measured.
    ASSERT_EQ(answer.status, 200u) << answer.body;
    // Both axes have to be under way before the Stop, or an axis that had not started would pass
    // for a stopped one. Running out of the 100 tries is no failure here.
    for (int i = 0; i < 100; i++) {
      Head now = Position();
      if (now.pan > start.pan && now.zoom > start.zoom) break;
      g_usleep(10000);
    }
    answer = Call(Ptz("Stop", std::string(kProfile1) + c.stop));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    // 50 ms let the Stop take effect before the first reading; the 300 ms between the two readings
    // give the other axis time to move on visibly.
    g_usleep(50000);
    Head before = Position();
    g_usleep(300000);
    Head after = Position();
    SoapAnswer status = Call(Ptz("GetStatus", kProfile1));
    EXPECT_NE(FirstText(status.body, "MoveStatus").find("MOVING"), std::string::npos);
    if (c.pan_stops) {
      // The stopped axis has to read the same twice, with no tolerance beyond floating-point
      // rounding, while the other one has to have grown.
      EXPECT_DOUBLE_EQ(after.pan, before.pan);
      EXPECT_GT(after.zoom, before.zoom);
    } else {
      EXPECT_DOUBLE_EQ(after.zoom, before.zoom);
      EXPECT_GT(after.pan, before.pan);
    }
    // Stop of the other axis ends the move (a Stop without arguments stops both).
    ASSERT_EQ(Call(Ptz("Stop", std::string(kProfile1) + c.then)).status, 200u);
    ASSERT_EQ(Call(Ptz("Stop", kProfile1)).status, 200u);
    // The next case begins with a move of its own and must not start from a head still in motion.
    WaitStill();
  }
}

// ---- Accounts and proofs ----------------------------------------------------------------

TEST_F(OnvifService, WsSecurityRefusesReplaysStaleAndWrongProofs) {
  const std::string body = Ptz("GetNodes");
  // One token, sent twice: the second is a replay.
  const std::string header =
      SecurityHeader(kOperator, kOperatorPassword, RandomNonce(), NowCreated());
  // The 200 shows that the token is valid, so its refusal below can come from the second use
  // alone.
  EXPECT_EQ(client_.Post(Url(), Envelope(body, header)).status, 200u);
  SoapAnswer replay = client_.Post(Url(), Envelope(body, header));
  ExpectFault(replay, 401, {"ter:NotAuthorized"}, "replayed nonce");
  // Wrong passwords and stale dates get the same status and subcode; the word in the text tells a
  // replay from them.
  EXPECT_NE(replay.body.find("replayed"), std::string::npos);

  // Each row spoils one part and keeps the rest right. The rows with a real nonce get one of their
  // own, so none of them can be refused as a replay. The two dates lie 600 s either side of now.
  const struct {
    const char *what;
    std::string header;
  } refused[] = {
      {"created 10 minutes ago",
       SecurityHeader(kOperator, kOperatorPassword, RandomNonce(), NowCreated(-600))},
      {"created 10 minutes ahead",
       SecurityHeader(kOperator, kOperatorPassword, RandomNonce(), NowCreated(600))},
      {"wrong password", SecurityHeader(kOperator, "wrong", RandomNonce(), NowCreated())},
      {"unknown account", SecurityHeader("nobody", kOperatorPassword, RandomNonce(), NowCreated())},
      {"not base64 nonce", SecurityHeader(kOperator, kOperatorPassword, "@@@@", NowCreated())},
      {"created not a date",
       SecurityHeader(kOperator, kOperatorPassword, RandomNonce(), "yesterday")},
  };
  for (const auto &r : refused) {
    SoapAnswer answer = client_.Post(Url(), Envelope(body, r.header));
    ExpectFault(answer, 401, {"ter:NotAuthorized"}, r.what);
    // A refusal also carries an HTTP Digest challenge, so a client without WS-Security can take
    // that route.
    EXPECT_NE(answer.www_authenticate.find("Digest "), std::string::npos) << r.what;
  }
  // The plain-text form sends the password itself: refused.
  std::string text = SecurityHeader(kOperator, kOperatorPassword, RandomNonce(), NowCreated());
  // Cuts from the end of the Type attribute up to the closing tag and puts in the text type with
  // the real password. The password is right, so the form is what gets refused. If the marker were
  // not found, replace would throw.
  size_t at = text.find("#PasswordDigest\">");
  text.replace(at, text.find("</Password>") - at,
               std::string("#PasswordText\">") + kOperatorPassword);
  ExpectFault(client_.Post(Url(), Envelope(body, text)), 401, {"ter:NotAuthorized"},
              "PasswordText");
  // Without any proof; GetSystemDateAndTime alone is open.
  ExpectFault(client_.Post(Url(), Envelope(body)), 401, {"ter:NotAuthorized"}, "no proof");
  // A client needs the server's time to write a Created date that will be accepted, so this call
  // has to work before any proof can.
  EXPECT_EQ(client_.Post(Url("device_service"), Envelope(Device("GetSystemDateAndTime"))).status,
            200u);
}

// Returns what stands between name=" and the next quote, so it works for quoted parameters alone.
// A missing parameter gives an empty string, which the caller has to check.
std::string DigestParam(const std::string &challenge, const char *name) {
  std::string key = std::string(name) + "=\"";
  size_t at = challenge.find(key);
  if (at == std::string::npos) return std::string();
  at += key.size();
  return challenge.substr(at, challenge.find('"', at) - at);
}

// Returns lower-case hex, the form in which Digest feeds one hash into the next.
std::string Md5(const std::string &text) {
  g_autofree char *hex = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.data(), text.size());
  return hex;
}

// Builds the answer for qop=auth: the account hash and the request hash are joined with the nonce,
// the count and the client nonce, then hashed again. User, realm, client nonce and the POST method
// are fixed. uri goes into both the hash and the header, so a header for another uri is consistent
// in itself and can be refused only by comparing it with the path requested. nc has to be eight
// hex digits.
std::string DigestHeader(const std::string &nonce, const char *nc, const char *password,
                         const char *uri = "/onvif/ptz_service") {
  std::string ha1 = Md5(std::string(kOperator) + ":velmora-onvif:" + password);
  std::string ha2 = Md5(std::string("POST:") + uri);
  std::string response = Md5(ha1 + ":" + nonce + ":" + nc + ":abc:auth:" + ha2);
  return std::string("Digest username=\"") + kOperator + "\", realm=\"velmora-onvif\", nonce=\"" +
         nonce + "\", uri=\"" + uri + "\", qop=auth, nc=" + nc + ", cnonce=\"abc\", response=\"" +
         response + "\"";
}

TEST_F(OnvifService, HttpDigestRefusesReplayedCountsAndForeignNonces) {
  const std::string xml = Envelope(Ptz("GetNodes"));
  // Sent without a proof to obtain a challenge; its nonce then serves the whole test.
  SoapAnswer challenge = client_.Post(Url(), xml);
  ASSERT_EQ(challenge.status, 401u);
  std::string nonce = DigestParam(challenge.www_authenticate, "nonce");
  ASSERT_FALSE(nonce.empty()) << challenge.www_authenticate;

  // One nonce may serve many requests as long as its count rises: 1, then 2.
  EXPECT_EQ(client_.Post(Url(), xml, DigestHeader(nonce, "00000001", kOperatorPassword)).status,
            200u);
  EXPECT_EQ(client_.Post(Url(), xml, DigestHeader(nonce, "00000002", kOperatorPassword)).status,
            200u);
  // These rows rely on count 2 having been used above. The wrong password and the other uri come
  // with the new counts 3 and 4, so the count cannot be why they are refused. The last row uses
  // another scheme altogether.
  const struct {
    const char *what;
    std::string header;
  } refused[] = {
      {"the same count again", DigestHeader(nonce, "00000002", kOperatorPassword)},
      {"an older count", DigestHeader(nonce, "00000001", kOperatorPassword)},
      {"wrong password", DigestHeader(nonce, "00000003", "wrong")},
      {"a nonce this server did not make",
       DigestHeader("5f5e100.0123456789abcdef0123456789abcdef", "00000001", kOperatorPassword)},
      {"another uri", DigestHeader(nonce, "00000004", kOperatorPassword, "/onvif/media_service")},
      {"basic", "Basic b3BlcmF0b3I6b3Atc2VjcmV0"},
  };
  for (const auto &r : refused)
    ExpectFault(client_.Post(Url(), xml, r.header), 401, {"ter:NotAuthorized"}, r.what);
}

TEST_F(OnvifService, UserLevelReadsButMayNotMove) {
  EXPECT_EQ(Call(Ptz("GetStatus", kProfile1), kViewer, kViewerPassword).status, 200u);
  EXPECT_EQ(Call(Ptz("GetPresets", kProfile1), kViewer, kViewerPassword).status, 200u);
  // Each of these moves or stops the head or stores a preset, unlike the two reads above.
  for (const std::string &body :
       {Ptz("AbsoluteMove", std::string(kProfile1) + "<Position><tt:Zoom x=\"1\"/></Position>"),
        Ptz("ContinuousMove", std::string(kProfile1) + "<Velocity><tt:Zoom x=\"1\"/></Velocity>"),
        Ptz("Stop", kProfile1), Ptz("GotoHomePosition", kProfile1),
        Ptz("SetPreset", std::string(kProfile1) + "<PresetName>x</PresetName>")}) {
    // The proof itself is right, so the status is 400 where a failed proof gets 401; the subcode
    // is the same for both.
    ExpectFault(Call(body, kViewer, kViewerPassword), 400, {"ter:NotAuthorized"}, body);
  }
}

TEST_F(OnvifService, AddUserWritesAPrivateFileAndRefusesBadInput) {
  std::string path = world_->dir_.Sub("cli-accounts.conf");
  std::string out;
  EXPECT_EQ(RunDaemonCommand({"adduser", "--accounts", path, "alice"}, "pw\n", &out), 0) << out;
  GStatBuf st;
  ASSERT_EQ(g_stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. 0600 is what the daemon needs as
  // well: a file with mode 0644 is refused in NoAccountOrAnUnsafeFileRefusesAllButTheClock.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  g_autofree char *contents = nullptr;
  ASSERT_TRUE(g_file_get_contents(path.c_str(), &contents, nullptr, nullptr));
  // No --level was given, so Operator is the default. The text has to match in one piece, with
  // Level directly below the group line.
  EXPECT_NE(strstr(contents, "[user alice]\nLevel=Operator\n"), nullptr) << contents;
  // A colon cannot be part of a name, because Digest hashes user:realm:password with colons as
  // separators.
  EXPECT_NE(RunDaemonCommand({"adduser", "--accounts", path, "bad:name"}, "pw\n", &out), 0);
  EXPECT_NE(
      RunDaemonCommand({"adduser", "--accounts", path, "--level", "Root", "bob"}, "pw\n", &out), 0);
  // Empty input means no password, and no account may come of it.
  EXPECT_NE(RunDaemonCommand({"adduser", "--accounts", path, "carol"}, "", &out), 0);
  EXPECT_EQ(RunDaemonCommand({"deluser", "--accounts", path, "alice"}, "", &out), 0) << out;
  // The account is already gone, so the second deluser has to report failure.
  EXPECT_NE(RunDaemonCommand({"deluser", "--accounts", path, "alice"}, "", &out), 0);
}

// A daemon of its own on an accounts file the test changes.
TEST_F(OnvifService, NoAccountOrAnUnsafeFileRefusesAllButTheClock) {
  std::string path = world_->dir_.Sub("later-accounts.conf");
  DaemonProcess daemon;
  // The accounts file does not exist yet, and the daemon has to start all the same. It is a
  // separate daemon because the changes to the file below would lock the other tests out of the
  // shared one.
  ASSERT_TRUE(daemon.Start({"--config", config_, "--accounts", path}));
  const std::string url = daemon.base() + "/onvif/ptz_service";
  const std::string header =
      SecurityHeader(kOperator, kOperatorPassword, RandomNonce(), NowCreated());
  SoapAnswer answer = client_.Post(url, Envelope(Ptz("GetNodes"), header));
  ExpectFault(answer, 401, {"ter:NotAuthorized"}, "no account");
  // The refusal names the command that creates an account, so whoever sets up the service learns
  // what is missing.
  EXPECT_NE(answer.body.find("velmora-onvif adduser"), std::string::npos) << answer.body;
  EXPECT_EQ(
      client_
          .Post(daemon.base() + "/onvif/device_service", Envelope(Device("GetSystemDateAndTime")))
          .status,
      200u);
  // An account added while it runs counts at once.
  ASSERT_EQ(RunDaemonCommand({"adduser", "--accounts", path, kOperator}, "op-secret\n"), 0);
  EXPECT_EQ(client_
                .Post(url, Envelope(Ptz("GetNodes"), SecurityHeader(kOperator, kOperatorPassword,
                                                                    RandomNonce(), NowCreated())))
                .status,
            200u);
  // A file others may read is not believed.
  ASSERT_EQ(g_chmod(path.c_str(), 0644), 0);
  answer = client_.Post(
      url, Envelope(Ptz("GetNodes"),
                    SecurityHeader(kOperator, kOperatorPassword, RandomNonce(), NowCreated())));
  ExpectFault(answer, 401, {"ter:NotAuthorized"}, "unsafe file");
  EXPECT_TRUE(daemon.Stop());
}

// ---- Many clients ------------------------------------------------------------------------

// A client that closes its keep-alive connection between requests (as most do when they are
// done) leaves nothing open in the daemon.
TEST_F(OnvifService, ConnectionsClosedByTheirClientsAreClosed) {
  const int before = daemon_->OpenDescriptors();
  // A count of 0 or less would mean that the descriptors could not be read, and the comparison at
  // the end would prove nothing.
  ASSERT_GT(before, 0);
  for (int i = 0; i < 40; i++) {
    // Declared inside the loop, so each client and its connection are gone before the next one is
    // made.
    SoapClient client;
    ASSERT_EQ(client.Post(Url("device_service"), Envelope(Device("GetSystemDateAndTime"))).status,
              200u);
  }
  // The daemon sees each close on its own schedule: looked at until it has (or 10 s).
  int now = daemon_->OpenDescriptors();
  for (int i = 0; i < 200 && now > before; i++) {
    g_usleep(50000);
    now = daemon_->OpenDescriptors();
  }
  // Not an equality: connections left from before the first count may close in the meantime and
  // bring the number below it.
  EXPECT_LE(now, before);
}

// A client that shuts its side once its request is out still gets the answer, also one that
// comes later: a ContinuousMove toward the limit the head is at is answered after 250 ms.
TEST_F(OnvifService, HalfClosedClientsGetTheirAnswer) {
  // Puts pan at its upper limit, so the positive velocity below has nowhere to go and brings about
  // the late answer.
  ASSERT_EQ(Call(Ptz("AbsoluteMove",
                     std::string(kProfile1) + "<Position><tt:PanTilt x=\"1\" y=\"0\"/></Position>"))
                .status,
            200u);
  g_usleep(100000);
  WaitStill();
  for (const std::string &body :
       {Ptz("GetStatus", kProfile1),
        Ptz("ContinuousMove", std::string(kProfile1) +
                                  "<Velocity><tt:PanTilt x=\"0.1\" y=\"0\"/></Velocity>"
                                  "<Timeout>PT1S</Timeout>")}) {
    std::string xml =
        Envelope(body, SecurityHeader(kOperator, kOperatorPassword, RandomNonce(), NowCreated()));
    // Content-Length has to be the exact byte count of xml: if it were larger, the daemon would
    // wait for bytes that do not come.
    std::string request =
        "POST /onvif/ptz_service HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/soap+xml\r\nContent-Length: " +
        std::to_string(xml.size()) + "\r\n\r\n" + xml;
    std::string answer = RawExchange(daemon_->port(), request, 5000, true);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << body << "\n" << answer;
    EXPECT_NE(answer.find("Response"), std::string::npos) << answer;
  }
  // Ends the continuous move, whose one-second timeout may still be running, so the next test
  // finds the head at rest.
  ASSERT_EQ(Call(Ptz("Stop", kProfile1)).status, 200u);
  WaitStill();
}

TEST_F(OnvifService, FiftyClientsTimesAHundredGetStatus) {
  // 5000 requests in all, against the 4 workers set in the suite's configuration. Each carries its
  // own nonce; one that came up twice would be refused and counted as an error.
  const int kClients = 50, kRequests = 100;
  std::atomic<int> errors{0}, answered{0};
  const std::string url = Url();
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; i++) {
    threads.emplace_back([&] {
      SoapClient client;  // keep-alive: one connection per client
      for (int r = 0; r < kRequests; r++) {
        SoapAnswer answer = client.Post(url, Envelope(Ptz("GetStatus", kProfile1),
                                                      SecurityHeader(kOperator, kOperatorPassword,
                                                                     RandomNonce(), NowCreated())));
        if (answer.status != 200 || answer.body.find("PTZStatus") == std::string::npos) {
          // The old value of errors is compared, so the first three bad answers are printed and
          // the rest are just counted.
          if (errors++ < 3) ADD_FAILURE() << answer.status << " " << answer.error << answer.body;
        }
        // Counts bad answers too: this total shows that each thread ran to its end, while errors
        // shows what the answers were worth.
        answered++;
      }
    });
  }
  // The threads hold references to url and the counters, so they have to finish before the totals
  // are read and these locals go away.
  for (auto &t : threads) t.join();
  EXPECT_EQ(answered.load(), kClients * kRequests);
  EXPECT_EQ(errors.load(), 0);
}

}  // namespace
