// The login limiter, CSRF tokens, client addresses, session cookies and
// local return paths.
#include "internal/webui/frame/session.h"

#include <openssl/crypto.h>

#include "internal/base/error.h"
#include "internal/base/url.h"
#include "internal/crypto/encoding.h"
#include "internal/crypto/random.h"
#include "internal/crypto/sha256.h"
#include "internal/iputil/validate.h"
#include "internal/protocol/accounts.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/webhttp/webhttp.h"

namespace webui {

// ---- small helpers

std::string randomToken() {
  // The dereference below relies on base::Fatal not returning: without randomness the process
  // stops rather than hand out a predictable token.
  auto t = crypto::RandomHex(32);
  if (!t) base::Fatal("webui: random source failed: " + t.error().Text());
  return *t;
}

std::string clientIP(const httpd::Request& r) {
  return iputil::ClientIP(r.RemoteAddr(), r.Header().Get("X-Forwarded-For"));
}

bool isOwnerEmail(std::string_view admin_email, std::string_view email) {
  // Checked before the comparison because two empty addresses would compare equal, which would
  // make an account without an e-mail the owner.
  if (admin_email.empty()) return false;
  return protocol::NormalizeEmail(admin_email) == protocol::NormalizeEmail(email);
}

std::string sessionKeyOf(std::string_view cookie) {
  const std::string hex = crypto::SHA256Hex(cookie);
  std::string raw;
  raw.reserve(32);
  // Turns each pair of hex digits into one byte, so "ff" becomes 255 and 64 digits become 32
  // bytes.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return raw;
}

// ---- session cookies

std::string_view sessionCookieName(bool secure) { return secure ? kHostSessionCookie : kSessionCookie; }

std::optional<sessionCookieValue> sessionCookie(const httpd::Request& r) {
  for (std::string_view name : {kHostSessionCookie, kSessionCookie}) {
    auto values = webhttp::Cookies(r, name);
    if (values.empty()) continue;
    // A doubled name ends the search at once. Falling through to the older name would let a
    // request with two secure cookies still be signed in by a third one.
    if (values.size() > 1) return std::nullopt;
    return sessionCookieValue{.Value = std::move(values.front()), .HostName = name == kHostSessionCookie};
  }
  return std::nullopt;
}

// ---- CSRF

std::string_view csrfCookieName(bool secure) { return secure ? "__Host-velta_csrf" : "velta_csrf"; }

std::string csrfTokenOf(std::string_view sessionCookie) {
  // The cookie is the HMAC key and the label is the message, so the token can be recomputed from
  // the request alone and needs no storage.
  return crypto::HexEncode(crypto::HMACSHA256(sessionCookie, "velta console csrf"));
}

void setCSRFCookie(httpd::Response& w, bool secure, std::string_view token) {
  // Browsers accept a "__Host-" name only with Secure, Path "/" and no Domain; name and flag both
  // come from secure, so they can't disagree.
  webhttp::AddSetCookie(w, {.Name = std::string(csrfCookieName(secure)),
                            .Value = std::string(token),
                            .Path = "/",
                            .Secure = secure,
                            .SameSite = webhttp::SetCookie::SameSiteMode::Strict});
}

std::string ensureCSRF(httpd::Response& w, const httpd::Request& r, bool secure, std::string_view sessionCookie) {
  std::string token = csrfTokenOf(sessionCookie);
  // Compares with the derived token, so a cookie left from an earlier session is overwritten as
  // well as a missing one.
  if (webhttp::Cookie(r, csrfCookieName(secure)) != token) setCSRFCookie(w, secure, token);
  return token;
}

bool checkCSRF(httpd::Request& r, std::string_view expected) {
  std::string submitted = r.Header().Get("X-CSRF-Token");
  // The body is read only when the header is empty. A wrong header is not rescued by a right form
  // field, and a form that fails to parse leaves submitted empty.
  if (submitted.empty()) {
    if (auto f = webhttp::RequestForm(r, kWriteBodyLimit)) submitted = (*f)->Values.PostValue("csrf_token");
  }
  // CRYPTO_memcmp needs equal lengths, so they are compared first. An empty expected value is
  // refused here, as it would otherwise match a request without a token.
  if (expected.empty() || submitted.size() != expected.size()) return false;
  return CRYPTO_memcmp(submitted.data(), expected.data(), expected.size()) == 0;
}

// ---- write bodies

bool requireWriteForm(httpd::Request& r, httpd::Response& w, writeBody kind) {
  if (r.Method() == "GET" || r.Method() == "HEAD" || kind == writeBody::json) return true;
  auto failed = [&](const base::Error& err) {
    // Tested before the size error, so an upload over the cap answers 400, not 413.
    if (kind == writeBody::upload) return failBadRequest(w, kBadUploadText);
    if (base::Is(err, httpd::ErrBodyTooLarge)) return failWith(w, httpd::ErrBodyTooLarge.Text(), 413);
    failBadRequest(w, kBadFormText);
  };
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) {
    failed(form.error());
    return false;
  }
  // A form's body that is not part of the form (that of a DELETE, which
  // htmx sends URL-encoded) is left unread, as every reader leaves it.
  if (webhttp::IsFormContentType(r.Header().Get("Content-Type"))) return true;
  // Any other body is not a form: only an empty one passes.
  auto rest = r.ReadBody(kWriteBodyLimit);
  // A body that was read but is not empty counts as a bad form, while a failed read keeps its own
  // error, so that one over the cap can still answer 413.
  if (!rest || !rest->empty()) {
    failed(rest ? webhttp::ErrBadForm : rest.error());
    return false;
  }
  return true;
}

// ---- local paths

bool safeLocalPath(std::string_view s) {
  if (s.empty() || !s.starts_with("/") || s.starts_with("//") || s.starts_with("/\\")) return false;
  for (char c : s) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xE4 would be negative there and
    // be taken for a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  auto u = base::ParseUrl(s);
  return u && u->Scheme.empty() && u->Host.empty();
}

std::string sameOriginLocalPath(const httpd::Request& r, std::string_view raw) {
  if (raw.empty()) return {};
  auto u = base::ParseUrl(raw);
  if (!u) return {};
  // The host is compared with its port, and a reference without a host passes as local. The scheme
  // is not compared.
  if (!u->Host.empty() && u->Host != r.Host()) return {};
  if (!safeLocalPath(u->Path)) return {};
  std::string out = u->EscapedPath();
  if (!u->RawQuery.empty()) out += "?" + u->RawQuery;
  return out;
}

std::string pageReturnTo(const httpd::Request& r) {
  for (const char* h : {"HX-Current-URL", "Referer"}) {
    std::string p = sameOriginLocalPath(r, r.Header().Get(h));
    // A login page address doesn't end the loop, so the Referer still gets its turn; returning it
    // would send the user back to the login page after signing in.
    if (!p.empty() && p != "/ui/login" && !p.starts_with("/ui/login?")) return p;
  }
  return {};
}

bool scriptRequest(const httpd::Request& r) {
  if (r.Header().Get("HX-Request") == "true" || !r.Header().Get("X-CSRF-Token").empty()) return true;
  // A request without Sec-Fetch-Mode counts as a navigation unless one of the headers above marked
  // it.
  const std::string mode = r.Header().Get("Sec-Fetch-Mode");
  return !mode.empty() && mode != "navigate";
}

void redirectToLogin(httpd::Response& w, httpd::Request& r) {
  if (scriptRequest(r)) {
    std::string target = "/ui/login";
    if (std::string back = pageReturnTo(r); !back.empty()) target += "?next=" + base::QueryEscape(back);
    // A script's request would follow a 302 silently and receive the login page as its result;
    // HX-Redirect makes htmx move the whole page instead.
    w.Header().Set("HX-Redirect", target);
    return failUnauthorized(w, kExpiredSessionText);
  }
  std::string target = "/ui/login";
  const std::string& uri = r.Target();
  // Only a GET can be repeated by following a link, so other methods lose their target. Escaping
  // keeps the target's own "?" and "&" inside next.
  if (r.Method() == "GET" && uri != "/ui/login" && safeLocalPath(uri)) target += "?next=" + base::QueryEscape(uri);
  httpd::Redirect(r, w, target, 302);
}

}  // namespace webui
