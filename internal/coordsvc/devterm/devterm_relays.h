// Terminal relays as the device-terminal service keeps them: the relay an
// administrator enters and its normalised form, relay ids the system
// derives itself, one-time join tokens, the administrative gate and the
// mapping of the relay store's failures; and the checks of an enrolment's
// key and endpoint. The operations are DevTerm's (devterm_relays.cpp,
// devterm_enroll.cpp).
//
// A join token is kDevTermJoinTokenPrefix followed by 32 random bytes in
// unpadded URL-safe Base64: 47 characters. Only its hex SHA-256 is stored;
// the text is handed out once and never logged or audited.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/termrelay.h"

namespace coordsvc {

// Every join token the coordinator issues begins with it.
inline constexpr std::string_view kDevTermJoinTokenPrefix = "dtj_";
// The prefix tokens were issued with before. Only their hash is stored, so
// a token issued then (it lives a day) is still taken at enrolment; none is
// issued with it any more.
inline constexpr std::string_view kDevTermLegacyJoinTokenPrefix = "vjt_";
inline constexpr std::size_t kDevTermJoinTokenSize = 47;
// A presented token longer than this is refused before any store read.
inline constexpr std::size_t kDevTermJoinTokenMaxBytes = 128;
inline constexpr base::Duration kDevTermJoinTokenLife = std::chrono::hours(24);
inline constexpr std::size_t kRelayIDMaxBytes = 32;
inline constexpr std::size_t kRelayNameMaxBytes = 64;

// What an administrator enters for a relay.
struct RelaySpec {
  std::string RelayID;
  std::string Name;
  std::string EntryOrigin;
  bool IsDefault = false;

  // The id unchanged (it must already have the relay-id form), the name
  // trimmed (1 to 64 bytes), the origin normalised.
  base::Result<RelaySpec> normalized() const;
};

struct devTermJoinToken {
  std::string Text;
  std::string Hash;
};
// A fresh token and its hash; a random-source failure reads
// "devterm join token: <cause>".
base::Result<devTermJoinToken> newDevTermJoinToken();
// The lower-case hex SHA-256 of the whole token text.
std::string devTermJoinTokenHash(std::string_view token);

// The first 32 bytes of s, trailing "-" trimmed.
std::string clipRelayID(std::string_view s);
// s lower-cased, every run of characters other than a-z and 0-9 one "-",
// "-" trimmed from both ends and clipped; "" when nothing is left.
std::string normalizeRelayIDBase(std::string_view s);
// The base of the first candidate that has one (else "relay"), or, while
// it is taken, the base cut to make room for "-2", "-3", ….
std::string deriveRelayID(const std::set<std::string, std::less<>>& used, const std::vector<std::string>& candidates);

// The store's duplicate and not-found sentinels as the service errors of
// relays, anything else "internal" with msg; the store error is the cause.
base::Error relayStoreErr(const base::Error& storeErr, std::string_view msg);

// Canonical standard Base64 of exactly 32 bytes (44 characters).
bool validWGPublicKey(std::string_view key);
// "" or an IP address literal and a port 1 to 65535 ("[v6]:port").
bool validStaticEndpoint(std::string_view endpoint);

// A join token and, after a committed write, the failure of its follow-up
// (a SideEffectError); the token is good either way.
struct RelayTokenResult {
  std::string Token;
  std::optional<base::Error> Err;
};

// An enrolment's answer and outcome: a committed enrolment whose follow-up
// failed carries both the full answer and a SideEffectError.
struct RelayEnrollResult {
  protocol::TermRelayEnrollResponse Response;
  std::optional<base::Error> Err;
};

}  // namespace coordsvc
