// Answers of the agent and admin API: JSON bodies, the error body, the
// mapping of service errors to HTTP statuses by code, the handling of
// follow-up failures after a committed write, the registration observer,
// and the request metrics that wrap every listener's handler.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/coordsvc/core/deps.h"
#include "internal/httpd/httpd.h"
#include "internal/metrics/metrics.h"

namespace coordapi {

namespace detail {
// Sets "Content-Type: application/json", writes the status, then the
// encoded body and a line feed. The status stays written when encoding
// fails.
void writeEncoded(httpd::Response& w, int status, base::Result<std::string> body);
}  // namespace detail

// Compact JSON of v (a record with writeJSON, or any value the JSON writer
// takes), "<", ">" and "&" escaped, followed by a line feed.
template <typename T>
void writeJSON(httpd::Response& w, int status, const T& v) {
  detail::writeEncoded(w, status, base::json::Encode(v));
}

// The error body {"code":…,"message":…} with this status.
void writeError(httpd::Response& w, int status, std::string_view code, std::string_view message);

// 503 "server_busy" with "Retry-After: 1": the password work is at its
// bound (too many logins, sign-ups or auth-key checks at once).
void writeBusy(httpd::Response& w);

// The HTTP status of a service error code; 0 for a code not in the table.
int statusFor(std::string_view code);
// Number of codes in the table (for tests of its shape).
std::size_t statusTableSize();

// Answers an error of the service layer: a full password pool anywhere in
// the chain is writeBusy; a service error with a known code gets its
// status and a body of its code and its own message (never its cause);
// anything else is 500 "internal" with the full error text.
void writeSvcError(httpd::Response& w, const base::Error& err);

// The message of an "internal" service error with a message; fallback for
// every other error.
std::string svcMsg(const base::Error& err, std::string_view fallback);

// After a committed write: a side-effect failure is logged as
// "coordapi: <label>: <error>" and swallowed; any other error is returned
// for the handler to answer.
base::Result<void> logSideEffects(std::string_view label, const base::Result<void>& res);

// The metric families of the API, registered in the process registry in
// a fixed order on first use (RegisterMetrics forces it at start-up).
struct APIMetrics {
  metrics::CounterVec HTTPRequestsTotal;           // method, path, status
  metrics::HistogramVec HTTPRequestDuration;       // method, path
  metrics::CounterVec AuthKeyCreatedTotal;         // reusable
  metrics::CounterVec AuthKeyRedemptionsTotal;     // result
  metrics::CounterVec PlaintextEnrollTotal;        // path
  metrics::CounterVec LegacyDeviceReuseTotal;      // outcome
  metrics::CounterVec DevicesRegisteredTotal;      // via
  prometheus::Gauge& ListPeersInflight;
  prometheus::Gauge& DevicesTotal;
  metrics::GaugeVec AuthKeysTotal;                 // status
  prometheus::Gauge& ReplicationLagSeconds;
  metrics::CounterVec StandbyReopenTotal;          // result
  prometheus::Gauge& MgmtHubPeerCount;
  metrics::CounterVec RefreshRotationsTotal;       // result
  metrics::CounterVec ServerCertRenewTotal;        // result
  prometheus::Counter& TLSHandshakeErrorsTotal;
  metrics::GaugeVec MgmtHubCertExpirySeconds;      // device_id; set by nothing yet
  metrics::CounterVec ReleaseDownloadSlotTotal;    // pool, outcome
  metrics::HistogramVec ReleaseDownloadWaitSeconds;  // pool
  prometheus::Gauge& StoreWritesFailing;           // 1 while the store refuses writes
};

// The families; the first call registers them (a clash ends the process).
const APIMetrics& Metrics();
void RegisterMetrics();

// The registration observer of the service layer: counts auth-key
// redemptions and legacy re-uses.
class registerMetrics final : public coordsvc::RegisterObserver {
 public:
  void AuthKeyRedemption(std::string_view label) override;
  void LegacyReuse(std::string_view outcome) override;
};

// "GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS" as they are;
// "OTHER" for any other method.
std::string_view metricMethod(std::string_view method);

// Counts and times every request except "/metrics" under the route
// pattern that the router inside next matched ("unmatched" when it
// matched none). A deferred answer is counted when it completes.
httpd::Handler MetricsMiddleware(httpd::Handler next);

}  // namespace coordapi
