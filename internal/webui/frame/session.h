// The console's front door, its parts that need no store: the login
// limiter, CSRF tokens, client addresses, local return paths and the
// answer to a request without a session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/crypto/attempts.h"
#include "internal/httpd/httpd.h"

namespace webui {

inline constexpr std::string_view kSessionCookie = "velta_session";
// The session cookie's name with secure cookies: only this host can set
// it, so no sibling host plants a session of its own in its place.
inline constexpr std::string_view kHostSessionCookie = "__Host-velta_session";
// The navigation's collapsed state, set by the console's script (app.js)
// and read for the first paint.
inline constexpr std::string_view kNavCollapsedCookie = "sidebar_collapsed";
inline constexpr std::string_view kExpiredSessionText = "登录已过期,请重新登录";
inline constexpr std::string_view kCSRFText = "页面已过期(可能在别处重新登录过),请刷新页面后重试";
// The body cap of every signed-in write.
inline constexpr std::size_t kWriteBodyLimit = 262144;

// The console's login limiter: it holds the process's limit of wrong
// passwords (crypto::TakePasswordCheck, 5 a minute per address), which
// the agent API shares; right passwords are never counted.
using loginLimiter = crypto::AttemptLimiter;

// 32 random bytes as 64 lower-case hex digits.
std::string randomToken();
// The client address: the connection's host, or behind a loopback proxy the
// last X-Forwarded-For element that is an IP address.
std::string clientIP(const httpd::Request& r);
// The configured admin e-mail is set and equals email, both normalized.
bool isOwnerEmail(std::string_view admin_email, std::string_view email);
// SHA-256 of the session cookie's value (32 raw bytes).
std::string sessionKeyOf(std::string_view cookie);

// "__Host-velta_session" with secure cookies, else "velta_session".
std::string_view sessionCookieName(bool secure);
// The session cookie a request carries.
struct sessionCookieValue {
  std::string Value;
  bool HostName = false;  // sent as "__Host-velta_session"
};
// The "__Host-velta_session" cookie, else the "velta_session" one (a
// browser signed in before secure cookies took the first name, while its
// token lives). None without one, and none when the name read is sent
// twice: a session planted beside the browser's own (a sibling host can
// set "velta_session" for the whole domain) leaves the request signed
// out, never signed in as someone else.
std::optional<sessionCookieValue> sessionCookie(const httpd::Request& r);

// "__Host-velta_csrf" with secure cookies, else "velta_csrf".
std::string_view csrfCookieName(bool secure);
// A session's CSRF token: the HMAC-SHA-256 of a fixed label under the
// session cookie's value, as 64 lower-case hex digits. It is bound to that
// session: no value a page or another host makes up passes for it, and it
// is the same on every box and across restarts.
std::string csrfTokenOf(std::string_view sessionCookie);
// The session's CSRF token; set as the CSRF cookie (Path "/", SameSite
// Strict, Secure as configured, not HttpOnly, no expiry) when the request
// does not carry it already, for the scripts that read it there. A write is
// checked against the session, never against that cookie.
std::string ensureCSRF(httpd::Response& w, const httpd::Request& r, bool secure, std::string_view sessionCookie);
// Sets the CSRF cookie to the token.
void setCSRFCookie(httpd::Response& w, bool secure, std::string_view token);
// The header "X-CSRF-Token", else the body's form field "csrf_token" (never
// the query: a URL is logged, cached and sent on as a referrer), equals
// expected (non-empty), compared in constant time.
bool checkCSRF(httpd::Request& r, std::string_view expected);

// What a console write carries: a form (nearly every write), an upload (a
// multipart form of an import) or a JSON body its handler decodes itself.
enum class writeBody { form, upload, json };
inline constexpr std::string_view kBadFormText = "bad form";
inline constexpr std::string_view kBadUploadText = "上传过大或格式错误";
// The body check of a write (any method but GET and HEAD) before its
// handler runs: the form is decoded once, under the write cap, and kept
// with the request for every later reader, so a handler never reads a
// field of a form that was not there. A form that does not parse, or a
// non-empty body that is no form at all (JSON, plain text), answers 400
// "bad form"; a body over the cap 413 "http: request body too large"; an
// upload's failures of either kind 400 "上传过大或格式错误". A JSON body
// is left to its handler. False when it answered.
bool requireWriteForm(httpd::Request& r, httpd::Response& w, writeBody kind);

// A path on this site: "/…", not "//" or "/\", no control characters (a
// browser drops a tab: "/\t/evil.com" would leave as "//evil.com"), and a
// URL reference with neither scheme nor host.
bool safeLocalPath(std::string_view s);
// raw as a local path of this host (escaped path, "?" and the raw query),
// or "" when it is not one.
std::string sameOriginLocalPath(const httpd::Request& r, std::string_view raw);
// Where the page that made this request was: HX-Current-URL, then Referer,
// when it is a local path other than the login page; else "".
std::string pageReturnTo(const httpd::Request& r);
// A request made by a page's script rather than a navigation.
bool scriptRequest(const httpd::Request& r);
// The answer without a valid session: a script request gets 401 "登录已过期,
// 请重新登录" with HX-Redirect to the login page (next = where its page
// was); a navigation a 302 to the login page (next = itself for a GET).
void redirectToLogin(httpd::Response& w, httpd::Request& r);

}  // namespace webui
