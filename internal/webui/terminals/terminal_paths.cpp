// The terminal proxy's path and query rewriting.
#include "internal/webui/terminals/terminal_paths.h"

#include "internal/base/url.h"
#include "internal/webui/terminals/terminal_enter.h"
#include "internal/webui/terminals/terminal_proxy.h"

namespace webui {

namespace {

constexpr std::string_view kTerminalRoot = "/ui/admin/terminal/";

std::string escapeSpaceAsPct(std::string_view s) {
  std::string e = base::QueryEscape(s), out;  // a literal "+" is "%2B" by now
  out.reserve(e.size());
  for (char c : e) {
    if (c == '+') out += "%20";
    else out += c;
  }
  return out;
}

}  // namespace

std::string encodeQuerySpaceAsPct(const base::Values& q) {
  std::string out;
  for (const auto& [k, vs] : q.Map()) {
    const std::string key = escapeSpaceAsPct(k);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += escapeSpaceAsPct(v);
    }
  }
  return out;
}

bool queryParsable(std::string_view rawQuery) { return base::ParseQuery(rawQuery).has_value(); }

// Splits the path at its literal slashes, decodes each segment once, checks it and escapes it
// anew, so what goes upstream is built from the checked text. An empty result means refused.
std::string terminalUpstreamPath(std::string_view escapedRest) {
  if (!escapedRest.starts_with("/")) return "";
  std::string out;
  std::string_view rest = escapedRest.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    auto dec = base::PathUnescape(seg);
    // The check runs on the decoded text: "%2e%2e" is caught as "..", and "a%2Fb" because it hides
    // a slash.
    if (!dec || *dec == "." || *dec == ".." || dec->find_first_of("/\\") != std::string::npos) return "";
    out += '/';
    out += base::PathEscape(*dec);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Tested on the rebuilt path; "/ui/admin/terminal" without its last slash fails here.
  if (!out.starts_with(kTerminalRoot)) return "";
  return out;
}

std::string withAccountArg(const base::Values& checked, std::string_view accountID) {
  base::Values out = checked;
  // Set replaces the args in the copy, and the loop reads them back from the untouched original:
  // account A with "arg=x" gives "arg=A&arg=x".
  out.Set("arg", std::string(accountID));
  for (const auto& a : checked.All("arg")) out.Add("arg", a);
  return encodeQuerySpaceAsPct(out);
}

}  // namespace webui
