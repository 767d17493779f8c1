// Issuing a device's refresh token at login and enrolment: a fresh token
// that replaces every live refresh token of the device. Only the digest of
// the token is stored; the text goes to the client once.
#include "internal/coordapi/server.h"
#include "internal/crypto/encoding.h"
#include "internal/crypto/random.h"
#include "internal/crypto/sha256.h"
#include "internal/store/store.h"

namespace coordapi {

namespace {

using namespace std::chrono_literals;

inline constexpr std::size_t kRefreshTokenBytes = 32;
// The lifetime when start-up set none.
inline constexpr base::Duration kDefaultRefreshTokenTTL = 180 * 24h;

struct newToken {
  std::string Text;    // unpadded URL-safe Base64 of 32 random bytes
  std::string Digest;  // lower-case hex SHA-256 of Text
};

base::Result<newToken> newRefreshToken() {
  TRY_ASSIGN(raw, crypto::RandomBytes(kRefreshTokenBytes));
  newToken t;
  t.Text = crypto::Base64Encode(raw, crypto::Base64::RawURL);
  t.Digest = crypto::SHA256Hex(t.Text);
  return t;
}

}  // namespace

base::Result<IssuedRefresh> Server::issueDeviceRefresh(const base::Context& ctx, const protocol::Device& d,
                                                       std::optional<std::int64_t> loginGeneration) {
  TRY_ASSIGN(tok, newRefreshToken());
  const base::Time now = base::Time::Now();
  store::RefreshToken row;
  row.TokenHash = tok.Digest;
  row.DeviceID = d.ID;
  row.AccountID = d.AccountID;
  row.IssuedAt = now;
  row.ExpiresAt = now.Add(RefreshTokenTTL > base::Duration{0} ? RefreshTokenTTL : kDefaultRefreshTokenTTL);
  row.LoginGeneration = loginGeneration;
  TRY(Store->RebootstrapRefreshTokens(ctx, d.ID, row, now));
  // A long-lived device's token is not held to its expiry: the answer
  // carries the zero time.
  return IssuedRefresh{.Token = std::move(tok.Text), .ExpiresAt = d.KeyExpiryDisabled ? base::Time{} : row.ExpiresAt};
}

}  // namespace coordapi
