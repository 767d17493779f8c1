// Terminal relays and their one-time join tokens. A relay is created
// pending with a token, enrols once with an unused, unexpired token of its
// own (which makes it active with its WireGuard key, overlay address,
// endpoint, home region and first client certificate), renews its
// certificate, is touched on every peer-list poll, and can be disabled,
// reset to pending, given a new token, deleted, or (the default relay)
// replaced in one write. Relays are not devices, but overlay addresses are
// one space: enrolment refuses an address that any device row holds.
//
// Tokens are stored as the caller's hex SHA-256, never in the clear. All
// times are written fixed width (termgwFixed). Neither table has a foreign
// key: deleting a relay rewrites or removes its dependants itself.
//
// On a standby copy older than the tables the readers answer as if no
// relay existed; older than the enrolment address, rows read without it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/frame.h"

namespace store {

struct DevTermRelay {
  std::string RelayID;
  std::string Name;
  std::string EntryOrigin;
  bool IsDefault = false;
  std::string State;        // "pending", "active", "disabled"
  std::string WGPublicKey;  // "" until enrolment
  std::string VirtualIP;    // "" until enrolment
  std::string StaticEndpoint;
  std::string HomeRegionID;
  std::string CertSerial;  // "" without a certificate
  std::optional<base::Time> CertExpiresAt;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> LastSeenAt;
  std::string EnrollRemote;  // source address of the enrolment; "" when not recorded
};

struct DevTermRelayJoinToken {
  std::string TokenHash;  // hex SHA-256 of the token
  std::string RelayID;
  base::Time ExpiresAt;
  std::optional<base::Time> UsedAt;  // ignored when written: new tokens are unused
};

struct DevTermRelayEnrollment {
  std::string TokenHash;
  std::string RelayID;
  std::string WGPublicKey;
  std::string VirtualIP;
  std::string StaticEndpoint;
  std::string HomeRegionID;
  std::string CertSerial;
  base::Time CertExpiresAt;
  std::string EnrollRemote;
};

// A stored nullable time: absent when NULL or "", else parsed.
base::Result<std::optional<base::Time>> devTermNullTime(const Row& r, std::size_t i);
// A "no such column" error naming enroll_remote (a copy older than it).
bool isNoSuchEnrollRemote(const base::Error& err);
// The 15 columns in table order, or the first 14 with legacy.
base::Result<DevTermRelay> scanDevTermRelay(const Row& r, bool legacy);
// The relay by id on db (inside or outside a transaction); ErrNotFound
// without one or without the table.
base::Result<DevTermRelay> getDevTermRelayOn(const base::Context& ctx, Exec& db, std::string_view relayID);
base::Result<DevTermRelayJoinToken> getDevTermJoinTokenOn(const base::Context& ctx, Exec& db,
                                                          std::string_view tokenHash);
// Inserts the relay pending, without key, address or certificate;
// ErrDuplicate for a taken id or origin or a second default.
base::Result<void> insertDevTermRelay(const base::Context& ctx, Exec& db, base::Time now, const DevTermRelay& r);
// Inserts the token unused; ErrDuplicate for a taken hash.
base::Result<void> insertDevTermJoinToken(const base::Context& ctx, Exec& db, const DevTermRelayJoinToken& t);
// Unbinds the relay's host, points its viewers' choices at the default
// relay, and deletes its leases, its tokens and its row, in that order.
base::Result<void> deleteDevTermRelayRows(const base::Context& ctx, Exec& db, std::string_view relayID);

class DevTermRelayOps : protected Family {
 public:
  // By relay id.
  base::Result<std::vector<DevTermRelay>> ListDevTermRelays(const base::Context& ctx);
  base::Result<DevTermRelay> GetDevTermRelay(const base::Context& ctx, std::string_view relayID);
  base::Result<DevTermRelayJoinToken> GetDevTermRelayJoinToken(const base::Context& ctx, std::string_view tokenHash);
  // Whether any relay row, in any state, holds the WireGuard key.
  base::Result<bool> HasDevTermRelayPublicKey(const base::Context& ctx, std::string_view publicKey);

  base::Result<void> CreateDevTermRelay(const base::Context& ctx, const DevTermRelay& relay,
                                        const DevTermRelayJoinToken& token, base::Time now);
  // Pending again without a certificate, its tokens dropped; key, address
  // and the rest stay.
  base::Result<void> ResetDevTermRelayPending(const base::Context& ctx, std::string_view relayID, base::Time now);
  base::Result<void> DisableDevTermRelay(const base::Context& ctx, std::string_view relayID, base::Time now);
  // Pending again (the certificate columns stay) with this one token.
  base::Result<void> NewDevTermRelayJoinToken(const base::Context& ctx, std::string_view relayID,
                                              const DevTermRelayJoinToken& token, base::Time now);
  // Returns the row as it was.
  base::Result<DevTermRelay> DeleteDevTermRelay(const base::Context& ctx, std::string_view relayID);
  // Deletes the default relay oldID and inserts relay as the new default
  // with its token; ErrNotFound when oldID is not the default. Returns the
  // old row.
  base::Result<DevTermRelay> ReplaceDefaultDevTermRelay(const base::Context& ctx, std::string_view oldID,
                                                        const DevTermRelay& relay, const DevTermRelayJoinToken& token,
                                                        base::Time now);
  // Activates the pending relay with its token (unused, of this relay,
  // now strictly before its expiry), else ErrNotFound; an address any
  // device row holds, or a key or address another relay holds, is
  // ErrDuplicate. A refusal changes nothing.
  base::Result<DevTermRelay> EnrollDevTermRelay(const base::Context& ctx, const DevTermRelayEnrollment& e,
                                                base::Time now);
  // Active relays only; ErrNotFound otherwise.
  base::Result<void> SetDevTermRelayCert(const base::Context& ctx, std::string_view relayID,
                                         std::string_view serial, base::Time expires, base::Time now);
  // Sets last_seen_at; an unknown relay is not an error.
  base::Result<void> TouchDevTermRelaySeen(const base::Context& ctx, std::string_view relayID, base::Time now);

 protected:
  ~DevTermRelayOps() = default;
};

}  // namespace store
