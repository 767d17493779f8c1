// The shell-user rules: the default user, the users an owner may pick, the
// user of a window being opened for the owner and for a guest, and the
// audit target of an owner's window.
#include "internal/coordsvc/devterm/devterm_users.h"

#include <gtest/gtest.h>

#include "internal/coordsvc/core/errors.h"

namespace coordsvc {
namespace {

using protocol::DevTermSession;
using protocol::DevTermStatus;

// An online-ready linux status: running helper of protocol 3, hardening
// "ok", effective owner "alice", eligible alice, bob and carol.
DevTermStatus ready() {
  return DevTermStatus{.V = 1,
                       .Supported = true,
                       .Helper = "running",
                       .HelperProto = 3,
                       .EffectiveOwnerUser = "alice",
                       .EligibleUsers = {"alice", "bob", "carol"},
                       .LocalHardening = "ok"};
}

// The owner decision names no share and no user, so whatever user resolveOpenUser returns for this
// context comes from the status or from the request.
devTermOpenContext ownerOn(std::string os, DevTermStatus status) {
  devTermOpenContext oc;
  oc.Device.ID = "dev1";
  oc.Device.OS = std::move(os);
  oc.Decision = DevTermDecision{.Allowed = true, .Role = "owner"};
  oc.Status = std::move(status);
  return oc;
}

// The whole decision is replaced, not patched, so nothing of the owner's role remains. The default
// "bob" is one of the eligible users in ready(), while a test that needs a missing user passes
// "dave".
devTermOpenContext guestOn(DevTermStatus status, std::string user = "bob") {
  auto oc = ownerOn("linux", std::move(status));
  oc.Decision = DevTermDecision{.Allowed = true, .Role = "grantee", .ShareID = "s1", .User = std::move(user), .Never = true};
  return oc;
}

// The share is the "s1" that guestOn decides on, so these windows count towards that share. All of
// them have the same SID, so only viewer and slot tell them apart.
DevTermSession guestWindow(std::string viewer, std::int64_t slot) {
  return DevTermSession{.Viewer = std::move(viewer), .Role = "grantee", .Share = "s1", .Slot = slot, .SID = "w",
                        .User = "bob"};
}

// "ok:<user>[:pick]" or the refusal's "code: message".
std::string outcome(const base::Result<devTermOpenUser>& r) {
  // The error has to be ruled out first, because r-> may be used only on a result that holds a
  // value.
  if (!r) return r.error().Text();
  return "ok:" + r->User + (r->Picked ? ":pick" : "");
}

TEST(DevTermUsers, DefaultUserPlatformAndGuestReadiness) {
  auto s = ready();
  // ConsoleUser is set next to the EffectiveOwnerUser "alice" of ready(), which makes visible
  // which field a platform reads: darwin and windows answer "root", linux answers "alice".
  s.ConsoleUser = "root";
  EXPECT_EQ(devTermShellUserOf("darwin", s), "root");
  EXPECT_EQ(devTermDefaultUser("darwin", s), "");  // root is never a window's user
  EXPECT_EQ(devTermDefaultUser("linux", s), "alice");
  EXPECT_EQ(devTermShellUserOf("windows", s), "root");
  EXPECT_TRUE(devTermPlatformSupported("linux"));
  EXPECT_TRUE(devTermPlatformSupported("darwin"));
  EXPECT_FALSE(devTermPlatformSupported("windows"));

  struct Case {
    bool found;
    std::string os;
    std::int64_t proto;
    std::string hardening;
    std::string want;
  };
  // Each refused row breaks one condition and keeps the others, so the expected word names exactly
  // that condition. An empty hardening report counts as unready just like "failed"; only "ok"
  // passes.
  for (const auto& c : std::vector<Case>{{false, "linux", 3, "ok", "no_report"},
                                         {true, "windows", 3, "ok", "platform"},
                                         {true, "linux", 2, "ok", "needs_upgrade"},
                                         {true, "darwin", 3, "failed", "hardening"},
                                         {true, "linux", 3, "", "hardening"},
                                         {true, "darwin", 3, "ok", ""}}) {
    auto st = ready();
    st.HelperProto = c.proto;
    st.LocalHardening = c.hardening;
    EXPECT_EQ(devTermGuestDeviceUnready(c.found, c.os, st), c.want) << c.os << " " << c.proto << " " << c.hardening;
  }
}

TEST(DevTermUsers, WhatTheOwnerMayPick) {
  auto s = ready();
  // "alice" is both the default and an eligible user, yet she appears once in Options: the default
  // is put in front of the list only when it is not part of it.
  auto c = devTermUserPick("linux", true, true, s);
  EXPECT_EQ(c, (devTermUserChoice{.Default = "alice",
                                  .Pickable = true,
                                  .Eligible = {"alice", "bob", "carol"},
                                  .Options = {"alice", "bob", "carol"},
                                  .Truncated = false}));
  // Each missing condition leaves only the default.
  auto onlyDefault = devTermUserChoice{.Default = "alice"};
  EXPECT_EQ(devTermUserPick("linux", false, true, s), onlyDefault);
  EXPECT_EQ(devTermUserPick("linux", true, false, s), onlyDefault);
  // The shell user on windows is read from ConsoleUser, which ready() leaves empty, so only
  // Pickable is compared here and not the default "alice" of onlyDefault.
  EXPECT_EQ(devTermUserPick("windows", true, true, s).Pickable, false);
  auto stopped = s;
  stopped.Helper = "stopped";
  EXPECT_EQ(devTermUserPick("linux", true, true, stopped), onlyDefault);
  auto old = s;
  old.HelperProto = 1;
  EXPECT_EQ(devTermUserPick("linux", true, true, old), onlyDefault);
  // Protocol 2 is enough for an owner to pick a user. A guest's window needs protocol 3, as the
  // "needs_upgrade" row above shows.
  auto proto2 = s;
  proto2.HelperProto = 2;
  EXPECT_TRUE(devTermUserPick("linux", true, true, proto2).Pickable);

  // System accounts are never eligible.
  auto sys = s;
  // A leading underscore, a "systemd-" name and "nobody" each drop out, and only the ordinary name
  // stays.
  sys.EligibleUsers = {"_spotlight", "systemd-resolve", "nobody", "dave"};
  EXPECT_EQ(devTermUserPick("linux", true, true, sys).Eligible, (std::vector<std::string>{"dave"}));
  sys.EligibleUsers = {"nobody"};
  EXPECT_EQ(devTermUserPick("linux", true, true, sys), onlyDefault);  // nothing eligible: not pickable

  // 40 names: 32 kept; a default outside them cuts the options back to 32.
  auto many = s;
  many.EligibleUsers.clear();
  // The names run from user0 to user39 and the first 32, user0 to user31, stay eligible. Options
  // then starts with "zed" and has room for 31 more, so it ends at user30: user31 is eligible
  // without being offered.
  for (int i = 0; i < 40; ++i) many.EligibleUsers.push_back("user" + std::to_string(i));
  many.EffectiveOwnerUser = "zed";
  auto m = devTermUserPick("linux", true, true, many);
  EXPECT_EQ(m.Eligible.size(), 32u);
  ASSERT_EQ(m.Options.size(), 32u);
  EXPECT_EQ(m.Options.front(), "zed");
  EXPECT_EQ(m.Options.back(), "user30");
  EXPECT_TRUE(m.Truncated);
  // The default root on darwin is not offered.
  auto mac = s;
  // "root" comes in by both ways, as the console user and as a reported eligible name, and must be
  // dropped from both.
  mac.ConsoleUser = "root";
  mac.EligibleUsers = {"root", "bob"};
  EXPECT_EQ(devTermUserPick("darwin", true, true, mac).Options, (std::vector<std::string>{"bob"}));
}

TEST(DevTermUsers, TheUserOfAnOwnersWindow) {
  auto s = ready();
  // Both sessions belong to viewer "o", the one the loop below passes. Slot 3 carries a valid name
  // and slot 4 a name starting with "-", which must not be handed on as a user.
  s.Sessions = {DevTermSession{.Viewer = "o", .Role = "owner", .Slot = 3, .SID = "w3", .User = "carol"},
                DevTermSession{.Viewer = "o", .Role = "owner", .Slot = 4, .SID = "w4", .User = "-bad"}};
  auto proto1 = s;
  proto1.HelperProto = 1;
  const std::string unsupported = "devterm_user_pick_unsupported: 这台设备尚不支持选用户,请用默认用户打开";
  const std::string badUser = "devterm_bad_user: 用户名不合法(POSIX 名、不以 - 开头、非纯数字、不是 root)";
  struct Case {
    std::string name;
    std::int64_t slot;
    std::string requested;
    bool found, online;
    DevTermStatus status;
    std::string want;
  };
  // The rows also pin the order of the rules. A live window wins over the request: slot 3 asks for
  // bob and gets carol. A request for the default passes even on a device that cannot pick, and is
  // not marked as picked. "-x" is not eligible either, but is reported as a bad name, so the name
  // is checked before the list.
  for (const auto& c : std::vector<Case>{
           {"never reported, no request", 1, "", false, true, {}, "ok:"},
           {"never reported, another user", 1, "bob", false, true, {}, unsupported},
           {"default without request", 1, "", true, true, s, "ok:alice"},
           {"the default itself", 1, "alice", true, true, s, "ok:alice"},
           {"the default on a device that cannot pick", 1, "alice", true, true, proto1, "ok:alice"},
           {"an eligible user", 1, "bob", true, true, s, "ok:bob:pick"},
           {"offline: cannot pick", 1, "bob", true, false, s, unsupported},
           {"an implausible name", 1, "-x", true, true, s, badUser},
           {"root", 1, "root", true, true, s, badUser},
           {"not eligible", 1, "mallory", true, true, s,
            "devterm_user_not_eligible: 所选用户不在这台设备的可选列表里,请刷新后重选"},
           {"a live window keeps its user", 3, "bob", true, true, s, "ok:carol"},
           {"a live window with an odd user", 4, "", true, true, s, "ok:"},
       }) {
    EXPECT_EQ(outcome(resolveOpenUser("o", c.slot, c.requested, c.found, c.online, ownerOn("linux", c.status))), c.want)
        << c.name;
  }
  // Only the eligible list counts, not the 32 options.
  auto many = ready();
  many.EffectiveOwnerUser = "zed";
  many.EligibleUsers.clear();
  // With "zed" as the default, the options are zed and user0 to user30. user31 is therefore
  // eligible but not offered, and asking for it must still succeed.
  for (int i = 0; i < 32; ++i) many.EligibleUsers.push_back("user" + std::to_string(i));
  EXPECT_EQ(outcome(resolveOpenUser("o", 1, "user31", true, true, ownerOn("linux", many))), "ok:user31:pick");
}

TEST(DevTermUsers, TheUserOfAGuestsWindow) {
  auto s = ready();
  std::vector<DevTermSession> five;
  // Slots 1 to 5 all belong to "g" on share s1, which is as many shared windows as the device
  // takes.
  for (int i = 1; i <= 5; ++i) five.push_back(guestWindow("g", i));
  auto full = s;
  full.Sessions = five;
  // This helper would let an owner pick a user, but it is too old for a guest's window.
  auto proto2 = s;
  proto2.HelperProto = 2;
  // With a cut list, a name that is absent may still exist on the device, so its absence must not
  // refuse the guest.
  auto truncated = s;
  truncated.EligibleTruncated = true;
  const std::string unready = "devterm_user_pick_unsupported: 主人的设备暂不可用,请联系主人";
  struct Case {
    std::string name;
    std::string viewer;
    std::int64_t slot;
    std::string requested;
    bool found, online;
    devTermOpenContext oc;
    std::string want;
  };
  // The decision still says allowed; only the share id is gone. A guest without a share must be
  // refused all the same.
  auto noShare = guestOn(s);
  noShare.Decision.ShareID.clear();
  // A guest may not name a user at all, not even the bound "bob". The missing user "dave" is
  // refused only when the report is both complete and from an online device. The full device
  // refuses "h", who would add a window, but lets "g" back into slot 3, which adds none.
  for (const auto& c : std::vector<Case>{
           {"the grant's user", "g", 1, "", true, true, guestOn(s), "ok:bob"},
           {"a guest asks for a user", "g", 1, "bob", true, true, guestOn(s),
            "devterm_bad_user: 用户名不合法(POSIX 名、不以 - 开头、非纯数字、不是 root)"},
           {"no share", "g", 1, "", true, true, noShare, "devterm_denied: 无权打开这台设备的设备终端"},
           {"a system account", "g", 1, "", true, true, guestOn(s, "nobody"), "devterm_denied: 无权打开这台设备的设备终端"},
           {"never reported", "g", 1, "", false, true, guestOn({}), unready},
           {"helper protocol 2", "g", 1, "", true, true, guestOn(proto2), unready},
           {"the user is missing", "g", 1, "", true, true, guestOn(s, "dave"),
            "devterm_user_unavailable: 主人设定的用户 dave 在设备上暂不可用,请联系主人"},
           {"missing, but the list is cut", "g", 1, "", true, true, guestOn(truncated, "dave"), "ok:dave"},
           {"missing, but offline", "g", 1, "", true, false, guestOn(s, "dave"), "ok:dave"},
           {"a sixth window", "h", 1, "", true, true, guestOn(full), "duplicate: 设备上的共享窗口已满,请稍后再试"},
           {"re-opening one's own", "g", 3, "", true, true, guestOn(full), "ok:bob"},
       }) {
    EXPECT_EQ(outcome(resolveOpenUser(c.viewer, c.slot, c.requested, c.found, c.online, c.oc)), c.want) << c.name;
  }
  // Callers can recognise this error in two ways, by its code and by comparing with
  // ErrDevTermOwnerUserUnavailable, so both have to keep working.
  EXPECT_EQ(CodeOf(devTermSharedUserUnavailable("x")), "devterm_user_unavailable");
  EXPECT_TRUE(coordsvc::Is(devTermSharedUserUnavailable("x"), ErrDevTermOwnerUserUnavailable));
}

TEST(DevTermUsers, SlotUserAndAuditTarget) {
  auto s = ready();
  // Both windows have viewer "g" and slot 2 and differ only in role and share. A lookup by viewer
  // and slot alone would mix up bob and eve.
  s.Sessions = {guestWindow("g", 2), DevTermSession{.Viewer = "g", .Role = "owner", .Slot = 2, .User = "eve"}};
  EXPECT_EQ(devTermSlotUser(s, "g", "grantee", "s1", 2), "bob");
  EXPECT_EQ(devTermSlotUser(s, "g", "owner", "", 2), "eve");
  // No matching window gives an empty optional, not an empty name, so callers can tell "no such
  // window" from a window whose user is unknown.
  EXPECT_FALSE(devTermSlotUser(s, "g", "grantee", "s2", 2).has_value());
  EXPECT_FALSE(devTermSlotUser(s, "g", "grantee", "s1", 1).has_value());

  struct Case {
    std::int64_t slot;
    std::string resolved;
    bool picked, wasResolved;
    std::string requested, want;
  };
  // Once the user was resolved, the resolved name and the picked flag decide the line. Before
  // that, the request does: "bob" gives "bob:pick", and "-x" gives "-:pick", because an
  // implausible name is not written to the log although the attempt to pick is.
  for (const auto& c : std::vector<Case>{{2, "alice", true, true, "alice", "dev1:2:alice:pick"},
                                         {1, "", false, true, "", "dev1:1:-"},
                                         {1, "", false, false, "-x", "dev1:1:-:pick"},
                                         {4, "", false, false, "bob", "dev1:4:bob:pick"},
                                         {5, "", false, false, "", "dev1:5:-"}}) {
    EXPECT_EQ(devTermWindowAuditTarget("dev1", c.slot, c.resolved, c.picked, c.wasResolved, c.requested), c.want);
  }
}

}  // namespace
}  // namespace coordsvc
