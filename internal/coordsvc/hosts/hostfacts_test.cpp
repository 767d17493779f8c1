// The checks of reported host facts: a table of ttyd facts and adoption
// facts that pass or fail on one field, the clean-up of the general facts,
// and the size limits of the stored forms at their exact boundaries.
#include "internal/coordsvc/hosts/hostfacts.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/base/json.h"

namespace coordsvc {
namespace {

// Has the 64 lower-case hex digits that the digest pattern asks for, so it serves wherever a test
// needs a valid digest.
const std::string kDigest(64, 'a');

// The starting point of the ttyd cases. It must pass every check itself, which the case "as built"
// confirms; otherwise a case that expects a refusal could succeed for the wrong reason.
protocol::TermgwTtydFacts goodTtyd() {
  protocol::TermgwTtydFacts t;
  t.HostID = "gw-1";
  t.Listen = "10.0.0.1:7681";
  t.Upstream = "unix:/run/webterm/webterm.sock";
  // Two of the three allowed pieces, which leaves room for one more file. The diff keys cover the
  // three forms of the pattern: a directive with its section, an environment variable and an
  // ExecStart flag.
  t.Files = {{.Name = "termgw_unit", .Class = "managed", .SHA256 = kDigest, .DiffKeys = {"Service.User"}},
             {.Name = "webterm_unit", .Class = "restart_needed", .DiffKeys = {"Environment:WEBTERM_MAX", "ExecStart:port"}}};
  t.DropIns = {{.Name = "override.conf", .Known = true}};
  t.BinarySHA256 = kDigest;
  t.Termgw = {.Active = true, .MainPID = 10, .FragmentPath = "/etc/systemd/system/termgw.service"};
  t.ProbeAPI = 200;
  t.EnvKeys = {"WEBTERM_MAX"};
  t.Legacy = {.State = "done"};
  t.Backups = {{.Piece = "staging", .TS = "20260101-120000", .Size = 10}};
  t.Caps = {"facts", "adopt", "apply"};
  // The reason contains a colon, which the pattern for phase words allows; the size test later
  // reads phase and reason back from the row.
  t.Progress = {.AdoptGen = 1, .AppliedGen = 1, .Phase = "applied", .Reason = "ok:done"};
  t.Rendered = {{"termgw_unit", kDigest}};
  return t;
}

// The same starting point for adoption facts. Tmpfiles and Sysusers stay empty, so "as built" also
// covers leaving out both optional files.
protocol::TermRelayAdoptFacts goodAdopt() {
  protocol::TermRelayAdoptFacts a;
  a.RelayID = "rl-1";
  a.VirtualIP = "fd00::5";
  a.TokenHash = kDigest;
  a.Unit = {.Name = "relay_unit", .Class = "equivalent"};
  a.ExecProgram = "termgw_relay";
  // An IPv6 host needs its brackets here; the case "a coordinator host name" covers the form
  // without them.
  a.CoordHost = "[2001:db8::1]";
  a.Rendered = {{"relay_env", kDigest}};
  a.Socket = {.User = "termgw", .Group = "caddy", .Mode = "0660"};
  // The highest accepted value, so the case with 1000 tests the other side of the same limit.
  a.ExtPing = 999;
  return a;
}

// Each case edits a fresh copy of goodTtyd, and both the check and the stored form must agree with
// the expected answer. The facts are far below the 6144 bytes, so size plays no part here. To add
// a case, change just the field under test, so that a refusal can come from nowhere else.
TEST(HostFacts, TtydFactsPassOnlyWithEveryFieldInItsLimits) {
  struct Case {
    std::string name;
    std::function<void(protocol::TermgwTtydFacts&)> edit;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"as built", [](auto&) {}, true},
           {"no host id", [](auto& t) { t.HostID = ""; }, false},
           {"upper-case host id", [](auto& t) { t.HostID = "Gw-1"; }, false},
           {"bracketed IPv6 listen", [](auto& t) { t.Listen = "[fd00::1]:7681"; }, true},
           {"named listen", [](auto& t) { t.Listen = "gw.example:7681"; }, false},
           {"port 0", [](auto& t) { t.Listen = "10.0.0.1:0"; }, false},
           {"port 65536", [](auto& t) { t.Listen = "10.0.0.1:65536"; }, false},
           {"port 65535", [](auto& t) { t.Listen = "10.0.0.1:65535"; }, true},
           {"a zoned address", [](auto& t) { t.Listen = "[fe80::1%eth0]:7681"; }, false},
           {"signed port", [](auto& t) { t.Listen = "10.0.0.1:+80"; }, false},
           {"no listen", [](auto& t) { t.Listen = ""; }, false},
           {"empty upstream", [](auto& t) { t.Upstream = ""; }, true},
           {"relative unix upstream", [](auto& t) { t.Upstream = "unix:run/x.sock"; }, false},
           {"bare path upstream", [](auto& t) { t.Upstream = "/run/x.sock"; }, false},
           {"tcp upstream", [](auto& t) { t.Upstream = "tcp:/run/x.sock"; }, false},
           {"same piece twice", [](auto& t) { t.Files[1].Name = "termgw_unit"; }, false},
           {"a fourth file",
            [](auto& t) {
              // goodTtyd has two files, so one more would still be allowed; the two added here
              // make four, over the limit of three.
              t.Files.push_back({.Name = "ttyd_tmpfiles", .Class = "absent"});
              t.Files.push_back({.Name = "ttyd_tmpfiles", .Class = "absent"});
            },
            false},
           {"a relay piece", [](auto& t) { t.Files[1].Name = "relay_unit"; }, false},
           {"an unknown class", [](auto& t) { t.Files[0].Class = "changed"; }, false},
           {"a bad diff key", [](auto& t) { t.Files[0].DiffKeys = {"service.User"}; }, false},
           {"17 diff keys", [](auto& t) { t.Files[0].DiffKeys.assign(17, "User"); }, false},
           {"a drop-in without .conf", [](auto& t) { t.DropIns[0].Name = "override"; }, false},
           {"a negative pid", [](auto& t) { t.Webterm.MainPID = -1; }, false},
           {"a relative unit path", [](auto& t) { t.Termgw.FragmentPath = "etc/x"; }, false},
           {"probe 999", [](auto& t) { t.ProbeAPI = 999; }, true},
           {"probe 1000", [](auto& t) { t.ProbeAPI = 1000; }, false},
           {"probe -1", [](auto& t) { t.ProbeHTML = -1; }, false},
           {"a bad env key", [](auto& t) { t.EnvKeys = {"1X"}; }, false},
           {"an unknown legacy state", [](auto& t) { t.Legacy.State = "gone"; }, false},
           {"backup piece Staging", [](auto& t) { t.Backups[0].Piece = "Staging"; }, false},
           {"a backup stamp with hyphens in the date", [](auto& t) { t.Backups[0].TS = "2026-01-01-120000"; }, false},
           {"nine rendered entries",
            [](auto& t) {
              for (int i = 0; i < 9; ++i) t.Rendered["p" + std::to_string(i)] = kDigest;
            },
            false},
           {"an upper-case rendered digest", [](auto& t) { t.Rendered["termgw_unit"] = std::string(64, 'A'); }, false},
           {"a relay piece rendered", [](auto& t) { t.Rendered = {{"relay_env", kDigest}}; }, false},
           {"an unknown capability", [](auto& t) { t.Caps = {"root"}; }, false},
           {"a 65-byte phase", [](auto& t) { t.Progress.Phase = std::string(65, 'a'); }, false},
           {"an upper-case reason", [](auto& t) { t.Progress.Reason = "Failed"; }, false},
       }) {
    // A new copy for each case, so that no edit carries over into the next one.
    auto t = goodTtyd();
    c.edit(t);
    EXPECT_EQ(validTtydFacts(t), c.ok) << c.name;
    // ttydReportRow runs the same check first, so it must give a row exactly for the facts that
    // pass.
    EXPECT_EQ(ttydReportRow(t).has_value(), c.ok) << c.name;
  }
  // Absent facts are a refusal and not an error; ttydReportRow must return before it dereferences
  // them.
  EXPECT_FALSE(validTtydFacts(std::nullopt));
  EXPECT_FALSE(ttydReportRow(std::nullopt).has_value());
}

// Follows the ttyd table for adoption facts. Several cases use values that are each valid, so that
// only a count or a name can fail: nine times "x.conf" breaks the limit of eight drop-ins, and
// four known capabilities break the limit of three.
TEST(HostFacts, AdoptionFactsPassOnlyWithEveryFieldInItsLimits) {
  struct Case {
    std::string name;
    std::function<void(protocol::TermRelayAdoptFacts&)> edit;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"as built", [](auto&) {}, true},
           {"no relay id", [](auto& a) { a.RelayID = ""; }, false},
           {"a named virtual IP", [](auto& a) { a.VirtualIP = "relay.example"; }, false},
           {"no token hash", [](auto& a) { a.TokenHash = ""; }, false},
           {"a unit not named relay_unit", [](auto& a) { a.Unit.Name = "relay_env"; }, false},
           {"an unknown program", [](auto& a) { a.ExecProgram = "bash"; }, false},
           {"nine drop-ins", [](auto& a) { a.DropIns.assign(9, "x.conf"); }, false},
           {"a negative program size", [](auto& a) { a.ProgramSize = -1; }, false},
           {"a coordinator host name", [](auto& a) { a.CoordHost = "coord.example"; }, true},
           {"a coordinator URL as host", [](auto& a) { a.CoordHost = "https://coord"; }, false},
           {"a ttyd piece rendered", [](auto& a) { a.Rendered = {{"termgw_unit", kDigest}}; }, false},
           {"tmpfiles with a class only", [](auto& a) { a.Tmpfiles.Class = "absent"; }, false},
           {"tmpfiles named", [](auto& a) { a.Tmpfiles = {.Name = "relay_tmpfiles", .Class = "absent"}; }, true},
           {"sysusers under the tmpfiles name", [](auto& a) { a.Sysusers = {.Name = "relay_tmpfiles", .Class = "absent"}; },
            false},
           {"an upper-case socket user", [](auto& a) { a.Socket.User = "Termgw"; }, false},
           {"a three-digit mode", [](auto& a) { a.Socket.Mode = "660"; }, false},
           {"ping 1000", [](auto& a) { a.ExtPing = 1000; }, false},
           {"negative routes", [](auto& a) { a.ExtRoutes = -1; }, false},
           {"four capabilities", [](auto& a) { a.Caps = {"facts", "adopt", "apply", "facts"}; }, false},
           {"a negative applied generation", [](auto& a) { a.Progress.AppliedGen = -1; }, false},
       }) {
    // Only the check is called here; the size limit and the removal of bad adoption facts are
    // tested through sanitizeTermHostFacts.
    auto a = goodAdopt();
    c.edit(a);
    EXPECT_EQ(validAdoptFacts(a), c.ok) << c.name;
  }
  EXPECT_FALSE(validAdoptFacts(std::nullopt));
}

// Grows r to exactly target encoded bytes: each coarse step (one more list
// entry; false when its list is full) while 100 bytes or more are left,
// then one character at a time on fine, a text already written.
template <typename T>
void growTo(T& r, std::size_t target, const std::vector<std::function<bool(T&)>>& coarse, std::string& fine) {
  // Encodes the whole value again on every call, so the size is the real one, with quotes, commas
  // and member names included.
  auto size = [&] { return base::json::Encode(r)->size(); };
  // The steps run in order, and the next one starts when a step is full or would come too close to
  // the target.
  for (const auto& step : coarse) {
    while (true) {
      // Kept so that a step that goes too far can be undone. The copy back assigns into the same
      // object, so fine, which must be a text inside r, still refers to a live member.
      T before = r;
      if (!step(r)) break;
      // With a target of 2048, a step that reaches 1949 bytes is undone and one that reaches 1948
      // stays. At least 100 bytes thus remain for fine after each accepted step.
      if (size() + 100 > target) {
        r = before;
        break;
      }
    }
  }
  while (size() < target) fine.push_back('a');
  // A failed ASSERT leaves only this function, not the test that called it, so the callers check
  // the result again themselves.
  ASSERT_EQ(size(), target);
}

// In the encoded list each further key of this kind takes 67 bytes: 64 characters, two quotes and
// a comma.
const std::string kLongKey = "K" + std::string(63, 'k');                     // the longest environment key
// "Environment:K" has 13 characters and 51 follow, which gives exactly the 64 that
// validTermHostFile allows.
const std::string kLongDiffKey = "Environment:K" + std::string(51, 'k');  // a diff key of the longest, 64 bytes

// Goes from a mix of good and bad fields, through the limits of the drift detail, to the size
// limit of the adoption facts. The first part shows that clearing one field leaves its neighbours
// alone.
TEST(HostFacts, SanitizingKeepsWhatPassesAndClearsTheRest) {
  protocol::TermRelayHostFacts f;
  f.Adopt = goodAdopt();
  // The sets are case-sensitive, so "Local" is cleared although "local" is a member.
  f.CoordVia = "Local";
  f.CAFrom = "embedded";
  // The line and the directive are valid in themselves; they must go only because no drift is
  // reported.
  f.FrontDoor = {.Drift = false, .DriftLine = 12, .DriftDirective = "handle"};
  f.Arch = "AMD64";  // not this step's business
  sanitizeTermHostFacts(f);
  EXPECT_TRUE(f.Adopt.has_value());
  EXPECT_EQ(f.CoordVia, "");
  EXPECT_EQ(f.CAFrom, "embedded");
  EXPECT_EQ(f.FrontDoor.DriftLine, 0);
  EXPECT_EQ(f.FrontDoor.DriftDirective, "");
  EXPECT_EQ(f.Arch, "AMD64");

  struct Drift {
    std::int64_t line;
    std::string directive;
    bool kept;
  };
  for (const auto& c : std::vector<Drift>{{3, "reverse_proxy", true},
                                          {9999, "", true},
                                          {10000, "handle", false},
                                          {-1, "handle", false},
                                          {3, "Handle", false}}) {
    protocol::TermRelayHostFacts g;
    g.CoordVia = "sticky";
    g.FrontDoor = {.Drift = true, .DriftLine = c.line, .DriftDirective = c.directive};
    sanitizeTermHostFacts(g);
    EXPECT_EQ(g.CoordVia, "sticky");
    // The drift itself stays reported even when its detail is dropped.
    EXPECT_TRUE(g.FrontDoor.Drift);
    EXPECT_EQ(g.FrontDoor.DriftLine, c.kept ? c.line : 0) << c.line << " " << c.directive;
    EXPECT_EQ(g.FrontDoor.DriftDirective, c.kept ? c.directive : "") << c.line << " " << c.directive;
  }

  // Invalid adoption facts go; adoption facts of exactly 2048 bytes stay,
  // one byte more removes them.
  f.Adopt->Unit.Name = "relay_env";
  // Adopt survived the first call, so its removal here comes from the changed unit name alone.
  sanitizeTermHostFacts(f);
  EXPECT_FALSE(f.Adopt.has_value());
  for (std::size_t size : {2048u, 2049u}) {
    protocol::TermRelayHostFacts h;
    h.Adopt = goodAdopt();
    // One character is enough: growTo needs a text that is already in the encoding, because an
    // empty member is left out and the first character would then add its name as well.
    h.Adopt->CoordHost = "h";
    growTo<protocol::TermRelayAdoptFacts>(*h.Adopt, size,
                                          {[](auto& a) {
                                            // Stops at the limit of validTermHostEnvKeys. A
                                            // further key would make the facts invalid, and the
                                            // test would no longer be about size.
                                            if (a.EnvKeys.size() == 32) return false;
                                            a.EnvKeys.push_back(kLongKey);
                                            return true;
                                          }},
                                          h.Adopt->CoordHost);
    // Shows that every field is within its limits, so a removal in the next call can only come
    // from the size. The characters added to CoordHost must stay within the 253 of its pattern.
    ASSERT_TRUE(validAdoptFacts(h.Adopt));
    sanitizeTermHostFacts(h);
    EXPECT_EQ(h.Adopt.has_value(), size == 2048) << size;
  }
}

// Grows valid facts to the limit and to one byte more, then follows the accepted row through
// decodeTtydFacts and back to the same text. The rest covers what the stored form leaves out and
// which stored texts are refused.
TEST(HostFacts, TheStoredTtydFormKeepsItsLimitAndIsCheckedOnRead) {
  for (std::size_t size : {6144u, 6145u}) {
    auto t = goodTtyd();
    // The third piece raises the room for diff keys to 3 times 16, or 48; the lists are then
    // emptied so that growth starts from none.
    t.Files.push_back({.Name = "ttyd_tmpfiles", .Class = "absent"});
    for (auto& f : t.Files) f.DiffKeys.clear();
    // Adds one key to the first file that has room and reports false once all the files hold 16,
    // at which point growTo goes on to the environment keys.
    auto addDiffKey = [](auto& r) {
      for (auto& f : r.Files) {
        if (f.DiffKeys.size() < 16) {
          f.DiffKeys.push_back(kLongDiffKey);
          return true;
        }
      }
      return false;
    };
    auto addEnvKey = [](auto& r) {
      if (r.EnvKeys.size() == 32) return false;
      r.EnvKeys.push_back(kLongKey);
      return true;
    };
    // FragmentPath takes the last bytes: it is already filled in, its pattern accepts the letter
    // a, and it may hold 256 characters.
    growTo<protocol::TermgwTtydFacts>(t, size, {addDiffKey, addEnvKey}, t.Termgw.FragmentPath);
    // As with the adoption facts, this leaves the size as the only possible reason for a missing
    // row.
    ASSERT_TRUE(validTtydFacts(t));
    auto row = ttydReportRow(t);
    ASSERT_EQ(row.has_value(), size == 6144) << size;
    // The facts of 6145 bytes have no row, so there is nothing to read back for them.
    if (!row) continue;
    EXPECT_EQ(row->FactsJSON, *base::json::Encode(t));
    EXPECT_EQ(row->AppliedGen, 1);
    EXPECT_EQ(row->Phase + " " + row->Reason, "applied ok:done");
    auto back = decodeTtydFacts(row->FactsJSON);
    ASSERT_TRUE(back.has_value());
    // Encoding the decoded facts again must give the same bytes; a field lost on the way would
    // show up here.
    EXPECT_EQ(*base::json::Encode(*back), row->FactsJSON);
  }

  // What the host sent is not what is stored: unknown keys are gone.
  auto row = ttydReportRow(goodTtyd());
  ASSERT_TRUE(row.has_value());
  protocol::TermgwTtydFacts fromHost;
  ASSERT_TRUE(base::json::Decode(R"({"hostId":"gw-1","listen":"10.0.0.1:7681","extra":"x"})", &fromHost));
  // Empty texts, zero numbers and empty lists are left out, while the four nested objects are
  // written even when empty.
  EXPECT_EQ(ttydReportRow(fromHost)->FactsJSON,
            R"({"hostId":"gw-1","listen":"10.0.0.1:7681","termgw":{},"webterm":{},"legacy":{},"progress":{}})");

  // A stored text that no longer passes reads back as none, as does one
  // that does not decode.
  EXPECT_FALSE(decodeTtydFacts(R"({"hostId":"GW","listen":"10.0.0.1:7681"})").has_value());
  // The value would be in range as a number; the quotes around it are what makes the text
  // unreadable.
  EXPECT_FALSE(decodeTtydFacts(R"({"hostId":"gw-1","listen":"10.0.0.1:7681","probeApi":"200"})").has_value());
  EXPECT_FALSE(decodeTtydFacts("not json").has_value());
  // The smallest text that passes. It differs from the refused ones above in just the host id or
  // the extra member, which pins their refusal to that.
  EXPECT_TRUE(decodeTtydFacts(R"({"hostId":"gw-1","listen":"10.0.0.1:7681"})").has_value());
}

}  // namespace
}  // namespace coordsvc
