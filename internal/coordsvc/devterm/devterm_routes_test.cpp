// Slot relay routing: the relay a window is on, the relay a new open goes
// through, and how the page offers a slot's relay.
#include "internal/coordsvc/devterm/devterm_routes.h"

#include <gtest/gtest.h>

#include "internal/coordsvc/devterm/devterm_ids.h"

namespace coordsvc {
namespace {

using protocol::DevTermSession;
using protocol::DevTermStatus;

// Share is left empty, so lookups must pass an empty share id to find these windows.
DevTermSession ownerWindow(std::int64_t slot, std::string sid, std::int64_t attached, std::vector<std::string> relays) {
  return DevTermSession{.Viewer = "o", .Role = "owner", .Slot = slot, .SID = std::move(sid), .Attached = attached,
                        .Relays = std::move(relays)};
}

// Uses the same viewer as ownerWindow, so slot and session id decide whether a row matches.
store::DevTermSlotRelay recorded(std::int64_t slot, std::string sid, std::string relay) {
  return store::DevTermSlotRelay{.DeviceID = "d", .ViewerAccountID = "o", .Slot = slot, .SID = std::move(sid),
                                 .RelayID = std::move(relay)};
}

// Tests both sides of the length limits: 32 characters pass for a relay id and 33 fail, 64 pass
// for a session id and 65 fail. Session ids also take capitals and underscores, which relay ids
// refuse.
TEST(DevTermRoutes, IdentifierForms) {
  for (const char* id : {"r1", "0", "a-b", "abcdefghijklmnopqrstuvwxyz012345"}) EXPECT_TRUE(validDevTermRelayID(id)) << id;
  for (const char* id : {"", "-r", "R1", "r_1", "abcdefghijklmnopqrstuvwxyz0123456", "r 1"}) {
    EXPECT_FALSE(validDevTermRelayID(id)) << id;
  }
  EXPECT_TRUE(validDevTermSessionID("A.b_c-9"));
  EXPECT_TRUE(validDevTermSessionID(std::string(64, 'x')));
  for (const std::string& id : {std::string(), std::string(65, 'x'), std::string("a:b"), std::string("a b")}) {
    EXPECT_FALSE(validDevTermSessionID(id)) << id;
  }
}

TEST(DevTermRoutes, TheRelayOfAWindowAndItsRoute) {
  DevTermStatus s;
  // Each slot stands for one way of finding the relay: attached with a valid id, attached with an
  // invalid one, detached with a matching record, detached under a new session id, and detached
  // without an id.
  s.Sessions = {ownerWindow(1, "w1", 1, {"r2", "r1"}), ownerWindow(2, "w2", 1, {"R2"}), ownerWindow(3, "w3", 0, {}),
                ownerWindow(4, "w4new", 0, {}), ownerWindow(5, "", 0, {})};
  // The "BAD" row comes before the "r3" row to show that an invalid record is passed over instead
  // of ending the search. The row for slot 5 has an empty session id, so only the check for an
  // empty id keeps it from matching.
  const std::vector<store::DevTermSlotRelay> rows{recorded(3, "w3", "BAD"), recorded(3, "w3", "r3"),
                                                  recorded(4, "w4old", "r2"), recorded(5, "", "r1")};
  // Leaves out "r3", so slot 3 has a known window relay that cannot be used for opening.
  const DevTermRelaySet active{"r1", "r2"};
  struct Case {
    std::int64_t slot;
    DevTermWindowRelay want;
    // The relay expected for a new open when "r1" is the viewer's choice.
    std::string open;
  };
  for (const auto& c : std::vector<Case>{
           {1, {"r2", "live"}, "r2"},  // the first relay; it is active
           {2, {}, "r1"},              // an invalid relay id: the chosen relay
           {3, {"r3", "last"}, "r1"},  // recorded on a relay no longer active
           {4, {}, "r1"},              // recreated since it was recorded
           {5, {}, "r1"},              // no session id
       }) {
    // Runs each slot through the window lookup alone and then through the whole route, so a
    // mismatch shows which of the two is off.
    EXPECT_EQ(devTermSlotRelayAs(rows, "o", "owner", "", s, c.slot), c.want) << c.slot;
    EXPECT_EQ(devTermSlotRoute(true, rows, "o", "owner", c.slot, s, "", "r1", active),
              (DevTermSlotRouteResult{c.want, c.open}))
        << c.slot;
  }
  // Without a status, or for another role or share, the window is unknown.
  EXPECT_EQ(devTermSlotRoute(false, rows, "o", "owner", 1, s, "", "r1", active), (DevTermSlotRouteResult{{}, "r1"}));
  // The same slot 1 is attached and would give "r2", but a different role or share finds no
  // session.
  EXPECT_EQ(devTermSlotRelayAs(rows, "o", "grantee", "", s, 1), DevTermWindowRelay{});
  EXPECT_EQ(devTermSlotRelayAs(rows, "o", "owner", "s1", s, 1), DevTermWindowRelay{});
  // With neither an active window relay nor a choice the result is empty, which callers must
  // accept as no relay.
  EXPECT_EQ(devTermSlotOpenRelay("r9", "", active), "");
  EXPECT_EQ(devTermViewerSession(s, "o", "owner", "", 4)->SID, "w4new");
  EXPECT_EQ(devTermViewerSession(s, "o", "owner", "", 6), nullptr);
}

// Checks the kind of cell, the trouble and the options together, since one state of the slot and
// its row decides all three.
TEST(DevTermRoutes, TheRelayCellOfASlot) {
  const std::vector<DevTermPageRelay> offlineAndOnline{{"r1", false}, {"r2", true}};
  const std::vector<DevTermPageRelay> twoOnline{{"r1", true}, {"r2", true}};
  const std::vector<DevTermPageRelay> oneOnline{{"r1", true}};
  // Sets just the fields devTermRelayCellOf reads; the cell, trouble and options fields of the
  // slot stay at their defaults.
  auto slot = [](std::string state, std::string relay, std::string open, bool ending = false) {
    return DevTermSlotRelayFields{.State = std::move(state), .Ending = ending, .RelayID = std::move(relay),
                                  .OpenRelayID = std::move(open)};
  };
  // The values after the id are First, Online and Selectable in that order. This one is offline
  // yet selectable because it is the open relay.
  const DevTermSlotRelayOption firstOffline{"r1", true, false, true};
  const DevTermSlotRelayOption firstOnline{"r1", true, true, true};
  const DevTermSlotRelayOption r1{"r1", false, true, true};
  const DevTermSlotRelayOption r2{"r2", false, true, true};
  struct Case {
    std::string name;
    std::vector<DevTermPageRelay> relays;
    bool openable, noHelper;
    DevTermSlotRelayFields slot;
    DevTermRelayCell want;
  };
  // In the disabled-relay case "r9" is missing from the page, so the trouble is "inactive"; the
  // open relay "r2" moves ahead of "r1", and the detached state makes it a picker. The row that
  // cannot be opened still reports "offline", but has no options.
  for (const auto& c : std::vector<Case>{
           {"in use through an offline relay", offlineAndOnline, true, false, slot("in_use", "r1", "r1"),
            {"picker", "offline", {firstOffline, r2}}},
           {"the only relay is the open one", oneOnline, true, false, slot("in_use", "r1", "r1"), {"fixed", "", {}}},
           {"in use on the first of two online", twoOnline, true, false, slot("in_use", "r1", "r1"),
            {"switch", "", {firstOnline, r2}}},
           {"detached on the first of two online", twoOnline, true, false, slot("detached", "r1", "r1"),
            {"picker", "", {firstOnline, r2}}},
           {"empty, nothing chosen", twoOnline, true, false, slot("empty", "", ""), {"picker", "", {r1, r2}}},
           {"recorded on a disabled relay", twoOnline, true, false, slot("detached", "r9", "r2"),
            {"picker", "inactive", {{"r2", true, true, true}, r1}}},
           {"row not openable", offlineAndOnline, false, false, slot("in_use", "r1", "r1"), {"fixed", "offline", {}}},
           {"row without helper", twoOnline, true, true, slot("empty", "", ""), {"fixed", "", {}}},
           {"ending", twoOnline, true, false, slot("in_use", "r1", "r1", true), {"fixed", "", {}}},
           {"an empty slot's relay is no trouble; offline relays come last", offlineAndOnline, true, false,
            slot("empty", "r1", ""), {"picker", "", {r2, {"r1", false, false, false}}}},
       }) {
    // The comparison covers the options in order, so a wrong sequence fails as well as a wrong
    // entry.
    EXPECT_EQ(devTermRelayCellOf(c.relays, c.openable, c.noHelper, c.slot), c.want) << c.name;
  }
  // An open relay that is not among the page's relays is not added to the options.
  EXPECT_TRUE(devTermRelayOptionsOf({}, "r1").empty());
}

}  // namespace
}  // namespace coordsvc
