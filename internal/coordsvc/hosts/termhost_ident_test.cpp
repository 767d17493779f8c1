// Identification of hand-installed relays and terminal-gateway hosts, the
// address comparisons and texts they share, and the coordinator addresses
// of host plans: tables over fixed inputs and small fake readers.
#include "internal/coordsvc/hosts/termhost_ident.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/coordsvc/core/deps.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/hosts/hostfacts.h"
#include "internal/store/frame.h"

namespace coordsvc {
namespace {

using Keys = std::vector<std::string>;

// In sameHostPort the host part ignores letter case and an IPv4-mapped address equals its plain
// IPv4 form, but the port is compared as text: 443 and 0443 name the same port and still differ.
// An address does not match a name, a missing port does not match a given one, and two empty
// strings are not a match.
TEST(TermHostIdent, AddressesAndEntries) {
  struct hp {
    const char* a;
    const char* b;
    bool same;
  };
  for (const auto& c : std::vector<hp>{
           {"Host.Example:443", "host.example:443", true},
           {"host.example:443", "host.example:0443", false},
           {"10.0.0.1:443", "10.0.0.1:0443", false},
           {"[::ffff:10.0.0.1]:80", "10.0.0.1:80", true},
           {"[fd00::1]:443", "[FD00::1]:443", true},
           {"10.0.0.1:80", "10.0.0.2:80", false},
           {"10.0.0.1:80", "host.example:80", false},
           {"host.example", "host.example:443", false},
           {"", "", false},
       }) {
    EXPECT_EQ(sameHostPort(c.a, c.b), c.same) << c.a << " " << c.b;
  }

  // A missing port is filled in from the scheme, 443 for https and 80 for http; for another scheme
  // the port has to be written out, so ftp gives a result only with its 21. Spaces and the path
  // go, IPv6 brackets stay, and the host keeps its letter case, which is why the result must be
  // compared with sameHostPort rather than as text.
  const std::map<std::string, std::string> urls = {
      {"https://[fd00::1]", "[fd00::1]:443"},
      {"http://10.0.0.1", "10.0.0.1:80"},
      {" https://Host.Example:8443/path ", "Host.Example:8443"},
      {"HTTPS://host.example", "host.example:443"},
      {"ftp://host.example", ""},
      {"ftp://host.example:21", "host.example:21"},
      {"https://", ""},
      {"://nope", ""},
      {"", ""},
  };
  for (const auto& [in, want] : urls) EXPECT_EQ(termgwURLHostPort(in), want) << in;

  // sameIP compares parsed addresses, so a side that does not parse makes the answer false. That
  // covers an empty string and a leading zero, and an address with a zone is not equal even to
  // itself.
  EXPECT_TRUE(sameIP("10.0.0.1", "::ffff:10.0.0.1"));
  EXPECT_FALSE(sameIP("10.0.0.1", ""));
  EXPECT_FALSE(sameIP("10.0.0.01", "10.0.0.1"));
  EXPECT_FALSE(sameIP("fe80::1%eth0", "fe80::1%eth0"));
  // The brackets are removed from an IPv6 host. An address without a port is not a listen address
  // and gives an empty string.
  EXPECT_EQ(listenIP("[fd00::1]:7681"), "fd00::1");
  EXPECT_EQ(listenIP("10.0.0.1"), "");

  // Both sides are reduced to an origin first, so the default port, the trailing slash and the
  // letter case do not matter. A candidate that is no origin is passed over and the search goes on
  // to the next one.
  EXPECT_TRUE(entryAmong("https://A.Example:443/", {"not an origin", "https://a.example"}));
  EXPECT_FALSE(entryAmong("https://a.example", {"https://a.example:8443"}));
  // Equal text is not enough: a value that is not an origin matches nothing, not even itself.
  EXPECT_FALSE(entryAmong("", {""}));
  EXPECT_FALSE(entryAmong("a.example", {"a.example"}));
}

TEST(TermHostIdent, CoordinatorURLsForHosts) {
  // A null source is allowed and gives an empty list.
  EXPECT_TRUE(relayHostCoordURLs(nullptr).empty());
  auto urls = [](std::vector<std::string> in) { return relayHostCoordURLs([in] { return in; }); };
  // The list is cut after four addresses. Five good ones go in, the first four come out in their
  // order.
  EXPECT_EQ(urls({"https://a.example", "https://b.example:8443", "https://c.example", "https://d.example",
                  "https://e.example"}),
            (Keys{"https://a.example", "https://b.example:8443", "https://c.example", "https://d.example"}));
  // Ten entries go in and two come out. The first is trimmed and lower-cased but keeps its
  // explicit 443; the ninth is then its duplicate and is dropped. IP addresses, a single-label
  // name, ports 0 and 65536, a path or even a bare trailing slash, and http are refused. The last
  // entry is still accepted in tenth place, so the limit of four counts accepted addresses and not
  // input positions.
  EXPECT_EQ(urls({" HTTPS://Coord.Example.COM:443 ", "https://10.0.0.1", "https://localhost", "https://a.example:0",
                  "https://a.example:65536", "https://a.example/", "https://a.example/x", "http://a.example",
                  "https://coord.example.com:443", "https://a.example:65535"}),
            (Keys{"https://coord.example.com:443", "https://a.example:65535"}));
}

TEST(TermHostIdent, ReasonTexts) {
  // The count pins the set of reason codes, so adding or removing a code has to change this number
  // too.
  EXPECT_EQ(termHostAdoptReasons().size(), 16u);
  EXPECT_EQ(termHostAdoptReasonText("host_claimed"), "另一台设备也认领了这个 termgw 宿主");
  // An unknown code comes back as it is, so a code without a text still shows up in the message.
  EXPECT_EQ(termHostAdoptReasonText("no_such_code"), "no_such_code");
  // Keys are joined with the ideographic comma inside one pair of parentheses; with no keys the
  // parentheses are left out as well.
  EXPECT_EQ(withKeys("有白名单外的 drop-in", {"a.conf", "b.conf"}), "有白名单外的 drop-in(a.conf、b.conf)");
  EXPECT_EQ(withKeys("x", {}), "x");

  // The relay id is put in only when there is one. Without it the status moves into parentheses,
  // so no dangling separator is left.
  EXPECT_EQ(relayAdoptText("m1", "adoptable", "", {}), "手工中转 m1 · 可接管");
  EXPECT_EQ(relayAdoptText("", "unsupported", "", {}), "手工中转(宿主 agent 尚不支持接管)");
  EXPECT_EQ(relayAdoptText("m1", "drift", "unit_blocked", {"unit", "ExecStart"}),
            "手工中转 m1 · 偏差:有件不能安全接管(unit、ExecStart)");
  // Keys are printed for drift only; the key passed along with an unrecognized result must not
  // appear.
  EXPECT_EQ(relayAdoptText("m1", "unrecognized", "vip_mismatch", {"ignored"}), "手工中转 m1 · 未识别:本机身份的 VIP 与登记不一致");

  // The ttyd texts follow the same pattern without a relay name: drift lists its keys, and a
  // reason without a text falls back to its code, as "odd" does below.
  EXPECT_EQ(ttydAdoptText("drift", "dropin_unknown", {"a.conf", "b.conf"}), "偏差:有白名单外的 drop-in(a.conf、b.conf)");
  EXPECT_EQ(ttydAdoptText("drift", "legacy_partial", {}), "偏差:#1679 遗留件只剩一部分(有人手动删过)");
  EXPECT_EQ(ttydAdoptText("adoptable", "", {}), "待接管");
  EXPECT_EQ(ttydAdoptText("unrecognized", "odd", {}), "未识别:odd");

  using FD = protocol::TermRelayFrontDoor;
  // The Drift flag alone decides whether there is a text: a line number without it gives nothing.
  // With the flag set, the line and the directive are optional details, and each missing one
  // shortens the sentence.
  EXPECT_EQ(relayHostDriftText(FD{.DriftLine = 3}), "");
  EXPECT_EQ(relayHostDriftText(FD{.Drift = true, .DriftLine = 3, .DriftDirective = "header"}),
            "入口站点块第 3 条指令 header 起与基线不同");
  EXPECT_EQ(relayHostDriftText(FD{.Drift = true, .DriftLine = 3}), "入口站点块第 3 条指令起与基线不同");
  EXPECT_EQ(relayHostDriftText(FD{.Drift = true}), "入口站点块与基线不同");
}

// A hand-installed relay m1 that passes every rule.
relayAdoptInput adoptable() {
  relayAdoptInput in;
  // The facts and the stored rows below agree on four points: relay id, virtual address, token
  // hash and entry origin. Most cases break one of these agreements or one state, so a change here
  // can alter what a case proves.
  in.Eligible = true;
  in.Host.DeviceID = "dev";
  in.Facts.EntryCandidates = {"https://m1.example"};
  in.Facts.Adopt = protocol::TermRelayAdoptFacts{
      .RelayID = "m1",
      .VirtualIP = "100.64.0.9",
      .TokenHash = std::string(64, 'a'),
      .Unit = {.Name = "velta-termgw-relay.service", .Class = "equivalent"},
  };
  in.Relay = store::DevTermRelay{
      .RelayID = "m1", .EntryOrigin = "https://m1.example", .State = "active", .VirtualIP = "100.64.0.9"};
  // The token counts as proof only when it belongs to this relay and has been used, so UsedAt has
  // to be set here.
  in.Token = store::DevTermRelayJoinToken{
      .TokenHash = std::string(64, 'a'), .RelayID = "m1", .UsedAt = base::Time::Unix(1'700'000'000)};
  return in;
}

// Each case changes a fresh adoptable() input and names the first rule that must then fail. Where
// a case breaks more than one rule, the expected reason also fixes the order of the checks.
TEST(TermHostIdent, ManualRelayIdentification) {
  struct tc {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so a case cannot depend on
    // state outside the input it is given.
    void (*change)(relayAdoptInput&);
    termHostAdoptResult want;
  };
  const std::vector<tc> cases = {
      {"adoptable", [](relayAdoptInput&) {}, {"adoptable", "", {}}},
      {"restart needed", [](relayAdoptInput& in) { in.Facts.Adopt->Unit.Class = "restart_needed"; }, {"adoptable", "", {}}},
      {"no adoption facts, ineligible",
       [](relayAdoptInput& in) {
         // Two rules are broken at once. The expected result is "unsupported", so missing adoption
         // facts are judged before eligibility.
         in.Facts.Adopt.reset();
         in.Eligible = false;
       },
       {"unsupported", "", {}}},
      {"ineligible", [](relayAdoptInput& in) { in.Eligible = false; }, {"unrecognized", "ineligible", {}}},
      {"host bound", [](relayAdoptInput& in) { in.Host.RelayID = "r9"; }, {"unrecognized", "host_bound", {}}},
      {"relay unknown", [](relayAdoptInput& in) { in.Relay.reset(); }, {"unrecognized", "relay_unknown", {}}},
      {"relay id in other case", [](relayAdoptInput& in) { in.Facts.Adopt->RelayID = "M1"; },
       {"unrecognized", "relay_unknown", {}}},
      {"claimed elsewhere", [](relayAdoptInput& in) { in.ClaimedBy = "other"; }, {"unrecognized", "relay_claimed", {}}},
      {"claimed by itself", [](relayAdoptInput& in) { in.ClaimedBy = "dev"; }, {"adoptable", "", {}}},
      {"mapped vip", [](relayAdoptInput& in) { in.Facts.Adopt->VirtualIP = "::ffff:100.64.0.9"; },
       {"adoptable", "", {}}},
      {"vip differs", [](relayAdoptInput& in) { in.Facts.Adopt->VirtualIP = "100.64.0.10"; },
       {"unrecognized", "vip_mismatch", {}}},
      {"relay without vip", [](relayAdoptInput& in) { in.Relay->VirtualIP.clear(); },
       {"unrecognized", "vip_mismatch", {}}},
      {"token never used", [](relayAdoptInput& in) { in.Token->UsedAt.reset(); },
       {"unrecognized", "token_unverified", {}}},
      {"token of another relay", [](relayAdoptInput& in) { in.Token->RelayID = "m2"; },
       {"unrecognized", "token_unverified", {}}},
      {"no token", [](relayAdoptInput& in) { in.Token.reset(); }, {"unrecognized", "token_unverified", {}}},
      {"relay pending", [](relayAdoptInput& in) { in.Relay->State = "pending"; },
       {"unrecognized", "relay_not_active", {}}},
      {"entry not served here", [](relayAdoptInput& in) { in.Facts.EntryCandidates = {"https://other.example"}; },
       {"unrecognized", "entry_not_local", {}}},
      {"blocked pieces",
       [](relayAdoptInput& in) {
         // Fixes the order of the keys: a blocked unit's name, its differing keys and the
         // drop-ins, then the tmpfiles piece with its own keys. The sysusers piece is equivalent,
         // so its keys must not be listed.
         auto& a = *in.Facts.Adopt;
         a.Unit = {.Name = "unit", .Class = "blocked", .DiffKeys = {"ExecStart", "User"}};
         a.DropIns = {"10-a.conf", "20-b.conf"};
         a.Tmpfiles = {.Name = "tmpfiles", .Class = "blocked", .DiffKeys = {"mode"}};
         a.Sysusers = {.Name = "sysusers", .Class = "equivalent", .DiffKeys = {"ignored"}};
       },
       {"drift", "unit_blocked", {"unit", "ExecStart", "User", "10-a.conf", "20-b.conf", "tmpfiles", "mode"}}},
      {"blocked sysusers only",
       [](relayAdoptInput& in) {
         // Drop-ins are listed only together with a blocked unit. The unit is equivalent here, so
         // the drop-in is absent from the keys although it was reported.
         in.Facts.Adopt->DropIns = {"10-a.conf"};
         in.Facts.Adopt->Sysusers = {.Name = "sysusers", .Class = "blocked"};
       },
       {"drift", "unit_blocked", {"sysusers"}}},
      {"managed unit", [](relayAdoptInput& in) { in.Facts.Adopt->Unit.Class = "managed"; },
       {"unrecognized", "unit_unknown", {}}},
      {"absent unit", [](relayAdoptInput& in) { in.Facts.Adopt->Unit.Class = "absent"; },
       {"unrecognized", "unit_unknown", {}}},
  };
  for (const auto& c : cases) {
    // The input is built anew for each case, so one change cannot leak into the next.
    relayAdoptInput in = adoptable();
    c.change(in);
    EXPECT_EQ(relayAdoptIdentify(in), c.want) << c.name;
  }

  // A row that adopted m1: its own binding does not count against it, and
  // a unit that already carries the managed form is what it should be.
  relayAdoptInput bound = adoptable();
  // The plain identification would answer "host_bound" for a row that has a relay id, so adopted
  // rows go through relayAdoptIdentifyBound.
  bound.Host.RelayID = "m1";
  bound.Host.AdoptState = "adopted";
  bound.ClaimedBy = "dev";
  EXPECT_EQ(relayAdoptIdentifyBound(bound), (termHostAdoptResult{"adoptable", "", {}}));
  // The same class gives "unit_unknown" in the table above; only the bound variant accepts it.
  bound.Facts.Adopt->Unit.Class = "managed";
  EXPECT_EQ(relayAdoptIdentifyBound(bound), (termHostAdoptResult{"adoptable", "", {}}));
  // Once a row is bound, facts that name another relay mean "relay_moved" and not "relay_unknown".
  bound.Facts.Adopt->RelayID = "m2";
  EXPECT_EQ(relayAdoptIdentifyBound(bound), (termHostAdoptResult{"unrecognized", "relay_moved", {}}));
  bound.Facts.Adopt.reset();
  EXPECT_EQ(relayAdoptIdentifyBound(bound), (termHostAdoptResult{"unsupported", "", {}}));
}

// In-memory reader that logs its calls, so that a test can check both what was loaded and which
// reads were left out.
class fakeAdoptReader final : public relayAdoptReader {
 public:
  std::map<std::string, store::DevTermRelay> relays;
  std::map<std::string, store::DevTermRelayHost> hostsByRelay;
  std::map<std::string, store::DevTermRelayJoinToken> tokens;
  std::optional<base::Error> tokenErr;
  // One entry per call in call order; relay and host reads carry the id, a token read only the
  // word.
  std::vector<std::string> reads;

  // A missing key becomes store::ErrNotFound, the error the loader must take as "no such row". The
  // key is copied into a std::string because these maps have no transparent comparator.
  template <typename M>
  static auto find(M& m, std::string_view k) -> base::Result<typename M::mapped_type> {
    auto it = m.find(std::string(k));
    if (it == m.end()) return base::Fail(store::ErrNotFound);
    return it->second;
  }
  base::Result<store::DevTermRelay> GetDevTermRelay(const base::Context&, std::string_view id) override {
    reads.push_back("relay " + std::string(id));
    return find(relays, id);
  }
  base::Result<store::DevTermRelayHost> GetDevTermRelayHostByRelay(const base::Context&,
                                                                  std::string_view id) override {
    reads.push_back("host " + std::string(id));
    return find(hostsByRelay, id);
  }
  base::Result<store::DevTermRelayJoinToken> GetDevTermRelayJoinToken(const base::Context&,
                                                                     std::string_view hash) override {
    reads.push_back("token");
    // Checked before the lookup, so the injected failure wins whether or not the token is there.
    if (tokenErr) return base::Fail(*tokenErr);
    return find(tokens, hash);
  }
};

// Goes through the three outcomes of loading: all rows present, rows missing, and a read that
// fails for another reason.
TEST(TermHostIdent, LoadingTheRelayAdoptionInput) {
  const auto bg = base::Context::Background();
  const relayAdoptInput want = adoptable();
  fakeAdoptReader r;
  r.relays["m1"] = *want.Relay;
  r.hostsByRelay["m1"] = store::DevTermRelayHost{.DeviceID = "dev"};
  r.tokens[want.Token->TokenHash] = *want.Token;

  auto in = loadRelayAdoptInput(bg, r, true, want.Host, want.Facts);
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  // The claimant is taken from the host row bound to the reported relay. It is the device itself
  // here, which does not count against it.
  EXPECT_EQ(in->ClaimedBy, "dev");
  EXPECT_EQ(relayAdoptIdentify(*in), (termHostAdoptResult{"adoptable", "", {}}));

  // Rows that are not there leave their fields empty.
  r.relays.clear();
  r.tokens.clear();
  r.hostsByRelay.clear();
  in = loadRelayAdoptInput(bg, r, true, want.Host, want.Facts);
  ASSERT_TRUE(in.has_value());
  // Not found is no error for any of the three reads; the rules later turn the empty fields into
  // their own reasons.
  EXPECT_FALSE(in->Relay || in->Token || !in->ClaimedBy.empty());

  // Without adoption facts only an adopted or releasing row's relay is read.
  r.reads.clear();
  protocol::TermRelayHostFacts none;
  store::DevTermRelayHost row{.DeviceID = "dev", .RelayID = "m1"};
  ASSERT_TRUE(loadRelayAdoptInput(bg, r, true, row, none).has_value());
  // The row names a relay but has no adoption state, so nothing at all may be read.
  EXPECT_TRUE(r.reads.empty());
  row.AdoptState = "releasing";
  ASSERT_TRUE(loadRelayAdoptInput(bg, r, true, row, none).has_value());
  // Exactly one read: with no facts there is no token hash to look up, and the host row of the
  // relay is not asked for either.
  EXPECT_EQ(r.reads, (Keys{"relay m1"}));

  // The maps are still empty, so the relay and host reads end in not found and are tolerated. Any
  // other error must stop the load and reach the caller with its text unchanged.
  r.tokenErr = base::Error("disk I/O error");
  auto failed = loadRelayAdoptInput(bg, r, true, want.Host, want.Facts);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "disk I/O error");
}

// Ttyd facts of the host "gw1" listening on the device's overlay address.
protocol::TermgwTtydFacts gwFacts() {
  // A managed file and a known drop-in are both acceptable, so these facts by themselves cause no
  // drift.
  return protocol::TermgwTtydFacts{.HostID = "gw1",
                                   .Listen = "100.64.0.5:8443",
                                   .Files = {{.Name = "termgw_unit", .Class = "managed"}},
                                   .DropIns = {{.Name = "10-known.conf", .Known = true}}};
}

TEST(TermHostIdent, TerminalGatewayHostIdentification) {
  // Listen address, table URL and overlay address agree here; the cases pull them apart one by
  // one.
  auto base = [] {
    return ttydIdentifyInput{.Eligible = true,
                             .Facts = gwFacts(),
                             .Host = store::TermgwHost{.HostID = "gw1", .URL = "https://100.64.0.5:8443"},
                             .VirtualIP = "100.64.0.5"};
  };
  struct tc {
    const char* name;
    void (*change)(ttydIdentifyInput&);
    termHostAdoptResult want;
  };
  const std::vector<tc> cases = {
      {"adoptable", [](ttydIdentifyInput&) {}, {"adoptable", "", {}}},
      {"ineligible", [](ttydIdentifyInput& in) { in.Eligible = false; }, {"unrecognized", "ineligible", {}}},
      {"unknown host", [](ttydIdentifyInput& in) { in.Host.reset(); }, {"unrecognized", "host_unknown", {}}},
      {"host name in the table", [](ttydIdentifyInput& in) { in.Host->URL = "https://gw1.example:8443"; },
       {"unrecognized", "url_mismatch", {}}},
      {"default port", [](ttydIdentifyInput& in) {
         // The URL has no port while the listen address says 443, so they match only when the
         // https default is filled in.
         in.Host->URL = "https://100.64.0.5";
         in.Facts.Listen = "100.64.0.5:443";
       },
       {"adoptable", "", {}}},
      {"loopback listen", [](ttydIdentifyInput& in) { in.Facts.Listen = "127.0.0.1:8443"; },
       {"unrecognized", "url_mismatch", {}}},
      {"loopback in the table too",
       [](ttydIdentifyInput& in) {
         // The table and the listen address now agree, which passes the URL check and leaves the
         // overlay address as the one that differs. In the case before, both differ and
         // "url_mismatch" is expected, so the URL is checked first.
         in.Facts.Listen = "127.0.0.1:8443";
         in.Host->URL = "https://127.0.0.1:8443";
       },
       {"unrecognized", "vip_mismatch", {}}},
      {"claimed", [](ttydIdentifyInput& in) { in.OtherClaimant = "dev2"; }, {"unrecognized", "host_claimed", {}}},
      {"blocked file",
       [](ttydIdentifyInput& in) {
         // A blocked file outranks an unknown drop-in: the reason is "unit_blocked" and the
         // drop-in is not among the keys.
         in.Facts.Files.push_back({.Name = "webterm_unit", .Class = "blocked", .DiffKeys = {"ExecStart", "User"}});
         in.Facts.DropIns.push_back({.Name = "99-mine.conf"});
       },
       {"drift", "unit_blocked", {"webterm_unit", "ExecStart", "User"}}},
      {"unknown drop-ins",
       [](ttydIdentifyInput& in) {
         // The keys keep the order of the report, 99 before 98, and the known drop-in from
         // gwFacts() is left out.
         in.Facts.DropIns.push_back({.Name = "99-mine.conf"});
         in.Facts.DropIns.push_back({.Name = "98-yours.conf"});
       },
       {"drift", "dropin_unknown", {"99-mine.conf", "98-yours.conf"}}},
      {"legacy partial", [](ttydIdentifyInput& in) { in.Facts.Legacy.State = "partial"; },
       {"drift", "legacy_partial", {}}},
  };
  for (const auto& c : cases) {
    ttydIdentifyInput in = base();
    c.change(in);
    EXPECT_EQ(ttydHostIdentify(in), c.want) << c.name;
  }
}

// Ttyd facts are stale when the device's general report is more than 15 minutes newer than they
// are, a sign that the device still reports but no longer sends these facts.
TEST(TermHostIdent, TtydFactsStaleness) {
  const base::Time t = base::Time::Unix(1'800'000'000);
  store::TermgwHostAdopt adopt{.ReportedAt = t};
  auto general = [](base::Time at) { return std::optional(store::DevTermRelayHost{.ReportedAt = at}); };
  // The limit itself still counts as fresh; one second more does not.
  EXPECT_FALSE(ttydFactsStale(general(t.Add(std::chrono::minutes(15))), adopt));
  EXPECT_TRUE(ttydFactsStale(general(t.Add(std::chrono::minutes(15) + std::chrono::seconds(1))), adopt));
  EXPECT_FALSE(ttydFactsStale(general(t.Add(-std::chrono::hours(1))), adopt));
  // With no general row, or one that has no report time, there is nothing to compare with and the
  // facts stand.
  EXPECT_FALSE(ttydFactsStale(std::nullopt, adopt));
  EXPECT_FALSE(ttydFactsStale(store::DevTermRelayHost{}, adopt));
  // The other way round, facts without a report time are stale as soon as there is a general
  // report.
  EXPECT_TRUE(ttydFactsStale(general(t), store::TermgwHostAdopt{}));
}

class fakeTtydReader final : public ttydIdentifyReader {
 public:
  std::map<std::string, protocol::Device> devices;
  std::vector<store::DevTermRelayHost> hosts;
  std::vector<store::TermgwHostAdopt> adopts;
  std::vector<store::TermgwHost> gateways;
  // Counts table reads, to tell whether the loader fetched the host table or used the one it was
  // given.
  int hostTableReads = 0;

  base::Result<protocol::Device> GetDevice(const base::Context&, std::string_view id) override {
    auto it = devices.find(std::string(id));
    if (it == devices.end()) return base::Fail(store::ErrNotFound);
    return it->second;
  }
  base::Result<std::vector<store::DevTermRelayHost>> ListDevTermRelayHosts(const base::Context&) override {
    return hosts;
  }
  base::Result<std::vector<store::TermgwHostAdopt>> ListTermgwHostAdopts(const base::Context&) override {
    return adopts;
  }
  base::Result<std::vector<store::TermgwHost>> ListTermgwHosts(const base::Context&) override {
    ++hostTableReads;
    return gateways;
  }
};

// Encodes through ttydReportRow, so the index decodes the form that the report path produces. A
// failure is recorded and gives an empty string instead of dereferencing an empty result.
std::string encodedTtyd(const protocol::TermgwTtydFacts& f) {
  auto row = ttydReportRow(f);
  EXPECT_TRUE(row.has_value());
  return row ? row->FactsJSON : "";
}

TEST(TermHostIdent, TheIdentificationIndex) {
  const auto bg = base::Context::Background();
  const base::Time t = base::Time::Unix(1'800'000'000);
  fakeTtydReader r;
  r.gateways = {{.HostID = "gw1", .URL = "https://100.64.0.5:8443"}, {.HostID = "gw2", .URL = "https://100.64.0.7"}};
  // The returned device is a copy. A later change has to be made in r.devices to reach the index,
  // as is done for c below.
  auto dev = [&](const std::string& id, const std::string& vip) {
    protocol::Device d;
    d.ID = id;
    d.VirtualIP = vip;
    r.devices[id] = d;
    return d;
  };
  // a and b both report gw1 from its address (b's overlay address is the
  // same, as after a re-install under a new device); c is detached; s has
  // stale facts but is bound to gw2; g's device is gone.
  const auto a = dev("a", "100.64.0.5");
  const auto b = dev("b", "100.64.0.5");
  dev("c", "100.64.0.5");
  r.devices["c"].DetachedAt = t;
  const auto s = dev("s", "100.64.0.7");
  const auto lone = dev("l", "100.64.0.8");
  const std::string gw1 = encodedTtyd(gwFacts());
  protocol::TermgwTtydFacts gw2f = gwFacts();
  gw2f.HostID = "gw2";
  // The port is written out because gw2's URL has none and stands for 443.
  gw2f.Listen = "100.64.0.7:443";
  r.adopts = {{.DeviceID = "a", .FactsJSON = gw1, .ReportedAt = t},
              {.DeviceID = "b", .FactsJSON = gw1, .ReportedAt = t},
              {.DeviceID = "c", .FactsJSON = gw1, .ReportedAt = t},
              {.DeviceID = "g", .FactsJSON = gw1, .ReportedAt = t},
              {.DeviceID = "s", .HostID = "gw2", .FactsJSON = encodedTtyd(gw2f), .ReportedAt = t}};
  // One hour is beyond the 15-minute limit, which makes the ttyd facts of s stale.
  r.hosts = {{.DeviceID = "s", .ReportedAt = t.Add(std::chrono::hours(1))}};

  // Without a host table the loader has to read it itself, exactly once.
  auto idx = loadTtydIndex(bg, r, std::nullopt);
  ASSERT_TRUE(idx.has_value()) << idx.error().Text();
  EXPECT_EQ(r.hostTableReads, 1);
  // c and g reported the same facts as a and b but must not count as claimants; otherwise a
  // detached or deleted device would block a host for good.
  EXPECT_EQ(idx->Claimants["gw1"], (std::set<std::string, std::less<>>{"a", "b"}));
  // s still claims gw2 through its binding, although its facts are too old to be used.
  EXPECT_EQ(idx->Claimants["gw2"], (std::set<std::string, std::less<>>{"s"}));
  EXPECT_FALSE(idx->Adopts.contains("c"));
  EXPECT_FALSE(idx->Adopts.contains("g"));

  // Each of the two is the other's rival claimant, so neither may adopt. The facts are still
  // returned with the refusal.
  for (const auto& d : {a, b}) {
    auto got = idx->identify(d, true);
    ASSERT_TRUE(got.Facts.has_value()) << d.ID;
    EXPECT_EQ(got.Result, (termHostAdoptResult{"unrecognized", "host_claimed", {}})) << d.ID;
  }
  EXPECT_FALSE(idx->identify(s, true).Facts.has_value());  // stale
  // This device never sent a ttyd report, so there are no facts to judge.
  EXPECT_FALSE(idx->identify(lone, true).Facts.has_value());

  // With b gone, a's identification goes through; a given host table is
  // used as it is.
  r.adopts.erase(r.adopts.begin() + 1);
  idx = loadTtydIndex(bg, r, r.gateways);
  ASSERT_TRUE(idx.has_value());
  // Still 1 from the first load: passing the table in must not cause a second read.
  EXPECT_EQ(r.hostTableReads, 1);
  EXPECT_EQ(idx->identify(a, true).Result, (termHostAdoptResult{"adoptable", "", {}}));
  EXPECT_EQ(idx->identify(a, false).Result, (termHostAdoptResult{"unrecognized", "ineligible", {}}));
}

// Two builds with one architecture each. Only v0.9.0 is the latest, so v1.0.0 can be found only by
// a caller that names it.
class fakeArtifacts final : public RelayArtifactSource {
 public:
  std::string LatestTermRelayVersion() override { return "v0.9.0"; }
  std::shared_ptr<const RelayArtifact> TermRelayArtifact(std::string_view version, std::string_view arch) override {
    if (version == "v0.9.0" && arch == "arm64") {
      // The digest is in upper case on purpose, to show that an artifact's digest is matched
      // without regard to case.
      return std::make_shared<RelayArtifact>(RelayArtifact{"v0.9.0", "termgw-linux-arm64", std::string(64, 'B'), 1});
    }
    if (version == "v1.0.0" && arch == "amd64") {
      return std::make_shared<RelayArtifact>(RelayArtifact{"v1.0.0", "termgw-linux-amd64", std::string(64, 'c'), 1});
    }
    return nullptr;
  }
};

TEST(TermHostIdent, TerminalGatewayBuilds) {
  ASSERT_EQ(termgwKnownBuilds().size(), 3u);
  // The built-in digests must be 64 lower-case hex digits, because an upper-case digest is not
  // accepted for lookup and such an entry could not be found.
  for (const auto& [digest, version] : termgwKnownBuilds()) {
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
  }
  fakeArtifacts src;
  // Built-in digests are resolved without any artifact source.
  EXPECT_EQ(termgwBuildVersion(kTermgwBuildV081Amd64, nullptr, {}), "v0.8.1");
  EXPECT_EQ(termgwBuildVersion(kTermgwBuildV080Arm64, nullptr, {}), "v0.8.0");
  EXPECT_EQ(termgwBuildVersion(std::string(64, 'b'), &src, {}), "v0.9.0");  // case ignored in the artifact
  EXPECT_EQ(termgwBuildVersion(std::string(64, 'B'), &src, {}), "");        // not a digest text
  // The digest belongs to v1.0.0, which is not the latest, so it stays unknown until the next call
  // lists that version. The empty version in that list does no harm.
  EXPECT_EQ(termgwBuildVersion(std::string(64, 'c'), &src, {}), "");
  EXPECT_EQ(termgwBuildVersion(std::string(64, 'c'), &src, {"", "v1.0.0"}), "v1.0.0");
  // Without a source only the built-in digests are known, and a text of the wrong length gives an
  // empty version instead of an error.
  EXPECT_EQ(termgwBuildVersion(std::string(64, 'b'), nullptr, {}), "");
  EXPECT_EQ(termgwBuildVersion("abc", &src, {}), "");
}

}  // namespace
}  // namespace coordsvc
