// Return-address validation and the authorize address of the gateway's
// sign-on exchange.
#include "internal/webui/shares/gwauth_urls.h"

#include "internal/base/url.h"
#include "internal/webui/shares/gwauth.h"
#include "internal/webui/frame/hostshape.h"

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

std::string gwAuthorizeURL(std::string_view consoleOrigin, std::string_view host, std::string_view forwardedUri,
                           std::string_view state) {
  base::Values q;
  q.Set("rd", "https://" + std::string(host) + std::string(forwardedUri.empty() ? "/" : forwardedUri));
  q.Set("state", std::string(state));
  return std::string(consoleOrigin) + "/gw/authorize?" + q.Encode();
}

}  // namespace webui
