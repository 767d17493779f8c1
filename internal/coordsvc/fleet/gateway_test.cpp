/*
 * Exercises the gateway operations against a real migrated database and checks three things
 * together: the returned result, the stored row and the number of dirty marks. Tests usually
 * create a service through the fixture, note the mark count, act, then reload the row, because the
 * operations do not update the caller's copy. That stale copy is also used on purpose, to imitate
 * a change made by someone else between loading and writing. The error checks compare both code
 * and text, so rewording a message means changing it here too.
 */
#include "internal/coordsvc/fleet/gateway.h"

#include <gtest/gtest.h>

#include "internal/coordsvc/fleet/gateway_fixture_test.h"
#include "internal/coordsvc/query/query_fixture_test.h"

namespace coordsvc {
namespace {

using testing::expectErr;

// The trailing underscore keeps this class from hiding coordsvc::GatewayService, the row type.
// Here testing means coordsvc::testing, not the GoogleTest namespace.
class GatewayService_ : public testing::GatewayFixture {};

TEST_F(GatewayService_, CreateStoresAnOffServiceAndRefusesATakenSubdomain) {
  auto s = service("acct_a", "wiki", "a1");
  // The id is the four characters of "gws_" followed by 64 more from newRequestID.
  EXPECT_EQ(s.ID.size(), 4u + 64u);
  EXPECT_EQ(s.ID.rfind("gws_", 0), 0u);
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.CreatedAt, now_);
  auto stored = load(s.ID);
  EXPECT_FALSE(stored.Enabled);
  EXPECT_EQ(stored.Subdomain, "wiki");
  EXPECT_EQ(dirtier_->marks, 1);

  // Taken by a service that is off, and by another account.
  auto dup = svc_->Gateway.Create(ctx_, owner(), GatewayServiceInput{.AccountID = "acct_b",
                                                                     .Subdomain = "wiki",
                                                                     .DeviceID = "b1",
                                                                     .Port = 80,
                                                                     .Scheme = "http",
                                                                     .AuthMode = "members"});
  ASSERT_FALSE(dup.has_value());
  expectErr(dup.error(), "duplicate", "该子域名已被占用");
  // Still the one mark from the first creation: the refused insert returned before reaching dirty.
  EXPECT_EQ(dirtier_->marks, 1);

  // Renaming onto a taken subdomain.
  auto blog = service("acct_a", "blog", "a2");
  // The edit also asks for port 81, so the port reveals whether a refused rename wrote part of its
  // input. The row must keep the 8080 given by the fixture.
  auto e = svc_->Gateway.Edit(ctx_, owner(), blog, GatewayServiceInput{.Subdomain = "wiki", .DeviceID = "a2",
                                                                       .Port = 81, .Scheme = "http",
                                                                       .AuthMode = "members"});
  ASSERT_FALSE(e.has_value());
  expectErr(e.error(), "duplicate", "该子域名已被占用");
  EXPECT_EQ(load(blog.ID).Port, 8080);
}

TEST_F(GatewayService_, TogglePassthroughIsTheOwnersToSwitchOn) {
  auto s = service("acct_a", "open", "a1", "passthrough");
  auto denied = svc_->Gateway.Toggle(ctx_, admin(), s, false);
  ASSERT_FALSE(denied.has_value());
  expectErr(denied.error(), "forbidden", "只有 owner 可启用 passthrough(无鉴权)服务");
  EXPECT_FALSE(load(s.ID).Enabled);
  // Taken after the creation and the refusal, so the single extra mark below belongs to the
  // switch-on.
  const int marks = dirtier_->marks;

  auto on = svc_->Gateway.Toggle(ctx_, owner(), s, false);
  ASSERT_TRUE(on.has_value()) << on.error().Text();
  EXPECT_TRUE(*on);
  EXPECT_TRUE(load(s.ID).Enabled);
  EXPECT_EQ(dirtier_->marks, marks + 1);
  // Anyone who may toggle at all may switch it off.
  auto off = svc_->Gateway.Toggle(ctx_, admin(), load(s.ID), false);
  // The row was loaded again for this call because s still says off. Passing s would have asked
  // for another switch-on, which a non-owner is refused for passthrough.
  ASSERT_TRUE(off.has_value()) << off.error().Text();
  EXPECT_FALSE(*off);
}

TEST_F(GatewayService_, DeviceOwnerModeOnlySwitchesOff) {
  // The service belongs to acct_b but points at a1, a device of acct_a, which is the account
  // admin() stands for. The helper returns the row marked enabled, so the call gets past the
  // refusal for services already off.
  auto s = service("acct_b", "shared", "a1", "members", true);
  auto off = svc_->Gateway.Toggle(ctx_, admin(), s, true);
  ASSERT_TRUE(off.has_value()) << off.error().Text();
  EXPECT_FALSE(*off);
  EXPECT_FALSE(load(s.ID).Enabled);

  const int marks = dirtier_->marks;
  auto again = svc_->Gateway.Toggle(ctx_, admin(), load(s.ID), true);
  ASSERT_FALSE(again.has_value());
  // The reloaded row is off, so Toggle refuses before it touches the store. That is why the answer
  // is "not_found" and not the message about a concurrent change.
  expectErr(again.error(), "not_found", "service not found");
  EXPECT_EQ(dirtier_->marks, marks);
}

TEST_F(GatewayService_, GuardedTogglesAfterAConcurrentChange) {
  const std::string raced =
      "操作未生效:该服务的鉴权模式或目标设备在本次操作期间被改动,或该服务已被删除。请刷新页面确认当前状态后再决定是否重试";
  // The mode changed to passthrough after the caller loaded the row.
  auto s = service("acct_a", "wiki", "a1");
  // Only the stored row becomes passthrough; s keeps "members".
  ASSERT_TRUE(svc_->Gateway.Edit(ctx_, owner(), s,
                                 GatewayServiceInput{.Subdomain = "wiki", .DeviceID = "a1", .Port = 8080,
                                                     .Scheme = "http", .AuthMode = "passthrough"})
                  .has_value());
  const int marks = dirtier_->marks;
  // With the stale s, the owner-only test sees "members" and lets the admin through. The store
  // then looks for a row still in "members" mode, finds none, and the switch-on is reported as
  // raced.
  auto r = svc_->Gateway.Toggle(ctx_, admin(), s, false);
  ASSERT_FALSE(r.has_value());
  expectErr(r.error(), "duplicate", raced);
  EXPECT_FALSE(load(s.ID).Enabled);
  EXPECT_EQ(dirtier_->marks, marks);

  // The service moved to another device before the device owner acted.
  auto t = service("acct_b", "moved", "a1", "members", true);
  ASSERT_TRUE(svc_->Gateway.Edit(ctx_, owner(), t,
                                 GatewayServiceInput{.Subdomain = "moved", .DeviceID = "b1", .Port = 8080,
                                                     .Scheme = "http", .AuthMode = "members"})
                  .has_value());
  // The caller's t still names a1 while the row now names b1, so the write tied to the device
  // matches nothing and the service stays on.
  r = svc_->Gateway.Toggle(ctx_, admin(), t, true);
  ASSERT_FALSE(r.has_value());
  expectErr(r.error(), "duplicate", raced);
  EXPECT_TRUE(load(t.ID).Enabled);
  // Delete meets the same mismatch but has no separate answer for it: the row still exists, yet
  // the device owner is told it was not found.
  auto d = svc_->Gateway.Delete(ctx_, admin(), t, true);
  ASSERT_FALSE(d.has_value());
  expectErr(d.error(), "not_found", "service not found");
}

TEST_F(GatewayService_, EditKeepsStateAndDeleteTakesMembers) {
  auto s = service("acct_a", "wiki", "a1", "members", true);
  // The input names acct_c as the account to show that Edit ignores that field: the row must stay
  // with acct_a, and stay enabled.
  ASSERT_TRUE(svc_->Gateway.Edit(ctx_, owner(), s,
                                 GatewayServiceInput{.AccountID = "acct_c", .Subdomain = "wiki2", .DeviceID = "a2",
                                                     .Port = 9000, .Scheme = "https_insecure",
                                                     .AuthMode = "members"})
                  .has_value());
  auto e = load(s.ID);
  EXPECT_EQ(e.AccountID, "acct_a");
  EXPECT_TRUE(e.Enabled);
  EXPECT_EQ(e.Subdomain, "wiki2");
  EXPECT_EQ(e.DeviceID, "a2");
  EXPECT_EQ(e.Port, 9000);
  EXPECT_EQ(e.Scheme, "https_insecure");

  // Gives the service a member first, so the empty list after the deletion proves that the member
  // rows went with it.
  ASSERT_TRUE(svc_->Gateway.SetMembers(ctx_, owner(), s, {"acct_b"}).has_value());
  ASSERT_TRUE(svc_->Gateway.Delete(ctx_, owner(), s, false).has_value());
  EXPECT_FALSE(st_->GetGatewayService(ctx_, s.ID).has_value());
  auto members = st_->ListGatewayServiceMembers(ctx_, s.ID);
  ASSERT_TRUE(members.has_value());
  EXPECT_TRUE(members->empty());
  // Deleting again: nothing to do in the ordinary mode, gone for a device owner.
  EXPECT_TRUE(svc_->Gateway.Delete(ctx_, owner(), s, false).has_value());
  // The device owner's delete must match a row and reports "not_found" when none does, whereas the
  // ordinary delete just above accepts a missing row.
  auto gone = svc_->Gateway.Delete(ctx_, owner(), s, true);
  ASSERT_FALSE(gone.has_value());
  expectErr(gone.error(), "not_found", "service not found");
  auto edit = svc_->Gateway.Edit(ctx_, owner(), s, GatewayServiceInput{.Subdomain = "x", .DeviceID = "a1",
                                                                       .Port = 1, .Scheme = "http",
                                                                       .AuthMode = "members"});
  ASSERT_FALSE(edit.has_value());
  expectErr(edit.error(), "not_found", "service not found");
}

TEST_F(GatewayService_, SetMembersKeepsFirstOccurrencesWithoutTheOwner) {
  auto s = service("acct_a", "wiki", "a1");
  const int marks = dirtier_->marks;
  // The service layer drops the second acct_c and the owning acct_a, passing on acct_c, acct_b,
  // acct_nobody. The store then drops acct_nobody, which names no account.
  ASSERT_TRUE(svc_->Gateway.SetMembers(ctx_, owner(), s, {"acct_c", "acct_b", "acct_c", "acct_a", "acct_nobody"})
                  .has_value());
  auto members = st_->ListGatewayServiceMembers(ctx_, s.ID);
  ASSERT_TRUE(members.has_value());
  // The list comes back as acct_b, acct_c although acct_c was given first, so this checks which
  // members were kept, not the order in which they were passed.
  EXPECT_EQ(*members, (std::vector<std::string>{"acct_b", "acct_c"}));
  EXPECT_EQ(dirtier_->marks, marks + 1);
}

TEST_F(GatewayService_, FailuresMarkNothing) {
  auto s = service("acct_a", "wiki", "a1");
  const int marks = dirtier_->marks;
  // Removing the table makes the store call fail after the writability test has passed, which
  // reaches the internal error branch of SetMembers.
  store::testing::Script(*st_, "DROP TABLE gateway_service_members");
  auto r = svc_->Gateway.SetMembers(ctx_, owner(), s, {"acct_b"});
  ASSERT_FALSE(r.has_value());
  expectErr(r.error(), "internal", "保存成员失败");
  EXPECT_EQ(dirtier_->marks, marks);
}

TEST_F(GatewayService_, StandbyRefusesEveryWrite) {
  auto s = service("acct_a", "wiki", "a1");
  const int marks = dirtier_->marks;
  // Switched off only after the service exists, since the helper's own creation would be refused
  // as well.
  writable_ = false;
  std::vector<base::Error> errs;
  // The inputs here and below are incomplete or empty on purpose: the writability test comes first
  // in each operation, so the values are never looked at.
  auto c = svc_->Gateway.Create(ctx_, owner(), GatewayServiceInput{.AccountID = "acct_a", .Subdomain = "x"});
  errs.push_back(c.error());
  errs.push_back(svc_->Gateway.Toggle(ctx_, owner(), s, false).error());
  errs.push_back(svc_->Gateway.Edit(ctx_, owner(), s, {}).error());
  errs.push_back(svc_->Gateway.Delete(ctx_, owner(), s, false).error());
  errs.push_back(svc_->Gateway.SetMembers(ctx_, owner(), s, {}).error());
  for (const auto& e : errs) expectErr(e, "standby_read_only", "standby is read-only");
  EXPECT_EQ(dirtier_->marks, marks);
  // Reading still works on a standby, and the row is there after the refused Delete.
  EXPECT_TRUE(load(s.ID).ID == s.ID);
}

TEST_F(GatewayService_, WithoutTheGatewayWritesStillSucceed) {
  // Copying the dependencies keeps the same store, clock and writability switch, so the fixture's
  // helpers go on working with the rebuilt service.
  Deps d = svc_->Deps();
  d.Gateway = nullptr;
  svc_ = New(std::move(d));
  auto s = service("acct_a", "wiki", "a1", "members", true);
  EXPECT_TRUE(load(s.ID).Enabled);
  EXPECT_TRUE(svc_->Gateway.Delete(ctx_, owner(), s, false).has_value());
  // Creation, switch-on and deletion all succeeded, yet the fixture's dirtier saw nothing because
  // the rebuilt service no longer holds it.
  EXPECT_EQ(dirtier_->marks, 0);
}

TEST(IsUniqueViolation, ByText) {
  // The store's own prefix comes before the constraint text, so the match has to work anywhere in
  // the message, not just at its start.
  EXPECT_TRUE(isUniqueViolation(base::Error("create gateway service: UNIQUE constraint failed: x")));
  EXPECT_FALSE(isUniqueViolation(base::Error("disk I/O error")));
}

}  // namespace
}  // namespace coordsvc
