// Device-terminal tickets: short Ed25519-signed tokens ("EdDSA", the key
// named by "kid") that terminal relays and devices check on their own, and
// the renew credential that the console verifies when a terminal page asks
// for a fresh open ticket.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/token/jws.h"

namespace token {

// "devterm: refusing to mint: a binding field is missing or out of range"
extern const base::Error ErrDevtermRefusingToMint;
// "devterm: invalid ticket"
extern const base::Error ErrDevtermInvalidTicket;
// "devterm: unknown signing key"
extern const base::Error ErrDevtermUnknownSigningKey;
// "devterm: missing kid"
extern const base::Error ErrDevtermMissingKid;

inline constexpr std::string_view DevtermAudOpen = "devterm-open";
inline constexpr std::string_view DevtermAudDevice = "devterm-device";
inline constexpr std::string_view DevtermAudRenew = "devterm-renew";

inline constexpr std::int64_t kDevtermTicketLifetimeSeconds = 60;
inline constexpr std::int64_t kDevtermRenewLifetimeSeconds = 43200;
// Allowance on exp, iat and nbf when a ticket is verified.
inline constexpr base::Duration kDevtermLeeway = std::chrono::seconds(15);
inline constexpr std::int64_t kDevtermMinSlot = 1;
inline constexpr std::int64_t kDevtermMaxSlot = 5;
inline constexpr std::size_t kDevtermPrivateKeySize = 64;

// The open ticket a viewer's browser hands to the relay. The issuer writes
// V, IAT and EXP itself.
struct OpenClaims {
  std::int64_t V = 0;      // "v"
  std::string JTI;         // "jti"
  std::int64_t IAT = 0;    // "iat"
  std::int64_t EXP = 0;    // "exp"
  std::string VAcct;       // "vacct": the viewer's account
  std::string Role;        // "role": "owner" or "grantee"
  std::string Share;       // "share": the grantee's share id, empty for an owner
  std::string Dev;         // "dev"
  std::string Relay;       // "relay"
  std::int64_t Slot = 0;   // "slot": 1 to 5
  std::string DN;          // "dn": device name shown in the window
  std::string RN;          // "rn": relay display name
  std::string VIP;         // "vip": the device's virtual IP
  std::string Remark;      // "remark": the slot's remark
  std::string User;        // "user": shell user, written only when not empty
  std::string DT;          // "dt": the device ticket of this window
};

// The device ticket the relay passes on to the device.
struct DeviceClaims {
  std::int64_t V = 0;      // "v"
  std::string JTI;         // "jti"
  std::int64_t IAT = 0;    // "iat"
  std::int64_t EXP = 0;    // "exp"
  std::string Dev;         // "dev"
  std::string OAcct;       // "oacct": the device owner's account
  std::string VAcct;       // "vacct": the viewer's account
  std::string Role;        // "role"
  std::string Share;       // "share"
  std::string Relay;       // "relay"
  std::int64_t Slot = 0;   // "slot"
  std::string OJTI;        // "ojti": jti of the open ticket of this window
  std::string User;        // "user", written only when not empty
  bool Pick = false;       // "pick": the owner chose the user from the eligible list

  // An owner has no share and is the device's owner; a grantee comes with a
  // share and a fixed user, never picks, and is not the owner.
  bool RoleShapeOK() const;
};

// The renew credential held by a terminal page; also what
// VerifyDevtermRenew returns.
struct RenewClaims {
  std::int64_t V = 0;      // "v"
  std::string JTI;         // "jti"
  std::int64_t IAT = 0;    // "iat"
  std::int64_t EXP = 0;    // "exp"
  std::string VAcct;       // "vacct"
  std::string Role;        // "role"
  std::string Share;       // "share"
  std::string Dev;         // "dev"
  std::int64_t Slot = 0;   // "slot"
  std::string Relay;       // "relay"
  std::string User;        // "user", written only when not empty
  bool Pick = false;       // "pick", written only when set

  // An owner has no share; a grantee has a share and a fixed user and never
  // picks.
  bool RoleShapeOK() const;

  friend bool operator==(const RenewClaims&, const RenewClaims&) = default;
};

// A fresh ticket id: 16 random bytes as 32 lower-case hex digits.
base::Result<std::string> NewDevtermJTI();

// Signs device-terminal tickets with one Ed25519 key. Immutable; share it
// freely.
class DevtermSigner {
 public:
  // The key id of the public half.
  const std::string& KeyID() const { return kid_; }

  // Each issuer checks the binding fields first and refuses a malformed
  // binding with ErrDevtermRefusingToMint, signing nothing. The claims' V,
  // IAT and EXP are ignored: v is 1, iat is now in whole seconds and exp
  // iat plus the kind's lifetime.
  base::Result<std::string> IssueDevtermOpen(base::Time now, const OpenClaims& c) const;
  base::Result<std::string> IssueDevtermDevice(base::Time now, const DeviceClaims& c) const;
  base::Result<std::string> IssueDevtermRenew(base::Time now, const RenewClaims& c) const;

 private:
  DevtermSigner(std::string kid, Key key) : kid_(std::move(kid)), key_(std::move(key)) {}
  base::Result<std::string> sign(const Claims& claims) const;

  std::string kid_;
  Key key_;
  friend base::Result<DevtermSigner> NewDevtermSigner(std::string_view private_key);
};

// A signer over a 64-byte Ed25519 private key (the 32-byte seed followed by
// the 32-byte public key). The public half must be the seed's.
base::Result<DevtermSigner> NewDevtermSigner(std::string_view private_key);

// The public ticket keys a verifier trusts, by key id. Immutable.
class DevtermKeySet {
 public:
  DevtermKeySet() = default;

  std::size_t Len() const { return keys_.size(); }

  // Verifies a renew credential at now: ErrDevtermUnknownSigningKey for a
  // key id not in the set, ErrTokenExpired from 15 s past its exp on, and
  // ErrDevtermInvalidTicket for anything else that is wrong with it.
  base::Result<RenewClaims> VerifyDevtermRenew(std::string_view ticket, base::Time now) const;

 private:
  explicit DevtermKeySet(std::map<std::string, std::string, std::less<>> keys) : keys_(std::move(keys)) {}
  // Signature and time checks; the claims of an authentic, current ticket.
  base::Result<nlohmann::json> parse(std::string_view ticket, base::Time now) const;

  std::map<std::string, std::string, std::less<>> keys_;  // key id -> 32-byte public key
  friend DevtermKeySet NewDevtermKeySet(const std::map<std::string, std::string>& keys);
};

// A key set holding copies of the given public keys.
DevtermKeySet NewDevtermKeySet(const std::map<std::string, std::string>& keys);

}  // namespace token
