// The agents' per-device reports over HTTP on loopback.
#include "internal/coordapi/reports.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <future>
#include <map>

#include "internal/coordapi/agentapi_fixture_test.h"
#include "internal/coordsvc/services.h"

namespace coordapi {
namespace {

using namespace std::chrono_literals;
using testing::AgentAPI;
using testing::WireResponse;

class FakeGeo final : public GeoClassifier {
 public:
  std::string Classify(std::string_view ip) override { return "geo:" + std::string(ip); }
};

// Adds to the agent API fixture the one request shape that these tests share; the diagnostics
// tests build on it in turn.
class Reports : public AgentAPI {
 protected:
  // An empty account stands for acctA_, so a report from a device of another account must name
  // that account. Without it, posting for b1 tests the refusal of a foreign device.
  WireResponse post(const std::string& device, const std::string& report, const std::string& body,
                    const std::string& account = "") {
    return ask("POST", "/v1/devices/" + device + "/" + report, bearer(account.empty() ? acctA_ : account), body);
  }
};

// Runs one device through a sequence of reports and reads the account's topology version around
// each one. A rise in the version is what counts as a wake-up.
TEST_F(Reports, EndpointReportWakesOnlyWhenWhatPeersSeeChanges) {
  srv_->GeoIP = std::make_shared<FakeGeo>();
  srv_->EndpointWakeInterval = {};  // every change wakes at once
  struct Step {
    std::string name, body;
    int status;
    bool wakes;
  };
  // The later steps vary this report. It carries two public endpoints because only the first of
  // them may count as a change.
  const std::string first =
      R"({"endpoints":["1.2.3.4:41641","5.6.7.8:1"],"localEndpoints":["192.168.1.2:41641"],)"
      R"("localEndpointsInfo":[{"addr":"192.168.1.2:41641","adapter":"eth0","kind":"lan"}]})";
  const std::vector<Step> steps = {
      {"first report", first, 204, true},
      {"identical report", first, 204, false},
      {"only a second endpoint differs", R"({"endpoints":["1.2.3.4:41641","9.9.9.9:1"],)"
                                         R"("localEndpoints":["192.168.1.2:41641"],)"
                                         R"("localEndpointsInfo":[{"addr":"192.168.1.2:41641","adapter":"eth0","kind":"lan"}]})",
       204, false},
      {"kind of a local endpoint", R"({"endpoints":["1.2.3.4:41641"],"localEndpoints":["192.168.1.2:41641"],)"
                                   R"("localEndpointsInfo":[{"addr":"192.168.1.2:41641","adapter":"eth0","kind":"vpn"}]})",
       204, true},
      {"empty endpoints", R"({"endpoints":[],"localEndpoints":[]})", 400, false},
      {"local endpoints emptied", R"({"endpoints":["1.2.3.4:41641"]})", 204, true},
      {"public endpoint moves", R"({"endpoints":["4.3.2.1:41641"]})", 204, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Read anew for each step, since the version keeps the rises of the earlier steps.
    const auto before = topo_->Version(acctA_);
    auto r = post("a1", "endpoint", s.body);
    EXPECT_EQ(r.status, s.status) << r.body;
    // Asks only whether the version rose, not by how much, and covers the refused report too: a
    // 400 must not wake anybody.
    EXPECT_EQ(topo_->Version(acctA_) > before, s.wakes);
  }
  expectRefusal(post("a1", "endpoint", R"({"endpoints":[]})"), 400, "missing_endpoints",
                "endpoints array must contain at least one entry");
  // The stored device mirrors the last accepted report. That one had no localEndpoints key, and a
  // missing list clears the stored one just as an empty list would.
  auto dev = st_->GetDevice(ctx_, "a1");
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(dev->Endpoint.value_or(""), "4.3.2.1:41641");
  EXPECT_TRUE(dev->LocalEndpoints.empty());
  EXPECT_TRUE(dev->LastSeenAt.has_value());
  // The history holds the hosts alone, classified; the latest is open.
  auto hist = st_->ListEndpointHistory(ctx_, "a1");
  ASSERT_TRUE(hist.has_value());
  std::map<std::string, std::pair<std::string, bool>> seen;
  for (const auto& h : *hist) seen[h.IP] = {h.Geo, h.OpenSince.has_value()};
  EXPECT_EQ(seen, (std::map<std::string, std::pair<std::string, bool>>{{"1.2.3.4", {"geo:1.2.3.4", false}},
                                                                       {"4.3.2.1", {"geo:4.3.2.1", true}}}));
}

// Holds a long poll of a2 open while a1 reports, to show that an identical report leaves it
// waiting and a new port ends it.
TEST_F(Reports, ParkedPollWakesOnAChangedEndpointOnly) {
  // Longer than all the waits below together (two of 300 ms and one of 10 s), so a poll that ends
  // in time was woken and did not just run out.
  srv_->PeerPollWait = std::chrono::seconds(30);
  const std::string report = R"({"endpoints":["1.2.3.4:41641"],"localEndpoints":["192.168.1.2:41641"]})";
  ASSERT_EQ(post("a1", "endpoint", report).status, 204);
  // Taken after the first report, so the poll already knows the current version and has to park.
  // An older value would be answered at once.
  const auto since = topo_->Version(acctA_);
  // The request blocks until it is answered, so it needs its own thread. If an assertion below
  // ends the test early, the future's destructor still waits for that thread to finish.
  auto poll = std::async(std::launch::async, [&] {
    return ask("GET", "/v1/peers?since=" + std::to_string(since), bearer(acctA_) + "X-Device-Id: a2\r\n");
  });
  // A timeout is the wanted result here: it shows the poll is parked before anything is reported.
  EXPECT_EQ(poll.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_EQ(post("a1", "endpoint", report).status, 204);  // identical: the poll stays parked
  EXPECT_EQ(poll.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_EQ(post("a1", "endpoint", R"({"endpoints":["1.2.3.4:41642"],"localEndpoints":["192.168.1.2:41641"]})").status,
            204);
  ASSERT_EQ(poll.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = poll.get();
  EXPECT_EQ(r.status, 200) << r.body;
  // Keeps the loop from passing without a check: if a1 were absent from the list, no endpoint
  // would be compared at all.
  bool listed = false;
  const auto list = json(r);
  for (const auto& p : list["peers"]) {
    if (p["id"] == "a1") {
      listed = true;
      EXPECT_EQ(p["endpoint"], "1.2.3.4:41642");
    }
  }
  EXPECT_TRUE(listed) << r.body;
}

// The observed endpoint wins over the reported ones, and otherwise the first reported one is used.
// The port and the IPv6 brackets are removed: "[2001:db8::1]:41641" gives "2001:db8::1". Text
// without a port passes unchanged, and no endpoint at all gives an empty string.
TEST(EndpointHistoryAddr, ObservedFirstHostWithoutPort) {
  struct Case {
    std::vector<std::string> endpoints;
    std::string observed, want;
  };
  for (const auto& c : std::vector<Case>{
           {{"1.2.3.4:41641"}, "", "1.2.3.4"},
           {{"1.2.3.4:41641"}, "[2001:db8::1]:41641", "2001:db8::1"},
           {{"1.2.3.4"}, "", "1.2.3.4"},
           {{"host-without-port"}, "", "host-without-port"},
           {{"[2001:db8::2]:1", "x"}, "", "2001:db8::2"},
           {{}, "", ""},
       }) {
    EndpointReport r;
    r.Endpoints = c.endpoints;
    r.ObservedEndpoint = c.observed;
    EXPECT_EQ(endpointHistoryAddr(r), c.want) << c.observed;
  }
}

// Sends the same bad requests to all six report routes, so that none of them answers differently
// and reveals which device ids exist in other accounts.
TEST_F(Reports, EveryReportRefusesStrangersAlike) {
  const std::vector<std::string> reports = {"endpoint",     "link-status",    "disconnect-episodes",
                                            "diag-results", "upgrade-result", "terminal-status"};
  // The device lookup has to come before any judgement of the fields: the empty object lacks what
  // several routes require, yet a stranger gets 404 and not a complaint about the body.
  for (const auto& rep : reports) {
    SCOPED_TRACE(rep);
    // Another account's device is answered as a missing one.
    expectRefusal(post("b1", rep, "{}"), 404, "device_not_found", "device not found");
    expectRefusal(post("nope", rep, "{}"), 404, "device_not_found", "device not found");
    expectRefusal(ask("POST", "/v1/devices/a1/" + rep, "", "{}"), 401, "unauthorized",
                  "missing Bearer authorization");
    expectRefusal(post("a1", rep, "{not json"), 400, "bad_json", "invalid JSON body");
    expectRefusal(post("a1", rep, ""), 400, "bad_json", "invalid JSON body");
  }
  // Nothing of b1 changed.
  auto b1 = st_->GetDevice(ctx_, "b1");
  ASSERT_TRUE(b1.has_value());
  // A report that was refused for the wrong account must not count as a sign of life of the device
  // it names.
  EXPECT_FALSE(b1->LastSeenAt.has_value());
}

// One report mixes a good link with entries that must be skipped one by one. A bad entry does not
// fail the report, which is still answered 204.
TEST_F(Reports, LinkStatusStoresOnlyValidModesAndVisiblePeers) {
  // Revoked directly in the database before the report, so that a3 has a known key but is no
  // longer a visible peer.
  store::testing::Script(*st_, "UPDATE devices SET revoked_at = '2026-01-01T00:00:00Z' WHERE id = 'a3';");
  // The first five entries name the same peer. Those after the first have a wrongly cased mode, a
  // NUL in the endpoint, an overlong linkState and an unknown mode; if one of them replaced the
  // stored link, the checks of mode and endpoint below would show it. The last three name a
  // revoked peer, a peer of another account and a key of no device.
  const std::string body = R"({"links":[
    {"peerPublicKey":"pk-a2","mode":"direct","rxBytes":100,"txBytes":200,"endpoint":"1.1.1.1:1",
     "directRttMs":12,"relayCongested":true,"lastHandshake":"2026-01-31T23:59:59Z","intentMode":"auto"},
    {"peerPublicKey":"pk-a2","mode":"Direct"},
    {"peerPublicKey":"pk-a2","mode":"relay","endpoint":"1.1.1.1:1\u0000<script>"},
    {"peerPublicKey":"pk-a2","mode":"relay","linkState":")" + std::string(100, 's') + R"("},
    {"peerPublicKey":"pk-a2","mode":"p2p"},
    {"peerPublicKey":"pk-a3","mode":"relay"},
    {"peerPublicKey":"pk-b1","mode":"relay"},
    {"peerPublicKey":"pk-unknown","mode":"none"}]})";
  auto r = post("a1", "link-status", body);
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_TRUE(r.body.empty());
  auto row = st_->GetLinkStatus(ctx_, "a1", "a2");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Mode, "direct");
  EXPECT_EQ(row->RxBytes, 100u);
  EXPECT_EQ(row->Endpoint, "1.1.1.1:1");
  EXPECT_EQ(row->DirectRTTms, 12);
  EXPECT_EQ(row->RelayCongested, std::optional<bool>(true));
  // This field was not in the report and stays without a value, so readers can tell "not reported"
  // from a reported zero.
  EXPECT_FALSE(row->RelayBusyEpisodes.has_value());
  ASSERT_TRUE(row->LastHandshake.has_value());
  EXPECT_EQ(row->LastHandshake->FormatRFC3339(), "2026-01-31T23:59:59Z");
  EXPECT_FALSE(st_->GetLinkStatus(ctx_, "a1", "a3").has_value());  // revoked peer
  EXPECT_FALSE(st_->GetLinkStatus(ctx_, "a1", "b1").has_value());  // another account, no share

  // An empty list is still a valid report: it refreshes the last-seen time, although it stores no
  // link and leaves the topology version alone.
  const auto before = topo_->Version(acctA_);
  EXPECT_EQ(post("a2", "link-status", R"({"links":[]})").status, 204);
  EXPECT_EQ(topo_->Version(acctA_), before);  // the link report wakes nothing
  auto a2 = st_->GetDevice(ctx_, "a2");
  ASSERT_TRUE(a2.has_value());
  EXPECT_TRUE(a2->LastSeenAt.has_value());
}

// A whole-second time at now + d.
std::string fromNow(base::Duration d) { return base::Time::Now().Add(d).Truncate(1s).FormatRFC3339(); }

// Encodes one episode. The default start of an hour ago lies well inside the accepted window, so a
// test that is not about times need not pass one; it is worked out anew at each call.
std::string episode(const std::string& id, const std::string& peer, int samples, const std::string& note = "",
                    const std::string& started = fromNow(-1h)) {
  // Made an array explicitly, because a default-constructed value would be encoded as null when
  // there are no samples.
  nlohmann::json s = nlohmann::json::array();
  // The index serves as the loss figure, so the samples differ from each other although they share
  // one time.
  for (int i = 0; i < samples; ++i) s.push_back({{"ts", started}, {"lossPct", i}});
  return nlohmann::json({{"id", id},
                         {"subject", "coord"},
                         {"peerPublicKey", peer},
                         {"startedAt", started},
                         {"durationSec", 5},
                         {"recovered", true},
                         {"trigger", "probe"},
                         {"recoveryNote", note},
                         {"samples", s}})
      .dump();
}

// An id the console could not put in a path segment is not kept; the
// report's other episodes are.
TEST_F(Reports, DisconnectEpisodeIdsThatNameNoPathSegmentAreDropped) {
  // Only the exact names "." and ".." are unusable as a path segment. "..x" merely begins like
  // them and has to be kept, so a prefix check would be too broad.
  const std::string body = "{\"episodes\":[" + episode(".", "", 1) + "," + episode("..", "", 1) + "," +
                           episode("..x", "", 1) + "]}";
  ASSERT_EQ(post("a1", "disconnect-episodes", body).status, 204);
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM disconnect_episodes"), "..x");
}

// Covers the cap on episodes per report, the cap on samples per episode, and the rule that an
// episode belongs to the device that sent it, even when another device uses the same id.
TEST_F(Reports, DisconnectEpisodesAreCappedAndStayWithTheirReporter) {
  std::string many = R"({"episodes":[)";
  // 250 episodes against a cap of 200 per report. The cut goes by position in the report: ep-199
  // is the 200th and stays, ep-200 is the first one left out.
  for (int i = 0; i < 250; ++i) many += (i ? "," : "") + episode("ep-" + std::to_string(i), "", 0);
  many += "]}";
  ASSERT_EQ(post("a1", "disconnect-episodes", many).status, 204);
  EXPECT_EQ(scalar("SELECT count(*) FROM disconnect_episodes"), "200");
  EXPECT_EQ(scalar("SELECT count(*) FROM disconnect_episodes WHERE id = 'ep-199'"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM disconnect_episodes WHERE id = 'ep-200'"), "0");

  // The first episode has 800 samples and is cut to 500. The second names a peer of another
  // account: the episode is kept, but the peer is not resolved to a device.
  const std::string body = "{\"episodes\":[" + episode("long", "pk-a2", 800) + "," +
                           episode("foreign-peer", "pk-b1", 1) + "]}";
  ASSERT_EQ(post("a1", "disconnect-episodes", body).status, 204);
  // The key is the pair of reporter and episode id. The id alone would be ambiguous once several
  // devices use "long".
  auto longEp = st_->GetDisconnectEpisode(ctx_, {"a1", "long"}, acctA_);
  ASSERT_TRUE(longEp.has_value());
  EXPECT_EQ(nlohmann::json::parse(longEp->SamplesJSON).size(), 500u);
  EXPECT_EQ(longEp->PeerDeviceID, std::optional<std::string>("a2"));
  EXPECT_EQ(longEp->ReporterDeviceID, "a1");
  auto foreign = st_->GetDisconnectEpisode(ctx_, {"a1", "foreign-peer"}, acctA_);
  ASSERT_TRUE(foreign.has_value());
  EXPECT_FALSE(foreign->PeerDeviceID.has_value());

  // Re-shipping an episode id of another device, of this account or of
  // another one, changes nothing of it: the id names an episode of the
  // shipping device, stored as its own.
  const std::string a1Note = "SELECT recovery_note || ' ' || json_array_length(samples) FROM disconnect_episodes "
                             "WHERE id = 'long' AND reporter_device_id = 'a1'";
  struct Case {
    std::string device, account;
  };
  // One device of the same account and one of another account, since neither may reach the row of
  // a1.
  for (const auto& c : std::vector<Case>{{"a2", acctA_}, {"b1", acctB_}}) {
    SCOPED_TRACE(c.device);
    auto r = post(c.device, "disconnect-episodes", "{\"episodes\":[" + episode("long", "", 1, "own") + "]}",
                  c.account);
    EXPECT_EQ(r.status, 204) << r.body;
    // An empty note, a space and the sample count: the row of a1 still has its 500 samples and no
    // note.
    EXPECT_EQ(scalar(a1Note), " 500");
    EXPECT_EQ(scalar("SELECT recovery_note || ' ' || account_id FROM disconnect_episodes WHERE id = 'long' AND "
                     "reporter_device_id = '" + c.device + "'"),
              "own " + c.account);
  }
  // The reporter itself updates it.
  ASSERT_EQ(post("a1", "disconnect-episodes", "{\"episodes\":[" + episode("long", "", 1, "fixed") + "]}").status,
            204);
  // The reporter's second report replaces the samples as well as the note, so the count falls from
  // 500 to 1.
  EXPECT_EQ(scalar(a1Note), "fixed 1");
}

// Puts diagnostics requests into the store first, because a result is kept only when it answers a
// request that was made to the reporting device.
class DiagReports : public Reports {
 protected:
  // Stores a pending request that expires in an hour, long enough not to lapse during a test.
  void enqueue(const std::string& id, const std::string& device, const std::string& account) {
    store::DiagRequestRow q;
    q.ID = id;
    q.AccountID = account;
    q.DeviceID = device;
    q.Action = "ping";
    q.Params = "{}";
    q.Status = "pending";
    q.CreatedBy = "admin";
    q.CreatedAt = base::Time::Now();
    q.ExpiresAt = base::Time::Now().Add(1h);
    // A failed assertion here leaves only this helper; the calling test is marked as failed but
    // runs on.
    ASSERT_TRUE(st_->EnqueueDiagRequest(ctx_, q).has_value());
  }
  // An empty completion time leaves the key out of the object instead of sending an empty string,
  // which is how a test asks for the receipt time.
  static std::string result(const std::string& id, const std::string& output, const std::string& completed) {
    nlohmann::json j = {{"requestId", id}, {"action", "ping"}, {"output", output}};
    if (!completed.empty()) j["completedAt"] = completed;
    return j.dump();
  }
};

TEST_F(DiagReports, ResultsLandOnlyForTheReportersOwnRequests) {
  // Five requests more than the 20 results that one report may deliver, so the cap and not a
  // missing request decides what is dropped.
  for (int i = 0; i < 25; ++i) enqueue("req-" + std::to_string(i), "a1", acctA_);
  enqueue("req-a2", "a2", acctA_);
  enqueue("req-b1", "b1", acctB_);
  std::string body = R"({"results":[)";
  // Only the first result lacks a completion time; the others carry a fixed one that has to come
  // back unchanged.
  for (int i = 0; i < 25; ++i) {
    body += (i ? "," : "") + result("req-" + std::to_string(i), "out-" + std::to_string(i),
                                    i == 0 ? "" : "2026-01-31T10:00:00Z");
  }
  body += "]}";
  // Cut to the whole second so that a stored time without a fraction still compares as not
  // earlier: a receipt at 10:00:00.7 kept as 10:00:00 would otherwise seem to precede the request.
  const base::Time before = base::Time::Now().Truncate(1s);
  ASSERT_EQ(post("a1", "diag-results", body).status, 204);
  EXPECT_EQ(scalar("SELECT count(*) FROM diag_results"), "20");
  auto zero = st_->GetDiagResult(ctx_, "req-0");
  ASSERT_TRUE(zero.has_value());
  EXPECT_GE(zero->CompletedAt, before);  // the receipt time
  // "out-0" is five bytes long.
  EXPECT_EQ(zero->Bytes, 5);
  EXPECT_EQ(st_->GetDiagResult(ctx_, "req-1")->CompletedAt.FormatRFC3339(), "2026-01-31T10:00:00Z");
  // The 21st result of the report, hence past the cap, although its request exists.
  EXPECT_FALSE(st_->GetDiagResult(ctx_, "req-20").has_value());

  // Another device's request ids, of this account or another: nothing.
  body = "{\"results\":[" + result("req-a2", "forged", "") + "," + result("req-b1", "forged", "") + "," +
         result("req-unknown", "forged", "") + "]}";
  ASSERT_EQ(post("a1", "diag-results", body).status, 204);
  for (const char* id : {"req-a2", "req-b1", "req-unknown"}) {
    EXPECT_FALSE(st_->GetDiagResult(ctx_, id).has_value()) << id;
  }
  // A foreign result must not complete the request either, or the device that was really asked
  // could no longer answer it.
  EXPECT_EQ(scalar("SELECT status FROM diag_requests WHERE id = 'req-a2'"), "pending");
  EXPECT_EQ(scalar("SELECT status FROM diag_requests WHERE id = 'req-b1'"), "pending");
  // Nor may another device overwrite a saved answer.
  ASSERT_EQ(post("a2", "diag-results", "{\"results\":[" + result("req-1", "forged", "") + "]}").status, 204);
  EXPECT_EQ(st_->GetDiagResult(ctx_, "req-1")->Output, "out-1");
}

// A result the store could not save is answered 500, so that the agent
// sends the report again, and logged once; the results before it stay.
TEST_F(DiagReports, AFailedSaveIsAnsweredAsAFailure) {
  enqueue("req-ok", "a1", acctA_);
  enqueue("req-full", "a1", acctA_);
  enqueue("req-after", "a1", acctA_);
  // Makes the insert of one chosen result fail inside the database while the others go through. A
  // TEMP trigger exists only on the connection that created it, so the save has to use that same
  // connection.
  store::testing::Script(*st_,
                         "CREATE TEMP TRIGGER full BEFORE INSERT ON diag_results WHEN NEW.request_id = 'req-full' "
                         "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  const std::string body = "{\"results\":[" + result("req-ok", "a", "") + "," + result("req-full", "b", "") + "," +
                           result("req-after", "c", "") + "]}";
  // Set up before the request so that it sees what the handler logs.
  base::testing::LogCapture logs;
  auto r = post("a1", "diag-results", body);
  expectRefusal(r, 500, "internal", "save failed");
  // The line names the device and the request, and the one after it checks that the database's own
  // message is logged once as well. The caller gets only the general text.
  EXPECT_EQ(logs.count("coordapi: diag-results: save failed dev=a1 request=\"req-full\": "), 1);
  EXPECT_EQ(logs.count("database or disk is full"), 1);
  EXPECT_EQ(st_->GetDiagResult(ctx_, "req-ok")->Output, "a");
  EXPECT_FALSE(st_->GetDiagResult(ctx_, "req-full").has_value());
  // The failed insert must leave the request pending, otherwise the repeated report would find
  // nothing left to answer.
  EXPECT_EQ(scalar("SELECT status FROM diag_requests WHERE id = 'req-full'"), "pending");
}

// The body is well-formed JSON for a request that exists, so its size is the only reason to refuse
// it.
TEST_F(DiagReports, BodyOverTheCapIsRefused) {
  enqueue("req-big", "a1", acctA_);
  const std::string prefix = R"({"results":[{"requestId":"req-big","output":")";
  const std::string suffix = R"("}]})";
  // Fills the output so that the whole body is exactly one byte over the cap, 4,194,305 bytes. The
  // listener's own cap is 1 MiB higher, so the refusal comes from the route.
  std::string body = prefix + std::string(kDiagResultsBodyLimit - prefix.size() - suffix.size() + 1, 'x') + suffix;
  ASSERT_EQ(body.size(), kDiagResultsBodyLimit + 1);
  expectRefusal(post("a1", "diag-results", body), 400, "bad_json", "invalid JSON body");
  EXPECT_FALSE(st_->GetDiagResult(ctx_, "req-big").has_value());
  EXPECT_EQ(scalar("SELECT status FROM diag_requests WHERE id = 'req-big'"), "pending");
}

// Only the form with a trailing Z and no fraction is accepted. "+00:00" names the same instant and
// is still refused, and February 30 has the right shape but is no date.
TEST(UpgradeTimes, WholeSecondUTCOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"2026-01-31T23:59:59Z", true},
                                         {"2026-01-31T23:59:59+00:00", false},
                                         {"2026-01-31T23:59:59.5Z", false},
                                         {"2026-01-31 23:59:59Z", false},
                                         {"2026-02-30T23:59:59Z", false},
                                         {"", false}}) {
    EXPECT_EQ(parseUTCWholeSecond(c.text).has_value(), c.ok) << c.text;
  }
}

// The limit counts characters, not bytes: each one here takes three bytes in UTF-8, so 4096 of
// them are 12,288 bytes and still fit.
TEST(UpgradeError, ClippedTo4096CodePoints) {
  std::string han;
  for (int i = 0; i < 5000; ++i) han += "错";
  std::string want;
  // The mark added at the end has five characters and counts towards the limit: 4091 + 5 = 4096.
  for (int i = 0; i < 4091; ++i) want += "错";
  want += "…(截断)";
  EXPECT_EQ(clipUpgradeError(han), want);
  // Exactly at the limit nothing is cut and no mark is added.
  std::string exact;
  for (int i = 0; i < 4096; ++i) exact += "错";
  EXPECT_EQ(clipUpgradeError(exact), exact);
  EXPECT_EQ(clipUpgradeError("short"), "short");
}

// Checks the refusal code for each bad field, then that a second report with the same start time
// does not overwrite the first.
TEST_F(Reports, UpgradeResultChecksAndKeepsTheNewestStart) {
  // Truncated because a time with a fraction would be refused for its form before the case at hand
  // was reached.
  auto at = [](base::Duration d) { return base::Time::Now().Add(d).Truncate(1s).FormatRFC3339(); };
  auto body = [](const std::string& state, const std::string& target, const std::string& started,
                 const std::string& finished, const std::string& error = "boom") {
    nlohmann::json j = {{"state", state}, {"target", target}, {"started_at", started}, {"error", error}};
    if (!finished.empty()) j["finished_at"] = finished;
    return j.dump();
  };
  struct Case {
    std::string name, body;
    int status;
    std::string code;
  };
  const std::string ok = at(-1h);
  // Each case spoils one point of an otherwise acceptable report, so the code shows which check
  // refused it. A start of 24 hours and one second ago lies just outside the window; truncation
  // moves it further out, never back in.
  const std::vector<Case> cases = {
      {"succeeded", body("succeeded", "v1.2.3", ok, ""), 400, "bad_state"},
      {"no v", body("failed", "1.2.3", ok, ""), 400, "bad_target"},
      {"two parts", body("failed", "v1.2", ok, ""), 400, "bad_target"},
      {"suffix", body("failed", "v1.2.3-rc1", ok, ""), 400, "bad_target"},
      {"offset form", body("failed", "v1.2.3", "2026-01-31T23:59:59+00:00", ""), 400, "bad_started_at"},
      {"fraction", body("failed", "v1.2.3", "2026-01-31T23:59:59.5Z", ""), 400, "bad_started_at"},
      {"bad finish", body("failed", "v1.2.3", ok, "yesterday"), 400, "bad_finished_at"},
      {"a day and a second ago", body("failed", "v1.2.3", at(-24h - 1s), ""), 400, "clock_skew"},
      {"finish in two days", body("failed", "v1.2.3", ok, at(48h)), 400, "clock_skew"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("a1", "upgrade-result", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(json(r)["code"], c.code);
  }
  EXPECT_FALSE(st_->LatestUpgradeResult(ctx_, "a1").has_value());

  // The next report has the same start but another target, another error and no finish, so any
  // change to the row would show.
  ASSERT_EQ(post("a1", "upgrade-result", body("failed", "v1.2.3", ok, at(-30min), "first")).status, 204);
  // Same start time again: accepted, row unchanged.
  ASSERT_EQ(post("a1", "upgrade-result", body("failed", "v9.9.9", ok, "", "second")).status, 204);
  auto row = st_->LatestUpgradeResult(ctx_, "a1");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Target, "v1.2.3");
  EXPECT_EQ(row->Error, "first");
  // The finish time of the first report survives a repeat that carried none.
  EXPECT_FALSE(row->FinishedAt.IsZero());
  // The upgrade report does not refresh the last-seen time.
  EXPECT_FALSE(st_->GetDevice(ctx_, "a1")->LastSeenAt.has_value());
}

TEST_F(Reports, TerminalStatusCapAndStandbyRefusal) {
  const std::string status = R"({"v":1,"supported":true,"listener":"127.0.0.1:7000"})";
  EXPECT_EQ(post("a1", "terminal-status", status).status, 204);
  // 70,000 filler characters put the body over the route's 65,536 bytes.
  std::string big = R"({"v":1,"listener":")" + std::string(70'000, 'x') + R"("})";
  expectRefusal(post("a1", "terminal-status", big), 400, "bad_json", "invalid JSON body");

  // A service layer that may not write refuses the status by its code.
  coordsvc::Deps d;
  d.Store = st_;
  // Stands in for a standby server, whose service layer must not write.
  d.Writable = [] { return false; };
  // Swapped in only now, so the status that was accepted with 204 above is refused with 503 for no
  // other reason than the service layer.
  srv_->Svc = coordsvc::New(std::move(d));
  auto r = post("a1", "terminal-status", status);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(json(r)["code"], "standby_read_only");
}

// What a hostile device gets from each report route. Every refusal
// stores nothing; "204, kept none" bodies are answered and leave no row.
TEST_F(Reports, HostileReportsPerRoute) {
  srv_->EndpointWakeInterval = {};
  // Spaces between JSON tokens are legal, so a padded body stays valid and can only be refused for
  // its size.
  const std::string pad(2 << 20, ' ');  // over every route's cap but diagnostics'
  // The list is pasted in as raw JSON, so its entries bring their own quotes; extra has to begin
  // with a comma.
  auto endpoints = [](const std::string& list, const std::string& extra = "") {
    return R"({"endpoints":[)" + list + "]" + extra + "}";
  };
  auto episodes = [](const std::string& one) { return R"({"episodes":[)" + one + "]}"; };
  // Leaves out endedAt when none is given, so that only the cases about the end have their end
  // checked.
  auto ep = [](const std::string& id, const std::string& started, const std::string& ended = "") {
    nlohmann::json j = {{"id", id}, {"subject", "coord"}, {"startedAt", started}};
    if (!ended.empty()) j["endedAt"] = ended;
    return j.dump();
  };
  struct Case {
    std::string name, route, body;
    int status;
    std::string code;  // of a refusal
  };
  // All cases hit the same device. The 18 refused endpoint reports come before the three accepted
  // ones, which suits a rate limit that counts accepted changes and not refusals. An episode out
  // of bounds is dropped quietly with 204, whereas a malformed or oversized body is a 400.
  const std::vector<Case> cases = {
      {"900 KB endpoint", "endpoint", endpoints("\"1.2.3.4:" + std::string(900'000, '1') + "\""), 400, "bad_json"},
      {"loopback", "endpoint", endpoints(R"("127.0.0.1:22")"), 400, "bad_endpoint"},
      {"metadata service", "endpoint", endpoints(R"("169.254.169.254:80")"), 400, "bad_endpoint"},
      {"v6 loopback", "endpoint", endpoints(R"("[::1]:41641")"), 400, "bad_endpoint"},
      {"v6 link-local", "endpoint", endpoints(R"("[fe80::1]:41641")"), 400, "bad_endpoint"},
      {"unspecified", "endpoint", endpoints(R"("0.0.0.0:41641")"), 400, "bad_endpoint"},
      {"this network", "endpoint", endpoints(R"("0.1.2.3:41641")"), 400, "bad_endpoint"},
      {"multicast", "endpoint", endpoints(R"("224.0.0.1:41641")"), 400, "bad_endpoint"},
      {"broadcast", "endpoint", endpoints(R"("255.255.255.255:41641")"), 400, "bad_endpoint"},
      {"no port", "endpoint", endpoints(R"("1.2.3.4")"), 400, "bad_endpoint"},
      {"port 0", "endpoint", endpoints(R"("1.2.3.4:0")"), 400, "bad_endpoint"},
      {"port too big", "endpoint", endpoints(R"("1.2.3.4:65536")"), 400, "bad_endpoint"},
      {"host name", "endpoint", endpoints(R"("example.com:41641")"), 400, "bad_endpoint"},
      {"bad second endpoint", "endpoint", endpoints(R"("1.2.3.4:1","127.0.0.1:1")"), 400, "bad_endpoint"},
      {"loopback observed", "endpoint", endpoints(R"("1.2.3.4:1")", R"(,"observedEndpoint":"127.0.0.1:1")"), 400,
       "bad_endpoint"},
      {"loopback local", "endpoint", endpoints(R"("1.2.3.4:1")", R"(,"localEndpoints":["127.0.0.1:1"])"), 400,
       "bad_endpoint"},
      {"NUL in an adapter", "endpoint",
       endpoints(R"("1.2.3.4:1")", R"(,"localEndpointsInfo":[{"addr":"10.0.0.2:1","adapter":"eth\u00000"}])"), 400,
       "bad_endpoint"},
      {"17 local endpoints", "endpoint",
       endpoints(R"("1.2.3.4:1")", R"(,"localEndpoints":[)" + [] {
         std::string l;
         for (int i = 0; i < 17; ++i) l += (i ? "," : "") + std::string("\"10.0.0.1:") + std::to_string(i + 1) + "\"";
         return l;
       }() + "]"),
       400, "bad_endpoint"},
      {"public v4, private LAN", "endpoint",
       endpoints(R"("1.2.3.4:41641")", R"(,"localEndpoints":["192.168.1.2:41641","10.1.2.3:1"])"), 204, ""},
      {"CGNAT", "endpoint", endpoints(R"("100.64.1.2:41641")"), 204, ""},
      {"public v6", "endpoint", endpoints(R"("[2001:db8::1]:41641")"), 204, ""},
      {"2 MiB link status", "link-status", R"({"links":[])" + pad + "}", 400, "bad_json"},
      {"2 MiB episodes", "disconnect-episodes", R"({"episodes":[])" + pad + "}", 400, "bad_json"},
      {"far-future episode", "disconnect-episodes", episodes(ep("future", "9999-12-31T23:59:59Z")), 204, ""},
      {"an hour ahead", "disconnect-episodes", episodes(ep("ahead", fromNow(1h))), 204, ""},
      {"four days old", "disconnect-episodes", episodes(ep("old", fromNow(-96h))), 204, ""},
      {"far-future end", "disconnect-episodes",
       episodes(ep("future-end", fromNow(-1h), "9999-12-31T23:59:59Z")), 204, ""},
      {"end before start", "disconnect-episodes", episodes(ep("backwards", fromNow(-1h), fromNow(-2h))), 204, ""},
      {"300-byte id", "disconnect-episodes", episodes(ep(std::string(300, 'i'), fromNow(-1h))), 204, ""},
      {"control in id", "disconnect-episodes", episodes(ep("id\u0001", fromNow(-1h))), 204, ""},
      {"empty id", "disconnect-episodes", episodes(ep("", fromNow(-1h))), 204, ""},
      {"over 4 MiB of diagnostics", "diag-results", R"({"results":[])" + std::string(kDiagResultsBodyLimit, ' ') + "}",
       400, "bad_json"},
      {"output a list", "diag-results", R"({"results":[{"requestId":"r","output":[1,2,3]}]})", 400, "bad_json"},
      {"result a list", "diag-results", R"({"results":[[1,2,3]]})", 400, "bad_json"},
      {"top-level list", "diag-results", R"([1,2,3])", 400, "bad_json"},
      {"2 MiB upgrade result", "upgrade-result", R"({"state":"failed")" + pad + "}", 400, "bad_json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("a1", c.route, c.body);
    // The text is clipped so that a failure does not print a huge body.
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    if (!c.code.empty()) {
      EXPECT_EQ(json(r)["code"], c.code);
    }
  }
  // Covers the episode cases answered with 204: being answered does not mean being kept.
  EXPECT_EQ(scalar("SELECT count(*) FROM disconnect_episodes"), "0");
  // The public IPv6 case is the last accepted endpoint report, so its address is the one left in
  // the store.
  EXPECT_EQ(scalar("SELECT last_endpoint FROM devices WHERE id = 'a1'"), "[2001:db8::1]:41641");
}

// Four reports of 150 episodes: far-future ones are kept nowhere, and the
// device keeps its newest episodes within its caps.
TEST_F(Reports, ADeviceKeepsItsNewestEpisodesWithinItsCaps) {
  // Numbers the episodes through all rounds, 0 to 599, and passes that number to the start-time
  // function. The index in the id is padded to three digits so that ids sort as text in the same
  // order as their start times.
  auto report = [&](int round, const std::function<std::string(int)>& started, int samples) {
    std::string body = R"({"episodes":[)";
    for (int i = 0; i < 150; ++i) {
      body += (i ? "," : "") +
              episode(fmt::format("r{}-{:03}", round, i), "", samples, "", started(round * 150 + i));
    }
    return body + "]}";
  };
  for (int round = 0; round < 4; ++round) {
    auto r = post("a1", "disconnect-episodes", report(round, [](int) { return "9999-12-31T23:59:59Z"; }, 1));
    ASSERT_EQ(r.status, 204) << r.body;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM disconnect_episodes"), "0");

  // Within the window: 600 episodes a minute apart, the last the newest.
  for (int round = 0; round < 4; ++round) {
    // Episode n starts 600 - n minutes ago, from ten hours back to one minute back, all inside the
    // 72-hour window. Only the per-device cap can therefore remove any.
    auto r = post("a1", "disconnect-episodes",
                  report(round, [](int n) { return fromNow(std::chrono::minutes(n - 600)); }, 1));
    ASSERT_EQ(r.status, 204) << r.body;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM disconnect_episodes"), std::to_string(kMaxDeviceEpisodes));
  // The newest 200 of 600 are numbers 400 to 599. 400 = 2 * 150 + 100 gives r2-100, and 599 = 3 *
  // 150 + 149 gives r3-149.
  EXPECT_EQ(scalar("SELECT min(id) || ' ' || max(id) FROM disconnect_episodes"), "r2-100 r3-149");
  // The times are stored as text of fixed width in UTC, so comparing strings compares instants.
  // Ten minutes is the clock skew that an episode may have.
  EXPECT_EQ(scalar("SELECT count(*) FROM disconnect_episodes WHERE started_at > strftime('%Y-%m-%dT%H:%M:%SZ', "
                   "'now', '+10 minutes')"),
            "0");

  // Fat samples: the device's bytes stay within its budget, newest kept.
  store::testing::Script(*st_, "DELETE FROM disconnect_episodes");
  // The same 600 episodes, now one second apart and with 40 samples each, after the table was
  // emptied.
  for (int round = 0; round < 4; ++round) {
    auto r = post("a1", "disconnect-episodes",
                  report(round, [](int n) { return fromNow(std::chrono::seconds(n - 600)); }, 40));
    ASSERT_EQ(r.status, 204) << r.body;
  }
  // Sums the encoded samples alone, while the budget covers the episodes' texts too, so the sum
  // has to stay within it.
  const auto bytes = std::stoll(scalar("SELECT sum(length(samples)) FROM disconnect_episodes"));
  EXPECT_LE(bytes, static_cast<long long>(kMaxDeviceEpisodeBytes));
  EXPECT_EQ(scalar("SELECT max(id) FROM disconnect_episodes"), "r3-149");
}

// Checks both limits of the encoder: the number of samples and the size of the finished array.
TEST(EpisodeSamples, TheFirstSamplesThatFitAsOneArray) {
  std::vector<protocol::DisconnectSample> samples(2000);
  // Gives each sample its own value, so samples that were lost or reordered would change the
  // encoded text.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i].LossPct = static_cast<std::int64_t>(i);
  auto all = base::json::Encode(std::vector<protocol::DisconnectSample>(samples.begin(), samples.begin() + 3));
  ASSERT_TRUE(all.has_value());
  auto three = encodeEpisodeSamples({samples.begin(), samples.begin() + 3});
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(*three, *all);  // the same bytes as the list encoded whole
  // No samples give an empty array, so what is stored can be parsed and counted like any other
  // list.
  EXPECT_EQ(*encodeEpisodeSamples({}), "[]");
  // 2000 bare samples stop at the count of 500. For that to be the limit that applies, those 500
  // have to fit into 163,840 bytes.
  auto capped = encodeEpisodeSamples(samples);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(nlohmann::json::parse(*capped).size(), kMaxEpisodeSamples);

  // Samples with many peers stop at the byte cap.
  protocol::DisconnectSample fat;
  // Twenty peers with keys of 44 characters make 880 bytes of keys in each sample. 500 such
  // samples exceed 440,000 bytes, so here the byte cap applies long before the count.
  fat.Peers = std::vector<protocol::DisconnectPeerSample>(20, protocol::DisconnectPeerSample{
                                                                  .PeerPublicKey = std::string(44, 'k')});
  auto big = encodeEpisodeSamples(std::vector<protocol::DisconnectSample>(500, fat));
  ASSERT_TRUE(big.has_value());
  EXPECT_LE(big->size(), kMaxEpisodeSampleBytes);
  // Parsing shows that the cut falls between samples and the array is still closed; a cut inside a
  // sample would not parse.
  auto parsed = nlohmann::json::parse(*big);
  EXPECT_GT(parsed.size(), 0u);
  EXPECT_LT(parsed.size(), 500u);
}

// Buries the known keys among large unknown values to show that the reader skips what it does not
// need, wherever it stands, and still finds each result.
TEST_F(DiagReports, OnlyWhatIsStoredIsKeptOfTheBody) {
  for (int i = 0; i < 22; ++i) enqueue("req-" + std::to_string(i), "a1", acctA_);
  // Unknown keys of every shape, at every level, and results past the
  // twentieth are read over; the five keys of the first twenty are kept.
  std::string noise = "[";
  // An array of 50,000 ones, 100,001 bytes long. It appears 23 times in the body, about 2.3 MB in
  // all, which stays under the cap of 4 MiB.
  for (int i = 0; i < 50'000; ++i) noise += (i ? ",1" : "1");
  noise += "]";
  std::string body = R"({"pad":)" + noise + R"(,"deep":[[[[{"a":[{"b":1}]}]]]],"results":[)";
  for (int i = 0; i < 22; ++i) {
    body += (i ? "," : "") + std::string(R"({"extra":)") + noise + R"(,"nested":{"x":[1,[2]]},"requestId":"req-)" +
            std::to_string(i) + R"(","action":"ping","output":"out-)" + std::to_string(i) + R"("})";
  }
  // A nested key that is also called results must not be taken for the top-level one; its list of
  // lists would be refused there.
  body += R"(],"after":{"results":[[1]]}})";
  // Makes sure that a failure below is about reading the body and not about its size.
  ASSERT_LE(body.size(), kDiagResultsBodyLimit);
  auto r = post("a1", "diag-results", body);
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(scalar("SELECT count(*) FROM diag_results"), "20");
  EXPECT_EQ(st_->GetDiagResult(ctx_, "req-19")->Output, "out-19");
  EXPECT_FALSE(st_->GetDiagResult(ctx_, "req-20").has_value());
  // The text breaks off inside the first result, so reading over unknown parts must not turn into
  // accepting an incomplete body.
  expectRefusal(post("a1", "diag-results", R"({"results":[{"requestId":"req-21")"), 400, "bad_json",
                "invalid JSON body");
}

// Uses a clock that the test moves by hand, so the budget cannot refill while the reports are
// being sent.
TEST_F(Reports, EndpointChangesAreRateLimitedPerDevice) {
  base::Time now = base::Time::Now();
  srv_->LimiterClock = [&] { return now; };
  auto report = [&](const std::string& device, int port) {
    return post(device, "endpoint", R"({"endpoints":["1.2.3.4:)" + std::to_string(port) + R"("]})");
  };
  // The first report counts as a change too, since the device had no endpoint yet. Ten changes at
  // one instant use up the budget.
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(report("a1", i).status, 204) << i;
  expectRefusal(report("a1", 11), 429, "endpoint_rate_limited", "endpoint changes too frequent; report again later");
  // Port 10 is what is stored, so this report changes nothing and is answered even while the
  // budget is empty.
  EXPECT_EQ(report("a1", 10).status, 204);  // no change: answered
  EXPECT_EQ(report("a2", 11).status, 204);  // another device has its own budget
  // The refused change to port 11 was not stored, so the agent has to report it again.
  EXPECT_EQ(scalar("SELECT last_endpoint FROM devices WHERE id = 'a1'"), "1.2.3.4:10");
  // Six seconds are enough to earn back one change.
  now = now.Add(6s);
  EXPECT_EQ(report("a1", 11).status, 204);
}

// Wake-ups are gathered per account: the first change goes out at once, and those that follow
// within the interval are held back and merged.
TEST_F(Reports, EndpointChangesOfABurstWakeTheAccountOnceMore) {
  // Far longer than the test runs, so the held-back wake-up cannot come from the timer.
  srv_->EndpointWakeInterval = std::chrono::hours(1);
  const auto before = topo_->Version(acctA_);
  // The devices take turns, a1 with odd ports and a2 with even ones. Each report is a real change,
  // and four per device stay below the rate limit of ten.
  for (int i = 1; i <= 8; ++i) {
    ASSERT_EQ(post(i % 2 ? "a1" : "a2", "endpoint", R"({"endpoints":["1.2.3.4:)" + std::to_string(i) + R"("]})")
                  .status,
              204);
  }
  // The first change woke the account at once; the rest wait for the
  // interval's end (here: the server's end) as one wake-up.
  EXPECT_EQ(topo_->Version(acctA_), before + 1);
  // Destroying the server has to deliver the wake-up that is still waiting, or peers would miss
  // the last changes before a shutdown. The topology is read afterwards, so it must outlive the
  // server.
  srv_.reset();
  // Seven changes were waiting, and they raise the version by one only.
  EXPECT_EQ(topo_->Version(acctA_), before + 2);
}

}  // namespace
}  // namespace coordapi
