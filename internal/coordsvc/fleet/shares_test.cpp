// The share service on a real database file: the writes, their refusals,
// audit lines from the process logger, wake-ups as notifier versions, the
// gateway mark and the grantee's web-terminal sessions through a recording
// terminal killer.
#include "internal/coordsvc/fleet/shares.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/fleet/shares_testutil_test.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/sharecaps/sharecaps.h"
#include "internal/store/store.h"
#include "internal/topology/notifier.h"

namespace coordsvc {
namespace {

using store::testing::Script;
using store::testing::Sql;
using testing::LogCapture;
using testing::codeOf;
using testing::msgOf;
using testing::RecordingDirtier;

// Records every local session kill as "<account> <vip> <device>".
class RecordingKiller final : public TerminalKiller {
 public:
  // The "all" prefix marks a kill not limited to one account's sessions. The tests expect only
  // "account" entries, so a sweep that used this broader call would fail their list comparisons.
  base::Result<void> KillDeviceSessions(const base::Context&, std::string_view account, std::string_view vip,
                                        std::string_view device) override {
    return note("all", account, vip, device);
  }
  base::Result<void> KillDeviceSessionsForAccount(const base::Context&, std::string_view account,
                                                  std::string_view vip, std::string_view device) override {
    return note("account", account, vip, device);
  }
  // Hands over the recorded kills and leaves the list empty, so each assertion covers only what
  // happened since the previous take.
  std::vector<std::string> take() { return std::exchange(kills, {}); }

  std::vector<std::string> kills;
  // Read on each call, so a test can switch failures on halfway through, after the shares it needs
  // are in place.
  bool fail = false;

 private:
  base::Result<void> note(std::string_view how, std::string_view account, std::string_view vip,
                          std::string_view device) {
    kills.push_back(fmt::format("{} {} {} {}", how, account, vip, device));
    // The kill is recorded before the failure is returned. That is how a test can see that a sweep
    // went on to later devices after an earlier one failed.
    if (fail) return base::Fail(std::string("tmux gone"));
    return {};
  }
};

// acct_a (a@example.com) owns d1 (10.168.0.10), d2 (10.168.0.11) and the
// revoked d9 (10.168.0.19); acct_b (b@example.com) owns e1; acct_c
// (c@example.com) owns c1.
class Shares : public ::testing::Test {
 protected:
  // Accounts and devices go straight into the store, before the service exists, so they leave no
  // audit lines, wake-ups or gateway marks that a test would have to discount.
  void SetUp() override {
    st_ = store::testing::OpenMigratedCopy(dir_);
    ASSERT_NE(st_, nullptr);
    Script(*st_,
           "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
           "('acct_a', 'a@example.com', 'x', '2026-01-01T00:00:00Z'), "
           "('acct_b', 'b@example.com', 'x', '2026-01-01T00:00:00Z'), "
           "('acct_c', 'c@example.com', 'x', '2026-01-01T00:00:00Z')");
    device("d1", "10.168.0.10", "acct_a");
    device("d2", "10.168.0.11", "acct_a");
    device("d9", "10.168.0.19", "acct_a");
    device("e1", "10.168.0.20", "acct_b");
    device("c1", "10.168.0.30", "acct_c");
    // d9 has to be created like the others first; setting revoked_at by SQL then revokes it
    // without running any service code.
    Script(*st_, "UPDATE devices SET revoked_at = '2026-02-01T00:00:00Z' WHERE id = 'd9'");
    // The clock and the writable flag are passed as lambdas that read the fixture's fields, so a
    // test can change writable_ after the service is built and the next call sees it.
    svc_ = New(Deps{.Store = st_,
                    .Now = [this] { return now_; },
                    .Writable = [this] { return writable_; },
                    .Topology = NotifierBumper(topo_),
                    .Terminals = killer_,
                    .Gateway = dirtier_});
  }
  void TearDown() override { (void)st_->Close(); }

  void device(const std::string& id, const std::string& ip, const std::string& account) {
    protocol::Device d;
    d.ID = id;
    d.AccountID = account;
    d.Hostname = "host-" + id;
    d.PublicKey = "pk-" + id;
    d.VirtualIP = ip;
    // The counter gives every device its own creation second in call order: d1 gets 1780000000, d2
    // one more, d9 two more. All of them lie before now_.
    d.CreatedAt = base::Time::Unix(1'780'000'000 + devices_++);
    auto r = st_->CreateDevice(ctx_, d);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  // The namespace is needed because the fixture is itself called Shares and would hide the service
  // type. The reference matters too: hooks set through it must reach the service inside svc_, not
  // a copy.
  coordsvc::Shares& shares() { return svc_->Shares; }
  static rbac::Subject as(const std::string& account) { return rbac::Subject{.AccountID = account}; }

  // Creates as acct_a for b@example.com; the new share id.
  std::string offer(const std::string& device, const std::vector<std::string>& caps = {}) {
    // An empty device offers the whole account. The check below is an EXPECT because a gtest
    // ASSERT cannot be used in a function that returns a value; after a failed create the caller
    // goes on with whatever id the result holds.
    auto c = shares().Create(ctx_, as("acct_a"), CreateShareInput{.GranteeEmail = "b@example.com",
                                                                  .OwnerDeviceID = device,
                                                                  .Caps = caps});
    EXPECT_FALSE(c.Err) << c.Err->Text();
    return c.Result.Row.ID;
  }
  // Reads the row from the store and not through the service, so the tests compare what was really
  // written and not what a call reported.
  std::string status(const std::string& id) {
    auto r = st_->GetShare(ctx_, id);
    return r ? r->Status : "<none>";
  }
  // Owner and grantee versions and the gateway marks since the last call.
  std::string effects() {
    // Builds the differences against the remembered counters, so "a+1 b+1 c+0 dirty+1" means one
    // wake-up for each side of the share, none for the stranger and one gateway mark. The first
    // call in a test counts from zero.
    std::string out = fmt::format("a+{} b+{} c+{} dirty+{}", topo_->Version("acct_a") - seenA_,
                                  topo_->Version("acct_b") - seenB_, topo_->Version("acct_c") - seenC_,
                                  dirtier_->marks - seenMarks_);
    // The baselines move only after the text is built. Calling effects() and dropping its result
    // therefore discards everything up to that point.
    seenA_ = topo_->Version("acct_a");
    seenB_ = topo_->Version("acct_b");
    seenC_ = topo_->Version("acct_c");
    seenMarks_ = dirtier_->marks;
    return out;
  }
  // The audit lines logged since the last call.
  std::vector<std::string> audit() {
    std::vector<std::string> out;
    auto lines = logs_.lines();
    // Starts at the first line not yet seen and keeps only lines containing "admin: ", so other
    // log output cannot disturb the comparisons.
    for (std::size_t i = seenLines_; i < lines.size(); ++i) {
      auto l = lines[i];
      auto at = l.find("admin: ");
      if (at == std::string::npos) continue;
      // Cuts off whatever the logger wrote ahead of the marker, which lets the tests compare whole
      // audit lines exactly.
      l = l.substr(at);
      while (!l.empty() && l.back() == '\n') l.pop_back();
      out.push_back(l);
    }
    // Moves past skipped lines as well as returned ones, so no line is looked at twice.
    seenLines_ = lines.size();
    return out;
  }

  // Members are destroyed in reverse order, so dir_ comes first here to outlive the store and the
  // service that use the database inside it.
  store::testing::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<store::sqliteStore> st_;
  std::shared_ptr<topology::Notifier> topo_ = std::make_shared<topology::Notifier>();
  std::shared_ptr<RecordingKiller> killer_ = std::make_shared<RecordingKiller>();
  std::shared_ptr<RecordingDirtier> dirtier_ = std::make_shared<RecordingDirtier>();
  std::shared_ptr<Services> svc_;
  // The clock stands still, which allows exact comparisons such as CreatedAt against now_.
  base::Time now_ = base::Time::Unix(1'790'000'000);
  bool writable_ = true;
  LogCapture logs_;
  std::uint64_t seenA_ = 0, seenB_ = 0, seenC_ = 0;
  int seenMarks_ = 0;
  std::size_t seenLines_ = 0;
  int devices_ = 0;
};

// Follows one share from pending to accepted to revoked. The audit lines, counters and kills are
// drained after the steps that produce them, so each expectation describes one step; leaving out a
// drain would shift its effects into the next one.
TEST_F(Shares, CreateAcceptRevokeAuditWakeAndEndTheGranteesTerminals) {
  // The address has spaces and capitals and the capabilities are in reverse order on purpose: the
  // result must hold the stored address, and the audit line must list exit_node before terminal.
  auto c = shares().Create(ctx_, as("acct_a"),
                           CreateShareInput{.GranteeEmail = " B@Example.com ",
                                            .OwnerDeviceID = "d1",
                                            .Caps = {"share.terminal", "share.exit_node"}});
  ASSERT_FALSE(c.Err) << c.Err->Text();
  const std::string id = c.Result.Row.ID;
  // regex_match has to match the whole string, so the id is "share_" plus exactly 16 lowercase hex
  // digits with nothing after them.
  EXPECT_TRUE(std::regex_match(id, std::regex("share_[0-9a-f]{16}"))) << id;
  EXPECT_EQ(c.Result.GranteeEmail, "b@example.com");
  EXPECT_EQ(c.Result.DeviceHostname, "host-d1");
  EXPECT_EQ(c.Result.Row.Status, "pending");
  EXPECT_EQ(c.Result.Row.GranteeAccountID, "acct_b");
  EXPECT_EQ(c.Result.Row.CreatedAt, now_);
  EXPECT_EQ(status(id), "pending");
  EXPECT_EQ(audit(), std::vector<std::string>{
                         "admin: a@example.com share-create " + id + ":d1:caps=share.exit_node,share.terminal ok"});
  // Even an offer that is still pending wakes both sides, since both versions rise by one, while
  // the uninvolved acct_c stays at zero.
  EXPECT_EQ(effects(), "a+1 b+1 c+0 dirty+1");

  ASSERT_TRUE(shares().Accept(ctx_, as("acct_b"), id, 0).has_value());
  EXPECT_EQ(status(id), "accepted");
  EXPECT_EQ(audit(), std::vector<std::string>{"admin: b@example.com share-accept " + id + ":d1 ok"});
  EXPECT_EQ(effects(), "a+1 b+1 c+0 dirty+1");
  // Accepting only adds access, so there is nothing to sweep.
  EXPECT_EQ(killer_->take(), std::vector<std::string>{});

  ASSERT_TRUE(shares().Revoke(ctx_, as("acct_a"), id).has_value());
  EXPECT_EQ(status(id), "revoked");
  EXPECT_EQ(audit(), std::vector<std::string>{"admin: a@example.com share-revoke " + id + ":d1 ok"});
  EXPECT_EQ(effects(), "a+1 b+1 c+0 dirty+1");
  // Revoking an accepted share ends only the grantee's sessions on the shared device. An entry for
  // acct_a or one starting with "all" would mean that the owner's own sessions were hit.
  EXPECT_EQ(killer_->take(), std::vector<std::string>{"account acct_b 10.168.0.10 d1"});

  // Declining ends nothing: the offer never gave access.
  const std::string other = offer("d2", {"share.terminal"});
  (void)audit();
  (void)effects();
  ASSERT_TRUE(shares().Decline(ctx_, as("acct_b"), other).has_value());
  EXPECT_EQ(status(other), "declined");
  EXPECT_EQ(audit(), std::vector<std::string>{"admin: b@example.com share-decline " + other + ":d2 ok"});
  EXPECT_EQ(effects(), "a+1 b+1 c+0 dirty+1");
  EXPECT_EQ(killer_->take(), std::vector<std::string>{});
}

// Two accepted shares overlap on d1, and only the whole-account one carries the terminal. The
// order of leaving matters: the narrow share goes first, while the wide one still covers d1.
TEST_F(Shares, EndedSharesEndTerminalsOnlyWhereNoShareStillGrantsThem) {
  // A whole-account share with the terminal, and one of d1 without it.
  const std::string all = offer("", {"share.terminal"});
  // The empty device in the offer above covers everything acct_a owns; this one names d1 and
  // leaves the terminal out.
  const std::string one = offer("d1", {"share.exit_node"});
  ASSERT_TRUE(shares().Accept(ctx_, as("acct_b"), all, 0).has_value());
  ASSERT_TRUE(shares().Accept(ctx_, as("acct_b"), one, 0).has_value());

  // The whole-account share still grants the terminal on d1.
  ASSERT_TRUE(shares().Leave(ctx_, as("acct_b"), one).has_value());
  EXPECT_EQ(status(one), "left");
  EXPECT_EQ(killer_->take(), std::vector<std::string>{});

  // Leaving it ends the sessions on every device of the owner, the revoked
  // one last; a failed kill is a side effect, the leave stands.
  (void)audit();
  // Set only now, so the accepts and the first leave ran with a working killer.
  killer_->fail = true;
  auto left = shares().Leave(ctx_, as("acct_b"), all);
  // An error does not mean the leave was refused. IsSideEffect tells the two apart: the change is
  // already committed and only the follow-up failed, so a caller must not treat it as undone.
  ASSERT_FALSE(left.has_value());
  EXPECT_TRUE(IsSideEffect(left.error())) << left.error().Text();
  // A substring search is used because the error may carry more text than the part about d1, the
  // first device swept.
  EXPECT_NE(left.error().Text().find("sweep share sessions of d1 for grantee acct_b: tmux gone"), std::string::npos)
      << left.error().Text();
  EXPECT_EQ(status(all), "left");
  // All three devices appear although every kill failed, so one failure does not stop the sweep.
  // The revoked d9 is included, as a session there may still be open.
  EXPECT_EQ(killer_->take(), (std::vector<std::string>{"account acct_b 10.168.0.10 d1", "account acct_b 10.168.0.11 d2",
                                                       "account acct_b 10.168.0.19 d9"}));
  // The audit line says ok because the leave itself was committed, and the target shows "*" in
  // place of a device for a whole-account share.
  EXPECT_EQ(audit(), std::vector<std::string>{"admin: b@example.com share-leave " + all + ":* ok"});
}

TEST_F(Shares, ReinvitingIsBlockedByWithdrawnInvitesForGoodAndByRevokedSharesUntilDismissed) {
  // Returns the full outcome where offer() returns just the id, because the tests below need to
  // look into the refusal.
  auto reinvite = [&](const std::string& device) {
    return shares().Create(ctx_, as("acct_a"), CreateShareInput{.GranteeEmail = "b@example.com",
                                                                .OwnerDeviceID = device});
  };
  // Each refusal has the same code and message; only the wrapped cause differs. Passing nullptr as
  // cause means that neither cause may be present.
  auto expectExists = [&](const CreatedShare& c, const base::Error* cause, const std::string& what) {
    ASSERT_TRUE(c.Err) << what;
    EXPECT_EQ(CodeOf(*c.Err), "share_exists") << what;
    EXPECT_EQ(AsError(*c.Err)->Msg, "share already exists") << what;
    // Comparing the two booleans checks both directions. With cause pointing at the withdrawn
    // error, this line demands that it is wrapped and the next check demands that the revoked one
    // is not.
    EXPECT_EQ(base::Is(*c.Err, ErrShareBlockedByWithdrawnInvite), cause == &ErrShareBlockedByWithdrawnInvite)
        << what << ": " << c.Err->Text();
    EXPECT_EQ(base::Is(*c.Err, ErrShareBlockedByRevokedShare), cause == &ErrShareBlockedByRevokedShare)
        << what << ": " << c.Err->Text();
  };

  // A pending offer blocks plainly.
  const std::string pending = offer("d1");
  (void)audit();
  // Kept in a variable because the expected audit line is built from this very error. Its target
  // starts with "-" since a refused create has no share id.
  auto plain = reinvite("d1");
  expectExists(plain, nullptr, "pending");
  EXPECT_EQ(audit(), std::vector<std::string>{auditLine("a@example.com", "share-create", "-:d1:caps=", *plain.Err)});

  // Withdrawn (revoked while pending): blocked, also once dismissed.
  ASSERT_TRUE(shares().Revoke(ctx_, as("acct_a"), pending).has_value());
  expectExists(reinvite("d1"), &ErrShareBlockedByWithdrawnInvite, "withdrawn");
  ASSERT_TRUE(shares().Dismiss(ctx_, as("acct_a"), pending).has_value());
  // The owner's dismissal changes nothing here, unlike further down, where the share had been
  // accepted before it was revoked.
  expectExists(reinvite("d1"), &ErrShareBlockedByWithdrawnInvite, "withdrawn and dismissed");

  // Revoked after acceptance: blocked until the owner dismisses it; the
  // grantee's dismissal does not count.
  const std::string accepted = offer("d2");
  // This accept is what separates the second half from the first: the same revoke now leads to a
  // block that can be lifted.
  ASSERT_TRUE(shares().Accept(ctx_, as("acct_b"), accepted, 0).has_value());
  ASSERT_TRUE(shares().Revoke(ctx_, as("acct_a"), accepted).has_value());
  expectExists(reinvite("d2"), &ErrShareBlockedByRevokedShare, "revoked");
  ASSERT_TRUE(shares().Dismiss(ctx_, as("acct_b"), accepted).has_value());
  expectExists(reinvite("d2"), &ErrShareBlockedByRevokedShare, "revoked, grantee dismissed");
  ASSERT_TRUE(shares().Dismiss(ctx_, as("acct_a"), accepted).has_value());
  // Once the owner has dismissed the old share the invite goes through as a new offer, which
  // starts at pending and has to be accepted again.
  auto again = reinvite("d2");
  ASSERT_FALSE(again.Err) << again.Err->Text();
  EXPECT_EQ(status(again.Result.Row.ID), "pending");
}

TEST_F(Shares, CreateRefusalsInOrderEachAudited) {
  // This account is for the read-only check at the end, so that an unknown grantee cannot be the
  // reason for that refusal.
  ASSERT_TRUE(st_->CreateAccount(ctx_, "x@example.com", "x", false).has_value());
  struct Case {
    std::string name;
    CreateShareInput in;
    std::string code, msg, target;
  };
  const DevTermShareGrantInput grant{.User = "ubuntu", .TTL = "1d"};
  // Most rows break more than one rule, and the expected code shows which check comes first. The
  // second row has both an unknown grantee and a foreign device and must report the grantee; the
  // self-share row names a device that does not exist and must still report self_share.
  for (const auto& c : std::vector<Case>{
           {"device-terminal grant on the whole account, checked first",
            {.GranteeEmail = "nobody@example.com", .Caps = {"share.terminal"}, .DevTerm = grant},
            "bad_target", "设备终端只能按单台设备共享", "-:*:caps=share.terminal"},
           {"unknown grantee", {.GranteeEmail = "nobody@example.com", .OwnerDeviceID = "c1"},
            "grantee_not_found", "grantee account not found", "-:c1:caps="},
           {"self, whatever the case and spaces", {.GranteeEmail = "  A@EXAMPLE.com", .OwnerDeviceID = "nope"},
            "self_share", "cannot share with yourself", "-:nope:caps="},
           {"another account's device", {.GranteeEmail = "b@example.com", .OwnerDeviceID = "c1"},
            "device_not_found", "device not found", "-:c1:caps="},
           {"missing device", {.GranteeEmail = "b@example.com", .OwnerDeviceID = "nope"}, "device_not_found",
            "device not found", "-:nope:caps="},
           {"revoked device", {.GranteeEmail = "b@example.com", .OwnerDeviceID = "d9"}, "device_not_found",
            "device not found", "-:d9:caps="},
           {"a device-terminal grant on a device that never reported its terminal status",
            {.GranteeEmail = "b@example.com", .OwnerDeviceID = "d1", .Caps = {"share.exit_node"}, .DevTerm = grant},
            "devterm_user_pick_unsupported", "设备还没有上报设备终端状态", "-:d1:caps=share.exit_node"},
       }) {
    auto got = shares().Create(ctx_, as("acct_a"), c.in);
    ASSERT_TRUE(got.Err) << c.name;
    EXPECT_EQ(CodeOf(*got.Err), c.code) << c.name;
    EXPECT_EQ(AsError(*got.Err)->Msg, c.msg) << c.name;
    // A refused create must not hand out an id, since callers could take it for a stored share.
    EXPECT_TRUE(got.Result.Row.ID.empty()) << c.name;
    auto lines = audit();
    ASSERT_FALSE(lines.empty()) << c.name;
    // The share's own line comes first, followed by the grant's line if there is one; the indexes
    // below rely on that order.
    EXPECT_EQ(lines[0], auditLine("a@example.com", "share-create", c.target, *got.Err)) << c.name;
    // The grant's own line follows whenever one was asked for.
    EXPECT_EQ(lines.size(), c.in.DevTerm ? 2u : 1u) << c.name;
    if (c.in.DevTerm) {
      const std::string device = c.in.OwnerDeviceID.empty() ? "*" : c.in.OwnerDeviceID;
      // The whole-account refusal is logged with a duration of 0, while the later one shows the
      // requested "1d" as 24 * 60 * 60 = 86400 seconds.
      const std::string until = c.code == "bad_target" ? "dur=0" : "dur=86400";
      EXPECT_EQ(lines[1], auditLine("a@example.com", "devterm.share_grant", "-:" + device + ":-:ubuntu:until=" + until,
                                    *got.Err))
          << c.name;
    }
  }
  // Checked once after all seven refusals: none of them may leave a row behind, and none may have
  // woken anyone.
  EXPECT_EQ(Sql(*st_, "SELECT COUNT(*) FROM cross_account_shares")[0].Int(0), 0);
  EXPECT_EQ(effects(), "a+0 b+0 c+0 dirty+0");

  // "share.devterm" never comes in through a capability list; unknown keys
  // do, and the audit lists each key once in catalog order.
  auto c = shares().Create(ctx_, as("acct_a"),
                           CreateShareInput{.GranteeEmail = "b@example.com",
                                            .OwnerDeviceID = "d1",
                                            .Caps = {"x.custom", "share.devterm", "share.terminal", "share.exit_node",
                                                     "share.terminal"}});
  ASSERT_FALSE(c.Err) << c.Err->Text();
  auto stored = st_->GetShare(ctx_, c.Result.Row.ID);
  ASSERT_TRUE(stored.has_value());
  // Five keys go in and three are stored: share.devterm is dropped, the repeated share.terminal is
  // merged, and the unknown x.custom follows the known ones.
  EXPECT_EQ(stored->Caps, (std::vector<std::string>{"share.exit_node", "share.terminal", "x.custom"}));
  EXPECT_EQ(audit(), std::vector<std::string>{"admin: a@example.com share-create " + c.Result.Row.ID +
                                              ":d1:caps=share.exit_node,share.terminal,x.custom ok"});

  // A read-only box refuses before anything, unaudited.
  writable_ = false;
  // The request would be valid on a writable box, with a registered grantee and the whole account
  // as target, so only the read-only check can refuse it.
  auto ro = shares().Create(ctx_, as("acct_a"), CreateShareInput{.GranteeEmail = "x@example.com"});
  ASSERT_TRUE(ro.Err);
  EXPECT_EQ(CodeOf(*ro.Err), "standby_read_only");
  // The share is still pending, so both this accept and the revoke after it would otherwise be
  // allowed.
  EXPECT_EQ(codeOf(shares().Accept(ctx_, as("acct_b"), c.Result.Row.ID, 0)), "standby_read_only");
  EXPECT_EQ(codeOf(shares().Revoke(ctx_, as("acct_a"), c.Result.Row.ID)), "standby_read_only");
  EXPECT_EQ(audit(), std::vector<std::string>{});
}

// One share is left pending and one declined, and each is approached by the wrong account or in
// the wrong state. No row may change anything, because the later rows count on the same two
// states.
TEST_F(Shares, AnswersFromTheWrongSideOrStateAreShareNotFoundAndAudited) {
  const std::string id = offer("d1");
  const std::string declined = offer("d2");
  ASSERT_TRUE(shares().Decline(ctx_, as("acct_b"), declined).has_value());
  (void)audit();
  (void)effects();

  struct Case {
    std::string name;
    // The operation is stored as a function so that it runs inside the loop, directly before its
    // audit lines are read. Running it while the table is built would mix up the lines of all
    // rows.
    std::function<base::Result<void>()> op;
    std::string line;  // "" when nothing is audited
  };
  for (const auto& c : std::vector<Case>{
           {"accept by the owner", [&] { return shares().Accept(ctx_, as("acct_a"), id, 0); },
            "admin: a@example.com share-accept " + id + ":d1 err=share_not_found: share not found"},
           {"accept of a declined share", [&] { return shares().Accept(ctx_, as("acct_b"), declined, 0); },
            "admin: b@example.com share-accept " + declined + ":d2 err=share_not_found: share not found"},
           {"revoke by the grantee", [&] { return shares().Revoke(ctx_, as("acct_b"), id); },
            "admin: b@example.com share-revoke " + id + ":d1 err=share_not_found: share not found"},
           {"leave of a pending share", [&] { return shares().Leave(ctx_, as("acct_b"), id); },
            "admin: b@example.com share-leave " + id + ":d1 err=share_not_found: share not found"},
           {"decline by a stranger", [&] { return shares().Decline(ctx_, as("acct_c"), id); },
            "admin: c@example.com share-decline " + id + ":d1 err=share_not_found: share not found"},
           {"dismiss of a pending share", [&] { return shares().Dismiss(ctx_, as("acct_a"), id); },
            "admin: a@example.com share-dismiss " + id + ":d1 err=share_not_found: share not found"},
           {"dismiss of a declined share", [&] { return shares().Dismiss(ctx_, as("acct_b"), declined); },
            "admin: b@example.com share-dismiss " + declined + ":d2 err=share_not_found: share not found"},
           {"unknown share", [&] { return shares().Accept(ctx_, as("acct_b"), "share_0000000000000000", 0); }, ""},
       }) {
    auto r = c.op();
    // Wrong side, wrong state and unknown id give the same code, so the answer does not tell a
    // stranger that the share exists.
    EXPECT_EQ(codeOf(r), "share_not_found") << c.name;
    // The audit line names the device from the stored share, as in ":d1". An unknown id has no
    // such row, and nothing is logged for it.
    EXPECT_EQ(audit(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}) << c.name;
  }
  EXPECT_EQ(status(id), "pending");
  EXPECT_EQ(effects(), "a+0 b+0 c+0 dirty+0");

  // Each side dismisses a revoked share once.
  ASSERT_TRUE(shares().Revoke(ctx_, as("acct_a"), id).has_value());
  (void)audit();
  // Dismissal is kept per side: after acct_a has dismissed the share, acct_b can still do so once,
  // and a second try by either finds nothing.
  for (const auto& side : {"acct_a", "acct_b"}) {
    EXPECT_EQ(codeOf(shares().Dismiss(ctx_, as(side), id)), "") << side;
    EXPECT_EQ(codeOf(shares().Dismiss(ctx_, as(side), id)), "share_not_found") << side;
  }
  // Two sides with two attempts each give four lines, as the refused repeats are audited too.
  EXPECT_EQ(audit().size(), 4u);
  EXPECT_EQ(effects(), "a+1 b+1 c+0 dirty+1");  // the revoke's; dismissals wake nobody
}

// Share hooks that plan every grant and fail the follow-up.
class PlanningHooks final : public DevTermShareHooks {
 public:
  // Holds a reference, so the real DevTerm must outlive this object. The fixture's svc_ does,
  // being destroyed only after the test body ends.
  explicit PlanningHooks(DevTerm& real) : real_(real) {}
  // Accepts any request with a fixed hour and never looks at the device. The real check would
  // refuse d1, which has not reported a terminal status, and the test would not reach the commit.
  preparedGrant prepareCreateGrant(const base::Context&, const DevTermShareGrantInput& in,
                                   const store::CrossAccountShareRow&) override {
    return {.Plan = {.User = in.User, .DurationSec = 3600, .TTLSet = true}};
  }
  base::Result<store::DevTermShareGrantWrite> CreateShareWithDevTermGrant(const base::Context& ctx,
                                                                          const devTermGrantPlan& plan,
                                                                          const store::CrossAccountShareRow& share,
                                                                          std::string_view actor,
                                                                          base::Time now) override {
    // The write itself is the real one, so the share and its grant end up in the database and can
    // be read back.
    return real_.CreateShareWithDevTermGrant(ctx, plan, share, actor, now);
  }
  std::vector<base::Error> onShareChanged(const base::Context&, Op op, std::string_view reason, bool force,
                                          const store::CrossAccountShareRow& share) override {
    // An empty reason is recorded as "-" to keep the number of fields the same. The error is
    // returned on every call, after the change was committed, which is the failure under test.
    calls.push_back(fmt::format("{} {} {} {}", op, reason.empty() ? "-" : reason, force, share.ID));
    return {base::Error("recompute failed")};
  }
  void auditDisplacedShareGrants(const std::vector<store::DevTermShareGrant>& g) override {
    real_.auditDisplacedShareGrants(g);
  }
  std::string devTermShareGrantTarget(const std::optional<base::Error>& outcome, std::string_view id,
                                      std::string_view device, const devTermGrantPlan& plan,
                                      const std::optional<store::DevTermShareGrantWrite>& write) override {
    // Also passed on to the real code, so the audit target compared in the test is the one used in
    // production.
    return real_.devTermShareGrantTarget(outcome, id, device, plan, write);
  }
  std::optional<ShareDevTermView> devTermShareViewOf(const base::Context&, store::sqliteStore&, bool, bool,
                                                     const store::CrossAccountShareRow&, base::Time) override {
    return std::nullopt;
  }
  std::vector<ShareDevTermDevice> devTermShareDevicesOf(const base::Context&, store::sqliteStore&, std::string_view,
                                                        const std::vector<protocol::Device>&,
                                                        const devTermShareBindings&, base::Time,
                                                        base::Duration) override {
    return {};
  }
  std::vector<std::string> calls;

 private:
  DevTerm& real_;
};

TEST_F(Shares, CreateWithAGrantWhoseFollowUpFailsReturnsTheResultAndAuditsOk) {
  PlanningHooks hooks(svc_->DevTerm);
  // The service keeps this pointer and outlives the local hooks object, which is why the last line
  // of the test sets it back to null.
  shares().setDevTermShareHooksForTest(&hooks);
  auto c = shares().Create(ctx_, as("acct_a"),
                           CreateShareInput{.GranteeEmail = "b@example.com",
                                            .OwnerDeviceID = "d1",
                                            .Caps = {"share.terminal"},
                                            .DevTerm = DevTermShareGrantInput{.User = "ubuntu"}});
  // Error and result are both filled in: the share exists, and the error only reports that the
  // follow-up failed. A caller that looks at the error alone would lose the new id.
  ASSERT_TRUE(c.Err);
  EXPECT_TRUE(IsSideEffect(*c.Err)) << c.Err->Text();
  EXPECT_EQ(c.Err->Text(), "create share: side effects after commit: recompute failed");
  const std::string id = c.Result.Row.ID;
  ASSERT_FALSE(id.empty());
  // The grant adds share.devterm to the stored capabilities, though the request did not list it.
  // The share-create audit line still shows only what was asked for.
  EXPECT_EQ(c.Result.Row.Caps, (std::vector<std::string>{"share.terminal", "share.devterm"}));
  EXPECT_EQ(c.Result.DeviceHostname, "host-d1");
  EXPECT_EQ(audit(), (std::vector<std::string>{
                         "admin: a@example.com share-create " + id + ":d1:caps=share.terminal ok",
                         "admin: a@example.com devterm.share_grant " + id + ":d1:-:ubuntu:until=dur=3600 ok"}));
  // Exactly one hook call is made for the create, with no reason and with force set.
  EXPECT_EQ(hooks.calls, std::vector<std::string>{"13 - true " + id});
  EXPECT_EQ(effects(), "a+1 b+1 c+0 dirty+1");

  // The grantee accepts only the grant revision it was shown.
  auto grant = st_->GetDevTermShareGrant(ctx_, id, "d1");
  ASSERT_TRUE(grant.has_value()) << grant.error().Text();
  // One below the stored revision stands for a grantee who saw an older grant. The refusal must
  // come before any write, so the share stays pending and can be accepted afterwards.
  auto stale = shares().Accept(ctx_, as("acct_b"), id, grant->Rev - 1);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(CodeOf(stale.error()), "bad_state");
  EXPECT_EQ(AsError(stale.error())->Msg, "设备终端的共享内容已变,请刷新后再试");
  EXPECT_EQ(status(id), "pending");
  hooks.calls.clear();
  auto ok = shares().Accept(ctx_, as("acct_b"), id, grant->Rev);
  // With the right revision the accept is committed, and the error comes only from the failing
  // hook, as with the create above.
  ASSERT_FALSE(ok.has_value());
  EXPECT_TRUE(IsSideEffect(ok.error())) << ok.error().Text();
  EXPECT_EQ(status(id), "accepted");
  EXPECT_EQ(hooks.calls, std::vector<std::string>{"14 - true " + id});
  shares().setDevTermShareHooksForTest(nullptr);
}

TEST_F(Shares, SetCapsByTheOwnerInAnyStateSweepsWhatItTakesAway) {
  const std::string id = offer("d1", {"share.terminal", "share.exit_node"});
  ASSERT_TRUE(shares().Accept(ctx_, as("acct_b"), id, 0).has_value());
  // A copy taken after the accept. It is passed to every SetCaps call below, even when the stored
  // row has since moved on.
  auto row = st_->GetShare(ctx_, id);
  ASSERT_TRUE(row.has_value());
  (void)audit();
  (void)effects();

  // The grantee may not change capabilities, not even to give some up. The refusal is audited with
  // the list that was asked for.
  EXPECT_EQ(codeOf(shares().SetCaps(ctx_, as("acct_b"), *row, {"share.terminal"})), "share_not_found");
  EXPECT_EQ(audit(), std::vector<std::string>{"admin: b@example.com share-caps " + id +
                                              ":d1:caps=share.terminal err=share_not_found: share not found"});

  // The new list replaces the old one. share.devterm is dropped as it is on create, and the
  // terminal is gone, so the grantee's sessions on d1 are ended.
  ASSERT_TRUE(shares().SetCaps(ctx_, as("acct_a"), *row, {"share.subnet_routes", "share.devterm"}).has_value());
  EXPECT_EQ(st_->GetShare(ctx_, id)->Caps, std::vector<std::string>{"share.subnet_routes"});
  EXPECT_EQ(audit(), std::vector<std::string>{"admin: a@example.com share-caps " + id + ":d1:caps=share.subnet_routes ok"});
  EXPECT_EQ(killer_->take(), std::vector<std::string>{"account acct_b 10.168.0.10 d1"});
  EXPECT_EQ(effects(), "a+1 b+1 c+0 dirty+1");

  ASSERT_TRUE(shares().Revoke(ctx_, as("acct_a"), id).has_value());
  // The share is revoked by now and the owner may still edit it; the copy in row still says
  // accepted. An empty list clears the capabilities and does not mean "leave unchanged".
  ASSERT_TRUE(shares().SetCaps(ctx_, as("acct_a"), *row, {}).has_value());
  EXPECT_EQ(st_->GetShare(ctx_, id)->Caps, std::vector<std::string>{});
}

TEST_F(Shares, RemovePublishedOnlyAnotherAccountsServiceOnTheCallersDevice) {
  auto service = [&](const std::string& id, const std::string& account, const std::string& device) {
    testing::addGatewayService(*st_, id, account, device, true, now_);
  };
  service("gw_b_on_d1", "acct_b", "d1");
  service("gw_a_on_d1", "acct_a", "d1");
  service("gw_b_on_e1", "acct_b", "e1");
  struct Case {
    std::string name, who, service;
  };
  // A removal needs a service of another account on a device of the caller. Each row misses part
  // of that, and all get the same not_found, so the answer does not reveal which part was missing.
  for (const auto& c : std::vector<Case>{{"own service on own device", "acct_a", "gw_a_on_d1"},
                                         {"service on another's device", "acct_a", "gw_b_on_e1"},
                                         {"not the device's owner", "acct_c", "gw_b_on_d1"},
                                         {"unknown service", "acct_a", "gw_none"}}) {
    auto r = shares().RemovePublished(ctx_, as(c.who), c.service);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(CodeOf(r.error()), "not_found") << c.name;
    EXPECT_EQ(AsError(r.error())->Msg, "service not found") << c.name;
  }
  EXPECT_EQ(effects(), "a+0 b+0 c+0 dirty+0");
  auto removed = shares().RemovePublished(ctx_, as("acct_a"), "gw_b_on_d1");
  ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  // The returned row belongs to the publisher, not to the caller who removed it.
  EXPECT_EQ(removed->AccountID, "acct_b");
  EXPECT_FALSE(st_->GetGatewayService(ctx_, "gw_b_on_d1").has_value());
  // Only the gateway is marked. Unlike the share calls, a removal raises no account's version, so
  // parked peer polls stay parked.
  EXPECT_EQ(effects(), "a+0 b+0 c+0 dirty+1");
  // This is the first read of the log in the test, so it covers the four refusals as well as the
  // removal.
  EXPECT_EQ(audit(), std::vector<std::string>{});
}

}  // namespace
}  // namespace coordsvc
