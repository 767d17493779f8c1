// The console's HTML builder under hostile data. The input is a list of
// page pieces, each a choice byte and three data texts; every piece writes
// its data through the builder's sinks (text, attributes, URLs, JSON
// attributes, JSON script blocks, nested fragments, secrets). The output is
// read by a tokenizer that follows the browser's states, and:
//   * it has the same tags, attributes and comments, in the same order, as
//     the same pieces built with harmless data ("x" for every datum);
//   * every text and attribute reads back as the datum written, invalid
//     UTF-8 and NUL shown as U+FFFD;
//   * every URL starts with its literal start (a server-built one is
//     relative or http(s)), and none has a scheme but http or https;
//   * every JSON attribute and JSON script reads as the object written;
//   * the builder refuses only what it documents (an empty, "." or ".."
//     path segment, a server URL that is neither relative nor http(s)).
#include <nlohmann/json.hpp>

#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/base/utf8.h"
#include "internal/webui/html/html.h"

namespace {

// ---- A tokenizer after the HTML standard's states, for the markup the
// builder can make (and what hostile data could try to make of it).

struct Token {
  // Tags use name and attrs, the other kinds use text. A Text token holds the decoded characters,
  // while Comment and Doctype hold the raw source between their delimiters.
  enum Kind { Text, StartTag, EndTag, Comment, Doctype } kind = Text;
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;
};

// The five characters HTML counts as whitespace. Vertical tab is not among them, so it becomes
// part of a name or an unquoted value.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Folds ASCII letters only and ignores the locale, so bytes of a multi-byte UTF-8 sequence pass
// through unchanged.
char lowerOf(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A numeric reference's character: NUL, surrogates and values past
// U+10FFFF read as U+FFFD.
void putUtf8(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  base::AppendUTF8(out, cp);
}

// A character reference at s[i] == '&': appends its character and returns
// the length read, or 0 when there is none (the '&' is then literal).
std::size_t charRef(std::string_view s, std::size_t i, std::string& out) {
  // Each name includes its semicolon, so "&amp" without one stays literal here. "&amp;" matches
  // "amp;" and returns 1 + 4 = 5.
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp;", "&"}, {"lt;", "<"}, {"gt;", ">"}, {"quot;", "\""}, {"apos;", "'"}, {"nbsp;", "\xC2\xA0"}};
  std::string_view rest = s.substr(i + 1);
  for (auto [name, value] : kNamed) {
    if (rest.starts_with(name)) {
      out += value;
      return 1 + name.size();
    }
  }
  if (!rest.starts_with("#")) return 0;
  const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
  // j indexes rest, which starts after the '&', so the digits begin at 1 after "#" and at 2 after
  // "#x". For "&#x41;" the loop stops at j = 4 on the semicolon, the function returns 1 + 4 + 1 =
  // 6 and 'A' is appended.
  std::size_t j = hex ? 2 : 1;
  std::uint32_t cp = 0;
  std::size_t digits = 0;
  for (; j < rest.size(); ++j) {
    const char c = rest[j];
    int d = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) break;
    // Once cp reaches 0x110000 it stops growing, so a long run of digits cannot wrap round to a
    // valid character. The digits are still consumed, and putUtf8 turns the value into U+FFFD.
    if (cp < 0x110000) cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    ++digits;
  }
  // "&#;" and "&#x" have no digits, so they are no reference and the caller keeps the '&' as text.
  if (digits == 0) return 0;
  putUtf8(out, cp);
  return 1 + j + (j < rest.size() && rest[j] == ';' ? 1 : 0);
}

// One pass from left to right that never rescans its output: "&amp;lt;" decodes to "&lt;", not to
// "<". Data escaped twice therefore reads back differently from data escaped once.
std::string decodeRefs(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      if (auto n = charRef(s, i, out)) {
        i += n;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// Run steps through the input at i_ and picks the state by raw_: empty means ordinary markup,
// otherwise the text of the element named there. Plain text gathers in text_ and must be flushed
// before any other token is pushed, or the order of tokens would be wrong. Run moves out_ away, so
// an object is good for one run.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view s) : s_(s) {}

  std::vector<Token> Run() {
    while (i_ < s_.size()) {
      if (raw_.empty()) {
        data();
      } else {
        rawText();
      }
    }
    flush();
    return std::move(out_);
  }

 private:
  void flush() {
    if (text_.empty()) return;
    // Decoding waits until the whole run of text is gathered, since data() adds one byte at a time
    // and a reference spans several.
    out_.push_back(Token{Token::Text, "", {}, decodeRefs(text_)});
    text_.clear();
  }

  void data() {
    const char c = s_[i_];
    if (c != '<') {
      text_.push_back(c);
      ++i_;
      return;
    }
    const std::size_t at = i_;
    ++i_;
    // A '<' that ends the input opens nothing and counts as text.
    if (i_ >= s_.size()) {
      text_.push_back('<');
      return;
    }
    const char n = s_[i_];
    if (n == '!') {
      flush();
      ++i_;
      markupDeclaration();
    } else if (n == '/') {
      ++i_;
      if (i_ < s_.size() && isAlpha(s_[i_])) {
        flush();
        tag(Token::EndTag);
      } else if (i_ < s_.size() && s_[i_] == '>') {
        // There is no flush here, so the text on both sides of "</>" joins into one token.
        ++i_;  // "</>" is dropped
      } else if (i_ >= s_.size()) {
        text_ += "</";
      } else {
        flush();
        // "</" followed by anything but a letter or '>' starts a comment, not an end tag: "</3>"
        // gives a comment holding "3".
        bogusComment();
      }
    } else if (isAlpha(n)) {
      flush();
      tag(Token::StartTag);
    } else if (n == '?') {
      flush();
      bogusComment();
    } else {
      // In "a < b" the '<' is text. i_ already stands on the character after it, which is read
      // afresh, so in "<<b>" the second '<' can still open a tag.
      text_.push_back(s_[at]);
    }
  }

  void bogusComment() {
    // Such a comment ends at the first '>', whatever dashes or quotes come before it, or at the
    // end of the input.
    auto gt = s_.find('>', i_);
    if (gt == std::string_view::npos) gt = s_.size();
    out_.push_back(Token{Token::Comment, "", {}, std::string(s_.substr(i_, gt - i_))});
    i_ = gt == s_.size() ? gt : gt + 1;
  }

  void markupDeclaration() {
    std::string_view rest = s_.substr(i_);
    if (rest.starts_with("--")) {
      i_ += 2;
      // "<!-->" and "<!--->" end at once.
      if (s_.substr(i_).starts_with(">")) {
        ++i_;
        out_.push_back(Token{Token::Comment, "", {}, ""});
        return;
      }
      if (s_.substr(i_).starts_with("->")) {
        i_ += 2;
        out_.push_back(Token{Token::Comment, "", {}, ""});
        return;
      }
      std::size_t end = i_;
      std::size_t close = 0;
      // A comment closes at "-->" or "--!>", whichever comes first. With neither, close stays 0
      // and the comment takes the rest of the input.
      for (; end < s_.size(); ++end) {
        if (s_.substr(end).starts_with("-->")) {
          close = 3;
          break;
        }
        if (s_.substr(end).starts_with("--!>")) {
          close = 4;
          break;
        }
      }
      out_.push_back(Token{Token::Comment, "", {}, std::string(s_.substr(i_, end - i_))});
      i_ = std::min(s_.size(), end + close);
      return;
    }
    if (rest.size() >= 7) {
      std::string head;
      // The keyword matches in any case, so "<!DOCTYPE html>" is found. Any other declaration
      // falls through to bogusComment.
      for (char c : rest.substr(0, 7)) head.push_back(lowerOf(c));
      if (head == "doctype") {
        auto gt = s_.find('>', i_);
        if (gt == std::string_view::npos) gt = s_.size();
        out_.push_back(Token{Token::Doctype, "", {}, std::string(s_.substr(i_, gt - i_))});
        i_ = gt == s_.size() ? gt : gt + 1;
        return;
      }
    }
    bogusComment();
  }

  // A start or end tag from its name's first letter on; a tag the input
  // ends inside is dropped, as a browser drops it.
  void tag(Token::Kind kind) {
    Token t;
    t.kind = kind;
    while (i_ < s_.size() && !isSpace(s_[i_]) && s_[i_] != '/' && s_[i_] != '>') t.name.push_back(lowerOf(s_[i_++]));
    if (!attributes(t)) return;
    // The name is copied because t is moved into out_ before the name decides the next state.
    const std::string name = t.name;
    const bool start = kind == Token::StartTag;
    out_.push_back(std::move(t));
    if (start) {
      if (name == "script" || name == "style" || name == "xmp" || name == "iframe" || name == "noembed" ||
          name == "noframes") {
        // A non-empty raw_ makes Run call rawText from here on, so markup inside the element is
        // not read as tags until its end tag. rcdata_ says whether character references are
        // decoded there: they are for textarea and title, but not for script.
        raw_ = name;
        rcdata_ = false;
      } else if (name == "textarea" || name == "title") {
        raw_ = name;
        rcdata_ = true;
      } else if (name == "plaintext") {
        raw_ = name;
        rcdata_ = false;
        plaintext_ = true;
      }
    }
  }

  // The attributes up to the tag's ">"; false when the input ends first.
  bool attributes(Token& t) {
    for (;;) {
      while (i_ < s_.size() && (isSpace(s_[i_]) || s_[i_] == '/')) ++i_;
      if (i_ >= s_.size()) return false;
      // A '/' before the '>' was skipped with the spaces, so "<br/>" and "<br>" give the same
      // token.
      if (s_[i_] == '>') {
        ++i_;
        return true;
      }
      std::string name;
      // A first "=" belongs to the name.
      name.push_back(lowerOf(s_[i_++]));
      while (i_ < s_.size() && !isSpace(s_[i_]) && s_[i_] != '/' && s_[i_] != '>' && s_[i_] != '=')
        name.push_back(lowerOf(s_[i_++]));
      while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
      std::string value;
      if (i_ < s_.size() && s_[i_] == '=') {
        ++i_;
        while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
        if (i_ >= s_.size()) return false;
        if (s_[i_] == '"' || s_[i_] == '\'') {
          const char q = s_[i_++];
          auto end = s_.find(q, i_);
          if (end == std::string_view::npos) return false;
          value = decodeRefs(s_.substr(i_, end - i_));
          i_ = end + 1;
        } else if (s_[i_] != '>') {
          // An unquoted value ends only at whitespace or '>', so a '/' belongs to it: a=b/> gives
          // the value "b/".
          std::size_t end = i_;
          while (end < s_.size() && !isSpace(s_[end]) && s_[end] != '>') ++end;
          value = decodeRefs(s_.substr(i_, end - i_));
          i_ = end;
        }
      }
      // Repeated names are all kept, in source order. A second attribute made by hostile data thus
      // shows in the shape, where a browser would keep just the first.
      t.attrs.emplace_back(std::move(name), std::move(value));
    }
  }

  // Raw text (script, style) or escapable text (textarea, title) up to the
  // end tag of the element that opened it.
  void rawText() {
    std::size_t end = s_.size();
    if (!plaintext_) {
      // Looks for "</" plus the name in raw_, in any case. A candidate whose name does not match
      // is stepped over by its two characters. One whose name would run past the input ends the
      // search, since later ones have even less room.
      for (std::size_t k = i_; (k = s_.find("</", k)) != std::string_view::npos; k += 2) {
        const std::size_t after = k + 2 + raw_.size();
        if (after > s_.size()) break;
        bool match = true;
        for (std::size_t m = 0; m < raw_.size() && match; ++m) match = lowerOf(s_[k + 2 + m]) == raw_[m];
        // The name must be followed by whitespace, '/' or '>'. In a title, "</titlex>" is
        // therefore still text, and so is "</title" at the very end of the input.
        if (match && after < s_.size() && (isSpace(s_[after]) || s_[after] == '/' || s_[after] == '>')) {
          end = k;
          break;
        }
      }
    }
    const std::string_view body = s_.substr(i_, end - i_);
    // The token can go straight to out_ because data() flushed text_ before the start tag that led
    // here. An empty body gives no token, just as empty ordinary text gives none.
    if (!body.empty()) out_.push_back(Token{Token::Text, "", {}, rcdata_ ? decodeRefs(body) : std::string(body)});
    i_ = end;
    if (end < s_.size()) {
      // tag() expects i_ on the first letter of the name, hence the step over "</".
      i_ = end + 2;
      tag(Token::EndTag);
    }
    raw_.clear();
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string text_;
  std::string raw_;  // the raw-text element open, "" for none
  bool rcdata_ = false;
  bool plaintext_ = false;
  std::vector<Token> out_;
};

// Reduces a page to its structure: attribute values and the content of text and comments are left
// out, names and order stay. <p title="a">hi</p> becomes <p title>T</p>, so two builds with
// different data match as long as the data made no markup.
std::string shapeOf(const std::vector<Token>& toks) {
  std::string out;
  for (const auto& t : toks) {
    switch (t.kind) {
      case Token::StartTag:
        out += "<" + t.name;
        for (const auto& a : t.attrs) out += " " + a.first;
        out += ">";
        break;
      case Token::EndTag: out += "</" + t.name + ">"; break;
      case Token::Comment: out += "<!---->"; break;
      case Token::Doctype: out += "<!>"; break;
      case Token::Text: out += "T"; break;
    }
  }
  return out;
}

// ---- What each datum must read back as.

// Valid UTF-8 is kept; each byte that starts no valid sequence becomes
// U+FFFD; with nul, NUL becomes U+FFFD too (HTML), else it stays (JSON).
std::string fixUtf8(std::string_view s, bool nul) {
  std::string out;
  while (!s.empty()) {
    const char32_t c = fuzz::takeRune(s);
    // HTML cannot carry NUL, so text and attributes expect U+FFFD for it. A JSON string can carry
    // it as an escape, so there it must come back as NUL.
    base::AppendUTF8(out, nul && c == 0 ? 0xFFFD : c);
  }
  return out;
}

// One written datum. Page appends these in the order the data appears in the page, and checkValues
// uses them up in that order, so each sink call needs its expectation at the matching place.
struct Expect {
  enum Kind { Text, Attr, Url, Json, Script } kind;
  std::string value;            // Text, Attr, Url: the decoded value
  std::string prefix;           // Url: the literal start ("" for a server URL)
  nlohmann::json json;          // Json, Script
};

// Attribute names that carry data in the pieces below; the pieces' literal
// attributes use others.
const std::set<std::string, std::less<>> kDataAttrs = {"title", "data-v", "aria-label", "name", "class",
                                                       "value", "placeholder", "alt", "href", "src",
                                                       "action", "hx-get", "hx-post", "hx-vals", "hx-headers"};

// A URL's scheme as a browser reads it (leading and trailing C0 controls
// and spaces removed, tabs and line breaks dropped), "" for none.
std::string schemeOf(std::string_view v) {
  std::string s;
  for (char c : v) {
    // Tabs and line breaks go first, wherever they stand, because a browser ignores them even
    // inside the scheme: "java", a tab and "script:x" yield "javascript".
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
  }
  std::size_t a = 0;
  while (a < s.size() && static_cast<unsigned char>(s[a]) <= 0x20) ++a;
  s.erase(0, a);
  if (s.empty() || !isAlpha(s[0])) return "";
  std::size_t i = 1;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  // The run of scheme characters must end at a colon. "a/b:c" stops at '/', so it is relative and
  // has no scheme.
  if (i >= s.size() || s[i] != ':') return "";
  std::string out;
  for (std::size_t k = 0; k < i; ++k) out.push_back(lowerOf(s[k]));
  return out;
}

// ---- The pieces.

struct Piece {
  // Reduced modulo kPieces in build, so every byte picks a piece: 200 % 15 = 5, the title piece.
  std::uint8_t kind = 0;
  std::string d[3];
};

// Must match the number of cases in build, numbered from 0. A larger value gives kinds that write
// nothing, a smaller one leaves the last cases unreached.
constexpr int kPieces = 15;

// Writes the same pieces either as given or with harmless data. Both builds share refused_: the
// hostile one records which pieces had their URL refused and the harmless one skips those, so the
// hostile page must be rendered first. Only the hostile build fills expect.
class Page {
 public:
  Page(bool harmless, std::vector<bool>& refused) : harmless_(harmless), refused_(refused) {}

  // A datum as this build writes it.
  std::string datum(const std::string& v) const { return harmless_ && !v.empty() ? "x" : v; }
  // Unlike datum, this replaces an empty value too, since an empty segment would be refused and a
  // harmless URL must not be.
  std::string segment(const std::string& v) const { return harmless_ ? "x" : v; }

  void text(html::Builder& b, const std::string& v) {
    const std::string d = datum(v);
    b.text(d);
    // An empty datum leaves no Text token to compare, so nothing is expected. This is also why
    // datum keeps empty values empty: an "x" in their place would add a T to the harmless shape.
    // An empty attribute still appears in its tag, so attrExpect has no such test.
    if (!harmless_ && !d.empty()) expect.push_back({Expect::Text, fixUtf8(d, true), "", {}});
  }
  void attrExpect(const std::string& d) {
    if (!harmless_) expect.push_back({Expect::Attr, fixUtf8(d, true), "", {}});
  }
  void urlExpect(const html::Url& u, std::string prefix) {
    // The expected value is the URL as the builder holds it, so the comparison covers its escaping
    // into the attribute. The prefix and scheme tests in checkValues judge the URL itself.
    if (!harmless_) expect.push_back({Expect::Url, fixUtf8(u.str(), true), std::move(prefix), {}});
  }
  void jsonExpect(Expect::Kind k, nlohmann::json j) {
    if (!harmless_) expect.push_back({k, "", "", std::move(j)});
  }
  // The string a JSON parser should return for this datum, with invalid UTF-8 replaced and NUL
  // kept.
  std::string js(const std::string& v) const { return fixUtf8(datum(v), false); }

  // A URL a piece needs, or none when the builder refused it (the refusal
  // is checked against the documented ones).
  template <typename F>
  std::optional<html::Url> url(std::size_t index, F&& make, std::string_view in) {
    // Leaves out the piece the hostile build left out. Otherwise the two shapes would differ by a
    // whole element.
    if (harmless_ && refused_[index]) return std::nullopt;
    try {
      return make();
    } catch (const html::Error& e) {
      FUZZ_CHECK(!harmless_, in, "a harmless URL was refused", e.what());
      refused_[index] = true;
      return std::nullopt;
    }
  }

  void build(html::Builder& b, std::size_t index, const Piece& p, std::string_view in) {
    const auto& [d0, d1, d2] = p.d;
    // Every URL that may be refused is made before the piece writes its first tag, so a refusal
    // leaves no half-written element in the page.
    switch (p.kind % kPieces) {
      case 0:
        b("<p>");
        text(b, d0);
        b("</p>");
        break;
      case 1:
        b("<div");
        b.attr("title", datum(d0));
        attrExpect(datum(d0));
        b.attr("data-v", datum(d1));
        attrExpect(datum(d1));
        b.attr("aria-label", datum(d2));
        attrExpect(datum(d2));
        b("></div>");
        break;
      case 2: {
        auto u = url(index, [&] { return html::Url("/ui/devices/").seg(segment(d0)).path("/edit").q("q", datum(d1)); }, in);
        if (!u) {
          FUZZ_CHECK(d0.empty() || d0 == "." || d0 == "..", in, "segment refused", d0);
          break;
        }
        b("<a");
        b.url("href", *u);
        urlExpect(*u, "/ui/devices/");
        b("><span>");
        text(b, d2);
        b("</span></a>");
        break;
      }
      case 3: {
        // Query values have no documented refusal, so this URL is built outside url(). An
        // html::Error from it reaches render and fails the run.
        auto u = html::Url("/ui/admin/items").q("id", datum(d0));
        b("<button");
        b.url("hx-post", u);
        urlExpect(u, "/ui/admin/items");
        b.json_attr("hx-vals", [&](base::json::Writer& j) {
          j.Object([&] {
            j.Key("id").String(datum(d0));
            j.Key("note").String(datum(d1));
          });
        });
        jsonExpect(Expect::Json, nlohmann::json{{"id", js(d0)}, {"note", js(d1)}});
        b(" type=\"button\"></button>");
        break;
      }
      case 4:
        b("<textarea");
        b.attr("name", datum(d0));
        attrExpect(datum(d0));
        b(">");
        text(b, d1);
        b("</textarea>");
        break;
      case 5:
        b("<title>");
        text(b, d0);
        b("</title>");
        break;
      case 6:
        // Script content is raw text, where character references are not decoded. A "</script>"
        // inside a datum must therefore be written in some JSON form that does not contain that
        // end tag literally.
        b.script_json("cfg", [&](base::json::Writer& j) {
          j.Object([&] {
            j.Key("a").String(datum(d0));
            j.Key("list").Array([&] {
              j.String(datum(d1));
              j.String(datum(d2));
            });
          });
        });
        jsonExpect(Expect::Script, nlohmann::json{{"a", js(d0)}, {"list", nlohmann::json::array({js(d1), js(d2)})}});
        break;
      case 7: {
        // Here the whole URL comes from the data, so there is no literal start to hold on to: the
        // expectation has an empty prefix and checkValues tests the form instead.
        auto u = url(index, [&] { return html::Url::trusted(harmless_ ? "/x" : d0); }, in);
        if (!u) {
          const std::string_view v = d0;
          const bool relative = (v.starts_with("/") && !v.starts_with("//") && !v.starts_with("/\\")) ||
                                v.starts_with("?") || v.starts_with("#") || v.starts_with("http://") ||
                                v.starts_with("https://");
          const bool control = std::any_of(v.begin(), v.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
          });
          // A refusal is right for a URL that is neither relative nor http(s), or that holds a
          // control character. "//host/x" may be refused, as it names another host; "/a?b=1" may
          // not.
          FUZZ_CHECK(!relative || control, in, "server URL refused", d0);
          break;
        }
        b("<a");
        b.url("href", *u);
        urlExpect(*u, "");
        b("></a>");
        break;
      }
      case 8: {
        html::Builder inner;
        inner("<li");
        inner.attr("class", datum(d0));
        // These expectations are recorded while the inner fragment is built, before the outer page
        // receives it. The order still holds because the outer "<ul>" carries no data.
        attrExpect(datum(d0));
        inner(">");
        text(inner, d1);
        inner("</li>");
        b("<ul>");
        b(std::move(inner).Take());
        b("</ul>");
        break;
      }
      case 9:
        b("<input");
        b.attr("value", datum(d0));
        attrExpect(datum(d0));
        b.attr("placeholder", datum(d1));
        attrExpect(datum(d1));
        b(">");
        break;
      case 10: {
        auto u = url(index, [&] { return html::Url("https://example.com/img/").seg(segment(d0)); }, in);
        if (!u) {
          FUZZ_CHECK(d0.empty() || d0 == "." || d0 == "..", in, "segment refused", d0);
          break;
        }
        b("<img");
        b.url("src", *u);
        // The prefix covers the host and the first directory, so a segment that changed either
        // would fail the starts_with test.
        urlExpect(*u, "https://example.com/img/");
        b.attr("alt", datum(d1));
        attrExpect(datum(d1));
        b(">");
        break;
      }
      case 11: {
        auto u = html::Url("?").q("next", datum(d0)).q("m", datum(d1));
        b("<form");
        b.url("action", u);
        urlExpect(u, "?");
        b(" method=\"post\"></form>");
        break;
      }
      case 12: {
        auto u = url(index, [&] { return html::Url("/ui/p/").seg(segment(d1)); }, in);
        if (!u) {
          FUZZ_CHECK(d1.empty() || d1 == "." || d1 == "..", in, "segment refused", d1);
          break;
        }
        b("<div");
        b.json_attr("hx-headers", [&](base::json::Writer& j) { j.Object([&] { j.Key("X-Note").String(datum(d0)); }); });
        // Recorded before the URL because hx-headers is written before hx-get, although the URL
        // was made first.
        jsonExpect(Expect::Json, nlohmann::json{{"X-Note", js(d0)}});
        b.url("hx-get", *u);
        urlExpect(*u, "/ui/p/");
        b("></div>");
        break;
      }
      case 13: {
        const html::Secret s(datum(d0));
        b("<input");
        b.attr("value", s);
        attrExpect(datum(d0));
        b("><b>");
        text(b, s.Value());
        b("</b>");
        // Set even when the secret is empty. render compares this flag with what the finished page
        // reports, so a page must carry the mark exactly when this piece was used.
        secret = true;
        break;
      }
      case 14:
        b("<select");
        b.attr("name", datum(d0));
        attrExpect(datum(d0));
        b("><option");
        b.attr("value", datum(d1));
        attrExpect(datum(d1));
        b(" selected>");
        text(b, d2);
        b("</option></select>");
        break;
    }
  }

  std::vector<Expect> expect;
  bool secret = false;

 private:
  bool harmless_;
  std::vector<bool>& refused_;
};

std::string render(const std::vector<Piece>& pieces, Page& page, std::string_view in) {
  html::Builder b;
  try {
    b("<!DOCTYPE html><html><body>");
    for (std::size_t i = 0; i < pieces.size(); ++i) page.build(b, i, pieces[i], in);
    b("</body></html>");
    auto raw = std::move(b).Take();
    FUZZ_CHECK(raw.HasSecret() == page.secret, in);
    return std::move(raw).Take();
  } catch (const html::Error& e) {
    // Refusals of URLs are caught inside Page::url. An html::Error that gets this far came from a
    // sink, a query value or the closing of the page, none of which may refuse.
    FUZZ_CHECK(false, in, "the builder refused a sink in its place", e.what());
  }
  return {};
}

void checkValues(const std::vector<Token>& toks, const std::vector<Expect>& expect, std::string_view in,
                 std::string_view out) {
  std::size_t next = 0;
  auto take = [&](std::string_view what) -> const Expect& {
    // Running out of expectations means the page shows a text or data attribute that no piece
    // wrote.
    FUZZ_CHECK(next < expect.size(), in, out, "more data in the page than was written", what);
    return expect[next++];
  };
  bool inScript = false;
  for (const auto& t : toks) {
    if (t.kind == Token::StartTag) {
      inScript = t.name == "script";
      for (const auto& [name, value] : t.attrs) {
        // Literal attributes such as type, method and selected have no expectation. Taking one for
        // them would shift all later comparisons.
        if (!kDataAttrs.contains(name)) continue;
        const Expect& e = take(name);
        switch (e.kind) {
          case Expect::Attr:
            FUZZ_CHECK(value == e.value, in, out, name, value, e.value);
            break;
          case Expect::Url: {
            FUZZ_CHECK(value == e.value, in, out, name, value, e.value);
            FUZZ_CHECK(value.starts_with(e.prefix), in, out, value);
            const std::string scheme = schemeOf(value);
            FUZZ_CHECK(scheme.empty() || scheme == "http" || scheme == "https", in, out, value);
            // Browsers read "/\" like "//", as the start of a host name, so a URL meant to stay on
            // this server must begin with neither. The absolute image URL is exempt.
            if (e.prefix.empty() || e.prefix.starts_with("/"))
              FUZZ_CHECK(!value.starts_with("//") && !value.starts_with("/\\"), in, out, value);
            break;
          }
          case Expect::Json: {
            // With false as the last argument the parser throws nothing and returns a discarded
            // value for bad JSON, which the next check reports with the page at hand.
            auto j = nlohmann::json::parse(value, nullptr, false);
            FUZZ_CHECK(!j.is_discarded() && j.is_object() && j == e.json, in, out, value, e.json.dump());
            break;
          }
          default:
            FUZZ_CHECK(false, in, out, "attribute where other data was written", name);
        }
      }
    } else if (t.kind == Token::Text) {
      // The pieces write no literal text, so every Text token must match a datum or a script's
      // JSON.
      const Expect& e = take("text");
      if (inScript) {
        FUZZ_CHECK(e.kind == Expect::Script, in, out, t.text);
        auto j = nlohmann::json::parse(t.text, nullptr, false);
        FUZZ_CHECK(!j.is_discarded() && j == e.json, in, out, t.text, e.json.dump());
      } else {
        FUZZ_CHECK(e.kind == Expect::Text && t.text == e.value, in, out, t.text, e.value);
      }
    } else if (t.kind == Token::EndTag) {
      inScript = false;
    }
  }
  // Catches the opposite case, a datum that was written but never turned up as a token.
  FUZZ_CHECK(next == expect.size(), in, out, "data written but not in the page");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::text(data, size);
  fuzz::Input input(in);
  std::vector<Piece> pieces;
  // At most 16 pieces are read and any input beyond them is ignored, which bounds the size of a
  // page. Empty input still builds and compares two bare pages.
  while (!input.empty() && pieces.size() < 16) {
    Piece p;
    p.kind = input.byte();
    for (auto& d : p.d) d = std::string(input.text());
    pieces.push_back(std::move(p));
  }
  // Sized before either page is built, as each Page keeps a reference to it and indexes it by
  // piece number.
  std::vector<bool> refused(pieces.size(), false);
  Page hostile(false, refused);
  const std::string out = render(pieces, hostile, in);
  Page harmless(true, refused);
  const std::string plain = render(pieces, harmless, in);

  const auto toks = Tokenizer(out).Run();
  const auto plainToks = Tokenizer(plain).Run();
  // The shapes are compared before the values, because checkValues pairs tokens with expectations
  // by position and that means little once the data has changed the structure.
  FUZZ_CHECK(shapeOf(toks) == shapeOf(plainToks), in, out, plain, shapeOf(toks), shapeOf(plainToks));
  checkValues(toks, hostile.expect, in, out);
  return 0;
}
