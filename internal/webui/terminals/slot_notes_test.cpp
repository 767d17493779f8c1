/*
 * Tests slot notes from cleaning to storage: the cleaning rule on literal strings, the overlay on
 * made-up times, the forwarder against a loopback HTTP server, and the receiving handler against a
 * device store. The forwarder's tests read the request back from the server's recorded fields and
 * check the message a person would see for each failure. The receiver's tests call the handler
 * directly and then read the notes from the store, so they cover what was written as well as what
 * was answered. Both sides use token issuers built from the same kind of test secret, and no test
 * waits for the overlay's ten minutes.
 */
#include "internal/webui/terminals/slot_notes.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <thread>

#include "internal/base/testlog.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/core/webreader.h"
#include "internal/httpd/server.h"
#include "internal/store/devices_testutil.h"
#include "internal/token/issuer.h"
#include "internal/webui/frame/testutil_test.h"

namespace webui {
namespace {

using namespace std::chrono_literals;

TEST(SlotNotes, Cleaning) {
  struct Case {
    std::string in, out;
  };
  // Line breaks are replaced one for one, so CR LF leaves two spaces. Literals such as "\x01" "b"
  // are split because a hex escape would otherwise take the following b as one of its digits.
  for (const auto& c : std::vector<Case>{
           {" build\tbox ", "build box"},
           {"a\r\nb", "a  b"},
           {"a\x01" "b\x7f" "c", "abc"},
           {"a\xc2\x85" "b\xc2\x9f" "c\xc2\xa0", "abc"},  // U+0085 and U+009F dropped, U+00A0 trimmed
           {"构建\xff机", "构建\xef\xbf\xbd机"},            // invalid UTF-8 as U+FFFD
           {"\t \n", ""},
       }) {
    EXPECT_EQ(cleanSlotNote(c.in), c.out) << c.in;
  }
}

// One overlay serves all the steps, so their order matters: the Size() checks show that a step has
// left nothing behind for the next. Times are passed in as seconds after t0, so nothing sleeps.
TEST(SlotNotes, OverlayOnAClock) {
  slotNoteOverlay o;
  const base::Time t0 = base::Time::Unix(1'800'000'000);
  auto at = [&](int s) { return t0.Add(std::chrono::seconds(s)); };
  using N = slotNoteOverlay::notes;
  const N stored{{1, "old"}, {2, "keep"}};

  // A pending note shows until the replica has it, then leaves.
  o.Put("coord", "D", "acct_a", 1, "new", t0);
  // At 10 s the replica still returns "old", so the pending "new" covers it and stays. Once the
  // replica returns "new" itself, the entry has done its work and is dropped.
  EXPECT_EQ(o.Merge("coord", "D", "acct_a", stored, at(10)), (N{{1, "new"}, {2, "keep"}}));
  EXPECT_EQ(o.Merge("coord", "D", "acct_a", N{{1, "new"}}, at(30)), (N{{1, "new"}}));
  EXPECT_EQ(o.Size(), 0u);

  // A pending note older than 600 s is ignored and removed.
  o.Put("coord", "D", "acct_a", 3, "stale", t0);
  // An age of exactly 600 s already counts as expired: the stored notes come back unchanged and
  // slot 3 does not appear.
  EXPECT_EQ(o.Merge("coord", "D", "acct_a", stored, at(600)), stored);
  EXPECT_EQ(o.Size(), 0u);

  // A tombstone hides the stored note until the replica lost it.
  EXPECT_TRUE(o.MarkTombstoneIfNoLive("coord", "D", "acct_a", 2, t0));
  // The tombstone has the same bound: live at 599 s, gone at 600 s.
  EXPECT_TRUE(o.TombstoneLive("coord", "D", "acct_a", 2, at(599)));
  EXPECT_FALSE(o.TombstoneLive("coord", "D", "acct_a", 2, at(600)));
  // Slot 2 is hidden while the replica still has it. The next merge gets a replica without slot 2,
  // which removes the tombstone.
  EXPECT_EQ(o.Merge("coord", "D", "acct_a", stored, at(5)), (N{{1, "old"}}));
  EXPECT_EQ(o.Merge("coord", "D", "acct_a", N{{1, "old"}}, at(6)), (N{{1, "old"}}));
  EXPECT_EQ(o.Size(), 0u);

  // A fresh note wins over a kill's tombstone for ten minutes.
  o.Put("coord", "D", "acct_a", 4, "mine", t0);
  // The note put at t0 is 100 s old, so no tombstone may replace it. At 600 s it has expired and
  // the same call succeeds.
  EXPECT_FALSE(o.MarkTombstoneIfNoLive("coord", "D", "acct_a", 4, at(100)));
  EXPECT_FALSE(o.TombstoneLive("coord", "D", "acct_a", 4, at(100)));
  EXPECT_TRUE(o.MarkTombstoneIfNoLive("coord", "D", "acct_a", 4, at(600)));

  // Other keys are never touched by a merge.
  o.Put("h1", "D", "acct_a", 1, "x", t0);
  o.Put("coord", "E", "acct_a", 1, "x", t0);
  o.Put("coord", "D", "acct_b", 1, "x", t0);
  // Four entries exist here: the tombstone for slot 4 and the three just put. At 10,000 s all are
  // past their age, yet the merge clears those of its own host, device and account and leaves the
  // other three.
  const std::size_t before = o.Size();
  (void)o.Merge("coord", "D", "acct_a", {}, at(10'000));
  EXPECT_EQ(o.Size(), before - 1);  // only (coord, D, acct_a) slot 4 went
}

// A loopback receiver that answers every request with status after delay.
class fixedReceiver {
 public:
  fixedReceiver(int status, std::chrono::milliseconds delay) {
    httpd::ListenerConfig cfg;
    // Port 0 lets the system pick a free port, so parallel runs do not collide; URL() reads the
    // real one from the listener.
    cfg.address = "127.0.0.1:0";
    cfg.handler = [this, status, delay](httpd::Request& r, httpd::Response& w) {
      {
        // The request is recorded before the wait, in a scope of its own, so the lock is free
        // again when the wait below takes it.
        std::lock_guard lock(mu_);
        auth_ = r.Header().Get("Authorization");
        type_ = r.Header().Get("Content-Type");
        path_ = r.Path();
        body_ = r.ReadBody(1 << 16).value_or("");
      }
      // A delayed answer waits out its delay or the receiver's end.
      std::unique_lock lock(mu_);
      // wait_for gives up the mutex while it waits and returns early once ended_ is set, so a 60 s
      // delay does not hold a test up after its receiver starts to go away.
      ending_.wait_for(lock, delay, [this] { return ended_; });
      w.WriteHeader(status);
    };
    listener_ = *server_.Listen(std::move(cfg));
  }
  // ended_ is set under the mutex before the notify. Otherwise a handler that had just tested the
  // flag, but was not yet waiting, could miss the wake-up and sit out its delay. The listener is
  // closed after that.
  ~fixedReceiver() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    ending_.notify_all();
    listener_->Close();
  }
  // The closing slash is deliberate input: the forwarder has to remove it to reach the right path.
  std::string URL() const { return "http://" + listener_->Addr() + "/"; }
  std::string auth_, type_, path_, body_;
  std::mutex mu_;

 private:
  std::condition_variable ending_;
  bool ended_ = false;
  // Members are destroyed in reverse order, so the listener and the server go before the condition
  // variable, the flag and the mutex that a running handler uses.
  httpd::Server server_;
  std::shared_ptr<httpd::Listener> listener_;
};

// The first block checks the request as sent: a path without a doubled slash, the key order of the
// body, and a bearer that the same issuer reads back as "sb1". The table then checks each
// failure's text.
TEST(SlotNotes, ForwardingAndItsFailureTexts) {
  std::shared_ptr<const token::Issuer> tokens = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
  const peerNoteRequestBody body{.Host = "", .DeviceID = "D", .Slot = 2, .Note = "n", .ViewerAccountID = ""};
  {
    fixedReceiver ok(200, 0ms);
    slotNoteForwarder f("sb1", ok.URL(), tokens);
    ASSERT_TRUE(f.Forward(base::Context::Background(), body));
    EXPECT_EQ(ok.path_, "/internal/slot-note");
    EXPECT_EQ(ok.type_, "application/json");
    EXPECT_EQ(ok.body_, R"({"host":"","device_id":"D","slot":2,"note":"n","viewer_account_id":""})");
    ASSERT_TRUE(ok.auth_.starts_with("Bearer "));
    EXPECT_EQ(tokens->VerifyCoordPeerNote(ok.auth_.substr(7)).value_or(""), "sb1");
  }
  struct Case {
    int status;
    std::chrono::milliseconds delay;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {401, 0ms, "主控拒绝转发(配置不一致,请检查 --note-peer-box-ids/密钥)"},
           {404, 0ms, "设备在主控上不存在,备注未保存"},
           {500, 0ms, "主控暂不可达,备注未保存,请稍后重试"},
           // An answer that would come only after a minute: the forward
           // gives up at its 2 s limit, far before.
           {200, 60000ms, "主控暂不可达,备注未保存,请稍后重试"},
       }) {
    fixedReceiver rx(c.status, c.delay);
    slotNoteForwarder f("sb1", rx.URL(), tokens);
    const auto start = std::chrono::steady_clock::now();
    auto r = f.Forward(base::Context::Background(), body);
    // The 10 s bound leaves a slow machine ample room above the 2 s limit, yet lies far below the
    // 60 s delay, so it fails if the limit stops working.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.status;
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(forwardFailMessage(r.error()), c.text) << c.status << " " << r.error().Text();
    // The exact error text is compared just for answered requests. In the delayed case no status
    // came back and the wording is the transport's.
    if (c.delay == 0ms) {
      EXPECT_EQ(r.error().Text(), "peer-note: primary returned status " + std::to_string(c.status));
    }
  }
}

// The primary: acct_a owns D; box sb1 is a peer, sb2 is not; h1 is a
// registered gateway host.
class PeerSlotNoteReceiver : public store::testing::DeviceFixture {
 protected:
  // The handler gets a real service over the fixture's store, so a note posted through it can be
  // read back with notes(). The lambda for HostIDs knows h1 alone, which makes any other foreign
  // host but "coord" unknown.
  void SetUp() override {
    DeviceFixture::SetUp();
    create(device("D", "10.168.0.2"));
    tokens_ = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
    auto reader = std::make_shared<coordsvc::StoreWebReader>(s_);
    coordsvc::Deps sd;
    sd.Store = s_;
    sd.Writable = [] { return true; };
    svc_ = coordsvc::New(std::move(sd));
    h_ = PeerSlotNoteHandler({.Tokens = tokens_,
                              .PeerBoxIDs = {"sb1"},
                              .HostIDs = [](const base::Context&) { return std::set<std::string, std::less<>>{"h1"}; },
                              .Store = reader,
                              .Svc = svc_});
  }
  testing::Answer post(const std::string& auth, const std::string& body, const std::string& method = "POST") {
    testing::HeaderList h{{"Content-Type", "application/json"}};
    // An empty auth leaves the header out altogether, which is how the missing-bearer case is
    // made.
    if (!auth.empty()) h.emplace_back("Authorization", auth);
    return testing::serve(h_, method, "/internal/slot-note", h, body);
  }
  std::string bearer(const std::string& box) { return "Bearer " + *tokens_->IssueCoordPeerNote(box); }
  std::map<std::int64_t, std::string> notes(const std::string& host, const std::string& viewer = "acct_a") {
    return s_->GetDeviceTerminalSlotNotes(ctx_, host, "D", viewer).value_or(std::map<std::int64_t, std::string>{});
  }

  std::shared_ptr<token::Issuer> tokens_;
  std::shared_ptr<coordsvc::Services> svc_;
  httpd::Handler h_;
};

// An empty host is stored under the token's box and an empty viewer under the owner, acct_a. The
// tab inside the note and the spaces around it show that the receiver cleans what it is sent.
TEST_F(PeerSlotNoteReceiver, StoresForTheOwnerUnderTheSendersBox) {
  auto a = post(bearer("sb1"), R"({"host":"","device_id":"D","slot":2,"note":" build\tbox ","viewer_account_id":""})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(notes("sb1"), (std::map<std::int64_t, std::string>{{2, "build box"}}));

  // acct_b does not own D, yet the note goes under acct_b: the viewer in the body is taken as
  // given and the owner is just the default.
  ASSERT_EQ(post(bearer("sb1"), R"({"host":"h1","device_id":"D","slot":1,"note":"x","viewer_account_id":"acct_b"})")
                .status,
            200);
  EXPECT_EQ(notes("h1", "acct_b"), (std::map<std::int64_t, std::string>{{1, "x"}}));
  ASSERT_EQ(post(bearer("sb1"), R"({"host":"coord","device_id":"D","slot":5,"note":"c","viewer_account_id":""})")
                .status,
            200);
  EXPECT_EQ(notes("coord"), (std::map<std::int64_t, std::string>{{5, "c"}}));
  // An empty note deletes.
  ASSERT_EQ(post(bearer("sb1"), R"({"host":"","device_id":"D","slot":2,"note":"","viewer_account_id":""})").status,
            200);
  EXPECT_TRUE(notes("sb1").empty());
}

// The device id comes from the peer's body and is logged before the store
// has seen it: quoted, so a line break in it starts no line of its own.
TEST_F(PeerSlotNoteReceiver, AnotherHostsKeyIsLoggedWithTheDeviceQuoted) {
  struct Case {
    std::string host, want;
  };
  for (const auto& c : std::vector<Case>{
           {"coord", "webui: peer-note coord-key write device=\"D\\ncoord: forged\" slot=1 by box=sb1\n"},
           {"h1", "webui: peer-note remote-key write host=h1 device=\"D\\ncoord: forged\" slot=1 by box=sb1\n"},
       }) {
    ::base::testing::LogCapture logs;
    // The \n is a JSON escape, so the decoded device id holds a real line break, while the
    // expected log text has a backslash and an n. No such device exists, hence 404, but the log
    // line is written before the lookup.
    auto a = post(bearer("sb1"), R"({"host":")" + c.host + R"(","device_id":"D\ncoord: forged","slot":1,"note":"n"})");
    EXPECT_EQ(a.status, 404) << a.body;
    auto lines = logs.with("peer-note");
    ASSERT_EQ(lines.size(), 1u) << c.host;
    EXPECT_TRUE(lines[0].ends_with(c.want)) << lines[0];
  }
}

// The rows follow the handler's own order of checks. Each spoils one thing in a request that would
// otherwise pass, so the answer points to the check under test.
TEST_F(PeerSlotNoteReceiver, Refusals) {
  const std::string good = R"({"host":"","device_id":"D","slot":2,"note":"n","viewer_account_id":""})";
  struct Case {
    std::string auth, body;
    int status;
    std::string text;
    std::string method = "POST";
  };
  const std::string sb1 = bearer("sb1");
  // The bearers for sb2 and coord are properly issued and fail on the peer rule, not on the
  // signature. The note of 5000 letters exceeds the 4096-byte body limit and so gives "bad body",
  // while 129 letters fit the body and fail on the note's length.
  for (const auto& c : std::vector<Case>{
           {sb1, good, 405, "method not allowed\n", "GET"},
           {"", good, 401, "unauthorized\n"},
           {"bearer " + sb1.substr(7), good, 401, "unauthorized\n"},
           {"Bearer ", good, 401, "unauthorized\n"},
           {bearer("sb2"), good, 401, "unauthorized\n"},
           {bearer("coord"), good, 401, "unauthorized\n"},
           {"Bearer x.y.z", good, 401, "unauthorized\n"},
           {sb1, R"({"host":"","device_id":"D","slot":2,"note":"n","viewer_account_id":"","x":1})", 400, "bad body\n"},
           {sb1, R"({"host":"","device_id":"D","slot":2,"note":")" + std::string(5000, 'a') + "\"}", 400, "bad body\n"},
           {sb1, R"({"host":"","device_id":"D","slot":"2"})", 400, "bad body\n"},
           {sb1, "[]", 400, "bad body\n"},
           {sb1, R"({"host":"","device_id":"","slot":2})", 400, "bad device_id\n"},
           {sb1, R"({"device_id":"D","slot":0})", 400, "bad slot\n"},
           {sb1, R"({"device_id":"D","slot":6})", 400, "bad slot\n"},
           {sb1, R"({"host":"gw9","device_id":"D","slot":1})", 400, "unknown host\n"},
           {sb1, R"({"device_id":"D","slot":1,"note":")" + std::string(129, 'a') + "\"}", 400, "note too long\n"},
           {sb1, R"({"device_id":"nope","slot":1,"note":"a"})", 404, "device not found\n"},
       }) {
    auto a = post(c.auth, c.body, c.method);
    EXPECT_EQ(a.status, c.status) << c.auth << " " << c.body.substr(0, 80);
    EXPECT_EQ(a.body, c.text) << c.body.substr(0, 80);
    if (c.status == 405) {
      EXPECT_EQ(a.headers.Get("Allow"), "POST");
    }
  }
  // No refused request may have stored anything. This must stay ahead of the accepted note below,
  // which fills slot 1 of the same box.
  EXPECT_TRUE(notes("sb1").empty());
  // 128 characters (not bytes) are allowed.
  std::string long128;
  // Each of these characters takes three bytes, so the note has 384 bytes and still fits the body
  // limit.
  for (int i = 0; i < 128; ++i) long128 += "字";
  EXPECT_EQ(post(sb1, R"({"device_id":"D","slot":1,"note":")" + long128 + "\"}").status, 200);
}

}  // namespace
}  // namespace webui
