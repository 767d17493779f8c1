// Normalising a web origin to the canonical form device terminals store
// and compare.
#include "internal/devtermproto/origin.h"

#include <fmt/format.h>

#include <charconv>

#include "internal/base/text.h"
#include "internal/base/url.h"

namespace devtermproto {

// The result is rebuilt from scheme, host and port alone. Any other part has to be refused before
// that, or it would vanish without an error.
base::Result<std::string> NormalizeOrigin(std::string_view origin) {
  std::string_view raw = base::TrimSpace(origin);
  auto parsed = base::ParseUrl(raw);
  if (!parsed) {
    return base::Fail(base::Error::WithCause(
        fmt::format("devtermproto: origin {}: {}", base::Quote(raw), parsed.error().Text()), parsed.error()));
  }
  const base::Url& u = *parsed;
  // Without the slashes, "https:example.com" parses into an opaque part, not a host.
  if (!u.Opaque.empty())
    return base::Fail(fmt::format("devtermproto: origin {} is not hierarchical", base::Quote(raw)));
  // The message does not quote the origin, so a password in the userinfo is not repeated in it.
  if (u.User.has_value()) return base::Fail(std::string("devtermproto: origin must not carry userinfo"));
  if (!u.Path.empty() && u.Path != "/")
    return base::Fail(fmt::format("devtermproto: origin {} carries a path", base::Quote(raw)));
  // A bare "?" leaves RawQuery empty and shows only in ForceQuery.
  if (!u.RawQuery.empty() || u.ForceQuery) {
    return base::Fail(fmt::format("devtermproto: origin {} carries a query", base::Quote(raw)));
  }
  if (!u.Fragment.empty())
    return base::Fail(fmt::format("devtermproto: origin {} carries a fragment", base::Quote(raw)));

  // Lower-cased before the loopback comparison, so "LocalHost" counts as "localhost". Hostname
  // gives an IPv6 host without brackets, hence the plain "::1" below.
  std::string host = base::ToLowerUnicode(u.Hostname());
  if (host.empty()) return base::Fail(fmt::format("devtermproto: origin {} has no host", base::Quote(raw)));

  int defaultPort = 0;
  if (u.Scheme == "https") {
    defaultPort = 443;
  } else if (u.Scheme == "http") {
    if (host != "127.0.0.1" && host != "::1" && host != "localhost") {
      return base::Fail(fmt::format("devtermproto: http origin {} is only allowed for loopback", base::Quote(raw)));
    }
    defaultPort = 80;
  } else {
    return base::Fail(fmt::format("devtermproto: origin scheme {} is not https", base::Quote(u.Scheme)));
  }

  std::string port;
  std::string digits = u.Port();
  if (!digits.empty()) {
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first non-digit and reports overflow through ec, so both have to be
    // checked.
    if (ec != std::errc() || end != digits.data() + digits.size() || value < 1 || value > 65535) {
      return base::Fail(fmt::format("devtermproto: origin {} has an invalid port", base::Quote(raw)));
    }
    // Printing the number again drops leading zeros: "08443" becomes 8443, and "0443" equals the
    // https default and is left out.
    if (value != defaultPort) port = std::to_string(value);
  } else if (!u.Host.empty() && u.Host.back() == ':') {
    // Port() is empty both for no port and for a lone colon, so the end of Host tells the two
    // apart.
    return base::Fail(fmt::format("devtermproto: origin {} has an empty port", base::Quote(raw)));
  }

  // A colon can only come from an IPv6 address here, and its brackets are needed to keep it apart
  // from the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string out = u.Scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  return out;
}

}  // namespace devtermproto
