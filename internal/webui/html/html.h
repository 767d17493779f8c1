// The console's HTML builder: escaping by construction.
//
// Markup is written as compile-time string literals; run-time data enters a
// page only through typed sinks that escape it for the one context they
// declare:
//
//   html::Builder b;
//   b("<tr");
//   b.attr("id", "row-" + d.ID);
//   b.url("hx-get", html::Url("/ui/devices/").seg(d.ID).path("/row"));
//   b.json_attr("hx-vals", [&](base::json::Writer& j) { j.Object([&] { j.Key("id").String(d.ID); }); });
//   b("><td>");
//   b.text(d.Name);
//   b("</td></tr>");
//   html::Raw row = std::move(b).Take();
//
// What cannot be written:
//   * a run-time string as markup (b(s) with a std::string does not compile);
//   * data in on* handlers, style, hx-on*, hx-trigger, or any attribute off
//     the allow-list (compile error naming the refusal);
//   * a URL attribute through attr(), or a URL that starts with a value;
//   * a literal that leaves a tag's attribute, a comment or an end tag open,
//     or an attribute value unquoted (compile error);
//   * text() inside a tag, or any sink inside <script> or <style>: these
//     throw html::Error, which rendering turns into a clean 500.
//
// The builder keeps the HTML tokenizer's state between pieces, so each
// literal is checked for the state it continues (a table computed at
// compile time, one entry per state).
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace html {

// A refused run-time use of the builder (a sink in the wrong place, a
// value a URL cannot hold); rendering answers it with a 500.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

// Where the tokenizer stands between two pieces.
enum class St : std::uint8_t {
  Text,       // between tags
  Tag,        // inside a start tag, between attributes
  TagScript,  // the same, of <script>
  TagStyle,   // of <style>
  TagRcdata,  // of <textarea> or <title>
  Script,     // inside <script>…</script>
  Style,      // inside <style>…</style>
  Rcdata,     // inside <textarea>/<title>: text, no tags
  Bad,        // the piece cannot follow this state
};
inline constexpr int kStates = 8;
using Table = std::array<St, kStates>;

// Called only while a literal is checked at compile time, and only to
// refuse it: the compiler's error names the function, which says why.
void markup_literal_leaves_an_attribute_tag_or_comment_open();
void markup_literal_has_an_unquoted_attribute_value();
void markup_literal_opens_an_unsupported_element();
void markup_literal_fits_nowhere();
void attribute_takes_no_data_on_handler_style_hx_on_or_hx_trigger();
void attribute_is_not_on_the_allow_list();
void url_attribute_needs_the_url_sink();
void json_attribute_needs_the_json_attr_sink();
void not_a_url_attribute();
void not_a_json_attribute();
void url_literal_must_start_with_slash_query_fragment_or_http_scheme();
void url_literal_has_a_character_that_needs_escaping();
void query_key_has_a_character_that_needs_escaping();
void id_literal_has_a_character_that_needs_escaping();

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
constexpr bool name_char(char c) { return alpha(c) || digit(c) || c == '-' || c == '_' || c == ':' || c == '.'; }

constexpr bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr bool is_tag(St s) { return s == St::Tag || s == St::TagScript || s == St::TagStyle || s == St::TagRcdata; }

// The tokenizer over one literal from one state. Sets open when the
// literal ends inside something the next piece would have to close.
consteval St run(std::string_view s, St st, bool& open, bool& unquoted, bool& unsupported) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  // A literal that continues a start tag must not extend its name or the
  // attribute before it: "<scr" + "ipt>" would fool the builder.
  if (is_tag(st) && n > 0 && !space(s[0]) && s[0] != '>' && s[0] != '/') return St::Bad;
  while (i < n) {
    const char c = s[i];
    switch (st) {
      case St::Text: {
        if (c != '<') {
          ++i;
          break;
        }
        if (i + 1 >= n) {
          open = true;
          return St::Bad;
        }
        const char c1 = s[i + 1];
        if (alpha(c1)) {
          std::size_t j = i + 1;
          while (j < n && !space(s[j]) && s[j] != '/' && s[j] != '>') {
            if (!alpha(s[j]) && !digit(s[j]) && s[j] != '-') return St::Bad;
            ++j;
          }
          std::string_view name = s.substr(i + 1, j - i - 1);
          for (std::string_view banned : {"iframe", "noembed", "noframes", "noscript", "plaintext", "xmp"}) {
            if (iequal(name, banned)) {
              unsupported = true;
              return St::Bad;
            }
          }
          st = iequal(name, "script") ? St::TagScript
               : iequal(name, "style") ? St::TagStyle
               : (iequal(name, "textarea") || iequal(name, "title")) ? St::TagRcdata
                                                                        : St::Tag;
          i = j;
        } else if (c1 == '/') {
          if (i + 2 >= n) {
            open = true;
            return St::Bad;
          }
          if (!alpha(s[i + 2])) return St::Bad;
          std::size_t j = i + 2;
          while (j < n && (alpha(s[j]) || digit(s[j]) || s[j] == '-')) ++j;
          if (j >= n) {
            open = true;
            return St::Bad;
          }
          if (s[j] != '>') return St::Bad;
          i = j + 1;
        } else if (c1 == '!') {
          if (s.substr(i).starts_with("<!--")) {
            std::size_t j = i + 4;
            while (j < n && !s.substr(j).starts_with("-->") && !s.substr(j).starts_with("--!>")) ++j;
            if (j >= n) {
              open = true;
              return St::Bad;
            }
            i = j + (s.substr(j).starts_with("-->") ? 3 : 4);
          } else {
            std::size_t j = s.find('>', i);
            if (j == std::string_view::npos) {
              open = true;
              return St::Bad;
            }
            i = j + 1;
          }
        } else if (c1 == '?') {
          return St::Bad;
        } else {
          ++i;  // a '<' that starts no tag ("a < b")
        }
        break;
      }
      case St::Tag:
      case St::TagScript:
      case St::TagStyle:
      case St::TagRcdata: {
        const St content = st == St::TagScript ? St::Script
                           : st == St::TagStyle ? St::Style
                           : st == St::TagRcdata ? St::Rcdata
                                                 : St::Text;
        if (space(c)) {
          ++i;
        } else if (c == '>') {
          st = content;
          ++i;
        } else if (c == '/') {
          if (i + 1 >= n) {
            open = true;
            return St::Bad;
          }
          if (s[i + 1] != '>') return St::Bad;
          st = content;  // "<script/>" still opens a script
          i += 2;
        } else if (alpha(c)) {
          std::size_t j = i;
          while (j < n && name_char(s[j])) ++j;
          if (j < n && s[j] == '=') {
            if (j + 1 >= n) {
              open = true;
              return St::Bad;
            }
            const char q = s[j + 1];
            if (q != '"' && q != '\'') {
              unquoted = true;
              return St::Bad;
            }
            std::size_t k = s.find(q, j + 2);
            if (k == std::string_view::npos) {
              open = true;
              return St::Bad;
            }
            i = k + 1;
          } else {
            i = j;
          }
        } else {
          return St::Bad;
        }
        break;
      }
      case St::Script:
      case St::Style:
      case St::Rcdata: {
        if (c != '<') {
          ++i;
          break;
        }
        if (st == St::Script && s.substr(i).starts_with("<!--")) return St::Bad;
        std::string_view end = st == St::Script ? "</script" : st == St::Style ? "</style" : "";
        std::string_view rest = s.substr(i);
        bool closes = false;
        if (st == St::Rcdata) {
          for (std::string_view e : {"</textarea", "</title"}) {
            if (rest.size() < e.size()) {
              if (iequal(rest, e.substr(0, rest.size()))) {
                open = true;
                return St::Bad;
              }
            } else if (iequal(rest.substr(0, e.size()), e)) {
              end = e;
              closes = true;
            }
          }
        } else if (rest.size() < end.size()) {
          if (iequal(rest, end.substr(0, rest.size()))) {
            open = true;  // a partial end tag the next piece could finish
            return St::Bad;
          }
        } else {
          closes = iequal(rest.substr(0, end.size()), end);
        }
        if (closes) {
          std::size_t k = i + end.size();
          if (k >= n) {
            open = true;
            return St::Bad;
          }
          if (space(s[k]) || s[k] == '/' || s[k] == '>') {
            std::size_t gt = s.find('>', k);
            if (gt == std::string_view::npos) {
              open = true;
              return St::Bad;
            }
            st = St::Text;
            i = gt + 1;
            break;
          }
        }
        ++i;
        break;
      }
      case St::Bad:
        return St::Bad;
    }
  }
  return st;
}

consteval Table transitions(std::string_view s) {
  Table t{};
  bool any = false;
  for (int k = 0; k < kStates; ++k) {
    bool open = false, unquoted = false, unsupported = false;
    t[k] = run(s, static_cast<St>(k), open, unquoted, unsupported);
    if (open) markup_literal_leaves_an_attribute_tag_or_comment_open();
    if (unquoted) markup_literal_has_an_unquoted_attribute_value();
    if (unsupported) markup_literal_opens_an_unsupported_element();
    any = any || t[k] != St::Bad;
  }
  if (!any) markup_literal_fits_nowhere();
  return t;
}

// Attribute names by what they may carry.
enum class AttrKind : std::uint8_t { Data, Url, Json };

constexpr bool starts_with_ci(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && iequal(s.substr(0, p.size()), p);
}

consteval AttrKind classify_attr(std::string_view n) {
  if (starts_with_ci(n, "on") || iequal(n, "style") || starts_with_ci(n, "hx-on") || iequal(n, "hx-trigger") ||
      starts_with_ci(n, "data-hx-on") || iequal(n, "data-hx-trigger"))
    attribute_takes_no_data_on_handler_style_hx_on_or_hx_trigger();
  for (char c : n) {
    if (!(c >= 'a' && c <= 'z') && !digit(c) && c != '-') attribute_is_not_on_the_allow_list();
  }
  constexpr std::string_view url_names[] = {"href", "action", "src", "hx-get", "hx-post", "hx-put", "hx-delete", "hx-patch"};
  for (auto u : url_names) {
    if (n == u) return AttrKind::Url;
  }
  if (n == "hx-vals" || n == "hx-headers") return AttrKind::Json;
  // data-hx-* is htmx's spelling of hx-*: refused so that data cannot reach
  // htmx behind the lists above.
  if (n.starts_with("data-hx-")) attribute_is_not_on_the_allow_list();
  if ((n.starts_with("data-") || n.starts_with("aria-")) && n.size() > 5) return AttrKind::Data;
  constexpr std::string_view data_names[] = {
      "id",          "class",         "name",       "value",     "type",       "title",     "alt",
      "placeholder", "for",           "form",       "list",      "label",      "role",      "tabindex",
      "colspan",     "rowspan",       "rows",       "cols",      "size",       "maxlength", "minlength",
      "min",         "max",           "step",       "pattern",   "autocomplete", "inputmode", "checked",
      "selected",    "disabled",      "readonly",   "required",  "multiple",   "hidden",    "open",
      "lang",        "dir",           "method",     "enctype",   "accept",     "target",    "rel",
      "width",       "height",        "download",   "datetime",  "spellcheck", "wrap",      "hx-target",
      "hx-swap",     "hx-select",     "hx-include", "hx-confirm", "hx-indicator", "hx-params", "hx-sync",
      "hx-disabled-elt", "hx-swap-oob", "hx-select-oob", "hx-encoding", "hx-prompt"};
  for (auto d : data_names) {
    if (n == d) return AttrKind::Data;
  }
  attribute_is_not_on_the_allow_list();
  return AttrKind::Data;
}

consteval void check_url_chars(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == '`')
      url_literal_has_a_character_that_needs_escaping();
  }
}

}  // namespace detail

// A markup literal: only a string literal converts to it.
class Lit {
 public:
  template <std::size_t N>
  consteval Lit(const char (&s)[N]) : s_(s, N - 1), next_(detail::transitions(std::string_view(s, N - 1))) {}
  std::string_view str() const { return s_; }

 private:
  friend class Builder;
  std::string_view s_;
  detail::Table next_;
};

// The name of an attribute that carries text data.
class AttrName {
 public:
  template <std::size_t N>
  consteval AttrName(const char (&s)[N]) : s_(s, N - 1) {
    switch (detail::classify_attr(s_)) {
      case detail::AttrKind::Url: detail::url_attribute_needs_the_url_sink(); break;
      case detail::AttrKind::Json: detail::json_attribute_needs_the_json_attr_sink(); break;
      case detail::AttrKind::Data: break;
    }
  }
  std::string_view str() const { return s_; }

 private:
  std::string_view s_;
};

// The name of a URL attribute: href, action, src, hx-get/post/put/delete/patch.
class UrlAttrName {
 public:
  template <std::size_t N>
  consteval UrlAttrName(const char (&s)[N]) : s_(s, N - 1) {
    if (detail::classify_attr(s_) != detail::AttrKind::Url) detail::not_a_url_attribute();
  }
  std::string_view str() const { return s_; }

 private:
  std::string_view s_;
};

// The name of a JSON attribute: hx-vals, hx-headers.
class JsonAttrName {
 public:
  template <std::size_t N>
  consteval JsonAttrName(const char (&s)[N]) : s_(s, N - 1) {
    if (detail::classify_attr(s_) != detail::AttrKind::Json) detail::not_a_json_attribute();
  }
  std::string_view str() const { return s_; }

 private:
  std::string_view s_;
};

// The literal start of a URL: "/path" (not "//" or "/\\"), "?query",
// "#fragment", "http://host…" or "https://host…".
class UrlStart {
 public:
  template <std::size_t N>
  consteval UrlStart(const char (&s)[N]) : s_(s, N - 1) {
    detail::check_url_chars(s_);
    const bool ok = (s_.starts_with("/") && !s_.starts_with("//")) || s_.starts_with("?") || s_.starts_with("#") ||
                    (s_.starts_with("http://") && s_.size() > 7) || (s_.starts_with("https://") && s_.size() > 8);
    if (!ok) detail::url_literal_must_start_with_slash_query_fragment_or_http_scheme();
  }
  std::string_view str() const { return s_; }

 private:
  std::string_view s_;
};

// A literal piece that continues a URL ("/edit").
class UrlLit {
 public:
  template <std::size_t N>
  consteval UrlLit(const char (&s)[N]) : s_(s, N - 1) {
    detail::check_url_chars(s_);
  }
  std::string_view str() const { return s_; }

 private:
  std::string_view s_;
};

// A literal element id: letters, digits, "-" and "_".
class IdLit {
 public:
  template <std::size_t N>
  consteval IdLit(const char (&s)[N]) : s_(s, N - 1) {
    if (s_.empty()) detail::id_literal_has_a_character_that_needs_escaping();
    for (char c : s_) {
      if (!detail::alpha(c) && !detail::digit(c) && c != '-' && c != '_') detail::id_literal_has_a_character_that_needs_escaping();
    }
  }
  std::string_view str() const { return s_; }

 private:
  std::string_view s_;
};

// A query key: letters, digits and "-_.~" only.
class QueryKey {
 public:
  template <std::size_t N>
  consteval QueryKey(const char (&s)[N]) : s_(s, N - 1) {
    if (s_.empty()) detail::query_key_has_a_character_that_needs_escaping();
    for (char c : s_) {
      if (!detail::alpha(c) && !detail::digit(c) && c != '-' && c != '_' && c != '.' && c != '~')
        detail::query_key_has_a_character_that_needs_escaping();
    }
  }
  std::string_view str() const { return s_; }

 private:
  std::string_view s_;
};

// A URL built from a literal start plus escaped path segments and query
// values, so a value never decides where a URL goes.
class Url {
 public:
  // The literal start (checked at compile time).
  explicit Url(UrlStart start);
  // A URL the server built itself (for example a page's refresh URL). It
  // must be relative ("/x", not "//x"), a query or fragment, or http(s);
  // anything else throws.
  static Url trusted(std::string url);

  // Appends one path segment, percent-escaped (so "/" and "?" stay inside
  // it). An empty, "." or ".." segment throws: a browser would resolve it.
  Url& seg(std::string_view v) &;
  Url&& seg(std::string_view v) && { return std::move(seg(v)); }
  // Appends a literal piece of path ("/edit").
  Url& path(UrlLit p) &;
  Url&& path(UrlLit p) && { return std::move(path(p)); }
  // Appends "?key=value" or "&key=value", the value query-escaped.
  Url& q(QueryKey k, std::string_view v) &;
  Url&& q(QueryKey k, std::string_view v) && { return std::move(q(k, v)); }
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Url& q(QueryKey k, T v) & {
    return q(k, std::string_view(std::to_string(v)));
  }
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Url&& q(QueryKey k, T v) && {
    return std::move(q(k, std::string_view(std::to_string(v))));
  }

  const std::string& str() const { return s_; }

 private:
  Url() = default;
  std::string s_;
};

class Builder;

// A value that must not be compressed next to text a caller chose (the
// CSRF token, a key shown once): a page that shows one is marked, and the
// marked answer is sent uncompressed.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string v) : v_(std::move(v)) {}
  bool empty() const { return v_.empty(); }
  // The value, for writing into b (which is marked as holding a secret).
  const std::string& RevealInto(Builder& b) const;
  // The value for code that writes no page (comparisons, cookies).
  const std::string& Value() const { return v_; }

 private:
  std::string v_;
};

// Markup made by a builder: the only way a fragment enters another one.
class Raw {
 public:
  Raw() = default;
  std::string_view str() const { return s_; }
  // The bytes, taken over.
  std::string Take() && { return std::move(s_); }
  bool HasSecret() const { return secret_; }
  bool empty() const { return s_.empty(); }

 private:
  friend class Builder;
  Raw(std::string s, bool secret) : s_(std::move(s)), secret_(secret) {}
  std::string s_;
  bool secret_ = false;
};

class Builder {
 public:
  Builder() = default;
  explicit Builder(std::size_t reserve) { out_.reserve(reserve); }

  // Markup literal.
  Builder& operator()(Lit l);
  // A fragment made by another builder (between tags only).
  Builder& operator()(const Raw& r);

  // HTML text (between tags, or inside <textarea>/<title>).
  Builder& text(std::string_view v);
  Builder& text(const Secret& v);
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Builder& text(T v) {
    return text(std::string_view(std::to_string(v)));
  }
  Builder& text(const char* v) { return text(std::string_view(v)); }

  // ` name="value"` inside a start tag.
  Builder& attr(AttrName name, std::string_view v);
  Builder& attr(AttrName name, const Secret& v);
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Builder& attr(AttrName name, T v) {
    return attr(name, std::string_view(std::to_string(v)));
  }
  Builder& attr(AttrName name, const char* v) { return attr(name, std::string_view(v)); }

  // A URL attribute inside a start tag.
  Builder& url(UrlAttrName name, const Url& u);

  // hx-vals / hx-headers: a JSON object written by fn (or the value v
  // written as base::json writes it), escaped for a quoted attribute.
  Builder& json_attr(JsonAttrName name, const std::function<void(base::json::Writer&)>& fn);
  template <typename T>
    requires(!std::is_invocable_v<const T&, base::json::Writer&>)
  Builder& json_attr(JsonAttrName name, const T& v) {
    return json_attr(name, [&](base::json::Writer& j) { j.Value(v); });
  }

  // <script type="application/json" id="id">JSON</script> between tags;
  // the JSON cannot end the script ("<", ">", "&", U+2028/9 escaped).
  Builder& script_json(IdLit id, const std::function<void(base::json::Writer&)>& fn);
  template <typename T>
    requires(!std::is_invocable_v<const T&, base::json::Writer&>)
  Builder& script_json(IdLit id, const T& v) {
    return script_json(id, [&](base::json::Writer& j) { j.Value(v); });
  }

  // The markup so far; it must end between tags. The builder is left empty.
  Raw Take() &&;
  bool HasSecret() const { return secret_; }
  std::size_t size() const { return out_.size(); }
  // Between tags: where a fragment may start and must end.
  bool BetweenTags() const { return st_ == detail::St::Text; }

 private:
  friend class Secret;
  void need(bool ok, std::string_view what);
  void json_value(std::string_view name, const std::function<void(base::json::Writer&)>& fn, std::string& out);

  std::string out_;
  detail::St st_ = detail::St::Text;
  bool secret_ = false;
};

// Escapes s as HTML text or a quoted attribute value (& < > " ' and NUL),
// replacing invalid UTF-8 with U+FFFD.
void EscapeTo(std::string& out, std::string_view s);
std::string Escape(std::string_view s);
// Percent-escapes everything but letters, digits and "-._~" (stricter
// than base::PathEscape: "&", "=", "+", ":" and "@" are escaped too).
void PathEscapeTo(std::string& out, std::string_view s);

// "html: no fragment named ..." — rendering answers it as any failure.
extern const base::Error ErrUnknownFragment;

// Named fragments: each template name of the console is one function,
// registered once; handlers render by name. Read-only once built, so it
// needs no lock.
class Registry {
 public:
  template <typename T>
  void Add(std::string name, void (*fn)(Builder&, const T&)) {
    add(std::move(name), typeid(T), [fn](Builder& b, const void* data) { fn(b, *static_cast<const T*>(data)); });
  }
  bool Has(std::string_view name) const { return fragments_.find(name) != fragments_.end(); }

  // Renders name with data into a fresh buffer: ErrUnknownFragment for a
  // name not registered; a fragment that throws, or data of another type
  // than the fragment takes, is an error naming the fragment.
  template <typename T>
  base::Result<Raw> Render(std::string_view name, const T& data) const {
    return render(name, typeid(T), &data);
  }
  // Renders name with data at the end of b, so that an answer of several
  // fragments is built in one buffer instead of copied together from one
  // per fragment. The same failures as Render; after one, b holds part of
  // the fragment and is fit only to be dropped.
  template <typename T>
  base::Result<> RenderInto(Builder& b, std::string_view name, const T& data) const {
    return render_into(b, name, typeid(T), &data);
  }

 private:
  struct Entry {
    const std::type_info* type;
    std::function<void(Builder&, const void*)> fn;
    // The size of the fragment's last rendering, reserved up front for the
    // next one, so that a page of megabytes is not copied over each time
    // its buffer doubles.
    mutable std::atomic<std::size_t> lastSize{0};
  };
  void add(std::string name, const std::type_info& type, std::function<void(Builder&, const void*)> fn);
  base::Result<Raw> render(std::string_view name, const std::type_info& type, const void* data) const;
  base::Result<> render_into(Builder& b, std::string_view name, const std::type_info& type, const void* data) const;
  std::map<std::string, Entry, std::less<>> fragments_;
};

}  // namespace html
