// The app gateway's forward authentication ("/gw/auth") and its sign-on
// addresses. The first input byte picks the entry:
//   0: the redirect of a browser without a gateway cookie, from the
//      X-Gw-Service-Host and X-Forwarded-Uri values: the authorize address
//      parses to the console's "/gw/authorize" with the return address and
//      state exactly as given; when the forwarded URI is one a request
//      target can be, a return address the authorize route accepts names
//      the very service host the check was asked about;
//   1: validateRD over any return address: an accepted one is https, its
//      host a front-door name one label below the root domain that the
//      predicate took, and its canonical form is accepted again as itself
//      and names the same host for a browser's reading of the URL as for
//      ours (no user information, backslash or control byte in it);
//   2: the gateway cookie over a request's Cookie lines: the first line
//      that holds a valid one wins; the state and label helpers keep their
//      shapes.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/base/url.h"
#include "internal/httpd/httpd.h"
#include "internal/webui/shares/gwauth.h"
#include "internal/webui/shares/gwauth_urls.h"
#include "internal/webui/frame/hostshape.h"
#include "internal/webui/webhttp/webhttp.h"

namespace {

constexpr std::string_view kConsole = "https://console.example.com";
constexpr std::string_view kRoots[] = {"example.com", "gw.example.org", "a", "example.com."};

std::string_view rootOf(std::uint8_t pick) { return kRoots[pick % std::size(kRoots)]; }

// The host a browser goes to for an https URL, read as the URL standard
// reads it: tabs and line breaks dropped, the authority up to the first
// "/", "?", "#" or "\", without user information (to the last "@") and
// port; "" when the text is not an https URL with an authority.
std::string browserHost(std::string_view url) {
  std::string s;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
  }
  std::string lower;
  for (char c : s.substr(0, std::min<std::size_t>(s.size(), 8)))
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (!lower.starts_with("https:")) return "";
  std::size_t i = 6;
  std::size_t slashes = 0;
  while (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i, ++slashes;
  if (slashes == 0) return "";
  const std::size_t end = s.find_first_of("/?#\\", i);
  std::string auth = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
  if (auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  if (auto colon = auth.rfind(':'); colon != std::string::npos && auth.find(']', colon) == std::string::npos)
    auth = auth.substr(0, colon);
  for (char& c : auth) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return auth;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void checkAccepted(std::string_view in, std::string_view rd, std::string_view root, const webui::validatedRD& v,
                   const std::vector<std::string>& taken) {
  FUZZ_CHECK(webui::checkFrontDoorHostShape(v.host).has_value(), in, v.host);
  FUZZ_CHECK(v.host.size() > root.size() + 1 && v.host.ends_with("." + std::string(root)), in, v.host);
  const std::string label(webui::gwLabelOf(v.host, root));
  FUZZ_CHECK(label.find('.') == std::string::npos && label + "." + std::string(root) == v.host, in, v.host, label);
  FUZZ_CHECK(std::find(taken.begin(), taken.end(), label) != taken.end(), in, label);
  auto u = base::ParseUrl(rd);
  FUZZ_CHECK(u && u->Scheme == "https" && u->Host == v.host && !u->User, in, rd);
  // The canonical form: read back the same by both readers, accepted as
  // itself.
  for (char c : v.canonical) {
    const auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b >= 0x20 && b != 0x7f && c != '\\', in, v.canonical);
  }
  FUZZ_CHECK(browserHost(v.canonical) == lowered(v.host), in, v.canonical, browserHost(v.canonical));
  auto c = base::ParseUrl(v.canonical);
  FUZZ_CHECK(c && c->Scheme == "https" && c->Host == v.host && !c->User, in, v.canonical);
  auto again = webui::validateRD(v.canonical, root, [](std::string_view) { return true; });
  FUZZ_CHECK(again && again->host == v.host && again->canonical == v.canonical, in, v.canonical);
}

void redirect(fuzz::Input& input, std::string_view in) {
  const std::string_view root = rootOf(input.byte());
  const std::string_view host = input.text();
  const std::string_view uri = input.text();
  const std::string state = "0123456789abcdef0123456789abcdef";
  const std::string where = webui::gwAuthorizeURL(kConsole, host, uri, state);
  auto u = base::ParseUrl(where);
  FUZZ_CHECK(u && u->Scheme == "https" && u->Host == "console.example.com" && u->Path == "/gw/authorize", in, where);
  auto q = base::ParseQuery(u->RawQuery);
  FUZZ_CHECK(q, in, where);
  const std::string rd = "https://" + std::string(host) + std::string(uri.empty() ? "/" : uri);
  FUZZ_CHECK(q->All("rd") == std::vector<std::string>{rd} && q->All("state") == std::vector<std::string>{state} &&
                 q->Map().size() == 2,
             in, where);

  std::vector<std::string> taken;
  auto v = webui::validateRD(rd, root, [&](std::string_view label) {
    taken.emplace_back(label);
    return true;
  });
  if (!v) return;
  checkAccepted(in, rd, root, *v, taken);
  // A request target is origin-form ("/…"), asterisk-form or absolute-form;
  // the front door forwards one of those.
  const bool target = uri.empty() || uri.starts_with("/") || uri == "*" || uri.starts_with("http://") ||
                      uri.starts_with("https://");
  if (target && webui::checkFrontDoorHostShape(host)) FUZZ_CHECK(v->host == host, in, rd, v->host);
}

void returnAddress(fuzz::Input& input, std::string_view in) {
  const std::uint8_t pick = input.byte();
  const std::string_view root = rootOf(pick);
  const bool all = pick & 0x80;
  const std::string_view rd = input.rest();
  std::vector<std::string> taken;
  auto v = webui::validateRD(rd, root, [&](std::string_view label) {
    const bool yes = all || label == "home" || label == "app";
    if (yes) taken.emplace_back(label);
    return yes;
  });
  if (v) checkAccepted(in, rd, root, *v, taken);
  FUZZ_CHECK(!webui::validateRD(rd, "", [](std::string_view) { return true; }), in);
}

bool hex32(std::string_view s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

void cookieAndHelpers(fuzz::Input& input, std::string_view in) {
  httpd::Headers h;
  std::vector<std::string> lines;
  for (int n = 0; n < 4 && !input.empty(); ++n) {
    lines.emplace_back(input.text());
    h.Add("Cookie", lines.back());
  }
  auto r = httpd::Request::Make("GET", "/gw/auth", h);
  FUZZ_CHECK(r, in);
  std::optional<std::string> want;
  for (const auto& l : lines) {
    if ((want = webhttp::CookieValue(l, webui::kGwCookie))) break;
  }
  FUZZ_CHECK(webhttp::Cookie(*r, webui::kGwCookie) == want, in);
  for (const auto& l : lines) {
    FUZZ_CHECK(webui::isHex32(l) == hex32(l), in, l);
    const std::string_view label = webui::gwLabelOf(l, "example.com");
    FUZZ_CHECK(label == l || std::string(label) + ".example.com" == l, in, l, label);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::text(data, size);
  fuzz::Input input(in);
  switch (input.byte() % 3) {
    case 0: redirect(input, in); break;
    case 1: returnAddress(input, in); break;
    case 2: cookieAndHelpers(input, in); break;
  }
  return 0;
}
