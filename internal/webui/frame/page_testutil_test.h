// Reading console answers in page tests: form bodies, substrings, and the
// elements of a tokenized page found by id or by one attribute.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/url.h"
#include "internal/webui/html/testing.h"

namespace webui::testing {

// A form body of the pairs in order, each value query-escaped.
inline std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out += "&";
    out += std::string(k) + "=" + base::QueryEscape(v);
  }
  return out;
}
// The same of the fields in key order.
inline std::string form(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += "&";
    out += k + "=" + base::QueryEscape(v);
  }
  return out;
}

inline bool contains(const std::string& s, std::string_view x) { return s.find(x) != std::string::npos; }

// The start tag with this id, or null.
inline const html::testing::Token* byID(const std::vector<html::testing::Token>& toks, std::string_view id) {
  for (const auto& t : toks) {
    if (t.kind == html::testing::Token::StartTag && t.Attr("id") && *t.Attr("id") == id) return &t;
  }
  return nullptr;
}

// The tokens inside the first element whose start tag has attr = value
// (input and br open no element).
inline std::vector<html::testing::Token> inside(const std::vector<html::testing::Token>& toks, std::string_view attr,
                                                std::string_view value) {
  using html::testing::Token;
  std::vector<Token> out;
  int depth = -1;
  for (const auto& t : toks) {
    if (depth < 0) {
      if (t.kind == Token::StartTag && t.Attr(attr) && *t.Attr(attr) == value) depth = 1;
      continue;
    }
    if (t.kind == Token::StartTag && t.name != "input" && t.name != "br") ++depth;
    if (t.kind == Token::EndTag && --depth == 0) break;
    out.push_back(t);
  }
  return out;
}

// Its text, and its start tags.
inline std::string textWhere(const std::vector<html::testing::Token>& toks, std::string_view attr,
                             std::string_view value) {
  std::string out;
  for (const auto& t : inside(toks, attr, value)) {
    if (t.kind == html::testing::Token::Text) out += t.text;
  }
  return out;
}
inline std::vector<html::testing::Token> tagsWhere(const std::vector<html::testing::Token>& toks,
                                                   std::string_view attr, std::string_view value) {
  std::vector<html::testing::Token> out;
  for (auto& t : inside(toks, attr, value)) {
    if (t.kind == html::testing::Token::StartTag) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace webui::testing
