// The HTML builder's compile-time half: the tokenizer states a builder
// keeps between pieces, the table of what each literal may continue, and
// the allow-list of attribute names by what they may carry. A literal that
// breaks a rule calls one of the non-constexpr functions below, so the
// compile error names the refusal. Only html.h includes this.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace html {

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

}  // namespace html
