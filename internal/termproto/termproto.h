// Names and paths of server terminals: the terminal argument of a device
// and its slots (the multiplexer session is "web-" + argument), the system
// user of an account's local sessions, the device segment of the console's
// terminal proxy paths, start presets, and the parsing of the
// multiplexer's session lists. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/protocol/devices.h"

namespace termproto {

// One multiplexer session as listed for an account.
struct Session {
  std::string Name;
  bool Attached = false;
  std::int64_t IdleSeconds = 0;  // never negative
  friend bool operator==(const Session&, const Session&) = default;
};

// A session found on a host's multiplexer sockets. On the wire the field
// names are the keys and the Session fields sit at the top level.
struct HostWebtermSession : Session {
  std::string SocketPath;
  std::uint32_t OwnerUID = 0;
  std::uint32_t OwnerGID = 0;
  std::string OwnerUser;       // "" when the user database has no entry
  std::int64_t CreatedUnix = 0;  // 0 when unknown
  std::string Origin;          // "account" or "legacy"
  std::string Host;            // "" in the local session manager's lists
  friend bool operator==(const HostWebtermSession&, const HostWebtermSession&) = default;
};
void writeJSON(base::json::Writer& j, const Session& s);
base::Result<void> readJSON(const base::json::Obj& o, Session* s);
void writeJSON(base::json::Writer& j, const HostWebtermSession& s);
base::Result<void> readJSON(const base::json::Obj& o, HostWebtermSession* s);

// "vip" + the four octets as three digits each for an address with an
// IPv4 form; otherwise the fallback's letters (lowered) and digits, at
// most 32, or "dev" when there are none.
std::string DeriveTerminalArg(std::string_view virtualIP, std::string_view fallback);
// Slot 1 (and anything below) is the plain argument; slot n >= 2 appends
// "x<n>", cutting the argument so that the whole stays within 32.
std::string DeriveTerminalSlotArg(std::string_view virtualIP, std::string_view fallback, int slot);
// The first slot 1..slots whose session name is `sessionName`; 0 for none.
int SlotForSessionName(std::string_view virtualIP, std::string_view fallback, std::string_view sessionName,
                       int slots);
// SlotForSessionName over the device's virtual IP and id with five slots.
int DeviceHistoricalSlotForSessionName(const protocol::Device& d, std::string_view sessionName);
// The lower-case letters and digits of a browser's argument, at most 32
// (capitals dropped, not lowered); may be empty.
std::string NormalizeTerminalArg(std::string_view text);
// Whether the whole name matches ^web-[a-z0-9]{1,32}$.
bool ValidWebtermSessionName(std::string_view name);
// "wt_" + the account id's lower-case letters and digits, at most 20.
std::string WtUnixUser(std::string_view accountID);
// "d-" + the device id.
std::string EncodeDevicePathSeg(std::string_view deviceID);
// The first "d-" segment of the path: its device id and the path without
// it ("/" when nothing is left).
struct DevicePathSeg {
  std::string DeviceID;
  std::string Rest;
  bool Found = false;
  friend bool operator==(const DevicePathSeg&, const DevicePathSeg&) = default;
};
DevicePathSeg ParseDevicePathSeg(std::string_view path);
// An https URL (any case) with a host.
bool IsHTTPSEdgeEntry(std::string_view entryURL);
// At most 256 bytes of printable ASCII; the empty preset is valid.
base::Result<void> ValidatePreset(std::string_view preset);
// The terminal client options a console return hop carries across.
std::vector<std::string> ReturnCarryKeys();

// The multiplexer's session lists: "name attached activity" per line, and
// "name attached activity created" for hosts. Lines that are not web-
// sessions are skipped; idle time is floored at 0.
std::vector<Session> parseWebtermSessions(std::string_view out, std::int64_t nowUnix);
std::vector<HostWebtermSession> parseHostSessions(std::string_view out, std::int64_t nowUnix);
// Two decimal ids above 0 (and within 32 bits).
std::optional<std::pair<std::uint32_t, std::uint32_t>> parseDropCreds(std::string_view uid, std::string_view gid);

}  // namespace termproto
