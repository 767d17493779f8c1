// URLs and query strings as Go's net/url splits, escapes, unescapes and
// reassembles them, with its error texts.
#include "internal/base/url.h"

#include "internal/base/text.h"

#include <fmt/format.h>

#include "internal/base/netip.h"

namespace base {

namespace {


// Splits URL and query text into Url and Values and writes them back as text. One table,
// shouldEscape keyed by Mode, tells escape, unescape and validEncoded which characters may stand
// raw, so a change to it shifts parsing and output together. ParseUrl cuts off the fragment, then
// parse takes scheme, query, authority and path in that order. A piece is unescaped only after it
// has been cut out, so an escaped delimiter never splits anything, and RawQuery stays escaped
// until parseQueryInto has split it. Failures travel up as Result, and the two public URL parsers
// add the input text to the message.
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isAlnum(unsigned char c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9');
}

bool isHex(char c) {
  return ('0' <= c && c <= '9') || ('a' <= c && c <= 'f') || ('A' <= c && c <= 'F');
}

// Needs a digit that isHex accepts; other input falls through to the last line and gives a
// meaningless number. unescape checks both digits before it decodes.
unsigned char unhex(char c) {
  if ('0' <= c && c <= '9') return static_cast<unsigned char>(c - '0');
  if ('a' <= c && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

// Decides whether byte c must be %-escaped in the given part of a URL. The answer defaults to yes,
// so "%", controls and non-ASCII bytes are escaped in every mode.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    // Sub-delimiters, ":" and "[]" of host:port, and the few characters a
    // host could not write %-escaped either.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // These characters are delimiters in some parts and plain data in others. "/" stays raw in a
      // whole path but is escaped in a path segment, where it would start a new segment.
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        // Host and Zone arrive here only with "/", "?" or "@", which would end or split the
        // authority; they fall through to the final true.
        default: break;
      }
      break;
    default: break;
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

// Escapes byte by byte, so a multi-byte UTF-8 character becomes several triplets. It is not
// idempotent: "%" is itself escaped, so "%41" turns into "%2541".
std::string escape(std::string_view s, Mode mode) {
  static constexpr char upper_hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::QueryComponent) {
      out.push_back('+');
    } else if (shouldEscape(c, mode)) {
      out.push_back('%');
      // High four bits first, then the low four: "/" is 47, which is 2 * 16 + 15, giving "%2F".
      out.push_back(upper_hex[c >> 4]);
      out.push_back(upper_hex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Error escapeError(std::string_view s) { return Error("invalid URL escape " + Quote(s)); }
Error invalidHostError(std::string_view s) { return Error("invalid character " + Quote(s) + " in host name"); }

// Works in two passes: the first validates the whole input and notes whether anything needs
// decoding, the second decodes. A failure therefore never yields partial output.
Result<std::string> unescape(std::string_view s, Mode mode) {
  bool any = false;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      any = true;
      // The bounds test comes first so the digits are not read past the end. In "a%4" the "%" is
      // at 1 and 1 + 2 reaches the size 3, so it fails with "%4" as the quoted text.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Fail(escapeError(s.substr(i, 3)));
      }
      std::string_view esc = s.substr(i, 3);
      // A host may %-escape only non-ASCII bytes, plus "%25" for a zone.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && esc != "%25") return Fail(escapeError(esc));
      if (mode == Mode::Zone) {
        auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        // In a zone an escape must decode to "%", a space or a character a host may hold raw:
        // "%20" passes, "%2F" does not.
        if (esc != "%25" && v != ' ' && shouldEscape(v, Mode::Host)) return Fail(escapeError(esc));
      }
      i += 3;
    } else {
      if (c == '+') {
        // "+" means a space only in a query component, so only there does it force the decoding
        // pass. Elsewhere it is copied unchanged.
        any = any || mode == Mode::QueryComponent;
      } else if ((mode == Mode::Host || mode == Mode::Zone) && static_cast<unsigned char>(c) < 0x80 &&
                 shouldEscape(static_cast<unsigned char>(c), mode)) {
        return Fail(invalidHostError(s.substr(i, 1)));
      }
      ++i;
    }
  }
  // Without escapes to decode the text is returned as it stands.
  if (!any) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The first pass has proved that two hex digits follow, so no check is needed here. "%C3"
      // gives 12 * 16 + 3 = 195, and the loop's own increment plus the 2 below skips the triplet.
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::QueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// RFC 3986 pchar plus "[]" and "%": whether s can stand as an escaped form.
bool validEncoded(std::string_view s, Mode mode) {
  // "[" and "]" pass here although escape would encode them, so a path given with raw brackets
  // keeps them. "%" passes without a look at its digits; EscapedPath and EscapedFragment unescape
  // the text next, which checks them.
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// The port includes its leading ":". Both "" and ":" are valid, and only the digits are checked,
// not the numeric range.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Characters Go accepts in the userinfo of an authority (any non-ASCII
// byte is refused).
bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      // "@" is allowed because parseAuthority cuts at the last one, so earlier ones belong to the
      // userinfo.
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool containsCtlByte(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < ' ' || c == 0x7f) return true;
  }
  return false;
}

// Both members are views into the text given to getScheme and live only as long as it does.
struct SchemeSplit {
  std::string_view scheme, rest;
};

// Scans to the first character that settles the matter. An empty scheme with the full text as rest
// means there is none, which is not an error.
Result<SchemeSplit> getScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z')) continue;
    if (('0' <= c && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter, so "1a:b" has none; ParseUrl later refuses it for the
      // colon in its first segment.
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(std::string("missing protocol scheme"));
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The colons inside an IPv6 literal are not port separators, so the port is looked for only
    // after the last "]".
    auto i = host.rfind(']');
    if (i == std::string_view::npos) return Fail(std::string("missing ']' in host"));
    std::string_view colon_port = host.substr(i + 1);
    if (!validOptionalPort(colon_port)) return Fail("invalid port " + Quote(colon_port) + " after host");
    // "%25" introduces a zone, which may use escapes of its own.
    if (auto zone = host.substr(0, i).find("%25"); zone != std::string_view::npos) {
      // "[fe80::1%25en0]:80" is cut into "[fe80::1", "%25en0" and "]:80". Only the middle piece
      // gets the zone rules, and the joined result is "[fe80::1%en0]:80".
      TRY_ASSIGN(h1, unescape(host.substr(0, zone), Mode::Host));
      TRY_ASSIGN(h2, unescape(host.substr(zone, i - zone), Mode::Zone));
      TRY_ASSIGN(h3, unescape(host.substr(i), Mode::Host));
      return h1 + h2 + h3;
    }
  } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!validOptionalPort(colon_port)) return Fail("invalid port " + Quote(colon_port) + " after host");
  }
  return unescape(host, Mode::Host);
}

Result<void> parseAuthority(std::string_view authority, Url& u) {
  // The last "@" ends the userinfo: "a@b@host" has user "a@b" and host "host".
  auto at = authority.rfind('@');
  // The host is parsed before the userinfo is checked, so when both are bad the host error is the
  // one reported.
  TRY_ASSIGN(host, parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) {
    u.Host = std::move(host);
    return {};
  }
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return Fail(std::string("net/url: invalid userinfo"));
  Userinfo ui;
  // The first ":" separates the password, so "u:p:q" gives user "u" and password "p:q". The cut
  // precedes unescaping, which lets "%3A" stand for a colon in the name.
  if (auto colon = info.find(':'); colon == std::string_view::npos) {
    TRY_ASSIGN(name, unescape(info, Mode::UserPassword));
    ui.Username = std::move(name);
  } else {
    TRY_ASSIGN(name, unescape(info.substr(0, colon), Mode::UserPassword));
    TRY_ASSIGN(pass, unescape(info.substr(colon + 1), Mode::UserPassword));
    ui.Username = std::move(name);
    ui.Password = std::move(pass);
    // Set even for an empty password, which keeps "u:" distinct from "u" when String writes it
    // back.
    ui.PasswordSet = true;
  }
  u.User = std::move(ui);
  u.Host = std::move(host);
  return {};
}

Result<void> setPath(Url& u, std::string_view p) {
  TRY_ASSIGN(path, unescape(p, Mode::Path));
  // RawPath is kept only when escaping the decoded path would not reproduce the input. "/a%20b"
  // round-trips and leaves it empty; "/a%2Fb" decodes to "/a/b", so the original must be stored or
  // the escaped slash would be lost.
  u.RawPath = escape(path, Mode::Path) == p ? std::string() : std::string(p);
  u.Path = std::move(path);
  return {};
}

// Follows the same rule as setPath: RawFragment stays empty when the default escaping gives back
// f.
Result<void> setFragment(Url& u, std::string_view f) {
  TRY_ASSIGN(frag, unescape(f, Mode::Fragment));
  u.RawFragment = escape(frag, Mode::Fragment) == f ? std::string() : std::string(f);
  u.Fragment = std::move(frag);
  return {};
}

// Expects text whose fragment the caller has already removed if it wants one. via_request selects
// the stricter rules for a request target.
Result<Url> parse(std::string_view raw, bool via_request) {
  if (containsCtlByte(raw)) return Fail(std::string("net/url: invalid control character in URL"));
  if (raw.empty() && via_request) return Fail(std::string("empty url"));
  Url u;
  // The bare "*" target is taken whole, before the rootless-path checks below could refuse it.
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  TRY_ASSIGN(split, getScheme(raw));
  u.Scheme = std::string(split.scheme);
  for (char& c : u.Scheme) {
    if ('A' <= c && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest = split.rest;

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      // A rootless path after a scheme is opaque.
      u.Opaque = std::string(rest);
      return u;
    }
    if (via_request) return Fail(std::string("invalid URI for request"));
    // A relative reference whose first segment holds ":" would read as a
    // scheme.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail(std::string("first path segment in URL cannot contain colon"));
    }
  }

  bool has_authority = rest.starts_with("//");
  // With a scheme, "//" starts an authority. Without one, "///x" stays a path, and a request
  // target such as "//h/p" is a path too.
  if ((!u.Scheme.empty() || (!via_request && !rest.starts_with("///"))) && has_authority) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    TRY(parseAuthority(authority, u));
  } else if (!u.Scheme.empty() && rest.starts_with("/")) {
    u.OmitHost = true;
  }
  TRY(setPath(u, rest));
  return u;
}

Error urlError(std::string_view raw, const Error& cause) {
  return Error::WithCause("parse " + Quote(raw) + ": " + cause.Text(), cause);
}

// Go's splitting of Host for Hostname and Port.
std::pair<std::string_view, std::string_view> splitHostPortLoose(std::string_view host_port) {
  std::string_view host = host_port, port;
  // A suffix counts as a port only if it is ":" plus digits. For "[::1]" the last colon starts
  // ":1]", which fails, so the whole text stays the host and the brackets are removed below.
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }

const std::vector<std::string>& Values::All(std::string_view key) const {
  // A static empty vector gives the returned reference something to point to when the key is
  // absent. For a present key the reference points into the map and ends with that entry.
  static const std::vector<std::string> none;
  auto it = m_.find(key);
  return it == m_.end() ? none : it->second;
}

// Replaces all earlier values of the key, whereas Add appends to them.
void Values::Set(std::string key, std::string value) { m_[std::move(key)] = {std::move(value)}; }

void Values::Add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }

void Values::Del(std::string_view key) {
  if (auto it = m_.find(key); it != m_.end()) m_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      // Testing out rather than a counter puts "&" between pairs only, also when a key without
      // values is skipped.
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string Userinfo::String() const {
  std::string s = escape(Username, Mode::UserPassword);
  if (PasswordSet) s += ":" + escape(Password, Mode::UserPassword);
  return s;
}

std::string Url::Hostname() const { return std::string(splitHostPortLoose(Host).first); }

std::string Url::Port() const { return std::string(splitHostPortLoose(Host).second); }

std::string Url::EscapedPath() const {
  // RawPath is a hint, used only while it still decodes to Path. If a caller changes Path alone,
  // the stale RawPath is ignored and Path is escaped afresh.
  if (!RawPath.empty() && validEncoded(RawPath, Mode::Path)) {
    auto p = unescape(RawPath, Mode::Path);
    if (p && *p == Path) return RawPath;
  }
  // The default escaping would write "%2A", which is no longer the "*" request target.
  if (Path == "*") return "*";
  return escape(Path, Mode::Path);
}

std::string Url::EscapedFragment() const {
  if (!RawFragment.empty() && validEncoded(RawFragment, Mode::Fragment)) {
    auto f = unescape(RawFragment, Mode::Fragment);
    if (f && *f == Fragment) return RawFragment;
  }
  return escape(Fragment, Mode::Fragment);
}

std::string Url::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    // An opaque part starting with "//" gets the scheme in front, so it reads as an absolute URL
    // and not as a path.
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
  return result;
}

Values Url::Query() const { return ParseQueryValues(RawQuery); }

std::string Url::String() const {
  std::string buf;
  if (!Scheme.empty()) {
    buf += Scheme;
    buf.push_back(':');
  }
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    bool authority = false;
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        // A scheme with neither host, user nor path gets no "//", so it is written as just
        // "scheme:".
        if (!Host.empty() || !Path.empty() || User) {
          buf += "//";
          authority = true;
        }
        if (User) {
          buf += User->String();
          buf.push_back('@');
        }
        if (!Host.empty()) buf += escape(Host, Mode::Host);
      }
    }
    std::string path = EscapedPath();
    // Keeps a relative path from running into the host: host "h" and path "a" give "//h/a".
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf.push_back('/');
    // Without an authority a path must not begin with "//", or it reads
    // back as one: "//evil.example/x" would name the host evil.example.
    // (Without a scheme, "///x" already reads back as a path.)
    if (!authority && path.starts_with("//") && !(Scheme.empty() && path.starts_with("///"))) buf += "/.";
    if (buf.empty()) {
      // "this:that" as a first segment would read as a scheme.
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    buf.push_back('?');
    buf += RawQuery;
  }
  if (!Fragment.empty()) {
    buf.push_back('#');
    buf += EscapedFragment();
  }
  return buf;
}

Result<Url> ParseUrl(std::string_view raw) {
  auto hash = raw.find('#');
  std::string_view before = raw.substr(0, hash);
  auto u = parse(before, false);
  if (!u) return Fail(urlError(before, u.error()));
  if (hash == std::string_view::npos) return u;
  std::string_view frag = raw.substr(hash + 1);
  // A "#" with nothing after it leaves no trace in the result, unlike a trailing "?".
  if (frag.empty()) return u;
  if (auto r = setFragment(*u, frag); !r) return Fail(urlError(raw, r.error()));
  return u;
}

Result<Url> ParseRequestUri(std::string_view raw) {
  // No fragment is split off here, so a "#" stays part of the path or query.
  auto u = parse(raw, true);
  if (!u) return Fail(urlError(raw, u.error()));
  return u;
}

std::string PathEscape(std::string_view s) { return escape(s, Mode::PathSegment); }

Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Mode::PathSegment); }

std::string QueryEscape(std::string_view s) { return escape(s, Mode::QueryComponent); }

Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Mode::QueryComponent); }

namespace {

// Go's parseQuery: every good pair goes into m; the error is the last
// semicolon failure, else the first unescape failure.
std::optional<Error> parseQueryInto(Values& m, std::string_view query) {
  std::optional<Error> err;
  while (!query.empty()) {
    std::string_view key = query;
    if (auto amp = query.find('&'); amp != std::string_view::npos) {
      key = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      query = {};
    }
    if (key.find(';') != std::string_view::npos) {
      // Overwrites an earlier error, while unescape failures are stored only if none is set.
      // "a=%zz&b;c" therefore reports the semicolon.
      err = Error("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    // Only the first "=" separates, so "a=b=c" has the value "b=c". A pair without "=" gets an
    // empty value, the same as "a=".
    if (auto eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = QueryUnescape(key);
    if (!k) {
      if (!err) err = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      if (!err) err = v.error();
      continue;
    }
    m.Add(std::move(*k), std::move(*v));
  }
  return err;
}

}  // namespace

Result<Values> ParseQuery(std::string_view query) {
  Values m;
  // One bad pair discards the good ones already collected.
  if (auto err = parseQueryInto(m, query)) return Fail(*err);
  return m;
}

Values ParseQueryValues(std::string_view query) {
  Values m;
  // The returned error is dropped on purpose; m already holds the pairs that parsed.
  parseQueryInto(m, query);
  return m;
}

}  // namespace base
