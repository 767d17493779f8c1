// JSON of terminal relay records: enrolment, the relay's peer list, the
// agent's terminal status and session ends.
#include "internal/protocol/termrelay.h"

#include <charconv>

#include "internal/base/text.h"
#include "internal/protocol/record_impl.h"

namespace protocol {

// W writes its key even when the value is empty, while OE leaves the key out for an empty string,
// a zero, false, an empty container or an unset optional. A request with no static endpoint
// becomes {"token":"jt","wgPublicKey":"wg","homeRegionID":"ams"}. Keys appear in the order of
// these lines, so moving a line changes the exact text that the golden tests compare.
void writeJSON(base::json::Writer& j, const TermRelayEnrollRequest& r) {
  j.Object([&] {
    W("token", Token);
    W("wgPublicKey", WGPublicKey);
    OE("staticEndpoint", StaticEndpoint);
    OE("homeRegionID", HomeRegionID);
  });
}

// A key that is absent from the object is no error, which is what lets text written with OE be
// read back. A value of the wrong type ends the decode with an error that carries the path to the
// key.
base::Result<void> readJSON(const base::json::Obj& o, TermRelayEnrollRequest* r) {
  RD("token", Token);
  RD("wgPublicKey", WGPublicKey);
  RD("staticEndpoint", StaticEndpoint);
  RD("homeRegionID", HomeRegionID);
  return {};
}

void writeJSON(base::json::Writer& j, const TermRelayEnrollResponse& r) {
  j.Object([&] {
    W("relayId", RelayID);
    W("virtualIP", VirtualIP);
    W("clientCert", ClientCert);
    // The list has two empty forms: unset is written as null, set but without elements as []. W
    // keeps the key in both cases.
    W("devTermKeys", DevTermKeys);
    W("consoleOrigin", ConsoleOrigin);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, TermRelayEnrollResponse* r) {
  RD("relayId", RelayID);
  RD("virtualIP", VirtualIP);
  RD("clientCert", ClientCert);
  RD("devTermKeys", DevTermKeys);
  RD("consoleOrigin", ConsoleOrigin);
  return {};
}

void writeJSON(base::json::Writer& j, const TermRelayPeer& r) {
  j.Object([&] {
    W("deviceId", DeviceID);
    W("publicKey", PublicKey);
    W("virtualIP", VirtualIP);
    OE("endpoint", Endpoint);
    OE("homeRegionID", HomeRegionID);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, TermRelayPeer* r) {
  RD("deviceId", DeviceID);
  RD("publicKey", PublicKey);
  RD("virtualIP", VirtualIP);
  RD("endpoint", Endpoint);
  RD("homeRegionID", HomeRegionID);
  return {};
}

void writeJSON(base::json::Writer& j, const TermRelayPeerList& r) {
  j.Object([&] {
    W("version", Version);
    // Each element goes through the TermRelayPeer writer, so a peer without an endpoint just lacks
    // that key inside the array.
    W("peers", Peers);
    W("devTermKeys", DevTermKeys);
    W("consoleOrigin", ConsoleOrigin);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, TermRelayPeerList* r) {
  RD("version", Version);
  RD("peers", Peers);
  RD("devTermKeys", DevTermKeys);
  RD("consoleOrigin", ConsoleOrigin);
  return {};
}

// No session key is optional: slot 0, an empty share and a zero idle time are still written, and
// unset relays show as null.
void writeJSON(base::json::Writer& j, const DevTermSession& r) {
  j.Object([&] {
    W("viewer", Viewer);
    W("role", Role);
    W("share", Share);
    W("slot", Slot);
    W("sid", SID);
    W("user", User);
    W("createdAt", CreatedAt);
    W("attached", Attached);
    W("relays", Relays);
    W("idleSec", IdleSec);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, DevTermSession* r) {
  RD("viewer", Viewer);
  RD("role", Role);
  RD("share", Share);
  RD("slot", Slot);
  RD("sid", SID);
  RD("user", User);
  RD("createdAt", CreatedAt);
  RD("attached", Attached);
  RD("relays", Relays);
  RD("idleSec", IdleSec);
  return {};
}

void writeJSON(base::json::Writer& j, const DevTermError& r) {
  j.Object([&] {
    W("category", Category);
    W("at", At);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, DevTermError* r) {
  RD("category", Category);
  RD("at", At);
  return {};
}

void writeJSON(base::json::Writer& j, const DevTermGuestResidue& r) {
  j.Object([&] {
    W("user", User);
    W("viewer", Viewer);
    W("share", Share);
    // An unset end time drops the key instead of writing a placeholder time.
    OE("endedAt", EndedAt);
    OE("items", Items);
    // Zero drops the key too, so the text does not tell "none remaining" from "not filled in".
    OE("remaining", Remaining);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, DevTermGuestResidue* r) {
  RD("user", User);
  RD("viewer", Viewer);
  RD("share", Share);
  RD("endedAt", EndedAt);
  RD("items", Items);
  RD("remaining", Remaining);
  return {};
}

// Five keys are written whatever their value: v, supported, listener, helper and clockOffsetSec.
// The rest appear only when they hold something, so a status with just V 1, "up" and "running" set
// stays one short line.
void writeJSON(base::json::Writer& j, const DevTermStatus& r) {
  j.Object([&] {
    W("v", V);
    W("supported", Supported);
    OE("unsupportedReason", UnsupportedReason);
    W("listener", Listener);
    W("helper", Helper);
    OE("helperVersion", HelperVersion);
    OE("helperProto", HelperProto);
    OE("helperStartedAt", HelperStartedAt);
    OE("helperResetReason", HelperResetReason);
    OE("consoleUser", ConsoleUser);
    OE("graphicalUser", GraphicalUser);
    OE("effectiveOwnerUser", EffectiveOwnerUser);
    OE("noUserReason", NoUserReason);
    OE("sessions", Sessions);
    OE("lastError", LastError);
    // The map is sorted by key, so equal counts give equal text in whatever order they were added.
    OE("rejects", Rejects);
    W("clockOffsetSec", ClockOffsetSec);
    OE("relayRouteConflict", RelayRouteConflict);
    OE("eligibleUsers", EligibleUsers);
    OE("eligibleTruncated", EligibleTruncated);
    OE("localHardening", LocalHardening);
    OE("guestResidue", GuestResidue);
    OE("otherSessionUsers", OtherSessionUsers);
  });
}

// Keep the keys here in step with the writer: one missing from this list would be sent but never
// reach the struct.
base::Result<void> readJSON(const base::json::Obj& o, DevTermStatus* r) {
  RD("v", V);
  RD("supported", Supported);
  RD("unsupportedReason", UnsupportedReason);
  RD("listener", Listener);
  RD("helper", Helper);
  RD("helperVersion", HelperVersion);
  RD("helperProto", HelperProto);
  RD("helperStartedAt", HelperStartedAt);
  RD("helperResetReason", HelperResetReason);
  RD("consoleUser", ConsoleUser);
  RD("graphicalUser", GraphicalUser);
  RD("effectiveOwnerUser", EffectiveOwnerUser);
  RD("noUserReason", NoUserReason);
  RD("sessions", Sessions);
  RD("lastError", LastError);
  RD("rejects", Rejects);
  RD("clockOffsetSec", ClockOffsetSec);
  RD("relayRouteConflict", RelayRouteConflict);
  RD("eligibleUsers", EligibleUsers);
  RD("eligibleTruncated", EligibleTruncated);
  RD("localHardening", LocalHardening);
  RD("guestResidue", GuestResidue);
  RD("otherSessionUsers", OtherSessionUsers);
  return {};
}

void writeJSON(base::json::Writer& j, const EndDeviceTerminalParams& r) {
  j.Object([&] {
    OE("viewer", Viewer);
    // Written even at 0, because 0 is a meaningful choice here and covers every slot.
    W("slot", Slot);
    // The wire key differs from the member name, so the spelling must match in this writer and in
    // the reader below.
    OE("oacctNot", OwnerAccountNot);
    W("reason", Reason);
    OE("share", Share);
    // Zero drops the key, so the Unix epoch itself cannot be sent as a time.
    OE("before", Before);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, EndDeviceTerminalParams* r) {
  RD("viewer", Viewer);
  RD("slot", Slot);
  RD("oacctNot", OwnerAccountNot);
  RD("reason", Reason);
  RD("share", Share);
  RD("before", Before);
  return {};
}

void writeJSON(base::json::Writer& j, const TermRelayArtifact& r) {
  j.Object([&] {
    W("version", Version);
    W("file", File);
    W("sha256", SHA256);
    W("size", Size);
    OE("allowDowngrade", AllowDowngrade);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, TermRelayArtifact* r) {
  RD("version", Version);
  RD("file", File);
  RD("sha256", SHA256);
  RD("size", Size);
  RD("allowDowngrade", AllowDowngrade);
  return {};
}

std::string TermRelayDownloadPartial(std::int64_t got, std::int64_t total) {
  return fmt::format("download_partial:{}_of_{}", got, total);
}

// Every failure returns the default value, with Ok false and both numbers 0, so a caller never
// sees half-parsed numbers.
DownloadPartial ParseTermRelayDownloadPartial(std::string_view text) {
  constexpr std::string_view prefix = "download_partial:";
  if (!text.starts_with(prefix)) return {};
  std::string_view rest = text.substr(prefix.size());
  auto sep = rest.find("_of_");
  if (sep == std::string_view::npos) return {};
  auto num = [](std::string_view s, std::int64_t* out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    // from_chars stops at the first character that does not fit, so the end pointer has to be
    // checked as well: "10 " would otherwise pass as 10. Empty text and numbers beyond int64 fail
    // through ec.
    return ec == std::errc() && p == s.data() + s.size();
  };
  std::int64_t got = 0, total = 0;
  // The 4 is the length of "_of_".
  if (!num(rest.substr(0, sep), &got) || !num(rest.substr(sep + 4), &total)) return {};
  // from_chars accepts a minus sign, so the range has to be checked separately.
  if (got < 0 || total <= 0 || got > total) return {};
  // Formatting the numbers again rejects other spellings of the same values. "05_of_10" parses as
  // 5 and 10, but formats as "5_of_10" and so differs from the input; "-0" fails the same way.
  if (TermRelayDownloadPartial(got, total) != text) return {};
  return {got, total, true};
}

}  // namespace protocol
