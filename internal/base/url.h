// URLs and query strings with the rules of Go's net/url: the same split
// into parts, the same escaping and unescaping, the same reassembly and
// the same error texts (`parse "x": ...`, `invalid URL escape "%zz"`).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace base {

// Query parameters: each key with its values in the order given.
class Values {
 public:
  // The first value of key, "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Every value of key (empty when absent).
  const std::vector<std::string>& All(std::string_view key) const;
  void Set(std::string key, std::string value);
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  bool empty() const { return m_.empty(); }
  const std::map<std::string, std::vector<std::string>, std::less<>>& Map() const { return m_; }
  // "k=v&k2=v2" with keys sorted and both sides query-escaped.
  std::string Encode() const;

  bool operator==(const Values& o) const = default;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

// User name and optional password of a URL's authority.
struct Userinfo {
  std::string Username;
  std::string Password;
  bool PasswordSet = false;
  // Escaped "user" or "user:password".
  std::string String() const;
  bool operator==(const Userinfo& o) const = default;
};

// A parsed URL. Path and Fragment are decoded; RawPath and RawFragment hold
// the original text only where it differs from the default escaping.
struct Url {
  std::string Scheme;  // lower-cased
  std::string Opaque;  // the rest after "scheme:" when it does not begin with "/"
  std::optional<Userinfo> User;
  std::string Host;  // "host" or "host:port", brackets kept for IPv6
  std::string Path;
  std::string RawPath;
  bool OmitHost = false;    // "scheme:/path": no "//" authority given
  bool ForceQuery = false;  // a "?" with nothing after it
  std::string RawQuery;     // without the "?"
  std::string Fragment;
  std::string RawFragment;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port after the host's last ":" when it is all digits, else "".
  std::string Port() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The path (or opaque part) and query as sent in an HTTP request line.
  std::string RequestURI() const;
  bool IsAbs() const { return !Scheme.empty(); }
  // The query parsed leniently: malformed pairs are dropped.
  Values Query() const;
  // The URL reassembled as Go's URL.String does.
  std::string String() const;

  bool operator==(const Url& o) const = default;
};

// Parses an absolute URL or a reference. Errors: `parse "<text>": <why>`,
// e.g. "missing protocol scheme", "first path segment in URL cannot contain
// colon", `invalid port ":x" after host`, `invalid URL escape "%zz"`,
// "net/url: invalid control character in URL".
Result<Url> ParseUrl(std::string_view raw);
// Parses an HTTP request target: no fragment, and a relative form must be
// an absolute path (else "invalid URI for request").
Result<Url> ParseRequestUri(std::string_view raw);

// Escaping of one path segment ("/" becomes "%2F") and its inverse.
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);
// Escaping of a query component (space becomes "+") and its inverse
// ("+" becomes a space).
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

// Parses "a=1&b=2&a=3". A pair holding ";" fails with "invalid semicolon
// separator in query"; a bad escape fails with its error. ParseQuery
// returns the first failure; ParseQueryValues keeps every good pair and
// drops the rest (as Go's URL.Query and form reading do).
Result<Values> ParseQuery(std::string_view query);
Values ParseQueryValues(std::string_view query);

}  // namespace base
