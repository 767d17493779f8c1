// The request bodies the API reads into records of its own (the others
// are wire records of internal/protocol), and the readers of their fields.
// Kept apart from the handlers so that they can be read and tested (and
// fuzzed) without a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/protocol/devices.h"

namespace coordapi {

// The endpoint report body.
struct EndpointReport {
  std::vector<std::string> Endpoints;  // best first; only the first is stored
  std::vector<std::string> LocalEndpoints;
  std::vector<protocol::LocalEndpointInfo> LocalEndpointsInfo;
  std::string ObservedEndpoint;
};
base::Result<void> readJSON(const base::json::Obj& o, EndpointReport* r);

// The address an endpoint report adds to the device's endpoint history:
// the observed endpoint when given, else the first reported one; its host
// alone (without brackets) when it splits as host and port, else whole.
std::string endpointHistoryAddr(const EndpointReport& r);

// A time of exactly the form 2026-01-31T23:59:59Z.
std::optional<base::Time> parseUTCWholeSecond(std::string_view text);

// An upgrade error longer than 4096 code points, cut to its first 4091
// followed by "…(截断)"; shorter texts (and invalid UTF-8, by bytes) as they are.
std::string clipUpgradeError(std::string_view text);

// Parameters of a server-log diagnostic ("params"), after defaults.
struct serverLogParams {
  std::string From;   // "from", RFC 3339; empty or unparsable: no lower bound
  std::string Until;  // "until", same form; empty or unparsable: no upper bound
  std::int64_t MaxBytes = 0;  // "max_bytes"; see parseServerLogParams
};

inline constexpr std::int64_t kServerLogDefaultMaxBytes = 8 << 20;     // 8388608
inline constexpr std::int64_t kServerLogMaxBytesCeiling = 100 << 20;  // 104857600
inline constexpr std::size_t kMaxDiagParamsBytes = 4096;

base::Result<void> readJSON(const base::json::Obj& o, serverLogParams* p);

// The parameters of raw (empty or malformed: the defaults), with MaxBytes
// 0 or less read as 8 MiB and anything above 100 MiB lowered to it.
serverLogParams parseServerLogParams(std::string_view raw);

// Body of POST /admin/diag: a diagnostic action for a device or for the
// server itself, its parameters kept as the raw JSON sent.
struct adminDiagBody {
  std::string Device;
  std::string Action;
  base::json::RawValue Params;
};
base::Result<void> readJSON(const base::json::Obj& o, adminDiagBody* b);

// Body of PUT /admin/pair-policy; absent keys stay empty.
struct pairPolicyReq {
  std::string DeviceA;
  std::string DeviceB;
  std::string Policy;
  std::string RelayRegion;
};
base::Result<void> readJSON(const base::json::Obj& o, pairPolicyReq* r);

// Body of PUT /admin/derp-dial-override.
struct derpDialOverrideReq {
  std::string DeviceID;
  std::string RegionID;
  std::string DialHost;
  std::int64_t DialPort = 0;
};
base::Result<void> readJSON(const base::json::Obj& o, derpDialOverrideReq* r);

// Body of the device key-expiry switch (SetDeviceKeyExpiry).
struct KeyExpiryBody {
  bool Disabled = false;
};
base::Result<void> readJSON(const base::json::Obj& o, KeyExpiryBody* b);

// Body of the refresh-token rotation and re-bootstrap.
struct refreshRequest {
  std::string RefreshToken;  // "refresh_token"
};
base::Result<void> readJSON(const base::json::Obj& o, refreshRequest* r);

}  // namespace coordapi
