// Reverse-proxy heads: the request head sent upstream and the answer
// headers passed back, built from what came in.
#include "internal/httpd/proxy_head.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace httpd {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
bool istarts(std::string_view s, std::string_view p) { return s.size() >= p.size() && iequal(s.substr(0, p.size()), p); }

// The comma-separated tokens of every value of a field, trimmed.
std::vector<std::string> tokens(const Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& v : h.Values(name)) {
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view t = rest.substr(0, comma);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (!t.empty()) out.emplace_back(t);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}
bool hasToken(const Headers& h, std::string_view name, std::string_view tok) {
  for (const auto& t : tokens(h, name))
    if (iequal(t, tok)) return true;
  return false;
}

// Fields that belong to one connection, never passed on (RFC 9110 7.6.1).
bool hopByHop(std::string_view name) {
  for (std::string_view h : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                             "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    if (iequal(name, h)) return true;
  }
  return false;
}

// Fields that speak for the whole origin the answer reaches, not for the
// upstream behind one path of it: a proxied answer never carries them, so an
// upstream cannot clear the site's cookies or storage, open it to other
// origins, or pin its transport policy.
bool originWide(std::string_view name) {
  return iequal(name, "Clear-Site-Data") || iequal(name, "Strict-Transport-Security") ||
         istarts(name, "Access-Control-");
}

}  // namespace

bool ProxyWantsUpgrade(const Headers& in) { return in.Has("Upgrade") && hasToken(in, "Connection", "upgrade"); }

std::string ProxyRequestHead(std::string_view method, const ProxyUpstream& up, const ProxyRequest& out,
                             const Headers& in, std::size_t bodySize) {
  std::vector<std::string> named = tokens(in, "Connection");
  std::string head = fmt::format("{} {}{}{}{} HTTP/1.1\r\nHost: {}\r\n", method, up.PathPrefix,
                                 out.EscapedPath.empty() ? "/" : out.EscapedPath, out.RawQuery.empty() ? "" : "?",
                                 out.RawQuery, up.Host);
  for (const auto& [k, v] : in.All()) {
    if (iequal(k, "Host") || iequal(k, "Content-Length") || hopByHop(k) || iequal(k, "Forwarded") ||
        istarts(k, "X-Forwarded-"))
      continue;
    if (std::any_of(named.begin(), named.end(), [&](const std::string& n) { return iequal(n, k); })) continue;
    if (std::any_of(out.Drop.begin(), out.Drop.end(), [&](const std::string& n) { return iequal(n, k); })) continue;
    if (v.find_first_of("\r\n") != std::string::npos) continue;
    head += fmt::format("{}: {}\r\n", k, v);
  }
  if (!out.Bearer.empty()) head += "Authorization: Bearer " + out.Bearer + "\r\n";
  if (ProxyWantsUpgrade(in)) head += "Connection: Upgrade\r\nUpgrade: " + in.Get("Upgrade") + "\r\n";
  if (bodySize > 0 || in.Has("Content-Length") || in.Has("Transfer-Encoding"))
    head += fmt::format("Content-Length: {}\r\n", bodySize);
  head += "\r\n";
  return head;
}

Headers ProxyAnswerHeaders(const Headers& answer, bool switching,
                           const std::function<bool(std::string_view setCookie)>& keepSetCookie) {
  const std::vector<std::string> named = tokens(answer, "Connection");
  Headers out;
  for (const auto& [k, v] : answer.All()) {
    if (hopByHop(k) || originWide(k)) continue;
    if (std::any_of(named.begin(), named.end(), [&](const std::string& n) { return iequal(n, k); })) continue;
    if (switching && iequal(k, "Content-Length")) continue;
    if (keepSetCookie && iequal(k, "Set-Cookie") && !keepSetCookie(v)) continue;
    out.Add(k, v);
  }
  return out;
}

}  // namespace httpd
