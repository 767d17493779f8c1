// The host registry over a real database: loading, unchanged and forced
// refreshes, rows that cannot be opened, the relay halves degrading apart,
// the loop, and the validation of host records.
#include "internal/webterm/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/base/testcontext.h"
#include "internal/base/testlog.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"
#include "internal/webterm/hostsecret.h"

namespace webterm {
namespace {

using namespace std::chrono_literals;

using base::testing::bg;
// Rows are sealed under one of these two server secrets, and the list handed to registry() decides
// which rows can be opened. A row sealed under B is unreadable to a registry that was given only
// A.
const std::string kRegistryServerA(32, 'a');
const std::string kRegistryServerB(40, 'b');
// Longer than the 32-byte minimum of ValidateHost, so a row carrying it is not refused for its
// length.
const std::string kHostSecret = "h1-secret-0123456789abcdef-0123456789";  // 37 bytes
const base::Time t0 = base::Time::Unix(1'800'000'000);

// The store as the registry reaches it, with switches that make one read
// fail. Without settings it offers only the host operations.
class HostsOnly : public HostStore {
 public:
  explicit HostsOnly(std::shared_ptr<store::sqliteStore> s) : s_(std::move(s)) {}
  base::Result<std::vector<store::TermgwHost>> ListTermgwHosts(const base::Context& ctx) override {
    // The short texts of the injected errors come back behind the registry's own prefix, for
    // example "list registry rows: list broke", so a test can tell which read failed.
    if (failList) return base::Fail(base::Error("list broke"));
    return s_->ListTermgwHosts(ctx);
  }
  base::Result<std::string> TermgwHostsFingerprint(const base::Context& ctx) override {
    if (failFingerprint) return base::Fail(base::Error("fingerprint broke"));
    return s_->TermgwHostsFingerprint(ctx);
  }
  // These switches and the fixture's now_ are plain fields without synchronisation. Change them
  // only while no thread is inside Registry::Run.
  bool failList = false;
  bool failFingerprint = false;

 protected:
  std::shared_ptr<store::sqliteStore> s_;
};

// Being a relayentries::SettingsStore as well is what makes the registry read the relay list and
// switch through this object. The tests also hand it to relayentries::Set to store a list.
class WithSettings final : public HostsOnly, public relayentries::SettingsStore {
 public:
  using HostsOnly::HostsOnly;
  base::Result<std::optional<std::string>> GetSetting(const base::Context& ctx, std::string_view key) override {
    // Only the read of the one named key fails, so one relay half can break while the other stays
    // readable. Clearing failKey ends the failure.
    if (key == failKey) return base::Fail(base::Error("settings broke"));
    return s_->GetSetting(ctx, key);
  }
  base::Result<void> SetSetting(const base::Context& ctx, std::string_view key, std::string_view value,
                                base::Time at) override {
    return s_->SetSetting(ctx, key, value, at);
  }
  std::string failKey;
};

// Each test gets its own migrated database, a store wrapper with failure switches and a hand-moved
// clock. Time stands still unless a test assigns now_, so every expiry can be checked exactly.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = store::testing::OpenMigratedCopy(dir_);
    ASSERT_TRUE(s_);
    hosts_ = std::make_shared<WithSettings>(s_);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when s_ may still be null.
    if (s_) (void)s_->Close();
  }

  std::shared_ptr<Registry> registry(std::vector<std::string> secrets = {kRegistryServerA, kRegistryServerB},
                                     std::shared_ptr<HostStore> st = nullptr) {
    // Without an explicit store the registry shares hosts_, so a switch flipped there later takes
    // effect at its next read. The validity of 0 s selects the default of 10 s, on which the time
    // steps in these tests rely.
    auto r = Registry::NewRegistry(st ? st : hosts_, std::move(secrets), 0s);
    // The lambda reads now_ through the fixture at each call, so assigning now_ moves the time of
    // every registry the test has made. The registry must not ask for the time after the fixture
    // is gone.
    r->SetClockForTest([this] { return now_; });
    return r;
  }

 public:
  // A row whose secrets are sealed under `server` (the previous one only
  // when given).
  void putHost(const std::string& id, const std::string& server, std::string prevBlob = "",
               std::string url = "https://h1.example.test:8443") {
    // Every host gets the same current secret, so a test can expect kHostSecret whatever the id.
    // An ASSERT that fails in this helper marks the test as failed but returns only from the
    // helper.
    auto blob = SealHostSecret(server, kHostSecret);
    ASSERT_TRUE(blob.has_value()) << blob.error().Text();
    store::TermgwHost row{.HostID = id,
                          .Name = "Host " + id,
                          .URL = std::move(url),
                          .SecretEnc = *blob,
                          .PublicEntry = "https://" + id + ".example.test",
                          .SecretEncPrev = std::move(prevBlob),
                          .EdgeLabel = ""};
    // The stamp advances by a second per write, t0 + 1 s for the first row and t0 + 2 s for the
    // second, independently of now_. No two writes of one test share a time.
    ASSERT_TRUE(s_->UpsertTermgwHost(bg, row, stamp_ = stamp_.Add(1s)).has_value());
  }
  void setting(std::string_view key, std::string_view value) {
    // Writes directly to the store with no check of the value, so a test can plant a relay list
    // that does not parse. The switches of hosts_ do not affect it.
    ASSERT_TRUE(s_->SetSetting(bg, key, value, t0).has_value());
  }


 public:
  // Declared before the store so that it is destroyed after it: members go in reverse order, and
  // the database's directory must outlast its users.
  store::testing::TempDir dir_;
  std::shared_ptr<store::sqliteStore> s_;
  std::shared_ptr<WithSettings> hosts_;
  base::Time now_ = t0;
  base::Time stamp_ = t0;
};

TEST_F(RegistryTest, StartsEmptyAndLoadsAnEmptyTable) {
  auto r = registry();
  auto first = r->Snapshot(bg);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Gen, 0u);
  EXPECT_EQ(Len(first), 0u);
  // A bare nullptr picks the raw pointer overload, because the shared_ptr one would need a
  // user-defined conversion.
  EXPECT_EQ(Len(nullptr), 0u);
  // The zero time lies before any clock value used here, which is how a new registry counts as
  // stale before its first load.
  EXPECT_TRUE(r->ValidUntilForTest().IsZero());

  ASSERT_TRUE(r->Load(bg).has_value());
  auto set = r->Snapshot(bg);
  EXPECT_EQ(set->Gen, 1u);
  EXPECT_EQ(Len(set), 0u);
  EXPECT_TRUE(set->Issuers.empty());
  EXPECT_TRUE(set->Entries.empty());
  EXPECT_FALSE(set->RelayEnabled);
  EXPECT_EQ(first->Gen, 0u);  // a held snapshot never changes
}

// h1 has its current secret under B and its previous one under A, so it loads complete only if
// both server secrets are tried for each blob. h2 shows that a bad previous secret costs only
// itself, whereas a bad current one fails the whole refresh.
TEST_F(RegistryTest, OpensEveryRowWithItsIssuerAndRelayEntries) {
  auto prev = SealHostSecret(kRegistryServerA, "h1-previous-secret-0123456789abcdef");
  ASSERT_TRUE(prev.has_value());
  putHost("h1", kRegistryServerB, *prev);
  putHost("h2", kRegistryServerA, "\x01garbage");
  ASSERT_TRUE(relayentries::Set(bg, *hosts_,
                                {{"h1", "e1", "https://r1.example"},
                                 {"h1", "e2", "https://r2.example"},
                                 {"ghost", "e1", "https://r3.example"}},
                                t0)
                  .has_value());
  setting(relayentries::EnabledKey, "1");
  // The capture has to exist before Load, which logs the warning about h2.
  base::testing::LogCapture logs;
  auto r = registry();
  ASSERT_TRUE(r->Load(bg).has_value());
  auto set = r->Snapshot(bg);
  ASSERT_EQ(Len(set), 2u);
  EXPECT_EQ(set->Hosts.at("h1"), (Host{"Host h1", "https://h1.example.test:8443", kHostSecret,
                                       "h1-previous-secret-0123456789abcdef", "https://h1.example.test", ""}));
  EXPECT_EQ(set->Hosts.at("h2").SecretPrev, "");
  EXPECT_EQ(logs.count("webterm: host \"h2\" previous secret unreadable, ignored — coord does not verify termgw "
                       "tokens with this pool today"),
            1);
  EXPECT_EQ(logs.text().find(kHostSecret), std::string::npos);
  EXPECT_EQ(set->Issuers.size(), 2u);
  EXPECT_TRUE(set->Issuers.at("h1"));
  // The two keys are h1 and ghost. h2 has no relay entry and therefore no key, so a lookup in
  // Entries must allow for a registered host being absent.
  EXPECT_EQ(set->Entries.size(), 2u);
  EXPECT_EQ(set->Entries.at("h1").at("e2"), "https://r2.example");
  EXPECT_EQ(set->Entries.at("ghost").at("e1"), "https://r3.example");  // no such host: kept
  EXPECT_TRUE(set->RelayEnabled);
  EXPECT_EQ(r->ValidUntilForTest(), now_.Add(10s));
}

TEST_F(RegistryTest, WithoutSettingsTheRelayListIsEmptyAndTheSwitchOff) {
  putHost("h1", kRegistryServerA);
  ASSERT_TRUE(relayentries::Set(bg, *hosts_, {{"h1", "e1", "https://r1.example"}}, t0).has_value());
  setting(relayentries::EnabledKey, "1");
  // Same database, but the wrapper is not a SettingsStore. The stored entry and the switch "1" are
  // there and still must not show up in the set.
  auto r = registry({kRegistryServerA}, std::make_shared<HostsOnly>(s_));
  ASSERT_TRUE(r->Load(bg).has_value());
  auto set = r->Snapshot(bg);
  EXPECT_EQ(Len(set), 1u);
  EXPECT_TRUE(set->Entries.empty());
  EXPECT_FALSE(set->RelayEnabled);
}

TEST_F(RegistryTest, UnchangedRefreshKeepsTheSetAndInvalidateRebuilds) {
  putHost("h1", kRegistryServerA);
  auto r = registry();
  ASSERT_TRUE(r->Load(bg).has_value());
  auto loaded = r->Snapshot(bg);
  ASSERT_EQ(loaded->Gen, 1u);

  // The validity ends at exactly t0 + 10 s, and a clock equal to that end already counts as stale.
  now_ = now_.Add(10s);  // stale
  r->RefreshIfStaleForTest();
  // This compares pointers, not contents: an unchanged refresh must leave the very same object
  // published and only extend its validity.
  EXPECT_EQ(r->Snapshot(bg), loaded);
  EXPECT_EQ(r->ValidUntilForTest(), now_.Add(10s));

  // Nothing in the database has changed, yet each call publishes a new generation, because a
  // forced refresh ignores matching fingerprints.
  r->Invalidate();
  EXPECT_EQ(r->Snapshot(bg)->Gen, 2u);
  r->Invalidate();
  EXPECT_EQ(r->Snapshot(bg)->Gen, 3u);

  // Fresh: nothing read at all.
  hosts_->failFingerprint = true;
  // The last Invalidate ran at t0 + 10 s, so the validity lasts until t0 + 20 s. This step reaches
  // t0 + 19 s, still fresh, and the 1 s step further down lands exactly on the end.
  now_ = now_.Add(9s);
  r->RefreshIfStaleForTest();
  EXPECT_EQ(r->Snapshot(bg)->Gen, 3u);

  // A change in any of the three parts rebuilds.
  hosts_->failFingerprint = false;
  now_ = now_.Add(1s);
  setting(relayentries::EnabledKey, "1");
  r->RefreshIfStaleForTest();
  EXPECT_EQ(r->Snapshot(bg)->Gen, 4u);
  EXPECT_TRUE(r->Snapshot(bg)->RelayEnabled);
}

TEST_F(RegistryTest, AnUnopenableRowBlocksEveryChangeAndRetriesEverySecond) {
  putHost("h1", kRegistryServerA);
  base::testing::LogCapture logs;
  // Sealed under a server secret that is no longer configured: start-up fails.
  auto fresh = registry({kRegistryServerB});
  auto err = fresh->Load(bg);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(),
            "host \"h1\": webterm: decrypt host secret failed (wrong COORD_SECRET(s), or the stored value is corrupt)");
  // The host's name is wrapped around the error for the reader, but the sentinel must stay
  // recognisable underneath it.
  EXPECT_TRUE(base::Is(err.error(), ErrDecryptHostSecret));
  EXPECT_EQ(fresh->Snapshot(bg)->Gen, 0u);
  // A failed refresh is due again after 1 s instead of the full 10 s, so a repaired row is picked
  // up quickly.
  EXPECT_EQ(fresh->ValidUntilForTest(), now_.Add(1s));
  EXPECT_EQ(logs.count("webterm:"), 0);  // Load logs nothing itself

  // A running registry keeps its set while the bad row stays.
  auto r = registry({kRegistryServerA});
  ASSERT_TRUE(r->Load(bg).has_value());
  auto good = r->Snapshot(bg);
  // This registry knows only A, so the new row cannot be opened. One such row holds back the whole
  // rebuild: h1 stays served from the old set and h2 does not appear.
  putHost("h2", kRegistryServerB);
  for (int i = 0; i < 2; ++i) {
    // The first step uses up the full validity left by Load. The second is only 1 s because the
    // failed pass shortened it.
    now_ = now_.Add(i == 0 ? 10s : 1s);
    r->RefreshIfStaleForTest();
    EXPECT_EQ(r->Snapshot(bg), good);
    EXPECT_EQ(r->ValidUntilForTest(), now_.Add(1s));
  }
  EXPECT_EQ(logs.count("webterm: registry refresh failed, keeping the previous 1 host(s): host \"h2\": webterm: "
                       "decrypt host secret failed"),
            2);
  // Invalidate reports nothing to its caller and keeps the set too.
  r->Invalidate();
  EXPECT_EQ(r->Snapshot(bg), good);
  EXPECT_EQ(logs.count("webterm: registry refresh failed"), 3);
}

TEST_F(RegistryTest, ReadFailuresKeepTheSet) {
  struct Case {
    const char* name;
    std::function<void(RegistryTest&)> breakIt;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {"fingerprint", [](RegistryTest& t) { t.hosts_->failFingerprint = true; },
            "read registry fingerprint: fingerprint broke"},
           {"rows", [](RegistryTest& t) { t.hosts_->failList = true; }, "list registry rows: list broke"},
           {"invalid row",
            [](RegistryTest& t) { t.putHost("h9", kRegistryServerA, "", "https://h9.example.test/api"); },
            "stored registry row is invalid: host \"h9\": url must be a root URL (no path), got path \"/api\""},
       }) {
    // All cases share one database and one pair of switches, so whatever the previous case broke
    // is undone first. A leftover h9 would make the next case's initial Load fail.
    hosts_->failFingerprint = hosts_->failList = false;
    (void)s_->DeleteTermgwHost(bg, "h9");
    auto r = registry({kRegistryServerA});
    ASSERT_TRUE(r->Load(bg).has_value()) << c.name;
    auto set = r->Snapshot(bg);
    c.breakIt(*this);
    // Load forces the rebuild, so the rows are listed even where the table has not changed.
    // Without that, the "rows" case would not reach its failure.
    auto err = r->Load(bg);
    ASSERT_FALSE(err.has_value()) << c.name;
    EXPECT_EQ(err.error().Text(), c.err);
    EXPECT_EQ(r->Snapshot(bg), set) << c.name;
  }
}

TEST_F(RegistryTest, RelayHalvesDegradeIndependently) {
  putHost("h1", kRegistryServerA);
  ASSERT_TRUE(relayentries::Set(bg, *hosts_, {{"h1", "e1", "https://r1.example"}}, t0).has_value());
  auto r = registry({kRegistryServerA});
  ASSERT_TRUE(r->Load(bg).has_value());
  ASSERT_FALSE(r->Snapshot(bg)->RelayEnabled);

  // A damaged list keeps the old entries; the changed switch is taken.
  base::testing::LogCapture logs;
  setting(relayentries::ListKey, "not a list");
  setting(relayentries::EnabledKey, "1");
  now_ = now_.Add(10s);
  r->RefreshIfStaleForTest();
  auto set = r->Snapshot(bg);
  // The switch alone causes this rebuild. The failed list half contributes its previous entries
  // instead of an empty map, so h1 keeps its front door.
  EXPECT_EQ(set->Gen, 2u);
  EXPECT_TRUE(set->RelayEnabled);
  EXPECT_EQ(set->Entries.at("h1").at("e1"), "https://r1.example");
  // One failed half is enough for the short 1 s retry, even though a new set was published.
  EXPECT_EQ(r->ValidUntilForTest(), now_.Add(1s));
  EXPECT_EQ(logs.count("webterm: WARNING relay entry KV unreadable — KEEPING the previous value of whichever half "
                       "failed (list err=read relay entry list: relayentries: parse stored list: "),
            1);
  EXPECT_EQ(logs.count("; switch err=<nil>) and retrying in 1s. Published: 1 host(s), switch=true. The two halves "
                       "degrade INDEPENDENTLY on purpose"),
            1);

  // Still damaged a second later: read again, warned again, nothing rebuilt.
  now_ = now_.Add(1s);
  r->RefreshIfStaleForTest();
  EXPECT_EQ(r->Snapshot(bg), set);
  // The count covers the whole capture: one warning from the first pass and one from this one.
  EXPECT_EQ(logs.count("webterm: WARNING relay entry KV unreadable"), 2);

  // An unreadable switch keeps its value while a repaired list is taken.
  ASSERT_TRUE(relayentries::Set(bg, *hosts_, {{"h1", "e7", "https://r7.example"}}, t0).has_value());
  hosts_->failKey = relayentries::EnabledKey;
  now_ = now_.Add(1s);
  r->RefreshIfStaleForTest();
  set = r->Snapshot(bg);
  EXPECT_EQ(set->Gen, 3u);
  EXPECT_TRUE(set->RelayEnabled);
  // The new list replaces the old entries as a whole, so e1 is gone and not merged with e7.
  EXPECT_EQ(set->Entries.at("h1"), (HostSet::ByID<std::string>{{"e7", "https://r7.example"}}));
  EXPECT_EQ(logs.count("(list err=<nil>; switch err=read relay entry switch: settings broke)"), 1);

  // Both readable again: back to the full validity, nothing new to publish.
  hosts_->failKey.clear();
  now_ = now_.Add(1s);
  r->RefreshIfStaleForTest();
  // The switch reads "1" again, the value kept through its failure, and the list is the one just
  // taken. Neither half differs from what is published, so the pointer stays the same.
  EXPECT_EQ(r->Snapshot(bg), set);
  EXPECT_EQ(r->ValidUntilForTest(), now_.Add(10s));
}

TEST_F(RegistryTest, RunRefreshesWhenStaleAndEndsWithItsContext) {
  auto r = registry({kRegistryServerA});
  ASSERT_TRUE(r->Load(bg).has_value());
  putHost("h1", kRegistryServerA);
  now_ = now_.Add(10s);  // due at once; the next wait is 10 s
  auto [ctx, cancel] = base::Context::WithCancel(bg);
  std::jthread loop([&, c = ctx] { r->Run(c); });
  // Polls for at most about 30 s (3000 waits of 10 ms) and leaves the verdict to the check that
  // follows, so a slow machine does not fail the test early.
  for (int i = 0; i < 3000 && Len(r->Snapshot(bg)) == 0; ++i) std::this_thread::sleep_for(10ms);
  // This must not become an ASSERT: returning here would destroy the jthread, which joins, before
  // cancel() had run. Run ends with its context and takes no stop token, so that join would hang.
  EXPECT_EQ(Len(r->Snapshot(bg)), 1u);
  cancel();
  loop.join();
}

TEST_F(RegistryTest, ReadersSeeEveryPublicationInOrder) {
  auto one = registry({kRegistryServerA});
  auto two = registry({kRegistryServerA});
  ASSERT_TRUE(one->Load(bg).has_value());
  ASSERT_TRUE(two->Load(bg).has_value());
  two->Invalidate();
  // Alternating reads of two registries on one thread keep them apart.
  for (int i = 0; i < 3; ++i) {
    // Snapshot keeps a per-thread reference to the set last taken. If it were matched by
    // generation without the registry's id, one registry's reader could be handed the other's set.
    EXPECT_EQ(one->Snapshot(bg)->Gen, 1u);
    EXPECT_EQ(two->Snapshot(bg)->Gen, 2u);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> backwards{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      std::uint64_t seen = 0;
      while (!stop.load()) {
        auto g = one->Snapshot(bg)->Gen;
        // Equal generations are fine, since many reads fall between two publications. Only a step
        // back to an older set counts as an error.
        if (g < seen) ++backwards;
        seen = g;
      }
      // After the last publication every reader's next read is the last set.
      if (one->Snapshot(bg)->Gen != 21u) ++backwards;
    });
  }
  // Load made generation 1 and these 20 forced rebuilds make 2 to 21, hence the 21 expected by the
  // readers and at the end.
  for (int i = 0; i < 20; ++i) one->Invalidate();
  // Set only after the last Invalidate has returned, so a reader that sees the flag must also see
  // generation 21 on its next read.
  stop = true;
  // Destroying the jthreads joins them, so the counter is final when it is read.
  readers.clear();
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(one->Snapshot(bg)->Gen, 21u);
}

// The table probes both sides of each limit: an id of 32 characters passes and 33 fails, a 31-byte
// secret fails and 32 passes. A lone "/" counts as the root while "/api" does not, and an
// upper-case scheme, a query and a fragment are accepted.
TEST(ValidateHost, EachRefusalHasItsOwnMessage) {
  const std::string secret(32, 's');
  struct Case {
    std::string id;
    std::string url;
    std::string secret;
    std::string err;  // "" = valid
  };
  const std::string badID = R"( is invalid: must match ^[a-z0-9][a-z0-9-]{0,31}$ (start with a lowercase letter or )"
                            R"(digit, then lowercase letters/digits/hyphens, 1-32 characters total))";
  for (const auto& c : std::vector<Case>{
           {"h1", "https://h1.example.test", secret, ""},
           {"h1", "https://h1.example.test/", secret, ""},
           {"h1", "HTTP://10.0.0.1:7681", secret, ""},
           {"h1", "http://10.0.0.1:7681/?q=1#f", secret, ""},
           {std::string(32, 'a'), "https://x", secret, ""},
           {"coord", "https://x", secret, R"(host id "coord" is reserved for the coord box's own host)"},
           {"", "https://x", secret, "host id must not be empty"},
           {"A1", "https://x", secret, R"(host id "A1")" + badID},
           {"h_1", "https://x", secret, R"(host id "h_1")" + badID},
           {"-h", "https://x", secret, R"(host id "-h")" + badID},
           {std::string(33, 'a'), "https://x", secret, "host id \"" + std::string(33, 'a') + "\"" + badID},
           {"h1", "ftp://h1.example.test", secret, R"(host "h1": url scheme must be http or https, got "ftp")"},
           {"h1", "https:///nohost", secret, R"(host "h1": url must include a host)"},
           {"h1", "https://h1.example.test/api", secret,
            R"(host "h1": url must be a root URL (no path), got path "/api")"},
           {"h1", "https://h1.example.test:x", secret,
            R"(host "h1": parse url: parse "https://h1.example.test:x": invalid port ":x" after host)"},
           {"h1", "https://h1.example.test", std::string(31, 's'), R"(host "h1": secret must be at least 32 bytes)"},
           // The order: identity, then the secret's length, then the URL.
           {"coord", "ftp://x", "short", R"(host id "coord" is reserved for the coord box's own host)"},
           {"h1", "ftp://x", "short", R"(host "h1": secret must be at least 32 bytes)"},
       }) {
    auto r = ValidateHost(c.id, Host{.URL = c.url, .Secret = c.secret});
    if (c.err.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r.has_value()) << c.id << " " << c.url << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.id << " " << c.url;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // The secret is left empty here, which ValidateHost would refuse, while the URL rules still
  // apply as the next check shows.
  EXPECT_TRUE(ValidateHostExceptSecret("h1", Host{.URL = "https://h1.example.test"}).has_value());
  EXPECT_EQ(ValidateHostExceptSecret("h1", Host{.URL = "ftp://x"}).error().Text(),
            R"(host "h1": url scheme must be http or https, got "ftp")");
}

}  // namespace
}  // namespace webterm
