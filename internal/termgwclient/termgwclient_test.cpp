/*
 * Runs the client over HTTP against a scripted host and checks both what the host recorded and
 * what the caller gets back. The fixture builds host, token issuer and target around one shared
 * secret; a test then scripts an answer, makes a call and looks at the result, the typed error
 * detail or the recorded requests. Error texts are compared whole or by prefix, so rewording a
 * message in the client breaks tests here. Later tests swap the client, the target or the bearer
 * to reach the time limits, the defaults and the failures that come before an answer.
 */
#include "internal/termgwclient/termgwclient.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/termgwclient/fakehost_test.h"
#include "internal/token/issuer.h"

namespace termgwclient {
namespace {

using testing::FakeHost;
using namespace std::chrono_literals;

const std::string kSecret(32, 's');

class TermgwClient : public ::testing::Test {
 protected:
  TermgwClient()
      : host_("h1", kSecret),
        issuer_(token::Issuer::NewIssuerWithSecrets({kSecret}, 1min)),
        target_{.HostID = "h1", .BaseURL = host_.URL(), .Bearer = IssuerBearer(issuer_)} {}

  // Members are built in this order whatever the constructor lists: target_ reads the URL of host_
  // and takes issuer_ for its bearer, so it must stay below both.
  base::Context ctx_ = base::Context::Background();
  FakeHost host_;
  std::shared_ptr<const token::Issuer> issuer_;
  Target target_;
  Client client_;
};

// Bodies are compared as exact text, so key names, key order and the missing blanks between them
// are all pinned.
TEST_F(TermgwClient, PostsEachBodyWithAVerifiedBearer) {
  struct Case {
    std::function<base::Result<void>()> call;
    std::string path;
    std::string body;
  };
  // One script answers all five posts. Its body holds both the ok flag and the exact owner scope,
  // so it satisfies whichever confirmation a call asks for.
  host_.Script("", {.Body = R"({"ok":true,"scope":"owner"})"});
  std::vector<Case> cases{
      {[&] { return client_.Kill(ctx_, target_, "web-vip010168000005"); }, "/api/kill",
       R"({"session":"web-vip010168000005"})"},
      {[&] { return client_.KillOwned(ctx_, target_, "web-a", "wt_u1"); }, "/api/kill-owned",
       R"({"session":"web-a","ownerUser":"wt_u1"})"},
      {[&] { return client_.KillDevice(ctx_, target_, "10.168.0.5", "dev_1"); }, "/api/kill-device",
       R"({"vip":"10.168.0.5","deviceID":"dev_1"})"},
      {[&] { return client_.KillDeviceOwned(ctx_, target_, "", "dev_1", "wt_u1"); }, "/api/kill-device-owned",
       R"({"vip":"","deviceID":"dev_1","ownerUser":"wt_u1"})"},
      {[&] {
         // Version and IssuedAt name the same instant: 1765900000 seconds give 2025-12-16T15:46:40
         // and the other 123456789 nanoseconds the fraction. The version is above 2^53, so writing
         // it through a double would lose digits and fail the comparison.
         return client_.PushACL(ctx_, target_,
                                ACLSnapshot{.Version = 1765900000123456789ULL,
                                            .HostID = "h1",
                                            .IssuedAt = base::Time::Unix(0, 1765900000123456789LL),
                                            .Devices = {{"dev_a", "acct_b", "10.168.0.2"}}});
       },
       "/api/acl",
       R"({"version":1765900000123456789,"host_id":"h1","issued_at":"2025-12-16T15:46:40.123456789Z",)"
       R"("devices":[{"device_id":"dev_a","account_id":"acct_b","virtual_ip":"10.168.0.2"}]})"},
  };
  for (const auto& c : cases) {
    auto res = c.call();
    ASSERT_TRUE(res) << c.path << ": " << res.error().Text();
    auto calls = host_.CallsTo(c.path);
    ASSERT_EQ(calls.size(), 1u) << c.path;
    EXPECT_EQ(calls[0].Method, "POST");
    EXPECT_EQ(calls[0].ContentType, "application/json");
    EXPECT_EQ(calls[0].Body, c.body);
    EXPECT_EQ(calls[0].BearerErr, "") << c.path;
  }
}

// With three slashes left in place the recorded path would be ////api/kill, so an equal path in
// all three calls shows that they are dropped.
TEST_F(TermgwClient, TrailingSlashesGiveTheSameURL) {
  for (const std::string suffix : {"", "/", "///"}) {
    Target t = target_;
    t.BaseURL += suffix;
    ASSERT_TRUE(client_.Kill(ctx_, t, "web-a")) << suffix;
  }
  auto calls = host_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) EXPECT_EQ(c.Path, "/api/kill");
}

TEST_F(TermgwClient, ConnectionsAreReused) {
  host_.Script("/api/sessions", {.Body = "[]"});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client_.Kill(ctx_, target_, "web-a"));
  ASSERT_TRUE(client_.Sessions(ctx_, target_));
  EXPECT_EQ(host_.Calls().size(), 4u);
  EXPECT_EQ(host_.Connections(), 1u);
  // A copy of the client shares its connections; another client has its own.
  Client copy = client_;
  // Copying a client copies its shared pointer to the transport, and the pool lives there; a
  // default-constructed client makes a transport of its own, hence the second connection below.
  ASSERT_TRUE(copy.Kill(ctx_, target_, "web-a"));
  EXPECT_EQ(host_.Connections(), 1u);
  Client other;
  ASSERT_TRUE(other.Kill(ctx_, target_, "web-a"));
  EXPECT_EQ(host_.Connections(), 2u);
}

TEST_F(TermgwClient, StatusAndAckErrors) {
  host_.Script("/api/kill-device-owned", {.Status = 404, .Body = "404 page not found"});
  auto res = client_.KillDeviceOwned(ctx_, target_, "10.168.0.5", "dev_1", "wt_u1");
  ASSERT_FALSE(res);
  auto* se = base::As<StatusError>(res.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code, 404);
  EXPECT_EQ(se->Path, "/api/kill-device-owned");
  EXPECT_EQ(se->Host, "h1");
  EXPECT_EQ(res.error().Text(), R"(termgw: host "h1" /api/kill-device-owned returned 404)");
  EXPECT_EQ(base::As<AckError>(res.error()), nullptr);

  // Padded to at least 300 bytes so that the error's Body, cut at 120, differs from the whole
  // page.
  std::string page = "<!doctype html><html><head><title>ttyd - Terminal</title></head><body>";
  while (page.size() < 300) page += "<div class=\"terminal\">xterm</div>";
  host_.Script("/api/kill-owned", {.Body = page, .ContentType = "text/html"});
  res = client_.KillOwned(ctx_, target_, "web-a", "wt_u1");
  ASSERT_FALSE(res);
  auto* ae = base::As<AckError>(res.error());
  ASSERT_NE(ae, nullptr);
  EXPECT_EQ(ae->Body, page.substr(0, 120));
  EXPECT_EQ(ae->Path, "/api/kill-owned");
  EXPECT_EQ(res.error().Text(),
            R"(termgw: host "h1" /api/kill-owned answered 200 without the expected ack (pre-upgrade termgw )"
            R"(reverse-proxied it to ttyd; nothing was applied on that host): )" +
                base::Quote(page.substr(0, 120)));
  EXPECT_EQ(base::As<StatusError>(res.error()), nullptr);
}

// The two checks work differently: the owner check looks for fixed bytes, the ok check decodes
// JSON. A blank after the colon therefore fails the first alone (row two), and ok set to false
// fails the second alone (row three).
TEST_F(TermgwClient, ConfirmationChecks) {
  struct Case {
    std::string answer;
    bool owner;  // KillOwned passes
    bool ok;     // PushACL passes
  };
  // 5020 bytes in full. The post stops reading at 4096, inside the padding, so the ok check gets
  // broken JSON and refuses although ok is true at its start.
  const std::string cutJSON = R"({"ok":true,"pad":")" + std::string(5000, 'x') + R"("})";
  for (const auto& c : std::vector<Case>{
           {R"({"ok":true,"scope":"owner"})", true, true},
           {R"({"ok": true, "scope": "owner"})", false, true},
           {R"({"ok":false,"scope":"owner"})", true, false},
           {R"({"ok":false})", false, false},
           {R"({"ok":"true"})", false, false},
           {"null", false, false},
           {"[]", false, false},
           {"", false, false},
           {cutJSON, false, false},
       }) {
    host_.Script("", {.Body = c.answer});
    EXPECT_EQ(client_.KillOwned(ctx_, target_, "web-a", "wt_u1").has_value(), c.owner) << c.answer.substr(0, 40);
    auto acl = client_.PushACL(ctx_, target_, ACLSnapshot{.HostID = "h1"});
    EXPECT_EQ(acl.has_value(), c.ok) << c.answer.substr(0, 40);
    if (!acl) {
      EXPECT_NE(base::As<AckError>(acl.error()), nullptr) << acl.error().Text();
    }
  }
}

TEST_F(TermgwClient, PostsReadAtMost4096Bytes) {
  host_.Script("/api/kill", {.Body = std::string(10000, 'a')});
  // post is called directly because Kill hands back no answer bytes, and the null check lets a
  // body of plain letters pass.
  auto raw = client_.post(ctx_, target_, kPathKill, KillRequest{.Session = "web-a"}, nullptr);
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(*raw, std::string(4096, 'a'));
  // An answer of exactly the limit comes back whole; for posts a longer one is cut silently,
  // unlike the session list.
  host_.Script("/api/kill", {.Body = std::string(4096, 'b')});
  raw = client_.post(ctx_, target_, kPathKill, KillRequest{.Session = "web-a"}, nullptr);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 4096u);
}

TEST_F(TermgwClient, Sessions) {
  struct Case {
    std::string answer;
    std::size_t n;
  };
  for (const auto& c : std::vector<Case>{{"[]", 0}, {"null", 0}, {" [ ] ", 0}}) {
    host_.Script("/api/sessions", {.Body = c.answer});
    auto got = client_.Sessions(ctx_, target_);
    ASSERT_TRUE(got) << c.answer << ": " << got.error().Text();
    EXPECT_EQ(got->size(), c.n);
  }
  // The first row has an unknown key, which is ignored, and the second only a name, whose other
  // fields must stay at their zero values.
  host_.Script("/api/sessions",
               {.Body = R"([{"Name":"web-vip010168000005","Attached":true,"IdleSeconds":7,"SocketPath":"/run/a",)"
                        R"("OwnerUID":1001,"OwnerGID":1002,"OwnerUser":"wt_u1","CreatedUnix":1700000000,)"
                        R"("Origin":"account","Host":"h1","Extra":[1]},{"Name":"web-b"}])"});
  auto got = client_.Sessions(ctx_, target_);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  termproto::HostWebtermSession want;
  want.Name = "web-vip010168000005";
  want.Attached = true;
  want.IdleSeconds = 7;
  want.SocketPath = "/run/a";
  want.OwnerUID = 1001;
  want.OwnerGID = 1002;
  want.OwnerUser = "wt_u1";
  want.CreatedUnix = 1700000000;
  want.Origin = "account";
  want.Host = "h1";
  EXPECT_EQ((*got)[0], want);
  EXPECT_EQ((*got)[1].Name, "web-b");
  EXPECT_EQ((*got)[1].OwnerUID, 0u);
  auto calls = host_.CallsTo("/api/sessions");
  EXPECT_EQ(calls.back().Method, "GET");
  EXPECT_EQ(calls.back().ContentType, "");
  EXPECT_EQ(calls.back().BearerErr, "");

  // An object in place of the array, a page that is not JSON, and a negative number for an
  // unsigned field: each fails the whole call, so no partial list comes back.
  for (const std::string bad : {"{}", "<html>", R"([{"OwnerUID":-1}])"}) {
    host_.Script("/api/sessions", {.Body = bad});
    auto res = client_.Sessions(ctx_, target_);
    ASSERT_FALSE(res) << bad;
    EXPECT_TRUE(res.error().Text().starts_with(R"(termgw: decode /api/sessions response from host "h1": )"))
        << res.error().Text();
  }
}

TEST_F(TermgwClient, SessionListAboveTheBoundIsRefused) {
  // Each row ends in a comma and the last comma becomes the closing bracket, so the text is valid
  // JSON and only its size can be the reason for the refusal.
  std::string big = "[";
  const std::string one = R"({"Name":"web-a","SocketPath":")" + std::string(1000, 'p') + R"("},)";
  while (big.size() <= kSessionsAnswerLimit) big += one;
  big.back() = ']';
  host_.Script("/api/sessions", {.Body = big});
  auto res = client_.Sessions(ctx_, target_);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(),
            R"(termgw: read /api/sessions response from host "h1": answer exceeds the limit of 4194304 bytes)");
  // Just under the bound is read whole.
  big = "[" + std::string(kSessionsAnswerLimit - 2, ' ') + "]";
  // The two brackets and the blanks between them make exactly 4194304 bytes, so an answer as long
  // as the limit is still accepted.
  host_.Script("/api/sessions", {.Body = big});
  auto ok = client_.Sessions(ctx_, target_);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(ok->empty());
}

TEST_F(TermgwClient, AHangingHostFailsAtTheOverallLimitOrTheCallersDeadline) {
  host_.Script("/api/kill", {.Hang = true});
  auto quick = Client::NewWithOptions(0ms, 200ms, nullptr);
  auto res = quick.Kill(ctx_, target_, "web-a");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), R"(termgw: POST /api/kill to host "h1" failed: Post )" +
                                    base::Quote(target_.BaseURL + "/api/kill") + ": context deadline exceeded");
  EXPECT_TRUE(base::Is(res.error(), base::ErrDeadlineExceeded));

  // The caller's earlier deadline wins over a long overall limit.
  auto slow = Client::NewWithOptions(0ms, std::chrono::minutes(10), nullptr);
  // Ten minutes against 200 ms: if the client replaced the caller's deadline with its own limit,
  // the call would hang here instead of failing.
  auto [short_ctx, cancel] = base::Context::WithTimeout(ctx_, 200ms);
  res = slow.Kill(short_ctx, target_, "web-a");
  cancel();
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), base::ErrDeadlineExceeded)) << res.error().Text();

  // A cancelled caller fails before anything is sent.
  auto [gone, stop] = base::Context::WithCancel(ctx_);
  stop();
  res = client_.Kill(gone, target_, "web-a");
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), base::ErrCanceled)) << res.error().Text();
  host_.ReleaseHangs();
}

TEST_F(TermgwClient, Defaults) {
  EXPECT_EQ(client_.Overall(), 5s);
  EXPECT_EQ(client_.DialTimeout(), 2s);
  auto c = Client::NewWithOptions(-1ms, 0ms, nullptr);
  EXPECT_EQ(c.Overall(), 5s);
  EXPECT_EQ(c.DialTimeout(), 2s);
  c = Client::NewWithOptions(300ms, 700ms, nullptr);
  EXPECT_EQ(c.Overall(), 700ms);
  EXPECT_EQ(c.DialTimeout(), 300ms);
}

// Fails every time it is asked, so the error text of the minting step can be seen behind the
// client's own prefix.
class failingBearer final : public BearerSource {
 public:
  base::Result<std::string> IssueTermgwInternal(std::string_view) const override {
    return base::Fail(base::Error("no secret"));
  }
};

// The rows move outward: no bearer source, minting fails, no request can be built from the URL,
// the send fails, and at last the host turns the token down.
TEST_F(TermgwClient, RefusalsBeforeSending) {
  struct Case {
    Target target;
    std::string text;
  };
  // Minting with this secret succeeds on the client's side; the mismatch comes out only when the
  // host checks the token and answers 401.
  auto wrongSecret = token::Issuer::NewIssuerWithSecrets({std::string(32, 'w')}, 1min);
  for (const auto& c : std::vector<Case>{
           {{.HostID = "h1", .BaseURL = host_.URL()}, R"(termgw: no bearer source for host "h1")"},
           {{.HostID = "h1", .BaseURL = host_.URL(), .Bearer = std::make_shared<failingBearer>()},
            R"(termgw: mint internal bearer for host "h1": no secret)"},
           {{.HostID = "", .BaseURL = host_.URL(), .Bearer = IssuerBearer(issuer_)},
            R"(termgw: mint internal bearer for host "": )"},
           {{.HostID = "h1", .BaseURL = "h1.example.test", .Bearer = IssuerBearer(issuer_)},
            R"(termgw: build POST /api/kill request for host "h1": )"},
           {{.HostID = "h1", .BaseURL = "http://[::1", .Bearer = IssuerBearer(issuer_)},
            R"(termgw: build POST /api/kill request for host "h1": )"},
           {{.HostID = "h1", .BaseURL = "http://127.0.0.1:1", .Bearer = IssuerBearer(issuer_)},
            R"(termgw: POST /api/kill to host "h1" failed: Post "http://127.0.0.1:1/api/kill": )"},
           {{.HostID = "h1", .BaseURL = "ftp://127.0.0.1:1", .Bearer = IssuerBearer(issuer_)},
            R"(termgw: POST /api/kill to host "h1" failed: )"},
           {{.HostID = "h1", .BaseURL = host_.URL(), .Bearer = IssuerBearer(std::move(wrongSecret))},
            R"(termgw: host "h1" /api/kill returned 401)"},
       }) {
    auto res = client_.Kill(ctx_, c.target, "web-a");
    ASSERT_FALSE(res) << c.text;
    EXPECT_TRUE(res.error().Text().starts_with(c.text)) << res.error().Text();
  }
  // Only the last one reached the host.
  EXPECT_EQ(host_.Calls().size(), 1u);
}

}  // namespace
}  // namespace termgwclient
