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

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/webui/html/tokenizer.h"

namespace html {

// A refused run-time use of the builder (a sink in the wrong place, a
// value a URL cannot hold); rendering answers it with a 500.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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
// The named fragments (registry.h).
class Registry;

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

}  // namespace html
