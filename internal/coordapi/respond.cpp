// API answers: JSON bodies, the error body, service errors mapped to HTTP
// statuses, and request-body reading.
#include "internal/coordapi/respond.h"

#include <chrono>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "internal/coordsvc/core/errors.h"
#include "internal/crypto/passwordpool.h"
#include "internal/protocol/devices.h"

namespace coordapi {

namespace detail {

void writeEncoded(httpd::Response& w, int status, base::Result<std::string> body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (!body) return;  // the status is out; a failed encoding sends no body
  // The newline is added before the length is taken, so a body of {} goes out as three bytes with
  // a Content-Length of 3.
  body->push_back('\n');
  // Under its own length, also when a large body is sent as it is written
  // rather than at the end of the handler.
  w.Header().Set("Content-Length", std::to_string(body->size()));
  (void)w.WriteMoved(std::move(*body));
}

}  // namespace detail

// Copies both views into an owned protocol::Error and sends that as the JSON body. The status is
// the caller's choice: the code isn't looked up in the status table here.
void writeError(httpd::Response& w, int status, std::string_view code, std::string_view message) {
  protocol::Error e{std::string(code), std::string(message)};
  writeJSON(w, status, e);
}

namespace {

// Built by the first call, which the language makes safe across threads, and read-only after that.
// The map is never freed, so a lookup made during process exit still finds it. std::less<> lets
// statusFor search with a string_view without building a std::string.
const std::map<std::string, int, std::less<>>& statusTable() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, int, std::less<>>();
    // emplace keeps the first entry for a code. A code listed under two statuses would answer with
    // the earlier one and count once in statusTableSize.
    auto add = [m](int status, std::initializer_list<const char*> codes) {
      for (const char* c : codes) m->emplace(c, status);
    };
    // A service code has to appear in one of these lists to reach the client through
    // writeSvcError. An unlisted one is answered as 500 with the code "internal".
    add(400, {"bad_action", "bad_dial_host", "bad_dial_port", "bad_endpoint", "bad_expires", "bad_finished_at",
              "bad_hostname", "bad_json", "bad_key_format", "bad_machine_key_proof", "bad_os", "bad_params",
              "bad_policy", "bad_public_key", "bad_relay_region", "bad_request", "bad_started_at", "bad_state", "bad_tag", "bad_target", "bad_version", "clock_skew", "cross_account",
              "devterm_bad_mode", "devterm_bad_origin", "devterm_bad_slot", "devterm_bad_user",
              "exit_candidate_refused", "grantee_not_found", "invalid_email", "invalid_route",
              "machine_key_clock_skew", "missing_endpoints", "missing_field", "missing_fields", "missing_id",
              "missing_identity", "missing_key_id", "password_too_short", "refresh_required", "same_device",
              "self_op_forbidden", "self_share", "unknown_capability", "unknown_relay_region", "unknown_tag"});
    add(401, {"bad_client_cert", "bad_credentials", "cert_account_mismatch", "cert_required",
              "device_account_mismatch", "device_revoked", "devterm_join_token_invalid", "invalid_current_password",
              "invalid_key", "key_already_used", "key_expired", "key_revoked", "refresh_expired", "refresh_invalid",
              "refresh_revoked", "unauthorized"});
    add(403, {"account_mismatch", "admin_disabled", "admin_only", "device_quota_exceeded", "device_removed",
              "device_unproven", "devterm_denied", "devterm_renew_invalid", "forbidden", "login_required",
              "machine_key_mismatch", "no_machine_key_proof", "not_self_device", "registration_closed"});
    add(404, {"device_not_found", "no_result", "not_found", "share_not_found"});
    add(409, {"devterm_relay_not_chosen", "devterm_relay_unavailable", "devterm_renew_expired",
              "devterm_user_not_eligible", "devterm_user_pick_unsupported", "devterm_user_unavailable", "duplicate",
              "email_taken", "exit_candidate_busy", "not_candidate", "pubkey_other_account", "share_exists",
              "tls_required"});
    add(429, {"devterm_rate_limited", "enrol_rate_limited", "rebootstrap_cooldown"});
    add(500, {"internal", "ip_alloc", "ipv6_derive", "quota_check_failed"});
    add(501, {"no_ca"});
    add(503, {"devterm_no_signing_key", "standby_read_only"});
    return m;
  }();
  return *table;
}

}  // namespace

// Returns 0 for a code the table doesn't hold; 0 is no HTTP status, so callers can test for it.
// The match is exact and case-sensitive: "email_taken" gives 409, "Email_taken" gives 0.
int statusFor(std::string_view code) {
  const auto& t = statusTable();
  auto it = t.find(code);
  return it == t.end() ? 0 : it->second;
}

std::size_t statusTableSize() { return statusTable().size(); }

// Retry-After has to be set before writeError, which sends the status line and headers. The code
// "server_busy" isn't in the status table, so the 503 is passed directly.
void writeBusy(httpd::Response& w) {
  w.Header().Set("Retry-After", "1");
  writeError(w, 503, "server_busy", "server busy, retry later");
}

// Picks the answer in three steps: a busy password pool, then a service error whose code the table
// knows, then a plain 500. With code "share_exists" the client gets 409, that code and the error's
// Msg. With an empty or unlisted code it gets "internal" and the text of the whole error.
void writeSvcError(httpd::Response& w, const base::Error& err) {
  // Tested first, so this error gets the retryable 503 whatever the later steps would make of it.
  if (base::Is(err, crypto::ErrPasswordPoolBusy)) return writeBusy(w);
  if (const coordsvc::Error* se = coordsvc::AsError(err); se != nullptr && !se->Code.empty()) {
    if (int status = statusFor(se->Code); status != 0) {
      writeError(w, status, se->Code, se->Msg);
      return;
    }
  }
  writeError(w, 500, "internal", err.Text());
}

// Gives the error's own message only when it is a service error coded "internal" with a non-empty
// Msg; in every other case the fallback is returned. The result is an owned copy, so it may
// outlive both arguments.
std::string svcMsg(const base::Error& err, std::string_view fallback) {
  if (const coordsvc::Error* se = coordsvc::AsError(err); se != nullptr && se->Code == "internal" && !se->Msg.empty()) {
    return se->Msg;
  }
  return std::string(fallback);
}

// Splits failures in two. One that IsSideEffect recognises is logged under the label and turned
// into success, so the caller carries on. Any other error is returned unchanged and must still be
// handled.
base::Result<void> logSideEffects(std::string_view label, const base::Result<void>& res) {
  if (res) return {};
  if (coordsvc::IsSideEffect(res.error())) {
    base::Logf("coordapi: {}: {}", label, res.error().Text());
    return {};
  }
  return res;
}

// ---------------------------------------------------------------------------
// Metrics.

namespace {

// Registers the families one by one and gathers them into one heap object. Call it through
// Metrics(), which runs it once; a second run would try to register the same names again.
APIMetrics* buildMetrics() {
  using metrics::HistogramOpts;
  using metrics::Opts;
  auto counterVec = [](std::vector<std::string> labels, const char* name, const char* help) {
    return metrics::MustNewCounterVec(std::move(labels), Opts{.Name = name, .Help = help});
  };
  // The explicit reference return type matters: without it the lambda would deduce a plain Gauge
  // and return by value instead of handing out the registered one.
  auto gauge = [](const char* name, const char* help) -> prometheus::Gauge& {
    return metrics::MustNewGauge(Opts{.Name = name, .Help = help});
  };
  // Registration order is the exposition's declared order; keep it.
  auto requests = counterVec({"method", "path", "status"}, "vpn_coord_http_requests_total",
                             "HTTP requests received by coord, partitioned by method, path-template, status.");
  // There is no status label here, so the durations of a route's successes and failures land in
  // the same histogram.
  auto duration = metrics::MustNewHistogramVec(
      {"method", "path"},
      HistogramOpts{.Name = "vpn_coord_http_request_duration_seconds",
                    .Help = "HTTP request handler duration, partitioned by method+path-template.",
                    .Buckets = metrics::DefBuckets});
  auto created = counterVec({"reusable"}, "vpn_coord_authkey_created_total", "Auth keys minted, by reusable flag.");
  auto redemptions = counterVec({"result"}, "vpn_coord_authkey_redemptions_total",
                                "Auth-key redemption attempts; result label = success or rejection reason.");
  auto plaintext =
      counterVec({"path"}, "vpn_coord_plaintext_enroll_total",
                 "Device registrations completed over the PLAINTEXT listener (no cert issued), by path.");
  auto legacy = counterVec({"outcome"}, "vpn_coord_legacy_device_reuse_total",
                           "Same-account re-registrations accepted WITHOUT proof of device identity (legacy row, "
                           "no client cert) \u2014 watch this to zero before enabling strict device identity (#866).");
  auto registered =
      counterVec({"via"}, "vpn_coord_devices_registered_total", "Devices registered, by authentication method.");
  auto& inflight = gauge("vpn_coord_listpeers_inflight", "Currently-blocked /v1/peers long-poll handlers.");
  auto& devices = gauge("vpn_coord_devices_total", "Current count of non-revoked devices in the store (polled 30s).");
  auto authkeys = metrics::MustNewGaugeVec(
      {"status"}, Opts{.Name = "vpn_coord_authkeys_total", .Help = "Current count of auth keys by status (polled 30s)."});
  auto& lag = gauge("vpn_coord_replication_lag_seconds",
                    "Standby replication lag in seconds (now \u2212 replicated primary heartbeat).");
  auto reopen = counterVec({"result"}, "vpn_coord_standby_reopen_total",
                           "Standby coord.db reopen attempts after restore (result=ok|error).");
  auto& hubPeers = gauge("vpn_coord_mgmt_hub_peer_count",
                         "Rule-B fan-out blast radius: fleet-wide non-revoked device count when \u22651 "
                         "management-server hub exists, else 0. Alert if unexpectedly large.");
  auto rotations = counterVec({"result"}, "vpn_coord_refresh_rotations_total",
                              "Refresh-token rotation outcomes (rotated / replay_recovered / rejection code).");
  auto renew = counterVec({"result"}, "vpn_coord_server_cert_renew_total",
                          "Coord TLS server-cert renew outcomes (ok / error).");
  auto& handshakes = metrics::MustNewCounter(
      Opts{.Name = "vpn_coord_tls_handshake_errors_total",
           .Help = "TLS handshake failures on the mTLS listener, aggregated per source IP in logs."});
  auto hubExpiry = metrics::MustNewGaugeVec(
      {"device_id"},
      Opts{.Name = "vpn_coord_mgmt_hub_cert_expiry_seconds",
           .Help = "Seconds until each management-server hub's mTLS client cert expires. <15d \u21d2 hub goes fully "
                   "offline soon (I-1). Alert."});
  auto slots = counterVec({"pool", "outcome"}, "vpn_coord_release_download_slot_total",
                          "Release-file download slot acquisitions (pool=fleet|manual, outcome=direct|waited|overflow)."
                          " overflow = soft cap exceeded: streamed anyway rather than failing an upgrade.");
  // Buckets are upper bounds in seconds. A wait of 3 first counts in the bucket for 5, and one
  // above 120 shows only in the implicit +Inf bucket.
  auto wait = metrics::MustNewHistogramVec(
      {"pool"}, HistogramOpts{.Name = "vpn_coord_release_download_wait_seconds",
                              .Help = "How long a release-file download waited for a concurrency slot, by pool. "
                                      "Rising p95 means downloads are queueing; values at the wait budget mean "
                                      "overflow.",
                              .Buckets = {0.01, 0.5, 2, 5, 15, 30, 60, 120}});
  auto& writesFailing = gauge("vpn_coord_store_writes_failing",
                              "1 while coord.db refuses writes (full disk, I/O error, read-only file, locked "
                              "elsewhere): every write then fails, whatever the role; 0 otherwise.");
  // Initialised by position, so this list must follow the field order of APIMetrics. Swapping two
  // entries of the same type would still compile and would feed the wrong metric.
  return new APIMetrics{requests, duration,   created,   redemptions, plaintext, legacy,   registered,
                        inflight, devices,    authkeys,  lag,         reopen,    hubPeers, rotations,
                        renew,    handshakes, hubExpiry, slots,       wait,      writesFailing};
}

}  // namespace

// The first caller builds the metrics and concurrent callers wait for it. The object is never
// deleted, so references into it stay valid until the process ends.
const APIMetrics& Metrics() {
  static const APIMetrics* m = buildMetrics();
  return *m;
}

// Forces the build, so the families are registered before anything is counted. Repeated calls do
// nothing more.
void RegisterMetrics() { (void)Metrics(); }

// The label becomes the value of "result". Each distinct value creates a lasting time series, so
// pass one from a small fixed set, not free text.
void registerMetrics::AuthKeyRedemption(std::string_view label) {
  Metrics().AuthKeyRedemptionsTotal.WithLabelValues({label}).Increment();
}

void registerMetrics::LegacyReuse(std::string_view outcome) {
  Metrics().LegacyDeviceReuseTotal.WithLabelValues({outcome}).Increment();
}

// Returns the matching literal, not the argument, so the view stays valid after the request is
// gone; routeLabels relies on that. Anything else, including lower-case "get", becomes "OTHER",
// which keeps clients from creating new series with invented methods.
std::string_view metricMethod(std::string_view method) {
  for (std::string_view m : {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS"}) {
    if (method == m) return m;
  }
  return "OTHER";
}

namespace {

// The request metrics of one method, route and status. Each worker thread
// looks them up in the families once (that builds a label map and takes
// the family's lock) and keeps the pointers: the families live as long as
// the process and never drop a metric.
struct requestMetrics {
  prometheus::Counter* total;
  prometheus::Histogram* duration;
};

// Finds the counter and histogram through a per-thread cache, so a repeated combination takes no
// lock here. The key is reused between calls to keep its buffer. The route comes last in it, as in
// "GET 200 /v1/peers", because neither the method nor the status contains a space.
const requestMetrics& requestMetricsFor(std::string_view method, const std::string& route, int status) {
  thread_local std::unordered_map<std::string, requestMetrics> cache;
  thread_local std::string key;
  key.clear();
  fmt::format_to(std::back_inserter(key), "{} {} {}", method, status, route);
  auto it = cache.find(key);
  if (it == cache.end()) {
    const APIMetrics& m = Metrics();
    // Label values are given in the order the families declared their names. Statuses 200 and 404
    // on one route get separate counters but point at the same histogram.
    requestMetrics found{&m.HTTPRequestsTotal.WithLabelValues({method, route, fmt::format("{}", status)}),
                         &m.HTTPRequestDuration.WithLabelValues({method, route})};
    it = cache.emplace(key, found).first;
  }
  return it->second;
}

// The labels of one method and route, made once for the process: a
// request's finish hook points at them instead of holding copies, which
// keeps the hook within the function wrapper's own storage (a parked
// answer holds it until it ends). Routes are the routers' patterns, so
// there are few.
struct routeLabels {
  std::string_view method;  // one of metricMethod's
  std::string route;
};

// Looks in the thread's own map first and goes to the shared, locked one only the first time this
// thread meets the pair. All threads end up with the same pointer for the same method and route.
const routeLabels* labelsFor(std::string_view method, std::string_view route) {
  thread_local std::unordered_map<std::string, const routeLabels*> seen;
  thread_local std::string key;
  key.assign(method);
  key += ' ';
  key += route;
  if (auto it = seen.find(key); it != seen.end()) return it->second;
  static std::mutex mu;
  static std::map<std::string, routeLabels, std::less<>> all;
  const routeLabels* found;
  {
    std::lock_guard lock(mu);
    auto it = all.find(key);
    // The route is copied but the method is stored as a view, so callers must pass one that lasts
    // as long as the process, as metricMethod returns.
    if (it == all.end()) it = all.emplace(key, routeLabels{method, std::string(route)}).first;
    // The address can be used after the lock is released: std::map doesn't move its nodes on
    // insertion, and no entry is erased or changed.
    found = &it->second;
  }
  seen.emplace(key, found);
  return found;
}

}  // namespace

httpd::Handler MetricsMiddleware(httpd::Handler next) {
  (void)Metrics();  // registered before the first request
  return [next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    // Requests for the metrics page itself are passed through unmeasured.
    if (r.Path() == "/metrics") {
      next(r, w);
      return;
    }
    // Copied before the handler runs, because routing inside next may change the pattern and the
    // two are compared afterwards.
    std::string entry = r.Pattern();
    auto start = std::chrono::steady_clock::now();
    next(r, w);
    std::string_view route = r.Pattern();
    // If the pattern is empty or the same as on entry, no inner route took the request. Such
    // requests share the one label "unmatched", so arbitrary paths don't each become a series.
    if (route.empty() || route == entry) route = "unmatched";
    // Resolved now, while the request is at hand: the finish hook may run after the handler
    // returned, so it captures only the start time and this pointer.
    const routeLabels* labels = labelsFor(metricMethod(r.Method()), route);
    // The answer's final status is known once it is complete (a deferred
    // answer completes after the handler returned).
    w.OnFinish([start, labels](const httpd::Response& done) {
      // Measured in seconds as a double, so 250 ms is observed as 0.25. For a deferred answer this
      // includes the time it was parked.
      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      const requestMetrics& rm = requestMetricsFor(labels->method, labels->route, done.Status());
      rm.total->Increment();
      rm.duration->Observe(elapsed.count());
    });
  };
}

}  // namespace coordapi
