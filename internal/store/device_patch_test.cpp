/*
 * Checks the partial device update at two levels: first the assignments and values that a patch
 * turns into, without a database, then the effect of UpdateDevice on stored rows. The stored-row
 * tests create devices through the fixture, patch them and read single columns back as raw text,
 * which shows differences such as NULL against an empty string. They also pin down what must not
 * change: revoked rows, other devices, and the whole row when one value collides.
 */
#include <gtest/gtest.h>

#include "internal/store/devices.h"
#include "internal/store/devices_testutil.h"

namespace store {
namespace {

using testing::Script;
using Strings = std::vector<std::string>;

using DevicePatches = testing::DeviceFixture;

// VirtualIP is set first here but comes out next to last, since the order is fixed by
// devicePatchSets and not by the caller.
TEST(DevicePatchSets, FixedAssignmentsInFieldOrder) {
  DevicePatch p;
  p.VirtualIP = "10.168.0.9";
  p.Note = "";
  p.PublicKey = "pk";
  p.Tags = Strings{};
  p.ExitNodeCandidate = false;
  p.SplitDNSRules = std::vector<protocol::SplitDNSRule>{{"corp", "10.0.0.53"}};
  // The first entry has no adapter and no kind; both keys are then missing from the JSON expected
  // below.
  p.LocalEndpointsInfo = std::vector<protocol::LocalEndpointInfo>{{"1.2.3.4:5", "", ""}, {"5.6.7.8:9", "eth0", "lan"}};
  p.SetVirtualIPv6 = true;
  auto s = devicePatchSets(p);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->Assignments, (std::vector<std::string_view>{"public_key = ?", "is_exit_node_candidate = ?", "tags = ?",
                                                           "note = ?", "split_dns_rules = ?",
                                                           "local_endpoints_info = ?", "virtual_ip = ?",
                                                           "virtual_ipv6 = ?"}));
  // The values are checked by position and line up with the assignments above: 0 is the public
  // key, 3 the empty note, 7 the IPv6 address.
  ASSERT_EQ(s->Values.size(), 8u);
  EXPECT_EQ(s->Values[0].s, "pk");
  EXPECT_EQ(s->Values[1].kind, Value::Kind::Int);
  EXPECT_EQ(s->Values[1].i, 0);
  EXPECT_EQ(s->Values[2].s, "[]");
  EXPECT_EQ(s->Values[3].kind, Value::Kind::Text);
  EXPECT_EQ(s->Values[4].s, R"([{"domainSuffix":"corp","dnsServerIP":"10.0.0.53"}])");
  EXPECT_EQ(s->Values[5].s, R"([{"addr":"1.2.3.4:5"},{"addr":"5.6.7.8:9","adapter":"eth0","kind":"lan"}])");
  // The flag is set without an address, which must become a NULL value and not an empty text.
  EXPECT_EQ(s->Values[7].kind, Value::Kind::Null);

  auto none = devicePatchSets(DevicePatch{.VirtualIPv6 = "fd00::1"});  // without SetVirtualIPv6
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Assignments.empty());
}

TEST_F(DevicePatches, EdgeCases) {
  create(device("d1", "10.168.0.1"));
  create(device("gone", "10.168.0.2"));
  // The IPv6 address gives the last check of this test something to compare: no patch aimed at the
  // revoked row may change it.
  Script(*s_, "UPDATE devices SET revoked_at = '2026-05-19T09:00:00Z', virtual_ipv6 = 'fd00::2' WHERE id = 'gone'");

  // An empty patch succeeds without looking, even for an unknown id.
  EXPECT_TRUE(s_->UpdateDevice(ctx_, "nope", DevicePatch{}).has_value());
  // An address without its flag adds no assignment, so this counts as an empty patch and succeeds
  // even on a revoked row.
  EXPECT_TRUE(s_->UpdateDevice(ctx_, "gone", DevicePatch{.VirtualIPv6 = "fd00::9"}).has_value());

  struct Case {
    std::string name, id;
    DevicePatch patch;
    std::optional<base::Error> want;  // sentinel, or success
  };
  for (const auto& c : std::vector<Case>{
           {"note on a revoked device", "gone", DevicePatch{.Note = ""}, ErrNotFound},
           {"unknown device", "nope", DevicePatch{.Version = "1"}, ErrNotFound},
           {"key of a revoked device", "d1", DevicePatch{.PublicKey = "pk-gone"}, ErrDuplicate},
           {"address of a revoked device", "d1", DevicePatch{.VirtualIP = "10.168.0.2"}, ErrDuplicate},
           {"same values again", "d1", DevicePatch{.PublicKey = "pk-d1"}, std::nullopt},
       }) {
    auto r = s_->UpdateDevice(ctx_, c.id, c.patch);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().SameAs(*c.want)) << c.name << ": " << r.error().Text();
    }
  }
  EXPECT_EQ(column("gone", "virtual_ipv6"), "fd00::2");
}

// The device starts with a tag and an IPv6 address, so that the empty list and the NULL written by
// the patch are real changes.
TEST_F(DevicePatches, ColumnsReadBack) {
  auto d = device("d1", "10.168.0.1");
  d.Tags = {"x"};
  d.VirtualIPv6 = "fd00::1";
  create(d);

  DevicePatch p;
  p.Tags = Strings{};
  p.Note = "rack 4";
  p.ExitNodeCandidate = true;
  p.KeyExpiryDisabled = true;
  p.AdvertisedRoutes = Strings{"10.1.0.0/16"};
  p.ApprovedRoutes = Strings{"10.1.0.0/16"};
  p.AdvertiseEnabled = true;
  p.PublicEndpoint = "8.8.8.8:51820";
  p.SplitDNSRules = std::vector<protocol::SplitDNSRule>{{"corp.local", "10.0.0.53"}};
  p.LocalEndpointsInfo = std::vector<protocol::LocalEndpointInfo>{{"192.168.1.5:41641", "", ""}};
  p.Version = "2.0.0";
  p.LastEndpoint = "";
  p.SetVirtualIPv6 = true;  // VirtualIPv6 absent: NULL
  ASSERT_TRUE(s_->UpdateDevice(ctx_, "d1", p).has_value());

  // The raw columns come first, since the parsed device would not tell "[]" from another form of
  // an empty list.
  EXPECT_EQ(column("d1", "tags"), "[]");
  EXPECT_EQ(column("d1", "virtual_ipv6"), "<NULL>");
  EXPECT_EQ(column("d1", "last_endpoint"), "");
  EXPECT_EQ(column("d1", "local_endpoints_info"), R"([{"addr":"192.168.1.5:41641"}])");
  EXPECT_EQ(column("d1", "split_dns_rules"), R"([{"domainSuffix":"corp.local","dnsServerIP":"10.0.0.53"}])");
  auto got = s_->GetDevice(ctx_, "d1");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(got->Tags.empty());
  EXPECT_FALSE(got->VirtualIPv6.has_value());
  // An empty endpoint is a stored value: it reads back as an optional that holds "" and not as an
  // absent one.
  EXPECT_EQ(got->Endpoint, std::optional<std::string>(""));
  EXPECT_EQ(got->Note, "rack 4");
  EXPECT_TRUE(got->IsExitNodeCandidate);
  EXPECT_TRUE(got->KeyExpiryDisabled);
  EXPECT_TRUE(got->AdvertiseEnabled);
  EXPECT_EQ(got->AdvertisedRoutes, Strings{"10.1.0.0/16"});
  EXPECT_EQ(got->ApprovedRoutes, Strings{"10.1.0.0/16"});
  EXPECT_EQ(got->PublicEndpoint, "8.8.8.8:51820");
  EXPECT_EQ(got->Version, "2.0.0");
  EXPECT_EQ(got->SplitDNSRules.size(), 1u);

  // SetVirtualIPv6 with a value writes it; without the flag nothing moves.
  ASSERT_TRUE(s_->UpdateDevice(ctx_, "d1", DevicePatch{.SetVirtualIPv6 = true, .VirtualIPv6 = "fd00::7"}).has_value());
  EXPECT_EQ(column("d1", "virtual_ipv6"), "fd00::7");
  // The note makes this patch non-empty, so a statement does run, and the address without its flag
  // must still be left out of it.
  ASSERT_TRUE(s_->UpdateDevice(ctx_, "d1", DevicePatch{.Note = "n", .VirtualIPv6 = "fd00::8"}).has_value());
  EXPECT_EQ(column("d1", "virtual_ipv6"), "fd00::7");
}

// All the values go into one UPDATE, which SQLite applies completely or not at all: the key
// already held by d2 also keeps the note, version and tags from being written.
TEST_F(DevicePatches, ACollisionWritesNothing) {
  create(device("d1", "10.168.0.1"));
  create(device("d2", "10.168.0.2"));
  DevicePatch p;
  p.Note = "changed";
  p.Version = "9";
  p.Tags = Strings{"t"};
  p.PublicKey = "pk-d2";
  auto r = s_->UpdateDevice(ctx_, "d1", p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(ErrDuplicate));
  EXPECT_EQ(column("d1", "note"), "");
  EXPECT_EQ(column("d1", "version"), "");
  EXPECT_EQ(column("d1", "tags"), "[]");
  EXPECT_EQ(column("d1", "public_key"), "pk-d1");
}

TEST_F(DevicePatches, UserTextNeverReachesTheStatement) {
  create(device("d1", "10.168.0.1"));
  create(device("d2", "10.168.0.2"));
  // Were this text pasted into the statement, its quote would close the value, the rest would set
  // every note to 'owned', and the dashes would cut off the id condition. Bound as a parameter it
  // is stored as it stands, and d2's note stays empty.
  const std::string hostile = "x', note = 'owned' WHERE 1 --";
  DevicePatch p;
  p.Note = hostile;
  p.Version = "\"); DROP TABLE devices; --";
  ASSERT_TRUE(s_->UpdateDevice(ctx_, "d1", p).has_value());
  EXPECT_EQ(column("d1", "note"), hostile);
  EXPECT_EQ(column("d2", "note"), "");
  // The id is bound as well, so the whole string is compared with the column and matches no row.
  auto id = s_->UpdateDevice(ctx_, "d2' OR '1'='1", DevicePatch{.Note = "y"});
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().SameAs(ErrNotFound));
}

// Endpoint reports tolerate a missing or revoked device, but they must neither write to it nor
// hide other failures.
TEST_F(DevicePatches, EndpointReports) {
  create(device("d1", "10.168.0.1"));
  create(device("gone", "10.168.0.2"));
  Script(*s_, "UPDATE devices SET revoked_at = '2026-05-19T09:00:00Z' WHERE id = 'gone'");

  for (const std::string id : {"nope", "gone"}) {
    EXPECT_TRUE(s_->UpdateDeviceEndpoint(ctx_, id, "1.2.3.4:5").has_value()) << id;
    EXPECT_TRUE(s_->UpdateDeviceLocalEndpoints(ctx_, id, {"a"}, {}).has_value()) << id;
  }
  // The accepted report left the revoked row as it was created: no endpoint at all, and an empty
  // list rather than ["a"].
  EXPECT_EQ(column("gone", "last_endpoint"), "<NULL>");
  EXPECT_EQ(column("gone", "local_endpoints"), "[]");

  ASSERT_TRUE(s_->UpdateDeviceEndpoint(ctx_, "d1", "8.8.8.8:41641").has_value());
  EXPECT_EQ(column("d1", "last_endpoint"), "8.8.8.8:41641");
  ASSERT_TRUE(s_->UpdateDeviceEndpoint(ctx_, "d1", "").has_value());
  EXPECT_EQ(column("d1", "last_endpoint"), "");

  ASSERT_TRUE(s_->UpdateDeviceLocalEndpoints(ctx_, "d1", {"192.168.1.5:41641"}, {{"192.168.1.5:41641", "eth0", ""}})
                  .has_value());
  EXPECT_EQ(column("d1", "local_endpoints"), R"(["192.168.1.5:41641"])");
  EXPECT_EQ(column("d1", "local_endpoints_info"), R"([{"addr":"192.168.1.5:41641","adapter":"eth0"}])");
  // Empty lists are present fields, so they overwrite the earlier report with "[]" instead of
  // leaving it in place.
  ASSERT_TRUE(s_->UpdateDeviceLocalEndpoints(ctx_, "d1", {}, {}).has_value());
  EXPECT_EQ(column("d1", "local_endpoints"), "[]");
  EXPECT_EQ(column("d1", "local_endpoints_info"), "[]");

  // A failure other than a missing row comes through.
  Script(*s_, "CREATE TRIGGER no_endpoints BEFORE UPDATE OF last_endpoint ON devices BEGIN "
              "SELECT RAISE(ABORT, 'endpoint writes refused'); END");
  auto r = s_->UpdateDeviceEndpoint(ctx_, "d1", "1.1.1.1:1");
  ASSERT_FALSE(r.has_value());
  // Only ErrNotFound is turned into success; the trigger's message arrives with the prefix that
  // UpdateDevice puts before it.
  EXPECT_EQ(r.error().Text(), "sqlite: update device: endpoint writes refused");
}

}  // namespace
}  // namespace store
