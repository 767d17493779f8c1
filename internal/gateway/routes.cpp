// App gateway routes: the label and target checks of a service and the
// generator of the proxy's route configuration.
#include "internal/gateway/routes.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <ctime>

#include "internal/base/json.h"
#include "internal/base/netip.h"
#include "internal/base/text.h"

namespace gateway {

namespace {

// Labels kept for the gateway's own hosts ("home" is its home page).
constexpr std::array<std::string_view, 11> kReserved = {"auth", "home", "www",  "coord",    "git", "mc",
                                                        "api",  "app",  "portal", "download", "ui"};

// ^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$ over the whole text.
bool labelCharsetOK(std::string_view label) {
  // Empty text leaves here, before front() and back() are read below. The limit of 63 is the
  // pattern's first character, up to 61 inner ones and the last.
  if (label.empty() || label.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : label) {
    if (!alnum(c) && c != '-') return false;
  }
  // A single character is both first and last, so "a" passes while "-" and "a-" fail.
  return alnum(label.front()) && alnum(label.back());
}

const base::Prefix& targetRange() {
  static const base::Prefix p = base::MustParsePrefix(TargetRange);
  return p;
}

// The address when the text is an IPv4 address or the IPv4-mapped IPv6
// form of one; the invalid address otherwise.
base::Addr ipv4Of(std::string_view text) {
  auto a = base::ParseAddr(text);
  if (!a || !a->Zone().empty() || !(a->Is4() || a->Is4In6())) return {};
  return a->Unmap();
}

// Appends one line: tabs for the level, the text, a line feed.
void line(std::string& out, int level, std::string_view text) {
  out.append(static_cast<std::size_t>(level), '\t');
  out.append(text);
  out.push_back('\n');
}

// The proxy applies this pattern to Set-Cookie headers coming back from the target: a value that
// starts with velta_gw or __Host-velta_gw is replaced by empty text, other cookies pass unchanged.
constexpr std::string_view kCookieFilter = R"(header_down Set-Cookie "^(__Host-)?velta_gw.*$" "")";

// The reverse-proxy block to the target, from its opening line on.
void targetProxy(std::string& out, int level, std::string_view target, bool insecure) {
  line(out, level, fmt::format("reverse_proxy {} {{", target));
  line(out, level + 1, "header_up X-Forwarded-For {remote_host}");
  line(out, level + 1, kCookieFilter);
  if (insecure) {
    line(out, level + 1, "transport http {");
    line(out, level + 2, "tls_insecure_skip_verify");
    line(out, level + 1, "}");
  }
  line(out, level, "}");
}

}  // namespace

std::string RootDomain() {
  // A string_view need not end in a zero byte, which getenv requires, hence the copy into a
  // string.
  const char* v = std::getenv(std::string(RootDomainEnv).c_str());
  return v ? std::string(v) : std::string();
}

// Applies labelCharsetOK to the parts between the dots. The punycode and reserved-word checks of
// ValidateLabel do not apply here.
base::Result<void> ValidateRootDomain(std::string_view domain) {
  if (domain.empty()) return base::Fail(fmt::format("{} is not set", RootDomainEnv));
  bool ok = domain.size() <= 253;
  for (std::size_t start = 0; ok;) {
    auto dot = domain.find('.', start);
    // The verdict is stored before the break, so the last label counts too. For "a..b" the second
    // pass takes substr(2, 0), an empty label, and fails; for "example." the start equals the
    // size, which substr allows, and the empty rest fails.
    ok = labelCharsetOK(domain.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!ok) {
    return base::Fail(fmt::format("{}={} is not a lower-case domain name (labels of a-z, 0-9 and inner \"-\")",
                                  RootDomainEnv, base::Quote(domain)));
  }
  return {};
}

bool RouteWordOK(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up are negative and fall to the first test; where it
    // is unsigned, the second one catches them.
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::string_view("\"`{}#\\").find(c) != std::string_view::npos) return false;
  }
  return true;
}

base::Result<void> ValidateLabel(std::string_view label) {
  if (!labelCharsetOK(label)) {
    return base::Fail(fmt::format("label {} does not match allowed charset", base::Quote(label)));
  }
  if (label.starts_with("xn--")) return base::Fail(fmt::format("label {}: punycode prefix not allowed", base::Quote(label)));
  // Whole labels are compared, so "wwww" passes. Upper case needs no folding, as the charset check
  // has refused it already.
  for (auto r : kReserved) {
    if (label == r) return base::Fail(fmt::format("label {} is reserved", base::Quote(label)));
  }
  return {};
}

base::Result<void> ValidateTarget(std::string_view selfVIP, std::string_view vip, std::int64_t port,
                                  std::string_view scheme) {
  auto self = base::ParseAddr(selfVIP);
  if (!self) {
    return base::Fail(fmt::format("coord 自身 VIP 未配置或非法(--server-vip={}),拒绝校验网关目标", base::Quote(selfVIP)));
  }
  if (port < 1 || port > 65535) return base::Fail(fmt::format("port {} out of range", port));
  if (scheme != "http" && scheme != "https_insecure") {
    return base::Fail(fmt::format("scheme {} not allowed", base::Quote(scheme)));
  }
  base::Addr ip = ipv4Of(vip);
  if (!ip.IsValid()) return base::Fail(fmt::format("vip {} is not an IPv4 address", base::Quote(vip)));
  if (!targetRange().Contains(ip)) return base::Fail(fmt::format("vip {} outside overlay CIDR", base::Quote(vip)));
  // Both sides are brought to plain IPv4, so a mapped self address still matches. An IPv6 self
  // such as fd00::1 is accepted and equals no target.
  if (ip == self->WithZone("").Unmap()) return base::Fail(fmt::format("vip {} is coord self, forbidden", base::Quote(vip)));
  auto b = ip.As4();
  if (b[2] == 0 && b[3] == 0) return base::Fail(fmt::format("vip {} is a network address", base::Quote(vip)));
  if (b[2] == 255 && b[3] == 255) return base::Fail(fmt::format("vip {} is a broadcast address", base::Quote(vip)));
  return {};
}

// Values go into the text as they are, so the caller must have run the label, target and auth-mode
// checks first.
void writeSite(std::string& out, std::string_view rootDomain, std::string_view gwAuthUpstream,
               std::string_view proxySecret, const store::ResolvedGatewayService& r) {
  const auto& s = r.Service;
  const bool insecure = s.Scheme == "https_insecure";
  const std::string target =
      fmt::format("{}://{}:{}", insecure ? "https" : "http", ipv4Of(r.VIP).String(), s.Port);
  line(out, 0, fmt::format("{}.{} {{", s.Subdomain, rootDomain));
  // Sibling handle blocks exclude each other, so the callback path goes straight to
  // CallbackUpstream without forward_auth; a visitor still signing on could not pass that check.
  if (s.AuthMode == "members") {
    line(out, 1, "@gwcb path /gw/callback");
    line(out, 1, "handle @gwcb {");
    line(out, 2, fmt::format("reverse_proxy https://{} {{", CallbackUpstream));
    line(out, 3, "transport http {");
    line(out, 4, "tls_insecure_skip_verify");
    line(out, 3, "}");
    line(out, 3, "header_up Host {http.request.host}");
    line(out, 3, "header_up X-Forwarded-For {remote_host}");
    line(out, 2, "}");
    line(out, 1, "}");
    line(out, 1, "handle {");
    // forward_auth asks gwAuthUpstream first; a 2xx answer lets the request go on to the target's
    // proxy, any other goes back to the client.
    line(out, 2, fmt::format("forward_auth {} {{", gwAuthUpstream));
    line(out, 3, "uri /gw/auth");
    line(out, 3, "header_up X-Gw-Service-Host {http.request.host}");
    line(out, 3, fmt::format("header_up X-Gw-Proxy-Secret {}", proxySecret));
    line(out, 3, "copy_headers Set-Cookie");
    line(out, 2, "}");
    targetProxy(out, 2, target, insecure);
    line(out, 1, "}");
  } else {
    targetProxy(out, 1, target, insecure);
  }
  line(out, 0, "}");
  out.push_back('\n');
}

Generated Generate(const std::vector<store::ResolvedGatewayService>& services, std::string_view gwAuthUpstream,
                   std::string_view proxySecret, std::string_view selfVIP) {
  Generated g;
  const std::string root = RootDomain();
  for (const auto& r : services) {
    const auto& s = r.Service;
    // Skipped before the checks, so a disabled service with a bad label is not listed as rejected
    // either.
    if (!s.Enabled) continue;
    if (auto ok = ValidateLabel(s.Subdomain); !ok) {
      g.Rejected.push_back({s.Subdomain, ok.error().Text()});
      continue;
    }
    if (auto ok = ValidateTarget(selfVIP, r.VIP, s.Port, s.Scheme); !ok) {
      g.Rejected.push_back({s.Subdomain, ok.error().Text()});
      continue;
    }
    // Must come before writeSite, which gives every mode other than "members" a site without
    // forward_auth.
    if (s.AuthMode != "members" && s.AuthMode != "passthrough") {
      g.Rejected.push_back({s.Subdomain, fmt::format("auth_mode {} not allowed", base::Quote(s.AuthMode))});
      continue;
    }
    writeSite(g.Text, root, gwAuthUpstream, proxySecret, r);
  }
  return g;
}

std::string formatLocalRFC3339Nano(base::Time t) {
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Nine padded digits keep the place value: 120 gives "000000120", trimmed to "00000012". A
  // non-zero ns makes sure the trimming stops at some digit.
  if (int ns = t.Nanosecond(); ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken before the division: -18000 s becomes 18000, giving 5 hours and 300 % 60 = 0
  // minutes, so "-05:00"; 19800 s gives "+05:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

std::string encodeStatus(const Status& s) {
  std::string out = "{\n";
  out += fmt::format("  \"Seq\": {},\n", s.Seq);
  out += fmt::format("  \"TS\": {},\n", base::json::Quote(formatLocalRFC3339Nano(s.TS)));
  out += fmt::format("  \"Result\": {},\n", base::json::Quote(s.Result));
  if (s.Rejected.empty()) {
    out += "  \"Rejected\": null\n}";
    return out;
  }
  out += "  \"Rejected\": [\n";
  for (std::size_t i = 0; i < s.Rejected.size(); ++i) {
    out += "    {\n";
    out += fmt::format("      \"Subdomain\": {},\n", base::json::Quote(s.Rejected[i].Subdomain));
    out += fmt::format("      \"Reason\": {}\n", base::json::Quote(s.Rejected[i].Reason));
    out += i + 1 < s.Rejected.size() ? "    },\n" : "    }\n";
  }
  out += "  ]\n}";
  return out;
}

}  // namespace gateway
