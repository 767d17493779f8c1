/*
 * Checks how service errors, JSON values and request counts come out of the API's answer helpers.
 * The answer tests write into an in-memory httpd::Response and read back its status, headers and
 * body, while the middleware test sends requests through an outer router, MetricsMiddleware and an
 * inner router in turn. The metric families live in one process-wide registry that the tests
 * share, so exact counts are compared with a value read beforehand, not with zero. A counted
 * request is looked up only after its Response is gone, because the count is made at that point.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/base/testlog.h"
#include "internal/coordapi/respond.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/httpd/router.h"
#include "internal/metrics/metrics.h"
#include "internal/store/frame.h"

namespace coordapi {
namespace {

TEST(WriteSvcError, StatusByCodeOtherwiseInternalWithFullText) {
  struct Case {
    std::string name;
    base::Error err;
    int status;
    std::string body;
  };
  // The code decides the branch: a code in the table keeps its own status and message, even under
  // base::Wrap, while an unlisted code falls to 500 with the full text. So "no_such_code" with
  // message "boom" must answer "no_such_code: boom", the code having become part of the message.
  const std::vector<Case> cases = {
      {"known code", coordsvc::NewError("device_not_found", "device not found"), 404,
       R"({"code":"device_not_found","message":"device not found"})"},
      {"message only, never the cause",
       coordsvc::Wrap("internal", "ip alloc failed", base::Error("disk full")), 500,
       R"({"code":"internal","message":"ip alloc failed"})"},
      {"plain store error", store::ErrNotFound, 500, R"({"code":"internal","message":"store: not found"})"},
      {"wrapped service error", base::Wrap(coordsvc::NewError("standby_read_only", "read only"), "suspend"), 503,
       R"({"code":"standby_read_only","message":"read only"})"},
      {"unknown code", coordsvc::NewError("no_such_code", "boom"), 500,
       R"({"code":"internal","message":"no_such_code: boom"})"},
      {"empty code", coordsvc::NewError("", "odd"), 500, R"({"code":"internal","message":"odd"})"},
      {"fixed value", coordsvc::ErrShareExists, 409, ""},
      {"no_ca", coordsvc::NewError("no_ca", "no CA"), 501, R"({"code":"no_ca","message":"no CA"})"},
      {"escaping", coordsvc::NewError("bad_json", "<a&b>"), 400,
       R"({"code":"bad_json","message":"\u003ca\u0026b\u003e"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Response for each case, since a status or body left by the case before would hide
    // what this call wrote.
    httpd::Response w;
    writeSvcError(w, c.err);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
    if (c.name == "empty code") {
      // The full text of a code-less service error, whatever its form.
      EXPECT_EQ(w.Body(), R"({"code":"internal","message":")" + c.err.Text() + "\"}\n");
    } else if (!c.body.empty()) {
      // An empty expected body means that only status and content type are checked, as in the
      // "fixed value" case. The line feed is added here because writeSvcError ends its JSON with
      // one.
      EXPECT_EQ(w.Body(), c.body + "\n");
    }
  }
}

TEST(StatusTable, GroupsAndSize) {
  // At least one code for each status the test covers, from 400 to 503, plus "nope" and the empty
  // code, which must both give 0, the mark of a code outside the table.
  const std::map<std::string, int> samples = {
      {"bad_action", 400},        {"unknown_tag", 400},          {"unauthorized", 401},
      {"refresh_revoked", 401},   {"admin_disabled", 403},       {"registration_closed", 403},
      {"share_not_found", 404},   {"tls_required", 409},         {"pubkey_other_account", 409},
      {"rebootstrap_cooldown", 429}, {"quota_check_failed", 500}, {"no_ca", 501},
      {"devterm_no_signing_key", 503}, {"nope", 0},              {"", 0},
      {"bad_hostname", 400},      {"bad_endpoint", 400},         {"enrol_rate_limited", 429},
  };
  for (const auto& [code, status] : samples) EXPECT_EQ(statusFor(code), status) << code;
  // Pins the table's size, so adding or removing a code means changing this number too.
  EXPECT_EQ(statusTableSize(), 103u);
  // Every fixed service error has a status.
  for (const auto& e : coordsvc::FixedErrors()) EXPECT_NE(statusFor(coordsvc::CodeOf(e)), 0) << e.Text();
}

// The error's own message comes back only when the code is "internal" and the message is not
// empty; each of the last three lines breaks one of these conditions and must give the fallback.
TEST(SvcMsg, OnlyInternalMessages) {
  EXPECT_EQ(svcMsg(coordsvc::NewError("internal", "db down"), "fallback"), "db down");
  EXPECT_EQ(svcMsg(coordsvc::NewError("internal", ""), "fallback"), "fallback");
  EXPECT_EQ(svcMsg(coordsvc::NewError("bad_request", "nope"), "fallback"), "fallback");
  EXPECT_EQ(svcMsg(base::Error("plain"), "fallback"), "fallback");
}

TEST(LogSideEffects, LogsFollowUpFailuresAndPassesOthers) {
  base::testing::LogCapture log;
  // Builds a real side-effect error from one failed follow-up; the optional must hold a value
  // before it is dereferenced below.
  auto side = coordsvc::sideEffects("device.suspend", std::vector<base::Error>{base::Error("bump failed")});
  ASSERT_TRUE(side.has_value());
  EXPECT_TRUE(logSideEffects("suspend d1", base::Result<void>{}).has_value());
  EXPECT_TRUE(logSideEffects("suspend d1", base::Result<void>(base::Fail(*side))).has_value());
  // A refusal is not a side effect, so it must come back with its code intact for the handler to
  // answer.
  auto refused = logSideEffects("suspend d1", base::Result<void>(base::Fail(coordsvc::ErrShareExists)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(coordsvc::CodeOf(refused.error()), "share_exists");
  const auto lines = log.lines();
  // Three calls, one line: success and the refusal must log nothing. The next check uses
  // ends_with, so whatever the logger puts in front of the message is left open.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("coordapi: suspend d1: " + side->Text() + "\n")) << lines[0];
}

TEST(WriteJSON, ReplacesContentTypeAndEndsWithNewline) {
  httpd::Response w;
  w.Header().Set("Content-Type", "text/plain");
  // The map iterates in key order, which is why "a" comes before "b" in the expected body although
  // it is listed second.
  writeJSON(w, 201, std::map<std::string, std::string>{{"b", "2"}, {"a", "<&>"}});
  EXPECT_EQ(w.Status(), 201);
  EXPECT_EQ(w.Header().Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(w.Body(), "{\"a\":\"\\u003c\\u0026\\u003e\",\"b\":\"2\"}\n");

  // The raw value is not valid JSON, so encoding fails after the status was set: 200 stays and the
  // body is empty, without even the line feed.
  httpd::Response bad;
  writeJSON(bad, 200, base::json::RawValue{"{not json"});
  EXPECT_EQ(bad.Status(), 200);
  EXPECT_EQ(bad.Body(), "");
}

TEST(MetricMethod, SevenPassOthersAreOther) {
  for (const char* m : {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS"}) EXPECT_EQ(metricMethod(m), m);
  // Matching is case-sensitive, so "get" counts as "OTHER", as does the empty method.
  for (const char* m : {"get", "PROPFIND", "CONNECT", "TRACE", ""}) EXPECT_EQ(metricMethod(m), "OTHER") << m;
}

// Reads one series of the request counter. The labels are positional and must stay in the order
// method, path, status.
double counterValue(const std::string& method, const std::string& path, const std::string& status) {
  return Metrics().HTTPRequestsTotal.WithLabelValues({method, path, status}).Value();
}

TEST(MetricsMiddleware, LabelsStatusesAndMounts) {
  httpd::Router inner;
  // Two statuses are written on purpose: the first one wins, so the case below expects 404 in the
  // label and not 500.
  inner.MustHandle("DELETE /v1/devices/{deviceId}", [](httpd::Request&, httpd::Response& w) {
    w.WriteHeader(404);
    w.WriteHeader(500);
  });
  // Writing a body without a status implies 200, which the "/v1/peers" case expects to see
  // counted.
  inner.MustHandle("GET /v1/peers", [](httpd::Request&, httpd::Response& w) { (void)w.Write("body, no status"); });
  inner.MustHandle("GET /metrics", [](httpd::Request&, httpd::Response& w) { w.WriteHeader(200); });
  httpd::Handler api = MetricsMiddleware(inner.AsHandler());
  // The TLS listener mounts the API under "/v1/".
  httpd::Router outer;
  // The outer router matches "/v1/" first, yet the label must be the inner router's pattern, such
  // as "DELETE /v1/devices/{deviceId}" and not the mount.
  outer.MustHandle("/v1/", api);
  outer.MustHandle("/metrics", api);

  struct Case {
    std::string method, target, label, status;
  };
  const std::vector<Case> cases = {
      {"DELETE", "/v1/devices/d9", "DELETE /v1/devices/{deviceId}", "404"},
      {"GET", "/v1/peers", "GET /v1/peers", "200"},
      {"GET", "/v1/nothing-here", "unmatched", "404"},
      {"MKCOL", "/v1/peers", "unmatched", "405"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The label holds the normalised method: "MKCOL" is sent as it is but counted under "OTHER".
    std::string method(metricMethod(c.method));
    double before = counterValue(method, c.label, c.status);
    {
      auto r = httpd::Request::Make(c.method, c.target);
      ASSERT_TRUE(r.has_value());
      httpd::Response w;
      outer.Serve(*r, w);
    }  // the recorder reports its finish when it goes away
    EXPECT_EQ(counterValue(method, c.label, c.status), before + 1);
  }
  // Reads both series that a counted "/metrics" request could land in, its own pattern and
  // "unmatched", so that the checks below prove it was skipped and not just labelled differently.
  double metricsBefore = counterValue("GET", "GET /metrics", "200");
  double unmatchedBefore = counterValue("GET", "unmatched", "200");
  {
    auto r = httpd::Request::Make("GET", "/metrics");
    httpd::Response w;
    outer.Serve(*r, w);
  }
  EXPECT_EQ(counterValue("GET", "GET /metrics", "200"), metricsBefore);
  EXPECT_EQ(counterValue("GET", "unmatched", "200"), unmatchedBefore);
}

TEST(Metrics, EveryFamilyRegisteredInOrder) {
  RegisterMetrics();
  // The order matters and follows the fields of APIMetrics; a new family needs its name at the
  // same position here.
  const std::vector<std::string> want = {
      "vpn_coord_http_requests_total",         "vpn_coord_http_request_duration_seconds",
      "vpn_coord_authkey_created_total",       "vpn_coord_authkey_redemptions_total",
      "vpn_coord_plaintext_enroll_total",      "vpn_coord_legacy_device_reuse_total",
      "vpn_coord_devices_registered_total",    "vpn_coord_listpeers_inflight",
      "vpn_coord_devices_total",               "vpn_coord_authkeys_total",
      "vpn_coord_replication_lag_seconds",     "vpn_coord_standby_reopen_total",
      "vpn_coord_mgmt_hub_peer_count",         "vpn_coord_refresh_rotations_total",
      "vpn_coord_server_cert_renew_total",     "vpn_coord_tls_handshake_errors_total",
      "vpn_coord_mgmt_hub_cert_expiry_seconds", "vpn_coord_release_download_slot_total",
      "vpn_coord_release_download_wait_seconds", "vpn_coord_store_writes_failing",
  };
  std::vector<std::string> got;
  // Keeps the registry's order and drops names not wanted here, so the comparison catches a
  // missing, repeated or misplaced family while ignoring others in the shared registry.
  for (const auto& n : metrics::Default().DeclaredNames()) {
    if (std::find(want.begin(), want.end(), n) != want.end()) got.push_back(n);
  }
  EXPECT_EQ(got, want);

  registerMetrics obs;
  double before = Metrics().AuthKeyRedemptionsTotal.WithLabelValues({"key_expired"}).Value();
  obs.AuthKeyRedemption("key_expired");
  EXPECT_EQ(Metrics().AuthKeyRedemptionsTotal.WithLabelValues({"key_expired"}).Value(), before + 1);
  obs.LegacyReuse("reused");
  EXPECT_GE(Metrics().LegacyDeviceReuseTotal.WithLabelValues({"reused"}).Value(), 1);

  auto e = metrics::Default().Scrape(base::Context::Background());
  for (const char* line : {
           "# HELP vpn_coord_legacy_device_reuse_total Same-account re-registrations accepted WITHOUT proof of "
           "device identity (legacy row, no client cert) \u2014 watch this to zero before enabling strict device "
           "identity (#866).",
           "vpn_coord_release_download_wait_seconds_bucket{pool=\"fleet\",le=\"120\"}",
       }) {
    // A labelled histogram shows bucket lines only for a series that exists, so one value is
    // observed for pool "fleet" and the registry is scraped again. The searched text stops before
    // the bucket's count, which is therefore not checked.
    if (std::string_view(line).find("_bucket") != std::string_view::npos) {
      Metrics().ReleaseDownloadWaitSeconds.WithLabelValues({"fleet"}).Observe(3);
      e = metrics::Default().Scrape(base::Context::Background());
    }
    EXPECT_NE(e.Body.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace coordapi
