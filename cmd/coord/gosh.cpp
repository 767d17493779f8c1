/*
 * Trims, lowercases and quotes text and splits URLs by hand, working on bytes and string views.
 * parseURL cuts off the fragment and hands the rest to parseNoFragment, which peels off scheme,
 * query, authority and path in that order. Host, path and fragment pass through unescape, whose
 * Mode decides how strict it is. Failures travel up as short reasons made by failText, and
 * parseURL wraps them once with the quoted URL.
 */
#include "cmd/coord/gosh.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace coordcmd::gosh {

// Returning the unexpected part alone lets functions with different Result value types share this
// helper.
std::unexpected<base::Error> failText(std::string text) { return base::Fail(base::Error(std::move(text))); }

// Go's strings.TrimSpace: ASCII white space plus the Unicode space characters.
size_t spaceLenAt(std::string_view s, size_t i) {
  // Returns the byte length of the space that starts at i, or 0 when there is none; i must be less
  // than s.size().
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Decodes n bytes without reading past the end; a cut-off sequence gives 0, which matches none
  // of the spaces below. The bytes E2 80 89 give 0x2009.
  auto cp = [&](size_t n) -> std::uint32_t {
    if (i + n > s.size()) return 0;
    std::uint32_t r = 0;
    if (n == 2) r = (c & 0x1F) << 6 | (s[i + 1] & 0x3F);
    if (n == 3) r = (c & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
    return r;
  };
  // The lead byte narrows the search: U+0085 and U+00A0 start with C2, U+1680 with E1, the U+20xx
  // spaces with E2 and U+3000 with E3.
  if (c == 0xC2) {
    auto r = cp(2);
    if (r == 0x85 || r == 0xA0) return 2;
  } else if (c == 0xE1 || c == 0xE2 || c == 0xE3) {
    auto r = cp(3);
    if (r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
        r == 0x3000)
      return 3;
  }
  return 0;
}

// The result is a view into the caller's buffer, so that buffer must outlive it. Text made up of
// spaces alone gives an empty view.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = spaceLenAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back over one UTF-8 sequence (at most three bytes for the spaces above).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t n = spaceLenAt(s, start);
    // The space found has to reach exactly to the end. For a space followed by a stray 0x80 byte,
    // start lands on the space, but its length 1 leaves the stray byte over, so trimming stops.
    if (n == 0 || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // Changes ASCII letters alone and ignores the locale, so UTF-8 sequences pass through intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Go's strconv.Quote.
std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
    // stray continuation byte.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    std::uint32_t r = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      r = r << 6 | (cc & 0x3F);
    }
    // Refuses overlong forms, values above U+10FFFF and surrogates, which have the right bit
    // pattern but are not valid UTF-8.
    if (ok && ((n == 2 && r < 0x80) || (n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
               (r >= 0xD800 && r <= 0xDFFF)))
      ok = false;
    // Escapes one byte and resumes at the next, so valid text after a broken sequence survives:
    // the bytes E2 28 become \xe2 followed by a plain parenthesis.
    if (!ok) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    bool printable = !(r <= 0x9F || r == 0xAD || (r >= 0x2028 && r <= 0x2029) || r == 0xFEFF ||
                       (r >= 0x200B && r <= 0x200F) || (r >= 0xE000 && r <= 0xF8FF) || r == 0xFFFE || r == 0xFFFF);
    if (printable) {
      out.append(s.substr(i, n));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}


// Takes the port with its leading colon. Both no port at all and a bare ":" pass, while ":8x" does
// not.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char b : port.substr(1)) {
    if (b < '0' || b > '9') return false;
  }
  return true;
}


std::pair<std::string, std::string> URL::splitHostPort() const {
  std::string_view host = Host, port;
  // The colon counts as a port separator only if digits or nothing follow it. "[::1]:80" gives
  // "::1" and "80"; in "[::1]" the last colon is followed by "1]", so the port stays empty and
  // just the brackets go.
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

// unescape treats Host specially; the other three modes currently decode alike.
enum class Mode { Host, Path, UserPassword, Fragment };

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that isHex accepts, since anything else falls through to the upper-case
// formula.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Go's shouldEscape for the host mode (the only mode whose unescaping
// refuses plain characters).
bool hostNeedsEscape(unsigned char c) {
  if (isAlnum(c)) return false;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '[': case ']': case '<': case '>': case '"': case '-': case '_': case '.': case '~':
      return false;
    default:
      return true;
  }
}

base::Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // The length test comes first, so the two digit reads stay inside s. substr shortens itself
      // at the end, so "a%4" reports "%4".
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return failText("invalid URL escape " + quote(s.substr(i, 3)));
      }
      // In a host, escapes for ASCII characters are refused except "%25": "%41" fails because 4 is
      // below 8, while "%C3%A9" is decoded.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return failText("invalid URL escape " + quote(s.substr(i, 3)));
      }
      // "%2F" gives 2 << 4 | 15 = 47, the slash. A plus sign is not an escape here and stays a
      // plus.
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 3;
      continue;
    }
    if (mode == Mode::Host && c < 0x80 && hostNeedsEscape(c)) {
      return failText("invalid character " + quote(s.substr(i, 1)) + " in host name");
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// Lets "%" through because the caller runs unescape next, and "@" because the caller splits at the
// last one.
bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Checks the port on the raw text before decoding. In brackets, colons belong to the address, so
// only what follows "]" is examined: "[::1]x" fails with the invalid port "x". An empty host
// passes.
base::Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto i = host.rfind(']');
    if (i == std::string_view::npos) return failText("missing ']' in host");
    auto colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) return failText("invalid port " + quote(colonPort) + " after host");
  } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
    auto colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) return failText("invalid port " + quote(colonPort) + " after host");
  }
  return unescape(host, Mode::Host);
}

base::Result<URL> parseNoFragment(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7F) return failText("net/url: invalid control character in URL");
  }
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  std::string_view rest = raw;
  // Looks for a scheme: letters anywhere, digits and "+-." after the first position. Any other
  // character ends the search without one. "localhost:80" therefore has the scheme "localhost".
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return failText("missing protocol scheme");
      u.Scheme = toLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // With a scheme but no slash the remainder is kept undecoded, and Host and Path stay empty:
    // "mailto:a@b" gives the Opaque part "a@b".
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    // Without a scheme, "1a:b" is refused here, but "./a:b" passes because its colon comes after
    // the first slash.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return failText("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view hostPart = authority;
    // Splits at the last "@", so "a@b@host" has the host "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      auto userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return failText("net/url: invalid userinfo");
      // Decoded just to catch bad escapes; the text is dropped and HasUser alone records that it
      // was there.
      TRY(unescape(userinfo, Mode::UserPassword));
      u.HasUser = true;
      hostPart = authority.substr(at + 1);
    }
    TRY_ASSIGN(host, parseHost(hostPart));
    u.Host = std::move(host);
  }
  TRY_ASSIGN(path, unescape(rest, Mode::Path));
  u.Path = std::move(path);
  return u;
}

// Go's url.Parse; errors read `parse "<url>": <reason>`.
base::Result<URL> parseURL(std::string_view raw) {
  std::string_view noFrag = raw, frag;
  bool hasFrag = false;
  if (auto h = raw.find('#'); h != std::string_view::npos) {
    noFrag = raw.substr(0, h);
    frag = raw.substr(h + 1);
    hasFrag = true;
  }
  auto u = parseNoFragment(noFrag);
  // Quotes the URL without its fragment, whereas a bad fragment below quotes the whole input. The
  // inner error stays attached as the cause.
  if (!u) return base::Fail(base::Error::WithCause("parse " + quote(noFrag) + ": " + u.error().Text(), u.error()));
  if (hasFrag && !frag.empty()) {
    auto f = unescape(frag, Mode::Fragment);
    if (!f) return base::Fail(base::Error::WithCause("parse " + quote(raw) + ": " + f.error().Text(), f.error()));
    u->Fragment = std::move(*f);
  }
  return u;
}

}  // namespace coordcmd::gosh
