// The router: parsing method and path patterns, matching requests with Go
// 1.22 ServeMux precedence, and the 404 and 405 answers.
#include "internal/httpd/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/httpd/escape.h"

namespace httpd {

namespace {

// One step of a pattern. "a" is {"a", false, false}, "{id}" is {"id", true, false}, "{rest...}" is
// {"rest", true, true}, a trailing slash is {"", true, true} and "{$}" is the literal {"/", false,
// false}.
struct Segment {
  std::string s;  // literal text, or the wildcard name ("" for a trailing slash)
  bool wild = false;
  bool multi = false;
};

struct Pattern {
  std::string str;  // as registered
  // Empty when the pattern takes any method.
  std::string method;
  std::vector<Segment> segments;
  // Needs at least one segment. parse_pattern sees to that: the path must start with '/', and its
  // first pass adds a segment or fails.
  const Segment& last() const { return segments.back(); }
};

bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool valid_wildcard_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // Bytes from 0x80 up count as letters, so UTF-8 names pass without being decoded.
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    bool digit = c >= '0' && c <= '9';
    if (!(letter || (i > 0 && digit))) return false;
  }
  return true;
}

// Cuts off the method at the first blank, then takes one "/segment" per pass. "GET /a/{id}/" gives
// the method GET and the segments "a", wildcard "id" and the nameless multi of the trailing slash.
base::Result<Pattern> parse_pattern(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return base::Fail(fmt::format("httpd: parsing \"{}\": {}", s, why));
  };
  if (s.empty()) return fail("empty pattern");
  Pattern p;
  p.str = std::string(s);
  std::string_view rest = s;
  if (auto i = s.find_first_of(" \t"); i != std::string_view::npos) {
    p.method = std::string(s.substr(0, i));
    rest = s.substr(i + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    for (unsigned char c : p.method) {
      if (!is_token_char(c)) return fail(fmt::format("invalid method \"{}\"", p.method));
    }
  }
  if (rest.empty() || rest.front() != '/') return fail("host patterns are not supported; a path must start with '/'");
  std::set<std::string, std::less<>> seen;
  while (!rest.empty()) {
    // Holds on each pass: the check above requires a leading '/', and a later pass starts where
    // the previous segment was cut, at a '/'.
    rest.remove_prefix(1);  // the '/'
    if (rest.empty()) {
      // A trailing slash stands for the whole subtree, so it is kept as a multi wildcard without a
      // name.
      p.segments.push_back(Segment{"", true, true});
      break;
    }
    auto i = rest.find('/');
    if (i == std::string_view::npos) i = rest.size();
    std::string_view seg = rest.substr(0, i);
    rest = rest.substr(i);
    auto brace = seg.find('{');
    if (brace == std::string_view::npos) {
      // Stored decoded, because first_segment decodes the request's segments before they are
      // compared.
      p.segments.push_back(Segment{PathUnescapeOr(seg), false, false});
      continue;
    }
    if (brace != 0) return fail("bad wildcard segment (must start with '{')");
    if (seg.back() != '}') return fail("bad wildcard segment (must end with '}')");
    // A lone "{" has already failed on its last character, so seg has at least two and size() - 2
    // can't wrap.
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return fail("{$} not at end");
      // "/" is what first_segment returns for a lone trailing slash, so this literal matches a
      // path that ends right there.
      p.segments.push_back(Segment{"/", false, false});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return fail("{...} wildcard not at end");
    if (name.empty()) return fail("empty wildcard");
    if (!valid_wildcard_name(name)) return fail(fmt::format("bad wildcard name \"{}\"", name));
    // Path values are set by name, so a repeated name would leave two values for one key.
    if (seen.contains(name)) return fail(fmt::format("duplicate wildcard name \"{}\"", name));
    seen.emplace(name);
    p.segments.push_back(Segment{std::string(name), true, multi});
  }
  return p;
}

// How two patterns relate in the requests they match.
enum class Rel { equivalent, more_general, more_specific, disjoint, overlaps };

Rel inverse(Rel r) {
  if (r == Rel::more_general) return Rel::more_specific;
  if (r == Rel::more_specific) return Rel::more_general;
  return r;
}

// Joins the relations of two parts that must both match. "/a/{x}" against "/{y}/b" is more
// specific in the first segment and more general in the second, so they overlap: both match /a/b
// and neither contains the other.
Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::equivalent:
      return r2;
    case Rel::disjoint:
      return Rel::disjoint;
    case Rel::overlaps:
      // One disjoint part settles it, since no request can then match both patterns.
      return r2 == Rel::disjoint ? Rel::disjoint : Rel::overlaps;
    case Rel::more_general:
    case Rel::more_specific:
      if (r2 == Rel::equivalent) return r1;
      if (r2 == inverse(r1)) return Rel::overlaps;
      // What is left is r1 again, overlaps or disjoint, and the last two outweigh r1.
      return r2;
  }
  return Rel::disjoint;
}

Rel compare_methods(const Pattern& a, const Pattern& b) {
  if (a.method == b.method) return Rel::equivalent;
  if (a.method.empty()) return Rel::more_general;
  if (b.method.empty()) return Rel::more_specific;
  // Impl::match falls back from HEAD to GET, so a GET pattern covers the HEAD requests too.
  if (a.method == "GET" && b.method == "HEAD") return Rel::more_general;
  if (b.method == "GET" && a.method == "HEAD") return Rel::more_specific;
  return Rel::disjoint;
}

Rel compare_segments(const Segment& a, const Segment& b) {
  if (a.multi && b.multi) return Rel::equivalent;
  if (a.multi) return Rel::more_general;
  if (b.multi) return Rel::more_specific;
  if (a.wild && b.wild) return Rel::equivalent;
  if (a.wild) return b.s == "/" ? Rel::disjoint : Rel::more_general;
  if (b.wild) return a.s == "/" ? Rel::disjoint : Rel::more_specific;
  return a.s == b.s ? Rel::equivalent : Rel::disjoint;
}

Rel compare_paths(const Pattern& a, const Pattern& b) {
  // Without a multi at the end a pattern matches a fixed number of segments, so different lengths
  // can't meet.
  if (a.segments.size() != b.segments.size() && !a.last().multi && !b.last().multi) return Rel::disjoint;
  Rel rel = Rel::equivalent;
  std::size_t i = 0;
  for (; i < a.segments.size() && i < b.segments.size(); ++i) {
    rel = combine(rel, compare_segments(a.segments[i], b.segments[i]));
    if (rel == Rel::disjoint) return rel;
  }
  if (i == a.segments.size() && i == b.segments.size()) return rel;
  // The shorter pattern's multi also takes the segments left over in the longer one: "/a/" is more
  // general than "/a/b/c".
  if (a.segments.size() < b.segments.size() && a.last().multi) return combine(rel, Rel::more_general);
  if (b.segments.size() < a.segments.size() && b.last().multi) return combine(rel, Rel::more_specific);
  return Rel::disjoint;
}

Rel compare(const Pattern& a, const Pattern& b) {
  Rel m = compare_methods(a, b);
  if (m == Rel::disjoint) return m;
  return combine(m, compare_paths(a, b));
}

struct Entry {
  Pattern pattern;
  Handler handler;
  std::optional<std::size_t> body_limit;
};

// A tree of decoded segments, with the method as its first level. entry is set where a pattern
// ends and points into Impl::entries, which owns it.
struct Node {
  const Entry* entry = nullptr;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  std::unique_ptr<Node> empty_child;
  std::unique_ptr<Node> multi_child;

  Node* add_child(const std::string& key) {
    // The empty key stands for a single wildcard, and at the root for patterns without a method.
    if (key.empty()) {
      if (!empty_child) empty_child = std::make_unique<Node>();
      return empty_child.get();
    }
    auto& c = children[key];
    if (!c) c = std::make_unique<Node>();
    return c.get();
  }
  const Node* find_child(std::string_view key) const {
    if (key.empty()) return empty_child.get();
    auto it = children.find(key);
    return it == children.end() ? nullptr : it->second.get();
  }
  void add_segments(const std::vector<Segment>& segs, std::size_t i, const Entry* e) {
    if (i == segs.size()) {
      entry = e;
      return;
    }
    const Segment& seg = segs[i];
    // parse_pattern allows a multi only as the last segment, so its node is a leaf and the descent
    // stops here.
    if (seg.multi) {
      multi_child = std::make_unique<Node>();
      multi_child->entry = e;
    } else if (seg.wild) {
      add_child("")->add_segments(segs, i + 1, e);
    } else {
      add_child(seg.s)->add_segments(segs, i + 1, e);
    }
  }
};

// The first segment of an escaped path (decoded) and the rest.
std::pair<std::string, std::string_view> first_segment(std::string_view path) {
  // Splitting comes before decoding, so an escaped slash stays inside its segment: "/a%2Fb/c"
  // gives "a/b" and "/c".
  if (path == "/") return {"/", {}};
  path.remove_prefix(1);
  auto i = path.find('/');
  if (i == std::string_view::npos) i = path.size();
  return {PathUnescapeOr(path.substr(0, i)), path.substr(i)};
}

// Searches depth first and backs out of dead ends, trying the literal child, then the wildcard,
// then the multi, so the more specific pattern wins. A null node is accepted so that find_child's
// result can be passed straight in.
const Node* match_path(const Node* n, std::string_view path, std::vector<std::string>& matches) {
  if (n == nullptr) return nullptr;
  if (path.empty()) return n->entry ? n : nullptr;
  auto [seg, rest] = first_segment(path);
  // Failed branches are cut back to this length. With "/a/{x}/c" and "/{p...}", the path /a/1/d
  // first captures "1", drops it at "d", and ends with "a/1/d" alone.
  std::size_t keep = matches.size();
  if (!seg.empty()) {
    if (auto* m = match_path(n->find_child(seg), rest, matches)) return m;
    matches.resize(keep);
  }
  if (n->empty_child) {
    matches.push_back(seg);
    if (auto* m = match_path(n->empty_child.get(), rest, matches)) return m;
    matches.resize(keep);
  }
  if (n->multi_child) {
    // The nameless multi of a trailing slash captures nothing, and serve skips that segment when
    // it hands out the values.
    if (!n->multi_child->entry->pattern.last().s.empty()) matches.push_back(PathUnescapeOr(path.substr(1)));
    return n->multi_child.get();
  }
  return nullptr;
}

// Whether the pattern matched without its multi taking up any text. "/a/" has two segments: the
// path /a/ has two slashes and is exact, /a/b/ has three and is not. A node from match_path has
// its entry set.
bool exact_match(const Node* n, std::string_view path) {
  if (n == nullptr) return false;
  if (!n->entry->pattern.last().multi) return true;
  if (!path.empty() && path.back() != '/') return false;
  return n->entry->pattern.segments.size() == static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

struct Router::Impl {
  // Held by pointer so that an Entry keeps its address, which the nodes store, when the vector
  // grows.
  std::vector<std::unique_ptr<Entry>> entries;
  Node root;  // children keyed by method; empty_child holds method-less patterns

  // Tries the method's own patterns, then GET's for a HEAD, then those without a method. On
  // failure matches is left empty.
  const Node* match(std::string_view method, std::string_view path, std::vector<std::string>& matches) const {
    matches.clear();
    if (auto* m = match_path(root.find_child(method), path, matches)) return m;
    matches.clear();
    if (method == "HEAD") {
      if (auto* m = match_path(root.find_child("GET"), path, matches)) return m;
      matches.clear();
    }
    // The first lookup, with an empty key, has already searched empty_child.
    if (method.empty()) return nullptr;
    auto* m = match_path(root.empty_child.get(), path, matches);
    if (!m) matches.clear();
    return m;
  }

  void serve(Request& r, Response& w) const;

  std::optional<std::size_t> body_limit(std::string_view method, std::string_view path) const {
    std::vector<std::string> matches;
    const Node* n = match(method, path, matches);
    // nullopt means either that nothing matched or that the pattern was registered without a
    // limit.
    return n ? n->entry->body_limit : std::nullopt;
  }

  // Adds to out without clearing it, since serve calls this for two spellings of the path.
  void matching_methods(std::string_view path, std::set<std::string>& out) const {
    std::vector<std::string> scratch;
    for (const auto& [method, child] : root.children) {
      scratch.clear();
      if (match_path(child.get(), path, scratch)) out.insert(method);
    }
    if (out.contains("GET")) out.insert("HEAD");
  }
};

Router::Router() : impl_(std::make_shared<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// Changes nothing until all checks have passed, so a refused pattern leaves the router as it was.
base::Result<> Router::Handle(std::string_view pattern, Handler handler, std::optional<std::size_t> body_limit) {
  if (!handler) return base::Fail(fmt::format("httpd: nil handler for pattern \"{}\"", pattern));
  TRY_ASSIGN(p, parse_pattern(pattern));
  for (const auto& e : impl_->entries) {
    Rel rel = compare(p, e->pattern);
    // Where one pattern is more specific there is a clear winner, so both may stay. "GET /a/" with
    // "/a/b" is refused: the first is narrower in method, the second in path.
    if (rel == Rel::equivalent || rel == Rel::overlaps) {
      return base::Fail(fmt::format("httpd: pattern \"{}\" conflicts with pattern \"{}\"", p.str, e->pattern.str));
    }
  }
  auto entry = std::make_unique<Entry>(Entry{std::move(p), std::move(handler), body_limit});
  const Entry* e = entry.get();
  impl_->entries.push_back(std::move(entry));
  Node* n = e->pattern.method.empty() ? impl_->root.add_child("") : impl_->root.add_child(e->pattern.method);
  n->add_segments(e->pattern.segments, 0, e);
  return {};
}

void Router::MustHandle(std::string_view pattern, Handler handler, std::optional<std::size_t> body_limit) {
  auto r = Handle(pattern, std::move(handler), body_limit);
  if (!r) base::Fatal(r.error().Text());
}

std::optional<std::size_t> Router::BodyLimit(std::string_view method, std::string_view escaped_path) const {
  return impl_->body_limit(method, escaped_path);
}

std::function<std::optional<std::size_t>(std::string_view, std::string_view)> Router::BodyLimits() const {
  // Shares ownership of the tables, so the function still works after the Router is gone.
  return [impl = impl_](std::string_view method, std::string_view path) { return impl->body_limit(method, path); };
}

void Router::Serve(Request& r, Response& w) const { impl_->serve(r, w); }

// Each way out sets the request's pattern, empty where none applies. The redirects come before the
// 404 and 405 answers, so a path that only needs a slash or cleaning is sent on.
void Router::Impl::serve(Request& r, Response& w) const {
  // The asterisk form names no resource, and nothing is answered for the
  // server as a whole (OPTIONS *): refused, saying so.
  if (r.Target() == "*") {
    r.SetPattern("");
    w.Header().Set("Connection", "close");
    Error(w, "400 Bad Request: the target \"*\" (the whole server) is not served", 400);
    return;
  }
  const std::string& escaped = r.EscapedPath();
  const bool connect = r.Method() == "CONNECT";
  // A CONNECT target is matched as it was sent, with no cleaning and no redirect.
  std::string path = connect ? escaped : CleanPath(escaped);
  std::vector<std::string> matches;
  const Node* n = match(r.Method(), path, matches);
  if (!connect) {
    if (!exact_match(n, path) && !path.ends_with('/')) {
      std::string slashed = path + "/";
      std::vector<std::string> scratch;
      // With only "/docs/" registered, /docs matches nothing but /docs/ matches exactly, so the
      // client is sent there. If "/" is registered too, its match of /docs is not exact and the
      // redirect still happens.
      if (exact_match(match(r.Method(), slashed, scratch), slashed)) {
        std::string to = CleanPath(escaped) + "/";
        // Set before the query is added, so the pattern never carries one.
        r.SetPattern(to);
        if (!r.RawQuery().empty()) to += "?" + r.RawQuery();
        Redirect(r, w, to, 301);
        return;
      }
    }
    // Comes after the slash check, so a path that needs both gets one redirect: /x/../docs goes
    // straight to /docs/.
    if (path != escaped) {
      r.SetPattern(n ? n->entry->pattern.str : "");
      std::string to = path;
      if (!r.RawQuery().empty()) to += "?" + r.RawQuery();
      Redirect(r, w, to, 301);
      return;
    }
  }
  if (n == nullptr) {
    r.SetPattern("");
    std::set<std::string> allowed;
    matching_methods(path, allowed);
    // Lets a GET of /docs, with only "POST /docs/" registered, get a 405 that names POST and not a
    // 404.
    if (!path.ends_with('/')) matching_methods(path + "/", allowed);
    if (!allowed.empty()) {
      std::string allow;
      // The set is sorted and free of duplicates, so Allow reads the same each time, such as "GET,
      // HEAD, POST".
      for (const auto& m : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      w.Header().Set("Allow", allow);
      Error(w, StatusText(405), 405);
      return;
    }
    Error(w, "404 page not found", 404);
    return;
  }
  const Entry* e = n->entry;
  r.SetPattern(e->pattern.str);
  std::size_t mi = 0;
  // match_path captured one value per named wildcard, in pattern order, so the two lists are
  // walked together.
  for (const auto& seg : e->pattern.segments) {
    if (!seg.wild || seg.s.empty()) continue;
    if (mi < matches.size()) r.SetPathValue(seg.s, matches[mi++]);
  }
  e->handler(r, w);
}

Handler Router::AsHandler() const {
  return [impl = impl_](Request& r, Response& w) { impl->serve(r, w); };
}

Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](Request& r, Response& w) {
    // A copy, since the request's own path is replaced below and put back from it after next
    // returns.
    std::string escaped = r.EscapedPath();
    // The prefix is cut off the escaped path by length, so that form must start with it too. With
    // the prefix "/api", /%61pi/x matches only once decoded and gets the 404.
    if (!r.Path().starts_with(prefix) || !escaped.starts_with(prefix)) {
      Error(w, "404 page not found", 404);
      return;
    }
    if (!r.SetEscapedPath(escaped.substr(prefix.size()))) {
      Error(w, "404 page not found", 404);
      return;
    }
    next(r, w);
    (void)r.SetEscapedPath(std::move(escaped));
  };
}

// Works on the text as given: "%2e%2e" is an ordinary name here, not a step up.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  // path.Clean on a rooted path.
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  out.push_back('/');
  i = 1;
  while (i < n) {
    if (in[i] == '/') {
      // Slashes are only skipped; the separator is written when the next name is copied, so
      // repeated ones shrink to one.
      ++i;
    } else if (in[i] == '.' && (i + 1 == n || in[i + 1] == '/')) {
      ++i;
    } else if (in[i] == '.' && in[i + 1] == '.' && (i + 2 == n || in[i + 2] == '/')) {
      i += 2;
      // At the root there is nothing to remove, so "/../a" becomes "/a".
      if (out.size() > 1) {
        out.pop_back();
        while (out.size() > 1 && out.back() != '/') out.pop_back();
        // Drops the separator as well: from "/a/b" the name goes first, leaving "/a/", then this
        // leaves "/a".
        if (out.size() > 1 && out.back() == '/') out.pop_back();
      }
    } else {
      if (out.size() > 1) out.push_back('/');
      while (i < n && in[i] != '/') out.push_back(in[i++]);
    }
  }
  // The loop loses a trailing slash, but matching depends on it, so it is put back: "/a/b/../"
  // becomes "/a/".
  if (in.back() == '/' && out != "/") out.push_back('/');
  return out;
}

}  // namespace httpd
