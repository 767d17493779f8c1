// Encoded peer entries spliced into an answer give the bytes that encoding
// the answer's devices themselves gives.
#include "internal/protocol/peerentry.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "internal/base/json.h"

namespace protocol {
namespace {

// One device with most fields set, one with few and one with none, so the two splice places fall
// among different neighbouring keys. LastSeenAt and FailoverCapable are left for the test to set.
std::vector<Device> sampleDevices() {
  Device full;
  full.ID = "dev_1";
  full.AccountID = "acct_1";
  // Quotes and angle brackets take more bytes in JSON than in memory, so splice places that were
  // not counted in encoded bytes would be off.
  full.Hostname = "h<1>&\"quoted\"";
  full.OS = "linux";
  full.PublicKey = "pk";
  full.VirtualIP = "10.168.0.2";
  full.CreatedAt = base::Time::Unix(1700000000, 120000000);
  full.Endpoint = "203.0.113.1:41641";
  full.VirtualIPv6 = "fd7a::2";
  full.IsExitNodeCandidate = true;
  full.DNSForwarderActive = true;
  full.Tags = {"tag:a"};
  full.AdvertisedRoutes = {"192.168.1.0/24"};
  full.AdvertiseEnabled = true;
  full.StaticEndpoint = true;
  full.SplitDNSRules = {{"corp.example", "10.0.0.53"}};
  full.LocalEndpoints = {"192.168.1.5:41641"};
  full.LocalEndpointsInfo = {{"192.168.1.5:41641", "eth0", ""}};
  full.Version = "v1.2.3";
  full.KeyExpiryDisabled = true;
  full.DerpDialActual = {{"sfo", "1.2.3.4:443"}, {"ams", "5.6.7.8:443"}};
  full.HomeRegionID = "ams";
  full.PreferredRegion = "x";
  full.LinkPolicy = "relay-only";
  full.LinkPolicyRegion = "ams";
  full.DetachedAt = base::Time::Unix(1700000002);
  full.TermRelay = "r1";
  full.DevTerm = DevTermConfig{true, "alice", "", 86400, {"acct_2"}, {}, 0};
  Device plain;
  plain.ID = "dev_2";
  plain.AccountID = "acct_1";
  plain.Hostname = "héllo";
  plain.CreatedAt = base::Time::Unix(1700000100);
  return {full, plain, Device{}};
}

TEST(PeerEntry, SplicedEntriesEqualTheEncodedDevices) {
  // Every device with and without a last-seen time (whole seconds and
  // fractions) and failoverCapable, spliced at each place of lists with
  // other entries around them.
  const std::vector<std::optional<base::Time>> seen = {std::nullopt, base::Time::Unix(1700000500),
                                                       base::Time::Unix(1700000500, 5000)};
  // 3 samples x 3 times x 2 flags gives 18 devices.
  std::vector<Device> devices;
  for (const auto& d : sampleDevices()) {
    for (const auto& t : seen) {
      for (bool failover : {false, true}) {
        Device v = d;
        v.LastSeenAt = t;
        v.FailoverCapable = failover;
        devices.push_back(v);
      }
    }
  }
  std::vector<EncodedPeerEntry> encoded;
  std::vector<SplicedPeerEntry> spliced;
  // Needed for correctness: each View() below points into a string held in this vector. If
  // push_back had to reallocate, the strings would move and earlier views could dangle.
  encoded.reserve(devices.size());
  for (const auto& d : devices) {
    // What the entry was encoded with is left out: the spliced members
    // come from the answer.
    Device other = d;
    other.LastSeenAt = base::Time::Unix(1);
    // The opposite of the wanted flag, so a value kept from encoding would show in the comparison.
    other.FailoverCapable = !d.FailoverCapable;
    auto e = EncodePeerEntry(other);
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    encoded.push_back(std::move(*e));
    spliced.push_back(SplicedPeerEntry{.Entry = encoded.back().View(), .LastSeenAt = d.LastSeenAt, .FailoverCapable = d.FailoverCapable});
  }
  // The same entries kept together in one buffer.
  EncodedPeerEntries packed;
  for (const auto& e : encoded) packed.push_back(e);
  // Must come before the views are taken in the loop below, as shrinking may move the buffer they
  // point into.
  packed.shrink_to_fit();
  std::vector<SplicedPeerEntry> splicedPacked = spliced;
  // Only the text source changes; the times and flags stay those of the first set, so both sets
  // must give the same answer.
  for (std::size_t i = 0; i < splicedPacked.size(); ++i) splicedPacked[i].Entry = packed[i];
  Device self = sampleDevices()[0];
  self.ID = "self";
  Device hub = sampleDevices()[1];
  hub.ID = "hub";

  // Zero, one or two ordinary entries, combined with no, one or all spliced ones, cover the commas
  // at either end and between the two kinds.
  for (std::size_t around = 0; around <= 2; ++around) {
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, devices.size()}) {
      PeerList list;
      list.Version = "12";
      list.Peers = std::vector<Device>{};
      if (around >= 1) list.Peers->push_back(self);
      if (around >= 2) list.Peers->push_back(hub);
      list.PendingDiag = {{"diagreq_1", "traceroute", {R"({"target":"x"})"}}};
      list.CoordServers = {"https://a"};
      // False for one surrounding entry and true otherwise, so the members after the list are
      // compared with both values.
      list.Writable = around != 1;
      // The end position is included: with two entries, at runs over 0, 1 and 2, and 2 appends
      // after the last.
      for (std::size_t at = 0; at <= list.Peers->size(); ++at) {
        SCOPED_TRACE(fmt::format("{} around, {} spliced at {}", around, count, at));
        PeerList whole = list;
        // The reference answer holds the real devices at the same position and is encoded in the
        // ordinary way.
        whole.Peers->insert(whole.Peers->begin() + static_cast<std::ptrdiff_t>(at), devices.begin(),
                            devices.begin() + static_cast<std::ptrdiff_t>(count));
        auto want = base::json::Encode(whole);
        ASSERT_TRUE(want.has_value());
        auto got = EncodePeerList(list, at, std::span(spliced).first(count));
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        EXPECT_EQ(*got, *want);
        auto fromPacked = EncodePeerList(list, at, std::span(splicedPacked).first(count));
        ASSERT_TRUE(fromPacked.has_value()) << fromPacked.error().Text();
        EXPECT_EQ(*fromPacked, *want);
      }
    }
  }
}

TEST(PeerEntry, SplicingNeedsAPlaceInTheList) {
  PeerList absent;
  absent.Version = "1";
  // Peers is unset, so there is no list to splice into, and even an empty splice is an error.
  EXPECT_FALSE(EncodePeerList(absent, 0, {}).has_value());
  PeerList empty;
  empty.Version = "1";
  empty.Peers = std::vector<Device>{};
  // Position 1 is past the end of an empty list; only 0 would be accepted.
  EXPECT_FALSE(EncodePeerList(empty, 1, {}).has_value());
}

}  // namespace
}  // namespace protocol
