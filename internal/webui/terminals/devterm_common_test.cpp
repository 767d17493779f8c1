/*
 * Checks the shared failure answers and the JSON body, answer and content-type rules of the
 * device-terminal handlers. One table of errors is run through both the plain-text and the JSON
 * form, so status and logging are held to the same expectations in each. Two small records stand
 * in for real requests and answers: one is read from a body, the other written as an answer. Log
 * lines are captured per case, which lets the tests prove that a failure is logged as well as that
 * it is not.
 */
#include "internal/webui/terminals/devterm_common.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "internal/coordsvc/core/errors.h"
#include "internal/webui/frame/testutil_test.h"

namespace webui {
namespace {

using testing::LogCapture;

struct failCase {
  std::string name;
  base::Error err;
  std::string code;
  int status;
  // The sentence expected in the plain-text answer, without its line feed; the JSON test ignores
  // it.
  std::string text;
  // Expected number of lines with the handler's prefix: 1 for server-side failures, 0 for refusals
  // and for the read-only state.
  int logLines;
};

// The cases cover the branches of devTermFailure: fixed texts, kept messages, the general mapping,
// a wrapped error whose code must still be found, and errors that must shrink to "internal".
std::vector<failCase> failCases() {
  return {
      {"fixed text, service message hidden", coordsvc::NewError("devterm_denied", "secret detail"), "devterm_denied",
       403, "无权操作这台设备的设备终端(或权限已撤销)", 0},
      {"bad_state keeps its message", coordsvc::NewError("bad_state", "授予已变,请刷新"), "bad_state", 400,
       "授予已变,请刷新", 0},
      {"not_candidate keeps its message", coordsvc::NewError("not_candidate", "bob 标为对方专用"), "not_candidate",
       409, "bob 标为对方专用", 0},
      {"general mapping: duplicate", coordsvc::NewError("duplicate", "窗口已满"), "duplicate", 409, "窗口已满", 0},
      {"general mapping: not_found", coordsvc::NewError("not_found", "no such device"), "not_found", 404,
       "no such device", 0},
      {"wrapped service error", base::Error::WithCause("open", coordsvc::NewError("devterm_bad_slot", "x")),
       "devterm_bad_slot", 400, "槽位必须是 1–5(结束全部用 0)", 0},
      {"bare error", base::Error("disk on fire"), "internal", 500, "内部错误", 1},
      {"internal code", coordsvc::NewError("internal", "list relays failed"), "internal", 500, "内部错误", 1},
      {"code in no table", coordsvc::NewError("weird_code", "who knows"), "internal", 500, "内部错误", 1},
      {"read-only box, not logged", coordsvc::ErrStandbyReadOnly, "standby_read_only", 503,
       "此 coord 为只读 standby,写操作已禁用", 0},
      {"missing signing key is logged", coordsvc::NewError("devterm_no_signing_key", "none"), "devterm_no_signing_key",
       503, "签名密钥尚未就绪,请稍后重试", 1},
  };
}

TEST(DevTermFailure, PlainTextAnswers) {
  for (const auto& c : failCases()) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so lines from an earlier one cannot add to the count.
    LogCapture logs;
    httpd::Response w;
    devTermFail(w, "devterm test", c.err);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.text + "\n");
    EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(logs.count("webui: devterm test: "), c.logLines);
    // Bites on the first case, whose service message holds these words; the fixed sentence must
    // replace it completely.
    EXPECT_EQ(w.Body().find("secret detail"), std::string::npos);
  }
}

TEST(DevTermFailure, JSONAnswersCarryOnlyTheCode) {
  for (const auto& c : failCases()) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    httpd::Response w;
    devTermFailJSON(w, "devterm test", c.err);
    EXPECT_EQ(w.Status(), c.status);
    // Compares the whole body, so a message slipping in beside the code would fail the test.
    EXPECT_EQ(w.Body(), "{\"error\":\"" + c.code + "\"}\n");
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(logs.count("webui: devterm test: "), c.logLines);
  }
}

// A record of two keys for the body reader.
struct probeBody {
  // Must name the same keys that readJSON takes; one missing here would be refused as unknown
  // before readJSON is called.
  static constexpr std::array<std::string_view, 2> kJSONKeys = {"d", "slot"};
  std::string D;
  std::int64_t Slot = 0;
};
// A missing key is no error, as the bodies below with just one of the two show. A value of the
// wrong type stops the reading.
base::Result<void> readJSON(const base::json::Obj& o, probeBody* r) {
  TRY(base::json::Get(o, "d", &r->D));
  return base::json::Get(o, "slot", &r->Slot);
}

TEST(DevTermJSON, BodyRules) {
  // The frame {"d":""} takes 8 bytes, so 8185 letters make 8193, one over the limit, and 8184
  // letters below make exactly 8192.
  const std::string big = "{\"d\":\"" + std::string(8193 - 8, 'x') + "\"}";
  ASSERT_EQ(big.size(), 8193u);
  const std::string fits = "{\"d\":\"" + std::string(8192 - 8, 'x') + "\"}";
  struct Case {
    std::string name, body;
    bool ok;
    // Left empty where the refusal matters but its wording does not.
    std::string errText;  // when refused, a part of the error's text
  };
  for (const auto& c : std::vector<Case>{
           {"object", R"({"d":"dev_1","slot":2})", true, ""},
           {"trailing spaces and line feeds", "{\"d\":\"dev_1\"}  \n\r\n\t ", true, ""},
           {"leading white space", " \n{\"slot\":1}", true, ""},
           {"8192 bytes", fits, true, ""},
           {"8193 bytes", big, false, ""},
           {"an extra key", R"({"d":"dev_1","x":1})", false, "unknown field"},
           {"a key in another case", R"({"D":"dev_1"})", false, "unknown field"},
           {"a second object", R"({"d":"a"}{"d":"b"})", false, "trailing data after JSON body"},
           {"a stray brace", R"({"d":"a"}})", false, "trailing data after JSON body"},
           {"a stray bracket", R"({"d":"a"}])", false, "trailing data after JSON body"},
           {"a brace inside a string", R"({"d":"a}b"})", true, ""},
           {"empty body", "", false, ""},
           {"only white space", "  \n", false, ""},
           {"wrong type", R"({"slot":"2"})", false, ""},
           {"not an object", R"(["d"])", false, ""},
           {"unclosed", R"({"d":"a")", false, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto r = httpd::Request::Make("POST", "/ui/admin/devterm/open", {}, c.body);
    ASSERT_TRUE(r.has_value());
    probeBody got;
    auto res = decodeDevTermJSON(*r, &got);
    EXPECT_EQ(res.has_value(), c.ok) << (res ? "" : res.error().Text());
    // The text is compared in part, so the field name quoted after "unknown field" is not pinned
    // down.
    if (!res && !c.errText.empty()) {
      EXPECT_NE(res.error().Text().find(c.errText), std::string::npos) << res.error().Text();
    }
  }
  // The table above checks acceptance alone; this one also checks that both values arrive in the
  // record.
  auto r = httpd::Request::Make("POST", "/", {}, R"({"d":"dev_1","slot":3})");
  probeBody got;
  ASSERT_TRUE(decodeDevTermJSON(*r, &got));
  EXPECT_EQ(got.D, "dev_1");
  EXPECT_EQ(got.Slot, 3);
}

struct probeAnswer {
  std::string T;
};
void writeJSON(base::json::Writer& j, const probeAnswer& a) {
  j.Object([&] { j.Key("t").String(a.T); });
}

TEST(DevTermJSON, SuccessAnswer) {
  httpd::Response w;
  writeDevTermJSON(w, probeAnswer{"<a>&b"});
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "{\"t\":\"\\u003ca\\u003e\\u0026b\"}\n");
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.Header().Get("Cache-Control"), "no-store");
  // The listener adds this header, so the writer must leave it out, in contrast to the plain
  // failure answers tested above.
  EXPECT_FALSE(w.Header().Has("X-Content-Type-Options"));
}

// The accepted values vary case, spacing and quoting. The refused ones are related types that
// merely resemble JSON's, and malformed values: a parameter without "=" or without a name, a quote
// left open, a missing type.
TEST(DevTermJSON, MediaTypes) {
  for (const auto& [value, want] : std::vector<std::pair<std::string, bool>>{
           {"application/json", true},
           {"APPLICATION/JSON; charset=UTF-8", true},
           {"application/json ; charset=\"utf-8\"", true},
           {"application/json-patch+json", false},
           {"application/merge-patch+json", false},
           {"text/json", false},
           {"application/jsonx", false},
           {"", false},
           {"application/json; charset", false},
           {"application/json; =utf-8", false},
           {"application/json; charset=\"utf-8", false},
           {"/json", false},
       }) {
    EXPECT_EQ(isJSONContentType(value), want) << value;
  }
}

}  // namespace
}  // namespace webui
