// Terminal-gateway tokens (open ticket, session token, internal bearer),
// signed with a terminal gateway host's own secret, and the coordinator
// peer note, signed with the server secret. The operations are members of
// Issuer (issuer.h); this header adds what their callers need besides.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/token/issuer.h"

namespace token {

// "termgw: empty hostID"
extern const base::Error ErrTermgwEmptyHostID;
// "coordpeer: empty boxID"
extern const base::Error ErrCoordpeerEmptyBoxID;
// "coordpeer: invalid token"
extern const base::Error ErrCoordpeerInvalidToken;

inline constexpr std::string_view TermgwAudOpen = "termgw-open";
inline constexpr std::string_view TermgwAudSession = "termgw-session";
inline constexpr std::string_view TermgwAudInternal = "termgw-internal";
inline constexpr std::string_view CoordPeerNoteAud = "coord-peer-note";

inline constexpr base::Duration kTermgwOpenLifetime = std::chrono::seconds(60);
inline constexpr base::Duration kTermgwSessionLifetime = std::chrono::hours(8);
inline constexpr base::Duration kTermgwInternalLifetime = std::chrono::seconds(60);
inline constexpr base::Duration kCoordPeerNoteLifetime = std::chrono::seconds(60);

// What a terminal-gateway open ticket or session token grants.
struct TermgwClaims {
  std::string Account;            // sub
  std::vector<std::string> Args;  // args, empty when absent
  std::string JTI;                // jti, empty when absent or not a string

  friend bool operator==(const TermgwClaims&, const TermgwClaims&) = default;
};

// The account, arguments and ticket id of a verified claim set.
base::Result<TermgwClaims> claimsToTermgwClaims(const ClaimSet& claims);

}  // namespace token
