#include "internal/webui/gwauth.h"

#include <memory>
#include <set>

#include "internal/base/url.h"
#include "internal/webui/console.h"
#include "internal/webui/hostshape.h"

namespace webui {

namespace {

// What precedes "." + rootDomain in host; nothing when host lacks that
// suffix or has nothing before it.
std::optional<std::string_view> labelBelow(std::string_view host, std::string_view rootDomain) {
  if (rootDomain.empty() || host.size() <= rootDomain.size() + 1 || !host.ends_with(rootDomain) ||
      host[host.size() - rootDomain.size() - 1] != '.') {
    return std::nullopt;
  }
  return host.substr(0, host.size() - rootDomain.size() - 1);
}

}  // namespace

std::optional<validatedRD> validateRD(std::string_view rd, std::string_view rootDomain, const gwLabelPredicate& accept) {
  if (rootDomain.empty() || rd.find('\\') != std::string_view::npos) return std::nullopt;
  auto u = base::ParseUrl(rd);
  if (!u || u->Scheme != "https") return std::nullopt;
  // The host part with its port, if any: the shape check refuses a port,
  // an empty one included.
  if (u->Host.empty() || u->User) return std::nullopt;
  if (!checkFrontDoorHostShape(u->Host)) return std::nullopt;
  const std::optional<std::string_view> label = labelBelow(u->Host, rootDomain);
  if (!label || label->find('.') != std::string_view::npos || !accept(*label)) return std::nullopt;
  return validatedRD{u->Host, u->String()};
}

bool isHex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string_view gwLabelOf(std::string_view host, std::string_view rootDomain) {
  return labelBelow(host, rootDomain).value_or(host);
}

gwLabelPredicate server::isRegisteredGatewayLabel(const base::Context& ctx) {
  auto labels = std::make_shared<std::set<std::string, std::less<>>>();
  if (auto list = deps.Store->ListGatewayServices(ctx)) {
    for (const store::GatewayService& s : *list) {
      if (s.Enabled && s.AuthMode == "members") labels->insert(s.Subdomain);
    }
  }
  return [labels](std::string_view label) { return labels->contains(label); };
}

gwLabelPredicate server::gatewayRDPredicate(const base::Context& ctx) {
  // The listing is read only when a label other than "home" is asked for.
  return [this, ctx, registered = std::optional<gwLabelPredicate>()](std::string_view label) mutable {
    if (label == kGwHomeLabel) return true;
    if (!registered) registered = isRegisteredGatewayLabel(ctx);
    return (*registered)(label);
  };
}

}  // namespace webui
