// Terminal-gateway tokens signed with a host's own secret, and the tokens
// between coordinator boxes.
#include "internal/token/termgw.h"

#include "internal/crypto/random.h"

namespace token {

const base::Error ErrTermgwEmptyHostID("termgw: empty hostID");
const base::Error ErrCoordpeerEmptyBoxID("coordpeer: empty boxID");
const base::Error ErrCoordpeerInvalidToken("coordpeer: invalid token");

namespace {

// Local to this source file, so callers elsewhere can recognize these two refusals by their text
// but not by comparing values.
const base::Error errHostMismatch("termgw: host mismatch");
const base::Error errAudMismatch("termgw: aud mismatch");

// Whole seconds, because iat and exp are written as integers; the 8 hours of a session become
// 28800.
std::int64_t seconds(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Whether claims[key] is a string equal to want.
bool stringClaimIs(const ClaimSet& claims, std::string_view key, std::string_view want) {
  // A missing claim or one of another type counts as a mismatch, so an "aud" given as a list is
  // refused even if it holds the right name. is_string must come before get_ref, which throws on a
  // value of another type.
  auto it = claims.find(key);
  return it != claims.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

}  // namespace

base::Result<std::string> Issuer::IssueTermgwOpen(std::string_view account_id, std::string_view host_id,
                                                  const std::vector<std::string>& args) const {
  if (host_id.empty()) return base::Fail(ErrTermgwEmptyHostID);
  // 16 random bytes become 32 hex digits. If they cannot be had, no ticket is issued, since
  // VerifyTermgwOpen refuses one without an id.
  auto jti = crypto::RandomHex(16);
  if (!jti) return base::Fail(base::Wrap(jti.error(), "termgw open jti"));
  const std::int64_t iat = now().Unix();
  Claims claims{
      {"jti", std::move(*jti)},
      {"sub", std::string(account_id)},
      {"aud", std::string(TermgwAudOpen)},
      {"thost", std::string(host_id)},
      {"iat", iat},
      {"exp", iat + seconds(kTermgwOpenLifetime)},
  };
  // Left out when empty; the reader returns an empty list for an absent claim just as for an empty
  // one.
  if (!args.empty()) claims.emplace("args", args);
  auto tok = signHS256(claims);
  if (!tok) return base::Fail(base::Wrap(tok.error(), "termgw open sign"));
  return tok;
}

base::Result<IssuedToken> Issuer::IssueTermgwSession(std::string_view account_id, std::string_view host_id,
                                                     const std::vector<std::string>& args) const {
  if (host_id.empty()) return base::Fail(ErrTermgwEmptyHostID);
  // One clock reading feeds iat, exp and the returned Expiry; separate readings could fall into
  // different seconds.
  const base::Time issued = now();
  const std::int64_t iat = issued.Unix();
  Claims claims{
      {"sub", std::string(account_id)},
      {"aud", std::string(TermgwAudSession)},
      {"thost", std::string(host_id)},
      {"iat", iat},
      {"exp", iat + seconds(kTermgwSessionLifetime)},
  };
  if (!args.empty()) claims.emplace("args", args);
  auto tok = signHS256(claims);
  if (!tok) return base::Fail(base::Wrap(tok.error(), "termgw session sign"));
  return IssuedToken{std::move(*tok), issued.Add(kTermgwSessionLifetime)};
}

// Names a host but no account, so its claims would not pass claimsToTermgwClaims, which demands a
// sub; VerifyTermgwInternal therefore does not call it.
base::Result<std::string> Issuer::IssueTermgwInternal(std::string_view host_id) const {
  if (host_id.empty()) return base::Fail(ErrTermgwEmptyHostID);
  const std::int64_t iat = now().Unix();
  Claims claims{
      {"aud", std::string(TermgwAudInternal)},
      {"thost", std::string(host_id)},
      {"iat", iat},
      {"exp", iat + seconds(kTermgwInternalLifetime)},
  };
  auto tok = signHS256(claims);
  if (!tok) return base::Fail(base::Wrap(tok.error(), "termgw internal sign"));
  return tok;
}

base::Result<ClaimSet> Issuer::verifyTermgwClaims(std::string_view token, std::string_view audience,
                                                  std::string_view host_id) const {
  // A token is never accepted for no host at all.
  if (host_id.empty()) return base::Fail(errHostMismatch);
  // Errors from here, expiry included, pass through unchanged, so callers can still compare them
  // with ErrTokenExpired.
  TRY_ASSIGN(claims, verifyClaims(token));
  // Audience comes before host: a token of the wrong kind for the wrong host reports the aud
  // mismatch.
  if (!stringClaimIs(claims, "aud", audience)) return base::Fail(errAudMismatch);
  if (!stringClaimIs(claims, "thost", host_id)) return base::Fail(errHostMismatch);
  return claims;
}

// Looks at neither audience, host nor time, so the claims must have passed verifyTermgwClaims
// first.
base::Result<TermgwClaims> claimsToTermgwClaims(const ClaimSet& claims) {
  TermgwClaims out;
  auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string() || sub->get_ref<const std::string&>().empty()) {
    return base::Fail(std::string("termgw: missing sub"));
  }
  out.Account = sub->get<std::string>();
  if (auto args = claims.find("args"); args != claims.end()) {
    // Absent args are fine, but null or a lone string is an error, as is a single element that is
    // not a string; a partial list is never returned.
    if (!args->is_array()) return base::Fail(std::string("termgw: malformed args claim"));
    for (const auto& a : *args) {
      if (!a.is_string()) return base::Fail(std::string("termgw: malformed args element"));
      out.Args.push_back(a.get<std::string>());
    }
  }
  // A jti of the wrong type is treated like a missing one and leaves JTI empty. The caller decides
  // what that means: an open ticket is refused, a session token is accepted.
  if (auto jti = claims.find("jti"); jti != claims.end() && jti->is_string()) out.JTI = jti->get<std::string>();
  return out;
}

base::Result<TermgwClaims> Issuer::VerifyTermgwOpen(std::string_view token, std::string_view host_id) const {
  TRY_ASSIGN(claims, verifyTermgwClaims(token, TermgwAudOpen, host_id));
  TRY_ASSIGN(out, claimsToTermgwClaims(claims));
  // An open ticket without its id is not one this system issued; the host
  // reports it with the same text as a ticket for another host.
  if (out.JTI.empty()) return base::Fail(errHostMismatch);
  return out;
}

base::Result<TermgwClaims> Issuer::VerifyTermgwSession(std::string_view token, std::string_view host_id) const {
  TRY_ASSIGN(claims, verifyTermgwClaims(token, TermgwAudSession, host_id));
  return claimsToTermgwClaims(claims);
}

base::Result<void> Issuer::VerifyTermgwInternal(std::string_view token, std::string_view host_id) const {
  // The claims are dropped, as a bearer carries nothing beyond its audience and host.
  TRY(verifyTermgwClaims(token, TermgwAudInternal, host_id));
  return {};
}

base::Result<std::string> Issuer::IssueCoordPeerNote(std::string_view box_id) const {
  if (box_id.empty()) return base::Fail(ErrCoordpeerEmptyBoxID);
  const std::int64_t iat = now().Unix();
  Claims claims{
      {"aud", std::string(CoordPeerNoteAud)},
      {"box", std::string(box_id)},
      {"iat", iat},
      {"exp", iat + seconds(kCoordPeerNoteLifetime)},
  };
  auto tok = signHS256(claims);
  if (!tok) return base::Fail(base::Wrap(tok.error(), "coordpeer note sign"));
  return tok;
}

// Returns the sender's box id. Every failure except expiry is folded into
// ErrCoordpeerInvalidToken, so the caller learns no detail. Expiry is found before the audience is
// looked at, so an expired token of another kind under an accepted secret also reports
// ErrTokenExpired.
base::Result<std::string> Issuer::VerifyCoordPeerNote(std::string_view token) const {
  auto claims = verifyClaims(token);
  if (!claims) {
    if (claims.error().SameAs(ErrTokenExpired)) return base::Fail(ErrTokenExpired);
    return base::Fail(ErrCoordpeerInvalidToken);
  }
  if (!stringClaimIs(*claims, "aud", CoordPeerNoteAud)) return base::Fail(ErrCoordpeerInvalidToken);
  auto box = claims->find("box");
  // IssueCoordPeerNote never writes an empty box id, so one found here is as invalid as a missing
  // one.
  if (box == claims->end() || !box->is_string() || box->get_ref<const std::string&>().empty()) {
    return base::Fail(ErrCoordpeerInvalidToken);
  }
  return box->get<std::string>();
}

}  // namespace token
