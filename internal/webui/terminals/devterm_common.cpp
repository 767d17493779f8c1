// The failure table of the device-terminal handlers (service code to
// status and sentence, plain or JSON), the strict reading of the open and
// renew endpoints' JSON bodies, their JSON answers and content-type test.
#include "internal/webui/terminals/devterm_common.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "internal/coordsvc/core/errors.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/tables.h"

namespace webui {

namespace {

// Built once, read-only afterwards.
const std::map<std::string, devTermFailureRow, std::less<>> kFailureTable = {
    {"devterm_denied", {403, "无权操作这台设备的设备终端(或权限已撤销)"}},
    {"devterm_renew_invalid", {403, "续票凭据无效,请回控制台重新打开"}},
    {"devterm_renew_expired", {409, "续票凭据已过期,请回控制台重新打开"}},
    {"devterm_relay_not_chosen", {409, "这台中转已不是该设备的选择,请回控制台重新打开"}},
    {"devterm_relay_unavailable", {409, "所选中转不可用,请换一台"}},
    {"devterm_bad_slot", {400, "槽位必须是 1–5(结束全部用 0)"}},
    {"devterm_bad_user", {400, "用户名不合法:须是 POSIX 用户名,不能是 root、不能以 - 开头、不能是纯数字"}},
    {"devterm_bad_mode", {400, "开关值或试点名单不合法"}},
    {"devterm_bad_origin", {400, "中转入口源不合法:必须是 https 源,不含路径"}},
    {"devterm_join_token_invalid", {401, "加入令牌无效"}},
    {"devterm_no_signing_key", {503, "签名密钥尚未就绪,请稍后重试"}},
    {"devterm_user_pick_unsupported", {409, "这台设备暂不支持选用户,请用默认用户打开"}},
    {"devterm_user_not_eligible", {409, "所选用户不在这台设备的可选列表里,请刷新后重选"}},
    {"devterm_user_unavailable", {409, "所选用户在这台设备上不可用,请回列表页换一个用户打开"}},
};

// Codes found here keep the service's own message, so a code belongs in this list only if its
// messages may be read by users. A code that is also in kFailureTable gets the fixed text, since
// that table is asked first.
const std::map<std::string, int, std::less<>> kClientCodes(kDevTermErrorStatus.begin(), kDevTermErrorStatus.end());

// The four white space characters JSON itself allows; form feed and others are refused as trailing
// data.
bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The index just past the object or array that starts at text[i], or npos
// when it does not close. Strings (with their escapes) are skipped whole,
// so a bracket inside one does not count.
std::size_t compositeEnd(std::string_view text, std::size_t i) {
  // Must be entered on an opening bracket, which raises the depth to 1. Both bracket kinds share
  // the counter, so a mismatched pair also ends here and is left to the parser to refuse.
  int depth = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // Steps over the escaped character, so \" does not end the string. A backslash at the very
        // end moves i past the text, which the next check reports as not closed.
        if (text[i] == '\\') ++i;
      }
      if (i >= text.size()) return std::string_view::npos;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// RFC 7230 token characters.
bool tokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // "/", ";", "=" and the double quote are absent, which is what makes takeToken stop at the
  // separators of a media type.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Space and tab only; a line break stays and makes the media type fail.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Consumes a token from the front of s; empty when there is none.
std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && tokenChar(s[n])) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

}  // namespace

const std::map<std::string, devTermFailureRow, std::less<>>& devTermFailureTable() { return kFailureTable; }
const std::map<std::string, int, std::less<>>& devTermClientCodes() { return kClientCodes; }

// The order decides what is disclosed: the read-only refusal, errors that carry no service code,
// fixed texts, codes with their own message, then the general mapping. Moving the general mapping
// up would let service messages replace the fixed sentences.
devTermFailureAnswer devTermFailure(const base::Error& err) {
  if (coordsvc::Is(err, coordsvc::ErrStandbyReadOnly)) return {"standby_read_only", 503, std::string(kReadOnlyText)};
  const coordsvc::Error* e = coordsvc::AsError(err);
  if (!e) return {"internal", 500, std::string(kDevTermInternalText)};
  if (auto it = kFailureTable.find(e->Code); it != kFailureTable.end())
    return {e->Code, it->second.status, it->second.msg};
  if (auto it = kClientCodes.find(e->Code); it != kClientCodes.end()) return {e->Code, it->second, e->Msg};
  auto [msg, status] = svcHTTPMessage(err);
  // A server-side failure loses both its code and its message here; the details remain in the log
  // line written by the callers.
  if (status >= 500) return {"internal", status, std::string(kDevTermInternalText)};
  return {e->Code, status, std::move(msg)};
}

// Gets the original error, not the answer, because the answer no longer holds the cause. A missing
// signing key is a 503 and is logged; the read-only refusal is a 503 too but an expected state.
void devTermLogIfServerSide(std::string_view op, int status, const base::Error& err) {
  if (status < 500 || coordsvc::Is(err, coordsvc::ErrStandbyReadOnly)) return;
  base::Logf("webui: {}: {}", op, err.Text());
}

void devTermFail(httpd::Response& w, std::string_view op, const base::Error& err) {
  const devTermFailureAnswer a = devTermFailure(err);
  devTermLogIfServerSide(op, a.status, err);
  failWith(w, a.msg, a.status);
}

void devTermFailJSON(httpd::Response& w, std::string_view op, const base::Error& err) {
  const devTermFailureAnswer a = devTermFailure(err);
  devTermLogIfServerSide(op, a.status, err);
  // The sentence is dropped: a JSON client gets the code alone.
  failJSON(w, a.status, a.code);
}

std::optional<std::int64_t> devtermCanonicalInt(std::string_view s) { return canonicalFormInt(s); }

base::Result<void> decodeDevTermJSONBody(httpd::Request& r, std::span<const std::string_view> keys,
                                         const std::function<base::Result<void>(const base::json::Val&)>& fill) {
  auto body = r.ReadBody(kDevTermJSONBodyLimit);
  if (!body) return std::unexpected(body.error());
  const std::string_view text = *body;
  std::size_t start = 0;
  while (start < text.size() && jsonSpace(text[start])) ++start;
  if (start == text.size()) return base::Fail(base::Error("json: empty body"));
  // The first value alone; what follows it is looked at below. A value
  // that does not close is parsed whole and fails there.
  std::size_t end = text.size();
  // A bare number or string has no bracket to match, so end stays at the text's end and the parser
  // judges the whole.
  if (text[start] == '{' || text[start] == '[') {
    if (std::size_t e = compositeEnd(text, start); e != std::string_view::npos) end = e;
  }
  TRY(base::json::DecodeValue(text.substr(0, end), [&](const base::json::Val& v) -> base::Result<void> {
    if (v.IsObject()) {
      // Keys are compared exactly, case included, and before fill runs, so an unknown key is
      // refused without touching the record. Only the outermost object is checked.
      TRY(v.Each([&](std::string_view key, const base::json::Val&) -> base::Result<void> {
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
          return base::Fail(base::Error(fmt::format("json: unknown field {}", base::json::Quote(key))));
        return {};
      }));
    }
    // Values that are not objects are passed on as well; refusing them is up to fill.
    return fill(v);
  }));
  // For {"d":"a"}} the object closes at index 8, end is 9, and the second brace is found here. By
  // now fill has already run, so a caller must not use the record after a failure.
  for (std::size_t i = end; i < text.size(); ++i) {
    if (!jsonSpace(text[i])) return base::Fail(base::Error("trailing data after JSON body"));
  }
  return {};
}

void writeDevTermJSONBytes(httpd::Response& w, std::string_view json) {
  // A length set earlier would not count the line feed added below.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  std::string body(json);
  body.push_back('\n');
  (void)w.Write(body);
}

bool isJSONContentType(std::string_view value) {
  std::string_view rest = trimSpace(value);
  std::string_view type = takeToken(rest);
  if (type.empty()) return false;
  std::string full(type);
  // A lone word without a slash may pass the parsing but cannot match the final comparison.
  if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
    std::string_view sub = takeToken(rest);
    // The subtype is read as a whole token, so "json-patch+json" does not stop at "json" and fails
    // the comparison at the end.
    if (sub.empty()) return false;
    full += "/";
    full += sub;
  }
  // Parameters: ";" name "=" (token or quoted string), white space around.
  while (!(rest = trimSpace(rest)).empty()) {
    // Two words with only a space between them, as in "application/json x", end here.
    if (rest.front() != ';') return false;
    rest = trimSpace(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is tolerated
    if (takeToken(rest).empty()) return false;
    rest = trimSpace(rest);
    if (rest.empty() || rest.front() != '=') return false;
    rest = trimSpace(rest.substr(1));
    if (!rest.empty() && rest.front() == '"') {
      // Index 0 is the opening quote. Inside the quotes ";" and "=" have no meaning, and an
      // escaped quote does not close the value; one that never closes is refused.
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\') ++i;
      }
      if (i >= rest.size()) return false;
      rest.remove_prefix(i + 1);
    } else if (takeToken(rest).empty()) {
      return false;
    }
  }
  // Lowering goes through unsigned char because std::tolower is undefined for negative values
  // other than EOF.
  std::transform(full.begin(), full.end(), full.begin(), [](unsigned char c) { return std::tolower(c); });
  return full == "application/json";
}

}  // namespace webui
