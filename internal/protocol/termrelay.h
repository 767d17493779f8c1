// Records of terminal relays and device terminals: relay enrolment and the
// relay's peer list, an agent's terminal status, the parameters of ending
// device terminals, the relay artifact and the download-progress reason.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/protocol/accounts.h"
#include "internal/protocol/devices.h"
#include "internal/protocol/record.h"

namespace protocol {

// The tests fill several of these records by position. Most members are strings, so swapping two
// of them would still compile and put values under the wrong keys.
struct TermRelayEnrollRequest {
  std::string Token;  // one-time join token
  std::string WGPublicKey;
  std::string StaticEndpoint;
  std::string HomeRegionID;
};

struct TermRelayEnrollResponse {
  std::string RelayID;
  std::string VirtualIP;
  ClientCertBundle ClientCert;
  // Unset and empty are different states here and differ in the JSON, as null and [].
  NullableList<DevTermKey> DevTermKeys;
  std::string ConsoleOrigin;
};

struct TermRelayPeer {
  std::string DeviceID;
  std::string PublicKey;
  std::string VirtualIP;
  // Left out of the JSON when empty, as is HomeRegionID; the other three keys are written
  // regardless.
  std::string Endpoint;
  std::string HomeRegionID;
};

struct TermRelayPeerList {
  std::string Version;
  // Needs a value before its elements can be used; a default-constructed list goes out as null.
  NullableList<TermRelayPeer> Peers;
  NullableList<DevTermKey> DevTermKeys;
  std::string ConsoleOrigin;
};

struct DevTermSession {
  std::string Viewer;
  std::string Role;
  std::string Share;
  std::int64_t Slot = 0;
  std::string SID;
  std::string User;
  base::Time CreatedAt;
  std::int64_t Attached = 0;
  // Stays null through a round trip when unset, so test has_value() before reading it.
  NullableList<std::string> Relays;
  std::int64_t IdleSec = 0;
};

struct DevTermError {
  std::string Category;
  base::Time At;
};

struct DevTermGuestResidue {
  std::string User;
  std::string Viewer;
  std::string Share;
  // Optional, so that a missing end time can be told from a real one.
  std::optional<base::Time> EndedAt;
  std::vector<std::string> Items;
  std::int64_t Remaining = 0;
};

// Most members count as absent at their default value and are then left out of the JSON. A new
// member therefore needs a choice between W and OE in the writer, plus a line in the reader.
struct DevTermStatus {
  std::int64_t V = 0;
  bool Supported = false;
  std::string UnsupportedReason;
  std::string Listener;
  std::string Helper;
  std::string HelperVersion;
  std::int64_t HelperProto = 0;
  std::optional<base::Time> HelperStartedAt;
  std::string HelperResetReason;
  std::string ConsoleUser;
  std::string GraphicalUser;
  std::string EffectiveOwnerUser;
  std::string NoUserReason;
  std::vector<DevTermSession> Sessions;
  // Holds at most one error; unset means the lastError key is not written.
  std::optional<DevTermError> LastError;
  std::map<std::string, std::int64_t> Rejects;
  // Signed, and written even at 0.
  std::int64_t ClockOffsetSec = 0;
  bool RelayRouteConflict = false;
  std::vector<std::string> EligibleUsers;
  bool EligibleTruncated = false;
  std::string LocalHardening;
  std::vector<DevTermGuestResidue> GuestResidue;
  std::vector<std::string> OtherSessionUsers;
};

struct EndDeviceTerminalParams {
  std::string Viewer;
  std::int64_t Slot = 0;  // 0: every slot
  std::string OwnerAccountNot;
  std::string Reason;  // e.g. "ended_by_console"
  std::string Share;
  // Sent only when nonzero.
  std::int64_t Before = 0;  // Unix seconds
};

struct TermRelayArtifact {
  std::string Version;
  std::string File;
  std::string SHA256;
  std::int64_t Size = 0;
  // Defaults to false, and the JSON then has no such key, so a downgrade has to be asked for
  // explicitly.
  bool AllowDowngrade = false;
};

// "download_partial:<got>_of_<total>".
std::string TermRelayDownloadPartial(std::int64_t got, std::int64_t total);

// Check Ok first: Got and Total are 0 when parsing failed, and Got may also be 0 in a valid result
// such as "0_of_10".
struct DownloadPartial {
  std::int64_t Got = 0;
  std::int64_t Total = 0;
  bool Ok = false;
};
// The inverse of TermRelayDownloadPartial: ok only for exactly the text it
// would produce, with 0 <= got <= total and total > 0.
DownloadPartial ParseTermRelayDownloadPartial(std::string_view text);

// Each record named here has a writeJSON and readJSON pair in termrelay.cpp; a new record needs
// both, along with its line here.
PROTOCOL_RECORD(TermRelayEnrollRequest);
PROTOCOL_RECORD(TermRelayEnrollResponse);
PROTOCOL_RECORD(TermRelayPeer);
PROTOCOL_RECORD(TermRelayPeerList);
PROTOCOL_RECORD(DevTermSession);
PROTOCOL_RECORD(DevTermError);
PROTOCOL_RECORD(DevTermGuestResidue);
PROTOCOL_RECORD(DevTermStatus);
PROTOCOL_RECORD(EndDeviceTerminalParams);
PROTOCOL_RECORD(TermRelayArtifact);

}  // namespace protocol
