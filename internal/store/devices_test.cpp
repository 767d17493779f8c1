/*
 * Runs the device registry's reads, creation and management-hub flag against a real SQL database
 * and checks both the returned records and the stored column text. A typical test creates rows
 * through the fixture, rewrites columns with raw SQL to reach states that creation does not
 * produce (revoked, detached, unreadable or oddly formatted values), then reads them back through
 * the store. The rewrite has to follow the creation, because an UPDATE of a missing row matches
 * nothing and raises no error. Tests reuse ids such as d1, so each relies on starting without
 * another test's rows.
 */
#include "internal/store/devices.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/store/devices_testutil.h"

namespace store {
namespace {

using testing::DeviceFixture;
using testing::Script;
using testing::Sql;
using Strings = std::vector<std::string>;

using Devices = DeviceFixture;

// Sets fields both inside and outside the enrolment columns before the insert, so the read-back
// shows which ones creation stores and which it replaces with column defaults.
TEST_F(Devices, CreatedDeviceReadsBackWithDefaults) {
  auto d = device("d1", "10.168.0.1");
  // The nanoseconds are there to be lost: creation stores whole seconds, so 08:30:00.987654321 is
  // kept as the text 2026-05-19T08:30:00Z and reads back as 1'779'179'400 exactly.
  d.CreatedAt = base::Time::Unix(1'779'179'400, 987'654'321);  // 2026-05-19T08:30:00.987654321Z
  d.VirtualIPv6 = "fd00::1";
  d.Version = "1.4.0";
  d.IsExitNodeCandidate = true;
  d.AdvertiseEnabled = true;
  d.ApprovedRoutes = {"192.168.1.0/24"};
  // Fields outside the enrolment columns are ignored.
  d.Note = "ignored";
  d.LastSeenAt = base::Time::Unix(1);
  d.Endpoint = "1.2.3.4:5";
  d.AppliedVIP = "10.168.9.9";
  create(d);

  auto got = s_->GetDevice(ctx_, "d1");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Hostname, "host-d1");
  EXPECT_EQ(got->PublicKey, "pk-d1");
  EXPECT_EQ(got->AppliedVIP, "10.168.0.1");
  EXPECT_EQ(got->CreatedAt, base::Time::Unix(1'779'179'400));
  EXPECT_EQ(column("d1", "created_at"), "2026-05-19T08:30:00Z");
  EXPECT_FALSE(got->LastSeenAt.has_value());
  EXPECT_FALSE(got->Endpoint.has_value());
  EXPECT_EQ(got->VirtualIPv6, std::optional<std::string>("fd00::1"));
  EXPECT_EQ(got->Note, "");
  EXPECT_TRUE(got->Tags.empty());
  EXPECT_TRUE(got->AdvertisedRoutes.empty());
  EXPECT_TRUE(got->LocalEndpoints.empty());
  EXPECT_EQ(got->ApprovedRoutes, Strings{"192.168.1.0/24"});
  EXPECT_TRUE(got->IsExitNodeCandidate);
  EXPECT_TRUE(got->AdvertiseEnabled);
  EXPECT_EQ(got->Version, "1.4.0");
  // Lists that were not given are stored as an empty JSON array, not as NULL. The record alone
  // could not show this, since an empty list column also reads as an empty list.
  EXPECT_EQ(column("d1", "tags"), "[]");
  EXPECT_EQ(column("d1", "local_endpoints"), "[]");
  EXPECT_EQ(column("d1", "is_management_server"), "0");
  EXPECT_EQ(column("d1", "machine_key"), "<NULL>");

  // An absent IPv6 address must be stored as NULL rather than as empty text; column() shows NULL
  // as <NULL>, which keeps the two apart.
  auto noV6 = device("d2", "10.168.0.2");
  create(noV6);
  EXPECT_EQ(column("d2", "virtual_ipv6"), "<NULL>");
}

// Fills the columns that creation leaves at their defaults with distinct values, so that a column
// read at the wrong position shows up as a wrong field. A change to the select list and to
// scanDevice's order must be made together to keep this passing.
TEST_F(Devices, EveryColumnMapsOntoTheRecord) {
  create(device("d1", "10.168.0.1"));
  Script(*s_, R"(UPDATE devices SET
      last_seen_at = '2026-05-19T08:31:00Z', last_endpoint = '8.8.8.8:41641', note = 'rack 4',
      home_region_id = 'fra', failover_capable = 1, dns_forwarder_active = 7,
      local_endpoints_info = '[{"addr":"192.168.1.5:41641","adapter":"eth0","kind":"lan"},{"addr":"10.0.0.2:1"}]',
      online_since_at = '2026-05-19T08:00:00.5Z', split_dns_rules = '[{"domainSuffix":"corp","dnsServerIP":"10.0.0.53"}]',
      public_endpoint = '8.8.4.4:51820', derp_dial_actual = '{"fra":"1.2.3.4:443","ams":"5.6.7.8:443"}',
      detached_at = '2026-05-20T12:00:00+02:00', agent_session_id = 'sess-1', applied_vip = NULL,
      tags = '["a","b"]', advertised_routes = '["10.1.0.0/16"]', key_expiry_disabled = 1
      WHERE id = 'd1')");
  auto d = s_->GetDevice(ctx_, "d1");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  // One minute after the creation time used above: 1'779'179'400 + 60 = 1'779'179'460.
  EXPECT_EQ(d->LastSeenAt, std::optional(base::Time::Unix(1'779'179'460)));
  EXPECT_EQ(d->Endpoint, std::optional<std::string>("8.8.8.8:41641"));
  EXPECT_EQ(d->Note, "rack 4");
  EXPECT_EQ(d->HomeRegionID, "fra");
  EXPECT_TRUE(d->FailoverCapable);
  // The column holds 7, so the flag has to be read as "not zero" and not as "equal to 1".
  EXPECT_TRUE(d->DNSForwarderActive);
  ASSERT_EQ(d->LocalEndpointsInfo.size(), 2u);
  EXPECT_EQ(d->LocalEndpointsInfo[0].Adapter, "eth0");
  EXPECT_EQ(d->LocalEndpointsInfo[0].Kind, "lan");
  // The second entry carries an address alone; leaving out adapter and kind must not make the list
  // undecodable.
  EXPECT_EQ(d->LocalEndpointsInfo[1].Addr, "10.0.0.2:1");
  // Reading keeps fractions: .5 becomes 500'000'000 nanoseconds. The whole seconds seen on
  // created_at come from how creation writes the value, not from the parser.
  EXPECT_EQ(d->OnlineSinceAt, std::optional(base::Time::Unix(1'779'177'600, 500'000'000)));
  ASSERT_EQ(d->SplitDNSRules.size(), 1u);
  EXPECT_EQ(d->SplitDNSRules[0].DNSServerIP, "10.0.0.53");
  EXPECT_EQ(d->PublicEndpoint, "8.8.4.4:51820");
  // The map compares by key, so the stored order, fra before ams, has no effect.
  EXPECT_EQ(d->DerpDialActual, (std::map<std::string, std::string>{{"ams", "5.6.7.8:443"}, {"fra", "1.2.3.4:443"}}));
  // The offset is applied on reading: 12:00 at +02:00 is 10:00 UTC on 20 May, which is
  // 1'779'271'200.
  EXPECT_EQ(d->DetachedAt, std::optional(base::Time::Unix(1'779'271'200)));
  EXPECT_EQ(d->AgentSessionID, "sess-1");
  // applied_vip was set to NULL above. It reads as empty text and does not fall back to the
  // virtual IP.
  EXPECT_EQ(d->AppliedVIP, "");
  EXPECT_EQ(d->Tags, (Strings{"a", "b"}));
  EXPECT_EQ(d->AdvertisedRoutes, Strings{"10.1.0.0/16"});
  EXPECT_TRUE(d->KeyExpiryDisabled);
  // The flag is not among the selected columns, so a device read leaves it false whatever the row
  // holds.
  EXPECT_FALSE(d->IsManagementServer);
  EXPECT_FALSE(d->StaticEndpoint);
}

// Draws the line between the two kinds of damage: a list or map that does not decode costs just
// its own field, while a time that does not parse fails the read with an error naming the column.
TEST_F(Devices, UnreadableColumns) {
  create(device("d1", "10.168.0.1"));
  create(device("d2", "10.168.0.2"));
  // Lists that do not decode read as empty, without error.
  Script(*s_,
         "UPDATE devices SET tags = 'not json', local_endpoints_info = '{\"addr\":1}', "
         "split_dns_rules = '[1,2]', derp_dial_actual = '{\"fra\":3}', approved_routes = '' WHERE id = 'd1'");
  auto d1 = s_->GetDevice(ctx_, "d1");
  ASSERT_TRUE(d1.has_value()) << d1.error().Text();
  // The damaged texts differ in kind: tags is not JSON, local_endpoints_info is an object where a
  // list belongs, split_dns_rules holds numbers in place of objects, the map has a number as a
  // value, and approved_routes is empty text.
  EXPECT_TRUE(d1->Tags.empty());
  EXPECT_TRUE(d1->LocalEndpointsInfo.empty());
  EXPECT_TRUE(d1->SplitDNSRules.empty());
  EXPECT_TRUE(d1->DerpDialActual.empty());
  EXPECT_TRUE(d1->ApprovedRoutes.empty());

  // Times do not: each unreadable one names its column.
  struct Case {
    std::string col, value, prefix;
  };
  // Empty text in created_at is an error too, not a zero time. The other three columns may be
  // NULL, which the reset below relies on, but text they do hold must parse.
  for (const auto& c : std::vector<Case>{{"created_at", "yesterday", "parse created_at: "},
                                         {"created_at", "", "parse created_at: "},
                                         {"last_seen_at", "soon", "parse last_seen_at: "},
                                         {"online_since_at", "x", "parse online_since_at: "},
                                         {"detached_at", "x", "parse detached_at: "}}) {
    SCOPED_TRACE(c.col + "=" + c.value);
    // Puts all four times back to readable values before the next one is broken. Otherwise the bad
    // value of an earlier case would stay in the row and its error could hide the one expected
    // now.
    Script(*s_, "UPDATE devices SET created_at = '2026-05-19T08:30:00Z', last_seen_at = NULL, "
                "online_since_at = NULL, detached_at = NULL WHERE id = 'd2'");
    Script(*s_, "UPDATE devices SET " + c.col + " = '" + c.value + "' WHERE id = 'd2'");
    // d1 keeps readable times throughout, so an error from the listing below can come from d2
    // alone.
    auto one = s_->GetDevice(ctx_, "d2");
    ASSERT_FALSE(one.has_value());
    EXPECT_TRUE(one.error().Text().starts_with(c.prefix)) << one.error().Text();
    // A listing ends with that row's error.
    auto all = s_->ListAllDevices(ctx_);
    ASSERT_FALSE(all.has_value());
    EXPECT_TRUE(all.error().Text().starts_with(c.prefix)) << all.error().Text();
  }
}

// Holds the single read and the account listing to the same decoding rules, so that one path
// cannot accept or reject a list text differently from the other.
TEST_F(Devices, ListColumnsReadAlikeInEveryRead) {
  // Each text of a list column, and what it reads as, through a single
  // read and through a listing.
  struct Case {
    std::string stored;
    Strings want;
  };
  const std::vector<Case> cases = {
      {R"(["a","b"])", {"a", "b"}},
      {" [ \"a\" ,\n\"b\" ] ", {"a", "b"}},
      {R"([""])", {""}},
      {R"(["a\"b", "c\\d"])", {"a\"b", "c\\d"}},
      {R"(["\u00e9t\u00e9"])", {"\xc3\xa9t\xc3\xa9"}},
      {"[\"\xc3\xa9\"]", {"\xc3\xa9"}},
      {"[\"a\xff\"]", {}},  // invalid UTF-8 does not decode
      {R"(["a",])", {}},
      {R"(["a"] x)", {}},
      {R"(["a", 1])", {}},
      {R"(["a", null])", {"a", ""}},
      {R"([)", {}},
      {"[]", {}},
      {"{}", {}},
      {"null", {}},
      {"", {}},
  };
  create(device("d1", "10.168.0.1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    std::string quoted;
    // The text is placed inside an SQL literal, where an apostrophe has to be doubled to avoid
    // ending the literal early.
    for (char ch : c.stored) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    Script(*s_, "UPDATE devices SET tags = '" + quoted + "', approved_routes = '" + quoted + "' WHERE id = 'd1'");
    auto one = s_->GetDevice(ctx_, "d1");
    ASSERT_TRUE(one.has_value()) << one.error().Text();
    EXPECT_EQ(one->Tags, c.want);
    EXPECT_EQ(one->ApprovedRoutes, c.want);
    // The row is rewritten on each pass, so the listing must show the text just stored and not the
    // one it returned on the pass before.
    auto list = s_->ListDevicesByAccountID(ctx_, "acct_a");
    ASSERT_TRUE(list.has_value()) << list.error().Text();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].Tags, c.want);
    EXPECT_EQ((*list)[0].ApprovedRoutes, c.want);
  }
}

TEST_F(Devices, AccountListingKeepsCreationOrderWithinASecond) {
  // The listing orders by the creation second; rows of one second keep
  // the order they were created in, whatever their fractions say.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"d1", "2026-05-19T08:30:01Z"},        {"d2", "2026-05-19T08:30:00.9Z"},
      {"d3", "2026-05-19T08:30:00.1Z"},      {"d4", "2026-05-19T10:30:00.5+02:00"},
      {"d5", "2026-05-19T08:29:59.999999Z"}, {"d6", "2026-05-19T08:30:00Z"},
  };
  int n = 0;
  for (const auto& [id, at] : rows) {
    // Virtual IPs are unique over all rows, so the counter gives each device an address of its
    // own.
    create(device(id, "10.168.0." + std::to_string(++n)));
    Script(*s_, "UPDATE devices SET created_at = '" + at + "' WHERE id = '" + id + "'");
  }
  auto list = s_->ListDevicesByAccountID(ctx_, "acct_a");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  Strings ids;
  for (const auto& x : *list) ids.push_back(x.ID);
  // d5 lies in second 08:29:59 and d1 in 08:30:01. The other four share 08:30:00, d4 because 10:30
  // at +02:00 is the same instant, and stay in creation order: d2 with .9 comes before d3 with .1,
  // and d6 without a fraction comes last.
  EXPECT_EQ(ids, (Strings{"d5", "d2", "d3", "d4", "d6", "d1"}));
  // The same order as the database's own sort.
  auto sorted = Sql(*s_,
                    "SELECT id FROM devices WHERE account_id = 'acct_a' AND revoked_at IS NULL "
                    "ORDER BY datetime(created_at) ASC");
  ASSERT_EQ(sorted.size(), ids.size());
  // SQLite's datetime() cuts a time to whole seconds in UTC, which is the rule the listing has to
  // match. Sorting by the full fraction would break the agreement.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(sorted[i].Text(0), ids[i]);
}

// A revoked row keeps its id, key and address reserved. Each case collides with revoked d1 in one
// value and uses fresh ones for the rest, so a refusal can be put down to that one constraint.
TEST_F(Devices, UniquenessCoversRevokedRows) {
  create(device("d1", "10.168.0.1"));
  Script(*s_, "UPDATE devices SET revoked_at = '2026-05-19T09:00:00Z' WHERE id = 'd1'");
  struct Case {
    std::string name;
    protocol::Device d;
  };
  auto sameID = device("d1", "10.168.0.9");
  sameID.PublicKey = "pk-other";
  auto sameKey = device("d2", "10.168.0.2");
  sameKey.PublicKey = "pk-d1";
  auto sameVIP = device("d3", "10.168.0.1");
  for (const auto& c : std::vector<Case>{{"id", sameID}, {"public key", sameKey}, {"virtual ip", sameVIP}}) {
    auto r = s_->CreateDevice(ctx_, c.d);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().SameAs(ErrDuplicate)) << c.name << ": " << r.error().Text();
  }
  // A missing account also fails a database constraint, but a different one. It must keep its own
  // text and not be reported as a duplicate, or callers would take it for a taken id, key or
  // address.
  auto orphan = s_->CreateDevice(ctx_, device("d4", "10.168.0.4", "acct_missing"));
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().Text(), "insert device: FOREIGN KEY constraint failed");
  EXPECT_FALSE(base::Is(orphan.error(), ErrDuplicate));
}

// Revokes one of two devices and goes through the reads in turn: the ordinary ones must act as if
// d1 did not exist, while those meant to include revoked rows must still find it with its key and
// address.
TEST_F(Devices, RevokedRowsLeaveTheOrdinaryReads) {
  create(device("d1", "10.168.0.1"));
  create(device("d2", "10.168.0.2"));
  Script(*s_, "UPDATE devices SET revoked_at = '2026-05-19T09:00:00Z' WHERE id = 'd1'");

  EXPECT_TRUE(base::Is(s_->GetDevice(ctx_, "d1").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(s_->GetDeviceByPublicKey(ctx_, "pk-d1").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(s_->GetDevice(ctx_, "nope").error(), ErrNotFound));
  // Including revoked rows widens the search but does not change the answer for an unknown id,
  // which is still ErrNotFound.
  EXPECT_TRUE(base::Is(s_->GetDeviceIncludingRevoked(ctx_, "nope").error(), ErrNotFound));
  EXPECT_EQ(s_->GetDeviceIncludingRevoked(ctx_, "d1").value().VirtualIP, "10.168.0.1");
  EXPECT_EQ(s_->GetDeviceByPublicKeyIncludingRevoked(ctx_, "pk-d1").value().ID, "d1");
  EXPECT_EQ(s_->GetDeviceByPublicKey(ctx_, "pk-d2").value().ID, "d2");

  // Login needs to tell a revoked device from an unknown one, so the first gives a result with
  // Revoked set and the second gives ErrNotFound.
  auto login = s_->GetDeviceForLogin(ctx_, "d1");
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->AccountID, "acct_a");
  EXPECT_TRUE(login->Revoked);
  EXPECT_FALSE(s_->GetDeviceForLogin(ctx_, "d2").value().Revoked);
  EXPECT_TRUE(base::Is(s_->GetDeviceForLogin(ctx_, "nope").error(), ErrNotFound));

  auto list = s_->ListDevicesByAccountID(ctx_, "acct_a");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, "d2");
  EXPECT_EQ(s_->ListAllDevices(ctx_).value().size(), 1u);
  EXPECT_EQ(s_->ListAllDeviceAddresses(ctx_).value().size(), 1u);

  auto vips = s_->ListAllVirtualIPs(ctx_);  // the relay table is absent here
  ASSERT_TRUE(vips.has_value()) << vips.error().Text();
  // The method promises no order, so the result is sorted before it is compared. The revoked
  // device's address must be in it, since the row still holds it.
  std::sort(vips->begin(), vips->end());
  EXPECT_EQ(*vips, (Strings{"10.168.0.1", "10.168.0.2"}));

  auto revoked = s_->ListRevokedDevices(ctx_);
  ASSERT_TRUE(revoked.has_value());
  ASSERT_EQ(revoked->size(), 1u);
  EXPECT_EQ((*revoked)[0].Device.ID, "d1");
  EXPECT_EQ((*revoked)[0].RevokedAt, base::Time::Unix(1'779'181'200));
}

// The revoked listing must survive rows that a full read rejects, so that one damaged time does
// not hide every revoked device.
TEST_F(Devices, RevokedListingIsLenient) {
  create(device("d1", "10.168.0.1"));
  create(device("d2", "10.168.0.2"));
  create(device("d3", "10.168.0.3"));
  Script(*s_, R"(UPDATE devices SET revoked_at = '2026-05-19T09:00:00Z', created_at = 'whenever',
                 last_seen_at = 'later', home_region_id = 'fra' WHERE id = 'd1';
                 UPDATE devices SET revoked_at = '2026-05-18 09:00:00' WHERE id = 'd2';
                 UPDATE devices SET revoked_at = '2026-05-19T10:00:00.25Z' WHERE id = 'd3')");
  // Shows that the damage is real: the same row fails a full read because of its created_at.
  auto strict = s_->GetDeviceIncludingRevoked(ctx_, "d1");
  ASSERT_FALSE(strict.has_value());
  EXPECT_TRUE(strict.error().Text().starts_with("parse created_at: ")) << strict.error().Text();

  auto revoked = s_->ListRevokedDevices(ctx_);
  ASSERT_TRUE(revoked.has_value()) << revoked.error().Text();
  ASSERT_EQ(revoked->size(), 3u);
  // Order follows the revocation time, not the ids: d2 on 18 May, d1 on 19 May at 09:00, d3 an
  // hour later. The value for d2 has a space in place of the T and is still listed.
  EXPECT_EQ((*revoked)[0].Device.ID, "d2");
  EXPECT_EQ((*revoked)[1].Device.ID, "d1");
  EXPECT_EQ((*revoked)[2].Device.ID, "d3");
  // Unreadable times turn into "no value" according to the field's type: a zero time for
  // created_at, an absent optional for last_seen_at.
  EXPECT_EQ((*revoked)[1].Device.CreatedAt, base::Time{});
  EXPECT_FALSE((*revoked)[1].Device.LastSeenAt.has_value());
  EXPECT_EQ((*revoked)[1].Device.HomeRegionID, "");  // later columns are not read
  EXPECT_EQ((*revoked)[1].Device.AppliedVIP, "10.168.0.1");
}

TEST_F(Devices, ListingOrders) {
  auto a = device("d1", "10.168.0.1");
  a.Hostname = "beta";
  a.CreatedAt = base::Time::Unix(1'780'000'300);
  auto b = device("d2", "10.168.0.2");
  b.Hostname = "Zeta";
  b.CreatedAt = base::Time::Unix(1'780'000'100);
  auto c = device("d3", "10.168.0.3", "acct_b");
  c.Hostname = "alpha";
  auto d = device("d4", "10.168.0.4");
  d.Hostname = "gamma";
  // Created in an order that matches neither expected listing, so insertion order cannot pass for
  // sorting.
  for (const auto& x : {a, b, c, d}) create(x);
  // A stored time with an offset sorts by its instant (as text it would
  // come last): 1'780'000'200, between d2 and d1.
  Script(*s_, "UPDATE devices SET created_at = '2026-05-28T22:30:00+02:00' WHERE id = 'd4'");
  auto byAccount = s_->ListDevicesByAccountID(ctx_, "acct_a");
  ASSERT_TRUE(byAccount.has_value()) << byAccount.error().Text();
  Strings ids;
  for (const auto& x : *byAccount) ids.push_back(x.ID);
  // d2 is at second 100, d4 at 200 and d1 at 300 past 1'780'000'000. d3 belongs to acct_b and is
  // left out.
  EXPECT_EQ(ids, (Strings{"d2", "d4", "d1"}));

  auto all = s_->ListAllDevices(ctx_);
  ASSERT_TRUE(all.has_value());
  Strings names;
  for (const auto& x : *all) names.push_back(x.Hostname);
  // Byte order puts capitals before small letters, so Zeta comes ahead of alpha; a sort that
  // ignored case would put it last.
  EXPECT_EQ(names, (Strings{"Zeta", "alpha", "beta", "gamma"}));
  // The slim listing keeps that order.
  auto addrs = s_->ListAllDeviceAddresses(ctx_);
  ASSERT_TRUE(addrs.has_value()) << addrs.error().Text();
  Strings rows;
  for (const auto& x : *addrs) rows.push_back(x.ID + " " + x.AccountID + " " + x.VirtualIP);
  EXPECT_EQ(rows, (Strings{"d2 acct_a 10.168.0.2", "d3 acct_b 10.168.0.3", "d1 acct_a 10.168.0.1",
                           "d4 acct_a 10.168.0.4"}));
  // An account without devices, even an unknown one, gives an empty list and not ErrNotFound.
  EXPECT_TRUE(s_->ListDevicesByAccountID(ctx_, "acct_none").value().empty());
}

// Follows one machine key shared by a1 and b1 through three states of a1: attached, detached,
// revoked. a2 has no key and serves as the contrast.
TEST_F(Devices, OneMachineInTwoAccounts) {
  create(device("a1", "10.168.0.1", "acct_a"));
  create(device("b1", "10.168.0.2", "acct_b"));
  create(device("a2", "10.168.0.3", "acct_a"));
  Script(*s_, "UPDATE devices SET machine_key = 'mk1' WHERE id IN ('a1', 'b1')");

  EXPECT_EQ(s_->GetDeviceByMachineKey(ctx_, "mk1", "acct_a").value().ID, "a1");
  EXPECT_EQ(s_->GetDeviceByMachineKey(ctx_, "mk1", "acct_b").value().ID, "b1");
  EXPECT_TRUE(base::Is(s_->GetDeviceByMachineKey(ctx_, "mk2", "acct_a").error(), ErrNotFound));
  EXPECT_TRUE(s_->HasDeviceByMachineKeyInOtherAccount(ctx_, "mk1", "acct_a").value());
  EXPECT_FALSE(s_->HasDeviceByMachineKeyInOtherAccount(ctx_, "mk2", "acct_a").value());
  EXPECT_EQ(s_->GetDeviceMachineKey(ctx_, "a1").value(), "mk1");
  // A live row without a key gives empty text, while an unknown id gives ErrNotFound; callers can
  // tell the two apart.
  EXPECT_EQ(s_->GetDeviceMachineKey(ctx_, "a2").value(), "");
  EXPECT_TRUE(base::Is(s_->GetDeviceMachineKey(ctx_, "nope").error(), ErrNotFound));

  Script(*s_, "UPDATE devices SET detached_at = '2026-05-20T00:00:00Z' WHERE id = 'a1'");
  auto attached = s_->ListAttachedDevicesByMachineKey(ctx_, "mk1");
  ASSERT_TRUE(attached.has_value());
  ASSERT_EQ(attached->size(), 1u);
  // Detaching takes a1 out of the attached listing alone. The lookups that follow still find it by
  // id and by machine key.
  EXPECT_EQ((*attached)[0].ID, "b1");
  auto a1 = s_->GetDevice(ctx_, "a1");  // a detached row is live
  ASSERT_TRUE(a1.has_value());
  EXPECT_TRUE(a1->DetachedAt.has_value());
  EXPECT_EQ(s_->GetDeviceByMachineKey(ctx_, "mk1", "acct_a").value().ID, "a1");
  // Detached rows still count in the other account; revoked ones do not.
  EXPECT_TRUE(s_->HasDeviceByMachineKeyInOtherAccount(ctx_, "mk1", "acct_b").value());
  Script(*s_, "UPDATE devices SET revoked_at = '2026-05-21T00:00:00Z' WHERE id = 'a1'");
  // Asked from acct_b, the other holder was a1. Once it is revoked the answer turns false, and its
  // key can no longer be read although the column still holds it.
  EXPECT_FALSE(s_->HasDeviceByMachineKeyInOtherAccount(ctx_, "mk1", "acct_b").value());
  EXPECT_TRUE(base::Is(s_->GetDeviceMachineKey(ctx_, "a1").error(), ErrNotFound));
}

TEST_F(Devices, VirtualIPsIncludeRelays) {
  create(device("d1", "10.168.0.1"));
  Script(*s_,
         "INSERT INTO devterm_relays (relay_id, name, entry_origin, state, created_at, updated_at, virtual_ip) "
         "VALUES ('r1', 'n', 'https://r1', 'active', 't', 't', '10.168.0.1'), "
         "('r2', 'n', 'https://r2', 'pending', 't', 't', NULL), "
         "('r3', 'n', 'https://r3', 'active', 't', 't', '10.168.0.7')");
  auto vips = s_->ListAllVirtualIPs(ctx_);
  ASSERT_TRUE(vips.has_value()) << vips.error().Text();
  std::sort(vips->begin(), vips->end());
  EXPECT_EQ(*vips, (Strings{"10.168.0.1", "10.168.0.1", "10.168.0.7"}));  // no de-duplication
}

using ManagementHubs = DeviceFixture;

// The suite uses the same fixture as the tests above under another name. It checks that the flag
// can be set and seen only on a live row of the account that is named.
TEST_F(ManagementHubs, FlagFollowsLiveRowsOfTheAccount) {
  auto older = device("h1", "10.168.0.1");
  older.CreatedAt = base::Time::Unix(1'780'000'500);
  auto newer = device("h2", "10.168.0.2");
  newer.CreatedAt = base::Time::Unix(1'780'000'900);
  // The newer hub is inserted first, so the oldest-first listing below has to come from the
  // creation times, 500 before 900, and not from insertion order.
  create(newer);
  create(older);
  create(device("b1", "10.168.0.3", "acct_b"));
  const auto now = base::Time::Now();

  struct Case {
    std::string id, account;
    bool flag;
    bool notFound;
  };
  for (const auto& c : std::vector<Case>{{"h2", "acct_a", true, false},
                                         {"h1", "acct_a", true, false},
                                         {"h1", "acct_a", true, false},  // same value again: still a change
                                         {"b1", "acct_a", true, true},   // another account's device
                                         {"nope", "acct_a", true, true}}) {
    auto r = s_->SetDeviceManagementServer(ctx_, c.id, c.flag, c.account, now);
    EXPECT_EQ(!r.has_value(), c.notFound) << c.id;
    if (!r) {
      EXPECT_TRUE(r.error().SameAs(ErrNotFound));
    }
  }
  // The refused call above must not have written anything to the other account's device.
  EXPECT_FALSE(s_->IsDeviceManagementServer(ctx_, "b1").value());
  EXPECT_FALSE(s_->IsDeviceManagementServer(ctx_, "nope").value());
  EXPECT_TRUE(s_->IsDeviceManagementServer(ctx_, "h1").value());

  auto hubs = s_->ListManagementServerDevices(ctx_);
  ASSERT_TRUE(hubs.has_value()) << hubs.error().Text();
  ASSERT_EQ(hubs->size(), 2u);
  EXPECT_EQ((*hubs)[0].ID, "h1");  // oldest first
  EXPECT_EQ((*hubs)[1].ID, "h2");
  EXPECT_FALSE((*hubs)[0].IsManagementServer);  // never filled by a read

  // A revoked row is not a hub and cannot be marked.
  Script(*s_, "UPDATE devices SET revoked_at = '2026-05-21T00:00:00Z' WHERE id = 'h2'");
  // The revocation left the stored flag alone; the row drops out because the reads require it to
  // be live. Marking it again fails for the same reason, although the account is the right one.
  EXPECT_FALSE(s_->IsDeviceManagementServer(ctx_, "h2").value());
  EXPECT_EQ(s_->ListManagementServerDevices(ctx_).value().size(), 1u);
  EXPECT_TRUE(s_->SetDeviceManagementServer(ctx_, "h2", true, "acct_a", now).error().SameAs(ErrNotFound));

  ASSERT_TRUE(s_->SetDeviceManagementServer(ctx_, "h1", false, "acct_a", now).has_value());
  EXPECT_TRUE(s_->ListManagementServerDevices(ctx_).value().empty());
  EXPECT_EQ(column("h1", "is_management_server"), "0");
}

// Removes the flag's column to check how each call copes: the flag reads answer "no hubs" and "not
// a hub", the general device reads go on working because they do not select the column, and the
// write reports an error.
TEST_F(ManagementHubs, SchemaWithoutTheColumn) {
  create(device("h1", "10.168.0.1"));
  // The index has to go first, since SQLite refuses to drop a column that an index still uses.
  Script(*s_, "DROP INDEX idx_devices_mgmt_server; ALTER TABLE devices DROP COLUMN is_management_server");
  auto hubs = s_->ListManagementServerDevices(ctx_);
  ASSERT_TRUE(hubs.has_value()) << hubs.error().Text();
  EXPECT_TRUE(hubs->empty());
  auto is = s_->IsDeviceManagementServer(ctx_, "h1");
  ASSERT_TRUE(is.has_value()) << is.error().Text();
  EXPECT_FALSE(*is);
  EXPECT_TRUE(s_->GetDevice(ctx_, "h1").has_value());
  EXPECT_EQ(s_->ListAllDevices(ctx_).value().size(), 1u);
  // Setting the flag cannot fall back as the reads do: a silent success would leave the caller
  // believing the device had been marked.
  auto set = s_->SetDeviceManagementServer(ctx_, "h1", true, "acct_a", base::Time::Now());
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(set.error().Text().starts_with("set management server: ")) << set.error().Text();
}

}  // namespace
}  // namespace store
