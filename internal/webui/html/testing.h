// A small HTML tokenizer for tests of rendered pages: it splits markup the
// way a browser's tokenizer does for the constructs pages use (tags with
// quoted or unquoted attributes, character references, comments, raw text
// in <script>/<style>, escapable text in <textarea>/<title>), so a hostile
// fixture can check that data made no new tag or attribute.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/utf8.h"

namespace html::testing {

// Turns markup into a flat list of tokens that a test can search or compare. Tokenize walks the
// input once, gathers plain text until a tag, comment or doctype begins, and passes text and
// attribute values through Unescape before it stores them, except in comments, doctypes and the
// bodies of script and style. Attr then finds a value in one token, and Shape boils the whole list
// down to a string. No tree is built and no error is reported, so cut-off markup still gives
// tokens.
struct Token {
  enum Kind { Text, StartTag, EndTag, Comment, Doctype } kind = Text;
  std::string name;                                        // tags, lower-case
  std::vector<std::pair<std::string, std::string>> attrs;  // decoded values
  std::string text;                                        // decoded text, comment or raw text

  // The first of several equal names wins, as in a browser. Names are stored in lower case, so n
  // must be lower case too. The pointer leads into attrs and holds only while the token lives
  // unchanged; nullptr means absent, which differs from a present but empty value.
  const std::string* Attr(std::string_view n) const {
    for (const auto& [k, v] : attrs) {
      if (k == n) return &v;
    }
    return nullptr;
  }
};

namespace detail {
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
}  // namespace detail

// Decodes the character references a page may hold: the five named ones
// and numeric ones. Others stay as they are.
inline std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    auto semi = s.find(';', i);
    // At most nine characters may stand between '&' and ';'. That admits "&#x10FFFF;" and also
    // keeps cp within 32 bits, since no more than eight decimal or seven hex digits fit.
    if (semi == std::string_view::npos || semi - i > 10) {
      out.push_back(s[i++]);
      continue;
    }
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    std::uint32_t cp = 0;
    bool ok = true;
    if (ref == "amp") cp = '&';
    else if (ref == "lt") cp = '<';
    else if (ref == "gt") cp = '>';
    else if (ref == "quot") cp = '"';
    else if (ref == "apos") cp = '\'';
    else if (ref.size() > 1 && ref[0] == '#') {
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      // "&#x;" has no digits and stays as text, while "&#x41;" runs 4 * 16 + 1 = 65 and gives "A".
      ok = !digits.empty();
      for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) ok = false;
        else cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      }
    } else {
      ok = false;
    }
    if (!ok) {
      // Only the '&' is copied, and the scan goes on right after it. In "a & b &lt;" the first '&'
      // finds the far semicolon and fails, yet "&lt;" is still decoded on its own.
      out.push_back(s[i++]);
      continue;
    }
    base::AppendUTF8(out, cp);
    i = semi + 1;
  }
  return out;
}

inline std::vector<Token> Tokenize(std::string_view s) {
  using namespace detail;
  std::vector<Token> out;
  std::string text;
  auto flush_text = [&] {
    if (text.empty()) return;
    out.push_back(Token{Token::Text, "", {}, Unescape(text)});
    text.clear();
  };
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (s[i] != '<') {
      text.push_back(s[i++]);
      continue;
    }
    if (i + 1 < n && s[i + 1] == '!') {
      flush_text();
      if (s.substr(i, 4) == "<!--") {
        auto end = s.find("-->", i + 4);
        // An unclosed comment takes the rest of the input, and i then lands on n, which ends the
        // loop.
        if (end == std::string_view::npos) end = n;
        out.push_back(Token{Token::Comment, "", {}, std::string(s.substr(i + 4, end - i - 4))});
        i = end == n ? n : end + 3;
      } else {
        auto end = s.find('>', i);
        if (end == std::string_view::npos) end = n;
        out.push_back(Token{Token::Doctype, "", {}, std::string(s.substr(i + 2, end - i - 2))});
        i = end == n ? n : end + 1;
      }
      continue;
    }
    bool end_tag = i + 1 < n && s[i + 1] == '/';
    std::size_t name_at = i + (end_tag ? 2 : 1);
    // A '<' with no letter after it, or after its slash, is text: "a < b" stays one Text token.
    if (name_at >= n || !alpha(s[name_at])) {
      text.push_back(s[i++]);
      continue;
    }
    flush_text();
    Token t;
    t.kind = end_tag ? Token::EndTag : Token::StartTag;
    std::size_t j = name_at;
    while (j < n && !space(s[j]) && s[j] != '/' && s[j] != '>') t.name.push_back(lower(s[j++]));
    // Attributes.
    while (j < n && s[j] != '>') {
      if (space(s[j]) || s[j] == '/') {
        ++j;
        continue;
      }
      std::string an;
      do {
        // The first character is taken unchecked, so a stray '=' starts a name and the loop moves
        // forward on any input.
        an.push_back(lower(s[j++]));
      } while (j < n && !space(s[j]) && s[j] != '/' && s[j] != '>' && s[j] != '=');
      while (j < n && space(s[j])) ++j;
      std::string av;
      if (j < n && s[j] == '=') {
        ++j;
        while (j < n && space(s[j])) ++j;
        if (j < n && (s[j] == '"' || s[j] == '\'')) {
          char q = s[j++];
          // A quoted value ends only at the same quote, so it may hold '>' and the other quote.
          auto e = s.find(q, j);
          if (e == std::string_view::npos) e = n;
          av = Unescape(s.substr(j, e - j));
          j = e == n ? n : e + 1;
        } else {
          std::size_t e = j;
          while (e < n && !space(s[e]) && s[e] != '>') ++e;
          av = Unescape(s.substr(j, e - j));
          j = e;
        }
      }
      // Repeated names are kept in source order, so a test can see a second one that Attr would
      // pass over.
      t.attrs.emplace_back(std::move(an), std::move(av));
    }
    i = j < n ? j + 1 : n;
    std::string name = t.name;
    bool start = t.kind == Token::StartTag;
    out.push_back(std::move(t));
    if (start && (name == "script" || name == "style" || name == "textarea" || name == "title")) {
      // Raw or escapable text up to the matching end tag.
      std::size_t k = i;
      std::size_t end = n;
      while (k < n) {
        auto lt = s.find("</", k);
        if (lt == std::string_view::npos) break;
        bool match = lt + 2 + name.size() <= n;
        for (std::size_t m = 0; match && m < name.size(); ++m) match = lower(s[lt + 2 + m]) == name[m];
        std::size_t after = lt + 2 + name.size();
        // The name must end here, so "</scripty>" does not close a script.
        if (match && (after >= n || space(s[after]) || s[after] == '/' || s[after] == '>')) {
          end = lt;
          break;
        }
        k = lt + 2;
      }
      std::string_view body = s.substr(i, end - i);
      bool rcdata = name == "textarea" || name == "title";
      if (!body.empty()) out.push_back(Token{Token::Text, "", {}, rcdata ? Unescape(body) : std::string(body)});
      // Resuming at the end tag itself lets the main loop emit its EndTag token.
      i = end;
    }
  }
  flush_text();
  return out;
}

// The markup's shape: tags and attribute names, without values and text.
inline std::string Shape(const std::vector<Token>& toks) {
  // For example, <a href="/x">Hi</a> becomes "<a href>T</a>". Equal shapes for a harmless and a
  // hostile value show that the value stayed within its text or attribute.
  std::string out;
  for (const auto& t : toks) {
    switch (t.kind) {
      case Token::StartTag:
        out += "<" + t.name;
        for (const auto& [k, v] : t.attrs) out += " " + k;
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

}  // namespace html::testing
