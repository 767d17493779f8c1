// The app gateway's single sign-on: return-address validation shared by
// the console's authorize and callback routes and the forward-auth check.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace webui {

// Cookies and fixed values of the sign-on exchange.
inline constexpr std::string_view kGwStateCookie = "__Host-velta_gw_state";
inline constexpr std::string_view kGwCookie = "velta_gw";
inline constexpr int kGwStateMaxAge = 300;          // seconds
inline constexpr int kGwCookieLifetimeSeconds = 43200;  // 12 hours
inline constexpr std::string_view kGwHomeLabel = "home";

// Accepts or refuses a service label (what precedes "." + root domain).
using gwLabelPredicate = std::function<bool(std::string_view label)>;

struct validatedRD {
  std::string host;       // the service host
  std::string canonical;  // the return address written back out
};

// A return address of the sign-on exchange: https, a non-empty host of
// front-door shape with no user information, no backslash anywhere, and
// exactly one label below rootDomain that accept takes. An empty root
// domain refuses everything.
std::optional<validatedRD> validateRD(std::string_view rd, std::string_view rootDomain, const gwLabelPredicate& accept);

// Exactly 32 hexadecimal characters.
bool isHex32(std::string_view s);

// The label of host below rootDomain: host without "." + rootDomain, or
// the whole host when it lacks that suffix.
std::string_view gwLabelOf(std::string_view host, std::string_view rootDomain);

}  // namespace webui
