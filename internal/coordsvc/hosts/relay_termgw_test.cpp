// The terminal-gateway build choice and availability over a source with
// v0.8.0 and v0.8.1 for amd64 and arm64; the owner's pin over the release
// service of a temporary release directory.
#include "internal/coordsvc/hosts/relay_termgw.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/coordsvc/core/accounts_fixture_test.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/fleet/release_source_test.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/crypto/sha256.h"
#include "internal/release/release.h"
#include "internal/store/store.h"

namespace coordsvc {
namespace {

// Checks which terminal-gateway build a host gets and when a version may be pinned, at three
// depths. The plain functions run first, over an in-memory source whose lookups are counted and
// whose builds a test can edit. The store-backed functions follow, with the same source and a
// migrated database filled by raw SQL. Last come the service calls, on one fixture with a release
// directory and one without, which bring in owner rights, strict version syntax and audit lines.
// Tests change the source or the pin as they go, so the order of steps within a test matters.
class fakeSource final : public RelayArtifactSource {
 public:
  // Independent of builds: emptying it makes the source look as if no version were loaded, though
  // TermRelayArtifact still finds the builds.
  std::string latest = "v0.8.1";
  std::map<std::pair<std::string, std::string>, RelayArtifact> builds;
  // Counts calls of TermRelayArtifact alone, hits and misses alike; asking for the latest version
  // does not add to it.
  int lookups = 0;
  fakeSource() {
    for (const char* v : {"v0.8.0", "v0.8.1"}) {
      for (const char* a : {"amd64", "arm64"}) {
        // The values tell the builds apart: the hash repeats the architecture's second letter, so
        // amd64 gives 64 times 'm' and arm64 64 times 'r', and the sixth character of the version
        // picks the size, 100 for v0.8.0 and 101 for v0.8.1.
        builds[{v, a}] = {v, std::string("termgw-linux-") + a, std::string(64, a[1]), v[5] == '0' ? 100 : 101};
      }
    }
  }
  std::string LatestTermRelayVersion() override { return latest; }
  std::shared_ptr<const RelayArtifact> TermRelayArtifact(std::string_view version, std::string_view arch) override {
    ++lookups;
    auto it = builds.find({std::string(version), std::string(arch)});
    if (it == builds.end()) return nullptr;
    // Hands out a copy, so a later erase from builds does not touch an artifact a caller still
    // holds.
    return std::make_shared<RelayArtifact>(it->second);
  }
};

// Facts are taken as raw text so that a test can pass broken JSON or a wrong type.
store::DevTermRelayHost host(std::string desired, std::string facts) {
  return store::DevTermRelayHost{.Desired = std::move(desired), .FactsJSON = std::move(facts)};
}

TEST(RelayTermgw, PickThePinnedBuildOrTheLatest) {
  fakeSource src;
  // The spaces around the value must be trimmed before the lookup, since the source is keyed by
  // exactly "v0.8.0".
  auto pinned = relayTermgwPick(&src, " v0.8.0 ", true, "amd64");
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(pinned->Version, "v0.8.0");
  EXPECT_EQ(pinned->File, "termgw-linux-amd64");
  EXPECT_EQ(pinned->SHA256, std::string(64, 'm'));
  EXPECT_EQ(pinned->Size, 100);
  EXPECT_TRUE(pinned->AllowDowngrade);

  // Three ways to have no pin: the setting is absent, it exists but is blank, or a value is passed
  // with pinSet false. The last shows that the flag wins over the text, so v0.8.0 gives way to
  // v0.8.1.
  for (const auto& [value, set] : std::vector<std::pair<std::string, bool>>{{"", false}, {"  ", true}, {"v0.8.0", false}}) {
    auto latest = relayTermgwPick(&src, value, set, "arm64");
    ASSERT_TRUE(latest.has_value()) << value;
    EXPECT_EQ(latest->Version, "v0.8.1");
    EXPECT_EQ(latest->File, "termgw-linux-arm64");
    EXPECT_FALSE(latest->AllowDowngrade);
  }
  // The hyphen here and the capitals below fall outside the allowed pattern, whereas riscv64 is
  // well formed and fails for want of a build.
  EXPECT_FALSE(relayTermgwPick(&src, "", false, "x86-64"));
  EXPECT_FALSE(relayTermgwPick(&src, "", false, "AMD64"));
  EXPECT_FALSE(relayTermgwPick(&src, "", false, "riscv64"));   // no such build
  // A pin without a build yields nothing; it does not fall back to v0.8.1, which does exist for
  // amd64.
  EXPECT_FALSE(relayTermgwPick(&src, "v0.9.0", true, "amd64"));  // pinned, missing
  EXPECT_FALSE(relayTermgwPick(nullptr, "v0.8.0", true, "amd64"));
  src.latest = "";
  EXPECT_FALSE(relayTermgwPick(&src, "", false, "amd64"));
}

TEST(RelayTermgw, MissingArchitecturesOfTheHostsThatAreOn) {
  fakeSource src;
  // Of these ten hosts five count. The s390x host is off, and the last four give no usable
  // architecture: capitals, a number, broken JSON and a missing field.
  std::vector<store::DevTermRelayHost> hosts{
      host("on", R"({"arch":"amd64"})"),   host("on", R"({"arch":"arm64"})"),
      host("on", R"({"arch":"riscv64"})"), host("on", R"({"arch":"riscv64"})"),
      host("on", R"({"arch":"mips"})"),    host("off", R"({"arch":"s390x"})"),
      host("on", R"({"arch":"PPC64"})"),   host("on", R"({"arch":1})"),
      host("on", "not json"),              host("on", "{}"),
  };
  EXPECT_EQ(relayTermgwMissingArches(&src, "v0.8.1", hosts), (std::vector<std::string>{"mips", "riscv64"}));
  // Five hosts count but riscv64 appears twice, which leaves four lookups. This has to be read
  // before the next call, which adds its own.
  EXPECT_EQ(src.lookups, 4);  // each architecture once
  EXPECT_EQ(relayTermgwMissingArches(&src, "v0.7.0", hosts),
            (std::vector<std::string>{"amd64", "arm64", "mips", "riscv64"}));

  // Keeps the amd64 and arm64 hosts, the two architectures the source has builds for.
  hosts.resize(2);
  EXPECT_TRUE(relayTermgwMissingArches(&src, "v0.8.1", hosts).empty());
  EXPECT_FALSE(relayTermgwUnavailable(&src, "v0.8.1", hosts));
  EXPECT_TRUE(relayTermgwUnavailable(&src, "v0.9.0", hosts));
  EXPECT_FALSE(relayTermgwUnavailable(&src, "", hosts));
  // An empty version means following the latest, so it is accepted even without a source; a named
  // version is not.
  EXPECT_FALSE(relayTermgwUnavailable(nullptr, "", hosts));
  EXPECT_TRUE(relayTermgwUnavailable(nullptr, "v0.8.1", hosts));
  // With nothing loaded, even a version whose builds exist counts as unavailable.
  src.latest = "";
  EXPECT_TRUE(relayTermgwUnavailable(&src, "v0.8.1", hosts));
}

TEST(RelayTermgw, APinIsAvailableOnlyWithABuildForEveryHostThatIsOn) {
  const auto bg = base::Context::Background();
  const base::Time now = base::Time::Unix(1'800'000'000);
  store::testing::TempDir dir;
  auto st = store::testing::OpenMigratedCopy(dir);
  std::string sql =
      "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'owner@x', 'h', '2026-01-01T00:00:00Z');";
  // Each address ends in the character code of the id, 97 for 'a' and 114 for 'r', which keeps
  // them distinct and below 256. Device r exists from the start but reports as a host only later.
  for (const char* d : {"a", "b", "c", "r"}) {
    sql += fmt::format(
        "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
        "('{0}', 'o', 'h{0}', 'linux', 'k{0}', '100.64.0.{1}', '2026-01-01T00:00:00Z');",
        d, static_cast<int>(d[0]));
  }
  store::testing::Script(*st, sql);
  // A report carries no desired state, which is why SQL sets it afterwards. A failed ASSERT leaves
  // just the lambda, and the test goes on.
  auto report = [&](const std::string& id, const std::string& arch) {
    ASSERT_TRUE(st->UpsertDevTermRelayHostReport(bg, id, {.Phase = "idle", .FactsJSON = R"({"arch":")" + arch + R"("})"},
                                                 std::chrono::seconds(0), now)
                    .has_value());
  };
  report("a", "amd64");
  report("b", "arm64");
  report("c", "amd64");
  // Without a WHERE this turns on the hosts that have reported so far; r reports later and needs
  // its own update.
  store::testing::Script(*st, "UPDATE devterm_relay_hosts SET desired = 'on'");
  fakeSource src;
  EXPECT_TRUE(relayTermgwAvailableIn(bg, *st, &src, "v0.8.1").has_value());

  report("r", "riscv64");
  store::testing::Script(*st, "UPDATE devterm_relay_hosts SET desired = 'on' WHERE device_id = 'r'");
  auto refused = relayTermgwAvailableIn(bg, *st, &src, "v0.8.1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "bad_state: 这台 coord 的托管件目录里没有 v0.8.1 的 termgw-linux-riscv64(最新可用:v0.8.1);"
            "先把该版本拷进两台 coord 的 term-relay/ 并重启");
  // Now v0.8.0 lacks two of the architectures in use, and the message joins both with a slash in
  // byte order. The amd64 build is still there, so that name stays out.
  src.builds.erase({"v0.8.0", "arm64"});
  refused = relayTermgwAvailableIn(bg, *st, &src, "v0.8.0");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "bad_state: 这台 coord 的托管件目录里没有 v0.8.0 的 termgw-linux-arm64 / termgw-linux-riscv64(最新可用:v0.8.1);"
            "先把该版本拷进两台 coord 的 term-relay/ 并重启");

  auto noDir = relayTermgwAvailableIn(bg, *st, nullptr, "v0.8.1");
  ASSERT_FALSE(noDir.has_value());
  EXPECT_EQ(noDir.error().Text(), "bad_state: 这台 coord 没有托管中转件目录(release 目录下的 term-relay/),不能固定版本");
  src.latest = "";
  auto notLoaded = relayTermgwAvailableIn(bg, *st, &src, "v0.8.1");
  ASSERT_FALSE(notLoaded.has_value());
  EXPECT_TRUE(notLoaded.error().Text().starts_with("bad_state: 这台 coord 的托管件目录里还没有任何版本")) << notLoaded.error().Text();
  // Restored because the unpinned lookup below takes its version from here.
  src.latest = "v0.8.1";

  // The stored pin decides the build; without it the latest one.
  auto latest = relayTermgwIn(bg, *st, &src, "amd64");
  ASSERT_TRUE(latest.has_value()) << latest.error().Text();
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->Version, "v0.8.1");
  EXPECT_FALSE((*latest)->AllowDowngrade);
  // Written straight to the store, past the availability check, which would refuse v0.8.0 now that
  // its arm64 build is gone. The amd64 lookup still succeeds, because it depends on the asked
  // architecture alone.
  ASSERT_TRUE(st->SetSetting(bg, kRelayTermgwVersionSetting, "v0.8.0", now).has_value());
  auto pinned = relayTermgwIn(bg, *st, &src, "amd64");
  ASSERT_TRUE(pinned.has_value() && pinned->has_value());
  EXPECT_EQ((*pinned)->Version, "v0.8.0");
  EXPECT_TRUE((*pinned)->AllowDowngrade);
  // Two layers: value() unwraps a call that succeeded, then has_value() asks whether it found a
  // build. An unusable architecture is an empty answer, not an error.
  EXPECT_FALSE(relayTermgwIn(bg, *st, &src, "x86-64").value().has_value());
  (void)st->Close();
}

using testing::buildContent;
using testing::releaseSource;

// The service layer with a release directory holding term-relay/v0.8.0 and
// v0.8.1, each with its manifest and an amd64 and an arm64 build.
class RelayTermgwPinTest : public testing::AccountsFixture {
 protected:
  // The release service and its source are in place before the base SetUp runs, so whatever that
  // builds from relayArtifacts_ sees them. The ASSERT stops early if the directory did not load as
  // the tests expect.
  void SetUp() override {
    rel_ = testing::termRelayRelease(releaseDir_.File(""), {"v0.8.0", "v0.8.1"});
    ASSERT_EQ(rel_->LatestTermRelayVersion(), "v0.8.1");
    relayArtifacts_ = std::make_shared<releaseSource>(rel_);
    AccountsFixture::SetUp();
  }

  // A device of the account whose host reported the architecture and is
  // turned on or off.
  void relayHost(const std::string& id, const std::string& account, const std::string& arch,
                 const std::string& desired) {
    device(id, fmt::format("100.64.0.{}", ++hosts_), account);
    ASSERT_TRUE(st_->UpsertDevTermRelayHostReport(bg_, id, {.Phase = "idle", .FactsJSON = R"({"arch":")" + arch + R"("})"},
                                                  std::chrono::seconds(0), now_)
                    .has_value());
    // Has to follow the report, since it updates an existing row. The arguments are pasted between
    // quotes and so must not contain one.
    store::testing::Script(*st_, fmt::format("UPDATE devterm_relay_hosts SET desired = '{}' WHERE device_id = '{}'",
                                             desired, id));
  }
  // Tells a missing setting from a stored one. A failed read also gives "<unset>", but it marks
  // the test as failed first.
  std::string pin() {
    auto v = st_->GetSetting(bg_, kRelayTermgwVersionSetting);
    EXPECT_TRUE(v.has_value());
    return v && *v ? **v : "<unset>";
  }
  // Takes the service's road, with its owner, syntax and availability checks and its audit line,
  // unlike a direct SetSetting.
  base::Result<void> setPin(const rbac::Subject& who, std::string_view version) {
    return svc_->DevTerm.SetRelayTermgwVersion(bg_, who, version);
  }

  store::testing::TempDir releaseDir_;
  std::shared_ptr<release::Service> rel_;
  int hosts_ = 0;
};

TEST_F(RelayTermgwPinTest, TheOwnerPinsAVersionEveryHostThatIsOnCanRun) {
  relayHost("a", owner_, "amd64", "on");
  relayHost("b", owner_, "arm64", "on");
  relayHost("c", owner_, "s390x", "off");  // off: not in use
  relayHost("d", owner_, "AMD64", "on");   // no usable architecture
  {
    // The block ends this capture before the second one starts, so that each expects exactly one
    // audit line. The line shows the trimmed version.
    testing::LogCapture log;
    auto r = setPin(ownerSubject(), " v0.8.0 ");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(pin(), "v0.8.0");
    EXPECT_EQ(log.audits(), (std::vector<std::string>{"admin: owner@example.com devterm.relay_termgw_version v0.8.0 ok"}));
  }
  // Hosts are given the pinned build, allowed to go down to it.
  auto amd = svc_->DevTerm.relayTermgw(bg_, "amd64");
  ASSERT_TRUE(amd.has_value()) << amd.error().Text();
  ASSERT_TRUE(amd->has_value());
  EXPECT_EQ((*amd)->Version, "v0.8.0");
  EXPECT_EQ((*amd)->File, "termgw-linux-amd64");
  // Hash and size are worked out from the build's content, not copied from another answer of the
  // source.
  EXPECT_EQ((*amd)->SHA256, crypto::SHA256Hex(buildContent("v0.8.0", "amd64")));
  EXPECT_EQ((*amd)->Size, static_cast<std::int64_t>(buildContent("v0.8.0", "amd64").size()));
  EXPECT_TRUE((*amd)->AllowDowngrade);
  EXPECT_FALSE(svc_->DevTerm.relayTermgw(bg_, "x86-64").value().has_value());

  // A further host on riscv64 has no build of either version: a new pin is
  // refused and the old one stays.
  relayHost("r", owner_, "riscv64", "on");
  testing::LogCapture log;
  auto refused = setPin(ownerSubject(), "v0.8.1");
  ASSERT_FALSE(refused.has_value());
  const std::string want =
      "bad_state: 这台 coord 的托管件目录里没有 v0.8.1 的 termgw-linux-riscv64(最新可用:v0.8.1);"
      "先把该版本拷进两台 coord 的 term-relay/ 并重启";
  EXPECT_EQ(refused.error().Text(), want);
  EXPECT_EQ(pin(), "v0.8.0");
  EXPECT_EQ(log.audits(),
            (std::vector<std::string>{"admin: owner@example.com devterm.relay_termgw_version v0.8.1 err=" + want}));
}

TEST_F(RelayTermgwPinTest, OnlyTheOwnerPinsAndOnlyStrictVersions) {
  relayHost("a", owner_, "amd64", "on");
  ASSERT_TRUE(setPin(ownerSubject(), "v0.8.1").has_value());
  testing::LogCapture log;
  // The capability to change server settings everywhere is not enough: being the owner is what
  // counts.
  rbac::Subject admin = adminSubject();
  admin.Caps = rbac::NewCapSet({"server.settings@global"});
  auto forbidden = setPin(admin, "v0.8.0");
  ASSERT_FALSE(forbidden.has_value());
  EXPECT_EQ(forbidden.error().Text(), "forbidden: 只有控制台 owner 能设定托管中转的 termgw 版本");
  EXPECT_FALSE(setPin(admin, "").has_value());  // nor clear it

  const std::string notStrict =
      "bad_request: termgw 版本必须是严格的 vX.Y.Z(如 v0.8.0;不收 -rc 后缀、前导零);留空 = 跟最新可用版本";
  // One flaw each: a word, no leading v, two parts, a leading zero, a suffix, four parts, a number
  // of 2^32, which is one more than 32 unsigned bits hold, and a capital V.
  for (const char* v : {"latest", "0.8.1", "v0.8", "v0.08.1", "v0.8.1-rc1", "v0.8.1.0", "v4294967296.0.0", "V0.8.1"}) {
    auto r = setPin(ownerSubject(), v);
    ASSERT_FALSE(r.has_value()) << v;
    EXPECT_EQ(r.error().Text(), notStrict) << v;
  }
  // A strict version without builds is refused as unavailable.
  auto missing = setPin(ownerSubject(), "v0.9.0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(CodeOf(missing.error()), "bad_state");
  EXPECT_EQ(pin(), "v0.8.1");

  auto lines = log.audits();
  // Two refusals for the admin, eight for the versions that are not strict and one for v0.9.0 make
  // eleven. The first pin was set before the capture began.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "admin: admin@example.com devterm.relay_termgw_version v0.8.0 err=forbidden: "
                      "只有控制台 owner 能设定托管中转的 termgw 版本");
  // The admin's empty version is logged as "latest", the same word the owner's literal "latest"
  // leaves in the next line; only the outcome tells them apart.
  EXPECT_TRUE(lines[1].starts_with("admin: admin@example.com devterm.relay_termgw_version latest err=forbidden"))
      << lines[1];
  EXPECT_EQ(lines[2], "admin: owner@example.com devterm.relay_termgw_version latest err=" + notStrict);
}

TEST_F(RelayTermgwPinTest, AnEmptyVersionClearsThePinAuditedAsLatest) {
  ASSERT_TRUE(setPin(ownerSubject(), "v0.8.0").has_value());
  // Blanks count as empty. The second round clears a pin that is already gone and still succeeds
  // with its own audit line.
  for (const char* v : {"", "   "}) {
    testing::LogCapture log;
    auto r = setPin(ownerSubject(), v);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(pin(), "<unset>");
    EXPECT_EQ(log.audits(), (std::vector<std::string>{"admin: owner@example.com devterm.relay_termgw_version latest ok"}));
  }
  auto latest = svc_->DevTerm.relayTermgw(bg_, "arm64");
  ASSERT_TRUE(latest.has_value() && latest->has_value());
  EXPECT_EQ((*latest)->Version, "v0.8.1");
  EXPECT_FALSE((*latest)->AllowDowngrade);

  // On a standby the call is refused before anything is audited, so the log stays empty.
  writable_ = false;
  testing::LogCapture log;
  auto standby = setPin(ownerSubject(), "v0.8.1");
  ASSERT_FALSE(standby.has_value());
  EXPECT_EQ(standby.error().Text(), "standby_read_only: standby is read-only");
  EXPECT_TRUE(log.audits().empty());
}

TEST_F(RelayTermgwPinTest, TheLookupsUseTheServicesStoreAndOwnerTest) {
  relayHost("mine", owner_, "amd64", "on");
  relayHost("theirs", member_, "amd64", "on");
  auto mine = svc_->DevTerm.relayHostEligible(bg_, "mine");
  ASSERT_TRUE(mine.has_value()) << mine.error().Text();
  EXPECT_TRUE(mine->Ok);
  // A member's host is no failure of the lookup: the call succeeds, says no through Ok and still
  // fills in the device.
  auto theirs = svc_->DevTerm.relayHostEligible(bg_, "theirs");
  ASSERT_TRUE(theirs.has_value()) << theirs.error().Text();
  EXPECT_FALSE(theirs->Ok);
  EXPECT_EQ(theirs->Device.ID, "theirs");

  auto row = svc_->DevTerm.relayHostForWrite(bg_, "mine");
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  EXPECT_EQ(row->Row.DeviceID, "mine");
  // The host has reported but was never confirmed, so no relay is bound to it.
  EXPECT_FALSE(row->Relay.has_value());
  EXPECT_FALSE(svc_->DevTerm.boundRelay(bg_, row->Row).value().has_value());
  auto none = svc_->DevTerm.relayHostForWrite(bg_, "nobody");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(CodeOf(none.error()), "not_found");
  auto entries = svc_->DevTerm.operatorEntries(bg_);
  ASSERT_TRUE(entries.has_value()) << entries.error().Text();
  EXPECT_TRUE(entries->empty());  // no gateway hosts, no console origin
}

// Without a release directory a pin cannot be set, but it can be cleared.
class RelayTermgwNoReleaseDirTest : public testing::AccountsFixture {};

TEST_F(RelayTermgwNoReleaseDirTest, ClearingWorksPinningDoesNot) {
  auto pinned = svc_->DevTerm.SetRelayTermgwVersion(bg_, ownerSubject(), "v0.8.1");
  ASSERT_FALSE(pinned.has_value());
  EXPECT_EQ(pinned.error().Text(), "bad_state: 这台 coord 没有托管中转件目录(release 目录下的 term-relay/),不能固定版本");
  // The service has just refused to pin, so the setting is planted directly to give the clearing
  // something to remove.
  ASSERT_TRUE(st_->SetSetting(bg_, kRelayTermgwVersionSetting, "v0.8.1", now_).has_value());
  ASSERT_TRUE(svc_->DevTerm.SetRelayTermgwVersion(bg_, ownerSubject(), "").has_value());
  EXPECT_FALSE(st_->GetSetting(bg_, kRelayTermgwVersionSetting).value().has_value());
  EXPECT_FALSE(svc_->DevTerm.relayTermgw(bg_, "amd64").value().has_value());
}

}  // namespace
}  // namespace coordsvc
