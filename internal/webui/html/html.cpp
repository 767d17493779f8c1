// The run-time half of the HTML builder: escaping, URL segments and
// queries and the sinks' state checks.
#include "internal/webui/html/html.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/url.h"

namespace html {

namespace detail {
// Never called at run time: only named in refused compile-time checks.
void markup_literal_leaves_an_attribute_tag_or_comment_open() {}
void markup_literal_has_an_unquoted_attribute_value() {}
void markup_literal_opens_an_unsupported_element() {}
void markup_literal_fits_nowhere() {}
void attribute_takes_no_data_on_handler_style_hx_on_or_hx_trigger() {}
void attribute_is_not_on_the_allow_list() {}
void url_attribute_needs_the_url_sink() {}
void json_attribute_needs_the_json_attr_sink() {}
void not_a_url_attribute() {}
void not_a_json_attribute() {}
void url_literal_must_start_with_slash_query_fragment_or_http_scheme() {}
void url_literal_has_a_character_that_needs_escaping() {}
void query_key_has_a_character_that_needs_escaping() {}
void id_literal_has_a_character_that_needs_escaping() {}
}  // namespace detail


namespace {

using detail::St;

// U+FFFD, the Unicode replacement character, as its three UTF-8 bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i] (0 when invalid).
std::size_t utf8_len(std::string_view s, std::size_t i) {
  // The caller guarantees i < s.size(); only the bytes after the first are bounds-checked, by
  // cont.
  const auto b0 = static_cast<unsigned char>(s[i]);
  // A continuation byte has the bits 10xxxxxx. One missing at the end of the text fails too, so a
  // cut-off sequence counts as invalid.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b0 < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. The bytes C3 A9
  // give 2.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    // A second byte below 90 would be an overlong form of a code point that fits in three bytes.
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    // Anything above F4 8F lies past U+10FFFF, the last code point.
    if (b0 == 0xF4 && b1 > 0x8F) return 0;
    return 4;
  }
  // Reached by a stray continuation byte, C0, C1 and F5 to FF.
  return 0;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works byte by byte, so "/" becomes "%2F" and a two-byte "é" becomes "%C3%A9".
void percent_to(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : s) {
    // A plain char may be negative, which would make the shift below index outside hex.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

// Ends the sentence of an Error, as in "html: text cannot stand inside a start tag".
std::string_view state_name(St s) {
  switch (s) {
    case St::Text: return "between tags";
    case St::Tag:
    case St::TagScript:
    case St::TagStyle:
    case St::TagRcdata: return "inside a start tag";
    case St::Script: return "inside <script>";
    case St::Style: return "inside <style>";
    case St::Rcdata: return "inside <textarea>/<title>";
    case St::Bad: break;
  }
  return "nowhere";
}

}  // namespace

// Appends to out and keeps what it holds. Both quote characters are escaped as well, so the same
// result fits between tags and inside a quoted attribute value.
void EscapeTo(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of bytes that need nothing, valid UTF-8 sequences included, are
    // copied at once.
    std::size_t j = i;
    while (j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c >= 0x80) {
        const std::size_t n = utf8_len(s, j);
        if (n == 0) break;
        j += n;
        continue;
      }
      if (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' || c == 0) break;
      ++j;
    }
    out.append(s.substr(i, j - i));
    i = j;
    // The run reached the end of the text, so there is no byte left to replace.
    if (i >= s.size()) break;
    switch (s[i]) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '"': out += "&#34;"; ++i; continue;
      case '\'': out += "&#39;"; ++i; continue;
      case '\0': out += kReplacement; ++i; continue;
      default: break;
    }
    // Not the start of a valid UTF-8 sequence.
    out += kReplacement;
    // Skips one byte only, so a good character after a broken one survives: E2 followed by "A"
    // gives the replacement character and then "A".
    ++i;
  }
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  EscapeTo(out, s);
  return out;
}

void PathEscapeTo(std::string& out, std::string_view s) { percent_to(out, s); }

// ---- Url

Url::Url(UrlStart start) : s_(start.str()) {}

Url Url::trusted(std::string url) {
  std::string_view u = url;
  // "//host" and "/\host" start with a slash, yet browsers read them as another host, so they do
  // not count as relative.
  const bool ok = (u.starts_with("/") && !u.starts_with("//") && !u.starts_with("/\\")) || u.starts_with("?") ||
                  u.starts_with("#") || u.starts_with("http://") || u.starts_with("https://");
  if (!ok) throw Error(fmt::format("html: URL {} is neither relative nor http(s)", base::json::Quote(url)));
  // Browsers drop tabs and line breaks inside a URL, so a slash, a tab and a slash would pass the
  // test above and still be read as "//".
  for (char c : u) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      throw Error(fmt::format("html: URL {} holds a control character", base::json::Quote(url)));
  }
  Url r;
  r.s_ = std::move(url);
  return r;
}

// The value stays one segment: "a/b" is appended as "a%2Fb". The caller's URL must already end in
// the slash that precedes it. Dots are not escaped, which is why "." and ".." have to be refused.
Url& Url::seg(std::string_view v) & {
  if (v.empty() || v == "." || v == "..")
    throw Error(fmt::format("html: path segment {} would change the URL's path", base::json::Quote(v)));
  PathEscapeTo(s_, v);
  return *this;
}

Url& Url::path(UrlLit p) & {
  // Appended unescaped, slashes included, unlike the value given to seg.
  s_ += p.str();
  return *this;
}

Url& Url::q(QueryKey k, std::string_view v) & {
  // The first parameter opens the query and later ones extend it: "/x" with a=1 and b=2 becomes
  // "/x?a=1&b=2". A "?" inside a segment was written as "%3F" and does not count.
  s_.push_back(s_.find('?') == std::string::npos ? '?' : '&');
  s_ += k.str();
  s_.push_back('=');
  s_ += base::QueryEscape(v);
  return *this;
}

// ---- Secret

const std::string& Secret::RevealInto(Builder& b) const {
  // Reading the value marks the builder, and Take passes the mark on to the fragment, so output
  // holding a secret stays recognisable.
  b.secret_ = true;
  return v_;
}

// ---- Builder

void Builder::need(bool ok, std::string_view what) {
  // Callers check before they append, so a refused call leaves the markup written so far
  // unchanged.
  if (!ok) throw Error(fmt::format("html: {} {}", what, state_name(st_)));
}

Builder& Builder::operator()(Lit l) {
  // Each literal carries a table giving the state after it for every state it may start in;
  // St::Bad marks a start that does not fit.
  const St next = l.next_[static_cast<int>(st_)];
  if (next == St::Bad)
    throw Error(fmt::format("html: markup {} cannot stand {}", base::json::Quote(l.str()), state_name(st_)));
  out_ += l.str();
  st_ = next;
  return *this;
}

Builder& Builder::operator()(const Raw& r) {
  need(st_ == St::Text, "a fragment cannot stand");
  // The state needs no update: Take lets a fragment go only when it ends between tags, which is
  // where it is inserted.
  out_ += r.s_;
  secret_ = secret_ || r.secret_;
  return *this;
}

Builder& Builder::text(std::string_view v) {
  // Character references are decoded in textarea and title but not in script or style, so escaped
  // text is refused in those two.
  need(st_ == St::Text || st_ == St::Rcdata, "text cannot stand");
  EscapeTo(out_, v);
  return *this;
}

Builder& Builder::text(const Secret& v) { return text(std::string_view(v.RevealInto(*this))); }

Builder& Builder::attr(AttrName name, std::string_view v) {
  need(detail::is_tag(st_), "an attribute cannot stand");
  // The leading space separates this attribute from the tag name or the attribute before it.
  out_.push_back(' ');
  out_ += name.str();
  out_ += "=\"";
  EscapeTo(out_, v);
  out_.push_back('"');
  return *this;
}

Builder& Builder::attr(AttrName name, const Secret& v) { return attr(name, std::string_view(v.RevealInto(*this))); }

Builder& Builder::url(UrlAttrName name, const Url& u) {
  need(detail::is_tag(st_), "a URL attribute cannot stand");
  out_.push_back(' ');
  out_ += name.str();
  out_ += "=\"";
  // HTML escaping comes on top of the percent-encoding: the "&" between two query parameters is
  // written "&amp;", which the browser turns back before it reads the URL.
  EscapeTo(out_, u.str());
  out_.push_back('"');
  return *this;
}

void Builder::json_value(std::string_view name, const std::function<void(base::json::Writer&)>& fn, std::string& out) {
  base::json::Writer j;
  fn(j);
  auto text = j.Finish();
  // A writer that failed throws here, before out is assigned, so no partial JSON reaches the page.
  if (!text) throw Error(fmt::format("html: JSON for {}: {}", name, text.error().Text()));
  out = std::move(*text);
}

Builder& Builder::json_attr(JsonAttrName name, const std::function<void(base::json::Writer&)>& fn) {
  need(detail::is_tag(st_), "a JSON attribute cannot stand");
  std::string json;
  json_value(name.str(), fn, json);
  // htmx evaluates a value that starts with "js:" or "javascript:": only
  // an object may stand here.
  if (!json.starts_with("{")) throw Error(fmt::format("html: {} must hold a JSON object", name.str()));
  out_.push_back(' ');
  out_ += name.str();
  out_ += "=\"";
  EscapeTo(out_, json);
  out_.push_back('"');
  return *this;
}

Builder& Builder::script_json(IdLit id, const std::function<void(base::json::Writer&)>& fn) {
  // The whole element is written in one call, from start tag to end tag, so the state is still
  // between tags afterwards.
  need(st_ == St::Text, "a JSON script cannot stand");
  std::string json;
  json_value("script", fn, json);
  out_ += "<script type=\"application/json\" id=\"";
  out_ += id.str();
  out_ += "\">";
  out_ += json;  // the writer escapes <, > and &: nothing in it can end the script
  out_ += "</script>";
  return *this;
}

Raw Builder::Take() && {
  need(st_ == St::Text, "a fragment must end between tags, not");
  Raw r(std::move(out_), secret_);
  // A moved-from string has unspecified content; clearing it and the secret mark leaves the
  // builder empty.
  out_.clear();
  secret_ = false;
  return r;
}

}  // namespace html
