// Refresh-token rotation with its one-step replay window, and the
// re-bootstrap by which a device holding a verified client certificate
// obtains a fresh pair without its refresh token.
#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/coordapi/bodylimits.h"
#include "internal/coordapi/bodies/bodies.h"
#include "internal/coordapi/respond.h"
#include "internal/coordapi/server.h"
#include "internal/crypto/encoding.h"
#include "internal/crypto/random.h"
#include "internal/crypto/sha256.h"
#include "internal/protocol/accounts.h"
#include "internal/store/store.h"
#include "internal/token/issuer.h"

namespace coordapi {

namespace {

using namespace std::chrono_literals;

// Exchanges a refresh token, or a verified client certificate, for a new access token and refresh
// token. Refresh looks the presented token up by its digest and rotates a live row; a row that is
// already revoked goes through the replay branch, which works while its successor is still unused
// and the window is open. Rebootstrap skips the old token and is throttled per device through
// rebootstrapLast, guarded by rebootstrapMu. Both paths write the new row to the store first and
// then answer through issueFreshPair, so the client gets no token text that the store does not
// know.
constexpr base::Duration kDefaultRefreshTTL = 180 * 24h;
constexpr base::Duration kDefaultReplayWindow = 1h;
constexpr base::Duration kRebootstrapCooldown = 60s;

struct mintedRefresh {
  std::string Text;    // unpadded URL-safe Base64 of 32 random bytes
  std::string Digest;  // lower-case hex SHA-256 of Text
};

// The digest is taken over the Base64 text, not over the raw bytes, because Refresh hashes the
// string exactly as the client sends it. 32 bytes give a text of 43 characters and a digest of 64
// hex digits. Hashing the raw bytes here would make each later lookup miss.
base::Result<mintedRefresh> mintRefreshToken() {
  TRY_ASSIGN(raw, crypto::RandomBytes(32));
  mintedRefresh t;
  t.Text = crypto::Base64Encode(raw, crypto::Base64::RawURL);
  t.Digest = crypto::SHA256Hex(t.Text);
  return t;
}

// The result becomes a metric label, so callers pass short fixed codes and no text from the
// request.
void countRotation(std::string_view result) { Metrics().RefreshRotationsTotal.WithLabelValues({result}).Increment(); }

// The fallback covers refresh_invalid and codes without a line of their own, so a new code needs
// its line here or it reads as "not found".
const char* refreshMessage(std::string_view code) {
  if (code == "refresh_revoked") return "refresh token revoked";
  if (code == "refresh_expired") return "refresh token expired";
  if (code == "device_not_found") return "device gone";
  if (code == "device_revoked") return "device kicked";
  return "refresh token not found";
}

void writeRefresh401(httpd::Response& w, std::string_view code) {
  // A sign-in's account that could not be read: no refusal of the token.
  if (code == "internal") return writeError(w, 500, "internal", "account lookup failed");
  // Counted after the "internal" branch, so a failed account lookup does not show up in the metric
  // as a refused token.
  countRotation(code);
  writeError(w, 401, code, refreshMessage(code));
}

}  // namespace

void Server::bindRefreshHandlers(HandlerBindings& b) {
  b.Bind("Refresh", &Server::Refresh);
  b.Bind("Rebootstrap", &Server::Rebootstrap);
}

// A zero or negative setting counts as unset and gives the 180-day default.
base::Duration Server::refreshTTL() const { return RefreshTokenTTL > base::Duration{0} ? RefreshTokenTTL : kDefaultRefreshTTL; }

base::Duration Server::refreshReplayWindow() const {
  return RefreshReplayWindow > base::Duration{0} ? RefreshReplayWindow : kDefaultReplayWindow;
}

// A missing device id or a failed lookup counts as not long-lived, so when in doubt the token's
// expiry is enforced and reported.
bool Server::refreshLongLived(httpd::Request& r, std::string_view deviceID) {
  if (deviceID.empty()) return false;
  auto dev = Store->GetDevice(r.ctx(), deviceID);
  return dev && dev->KeyExpiryDisabled;
}

// Returns the refusal code, or an empty string when the device may go on. A row without a device
// id has nothing to check and passes.
std::string Server::checkRefreshDevice(httpd::Request& r, std::string_view deviceID) {
  if (deviceID.empty()) return "";
  auto login = Store->GetDeviceForLogin(r.ctx(), deviceID);
  if (!login) return "device_not_found";
  if (login->Revoked) return "device_revoked";
  return "";
}

std::string Server::checkRefreshExpiryAndDevice(httpd::Request& r, bool longLived, base::Time now,
                                                const store::RefreshToken& row) {
  // The comparison is strict: a token presented exactly at ExpiresAt is still accepted. Expiry is
  // tested before the holder, so a token that is both expired and revoked with its device answers
  // refresh_expired.
  if (!longLived && now.After(row.ExpiresAt)) return "refresh_expired";
  return checkRefreshHolder(r, row);
}

std::string Server::checkRefreshHolder(httpd::Request& r, const store::RefreshToken& row) {
  if (auto code = checkRefreshDevice(r, row.DeviceID); !code.empty()) return code;
  // A row without a login generation is tied to the device alone, so the account's sessions have
  // no say in it.
  if (!row.LoginGeneration) return "";
  auto acct = Store->GetAccountByID(r.ctx(), row.AccountID);
  if (!acct) return base::Is(acct.error(), store::ErrNotFound) ? "refresh_revoked" : "internal";
  // The generation must equal the account's current one. A token issued at generation 4 is refused
  // once the account stands at 5, and so is a token whose account result is empty.
  return *acct && (*acct)->SessionGeneration == *row.LoginGeneration ? "" : "refresh_revoked";
}

base::Result<std::pair<std::string, store::RefreshToken>> Server::buildRotationRT(base::Time now,
                                                                                  const store::RefreshToken& row) {
  // Builds the successor without storing it: the text for the client and the row for the store.
  // Device, account and login generation are copied, so a rotated token stays bound to the same
  // sign-in. The lifetime starts anew: with the 180-day default, a token rotated on day 100 runs
  // until day 280.
  TRY_ASSIGN(tok, mintRefreshToken());
  store::RefreshToken next;
  next.TokenHash = tok.Digest;
  next.DeviceID = row.DeviceID;
  next.AccountID = row.AccountID;
  next.LoginGeneration = row.LoginGeneration;
  next.IssuedAt = now;
  next.ExpiresAt = now.Add(refreshTTL());
  return std::pair{std::move(tok.Text), std::move(next)};
}

void Server::issueFreshPair(httpd::Response& w, const std::string& text, bool longLived, std::string_view origin,
                            const store::RefreshToken& presented, const store::RefreshToken& next) {
  // The access token is the device's, and a sign-in's as well when the
  // refresh token came from one.
  auto access =
      Tokens->IssueWithSrc(presented.AccountID, origin,
                           {.DeviceID = presented.DeviceID, .Generation = presented.LoginGeneration});
  // Both callers have stored the new refresh row by now, so a failure here answers 500 without
  // undoing that write.
  if (!access) return writeError(w, 500, "internal", "access token issue failed");
  protocol::AuthToken out;
  out.Token = access->Token;
  out.ExpiresAt = access->Expiry;
  out.AccountID = presented.AccountID;
  out.RefreshToken = text;
  // The zero time tells the client of a long-lived device that the token is not held to its
  // expiry. The stored row keeps its real ExpiresAt, which counts again if the device loses that
  // setting.
  out.RefreshExpiresAt = longLived ? base::Time{} : next.ExpiresAt;
  writeJSON(w, 200, out);
}

void Server::Refresh(httpd::Request& r, httpd::Response& w) {
  const auto& ctx = r.ctx();
  refreshRequest req;
  auto body = r.ReadBody(kRefreshBodyLimit);
  if (!body) return writeError(w, 400, "bad_json", body.error().Text());
  if (auto d = base::json::Decode(*body, &req); !d) return writeError(w, 400, "bad_json", d.error().Text());
  if (req.RefreshToken.empty()) return writeError(w, 400, "refresh_required", "refresh_token required");

  const std::string digest = crypto::SHA256Hex(req.RefreshToken);
  auto row = Store->GetRefreshTokenByHash(ctx, digest);
  if (!row) {
    // An unknown digest is a refusal, any other store error a 500, so a store outage does not tell
    // the client that its token is invalid.
    if (base::Is(row.error(), store::ErrNotFound)) {
      countRotation("refresh_invalid");
      return writeError(w, 401, "refresh_invalid", "refresh token not found");
    }
    return writeError(w, 500, "internal", row.error().Text());
  }
  // One clock reading serves the expiry check, the new row and the replay window.
  const base::Time now = base::Time::Now();

  if (row->RevokedAt.IsZero()) {
    const bool longLived = refreshLongLived(r, row->DeviceID);
    // The checks come before the rotation: a refused token must not be used up or leave a new row
    // behind.
    if (auto code = checkRefreshExpiryAndDevice(r, longLived, now, *row); !code.empty()) {
      return writeRefresh401(w, code);
    }
    auto next = buildRotationRT(now, *row);
    if (!next) return writeError(w, 500, "internal", "refresh token generation failed");
    auto rotated = Store->RotateRefreshToken(ctx, digest, next->second, now);
    if (!rotated) return writeError(w, 500, "internal", rotated.error().Text());
    // False is not an error: the row was no longer live when the store tried to rotate it, and the
    // token just built is discarded.
    if (*rotated) {
      countRotation("rotated");
      return issueFreshPair(w, next->first, longLived, kSrcRefresh, *row, next->second);
    }
    // A concurrent request rotated it first: handle it as a replay.
    row = Store->GetRefreshTokenByHash(ctx, digest);
    if (!row) return writeError(w, 500, "internal", row.error().Text());
    // Another rotation must have revoked the row. If it still looks live, the replay branch has no
    // revocation time to measure from.
    if (row->RevokedAt.IsZero()) return writeError(w, 500, "internal", "rotation race lost but row still live");
  }

  // Needs a link to a successor, so a row revoked without a replacement does not qualify. After a
  // lost race RevokedAt may be later than now; the negative difference is inside the window.
  if (!row->ReplacedByHash.empty() && now.Sub(row->RevokedAt) <= refreshReplayWindow()) {
    auto successor = Store->GetRefreshTokenByHash(ctx, row->ReplacedByHash);
    if (!successor) {
      if (base::Is(successor.error(), store::ErrNotFound)) {
        base::Logf("coord: refresh row {} links to missing replacement {}", digest, row->ReplacedByHash);
        return writeError(w, 500, "internal", "refresh replacement missing");
      }
      return writeError(w, 500, "internal", successor.error().Text());
    }
    // A live successor means that its text has not been used yet, as when the answer that carried
    // it was lost. Once it has been rotated in turn, the old token is refused below.
    if (successor->RevokedAt.IsZero()) {
      const bool longLived = refreshLongLived(r, row->DeviceID);
      // The presented token's expiry is not tested again here, but device and sign-in are, as they
      // may have been revoked since the first rotation.
      if (auto code = checkRefreshHolder(r, *row); !code.empty()) return writeRefresh401(w, code);
      auto next = buildRotationRT(now, *row);
      if (!next) return writeError(w, 500, "internal", "refresh token generation failed");
      // The successor's hash goes along so that the store replaces that very row. If A was
      // replaced by B and A comes again, B gives way to a new token C, and C is what the client
      // receives.
      auto replayed = Store->ReplayRotateRefreshToken(ctx, digest, successor->TokenHash, next->second, now);
      if (!replayed) return writeError(w, 500, "internal", replayed.error().Text());
      if (*replayed) {
        countRotation("replay_recovered");
        base::Logf("coord: refresh replay recovered for device {}", row->DeviceID);
        return issueFreshPair(w, next->first, longLived, kSrcRefresh, *row, next->second);
      }
    }
  }
  // Reached when there is no successor link, the window has passed, the successor was already
  // used, or the replay lost a race.
  writeRefresh401(w, "refresh_revoked");
}

void Server::Rebootstrap(httpd::Request& r, httpd::Response& w) {
  const std::string accountID = AccountIDFrom(r);
  const std::string deviceID = DeviceIDFrom(r);
  if (accountID.empty() || deviceID.empty()) {
    return writeError(w, 401, "cert_required", "rebootstrap requires a verified client certificate");
  }

  // The cooldown decision and its entry are atomic; the entry is taken
  // before the work and dropped again if the work fails before the store
  // write, so a failed attempt starts no cooldown. The lock is not held
  // while the store works or the answer is written.
  const base::Time now = base::Time::Now();
  {
    std::lock_guard l(rebootstrapMu);
    // Sweeping the whole map on each call keeps it down to devices seen within the cooldown. An
    // entry exactly 60 s old still blocks; it goes once it is older.
    for (auto it = rebootstrapLast.begin(); it != rebootstrapLast.end();) {
      it = now.Sub(it->second) > kRebootstrapCooldown ? rebootstrapLast.erase(it) : std::next(it);
    }
    if (rebootstrapLast.contains(deviceID)) {
      // The full cooldown, not the time left. A refused attempt does not renew the entry.
      w.Header().Set("Retry-After", "60");
      return writeError(w, 429, "rebootstrap_cooldown", "rebootstrap too frequent");
    }
    rebootstrapLast[deviceID] = now;
  }
  auto dropEntry = [&] {
    std::lock_guard l(rebootstrapMu);
    // The time is compared because a request that ran longer than the cooldown may have had its
    // entry swept and replaced by a newer request's. That entry must stay.
    if (auto it = rebootstrapLast.find(deviceID); it != rebootstrapLast.end() && it->second == now) {
      rebootstrapLast.erase(it);
    }
  };

  const bool longLived = refreshLongLived(r, deviceID);
  auto tok = mintRefreshToken();
  if (!tok) {
    dropEntry();
    return writeError(w, 500, "internal", "refresh token generation failed");
  }
  // No login generation is set: this pair rests on the certificate, not on a sign-in, so
  // checkRefreshHolder later tests the device alone.
  store::RefreshToken row;
  row.TokenHash = tok->Digest;
  row.DeviceID = deviceID;
  row.AccountID = accountID;
  row.IssuedAt = now;
  row.ExpiresAt = now.Add(refreshTTL());
  if (auto s = Store->RebootstrapRefreshTokens(r.ctx(), deviceID, row, now); !s) {
    dropEntry();
    return writeError(w, 500, "internal", s.error().Text());
  }
  countRotation("rebootstrap");
  base::Logf("coord: rebootstrap issued fresh pair for device {}", deviceID);
  // The new row is both the identity for the access token and the source of the expiry. The
  // cooldown entry stays from here on, even if the access token fails.
  issueFreshPair(w, tok->Text, longLived, kSrcRebootstrap, row, row);
}

}  // namespace coordapi
