/*
 * Drives the answer helpers with httpd::Response objects built in the test and compares status,
 * body and headers with exact values. The table tests make a fresh response for each row, so a
 * header or body from one row cannot satisfy the next. The tests that look at logging catch the
 * lines in memory, through a capture object or a sink of their own, because the answer itself
 * hides the cause of the failure.
 */
#include "internal/webui/frame/respond.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/testlog.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/webui/frame/readfail.h"

namespace webui {
namespace {

// The rows pin that the service error's code picks the status, that wrapping does not hide the
// code, and that an error without one answers 500 with its whole text.
TEST(Respond, ServiceErrorsToStatusAndMessage) {
  struct Case {
    std::string what;
    base::Error err;
    std::string msg;
    int status;
  };
  // "device_not_found" answers 500, not 404, so a code that merely ends in a known one does not
  // count as it. For a wrapped service error the inner message is used and the "set role" prefix
  // dropped, while a plain error keeps its prefix: "write: disk full". The read-only code is found
  // even below another service error with the code "internal", and its own text is replaced by the
  // fixed one.
  for (const auto& c : std::vector<Case>{
           {"not_found", coordsvc::NewError("not_found", "设备不存在"), "设备不存在", 404},
           {"device_not_found", coordsvc::NewError("device_not_found", "no such device"), "no such device", 500},
           {"bad_params", coordsvc::NewError("bad_params", "x"), "x", 400},
           {"bad_request", coordsvc::NewError("bad_request", "y"), "y", 400},
           {"duplicate", coordsvc::NewError("duplicate", "exists"), "exists", 409},
           {"empty message", coordsvc::NewError("forbidden", ""), "", 403},
           {"wrapped forbidden", base::Wrap(coordsvc::NewError("forbidden", "不允许"), "set role"), "不允许", 403},
           {"read-only by code", coordsvc::NewError("standby_read_only", "whatever it says"), std::string(kReadOnlyText), 503},
           {"read-only wrapped",
            base::Wrap(coordsvc::Wrap("internal", "m", coordsvc::NewError("standby_read_only", "")), "op"),
            std::string(kReadOnlyText), 503},
           {"not a service error", base::Wrap(base::Error("disk full"), "write"), "write: disk full", 500},
       }) {
    auto [msg, status] = svcHTTPMessage(c.err);
    EXPECT_EQ(msg, c.msg) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
  }
  httpd::Response w;
  svcHTTPError(w, coordsvc::NewError("not_found", "设备不存在"));
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "设备不存在\n");
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");

  // The read-only refusal overrides the caller's "kill failed", since the operator has to learn
  // that this box takes no writes. With any other error the caller's text is sent, and "boom"
  // stays out of the body.
  httpd::Response t;
  terminalWriteError(t, coordsvc::NewError("standby_read_only", ""), "kill failed");
  EXPECT_EQ(t.Status(), 503);
  EXPECT_EQ(t.Body(), std::string(kReadOnlyText) + "\n");
  httpd::Response t2;
  terminalWriteError(t2, base::Error("boom"), "kill failed");
  EXPECT_EQ(t2.Status(), 500);
  EXPECT_EQ(t2.Body(), "kill failed\n");
}

// The client gets the same 500 and text in all rows; what differs is the log line. A cancelled
// request is logged as such, without the service's error text, while an exceeded deadline is
// logged as a real failure.
TEST(Respond, ReadFailuresLogWhatHappened) {
  struct Case {
    std::string what;
    base::Error err;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {"a store failure", coordsvc::internalErr("list all devices", base::Error("disk I/O error")),
            "webui: devices: internal: list all devices: disk I/O error"},
           {"the request cancelled", coordsvc::internalErr("list all devices", base::ErrCanceled),
            "webui: devices: request cancelled before its answer (client gone or server closing)"},
           {"cancelled deeper down", base::Wrap(coordsvc::internalErr("list", base::Wrap(base::ErrCanceled, "read")), "x"),
            "webui: devices: request cancelled before its answer (client gone or server closing)"},
           {"a deadline is a failure", coordsvc::internalErr("list all devices", base::ErrDeadlineExceeded),
            "webui: devices: internal: list all devices: context deadline exceeded"},
       }) {
    // Made inside the loop so that it holds this row's messages alone. The comparison with a
    // one-element vector then also fails if a second line is logged.
    base::testing::LogCapture log;
    httpd::Response w;
    failInternalErr(w, "devices", c.err);
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.line}) << c.what;
    EXPECT_EQ(w.Status(), 500) << c.what;
    EXPECT_EQ(w.Body(), "load failed\n") << c.what;
  }
}

TEST(Respond, FailuresWriteOneShape) {
  httpd::Response j;
  // A stale length from an earlier step. The body written below is 22 bytes long, so a kept "99"
  // would contradict it; the helper has to remove the header.
  j.Header().Set("Content-Length", "99");
  failJSON(j, 403, "forbidden");
  EXPECT_EQ(j.Status(), 403);
  EXPECT_EQ(j.Body(), "{\"error\":\"forbidden\"}\n");
  EXPECT_EQ(j.Header().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(j.Header().Get("Cache-Control"), "no-store");
  EXPECT_FALSE(j.Header().Has("Content-Length"));

  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  httpd::Response f;
  failInternalErr(f, "list devices", base::Error("db locked"));
  // Taken down before the assertions: ASSERT_EQ leaves the test at once when it fails, and the
  // sink refers to the local vector, which would be gone by the next log line.
  base::SetLogSink({});
  EXPECT_EQ(f.Status(), 500);
  EXPECT_EQ(f.Body(), "load failed\n");
  ASSERT_EQ(lines.size(), 1u);
  // Searches within the line instead of comparing all of it, so the test does not depend on what
  // else the logger puts around the message.
  EXPECT_NE(lines[0].find("webui: list devices: db locked"), std::string::npos);
}

TEST(Respond, HXTriggerPlainOrJSON) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> want;
  };
  // One name that is not plain turns the whole list into JSON: "has space" moves "devicesChanged"
  // into the object too. An empty name is not plain either and gives {"":true}, whereas an empty
  // list writes no header.
  for (const auto& c : std::vector<Case>{
           {{}, std::nullopt},
           {{"devicesChanged"}, "devicesChanged"},
           {{"devicesChanged", "noteChanged"}, "devicesChanged,noteChanged"},
           {{"a.b:c_d-e"}, "a.b:c_d-e"},
           {{"devicesChanged", "has space"}, "{\"devicesChanged\":true,\"has space\":true}"},
           {{"设备"}, "{\"\\u8bbe\\u5907\":true}"},
           {{""}, "{\"\":true}"},
       }) {
    httpd::Response w;
    // The earlier value tells "left alone" from "set to empty": with no names the header must
    // still read "old", and in the other rows it must be replaced.
    w.Header().Set("HX-Trigger", "old");
    setHXTrigger(w, c.names);
    EXPECT_EQ(w.Header().Get("HX-Trigger"), c.want.value_or("old")) << (c.names.empty() ? "" : c.names[0]);
  }
  httpd::Response n;
  // The events are given with "v2Notice" first but come out with "devicesChanged" first, because
  // the map orders its keys. The raw values are embedded as JSON, not quoted as strings, and their
  // Chinese text is escaped.
  ASSERT_TRUE(setHXTriggerJSON(n, {{"v2Notice", base::json::RawValue{"{\"kind\":\"ok\",\"msg\":\"已保存\"}"}},
                                   {"devicesChanged", base::json::RawValue{"true"}}}));
  EXPECT_EQ(n.Header().Get("HX-Trigger"),
            "{\"devicesChanged\":true,\"v2Notice\":{\"kind\":\"ok\",\"msg\":\"\\u5df2\\u4fdd\\u5b58\"}}");
  // A raw value that is not valid JSON makes the encoding fail, and the header must then be
  // absent, not half written.
  httpd::Response bad;
  EXPECT_FALSE(setHXTriggerJSON(bad, {{"x", base::json::RawValue{"{not json"}}}));
  EXPECT_FALSE(bad.Header().Has("HX-Trigger"));
}

TEST(Respond, AsciiJSON) {
  struct Case {
    std::string in, out;
  };
  // For the surrogate pair, the four bytes are U+1F600; less 0x10000 that leaves 0xF600, whose
  // upper ten bits 0x3D give d83d and whose lower ten bits 0x200 give de00. Control characters and
  // 0x7f are escaped as well, since they are not printable ASCII.
  for (const auto& c : std::vector<Case>{
           {"{\"msg\":\"plain ascii ~\"}", "{\"msg\":\"plain ascii ~\"}"},
           {"{\"msg\":\"中文字\"}", "{\"msg\":\"\\u4e2d\\u6587\\u5b57\"}"},
           {"\"\xF0\x9F\x98\x80\"", "\"\\ud83d\\ude00\""},  // above U+FFFF: a surrogate pair
           {"\"\xFF\xC3\"", "\"\\ufffd\\ufffd\""},          // invalid bytes, one U+FFFD each
           {"\"\xED\xA0\x80\"", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate is invalid
           {"a\tb\x7f", "a\\u0009b\\u007f"},
           {"", ""},
       }) {
    EXPECT_EQ(asciiJSON(c.in), c.out) << c.in;
  }
  // The bytes E2 80 A8 are U+2028. The characters <, > and & are ASCII, so their escapes come from
  // the JSON encoder, not from asciiJSON.
  auto h = hxHeaderJSON(std::map<std::string, std::string>{{"msg", "<b>&\xE2\x80\xA8"}});
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "{\"msg\":\"\\u003cb\\u003e\\u0026\\u2028\"}");
}

TEST(Respond, SideEffectsCountAsSuccess) {
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  auto side = coordsvc::sideEffects("accept share", std::vector<base::Error>{base::Error("notify failed")});
  // The side-effect error is recognised through the extra wrap, and the wrap's "share: " prefix
  // still shows in the logged line.
  EXPECT_EQ(logSideEffects("accept share", base::Wrap(*side, "share")), std::nullopt);
  auto other = logSideEffects("role-set", base::Error("denied"));
  EXPECT_EQ(logSideEffects("x", std::nullopt), std::nullopt);
  base::SetLogSink({});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Text(), "denied");
  // One line for three calls: the error that is passed back is not logged here, so that its caller
  // can log it without a duplicate, and the empty one logs nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("webui: accept share: share: "), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace webui
