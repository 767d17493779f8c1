// The validators of what operators and agents send about addresses: fixed
// public endpoints, advertised routes, exit-node exemptions, split-DNS
// rules, routes inside the overlay and the client address behind a proxy.
// The first input byte picks the validator; lists are the rest split at
// newlines. Canonical forms are fixed points: what a validator accepts
// and canonicalises, it accepts again unchanged.
#include <array>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/base/netip.h"
#include "internal/iputil/validate.h"

namespace {

std::vector<std::string> lines(std::string_view in) {
  std::vector<std::string> out;
  while (true) {
    auto nl = in.find('\n');
    out.emplace_back(in.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    in.remove_prefix(nl + 1);
  }
}

// An endpoint an agent reports: what is usable names a unicast address
// that is neither loopback, link-local nor unspecified, and stays usable
// in its canonical form.
void agentEndpoint(std::string_view in) {
  if (!iputil::AgentEndpointUsable(in)) return;
  auto hp = base::SplitHostPort(in);
  FUZZ_CHECK(hp, in);
  auto ip = base::ParseAddr(hp->Host);
  FUZZ_CHECK(ip, in);
  const base::Addr a = ip->Unmap();
  FUZZ_CHECK(!a.IsLoopback() && !a.IsLinkLocalUnicast() && !a.IsMulticast() && !a.IsUnspecified(), in);
  FUZZ_CHECK(iputil::AgentEndpointUsable(base::JoinHostPort(ip->String(), hp->Port)), in);
}

void endpoint(std::string_view in) {
  agentEndpoint(in);
  auto e = iputil::NormalizePublicEndpoint(in, 41641);
  if (!e || e->empty()) return;
  auto again = iputil::NormalizePublicEndpoint(*e, 1);
  FUZZ_CHECK(again && *again == *e, in, *e);
  auto hp = base::SplitHostPort(*e);
  FUZZ_CHECK(hp, in, *e);
  auto ip = base::ParseAddr(hp->Host);
  FUZZ_CHECK(ip && !iputil::RejectAsProbeTarget(*ip), in, *e);
}

void routes(std::string_view in) {
  const auto rs = lines(in);
  const bool valid = iputil::ValidateAdvertisedRoutes(rs).has_value();
  for (const auto& r : rs) (void)iputil::IsDefaultRouteShaped(r);
  auto canon = iputil::CanonicalizeAdvertisedRoutes(rs);
  if (valid) FUZZ_CHECK(canon, in);
  if (!canon) return;
  FUZZ_CHECK(iputil::ValidateAdvertisedRoutes(*canon), in);
  auto again = iputil::CanonicalizeAdvertisedRoutes(*canon);
  FUZZ_CHECK(again && *again == *canon, in);
  (void)iputil::RoutesInOverlay(rs, "100.64.0.0/10");
  (void)iputil::RoutesInOverlay(*canon, rs.front());
}

void exemptions(std::string_view in) {
  const auto es = lines(in);
  auto fresh = iputil::ValidateExemptEntries(es, {});
  if (!fresh) return;
  auto again = iputil::ValidateExemptEntries(*fresh, {});
  FUZZ_CHECK(again && *again == *fresh, in);
  auto none = iputil::ValidateExemptEntries(es, *fresh);
  FUZZ_CHECK(none && none->empty(), in);
}

// Rules as "suffix NUL server" lines.
void splitDNS(std::string_view in) {
  std::vector<protocol::SplitDNSRule> rules;
  for (const auto& l : lines(in)) {
    auto [suffix, server] = fuzz::split2(l);
    rules.push_back({std::string(suffix), std::string(server)});
  }
  const auto norm = iputil::NormalizeSplitDNSRules(rules);
  FUZZ_CHECK(norm.size() == rules.size(), in);
  if (!iputil::ValidateSplitDNSRules(norm)) return;
  const auto again = iputil::NormalizeSplitDNSRules(norm);
  for (std::size_t i = 0; i < norm.size(); ++i) {
    FUZZ_CHECK(again[i].DomainSuffix == norm[i].DomainSuffix && again[i].DNSServerIP == norm[i].DNSServerIP, in);
  }
}

void clientIP(std::string_view in) {
  auto [remote, xff] = fuzz::split2(in);
  (void)iputil::ClientIP(remote, xff);
}

constexpr std::array kValidators = {&endpoint, &routes, &exemptions, &splitDNS, &clientIP};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kValidators[data[0] % kValidators.size()](fuzz::text(data + 1, size - 1));
  return 0;
}
