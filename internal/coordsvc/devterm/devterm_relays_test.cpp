// Terminal relays: the registry's rules and its five administrative
// operations, enrolment and certificate renewal with the real authority and
// address allocator, and the relays' peer lists from stored plans.
#include "internal/coordsvc/devterm/devterm_relays.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "internal/coordsvc/devterm/devterm_keys_world_test.h"
#include "internal/base/json.h"
#include "internal/base/testfile.h"
#include "internal/crypto/encoding.h"
#include "internal/crypto/sha256.h"
#include "internal/iputil/allocator.h"
#include "internal/pki/ca.h"
#include "internal/store/devterm_plans.h"
#include "internal/store/devterm_relays.h"
#include "internal/store/sqlite.h"

namespace coordsvc {
namespace {

using testing::devTermKeysWorld;
using testing::LogCapture;

// Runs the relay operations against a real SQLite store, address allocator and certificate
// authority, with switches for the parts that must fail. Each test builds a relayWorld, acts
// through the DevTerm service, and then checks the outcome from outside: stored rows, audit lines,
// recorded hook calls and the next free address. The issuer here forwards to the authority until
// its flag is set. State builds up within one world, so the order of steps inside a test matters,
// while separate tests share nothing but constants.
class caCerts final : public RelayCertIssuer {
 public:
  explicit caCerts(std::shared_ptr<pki::CA> ca) : ca_(std::move(ca)) {}
  base::Result<pki::RelayClientCert> IssueRelayClientCert(std::string_view relayID) override {
    if (fail) return base::Fail(std::string("ca refused"));
    return ca_->IssueRelayClientCert(relayID);
  }
  bool fail = false;

 private:
  std::shared_ptr<pki::CA> ca_;
};

using base::testing::slurp;

// The keys world with the relay parts: an authority made by the openssl
// tool, an allocator over 100.64.0.0/29 (d holds .2), the console origin.
struct relayWorld : devTermKeysWorld {
  // The allocator and the issuer live outside the service, so they survive rebuild() and a test
  // can ask them directly what an operation left behind.
  std::shared_ptr<iputil::Allocator> ips;
  std::shared_ptr<caCerts> certs;
  // Read only in rebuild(); changing a flag has no effect on the running service until that is
  // called.
  bool withCA = true, withVIP = true;
  const rbac::Subject owner = subject("o", true);

  relayWorld() {
    const std::string key = dir.File("ca.key"), pem = dir.File("ca.pem");
    const std::string mk = "openssl ecparam -name prime256v1 -genkey -noout -out " + key +
                           " 2>/dev/null && openssl req -x509 -new -key " + key +
                           " -subj /CN=relay-test-ca -days 2 -out " + pem + " 2>/dev/null";
    // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor. The openssl tool has to be on the path for these tests.
    EXPECT_EQ(std::system(mk.c_str()), 0);
    auto ca = pki::CA::LoadCA(slurp(pem), slurp(key));
    EXPECT_TRUE(ca.has_value()) << ca.error().Text();
    certs = std::make_shared<caCerts>(std::make_shared<pki::CA>(std::move(*ca)));
    // The range spans .0 to .7, small enough to be used up in a loop. With .2 taken by d, the
    // first free address is .1 and the one after it .3, which the address checks below count on.
    ips = *iputil::NewAllocator(bg, *st, "100.64.0.0/29");
    rebuild();
  }
  // Makes a new service over the same store, so relays, tokens and plans carry over. The clock and
  // the writable flag are captured through this object, which is why changing them needs no
  // rebuild.
  void rebuild() {
    Deps d{.Store = st, .Now = [this] { return now; }, .Writable = [this] { return writable; }};
    if (withVIP) d.VIP = AllocatorVIPs(ips);
    d.DevTermSecrets = testing::kDevTermSecrets;
    d.DevTermConsoleOrigin = "https://console.example.com";
    if (withCA) d.RelayCerts = certs;
    svc = New(std::move(d));
    // The hooks belong to one service, so a new one has to be given them again before its
    // follow-ups can be recorded.
    svc->setDevTermHooksForTest(&hooks);
  }
  store::DevTermRelay relay(const std::string& id) {
    auto r = st->GetDevTermRelay(bg, id);
    EXPECT_TRUE(r.has_value()) << id;
    // A missing row is reported above and then replaced by an empty one, so the test goes on to
    // its own checks instead of ending on a bad access.
    return r.value_or(store::DevTermRelay{});
  }
  std::string create(const RelaySpec& spec) {
    auto t = dt().CreateRelay(bg, owner, spec);
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    return t.value_or("");
  }
  // Returns the raw result without expecting success, since the refusal tests use it as well. The
  // fixed last argument is the remote address that the enrolment test later finds in EnrollRemote.
  RelayEnrollResult enrol(const std::string& token, const std::string& key, const std::string& endpoint = "",
                          const std::string& region = "") {
    return dt().EnrollRelay(
        bg, protocol::TermRelayEnrollRequest{.Token = token, .WGPublicKey = key, .StaticEndpoint = endpoint,
                                             .HomeRegionID = region},
        "203.0.113.9");
  }
  std::int64_t count(const std::string& sql) {
    // Opens the database file a second time, read-only, so the count shows what has been committed
    // and not what the service's own connection may still hold. The query must return a row with a
    // number in its first column.
    auto conn = store::Conn::Open(dir.File("coord.db"), SQLITE_OPEN_READONLY);
    return (*conn)->QueryRow(sql)->Int(0);
  }
};

// A canonical WireGuard key from a byte.
std::string wgKey(char c) { return crypto::Base64Encode(std::string(32, c), crypto::Base64::Std); }

const RelaySpec kR1{.RelayID = "r1", .Name = " Relay One ", .EntryOrigin = "https://Relay.Example.com:443",
                    .IsDefault = true};

TEST(DevTermRelayRules, SpecNormalisation) {
  struct Case {
    RelaySpec in;
    std::string err;  // "" when accepted
  };
  const std::string id32(32, 'a');
  for (const auto& c : std::vector<Case>{
           {{.RelayID = id32, .Name = std::string(64, 'n'), .EntryOrigin = "https://a.test"}, ""},
           {{.RelayID = "r1", .Name = "  " + std::string(64, 'n') + " ", .EntryOrigin = "https://a.test"}, ""},
           {{.RelayID = "R1", .Name = "n", .EntryOrigin = "https://a.test"},
            "bad_request: 中转 id 只能是小写字母、数字与连字符(字母数字开头,≤ 32)"},
           {{.RelayID = "-r", .Name = "n", .EntryOrigin = "https://a.test"},
            "bad_request: 中转 id 只能是小写字母、数字与连字符(字母数字开头,≤ 32)"},
           {{.RelayID = id32 + "a", .Name = "n", .EntryOrigin = "https://a.test"},
            "bad_request: 中转 id 只能是小写字母、数字与连字符(字母数字开头,≤ 32)"},
           {{.RelayID = " r1", .Name = "n", .EntryOrigin = "https://a.test"},
            "bad_request: 中转 id 只能是小写字母、数字与连字符(字母数字开头,≤ 32)"},
           {{.RelayID = "r1", .Name = std::string(65, 'n'), .EntryOrigin = "https://a.test"},
            "bad_request: 中转名称不能为空且不超过 64 字节"},
           {{.RelayID = "r1", .Name = "   ", .EntryOrigin = "https://a.test"},
            "bad_request: 中转名称不能为空且不超过 64 字节"},
           {{.RelayID = "r1", .Name = "n", .EntryOrigin = "https://a.test/path"}, "devterm_bad_origin"},
           {{.RelayID = "r1", .Name = "n", .EntryOrigin = "http://a.test"}, "devterm_bad_origin"},
       }) {
    auto r = c.in.normalized();
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in.RelayID << ": " << r.error().Text();
      // Holds for both accepted rows because each name is 64 bytes once trimmed. The second one is
      // 67 bytes as entered, which shows that the limit applies after the trim.
      EXPECT_EQ(r->Name.size(), 64u);
      EXPECT_EQ(r->EntryOrigin, "https://a.test");
    } else {
      ASSERT_FALSE(r.has_value()) << c.in.RelayID;
      // Compares only the start, because an origin error also carries its cause, whose wording is
      // not settled here.
      EXPECT_TRUE(r.error().Text().starts_with(c.err)) << r.error().Text();
    }
  }
  auto r1 = kR1.normalized().value();
  EXPECT_EQ(r1.Name, "Relay One");
  EXPECT_EQ(r1.EntryOrigin, "https://relay.example.com");
  EXPECT_EQ(testing::msgOf(RelaySpec{.RelayID = "r1", .Name = "n", .EntryOrigin = "ftp://x"}.normalized().error()),
            "入口源不合法(须为 https 源,不含路径)");
}

TEST(DevTermRelayRules, IDsTokensKeysAndEndpoints) {
  EXPECT_EQ(normalizeRelayIDBase("Web_Server  01 "), "web-server-01");
  EXPECT_EQ(normalizeRelayIDBase("---"), "");
  // The four non-ASCII letters and the space form a single leading run, which becomes one hyphen
  // and is trimmed away.
  EXPECT_EQ(normalizeRelayIDBase("ÄÖ北京 Box"), "box");
  // 33 bytes go in; the cut at 32 leaves the hyphen last, and dropping it gives 31.
  EXPECT_EQ(normalizeRelayIDBase(std::string(31, 'a') + "-b"), std::string(31, 'a'));
  const std::string b32(32, 'x');
  std::set<std::string, std::less<>> used;
  // An empty string and one of punctuation only both yield no base, so the built-in name is used.
  EXPECT_EQ(deriveRelayID(used, {"", "!!"}), "relay");
  used = {"relay"};
  EXPECT_EQ(deriveRelayID(used, {}), "relay-2");
  used.insert("relay-2");
  EXPECT_EQ(deriveRelayID(used, {}), "relay-3");
  EXPECT_EQ(deriveRelayID({"web01"}, {"", "Web01"}), "web01-2");
  // The taken id is at full length, so two bytes give way to the suffix: 30 + 2 is 32 again.
  EXPECT_EQ(deriveRelayID({b32}, {b32}), std::string(30, 'x') + "-2");
  // The cut base ends in "-", which goes before the suffix.
  EXPECT_EQ(deriveRelayID({std::string(29, 'a') + "-cd"}, {std::string(29, 'a') + "-cd"}), std::string(29, 'a') + "-2");

  auto t = newDevTermJoinToken().value();
  EXPECT_EQ(t.Text.size(), kDevTermJoinTokenSize);
  // The prefix relays are told to expect.
  EXPECT_TRUE(t.Text.starts_with("dtj_")) << t.Text;
  EXPECT_EQ(t.Hash.size(), 64u);
  EXPECT_EQ(t.Hash, crypto::SHA256Hex(t.Text));
  EXPECT_NE(newDevTermJoinToken()->Text, t.Text);

  const std::string k = wgKey('k');
  // Most rows would decode to 32 bytes under a lenient decoder and fail on spelling alone. In the
  // last one, 43 characters carry 258 bits for 256 bits of key; "x" has value 49, binary 110001,
  // so the two spare bits are not zero. The byte 0xfb starts with value 62, written "-" in the URL
  // alphabet and "+" in the standard one.
  for (const auto& [key, ok] : std::vector<std::pair<std::string, bool>>{
           {k, true},
           {k.substr(0, 43), false},                                             // no padding
           {k.substr(0, 20) + "\n" + k.substr(20), false},                       // a line break
           {crypto::Base64Encode(std::string(32, '\xfb'), crypto::Base64::URL), false},  // URL-safe
           {crypto::Base64Encode(std::string(31, 'k'), crypto::Base64::Std), false},
           {k.substr(0, 42) + "x=", false},                                      // trailing bits
       }) {
    EXPECT_EQ(validWGPublicKey(key), ok) << key;
  }
  // The refused rows cover a host name, both ends of the port range, a missing and an empty port,
  // a sign before the digits, and an IPv6 address without brackets, where the port cannot be told
  // from the address.
  for (const auto& [ep, ok] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"203.0.113.5:51820", true}, {"[2001:db8::1]:443", true}, {"203.0.113.5:65535", true},
           {"relay.example.com:443", false}, {"203.0.113.5:0", false}, {"203.0.113.5:65536", false},
           {"203.0.113.5", false}, {"203.0.113.5:", false}, {"203.0.113.5:+80", false}, {"2001:db8::1:443", false}}) {
    EXPECT_EQ(validStaticEndpoint(ep), ok) << ep;
  }
}

TEST(DevTermRelays, CreateStoresOnlyTheTokensHash) {
  relayWorld w;
  LogCapture log;
  const std::string token = w.create(kR1);
  EXPECT_EQ(token.size(), 47u);
  auto r = w.relay("r1");
  EXPECT_EQ(r.EntryOrigin, "https://relay.example.com");
  EXPECT_EQ(r.Name, "Relay One");
  EXPECT_EQ(r.State, "pending");
  EXPECT_TRUE(r.IsDefault);
  EXPECT_EQ(w.count("SELECT count(*) FROM devterm_relay_join_tokens WHERE token_hash = '" +
                    devTermJoinTokenHash(token) + "' AND relay_id = 'r1'"),
            1);
  // The query above finds the token's own row; this one shows that no second row of that length
  // was written beside it.
  EXPECT_EQ(w.count("SELECT count(*) FROM devterm_relay_join_tokens WHERE length(token_hash) = 64"), 1);

  struct Case {
    RelaySpec spec;
    std::string err;
  };
  // Each row breaks one rule against the stored r1: a second default, the same id, and the same
  // origin in other capitals, which is equal only after normalisation. The last is refused before
  // the store is asked.
  for (const auto& c : std::vector<Case>{
           {{.RelayID = "r2", .Name = "two", .EntryOrigin = "https://other.example.com", .IsDefault = true},
            "duplicate: 中转 id 或入口源已登记(或已有一台默认中转)"},
           {{.RelayID = "r1", .Name = "again", .EntryOrigin = "https://r1b.example.com"}, "duplicate: "},
           {{.RelayID = "r3", .Name = "case", .EntryOrigin = "https://RELAY.example.com"}, "duplicate: "},
           {{.RelayID = "Bad", .Name = "x", .EntryOrigin = "https://b.example.com"}, "bad_request: "},
       }) {
    auto t = w.dt().CreateRelay(w.bg, w.owner, c.spec);
    ASSERT_FALSE(t.has_value()) << c.spec.RelayID;
    EXPECT_TRUE(t.error().Text().starts_with(c.err)) << t.error().Text();
  }
  // Rights: a member without the setting right, a holder of it.
  auto member = devTermKeysWorld::subject("m");
  EXPECT_EQ(w.dt().CreateRelay(w.bg, member, {.RelayID = "r4", .Name = "n", .EntryOrigin = "https://r4.test"})
                .error()
                .Text(),
            "forbidden: 需要 server.settings@global");
  // The same member, now holding the capability, repeats the very request that was refused, so the
  // right is the only difference.
  member.Caps = rbac::NewCapSet({"server.settings@global"});
  EXPECT_TRUE(w.dt().CreateRelay(w.bg, member, {.RelayID = "r4", .Name = "n", .EntryOrigin = "https://r4.test"}));

  auto lines = log.audits();
  // r1 gives two lines, the four refused specs one each, the member's refusal one and the granted
  // request two: 2 + 4 + 1 + 2 = 9. The relay_save line is written either way, the join_token line
  // only on success.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "admin: o@x devterm.relay_save r1 ok");
  EXPECT_EQ(lines[1], "admin: o@x devterm.join_token r1 ok");
  EXPECT_EQ(lines[2], "admin: o@x devterm.relay_save r2 err=duplicate: 中转 id 或入口源已登记(或已有一台默认中转): store: duplicate");
  EXPECT_EQ(lines[6], "admin: m@x devterm.relay_save r4 err=forbidden: 需要 server.settings@global");
  EXPECT_EQ(lines[7], "admin: m@x devterm.relay_save r4 ok");
  EXPECT_EQ(lines[8], "admin: m@x devterm.join_token r4 ok");
  // Goes through the whole log, not just the audit lines, to show that the token text is not
  // written out anywhere.
  for (const auto& l : log.lines()) EXPECT_EQ(l.find(token), std::string::npos) << l;
  // Nothing to wake for a new relay.
  EXPECT_TRUE(w.hooks.calls.empty());

  w.writable = false;
  EXPECT_EQ(w.dt().CreateRelay(w.bg, w.owner, {.RelayID = "r5", .Name = "n", .EntryOrigin = "https://r5.test"})
                .error()
                .Text(),
            "standby_read_only: standby is read-only");
  // Still nine: a refusal on a standby adds no line.
  EXPECT_EQ(log.audits().size(), 9u);
}

// Tokens begin "dtj_", the form relays are told to expect. A token issued
// with the former "vjt_" is stored only as its hash and lives a day, so one
// still unused enrols; any other prefix is refused before its row is read,
// and a prefix swapped on an issued token admits nothing.
TEST(DevTermRelays, TheJoinTokenPrefixesEnrolmentTakes) {
  struct Case {
    std::string prefix;
    bool enrols;
  };
  for (const auto& c : std::vector<Case>{{"dtj_", true}, {"vjt_", true}, {"abc_", false}, {"DTJ_", false}}) {
    SCOPED_TRACE(c.prefix);
    // A new world for each prefix, because a successful enrolment uses up the token and makes the
    // relay active, which would spoil the next case.
    relayWorld w;
    ASSERT_TRUE(RunOnceEnsureTicketKey(*w.svc, w.bg));
    const std::string issued = w.create(kR1);
    ASSERT_EQ(issued.size(), kDevTermJoinTokenSize);
    const std::string token = c.prefix + issued.substr(4);
    // CreateRelay issues only the current prefix, so the stored hash is replaced to match a token
    // with the prefix under test. The random part after the first four characters stays the same,
    // and the prefix alone decides the outcome.
    w.sql("UPDATE devterm_relay_join_tokens SET token_hash = '" + crypto::SHA256Hex(token) + "' WHERE relay_id = 'r1'");
    auto e = w.enrol(token, wgKey('a'));
    if (c.enrols) {
      ASSERT_FALSE(e.Err) << e.Err->Text();
      EXPECT_EQ(e.Response.RelayID, "r1");
      EXPECT_EQ(w.relay("r1").State, "active");
    } else {
      ASSERT_TRUE(e.Err);
      EXPECT_EQ(CodeOf(*e.Err), "devterm_join_token_invalid");
      EXPECT_EQ(w.relay("r1").State, "pending");
    }
  }

  relayWorld w;
  ASSERT_TRUE(RunOnceEnsureTicketKey(*w.svc, w.bg));
  const std::string issued = w.create(kR1);
  ASSERT_TRUE(issued.starts_with("dtj_")) << issued;
  // Here the stored hash is left alone. The prefix itself is an accepted one, but the hash of the
  // altered text matches no row.
  auto swapped = w.enrol("vjt_" + issued.substr(4), wgKey('a'));
  ASSERT_TRUE(swapped.Err);
  EXPECT_EQ(CodeOf(*swapped.Err), "devterm_join_token_invalid");
  // The original token still works, which shows that the failed attempt did not use it up.
  auto e = w.enrol(issued, wgKey('a'));
  ASSERT_FALSE(e.Err) << e.Err->Text();
  EXPECT_EQ(w.relay("r1").State, "active");
}

TEST(DevTermRelays, EnrolmentRenewalAndRearming) {
  relayWorld w;
  // Provides the key that the enrolment answer must list; the check on DevTermKeys below expects
  // exactly one.
  ASSERT_TRUE(RunOnceEnsureTicketKey(*w.svc, w.bg));
  const std::string token = w.create(kR1);
  // Started after the creation, so the audit lines counted below begin with the first enrolment.
  LogCapture log;
  auto e = w.enrol(token, wgKey('a'), "203.0.113.5:51820", "hk");
  ASSERT_FALSE(e.Err) << e.Err->Text();
  EXPECT_EQ(e.Response.RelayID, "r1");
  // The lowest free address, as d already holds .2.
  EXPECT_EQ(e.Response.VirtualIP, "100.64.0.1");
  EXPECT_EQ(e.Response.ConsoleOrigin, "https://console.example.com");
  ASSERT_TRUE(e.Response.DevTermKeys.has_value());
  EXPECT_EQ(e.Response.DevTermKeys->size(), 1u);
  EXPECT_EQ(e.Response.ClientCert.NotAfter, w.relay("r1").CertExpiresAt.value());
  EXPECT_NE(e.Response.ClientCert.KeyPEM.find("PRIVATE KEY"), std::string::npos);
  auto r = w.relay("r1");
  EXPECT_EQ(r.State, "active");
  EXPECT_EQ(r.WGPublicKey, wgKey('a'));
  EXPECT_EQ(r.StaticEndpoint, "203.0.113.5:51820");
  EXPECT_EQ(r.HomeRegionID, "hk");
  EXPECT_EQ(r.EnrollRemote, "203.0.113.9");
  const std::string serial = r.CertSerial;
  ASSERT_FALSE(serial.empty());
  // An enrolment leads to a single follow-up over all plans, not one for each device.
  EXPECT_EQ(w.hooks.calls, (std::vector<std::string>{"all"}));

  // The same token again, a token that was never issued, and a long one.
  auto again = w.enrol(token, wgKey('b'));
  ASSERT_TRUE(again.Err);
  EXPECT_EQ(again.Err->Text(), "devterm_join_token_invalid: 加入令牌无效、已用过或已过期");
  EXPECT_TRUE(w.enrol(std::string(kDevTermJoinTokenPrefix) + "never", wgKey('b')).Err);
  // With the table renamed, any look at the tokens would end in a store error. Getting the
  // invalid-token code instead shows that these three are refused on their form alone; the first
  // is 4 + 125 = 129 bytes, one over the limit of 128.
  w.sql("ALTER TABLE devterm_relay_join_tokens RENAME TO moved");  // a read would fail
  for (const auto& bad : {std::string(kDevTermJoinTokenPrefix) + std::string(125, 'x'), std::string("abc"),
                          std::string(47, 'x')}) {
    auto b = w.enrol(bad, wgKey('b'));
    ASSERT_TRUE(b.Err) << bad;
    EXPECT_EQ(CodeOf(*b.Err), "devterm_join_token_invalid") << bad;
  }
  w.sql("ALTER TABLE moved RENAME TO devterm_relay_join_tokens");
  auto lines = log.audits();
  // Two lines for the success (enrolment and certificate), one for the used token and four for
  // tokens that match no relay. The used one is still audited under r1, because its row remains
  // and names the relay; the others appear as "-".
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "admin: relay:r1 devterm.relay_enroll r1 ok");
  EXPECT_EQ(lines[1], "admin: relay:r1 devterm.relay_cert r1:" + serial + " ok");
  EXPECT_EQ(lines[2], "admin: relay:r1 devterm.relay_enroll r1 err=devterm_join_token_invalid: 加入令牌无效、已用过或已过期");
  for (std::size_t i = 3; i < 7; ++i) {
    EXPECT_TRUE(lines[i].starts_with("admin: relay:- devterm.relay_enroll - err=devterm_join_token_invalid")) << lines[i];
  }
  for (const auto& l : log.lines()) EXPECT_EQ(l.find(token), std::string::npos) << l;

  // Renewal: a new serial; a disabled relay is refused with ":-".
  auto renewed = w.dt().RenewRelayCert(w.bg, "r1");
  ASSERT_TRUE(renewed.has_value()) << renewed.error().Text();
  const std::string serial2 = w.relay("r1").CertSerial;
  EXPECT_NE(serial2, serial);
  EXPECT_EQ(log.audits().back(), "admin: relay:r1 devterm.relay_cert r1:" + serial2 + " ok");

  // Re-armed: pending again, the earlier address at the next enrolment.
  auto rearmed = w.dt().NewJoinToken(w.bg, w.owner, "r1");
  ASSERT_FALSE(rearmed.Err) << rearmed.Err->Text();
  EXPECT_EQ(rearmed.Token.size(), 47u);
  // A new token puts an active relay back to pending, so its certificate cannot be renewed until
  // it enrols again. The refusal below depends on this state.
  EXPECT_EQ(w.relay("r1").State, "pending");
  EXPECT_EQ(log.audits().back(), "admin: o@x devterm.join_token r1 ok");
  EXPECT_EQ(w.dt().RenewRelayCert(w.bg, "r1").error().Text(), "bad_client_cert: relay is not active");
  EXPECT_EQ(log.audits().back(), "admin: relay:r1 devterm.relay_cert r1:- err=bad_client_cert: relay is not active");
  auto second = w.enrol(rearmed.Token, wgKey('a'));
  ASSERT_FALSE(second.Err) << second.Err->Text();
  EXPECT_EQ(second.Response.VirtualIP, "100.64.0.1");
  // Had the second enrolment taken another address, the relay would hold .3 and the next free one
  // would differ.
  EXPECT_EQ(w.ips->Allocate().value(), "100.64.0.3");  // .1 the relay's, .2 d's

  ASSERT_TRUE(w.dt().DisableRelay(w.bg, w.owner, "r1"));
  EXPECT_EQ(w.relay("r1").State, "disabled");
  EXPECT_EQ(w.dt().RenewRelayCert(w.bg, "r1").error().Text(), "bad_client_cert: relay is not active");
  // An unknown relay gets the same answer as a disabled one, so the reply does not tell the two
  // apart.
  EXPECT_EQ(w.dt().RenewRelayCert(w.bg, "nope").error().Text(), "bad_client_cert: relay is not active");

  w.writable = false;
  // Counted just before the two standby calls, so the check at the end shows that neither added an
  // audit line.
  const auto before = log.audits().size();
  EXPECT_EQ(w.dt().RenewRelayCert(w.bg, "r1").error().Text(), "standby_read_only: standby is read-only");
  EXPECT_EQ(w.enrol(rearmed.Token, wgKey('a')).Err->Text(), "standby_read_only: standby is read-only");
  EXPECT_EQ(log.audits().size(), before);
}

TEST(DevTermRelays, EnrolmentRefusalsLeaveTokenRelayAndAddressesAlone) {
  relayWorld w;
  const std::string token = w.create(kR1);
  const std::string invalid = "devterm_join_token_invalid: 加入令牌无效、已用过或已过期";
  struct Case {
    std::string name;
    std::string key, endpoint, region;
    std::function<void()> before;
    std::string err;
  };
  // The rows run in order on one world and inherit what earlier ones changed. A row that needs a
  // part back restores it itself: "no allocator" brings the authority back, "the authority fails"
  // brings back the allocator, and the row after that clears the fail flag. Moving or removing a
  // row can break those behind it.
  for (const auto& c : std::vector<Case>{
           {"a key with a line break", wgKey('a').insert(10, "\n"), "", "", nullptr,
            "bad_key_format: wgPublicKey 必须是 32 字节的规范标准 base64(44 字符,无换行)"},
           {"a host name", wgKey('a'), "relay.example.com:443", "", nullptr, "bad_request: staticEndpoint 必须是 ip:port"},
           {"a bad region", wgKey('a'), "", "HK", nullptr, "bad_request: homeRegionID 不合法"},
           {"a device's key", "pk", "", "", nullptr, "bad_key_format: "},
           {"a device's canonical key", wgKey('d'), "", "", [&] {
              // The device is revoked as well as given the key, so the refusal shows that even a
              // revoked device's key stays closed to relays.
              w.sql("UPDATE devices SET public_key = '" + wgKey('d') + "', revoked_at = '2026-01-02T00:00:00Z'");
            },
            "duplicate: 这把 WireGuard 公钥已被一台设备使用"},
           {"no authority", wgKey('a'), "", "", [&] { w.withCA = false; w.rebuild(); },
            "internal: coord has no CA for relay certificates: Deps.RelayCerts is nil"},
           {"no allocator", wgKey('a'), "", "", [&] { w.withCA = true; w.withVIP = false; w.rebuild(); },
            "internal: no VIP allocator: Deps.VIP is nil"},
           {"the authority fails", wgKey('a'), "", "", [&] { w.withVIP = true; w.rebuild(); w.certs->fail = true; },
            "internal: issue relay certificate failed: ca refused"},
           {"another relay's key", wgKey('e'), "", "", [&] {
              // The conflict comes from another relay's row, not from a device. Its address is
              // fixed at .6 to leave .1 free for the check after each refusal.
              w.certs->fail = false;
              w.sql("INSERT INTO devterm_relays (relay_id, name, entry_origin, state, wg_public_key, virtual_ip, "
                    "created_at, updated_at) VALUES ('rx', 'x', 'https://x.test', 'active', '" + wgKey('e') +
                    "', '100.64.0.6', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
            },
            "duplicate: WireGuard 公钥已被另一台中转占用,或 VIP 已被另一台中转或一台设备占用"},
           {"at the expiry", wgKey('a'), "", "", [&] { w.now = w.now.Add(std::chrono::hours(24)); }, invalid},
       }) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    auto e = w.enrol(token, c.key, c.endpoint, c.region);
    ASSERT_TRUE(e.Err);
    EXPECT_TRUE(e.Err->Text().starts_with(c.err)) << e.Err->Text();
    EXPECT_EQ(w.relay("r1").State, "pending");
    // Exactly one unused token, the one created at the start: a refusal neither spends it nor adds
    // another.
    EXPECT_EQ(w.count("SELECT count(*) FROM devterm_relay_join_tokens WHERE used_at IS NULL"), 1);
    // No address kept: the lowest free one is still the first.
    EXPECT_EQ(w.ips->PeekFree(1), std::vector<std::string>{"100.64.0.1"});
  }
  // A full range: nothing allocated, the relay still pending.
  w.now = w.now.Add(-std::chrono::hours(1));
  // Takes addresses until the allocator reports that none is left.
  while (w.ips->Allocate()) {
  }
  auto full = w.enrol(token, wgKey('a'));
  ASSERT_TRUE(full.Err);
  EXPECT_TRUE(full.Err->Text().starts_with("internal: allocate relay VIP failed: ")) << full.Err->Text();
  EXPECT_EQ(w.relay("r1").State, "pending");
}

TEST(DevTermRelays, DisableDeleteAndReplaceTheDefault) {
  relayWorld w;
  ASSERT_TRUE(RunOnceEnsureTicketKey(*w.svc, w.bg));
  w.create(kR1);
  const std::string t2 = w.create({.RelayID = "r2", .Name = "two", .EntryOrigin = "https://r2.example.com"});
  ASSERT_FALSE(w.enrol(t2, wgKey('b')).Err);
  const std::string vip2 = w.relay("r2").VirtualIP;
  // A relay's devices are found through stored plans, so d needs a plan naming r2 for the
  // disabling and the deletion to have a device to tell.
  ASSERT_TRUE(w.st->UpsertDevTermPeerPlan(
      w.bg, store::DevTermPeerPlan{.DeviceID = "d", .Enabled = true, .Oacct = "o",
                                   .Viewers = R"([{"vacct":"o","role":"owner","share":""}])",
                                   .RelayIDs = R"(["r2"])", .ComputedAt = w.now, .PlanHash = "h"}));
  // Drops the call recorded for r2's enrolment, so the next comparison sees only what the
  // disabling caused.
  w.hooks.calls.clear();
  LogCapture log;

  ASSERT_TRUE(w.dt().DisableRelay(w.bg, w.owner, "r2"));
  // Disabling keeps the address with the relay; only deletion gives it back, as the allocation
  // further down shows.
  EXPECT_EQ(w.relay("r2").VirtualIP, vip2);
  EXPECT_EQ(w.hooks.calls, (std::vector<std::string>{"plan :d"}));
  EXPECT_EQ(w.dt().DisableRelay(w.bg, w.owner, "nope").error().Text(), "not_found: 中转不存在: store: not found");

  // The default cannot go; the other one frees its address.
  auto refused = w.dt().DeleteRelay(w.bg, w.owner, "r1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "bad_request: 默认中转不能删除;换宿主请用「替换默认中转」");
  EXPECT_EQ(w.dt().DeleteRelay(w.bg, w.owner, "nope").error().Text(), "not_found: 中转不存在: store: not found");
  w.hooks.calls.clear();
  ASSERT_TRUE(w.dt().DeleteRelay(w.bg, w.owner, "r2"));
  EXPECT_FALSE(w.st->GetDevTermRelay(w.bg, "r2"));
  EXPECT_EQ(w.hooks.calls, (std::vector<std::string>{"plan :d"}));
  // r2 had the lowest address, so the allocator offers it again as soon as it is released. If it
  // were still held, the next one would be .3.
  EXPECT_EQ(w.ips->Allocate().value(), vip2);

  // A failed follow-up is audited as success and reported.
  ASSERT_TRUE(w.st->UpsertDevTermPeerPlan(
      w.bg, store::DevTermPeerPlan{.DeviceID = "d", .Enabled = true, .Oacct = "o",
                                   .Viewers = R"([{"vacct":"o","role":"owner","share":""}])",
                                   .RelayIDs = R"(["r1"])", .ComputedAt = w.now, .PlanHash = "h2"}));
  // Makes the plan hook fail while the store keeps working, which separates a committed change
  // from its follow-up. The relay is disabled all the same, and the audit line expected at the end
  // says "ok".
  w.hooks.failures.insert("plan");
  auto disabled = w.dt().DisableRelay(w.bg, w.owner, "r1");
  ASSERT_FALSE(disabled);
  EXPECT_TRUE(IsSideEffect(disabled.error()));
  w.hooks.failures.clear();

  // Replacing the default keeps its origin.
  struct Case {
    std::string old;
    RelaySpec spec;
    std::string err;
  };
  ASSERT_TRUE(w.dt().CreateRelay(w.bg, w.owner, {.RelayID = "r3", .Name = "three", .EntryOrigin = "https://r3.test"}));
  // One row for each check in turn: a relay that is not the default, one that does not exist, a
  // different origin, and an id in the wrong form. The rows without an origin take over the old
  // one and so get past the origin check.
  for (const auto& c : std::vector<Case>{
           {"r3", {.RelayID = "r4", .Name = "n"}, "bad_request: r3 不是默认中转"},
           {"nope", {.RelayID = "r4", .Name = "n"}, "not_found: 中转不存在"},
           {"r1", {.RelayID = "r4", .Name = "n", .EntryOrigin = "https://elsewhere.example.com"},
            "devterm_bad_origin: 新的默认中转必须沿用原入口源 https://relay.example.com"},
           {"r1", {.RelayID = "R4", .Name = "n"}, "bad_request: 中转 id"},
       }) {
    auto r = w.dt().ReplaceDefaultRelay(w.bg, w.owner, c.old, c.spec);
    ASSERT_TRUE(r.Err) << c.err;
    EXPECT_TRUE(r.Token.empty());
    EXPECT_TRUE(r.Err->Text().starts_with(c.err)) << r.Err->Text();
  }
  w.hooks.calls.clear();
  // The old id may be used again for its own replacement. The origin of two spaces counts as blank
  // and is taken from the relay being replaced.
  auto same = w.dt().ReplaceDefaultRelay(w.bg, w.owner, "r1",
                                         {.RelayID = "r1", .Name = "One again", .EntryOrigin = "  "});
  ASSERT_FALSE(same.Err) << same.Err->Text();
  EXPECT_EQ(same.Token.size(), 47u);
  EXPECT_EQ(w.relay("r1").Name, "One again");
  EXPECT_EQ(w.hooks.calls, (std::vector<std::string>{"all"}));
  auto moved = w.dt().ReplaceDefaultRelay(w.bg, w.owner, "r1",
                                          {.RelayID = "r5", .Name = "five", .EntryOrigin = "HTTPS://RELAY.example.com:443"});
  ASSERT_FALSE(moved.Err) << moved.Err->Text();
  EXPECT_TRUE(w.relay("r5").IsDefault);
  EXPECT_EQ(w.relay("r5").State, "pending");
  // Replacing removes the former default's row and does not merely take the default mark from it.
  EXPECT_FALSE(w.st->GetDevTermRelay(w.bg, "r1"));

  // A relay bound to a relay host is re-armed there, not here.
  w.sql("INSERT INTO devterm_relay_hosts (device_id, relay_id, created_at, updated_at) VALUES ('d', 'r3', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  auto managed = w.dt().NewJoinToken(w.bg, w.owner, "r3");
  ASSERT_TRUE(managed.Err);
  EXPECT_EQ(managed.Err->Text(), "bad_state: 托管中转由「中转宿主」表管理,请在那里重试");
  EXPECT_EQ(w.relay("r3").State, "pending");
  // The relay is a managed one here too, yet the member gets the rights error: the gate comes
  // before the host lookup.
  EXPECT_EQ(w.dt().NewJoinToken(w.bg, devTermKeysWorld::subject("m"), "r3").Err->Text(),
            "forbidden: 需要 server.settings@global");

  auto lines = log.audits();
  const std::vector<std::string> want{
      "admin: o@x devterm.relay_disable r2 ok",
      "admin: o@x devterm.relay_disable nope err=not_found: 中转不存在: store: not found",
      "admin: o@x devterm.relay_delete r1 err=bad_request: 默认中转不能删除;换宿主请用「替换默认中转」",
      "admin: o@x devterm.relay_delete nope err=not_found: 中转不存在: store: not found",
      "admin: o@x devterm.relay_delete r2 ok",
      "admin: o@x devterm.relay_disable r1 ok",
  };
  // At least as many, because the replacements and token requests that follow add lines of their
  // own. Only the first six are compared in order; the later ones are looked up one by one.
  ASSERT_GE(lines.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), want);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "admin: o@x devterm.relay_replace_default r1:r5 ok"), lines.end());
  EXPECT_EQ(lines.back(), "admin: m@x devterm.join_token r3 err=forbidden: 需要 server.settings@global");
}

// A plan row for a device with the relays and viewers given.
store::DevTermPeerPlan planRow(const std::string& device, const std::string& relays, bool viewers = true) {
  return store::DevTermPeerPlan{.DeviceID = device,
                                .Enabled = true,
                                .Oacct = "o",
                                .Viewers = viewers ? R"([{"vacct":"o","role":"owner","share":""}])" : "[]",
                                .RelayIDs = relays,
                                .ComputedAt = base::Time::Unix(1'790'000'000),
                                .PlanHash = "h-" + device};
}

TEST(DevTermRelays, PeerLists) {
  relayWorld w;
  ASSERT_TRUE(RunOnceEnsureTicketKey(*w.svc, w.bg));
  // Each device stands for one reason to be listed or left out: d and e qualify, f is detached, g1
  // is revoked, and h will get a plan without viewers.
  w.sql("UPDATE devices SET last_endpoint = '198.51.100.7:41641', home_region_id = 'hk' WHERE id = 'd';"
        "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
        "('e', 'o', 'e', 'linux', 'pk-e', '100.64.0.3', '2026-01-01T00:00:00Z'), "
        "('f', 'o', 'f', 'linux', 'pk-f', '100.64.0.4', '2026-01-01T00:00:00Z'), "
        "('g1', 'o', 'g', 'linux', 'pk-g', '100.64.0.5', '2026-01-01T00:00:00Z'), "
        "('h', 'o', 'h', 'linux', 'pk-h', '100.64.0.6', '2026-01-01T00:00:00Z');"
        "UPDATE devices SET detached_at = '2026-01-02T00:00:00Z' WHERE id = 'f';"
        "UPDATE devices SET revoked_at = '2026-01-02T00:00:00Z' WHERE id = 'g1'");
  // The plans for x and zz belong to no device row. x names another relay, and zz is made
  // unreadable below, so neither may show up in r1's list.
  for (const auto& row : {planRow("d", R"(["r0","r1"])"), planRow("e", R"(["r1"])"), planRow("f", R"(["r1"])"),
                          planRow("g1", R"(["r1"])"), planRow("h", R"(["r1"])", false), planRow("x", R"(["r2"])"),
                          planRow("zz", R"(["r1"])")}) {
    ASSERT_TRUE(w.st->UpsertDevTermPeerPlan(w.bg, row));
  }
  // Damaged directly in the database, because planRow writes only well-formed viewer lists.
  w.sql("UPDATE devterm_peer_plan SET viewers = 'not json' WHERE device_id = 'zz'");
  w.create(kR1);
  LogCapture log;

  auto list = w.dt().RelayPeers(w.bg, "r1");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_TRUE(list->Peers.has_value());
  // Two of the seven plans remain. One unreadable row costs that row only and does not fail the
  // whole list.
  ASSERT_EQ(list->Peers->size(), 2u);
  EXPECT_EQ((*list->Peers)[0].DeviceID, "d");
  EXPECT_EQ((*list->Peers)[0].PublicKey, "pk");
  EXPECT_EQ((*list->Peers)[0].VirtualIP, "100.64.0.2");
  EXPECT_EQ((*list->Peers)[0].Endpoint, "198.51.100.7:41641");
  EXPECT_EQ((*list->Peers)[0].HomeRegionID, "hk");
  EXPECT_EQ((*list->Peers)[1].DeviceID, "e");
  // Compares the encoded form to show that an empty endpoint and region are left out of the JSON
  // instead of being sent as empty strings.
  EXPECT_EQ(base::json::Encode((*list->Peers)[1]).value(), R"({"deviceId":"e","publicKey":"pk-e","virtualIP":"100.64.0.3"})");
  EXPECT_EQ(list->DevTermKeys->size(), 1u);
  EXPECT_EQ(list->ConsoleOrigin, "https://console.example.com");
  EXPECT_TRUE(list->Version.empty());
  // Only the unreadable plan is logged. Devices left out for an ordinary reason, such as being
  // detached, cause no line.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("devterm: relay r1 peers: plan row for device zz is unreadable, skipped\n"),
            std::string::npos)
      << log.lines()[0];
  ASSERT_TRUE(w.relay("r1").LastSeenAt.has_value());
  EXPECT_EQ(*w.relay("r1").LastSeenAt, w.now);

  // Off: no peers, still keys, origin and the last-seen time.
  w.sql("UPDATE coord_settings SET value = 'off' WHERE key = 'devterm_mode'");
  // Moves the clock so that an updated last-seen time can be told from the one left by the first
  // call.
  w.now = w.now.Add(std::chrono::seconds(30));
  auto off = w.dt().RelayPeers(w.bg, "r1");
  ASSERT_TRUE(off.has_value());
  // Checks the text for an empty array, since a missing or null field would mean something else to
  // a reader of the JSON.
  EXPECT_NE(base::json::Encode(*off).value().find(R"("peers":[])"), std::string::npos) << base::json::Encode(*off).value();
  EXPECT_EQ(off->DevTermKeys->size(), 1u);
  EXPECT_EQ(*w.relay("r1").LastSeenAt, w.now);

  // Unreadable mode: logged, no peers, success. A standby writes nothing.
  w.sql("UPDATE coord_settings SET value = 'sideways' WHERE key = 'devterm_mode'");
  // Two conditions are tested at once: the unreadable mode empties the list, and the standby keeps
  // the last-seen time from being written. Unlike the administrative operations, this read is
  // still answered on a standby.
  w.writable = false;
  const base::Time seen = w.now;
  w.now = w.now.Add(std::chrono::seconds(30));
  auto odd = w.dt().RelayPeers(w.bg, "r1");
  ASSERT_TRUE(odd.has_value());
  EXPECT_TRUE(odd->Peers->empty());
  // The clock has moved 30 seconds since, so an unchanged value means that nothing was written.
  EXPECT_EQ(*w.relay("r1").LastSeenAt, seen);
  EXPECT_NE(log.lines().back().find("devterm: relay r1 peers: decode devterm_mode: "), std::string::npos)
      << log.lines().back();
  EXPECT_NE(log.lines().back().find(" (listing no devices)\n"), std::string::npos) << log.lines().back();

  // A relay with no row: an empty list, nothing touched.
  w.writable = true;
  w.sql("UPDATE coord_settings SET value = 'on' WHERE key = 'devterm_mode'");
  auto none = w.dt().RelayPeers(w.bg, "r9");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Peers->empty());
}

}  // namespace
}  // namespace coordsvc
