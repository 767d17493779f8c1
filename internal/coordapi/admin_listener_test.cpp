/*
 * Exercises the admin HTTP routes and the helper functions behind them. The fixture tests send
 * requests through the listener, then read the database directly, so each checks both the wire
 * answer and the stored rows. The plain tests call the parsing, tail-cutting, lag and loopback
 * helpers with tables of inputs and expected values. A fake journal takes the place of the real
 * reader through the runJournal global and records the arguments it was given. Tests that change
 * that global or the zone keep the earlier value and assign it again afterwards, because both are
 * shared by the whole process.
 */
#include "internal/coordapi/admin_listener.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/coordapi/admin_fixture_test.h"
#include "internal/coordsvc/fleet/control.h"
#include "internal/coordsvc/core/errors.h"

namespace coordapi {
namespace {

using testing::AdminListener;
using testing::FakeJournal;
using testing::FakeEnqueuer;
using testing::utcPlus8;

TEST_F(AdminListener, ServerLogTailIsStoredAndReadBack) {
  // Taken before the enqueue so that completedAt can be bounded from below. The comparison further
  // down uses whole seconds, so a completion time stored without its fraction still passes.
  const base::Time before = base::Time::Now();
  // The device is ignored for a server-log action.
  const std::string id = enqueue(R"({"action":"coord_log_tail","device":"no-such-device"})");
  // 32 characters are the 8 of "diagreq_" plus 24 hex digits, the length that randomHex makes from
  // 12 bytes.
  ASSERT_EQ(id.size(), 32u) << id;
  EXPECT_TRUE(id.starts_with("diagreq_")) << id;
  EXPECT_EQ(id.substr(8).find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // The request has no params, so neither "--since" nor "--until" follows the fixed arguments.
  EXPECT_EQ(journal_.Last(), (std::vector<std::string>{"-u", "velta-coord", "--no-pager", "-o", "short-iso", "-n",
                                                       "50000"}));

  auto got = askAdmin("GET", "/admin/diag/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  auto j = json(got);
  EXPECT_EQ(j["requestId"], id);
  // The answer's action is empty even though the stored request row, checked below, holds
  // coord_log_tail.
  EXPECT_EQ(j["action"], "");
  EXPECT_EQ(j["output"], "2026-05-19T10:00:00+0000 box coord[1]: started\n");
  EXPECT_FALSE(j.contains("error")) << got.body;
  auto completed = base::Time::ParseRFC3339(j["completedAt"].get<std::string>());
  ASSERT_TRUE(completed.has_value());
  EXPECT_GE(completed->Unix(), before.Unix());

  // In SQLite a NULL operand makes the whole || expression NULL, hence the COALESCE around
  // delivered_at. The other columns must therefore be non-NULL, with empty text for the account,
  // device and params. The last number is the request's lifetime: it expires 600 seconds after its
  // creation.
  EXPECT_EQ(scalar("SELECT account_id || '|' || device_id || '|' || action || '|' || params || '|' || status || "
                   "'|' || created_by || '|' || COALESCE(delivered_at, 'null') || '|' || "
                   "(strftime('%s', expires_at) - strftime('%s', created_at)) FROM diag_requests WHERE id = '" +
                   id + "'"),
            "||coord_log_tail||done|admin|null|600");
  // The byte count is that of the decoded output, 47 here with the line break, and not of its
  // escaped JSON form.
  EXPECT_EQ(scalar("SELECT device_id || '|' || bytes || '|' || error FROM diag_results WHERE request_id = '" + id +
                   "'"),
            "|" + std::to_string(j["output"].get<std::string>().size()) + "|");

  // The relay's unit, with the params kept as sent.
  const std::string derp = enqueue(R"({"action":"derp_log_tail","params":{"max_bytes":5000}})");
  EXPECT_EQ(journal_.Last()[1], "velta-derp");
  EXPECT_EQ(scalar("SELECT params FROM diag_requests WHERE id = '" + derp + "'"), R"({"max_bytes":5000})");
}

TEST_F(AdminListener, FailedJournalReadIsAStoredError) {
  // The enqueue still succeeds when the journal cannot be read. The failure is stored as the
  // result's error with a "journalctl: " prefix, beside an empty output of 0 bytes.
  journal_.answer = base::Fail(base::Error("exit status 1"));
  const std::string id = enqueue(R"({"action":"coord_log_tail"})");
  auto got = askAdmin("GET", "/admin/diag/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  auto j = json(got);
  EXPECT_EQ(j["output"], "");
  EXPECT_EQ(j["error"], "journalctl: exit status 1");
  EXPECT_EQ(scalar("SELECT bytes FROM diag_results WHERE request_id = '" + id + "'"), "0");
}

TEST_F(AdminListener, RefusalsStoreNothing) {
  struct Case {
    std::string body;
    int status;
    std::string answer;  // the whole body
  };
  // Builds the exact bytes of a JSON refusal. nlohmann::json writes object keys in sorted order,
  // so "code" comes before "message", and a line break ends the body.
  auto err = [](const std::string& code, const std::string& msg) {
    return nlohmann::json({{"code", code}, {"message", msg}}).dump() + "\n";
  };
  const std::string bigParams = R"({"action":"coord_log_tail","params":")" + std::string(4095, 'x') + "\"}";
  // The table also pins the order of the checks. An unknown device gets 404 although no control
  // service is wired, while the existing a1 gets 500, so the device is looked up before the
  // service is needed. The two control actions are refused with plain text instead of a JSON body.
  for (const auto& c : std::vector<Case>{
           {"", 400, err("bad_json", "invalid JSON body")},
           {"not json", 400, err("bad_json", "invalid JSON body")},
           {R"({"action":7})", 400, err("bad_json", "invalid JSON body")},
           {R"({"action":"reboot"})", 400, err("bad_action", "unknown diag action")},
           {R"({})", 400, err("bad_action", "unknown diag action")},
           {R"({"action":"get_state","device":"a1"})", 403, "control actions require the admin console\n"},
           {R"({"action":"vpn_down","device":"a1"})", 403, "control actions require the admin console\n"},
           // 4097 bytes of params: the quotes count.
           {bigParams, 400, err("bad_params", "params too large")},
           {R"({"action":"traceroute","device":"nope"})", 404, err("device_not_found", "device not found")},
           {R"({"action":"traceroute"})", 404, err("device_not_found", "device not found")},
           // No control service wired.
           {R"({"action":"traceroute","device":"a1"})", 500, err("internal", "enqueue failed")},
       }) {
    auto r = askAdmin("POST", "/admin/diag", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(r.body, c.answer) << c.body.substr(0, 60);
  }
  // Counted once after the whole table: no refused request may leave a row behind or reach the
  // journal reader.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM diag_requests"), "0");
  EXPECT_TRUE(journal_.calls.empty());

  // Exactly 4096 bytes of params pass.
  const std::string edge = R"({"action":"coord_log_tail","params":")" + std::string(4094, 'x') + "\"}";
  // The 4094 letters and their two quotes make 4096 bytes, the largest size accepted; one more
  // letter is the refused case above.
  EXPECT_EQ(askAdmin("POST", "/admin/diag", edge).status, 200);

  // An id that was never issued gets the same answer as a request whose result has not arrived, so
  // a poller cannot tell the two apart.
  auto none = askAdmin("GET", "/admin/diag/diagreq_unknown");
  expectRefusal(none, 404, "no_result", "no result yet");
}

TEST_F(AdminListener, DeviceActionGoesToTheControlService) {
  // The test keeps its own pointer to the queue that the server uses, to look at the recorded
  // requests and to switch on failures later.
  auto q = std::make_shared<FakeEnqueuer>();
  srv_->DiagQueue = q;
  auto r = askAdmin("POST", "/admin/diag", R"({"device":"b1","action":"traceroute","params":{"target":"10.0.0.1"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The 64 letters after the prefix differ from the 24 hex digits of a server-log id: for a device
  // action the answer passes on the id that the queue returned.
  EXPECT_EQ(json(r), nlohmann::json({{"id", "diagreq_" + std::string(64, 'a')}}));
  ASSERT_EQ(q->requests.size(), 1u);
  const auto& req = q->requests[0];
  EXPECT_EQ(req.DeviceID, "b1");
  // The body names only the device, so the owner has to come from the stored device; b1 belongs to
  // account B.
  EXPECT_EQ(req.OwnerAccountID, acctB_);
  EXPECT_EQ(req.ReaderAccountID, "");
  EXPECT_EQ(req.Action, "traceroute");
  EXPECT_EQ(req.Params, R"({"target":"10.0.0.1"})");
  EXPECT_EQ(req.CreatedBy, "admin");
  EXPECT_EQ(req.IDPrefix, "");
  EXPECT_FALSE(req.DedupPending);
  EXPECT_FALSE(req.RecordStatus);
  EXPECT_TRUE(q->subjects[0].AccountID.empty());
  // The agent has not answered yet.
  expectRefusal(askAdmin("GET", "/admin/diag/" + json(r)["id"].get<std::string>()), 404, "no_result",
                "no result yet");

  // The standby error keeps its meaning as a 503 with its own code. Any other queue error, like
  // the one below, becomes a general 500 whose message does not reveal the cause.
  q->fail = coordsvc::ErrStandbyReadOnly;
  auto standby = askAdmin("POST", "/admin/diag", R"({"device":"a1","action":"wg_peers"})");
  EXPECT_EQ(standby.status, 503) << standby.body;
  EXPECT_EQ(json(standby)["code"], "standby_read_only");

  q->fail = base::Error("disk full");
  expectRefusal(askAdmin("POST", "/admin/diag", R"({"device":"a1","action":"wg_peers"})"), 500, "internal",
                "enqueue failed");
}

TEST_F(AdminListener, HealthAndStandby) {
  auto primary = askAdmin("GET", "/admin/health");
  EXPECT_EQ(primary.status, 200);
  EXPECT_EQ(primary.header("content-type"), "application/json");
  // Compared as raw text, so the key order, the spacing and the final line break are part of what
  // is checked.
  EXPECT_EQ(primary.body,
            "{\"role\":\"primary\",\"version\":\"v3.17.0\",\"writable\":true,\"writes_failing\":false}\n");
  // The role stays what it is while the store refuses writes.
  srv_->StoreWritesFailing = [] { return true; };
  EXPECT_EQ(askAdmin("GET", "/admin/health").body,
            "{\"role\":\"primary\",\"version\":\"v3.17.0\",\"writable\":true,\"writes_failing\":true}\n");
  srv_->StoreWritesFailing = nullptr;

  // Enqueued while the server is still writable, so that there is a stored result to read back in
  // standby.
  const std::string id = enqueue(R"({"action":"coord_log_tail"})");
  srv_->Writable = false;
  EXPECT_EQ(askAdmin("GET", "/admin/health").body,
            "{\"role\":\"standby\",\"version\":\"v3.17.0\",\"writable\":false,\"writes_failing\":false}\n");
  // Only the enqueue is refused, before its body is read.
  expectRefusal(askAdmin("POST", "/admin/diag", "not json"), 503, "standby_read_only",
                "control plane in standby (read-only)");
  EXPECT_EQ(askAdmin("GET", "/admin/diag/" + id).status, 200);
  EXPECT_EQ(askAdmin("GET", "/internal/terminal-allowlist?account=" + acctEmpty_).status, 200);
}

TEST_F(AdminListener, OnlyTheFourRoutes) {
  auto missing = askAdmin("GET", "/v1/devices");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(askAdmin("GET", "/admin/force/x").status, 404);
  // A known path with the wrong method answers 405, whereas an unknown path answers 404.
  EXPECT_EQ(askAdmin("PUT", "/admin/health").status, 405);
  EXPECT_EQ(askAdmin("POST", "/internal/terminal-allowlist").status, 405);
}

TEST(ServerLogParams, MaxBytesDefaultAndCeiling) {
  struct Case {
    std::string raw;
    std::int64_t want;
  };
  // The default is 8388608 bytes (8 MiB) and the ceiling 104857600 (100 MiB). Zero, negative
  // numbers, wrong types and params that are not an object fall back to the default without an
  // error; 200000000 is lowered to the ceiling.
  for (const auto& c : std::vector<Case>{
           {"", 8388608},
           {"null", 8388608},
           {"{}", 8388608},
           {R"({"max_bytes":0})", 8388608},
           {R"({"max_bytes":-5})", 8388608},
           {R"({"max_bytes":1000})", 1000},
           {R"({"max_bytes":104857600})", 104857600},
           {R"({"max_bytes":200000000})", 104857600},
           {R"({"max_bytes":"big"})", 8388608},
           {R"({"max_bytes":1.5})", 8388608},
           {"[1,2]", 8388608},
       }) {
    EXPECT_EQ(parseServerLogParams(c.raw).MaxBytes, c.want) << c.raw;
  }
}

TEST(ServerLogParams, SinceAndUntilInTheHostZone) {
  // The fake must outlive its use through runJournal, which is a global. The current reader and
  // zone are kept for the two assignments that end the test.
  FakeJournal journal;
  auto savedReader = runJournal;
  auto savedZone = serverLogLocation;
  runJournal = journal.Reader();
  serverLogLocation = utcPlus8;
  const std::vector<std::string> base = {"-u", "velta-coord", "--no-pager", "-o", "short-iso", "-n", "50000"};
  struct Case {
    std::string params;
    std::vector<std::string> extra;
  };
  // The zone is eight hours ahead of UTC, so 10:00:00Z becomes 18:00:00. 23:30:00.75+02:00 is
  // 21:30 UTC, which is 05:30:00 on the next day, with the fraction dropped. A bound that is not
  // RFC 3339, such as a bare date or one with a space for the "T", is left out on its own, and a
  // valid other bound is still used.
  for (const auto& c : std::vector<Case>{
           {"", {}},
           {R"({"from":"2026-05-19T10:00:00Z"})", {"--since", "2026-05-19 18:00:00"}},
           {R"({"from":"2026-05-19T23:30:00.75+02:00"})", {"--since", "2026-05-20 05:30:00"}},
           {R"({"until":"2026-12-31T16:00:01Z"})", {"--until", "2027-01-01 00:00:01"}},
           {R"({"from":"2026-05-19T10:00:00Z","until":"2026-05-19T11:00:00Z"})",
            {"--since", "2026-05-19 18:00:00", "--until", "2026-05-19 19:00:00"}},
           {R"({"from":"2026-05-19","until":"2026-05-19T11:00:00Z"})", {"--until", "2026-05-19 19:00:00"}},
           {R"({"from":"yesterday"})", {}},
           {R"({"from":"2026-05-19 10:00:00"})", {}},
           {"not json", {}},
       }) {
    auto out = runServerLogTail(base::Context::Background(), "coord_log_tail", c.params);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    auto want = base;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(journal.Last(), want) << c.params;
  }
  // An action without a journal unit is an error and does not fall back to one of the two units.
  auto unknown = runServerLogTail(base::Context::Background(), "wg_peers", "");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "unknown server log action: wg_peers");
  runJournal = savedReader;
  serverLogLocation = savedZone;
}

TEST(ServerLogParams, TailStartsAtALine) {
  struct Case {
    std::string name, output;
    std::int64_t max;
    std::string want;
  };
  const std::string head = "0123456789";  // the 10 bytes cut off
  // In the second case the last 20 bytes are "abcd", a line break and "efghijklmnopqr" with its
  // break. The partial first line goes, and 15 bytes remain. Where nothing but white space would
  // follow the first break, the full 20 bytes stay, which includes a break that is the very last
  // byte.
  for (const auto& c : std::vector<Case>{
           {"short enough", "abc\ndef\n", 8, "abc\ndef\n"},
           {"line break as fifth byte", head + "abcd\nefghijklmnopqr\n", 20, "efghijklmnopqr\n"},
           {"blank after the break", head + "abcdefghijklmn\n   \n\n", 20, "abcdefghijklmn\n   \n\n"},
           {"only spaces and breaks", head + "      \n \n    \n  \n  \n", 20, "      \n \n    \n  \n  \n"},
           {"no line break", head + "abcdefghijklmnopqrst", 20, "abcdefghijklmnopqrst"},
           {"break is the last byte", head + "abcdefghijklmnopqrs\n", 20, "abcdefghijklmnopqrs\n"},
       }) {
    // Guards the table itself: a case that begins with head must be exactly 10 bytes over its
    // limit, so that the cut falls right behind head.
    if (c.output.starts_with(head)) {
      EXPECT_EQ(c.output.size(), static_cast<std::size_t>(c.max) + 10) << c.name;
    }
    EXPECT_EQ(tailCut(c.output, c.max), c.want) << c.name;
  }

  // The same cut once more, now through runServerLogTail with the limit taken from the params.
  FakeJournal journal;
  journal.answer = head + "abcd\nefghijklmnopqr\n";
  auto savedReader = runJournal;
  runJournal = journal.Reader();
  auto out = runServerLogTail(base::Context::Background(), "derp_log_tail", R"({"max_bytes":20})");
  // Put back before the assertions, since a failing ASSERT leaves the test at once.
  runJournal = savedReader;
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "efghijklmnopqr\n");
}

TEST(ServerLogParams, RealReaderRunsWithoutAShell) {
  // Whatever the host has, the reader never reports success for an
  // argument a shell would expand, and a missing program is named.
  auto out = execJournalctl(base::Context::Background(), {"-u", "$(touch /tmp/never)", "--no-pager", "-n", "1"});
  // The host may lack journalctl or the unit, so both outcomes are accepted; only a failure
  // without any text is wrong.
  if (!out) {
    EXPECT_FALSE(out.error().Text().empty());
  }
  EXPECT_NE(access("/tmp/never", F_OK), 0);

  // The context has ended before the call, so the error must be the context's own and not one
  // about the program.
  auto [done, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto cancelled = execJournalctl(done, {"--no-pager"});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().Text(), "context canceled");
}

TEST(ReplicationLag, FromHeartbeat) {
  const base::Time now = base::Time::Unix(1'800'000'000);  // 2027-01-15T08:00:00Z
  struct Case {
    std::string heartbeat;
    std::optional<double> want;
  };
  // From 07:58:29.5 to 08:00:00 is 90.5 seconds, and 09:58:29.5+02:00 is the same instant. A
  // heartbeat later than now gives a negative lag that is not raised to zero: one nanosecond ahead
  // is -1e-9.
  for (const auto& c : std::vector<Case>{
           {"", std::nullopt},
           {"yesterday", std::nullopt},
           {"2027-01-15 07:58:29Z", std::nullopt},
           {"2027-01-15T07:58:29.5Z", 90.5},
           {"2027-01-15T07:58:29.500000000Z", 90.5},
           {"2027-01-15T09:58:29.5+02:00", 90.5},
           {"2027-01-15T08:00:00.000000001Z", -1e-9},
           {"2027-01-15T07:55:00Z", 300},
       }) {
    auto got = ComputeLagSeconds(c.heartbeat, now);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.heartbeat;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.heartbeat;
    }
  }
}

TEST(LoopbackOnly, PeersOutsideLoopbackAreRefused) {
  struct Case {
    std::string peer;
    bool loopback;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:5000", true},
           {"127.255.3.4:1", true},
           {"[::1]:80", true},
           {"[::ffff:127.0.0.1]:80", true},
           {"10.0.0.1:5000", false},
           {"192.168.1.2:80", false},
           {"[::ffff:10.0.0.1]:80", false},
           {"[fe80::1%eth0]:80", false},
           {"[::]:80", false},
           {"0.0.0.0:80", false},
           {"localhost:80", false},
           {"127.0.0.1", false},
           {"", false},
       }) {
    EXPECT_EQ(isLoopbackPeer(c.peer), c.loopback) << c.peer;
  }

  // The inner handler would answer 204, so both the flag and the status show whether it ran. An
  // empty peer address is refused like a foreign one.
  bool called = false;
  auto h = loopbackOnly([&](httpd::Request&, httpd::Response& w) {
    called = true;
    w.WriteHeader(204);
  });
  auto req = httpd::Request::Make("GET", "/admin/health");
  ASSERT_TRUE(req.has_value());
  httpd::Response w;
  h(*req, w);  // a request with no peer address
  EXPECT_FALSE(called);
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(w.Body(), "forbidden\n");
}

}  // namespace
}  // namespace coordapi
