// The terminal proxy's rewriting of a browser's request and of the
// terminal host's answer. The first input byte picks the entry:
//   0: the path (terminalUpstreamPath): refused, or a path below
//      "/ui/admin/terminal/" with the same decoded segments, none of them
//      ".", ".." or holding "/" or "\", that rewrites to itself; and
//      queryParsable agrees with base::ParseQuery;
//   1: the query (withAccountArg): the daemon reads the authorised account
//      as its first "arg", then the browser's values unchanged;
//   2: the request head sent upstream, from fields, a method, a query and a
//      bearer out of the input: it parses back line by line to the fields a
//      second reader expects (Host once and the upstream's, no forwarding,
//      hop-by-hop, Connection-named or dropped field, the browser's cookie
//      and authorisation never, the bearer once, the upgrade fields exactly
//      when the browser asked for a WebSocket) and no line of it comes from
//      a value's line break;
//   3: the answer's fields and the WebSocket hand-off: no hop-by-hop or
//      Connection-named field reaches the browser, a 101 carries no
//      Content-Length, and the 101 head written to the browser parses with
//      "Connection: Upgrade" and the upstream's Upgrade once each.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/base/url.h"
#include "internal/httpd/exchange.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/proxy_head.h"
#include "internal/webui/terminals/terminal_paths.h"
#include "internal/webui/terminals/terminal_proxy.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

void path(std::string_view in) {
  const std::string out = webui::terminalUpstreamPath(in);
  FUZZ_CHECK(webui::queryParsable(in) == base::ParseQuery(in).has_value(), in);
  if (out.empty()) return;
  FUZZ_CHECK(out.starts_with("/ui/admin/terminal/"), in, out);
  FUZZ_CHECK(webui::terminalUpstreamPath(out) == out, in, out);
  for (char c : out) {
    const auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u > 0x20 && u < 0x7f && c != '?' && c != '#' && c != '\\', in, out);
  }
  const auto got = splitAll(std::string_view(out).substr(1), '/');
  const auto sent = splitAll(in.substr(1), '/');
  FUZZ_CHECK(got.size() == sent.size(), in, out);
  for (std::size_t i = 0; i < got.size(); ++i) {
    auto a = base::PathUnescape(got[i]);
    auto b = base::PathUnescape(sent[i]);
    FUZZ_CHECK(a && b && *a == *b, in, out);
    FUZZ_CHECK(*a != "." && *a != ".." && a->find_first_of("/\\") == std::string::npos, in, out, *a);
  }
}

void query(fuzz::Input& input, std::string_view in) {
  const std::string_view account = input.text();
  const std::string_view raw = input.rest();
  auto before = base::ParseQuery(raw);
  if (!before) return;
  const std::string sent = webui::withAccountArg(*before, account);
  auto after = base::ParseQuery(sent);
  FUZZ_CHECK(after, in, sent);
  std::vector<std::string> args{std::string(account)};
  const auto& own = before->All("arg");
  args.insert(args.end(), own.begin(), own.end());
  FUZZ_CHECK(after->All("arg") == args, in, sent);
  for (const auto& [k, vs] : after->Map()) {
    if (k == "arg") continue;
    // "&&" and a trailing "&" add nothing; every other key keeps its values.
    FUZZ_CHECK(before->All(k) == vs, in, sent, k);
  }
  for (const auto& [k, vs] : before->Map()) FUZZ_CHECK(after->Has(k), in, sent, k);
}

bool tokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Fields as the server's parser hands them over: names are tokens (a name
// is made one here), values hold no NUL. A value may hold a line break,
// which the proxy must not pass on.
Fields readFields(fuzz::Input& input, int most) {
  static constexpr std::string_view kNames[] = {
      "Host",          "Connection",       "Upgrade",        "Sec-WebSocket-Key", "Cookie",     "Authorization",
      "X-Velta-Account", "X-Forwarded-For", "x-forwarded-proto", "Forwarded",      "Keep-Alive", "Transfer-Encoding",
      "Content-Length", "Te",              "Trailer",        "Proxy-Authorization", "Origin",  "Sec-WebSocket-Version"};
  Fields out;
  for (int n = 0; n < most && !input.empty(); ++n) {
    const std::uint8_t pick = input.byte();
    std::string name;
    if (pick < 2 * std::size(kNames)) {
      name = std::string(kNames[pick % std::size(kNames)]);
      if (pick >= std::size(kNames)) {
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
    } else {
      for (char c : input.text()) {
        if (tokenChar(c)) name.push_back(c);
      }
      if (name.empty()) name = "X-Empty";
    }
    out.emplace_back(std::move(name), std::string(input.text()));
  }
  return out;
}

// The head's lines without their CRLF; fails on a bare CR or LF.
std::vector<std::string_view> headLines(std::string_view head, std::string_view in) {
  FUZZ_CHECK(head.ends_with("\r\n\r\n"), in, head);
  head.remove_suffix(4);
  std::vector<std::string_view> lines;
  for (;;) {
    auto at = head.find("\r\n");
    std::string_view line = head.substr(0, at);
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos && !line.empty(), in, head);
    lines.push_back(line);
    if (at == std::string_view::npos) break;
    head.remove_prefix(at + 2);
  }
  return lines;
}

Fields parseFields(const std::vector<std::string_view>& lines, std::string_view in) {
  Fields out;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(": ");
    FUZZ_CHECK(colon != std::string_view::npos && colon > 0, in, lines[i]);
    const std::string_view name = lines[i].substr(0, colon);
    FUZZ_CHECK(std::all_of(name.begin(), name.end(), tokenChar), in, lines[i]);
    out.emplace_back(std::string(name), std::string(lines[i].substr(colon + 2)));
  }
  return out;
}

std::vector<std::string> connectionTokens(const Fields& fields) {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields) {
    if (!iequal(k, "Connection")) continue;
    for (auto t : splitAll(v, ',')) {
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (!t.empty()) out.emplace_back(t);
    }
  }
  return out;
}

bool isHopByHop(std::string_view k) {
  for (std::string_view h : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                             "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    if (iequal(k, h)) return true;
  }
  return false;
}

bool named(const std::vector<std::string>& list, std::string_view k) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& n) { return iequal(n, k); });
}

const Fields* findField(const Fields& f, std::string_view k) {
  static thread_local Fields one;
  one.clear();
  for (const auto& p : f) {
    if (iequal(p.first, k)) one.push_back(p);
  }
  return &one;
}

void requestHead(fuzz::Input& input, std::string_view in) {
  static constexpr std::string_view kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS"};
  const std::uint8_t flags = input.byte();
  const std::string method(kMethods[flags % std::size(kMethods)]);
  httpd::ProxyUpstream up;
  up.Host = flags & 0x08 ? "100.64.0.7:7681" : "ttyd.local";
  up.PathPrefix = flags & 0x10 ? "/base" : "";
  httpd::ProxyRequest out;
  out.EscapedPath = webui::terminalUpstreamPath(input.text());
  // The query as a request target can carry it (no white space or
  // control bytes), and only when it parses: the proxy refuses others.
  std::string q(input.text());
  if (std::any_of(q.begin(), q.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }) ||
      !base::ParseQuery(q)) {
    q.clear();
  }
  if (flags & 0x20) {
    auto checked = base::ParseQuery(q);
    out.RawQuery = webui::withAccountArg(checked ? *checked : base::Values{}, "acct-1");
  } else {
    out.RawQuery = q;
  }
  out.Drop = {"Cookie", "Authorization", "X-Velta-Account"};
  if (flags & 0x40) out.Bearer = "eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiJ0In0.c2ln";
  const std::size_t bodySize = flags & 0x80 ? input.byte() : 0;

  Fields sent = readFields(input, 24);
  httpd::Headers in_h;
  for (auto& [k, v] : sent) {
    // The server's parser folds continuation lines into spaces: an
    // Upgrade value never holds a line break.
    if (iequal(k, "Upgrade")) std::replace_if(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    in_h.Add(k, v);
  }
  const std::string head = httpd::ProxyRequestHead(method, up, out, in_h, bodySize);
  const auto lines = headLines(head, in);
  const std::string target = up.PathPrefix + (out.EscapedPath.empty() ? "/" : out.EscapedPath) +
                             (out.RawQuery.empty() ? "" : "?" + out.RawQuery);
  FUZZ_CHECK(lines[0] == method + " " + target + " HTTP/1.1", in, head);
  const Fields got = parseFields(lines, in);

  // The second reader's expectation.
  const auto conn = connectionTokens(sent);
  bool asksUpgrade = false;
  for (const auto& t : conn) asksUpgrade = asksUpgrade || iequal(t, "upgrade");
  asksUpgrade = asksUpgrade && !findField(sent, "Upgrade")->empty();
  FUZZ_CHECK(httpd::ProxyWantsUpgrade(in_h) == asksUpgrade, in);
  Fields want{{"Host", up.Host}};
  bool declared = false;
  for (const auto& [k, v] : sent) {
    if (iequal(k, "Content-Length") || iequal(k, "Transfer-Encoding")) declared = true;
    if (iequal(k, "Host") || iequal(k, "Content-Length") || isHopByHop(k) || iequal(k, "Forwarded") ||
        (k.size() >= 12 && iequal(k.substr(0, 12), "X-Forwarded-")) || named(conn, k) || named(out.Drop, k) ||
        v.find_first_of("\r\n") != std::string::npos)
      continue;
    want.emplace_back(k, v);
  }
  if (!out.Bearer.empty()) want.emplace_back("Authorization", "Bearer " + out.Bearer);
  if (asksUpgrade) {
    want.emplace_back("Connection", "Upgrade");
    want.emplace_back("Upgrade", findField(sent, "Upgrade")->front().second);
  }
  if (bodySize > 0 || declared) want.emplace_back("Content-Length", std::to_string(bodySize));
  FUZZ_CHECK(got == want, in, head);

  // What must hold whatever the reading.
  FUZZ_CHECK(findField(got, "Host")->size() == 1, in, head);
  FUZZ_CHECK(findField(got, "Cookie")->empty() && findField(got, "X-Velta-Account")->empty() &&
                 findField(got, "Forwarded")->empty() && findField(got, "Transfer-Encoding")->empty(),
             in, head);
  const auto* auth = findField(got, "Authorization");
  FUZZ_CHECK(auth->size() == (out.Bearer.empty() ? 0u : 1u), in, head);
  FUZZ_CHECK(findField(got, "Content-Length")->size() <= 1, in, head);
  for (const auto& [k, v] : got) FUZZ_CHECK(!(k.size() >= 12 && iequal(k.substr(0, 12), "X-Forwarded-")), in, head);
}

void answer(fuzz::Input& input, std::string_view in) {
  const bool switching = input.byte() & 1;
  const Fields from = readFields(input, 24);
  httpd::Headers ah;
  for (const auto& [k, v] : from) ah.Add(k, v);
  const httpd::Headers got = httpd::ProxyAnswerHeaders(ah, switching);
  const auto conn = connectionTokens(from);
  Fields want;
  for (const auto& [k, v] : from) {
    if (isHopByHop(k) || named(conn, k) || (switching && iequal(k, "Content-Length"))) continue;
    want.emplace_back(k, v);
  }
  FUZZ_CHECK(got.All() == want, in);
  if (!switching) return;

  // The hand-off: the browser's 101 as the proxy writes it.
  httpd::Headers h = got;
  h.Set("Connection", "Upgrade");
  h.Set("Upgrade", ah.Get("Upgrade"));
  const std::string head = httpd::detail::SerializeHead(101, h);
  const auto lines = headLines(head, in);
  FUZZ_CHECK(lines[0].starts_with("HTTP/1.1 101 "), in, head);
  const Fields sentBack = parseFields(lines, in);
  const auto* c = findField(sentBack, "Connection");
  FUZZ_CHECK(c->size() == 1 && c->front().second == "Upgrade", in, head);
  FUZZ_CHECK(findField(sentBack, "Upgrade")->size() == 1, in, head);
  FUZZ_CHECK(findField(sentBack, "Content-Length")->empty() && findField(sentBack, "Transfer-Encoding")->empty(), in,
             head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::text(data, size);
  fuzz::Input input(in);
  switch (input.byte() % 4) {
    case 0: path(input.rest()); break;
    case 1: query(input, in); break;
    case 2: requestHead(input, in); break;
    case 3: answer(input, in); break;
  }
  return 0;
}
