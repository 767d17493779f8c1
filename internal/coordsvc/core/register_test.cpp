/*
 * Exercises device registration against an SQL store over two roads: WithAccount, where an
 * account's subject enrols a device, and WithKey, where an auth key does. The fixture builds the
 * accounts, an address allocator and the service around a clock that the test holds, with fakes
 * that record wakes, labels and machine switches. A test sends a request, checks the answer's
 * code, and then checks what was left behind: rows, the next free address, bound machine keys and
 * labels. The clock can call back into the test, so some tests change the store in the middle of a
 * registration. Others race registrations on many threads and compare the totals.
 */
#include "internal/coordsvc/core/register.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "internal/coordsvc/core/settings.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/crypto/authkey.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/encoding.h"
#include "internal/iputil/allocator.h"
#include "internal/machinekey/machinekey.h"
#include "internal/store/store.h"
#include "internal/topology/notifier.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;
using store::testing::Script;
using store::testing::Sql;
using testing::LogCapture;
using testing::RecordingBumper;
using testing::wgKey;

const std::string kRegisterOverlay = "10.168.0.0/16";
const std::string kPrefix = "fd7a:115c:a1e0:ab12::/64";

// Passes the service's address calls on to the real allocator and keeps a way to look into it.
// Tests hold the same instance that the service uses, so a leaked or returned address shows up in
// NextFree.
class allocatorAdapter final : public VIPAllocator {
 public:
  explicit allocatorAdapter(std::shared_ptr<iputil::Allocator> a) : a_(std::move(a)) {}
  base::Result<std::string> Allocate() override { return a_->Allocate(); }
  base::Result<void> Release(std::string_view ip) override { return a_->Release(ip); }
  base::Result<void> Reserve(std::string_view ip) override { return a_->Reserve(ip); }
  // Peeks without taking, so calling it before and after a registration shows whether an address
  // was kept. The result is empty when the allocator has nothing free to offer.
  std::string NextFree() {
    auto f = a_->PeekFree(1);
    return f.empty() ? "" : f.front();
  }

 private:
  std::shared_ptr<iputil::Allocator> a_;
};

// Registrations may report from several threads, so both methods append under the mutex. Tests
// read and clear the vectors without it, which holds as long as they do so while no registration
// is running.
class recordingObserver final : public RegisterObserver {
 public:
  void AuthKeyRedemption(std::string_view label) override {
    std::lock_guard l(mu);
    labels.emplace_back(label);
  }
  void LegacyReuse(std::string_view label) override {
    std::lock_guard l(mu);
    legacy.emplace_back(label);
  }
  std::mutex mu;
  std::vector<std::string> labels;
  std::vector<std::string> legacy;
};

// Stands in for the service's links to terminal relays and machine switches. It has no lock: the
// tests that register from several threads send no machine key and leave relayKeys alone while
// their threads run.
class fakeRegisterHooks final : public RegisterHooks {
 public:
  base::Result<bool> HasDevTermRelayPublicKey(const base::Context&, std::string_view pk) override {
    return relayKeys.count(std::string(pk)) > 0;
  }
  base::Result<void> onMachineSwitched(const base::Context&, std::string_view dev, std::string_view keep) override {
    // Stored as "device/account", for example created.ID + "/" + acct_, so one string comparison
    // checks both arguments.
    switched.push_back(std::string(dev) + "/" + std::string(keep));
    return {};
  }
  std::set<std::string> relayKeys;
  std::vector<std::string> switched;
};

// A machine identity that signs enrolment proofs.
struct Machine {
  // The seed is one character repeated 32 times, which makes identities repeatable: two Machine
  // objects with the same letter are the same machine, and tests use different letters for
  // different machines.
  std::string seed;
  std::string key;  // standard Base64 of the public key
  explicit Machine(char fill) : seed(32, fill) {
    key = crypto::Base64Encode(crypto::Ed25519PublicFromSeed(seed).value(), crypto::Base64::Std);
  }
  // The proof covers the machine key, the binding, the request's public key and the time, so
  // PublicKey must be final before signing. The binding is the account id on the account road and
  // EnrollScope of the key id on the key road; a proof made for one is refused on the other.
  void sign(RegisterRequest& r, std::string_view binding, base::Time at) const {
    r.MachineKey = key;
    r.IssuedAt = at;
    auto sig = crypto::Ed25519Sign(seed, machinekey::ProofPayload(key, binding, r.PublicKey, at)).value();
    r.MachineKeyProof = crypto::Base64Encode(sig, crypto::Base64::Std);
  }
};

class RegisterTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    acct_ = st_->CreateAccount(ctx_, "a@example.com", "x", false).value();
    other_ = st_->CreateAccount(ctx_, "b@example.com", "x", false).value();
    rebuild();
  }

  // Builds a fresh allocator from the store and a new service around it. SetUp calls it once the
  // accounts exist; a test that changes prefix_ must call it again, since the prefix is copied
  // into Deps here. The hooks belong to the service object and have to be installed again each
  // time.
  void rebuild() {
    auto a = iputil::NewAllocator(ctx_, *st_, kRegisterOverlay);
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    vip_ = std::make_shared<allocatorAdapter>(*a);
    Deps d;
    d.Store = st_;
    d.Now = [this] {
      // The callback runs before the time is returned, so it can act on the store, or move now_,
      // at the exact point where a registration reads the clock.
      if (onNow_) onNow_();
      return now_;
    };
    d.VIP = vip_;
    d.OverlayCIDR = kRegisterOverlay;
    d.IPv6Prefix = prefix_;
    d.Topology = bumper_;
    d.RegisterObserver = obs_;
    svc_ = New(d);
    svc_->Register.setHooksForTest(&hooks_);
  }

  // Builds a complete request whose public key is derived from a short label. The same label gives
  // the same key, so tests can look a row up later through wgKey. An empty label stays empty,
  // which lets a test send a request without a public key.
  RegisterRequest req(std::string pk, std::string host = "h1") {
    RegisterRequest r;
    r.PublicKey = pk.empty() ? pk : wgKey(pk);
    r.Hostname = std::move(host);
    r.OS = "linux";
    r.Version = "v2.20.0";
    return r;
  }
  rbac::Subject who(const std::string& acct) {
    rbac::Subject s;
    s.AccountID = acct;
    return s;
  }
  // A stored auth key of the account; returns the full key text.
  std::string makeKey(const std::string& acct, bool reusable, std::vector<std::string> tags = {},
                      base::Duration ttl = 24h) {
    auto g = crypto::GenerateAuthKey().value();
    protocol::AuthKey k;
    k.KeyID = g.KeyID;
    k.AccountID = acct;
    k.Reusable = reusable;
    k.Tags = tags;
    k.CreatedAt = now_;
    // Expiry counts from the test's clock, so a test that moves now_ forward by more than ttl
    // makes the key expire.
    k.ExpiresAt = now_.Add(ttl);
    // The store is given the hash and not the secret, so the full text returned below is the
    // test's one chance to keep the key.
    EXPECT_TRUE(st_->CreateAuthKey(ctx_, k, g.Hash).has_value());
    return g.FullKey;
  }
  std::string keyID(const std::string& full) { return crypto::ParseAuthKey(full).value().KeyID; }
  std::int64_t liveDevices(const std::string& acct) { return st_->CountDevicesByAccount(ctx_, acct).value(); }
  // Counts the table directly, so revoked rows and other accounts' rows are included. That makes
  // it the check for rows that a refused registration should not leave.
  std::int64_t allRows() { return Sql(*st_, "SELECT COUNT(*) FROM devices").at(0).Int(0); }

  base::Context ctx_ = base::Context::Background();
  // Time stands still until a test assigns now_. Expiry, proof age and the enrolment rate
  // therefore depend on the test's own steps and not on how fast it runs.
  base::Time now_ = base::Time::Unix(1'800'000'000);
  // Callbacks set here capture the test's locals by reference, so they are put back to nullptr
  // before those locals go out of scope.
  std::function<void()> onNow_;
  std::string prefix_ = kPrefix;
  std::string acct_, other_;
  std::shared_ptr<allocatorAdapter> vip_;
  std::shared_ptr<RecordingBumper> bumper_ = std::make_shared<RecordingBumper>();
  std::shared_ptr<recordingObserver> obs_ = std::make_shared<recordingObserver>();
  fakeRegisterHooks hooks_;
  std::shared_ptr<Services> svc_;
};

using testing::codeOf;
using testing::msgOf;

// Walks through the refusals that come before an address is taken or a row is written. The checks
// after the loop hold for all the cases together: no row exists and the first address is still
// free.
TEST_F(RegisterTest, RefusalsBeforeAnyWrite) {
  const std::string key = makeKey(acct_, false);
  Machine m('m');
  struct Case {
    std::string name;
    std::function<base::Result<RegisterResult>()> call;
    // An empty label means that the observer must hear nothing. The account road reports none, and
    // on the key road a missing field or a bad machine proof is not reported either.
    std::string code, msg, label;
  };
  // Signs a valid request first and edits it afterwards, so each case breaks one thing in a
  // request that would otherwise be in order.
  auto withProof = [&](std::function<void(RegisterRequest&)> edit) {
    auto r = req("pk-proof");
    m.sign(r, acct_, now_);
    edit(r);
    return svc_->Register.WithAccount(ctx_, who(acct_), r, {});
  };
  hooks_.relayKeys.insert(wgKey("pk-relay"));
  std::vector<Case> cases = {
      {"no account", [&] { return svc_->Register.WithAccount(ctx_, who(""), req("pk"), {}); }, "unauthorized",
       "missing or invalid token", ""},
      {"no hostname", [&] { return svc_->Register.WithAccount(ctx_, who(acct_), req("pk", ""), {}); },
       "missing_fields", "publicKey, hostname, os are required", ""},
      {"key road no public key", [&] { return svc_->Register.WithKey(ctx_, req(""), "garbage"); }, "missing_fields",
       "publicKey, hostname, os are required", ""},
      {"malformed key", [&] { return svc_->Register.WithKey(ctx_, req("pk"), "garbage"); }, "bad_key_format",
       "auth key is malformed", "bad_key_format"},
      {"unknown key id",
       [&] {
         // A well-formed key that was not stored. It gets the same code and text as a stored key
         // with a wrong secret, so the answer does not tell which key ids exist.
         auto g = crypto::GenerateAuthKey().value();
         return svc_->Register.WithKey(ctx_, req("pk"), g.FullKey);
       },
       "invalid_key", "invalid auth key", "invalid_key"},
      {"wrong secret",
       [&] {
         std::string bad = key;
         // Swaps the last character for a different one whatever it was: 'A' becomes 'B' and
         // everything else becomes 'A'. The key id stays intact, so the lookup succeeds and the
         // secret is what fails.
         bad.back() = bad.back() == 'A' ? 'B' : 'A';
         return svc_->Register.WithKey(ctx_, req("pk"), bad);
       },
       "invalid_key", "invalid auth key", "invalid_key"},
      {"relay public key", [&] { return withProof([](RegisterRequest& r) { r.PublicKey = wgKey("pk-relay"); }); },
       "duplicate", "public key belongs to a terminal relay", ""},
      {"proof without key", [&] { return withProof([](RegisterRequest& r) { r.MachineKey.clear(); }); },
       "bad_machine_key_proof", "machineKey, machineKeyProof, issuedAt must be provided together", ""},
      {"proof without time", [&] { return withProof([](RegisterRequest& r) { r.IssuedAt = {}; }); },
       "bad_machine_key_proof", "machineKey, machineKeyProof, issuedAt must be provided together", ""},
      {"proof for another key", [&] { return withProof([](RegisterRequest& r) { r.PublicKey = wgKey("pk-other"); }); },
       "bad_machine_key_proof", "machine key proof verification failed", ""},
      {"proof too old",
       [&] {
         auto r = req("pk-proof");
         // One hour and one second before the service's clock. The signature itself is valid for
         // that time, so the refusal is about age and carries its own code.
         m.sign(r, acct_, now_.Add(-1h - 1s));
         return svc_->Register.WithAccount(ctx_, who(acct_), r, {});
       },
       "machine_key_clock_skew", "issuedAt is too far from server time; check the clock", ""},
      {"account proof on the key road",
       [&] {
         auto r = req("pk-proof");
         // The proof is signed over the account id, while the key road expects the scope of the
         // auth key. Both name the same account here and the proof is still refused.
         m.sign(r, acct_, now_);
         return svc_->Register.WithKey(ctx_, r, key);
       },
       "bad_machine_key_proof", "machine key proof verification failed", ""},
  };
  for (const auto& c : cases) {
    // Labels pile up in the shared observer, so they are cleared to let the comparison below see
    // this case alone.
    obs_->labels.clear();
    auto r = c.call();
    EXPECT_EQ(codeOf(r), c.code) << c.name;
    EXPECT_EQ(msgOf(r), c.msg) << c.name;
    EXPECT_EQ(obs_->labels, c.label.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.label})
        << c.name;
  }
  EXPECT_EQ(allRows(), 0);
  EXPECT_EQ(vip_->NextFree(), "10.168.0.1");
}

TEST_F(RegisterTest, NewDeviceGetsAddressesAndWakesAccount) {
  struct Case {
    std::string prefix;
    bool v6;
    std::string code;
  };
  // The third prefix is an IPv4 range, so deriving the IPv6 address fails after the IPv4 address
  // was drawn. It is the case that shows the drawn address being returned.
  for (const auto& c : std::vector<Case>{{kPrefix, true, ""}, {"", false, ""}, {"10.0.0.0/8", false, "ipv6_derive"}}) {
    prefix_ = c.prefix;
    rebuild();
    bumper_->keys.clear();
    auto r = req("pk-" + c.prefix);
    r.Tags = {"tag:a"};
    // With one thread running, the address peeked here is the one that the registration draws.
    const std::string expected = vip_->NextFree();
    auto res = svc_->Register.WithAccount(ctx_, who(acct_), r, {});
    EXPECT_EQ(codeOf(res), c.code) << c.prefix;
    if (!c.code.empty()) {
      EXPECT_EQ(vip_->NextFree(), expected) << "address given back";
      continue;
    }
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->Outcome, OutcomeNew);
    EXPECT_TRUE(res->KeyID.empty());
    EXPECT_EQ(res->Device.ID.size(), 4u + 64u);
    EXPECT_EQ(res->Device.VirtualIP, expected);
    EXPECT_EQ(res->Device.VirtualIPv6.has_value(), c.v6);
    if (c.v6) {
      EXPECT_EQ(*res->Device.VirtualIPv6, iputil::DeriveIPv6(kPrefix, expected).value());
    }
    auto stored = st_->GetDevice(ctx_, res->Device.ID).value();
    EXPECT_EQ(stored.VirtualIP, expected);
    EXPECT_EQ(stored.Tags, std::vector<std::string>{"tag:a"});
    EXPECT_EQ(stored.Version, "v2.20.0");
    // The registration's own wake, then the plan recompute that follows it:
    // the new device's first plan row is a write, so its owner and the
    // management hub are woken again.
    const std::string hub(topology::MgmtHubWakeKey);
    // The whole sequence is compared, so a missing wake, an extra one or a changed order fails the
    // test.
    EXPECT_EQ(bumper_->keys, (std::vector<std::string>{acct_, hub, acct_, hub}));
    EXPECT_TRUE(st_->GetDevTermPeerPlan(ctx_, res->Device.ID).has_value());
  }
}

TEST_F(RegisterTest, QuotaCountsOnlyNewPublicKeys) {
  // With a quota of one, pk-1 fills the account and any further new public key is over the limit.
  ASSERT_TRUE(st_->SetDeviceQuota(ctx_, acct_, 1).has_value());
  ASSERT_TRUE(svc_->Register.WithAccount(ctx_, who(acct_), req("pk-1"), {}).has_value());
  auto second = svc_->Register.WithAccount(ctx_, who(acct_), req("pk-2"), {});
  EXPECT_EQ(codeOf(second), "device_quota_exceeded");
  EXPECT_EQ(msgOf(second), "device quota exceeded for this account");
  // The same key again is a re-use, not a new device.
  auto again = svc_->Register.WithAccount(ctx_, who(acct_), req("pk-1"), {});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Outcome, OutcomeLegacyAllowed);
  // On the key road the refusal is counted.
  auto key = makeKey(acct_, true);
  EXPECT_EQ(codeOf(svc_->Register.WithKey(ctx_, req("pk-3"), key)), "device_quota_exceeded");
  EXPECT_EQ(obs_->labels, std::vector<std::string>{"device_quota_exceeded"});
  // Only pk-1 holds an address, 10.168.0.1. Had either refused registration kept one, the next
  // free address would be higher than 10.168.0.2.
  EXPECT_EQ(vip_->NextFree(), "10.168.0.2");
}

// Sends each text through both roads, so the two cannot drift apart in what they accept. An edit
// changes one field of a valid request, and the code names the field that was refused.
TEST_F(RegisterTest, AgentTextIsCheckedOnBothRoads) {
  const std::string key = makeKey(acct_, true);
  struct Case {
    std::string name;
    std::function<void(RegisterRequest&)> edit;
    std::string code;  // "" when enrolled
  };
  // Strings with a NUL inside are built with an explicit length, because the constructor that
  // takes a plain C string would stop at the NUL and test "web" instead. The limits are approached
  // from both sides where possible: a 64-byte label is refused and a 63-byte one enrols, and 17
  // tags are refused while 16 pass.
  const std::vector<Case> cases = {
      {"60 KB host name", [](RegisterRequest& r) { r.Hostname = std::string(60'000, 'h'); }, "bad_hostname"},
      {"NUL in the host name", [](RegisterRequest& r) { r.Hostname = std::string("web\0one", 7); }, "bad_hostname"},
      {"newline in the host name", [](RegisterRequest& r) { r.Hostname = "web\none"; }, "bad_hostname"},
      {"C1 control", [](RegisterRequest& r) { r.Hostname = "web\u0085"; }, "bad_hostname"},
      {"invalid UTF-8", [](RegisterRequest& r) { r.Hostname = "web\xff"; }, "bad_hostname"},
      {"space", [](RegisterRequest& r) { r.Hostname = "my host"; }, "bad_hostname"},
      {"64-byte label", [](RegisterRequest& r) { r.Hostname = std::string(64, 'l') + ".lan"; }, "bad_hostname"},
      {"empty label", [](RegisterRequest& r) { r.Hostname = "a..b"; }, "bad_hostname"},
      {"254 bytes", [](RegisterRequest& r) { r.Hostname = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                                          std::string(63, 'c') + "." + std::string(63, 'd'); },
       "bad_hostname"},
      {"65-byte os", [](RegisterRequest& r) { r.OS = std::string(65, 'o'); }, "bad_os"},
      {"NUL in the os", [](RegisterRequest& r) { r.OS = std::string("lin\0ux", 6); }, "bad_os"},
      {"60 KB version", [](RegisterRequest& r) { r.Version = "v" + std::string(60'000, '1'); }, "bad_version"},
      {"version words", [](RegisterRequest& r) { r.Version = "latest"; }, "bad_version"},
      {"version with a newline", [](RegisterRequest& r) { r.Version = "v1.2.3\n"; }, "bad_version"},
      {"version segment without digits", [](RegisterRequest& r) { r.Version = "v1.x.3"; }, "bad_version"},
      {"long public key", [](RegisterRequest& r) { r.PublicKey = std::string(65, 'k'); }, "bad_public_key"},
      {"markup for a key", [](RegisterRequest& r) { r.PublicKey = "<svg/onload=alert(1)>"; }, "bad_public_key"},
      {"words for a key", [](RegisterRequest& r) { r.PublicKey = "not-a-key"; }, "bad_public_key"},
      {"key without padding", [](RegisterRequest& r) { r.PublicKey.pop_back(); }, "bad_public_key"},
      {"key in the URL alphabet", [](RegisterRequest& r) { r.PublicKey = wgKey("\xfb\xff"); std::replace(
           r.PublicKey.begin(), r.PublicKey.end(), '+', '-'); }, "bad_public_key"},
      // The same 32 bytes under a second text: the key ends in '.', "4=",
      // and "5=" sets an unused bit.
      {"key with stray bits", [](RegisterRequest& r) { r.PublicKey[42] = '5'; }, "bad_public_key"},
      {"33-byte key", [](RegisterRequest& r) { r.PublicKey = crypto::Base64Encode(std::string(33, 'k'),
                                                                                   crypto::Base64::Std); },
       "bad_public_key"},
      {"24-byte key", [](RegisterRequest& r) { r.PublicKey = crypto::Base64Encode(std::string(24, 'k'),
                                                                                   crypto::Base64::Std); },
       "bad_public_key"},
      {"right-to-left override", [](RegisterRequest& r) { r.Hostname = "abc\u202egpj.exe"; }, "bad_hostname"},
      {"zero-width space", [](RegisterRequest& r) { r.Hostname = "adm\u200bin"; }, "bad_hostname"},
      {"byte order mark", [](RegisterRequest& r) { r.Hostname = "\ufeffweb"; }, "bad_hostname"},
      {"bidi isolate", [](RegisterRequest& r) { r.Hostname = "web\u2066x\u2069"; }, "bad_hostname"},
      {"word joiner", [](RegisterRequest& r) { r.Hostname = "we\u2060b"; }, "bad_hostname"},
      {"no-break space", [](RegisterRequest& r) { r.Hostname = "my\u00a0host"; }, "bad_hostname"},
      {"accents and a symbol", [](RegisterRequest& r) { r.Hostname = "café-☕.lan"; }, ""},
      {"tag without prefix", [](RegisterRequest& r) { r.Tags = {"admin"}; }, "bad_tag"},
      {"upper-case tag", [](RegisterRequest& r) { r.Tags = {"tag:Admin"}; }, "bad_tag"},
      {"17 tags", [](RegisterRequest& r) { r.Tags = std::vector<std::string>(17, "tag:x"); }, "bad_tag"},
      {"65-byte tag", [](RegisterRequest& r) { r.Tags = {"tag:" + std::string(61, 'x')}; }, "bad_tag"},
      {"DNS-sized name", [](RegisterRequest& r) { r.Hostname = std::string(63, 'a') + ".example.lan."; }, ""},
      {"a Chinese name", [](RegisterRequest& r) { r.Hostname = "张三的电脑"; }, ""},
      {"16 tags of 64 bytes", [](RegisterRequest& r) {
         // Runs from 'a' to 'p', which gives 16 different tags. Each is 4 bytes of "tag:" plus 60
         // letters, so 64 bytes; the refused tag in the case above it has 61 letters and comes to
         // 65.
         for (char c = 'a'; c < 'q'; ++c) r.Tags.push_back("tag:" + std::string(60, c));
       }, ""},
      {"suffixed version", [](RegisterRequest& r) { r.Version = "v1.2.3-rc1+dirty"; }, ""},
      {"no version", [](RegisterRequest& r) { r.Version = ""; }, ""},
      // Host names need not be unique within an account: devices are told
      // apart by id (and note), as the console shows them.
      {"a duplicate host name", [](RegisterRequest& r) { r.Hostname = "h1"; }, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool keyRoad : {false, true}) {
      // The counter gives each attempt its own public key, so an accepted case does not meet a row
      // left by an earlier one and turn into a re-use.
      auto r = req("pk-text-" + std::to_string(++n));
      c.edit(r);
      auto got = keyRoad ? svc_->Register.WithKey(ctx_, r, key) : svc_->Register.WithAccount(ctx_, who(acct_), r, {});
      EXPECT_EQ(codeOf(got), c.code) << (keyRoad ? "key road" : "account road");
    }
  }
  // Nothing refused was stored: the enrolled are the seven accepted cases, twice.
  EXPECT_EQ(liveDevices(acct_), 14);
}

// Enrolling and revoking in a loop: the revoked devices' held addresses
// count against the quota, the oldest reclaimed to make room, so the
// account never holds more addresses than its quota.
TEST_F(RegisterTest, HeldAddressesShareTheQuota) {
  // The quota covers live devices and the addresses still held by revoked ones together, so five
  // is also the largest number of different addresses that the loop may see.
  ASSERT_TRUE(st_->SetDeviceQuota(ctx_, acct_, 5).has_value());
  std::set<std::string> addresses;
  for (int i = 0; i < 40; ++i) {
    now_ = now_.Add(2s);  // within the enrolment rate
    auto r = svc_->Register.WithAccount(ctx_, who(acct_), req("pk-loop-" + std::to_string(i)), {});
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().Text();
    addresses.insert(r->Device.VirtualIP);
    // Revoking leaves the row and its address in place. From the sixth round on, a new device
    // therefore needs an older revoked row to be reclaimed.
    ASSERT_TRUE(st_->RevokeDevice(ctx_, r->Device.ID, "").has_value());
  }
  EXPECT_LE(addresses.size(), 5u);
  EXPECT_EQ(Sql(*st_, "SELECT COUNT(*) FROM devices WHERE account_id = '" + acct_ + "'").at(0).Int(0), 5);
  // The kept revoked rows are the newest; a live device still fits.
  EXPECT_EQ(Sql(*st_, "SELECT COUNT(*) FROM devices WHERE public_key = '" + wgKey("pk-loop-39") + "'").at(0).Int(0), 1);
  // Forty devices were enrolled and five rows remain. If those are the newest, they are numbers 35
  // to 39, which makes 34 the last one reclaimed.
  EXPECT_EQ(Sql(*st_, "SELECT COUNT(*) FROM devices WHERE public_key = '" + wgKey("pk-loop-34") + "'").at(0).Int(0), 0);
  // Live devices alone still meet the quota as before.
  for (int i = 0; i < 5; ++i) {
    now_ = now_.Add(1s);
    auto r = svc_->Register.WithAccount(ctx_, who(acct_), req("pk-live-" + std::to_string(i)), {});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  // Five live devices fill the quota and there is no revoked row left to reclaim, so the sixth is
  // refused.
  EXPECT_EQ(codeOf(svc_->Register.WithAccount(ctx_, who(acct_), req("pk-live-5"), {})), "device_quota_exceeded");
  // Each live device took the place of one held address: the five revoked rows from the first loop
  // are gone once five devices are live.
  EXPECT_EQ(Sql(*st_, "SELECT COUNT(*) FROM devices WHERE revoked_at IS NOT NULL").at(0).Int(0), 0);
}

TEST_F(RegisterTest, NewDevicesAreRateLimitedPerKeyAndPerAccount) {
  // A quota's worth at once, then one a second for the account and one
  // every two seconds for a key.
  ASSERT_TRUE(st_->SetDeviceQuota(ctx_, acct_, 10).has_value());
  const std::string key = makeKey(acct_, true);
  int n = 0;
  // Both lambdas draw from the same counter, so each attempt brings a new public key. Re-using a
  // known key would not count as a new device and would not test the rate.
  auto viaKey = [&] { return svc_->Register.WithKey(ctx_, req("pk-rate-" + std::to_string(++n)), key); };
  auto viaAccount = [&] {
    return svc_->Register.WithAccount(ctx_, who(acct_), req("pk-rate-" + std::to_string(++n)), {});
  };
  // Revokes the device at once, so live devices do not fill the quota. What refuses the next
  // attempt is then the rate and not the device count.
  auto purge = [&](const base::Result<RegisterResult>& r) {
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE(st_->RevokeDevice(ctx_, r->Device.ID, "").has_value());
  };
  // The clock does not move during the loop, so all ten come out of the initial burst, which
  // equals the quota of ten.
  for (int i = 0; i < 10; ++i) purge(viaKey());
  auto refused = viaKey();
  EXPECT_EQ(codeOf(refused), "enrol_rate_limited");
  EXPECT_EQ(msgOf(refused), "too many new devices enrolled; try again later");
  EXPECT_EQ(codeOf(viaAccount()), "enrol_rate_limited");  // the account's budget is spent too
  // Another account's budget is its own.
  EXPECT_EQ(codeOf(svc_->Register.WithKey(ctx_, req("pk-other-1"), makeKey(other_, false))), "");
  // Two seconds on: one for the key, then the account's second one.
  now_ = now_.Add(2s);
  // Two seconds give the account two new devices and the key one. This call uses the key's one and
  // the first of the account's two.
  purge(viaKey());
  // The key is spent again while the account has one left. The refusal takes nothing from the
  // account, or the account call after it would fail.
  EXPECT_EQ(codeOf(viaKey()), "enrol_rate_limited");
  purge(viaAccount());
  EXPECT_EQ(codeOf(viaAccount()), "enrol_rate_limited");
  // Nothing refused took an address; the held ones stay within the quota.
  EXPECT_EQ(Sql(*st_, "SELECT COUNT(*) FROM devices WHERE account_id = '" + acct_ + "'").at(0).Int(0), 10);
}

// Follows keys through their states in order. The observer is not cleared on the way, so the last
// check sees the refusals of the whole test and shows that successful redemptions add no label.
TEST_F(RegisterTest, KeyValidityAndSingleUse) {
  const std::string single = makeKey(acct_, false, {"tag:k"});
  auto first = svc_->Register.WithKey(ctx_, req("pk-1"), single);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Outcome, OutcomeNew);
  EXPECT_EQ(first->KeyID, keyID(single));
  // The request carries no tags; these come from the auth key.
  EXPECT_EQ(first->Device.Tags, std::vector<std::string>{"tag:k"});
  auto k = st_->GetAuthKeyByID(ctx_, keyID(single)).value().Key;
  // The link is stored in both directions: the key names the device that used it, and the device
  // row names the key that enrolled it.
  EXPECT_EQ(k.UsedByDeviceID, first->Device.ID);
  EXPECT_EQ(Sql(*st_, "SELECT enrolled_by_key_id FROM devices").at(0).Text(0), keyID(single));

  auto second = svc_->Register.WithKey(ctx_, req("pk-2"), single);
  EXPECT_EQ(codeOf(second), "key_already_used");
  EXPECT_EQ(msgOf(second), "single-use auth key has already been redeemed");
  EXPECT_EQ(allRows(), 1);

  // A reusable key keeps its first use time.
  const std::string reusable = makeKey(acct_, true);
  ASSERT_TRUE(svc_->Register.WithKey(ctx_, req("pk-3"), reusable).has_value());
  const auto firstUse = st_->GetAuthKeyByID(ctx_, keyID(reusable)).value().Key.UsedAt;
  // Without this step a rewritten first-use time would equal the old one and go unnoticed.
  now_ = now_.Add(10s);
  ASSERT_TRUE(svc_->Register.WithKey(ctx_, req("pk-4"), reusable).has_value());
  EXPECT_EQ(st_->GetAuthKeyByID(ctx_, keyID(reusable)).value().Key.UsedAt, firstUse);

  // Expiry equal to now is still valid; a second later it is not.
  const std::string expiring = makeKey(acct_, true, {}, 60s);
  // The key was made with a ttl of 60 seconds, so the clock now stands exactly on its expiry.
  now_ = now_.Add(60s);
  EXPECT_TRUE(svc_->Register.WithKey(ctx_, req("pk-5"), expiring).has_value());
  now_ = now_.Add(1s);
  EXPECT_EQ(codeOf(svc_->Register.WithKey(ctx_, req("pk-6"), expiring)), "key_expired");

  ASSERT_TRUE(st_->RevokeAuthKey(ctx_, acct_, keyID(reusable), now_).has_value());
  EXPECT_EQ(codeOf(svc_->Register.WithKey(ctx_, req("pk-7"), reusable)), "key_revoked");
  EXPECT_EQ(obs_->labels, (std::vector<std::string>{"key_already_used", "key_expired", "key_revoked"}));
}

// A redemption that loses the key after enrol wrote a new row leaves no
// row behind and gives its address back; a re-used row stays.
TEST_F(RegisterTest, RefusedRedemptionRemovesItsNewRow) {
  // This row exists before the cases start, which is why a refused new device leaves a count of
  // one and not zero.
  ASSERT_TRUE(svc_->Register.WithAccount(ctx_, who(acct_), req("pk-existing"), {}).has_value());
  struct Case {
    std::string name;
    std::string pk;
    // False lets a rival use the key first, so marking it changes nothing and the answer is
    // key_already_used. True makes the update itself fail, which is answered as internal.
    bool breakMark;  // mark-used fails instead of losing the race
    std::string code;
    std::int64_t rowsAfter;
  };
  std::vector<Case> cases = {
      {"lost race, new row", "pk-new", false, "key_already_used", 1},
      {"mark used fails, new row", "pk-new", true, "internal", 1},
  };
  for (const auto& c : cases) {
    const std::string key = makeKey(acct_, false);
    const std::string id = keyID(key);
    int calls = 0;
    // The second clock read is enrol's: the key passed every check by then.
    onNow_ = [&] {
      // The hook depends on how often a registration reads the clock. A further read before enrol
      // would make this fire while the key is still being checked, and the test would then cover a
      // different refusal.
      if (++calls != 2) return;
      if (c.breakMark) {
        // The trigger refuses any update of auth_keys, so the key can still be read and checked
        // but not marked. It is dropped after the call, since it would break the keys of later
        // cases too.
        Script(*st_, "CREATE TRIGGER no_mark BEFORE UPDATE ON auth_keys BEGIN SELECT RAISE(FAIL, 'boom'); END;");
      } else {
        // Plays the rival: it uses the key between the checks and the service's own marking. One
        // changed row shows that the rival really won. A failed assertion here leaves the callback
        // and not the test.
        ASSERT_EQ(st_->MarkAuthKeyUsed(ctx_, id, "", now_).value(), 1);
      }
    };
    const std::string expected = vip_->NextFree();
    auto r = svc_->Register.WithKey(ctx_, req(c.pk), key);
    onNow_ = nullptr;
    if (c.breakMark) Script(*st_, "DROP TRIGGER no_mark;");
    EXPECT_EQ(codeOf(r), c.code) << c.name;
    EXPECT_EQ(allRows(), c.rowsAfter) << c.name;
    // The new row is gone and its address is free again, so a later registration draws the same
    // address that this one had.
    EXPECT_EQ(vip_->NextFree(), expected) << c.name;
  }
  // A legacy row re-used through a reusable key stays; a row re-attached by
  // machine key through a single-use key that was consumed meanwhile stays.
  Machine m('r');
  const std::string reusable = makeKey(acct_, true);
  auto bound = req("pk-bound");
  m.sign(bound, machinekey::EnrollScope(keyID(reusable)), now_);
  ASSERT_TRUE(svc_->Register.WithKey(ctx_, bound, reusable).has_value());
  const std::string single = makeKey(acct_, false);
  // The same machine with a new public key, so the registration re-attaches to the pk-bound row
  // and changes its key instead of inserting a row.
  auto again = req("pk-bound-2");
  m.sign(again, machinekey::EnrollScope(keyID(single)), now_);
  int calls = 0;
  onNow_ = [&] {
    if (++calls == 2) {
      ASSERT_EQ(st_->MarkAuthKeyUsed(ctx_, keyID(single), "", now_).value(), 1);
    }
  };
  auto r = svc_->Register.WithKey(ctx_, again, single);
  onNow_ = nullptr;
  EXPECT_EQ(codeOf(r), "key_already_used");
  // One row is pk-existing and the other is the machine's. Undoing a lost redemption must delete
  // the row it created itself and not one that existed before.
  EXPECT_EQ(allRows(), 2);
  // The row is found under the new public key, so the re-attach was written and stays although the
  // redemption was refused.
  EXPECT_EQ(st_->GetDeviceByPublicKey(ctx_, wgKey("pk-bound-2")).value().AccountID, acct_);
}

// A redemption refused after enrol wrote a new row leaves the machine's
// other devices as they were; the one that wins detaches them.
TEST_F(RegisterTest, RefusedRedemptionLeavesTheMachinesOtherDevicesAttached) {
  Machine m('q');
  auto elsewhere = req("pk-elsewhere");
  // The same machine is first enrolled in the other account. That device is the one which a
  // successful enrolment here will detach.
  m.sign(elsewhere, other_, now_);
  auto before = svc_->Register.WithAccount(ctx_, who(other_), elsewhere, {});
  ASSERT_TRUE(before) << before.error().Text();

  const std::string lost = makeKey(acct_, false);
  auto r = req("pk-lost");
  m.sign(r, machinekey::EnrollScope(keyID(lost)), now_);
  int calls = 0;
  onNow_ = [&] {
    // On the second clock read the key has passed its checks but has not been marked, so the
    // registration goes on to write its row and then loses.
    if (++calls == 2) {
      ASSERT_EQ(st_->MarkAuthKeyUsed(ctx_, keyID(lost), "", now_).value(), 1);
    }
  };
  EXPECT_EQ(codeOf(svc_->Register.WithKey(ctx_, r, lost)), "key_already_used");
  onNow_ = nullptr;
  // Detaching has to wait until the key is won. Done earlier, a refused redemption would leave the
  // machine without a working device in either account.
  EXPECT_FALSE(st_->GetDevice(ctx_, before->Device.ID).value().DetachedAt.has_value());
  EXPECT_TRUE(hooks_.switched.empty());

  const std::string won = makeKey(acct_, false);
  auto w = req("pk-won");
  m.sign(w, machinekey::EnrollScope(keyID(won)), now_);
  auto res = svc_->Register.WithKey(ctx_, w, won);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_TRUE(st_->GetDevice(ctx_, before->Device.ID).value().DetachedAt.has_value());
  // One entry in total: the lost attempt reported no switch and the won one reported its own
  // device.
  EXPECT_EQ(hooks_.switched, std::vector<std::string>{res->Device.ID + "/" + acct_});
}

// A new row whose machine key cannot be bound is still created, with the
// warning; the account road still detaches the machine's device elsewhere,
// the key road does not. The same whether the failed binding left the
// creation's transaction standing or ended it.
TEST_F(RegisterTest, FailedMachineKeyBindingKeepsTheNewDevice) {
  // Gives each of the four rounds its own machine, 'a' to 'd'. With the same machine, a later
  // round would find the devices of the earlier ones and would not create a new row.
  int n = 0;
  for (bool keyRoad : {false, true}) {
    // In SQLite, RAISE(ABORT) undoes the statement and keeps the transaction open, while
    // RAISE(ROLLBACK) ends the transaction and takes the inserted row with it. The device must
    // exist afterwards in both cases.
    for (std::string raise : {"ABORT", "ROLLBACK"}) {
      SCOPED_TRACE(std::string(keyRoad ? "key road, " : "account road, ") + raise);
      Machine m(static_cast<char>('a' + n));
      const std::string suffix = std::to_string(n++);
      auto there = req("pk-there-" + suffix);
      m.sign(there, other_, now_);
      const auto elsewhere = svc_->Register.WithAccount(ctx_, who(other_), there, {}).value().Device;
      // Drops what earlier rounds recorded, so the count at the end of the round belongs to this
      // registration.
      hooks_.switched.clear();

      const std::string key = makeKey(acct_, true);
      auto r = req("pk-here-" + suffix);
      m.sign(r, keyRoad ? machinekey::EnrollScope(keyID(key)) : acct_, now_);
      // The condition limits the trigger to this machine's key, so inserting the row and other
      // updates go through and just the binding fails. The device elsewhere was bound before the
      // trigger existed.
      Script(*st_, "CREATE TRIGGER no_bind BEFORE UPDATE OF machine_key ON devices WHEN NEW.machine_key = '" + m.key +
                       "' BEGIN SELECT RAISE(" + raise + ", 'no binding'); END;");
      LogCapture logs;
      auto res = keyRoad ? svc_->Register.WithKey(ctx_, r, key) : svc_->Register.WithAccount(ctx_, who(acct_), r, {});
      Script(*st_, "DROP TRIGGER no_bind;");
      ASSERT_TRUE(res) << res.error().Text();
      EXPECT_EQ(res->Outcome, OutcomeNew);
      const std::string id = res->Device.ID;
      ASSERT_TRUE(st_->GetDevice(ctx_, id).has_value());
      EXPECT_EQ(st_->GetDeviceMachineKey(ctx_, id).value(), "");
      const std::string warning = std::string("coordsvc: ") + (keyRoad ? "RegisterDeviceWithKey" : "RegisterDevice") +
                                  ": WARNING set machine_key on device " + id + " failed: sqlite: set machine_key: ";
      const auto lines = logs.lines();
      // Exactly one line must hold both the prefix, which names the road and the device, and the
      // trigger's own text. A retry that logged the warning twice would fail here.
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) {
                                return l.find(warning) != std::string::npos &&
                                       l.find("no binding") != std::string::npos;
                              }),
                1);
      // The roads differ: without a binding the account road still detaches the device in the
      // other account and reports one switch, while the key road leaves it attached and reports
      // none.
      EXPECT_EQ(st_->GetDevice(ctx_, elsewhere.ID).value().DetachedAt.has_value(), !keyRoad);
      EXPECT_EQ(hooks_.switched.size(), keyRoad ? 0u : 1u);
      // The column is null for a device that came in through an account, and COALESCE turns that
      // into the empty text compared against.
      EXPECT_EQ(Sql(*st_, "SELECT COALESCE(enrolled_by_key_id, '') FROM devices WHERE id = '" + id + "'").at(0).Text(0),
                keyRoad ? keyID(key) : "");
    }
  }
}

// Redemptions of one single-use key racing each other: one gets a device,
// recorded as enrolled by the key; the others are refused and leave no row
// and no address behind.
TEST_F(RegisterTest, ConcurrentRedemptionsOfASingleUseKey) {
  constexpr int kN = 16;
  const std::string key = makeKey(acct_, false);
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  // The results are read after all threads have been joined.
  std::vector<std::string> codes(kN);
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    ts.emplace_back([&, i] { codes[i] = codeOf(svc_->Register.WithKey(ctx_, req("pk-r-" + std::to_string(i)), key)); });
  }
  for (auto& t : ts) t.join();
  // An empty code stands for success. One success and 15 refusals with this code account for all
  // 16 threads, so no other error can hide among them.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), ""), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "key_already_used"), kN - 1);
  ASSERT_EQ(allRows(), 1);
  const auto row = Sql(*st_, "SELECT id, enrolled_by_key_id FROM devices").at(0);
  EXPECT_EQ(row.Text(1), keyID(key));
  EXPECT_EQ(st_->GetAuthKeyByID(ctx_, keyID(key)).value().Key.UsedByDeviceID, row.Text(0));
  // The winner may have drawn any of the addresses, so no fixed value can be expected. An
  // allocator built afresh from the rows gives the right answer, and a leaked address would make
  // the two differ.
  EXPECT_EQ(vip_->NextFree(), iputil::NewAllocator(ctx_, *st_, kRegisterOverlay).value()->PeekFree(1).front());
}

// A secret verified once is remembered, but every redemption still reads
// the key's row: revocation, expiry, use and a replaced stored hash refuse
// a remembered key, and a wrong secret is refused without unseating the
// right one.
TEST_F(RegisterTest, RememberedSecretStillReadsTheKeyRow) {
  struct Case {
    std::string name;
    bool reusable;
    // Runs between a successful redemption and a second one with the same key, and changes the
    // key's row or the clock in that gap.
    std::function<void(const std::string& id)> after;
    std::string code;
  };
  std::vector<Case> cases = {
      {"reusable, again", true, [](const std::string&) {}, ""},
      {"revoked", true, [&](const std::string& id) { ASSERT_TRUE(st_->RevokeAuthKey(ctx_, acct_, id, now_)); },
       "key_revoked"},
      {"expired", true, [&](const std::string&) { now_ = now_.Add(24h + 1s); }, "key_expired"},
      {"single use, used", false, [](const std::string&) {}, "key_already_used"},
      {"hash replaced", true,
       [&](const std::string& id) {
         // Puts in the hash of a different, newly generated key. The old secret was accepted a
         // moment ago and must be refused now that the row no longer matches it.
         Script(*st_, "UPDATE auth_keys SET secret_hash = '" + crypto::GenerateAuthKey().value().Hash +
                          "' WHERE key_id = '" + id + "'");
       },
       "invalid_key"},
  };
  int n = 0;
  auto pk = [&] { return "pk-remembered-" + std::to_string(n++); };
  for (const auto& c : cases) {
    const std::string key = makeKey(acct_, c.reusable);
    auto first = svc_->Register.WithKey(ctx_, req(pk()), key);
    ASSERT_TRUE(first) << c.name << ": " << first.error().Text();
    std::string wrong = key;
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    // Tried while the right secret is remembered. A used single-use key also answers invalid_key
    // here and not key_already_used, so the secret is checked before the key's state is revealed.
    EXPECT_EQ(codeOf(svc_->Register.WithKey(ctx_, req(pk()), wrong)), "invalid_key") << c.name;
    c.after(keyID(key));
    EXPECT_EQ(codeOf(svc_->Register.WithKey(ctx_, req(pk()), key)), c.code) << c.name;
  }
}

// An address that the allocator believed free but a row holds is pinned on
// both roads, so the next registration draws another one.
TEST_F(RegisterTest, StaleAddressIsPinnedOnBothRoads) {
  for (bool keyRoad : {false, true}) {
    SCOPED_TRACE(keyRoad ? "key road" : "account road");
    // The allocator still takes this address for free when the row below is written straight to
    // the store, behind its back.
    const std::string stale = vip_->NextFree();
    protocol::Device squatter;
    squatter.ID = "dev_squat_" + stale;
    squatter.AccountID = other_;
    squatter.Hostname = "s";
    squatter.OS = "linux";
    squatter.PublicKey = wgKey("pk-squat-" + stale);
    squatter.VirtualIP = stale;
    squatter.CreatedAt = now_;
    ASSERT_TRUE(st_->CreateDevice(ctx_, squatter).has_value());
    const std::string key = makeKey(acct_, true);
    auto call = [&](const std::string& pk) {
      return keyRoad ? svc_->Register.WithKey(ctx_, req(pk), key)
                     : svc_->Register.WithAccount(ctx_, who(acct_), req(pk), {});
    };
    LogCapture logs;
    auto r = call("pk-a-" + stale);
    // The insert fails on the address and not on the public key, so the lookup by public key that
    // follows a duplicate finds no device. That is why the answer is internal and why the texts
    // speak of a failed lookup.
    EXPECT_EQ(codeOf(r), "internal");
    EXPECT_EQ(msgOf(r), keyRoad ? "duplicate device + lookup failed"
                                : "create device failed: duplicate but couldn't look up existing");
    // The failed attempt must not hand the address back. If it did, each later registration would
    // draw it again and fail in the same way.
    EXPECT_NE(vip_->NextFree(), stale);
    auto next = call("pk-b-" + stale);
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_NE(next->Device.VirtualIP, stale);
    bool logged = false;
    for (const auto& l : logs.lines()) logged |= l.find("pinning the address") != std::string::npos;
    EXPECT_TRUE(logged);
  }
}

// Looks at a public key that already has a row which the caller may not re-use: one is live in
// another account, the other is revoked in the caller's own.
TEST_F(RegisterTest, PublicKeyHolders) {
  ASSERT_TRUE(svc_->Register.WithAccount(ctx_, who(other_), req("pk-theirs"), {}).has_value());
  auto gone = svc_->Register.WithAccount(ctx_, who(acct_), req("pk-gone"), {}).value();
  ASSERT_TRUE(st_->RevokeDevice(ctx_, gone.Device.ID, "").has_value());
  const std::string key = makeKey(acct_, true);
  struct Case {
    bool keyRoad;
    // The label is empty for a removed device on the key road too, so that refusal is not reported
    // to the observer, unlike a key held by another account.
    std::string pk, code, msg, label;
  };
  for (const auto& c : std::vector<Case>{
           {false, "pk-theirs", "duplicate", "a device with this public key is registered to another account", ""},
           {true, "pk-theirs", "pubkey_other_account", "this public key already registered under a different account",
            "pubkey_other_account"},
           {false, "pk-gone", "device_removed",
            "this device was deleted; ask an admin to restore it or re-enroll with a new key", ""},
           {true, "pk-gone", "device_removed",
            "this device was deleted; ask an admin to restore it or re-enroll with a new key", ""},
       }) {
    obs_->labels.clear();
    const std::string free = vip_->NextFree();
    auto r = c.keyRoad ? svc_->Register.WithKey(ctx_, req(c.pk), key)
                       : svc_->Register.WithAccount(ctx_, who(acct_), req(c.pk), {});
    EXPECT_EQ(codeOf(r), c.code) << c.pk;
    EXPECT_EQ(msgOf(r), c.msg) << c.pk;
    EXPECT_EQ(obs_->labels, c.label.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.label});
    EXPECT_EQ(vip_->NextFree(), free) << "address given back";
  }
  EXPECT_EQ(allRows(), 2);
}

TEST_F(RegisterTest, ReuseDecidesOnProof) {
  // m owns the bound row. The intruder signs correctly but with another identity, and the stranger
  // tries to claim a row that has no machine key yet.
  Machine m('a'), intruder('b'), stranger('c');
  const std::string key = makeKey(acct_, true, {"tag:key"});
  const std::string keyBinding = machinekey::EnrollScope(keyID(key));
  // A bound row and a legacy row.
  auto boundReq = req("pk-bound");
  m.sign(boundReq, acct_, now_);
  // Sent with a proof, so the row is bound to m. The legacy row next to it is sent without one and
  // has no machine key to check against.
  const auto bound = svc_->Register.WithAccount(ctx_, who(acct_), boundReq, {}).value().Device;
  const auto legacy = svc_->Register.WithAccount(ctx_, who(acct_), req("pk-legacy"), {}).value().Device;

  struct Case {
    std::string name;
    bool keyRoad;
    std::string pk;
    const Machine* signer;  // nullptr: no machine key
    bool cert;              // the row's own client certificate
    bool requireProof;
    std::string code;
    // Compared when code is empty. The refused cases carry OutcomeNew as a filler that is not
    // looked at.
    RegisterOutcome outcome;
    std::string msgSuffix;
  };
  const std::string hint =
      "; if this is that machine, the agent sent no machine key — check its log for the machine key WARNING and "
      "repair the state directory before enrolling again";
  // The order matters: the last case binds the intruder's key to the legacy row, after which the
  // row is no longer a legacy one. The cases that need it unbound come before.
  std::vector<Case> cases = {
      {"bound, same key", false, "pk-bound", &m, false, false, "", OutcomeReattached, ""},
      {"bound, other key, account", false, "pk-bound", &intruder, false, false, "machine_key_mismatch", OutcomeNew,
       ""},
      {"bound, no key, account", false, "pk-bound", nullptr, false, false, "machine_key_mismatch", OutcomeNew, ""},
      {"bound, no key, key road", true, "pk-bound", nullptr, false, false, "machine_key_mismatch", OutcomeNew, hint},
      {"legacy, key road with machine key", true, "pk-legacy", &stranger, false, false, "device_unproven", OutcomeNew, ""},
      {"legacy, bearer, proof required", false, "pk-legacy", nullptr, false, true, "", OutcomeLegacyRefused, ""},
      {"legacy, bearer, window open", false, "pk-legacy", nullptr, false, false, "", OutcomeLegacyAllowed, ""},
      {"legacy, own certificate", false, "pk-legacy", &intruder, true, true, "", OutcomeReused, ""},
  };
  StoreSettings settings(st_);
  for (const auto& c : cases) {
    // Set anew for each case, since the setting is stored and would otherwise carry over from the
    // case before.
    ASSERT_TRUE(SetRequireDeviceProof(ctx_, settings, c.requireProof, now_).has_value());
    auto r = req(c.pk, "renamed");
    // A version that differs from the stored one works as a marker: finding it in the row
    // afterwards means that the registration wrote, and not finding it means that it did not.
    r.Version = "v9.9.9";
    // Signed for the road in use, so a refusal in these cases comes from whose machine it is and
    // not from a proof with the wrong binding.
    if (c.signer) c.signer->sign(r, c.keyRoad ? keyBinding : acct_, now_);
    AccountOptions opts;
    if (c.cert) opts.CertDeviceID = c.pk == "pk-legacy" ? legacy.ID : bound.ID;
    const auto before = st_->GetDeviceByPublicKey(ctx_, wgKey(c.pk)).value();
    auto res = c.keyRoad ? svc_->Register.WithKey(ctx_, r, key) : svc_->Register.WithAccount(ctx_, who(acct_), r, opts);
    EXPECT_EQ(codeOf(res), c.code) << c.name;
    const auto after = st_->GetDeviceByPublicKey(ctx_, wgKey(c.pk)).value();
    if (!c.code.empty()) {
      if (c.code == "machine_key_mismatch") {
        EXPECT_EQ(msgOf(res),
                  "this device is bound to a different machine; re-register from that machine, or ask an admin to "
                  "remove the device record" +
                      c.msgSuffix)
            << c.name;
      }
      EXPECT_EQ(after.Version, before.Version) << c.name << ": nothing written";
      continue;
    }
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->Outcome, c.outcome) << c.name;
    EXPECT_EQ(after.ID, before.ID);
    EXPECT_EQ(after.Hostname, before.Hostname) << c.name << ": host name kept";
    EXPECT_EQ(after.VirtualIP, before.VirtualIP);
    // A refused legacy re-use is still a successful answer with its own outcome. The caller gets a
    // result without an error code, yet the row has not been changed.
    if (c.outcome == OutcomeLegacyRefused) {
      EXPECT_EQ(after.Version, before.Version) << c.name << ": row unchanged";
    } else {
      EXPECT_EQ(after.Version, "v9.9.9") << c.name;
      EXPECT_TRUE(after.Tags.empty()) << c.name << ": no tags clears them";
    }
  }
  // The certificate-proven re-use bound the machine key it carried.
  EXPECT_EQ(st_->GetDeviceMachineKey(ctx_, legacy.ID).value(), intruder.key);
  // The two bearer cases are the ones reported, in the order they ran. Proven re-uses and the
  // device_unproven refusal add nothing.
  EXPECT_EQ(obs_->legacy, (std::vector<std::string>{"refused", "allowed"}));
  EXPECT_EQ(allRows(), 2);
}

// A device's own credential re-registers that device only, and its tags
// stay what its key or the account gave it; the account's sign-in sets
// them.
TEST_F(RegisterTest, ADeviceCallerKeepsItsTagsAndItsOwnRow) {
  Machine mine('d'), sibling('e');
  const std::string key = makeKey(acct_, true, {"tag:iot"});
  auto enrol = req("pk-dev");
  mine.sign(enrol, machinekey::EnrollScope(keyID(key)), now_);
  // This device gets tag:iot from the auth key, and the cases below check whether a later
  // registration can replace it.
  const auto dev = svc_->Register.WithKey(ctx_, enrol, key).value().Device;
  auto other = req("pk-sibling");
  other.Tags = {"tag:web"};
  sibling.sign(other, acct_, now_);
  const auto sib = svc_->Register.WithAccount(ctx_, who(acct_), other, {}).value().Device;

  struct Case {
    std::string name;
    std::string caller;     // the device whose credential asks; empty: the account
    const Machine* signer;  // whose machine-key proof is sent
    std::string code;
    std::vector<std::string> tags;  // the row's tags afterwards
  };
  // In the second case the public key is the caller's own but the proof belongs to the sibling's
  // machine, which would lead to the sibling's row. The account's case stands last because it
  // really changes the tags that the first two expect unchanged.
  const std::vector<Case> cases = {
      {"own device, own machine", dev.ID, &mine, "", {"tag:iot"}},
      {"own key, a sibling's machine", dev.ID, &sibling, "forbidden", {"tag:iot"}},
      {"the account", "", &mine, "", {"tag:admin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = req("pk-dev", "renamed");
    // Each case asks for the same new tag. The device's own call succeeds and the wish is passed
    // over without an error.
    r.Tags = {"tag:admin"};
    // All cases go down the account road, so the proof is bound to the account, although the
    // device was enrolled with a key.
    c.signer->sign(r, acct_, now_);
    AccountOptions opts{.CertDeviceID = "", .CallerDeviceID = c.caller};
    EXPECT_EQ(codeOf(svc_->Register.WithAccount(ctx_, who(acct_), r, opts)), c.code);
    EXPECT_EQ(st_->GetDevice(ctx_, dev.ID).value().Tags, c.tags);
  }
  // Neither the refused call nor the others touched the sibling's row.
  EXPECT_EQ(st_->GetDevice(ctx_, sib.ID).value().Tags, std::vector<std::string>{"tag:web"});
}

// Moves one machine between two accounts and back. At each stop one of its two devices is attached
// and the other detached, and the rows are re-used instead of added.
TEST_F(RegisterTest, ReattachAndImplicitDetach) {
  Machine m('z');
  auto first = req("pk-1");
  m.sign(first, other_, now_);
  // The first device, in the other account. It is detached when the machine enrols in acct_ and
  // attached again when the machine returns.
  const auto elsewhere = svc_->Register.WithAccount(ctx_, who(other_), first, {}).value().Device;

  // The same machine enrols into another account: its device there is
  // detached and the machine switch is reported for the new device.
  auto mine = req("pk-2");
  m.sign(mine, acct_, now_);
  const auto created = svc_->Register.WithAccount(ctx_, who(acct_), mine, {}).value().Device;
  EXPECT_TRUE(st_->GetDevice(ctx_, elsewhere.ID).value().DetachedAt.has_value());
  EXPECT_FALSE(st_->GetDevice(ctx_, created.ID).value().DetachedAt.has_value());
  EXPECT_EQ(hooks_.switched, std::vector<std::string>{created.ID + "/" + acct_});

  // Re-attach with a new WireGuard key, at quota and with the range
  // exhausted: decided before both.
  ASSERT_TRUE(st_->SetDeviceQuota(ctx_, acct_, 1).has_value());
  hooks_.switched.clear();
  auto rotated = req("pk-3", "other-host");
  // Same machine and same account, new public key: the row is found by machine key, so no new
  // device is counted against the quota of one.
  m.sign(rotated, acct_, now_);
  auto res = svc_->Register.WithAccount(ctx_, who(acct_), rotated, {});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Outcome, OutcomeReattached);
  EXPECT_EQ(res->Device.ID, created.ID);
  auto stored = st_->GetDevice(ctx_, created.ID).value();
  EXPECT_EQ(stored.PublicKey, wgKey("pk-3"));
  // The request asked for "other-host". Re-attaching takes the new public key but keeps the stored
  // host name.
  EXPECT_EQ(stored.Hostname, "h1");
  EXPECT_TRUE(hooks_.switched.empty()) << "an attached device runs no probe";

  // Back in the first account: re-attached there, detached here, and the
  // probe runs because it was detached.
  auto back = req("pk-1");
  // Uses the public key that this device's row already holds, so what changes is the attachment
  // and not the key.
  m.sign(back, other_, now_);
  auto home = svc_->Register.WithAccount(ctx_, who(other_), back, {});
  ASSERT_TRUE(home) << home.error().Text();
  EXPECT_EQ(home->Outcome, OutcomeReattached);
  EXPECT_FALSE(st_->GetDevice(ctx_, elsewhere.ID).value().DetachedAt.has_value());
  EXPECT_TRUE(st_->GetDevice(ctx_, created.ID).value().DetachedAt.has_value());
  EXPECT_EQ(hooks_.switched, std::vector<std::string>{elsewhere.ID + "/" + other_});

  // A new key that another row holds is a conflict on re-attach, on both
  // roads with their own texts.
  ASSERT_TRUE(st_->SetDeviceQuota(ctx_, acct_, 10).has_value());
  // A second device of the account, without a machine key, that holds the public key which the
  // machine asks for next.
  ASSERT_TRUE(svc_->Register.WithAccount(ctx_, who(acct_), req("pk-taken"), {}).has_value());
  const std::string key = makeKey(acct_, true);
  for (bool keyRoad : {false, true}) {
    obs_->labels.clear();
    // The proof leads to the machine's own row, but the public key belongs to the other one.
    // Taking it over would give two devices one key, so the re-attach is refused.
    auto clash = req("pk-taken");
    m.sign(clash, keyRoad ? machinekey::EnrollScope(keyID(key)) : acct_, now_);
    auto conflict = keyRoad ? svc_->Register.WithKey(ctx_, clash, key)
                            : svc_->Register.WithAccount(ctx_, who(acct_), clash, {});
    EXPECT_EQ(codeOf(conflict), "duplicate");
    EXPECT_TRUE(msgOf(conflict).ends_with(keyRoad ? "restart the agent and enroll again"
                                                  : "remove this host's WireGuard key file and enroll again"))
        << msgOf(conflict);
    // The label differs from the answer's code: the caller sees duplicate, while the observer is
    // told pubkey_conflict, and that just on the key road.
    EXPECT_EQ(obs_->labels, keyRoad ? std::vector<std::string>{"pubkey_conflict"} : std::vector<std::string>{});
  }
  // After both refusals the machine's row still has the key from its last successful re-attach.
  EXPECT_EQ(st_->GetDevice(ctx_, created.ID).value().PublicKey, wgKey("pk-3"));
}

// Registrations racing at the quota's edge: exactly the quota's worth get
// a device, the others are refused and give their addresses back.
TEST_F(RegisterTest, ConcurrentRegistrationsStopAtTheQuota) {
  // With 24 threads and a quota of 5, 19 must be refused.
  constexpr int kQuota = 5, kN = 24;
  ASSERT_TRUE(st_->SetDeviceQuota(ctx_, acct_, kQuota).has_value());
  std::vector<std::string> codes(kN);
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    ts.emplace_back([&, i] {
      codes[i] = codeOf(svc_->Register.WithAccount(ctx_, who(acct_), req("pk-q-" + std::to_string(i)), {}));
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), ""), kQuota);
  // The clock stands still, so the burst is spent as well, yet all 19 are told about the quota and
  // none about the rate.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "device_quota_exceeded"), kN - kQuota);
  EXPECT_EQ(liveDevices(acct_), kQuota);
  // Equal to the live count, so no refused registration left a row of any kind behind.
  EXPECT_EQ(allRows(), kQuota);
  // Every refused registration gave its address back: the allocator's
  // lowest free address is that of one seeded afresh from the rows.
  EXPECT_EQ(vip_->NextFree(), iputil::NewAllocator(ctx_, *st_, kRegisterOverlay).value()->PeekFree(1).front());
}

// No quota is set here, so the test also relies on an account's default quota and enrolment burst
// having room for 50 devices at once.
TEST_F(RegisterTest, ConcurrentRegistrationsDrawDistinctAddresses) {
  constexpr int kN = 50;
  std::vector<std::string> addrs(kN);
  // Worker threads store the error text instead of asserting, and the main thread compares after
  // joining, so a failure shows its reason.
  std::vector<std::string> errs(kN);
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    ts.emplace_back([&, i] {
      auto r = svc_->Register.WithAccount(ctx_, who(acct_), req("pk-c-" + std::to_string(i)), {});
      if (r) addrs[i] = r->Device.VirtualIP;
      else errs[i] = r.error().Text();
    });
  }
  for (auto& t : ts) t.join();
  for (const auto& e : errs) EXPECT_EQ(e, "");
  // A set drops duplicates, so 50 entries mean that no two devices share an address. A failed
  // registration would leave an empty entry, which the check on errs has already caught.
  EXPECT_EQ(std::set<std::string>(addrs.begin(), addrs.end()).size(), static_cast<std::size_t>(kN));
  EXPECT_EQ(liveDevices(acct_), kN);
}

}  // namespace
}  // namespace coordsvc
