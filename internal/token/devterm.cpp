// Device-terminal tickets: minting them with the current Ed25519 key and
// verifying them against the known keys.
#include "internal/token/devterm.h"

#include <fmt/format.h>

#include <cmath>
#include <array>
#include <initializer_list>
#include <span>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/encoding.h"
#include "internal/crypto/random.h"
#include "internal/devtermproto/ids.h"

namespace token {

const base::Error ErrDevtermRefusingToMint("devterm: refusing to mint: a binding field is missing or out of range");
const base::Error ErrDevtermInvalidTicket("devterm: invalid ticket");
const base::Error ErrDevtermUnknownSigningKey("devterm: unknown signing key");
// Raised by the key lookup in DevtermKeySet::parse, which reports it to its caller as
// ErrDevtermInvalidTicket.
const base::Error ErrDevtermMissingKid("devterm: missing kid");

namespace {

// An exact, case-sensitive match: "Owner" is refused.
bool validRole(std::string_view role) {
  return role == devtermproto::RoleOwner || role == devtermproto::RoleGrantee;
}

bool validSlot(std::int64_t slot) { return slot >= kDevtermMinSlot && slot <= kDevtermMaxSlot; }

// Empty means that no user is bound and the claim is left out. The reading side is stricter:
// optUser refuses a "user" claim that is present but empty.
bool userOK(std::string_view user) { return user.empty() || devtermproto::ValidShellUser(user); }

bool allNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (v.empty()) return false;
  }
  return true;
}

// The reading state of one verification: any read that finds a value of
// the wrong type or form marks the whole claim set bad.
struct devtermReader {
  // Borrowed, so the claims must outlive the reader.
  const nlohmann::json& c;
  // Sticky: a failed read returns an empty value and reading goes on, so the caller must test this
  // after the last read and before using any result.
  bool bad = false;

  const nlohmann::json* find(std::string_view key) const {
    auto it = c.find(key);
    return it == c.end() ? nullptr : &*it;
  }

  // For required claims: a missing key, null or another type sets bad. An empty string is accepted
  // here because "share" is empty for an owner; fields that must have text are checked with
  // allNonEmpty afterwards.
  std::string str(std::string_view key) {
    const auto* v = find(key);
    if (v == nullptr || !v->is_string()) {
      bad = true;
      return {};
    }
    return v->get<std::string>();
  }

  // A whole number of magnitude at most 2^53, written in any JSON number
  // form (3 and 3.0 alike); the payload's numbers are doubles.
  std::int64_t num(std::string_view key) {
    constexpr double kMaxExact = 9007199254740992.0;  // 2^53
    const auto* v = find(key);
    if (v == nullptr || !v->is_number()) {
      bad = true;
      return 0;
    }
    const double d = v->get<double>();
    // These tests must come before the cast, since converting a double outside the integer's range
    // is undefined. 3.0 passes and gives 3, 2.5 fails the trunc comparison, and 2^53 itself is
    // still accepted.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > kMaxExact) {
      bad = true;
      return 0;
    }
    return static_cast<std::int64_t>(d);
  }

  // Absence is fine and reads as an empty name, but a claim that is present must be a valid shell
  // user. The type test comes first because get_ref throws on a value that is not a string.
  std::string optUser(std::string_view key) {
    const auto* v = find(key);
    if (v == nullptr) return {};
    if (!v->is_string() || !devtermproto::ValidShellUser(v->get_ref<const std::string&>())) {
      bad = true;
      return {};
    }
    return v->get<std::string>();
  }

  // Absence and an explicit false both read as false; the text "true" sets bad.
  bool optBool(std::string_view key) {
    const auto* v = find(key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) {
      bad = true;
      return false;
    }
    return v->get<bool>();
  }
};

// The common head of a ticket kind: every required key present, the
// audience, and format version 1.
std::optional<devtermReader> devtermHeader(const nlohmann::json& claims, std::string_view audience,
                                           std::span<const std::string_view> required) {
  if (!claims.is_object()) return std::nullopt;
  // Tests presence only. A key whose value is null gets past this loop and is caught when str or
  // num reads it.
  for (auto key : required) {
    if (!claims.contains(key)) return std::nullopt;
  }
  devtermReader r{claims};
  // A value of the wrong type reads as an empty string, so an array holding the right audience is
  // refused as well.
  if (r.str("aud") != audience) return std::nullopt;
  if (r.num("v") != 1) return std::nullopt;
  if (r.bad) return std::nullopt;
  return r;
}

// The claims IssueDevtermRenew writes into each ticket. "user" and "pick" are missing here because
// they are written only when set, so requiring them would refuse ordinary owner tickets.
constexpr std::array<std::string_view, 11> kRenewRequired = {
    "v", "aud", "jti", "iat", "exp", "vacct", "role", "share", "dev", "slot", "relay"};

}  // namespace

// Two empty accounts would compare equal for an owner, so the issuer tests that both are filled
// before calling this. An owner may carry User and Pick; any other role text gives false.
bool DeviceClaims::RoleShapeOK() const {
  if (Role == devtermproto::RoleOwner) return Share.empty() && VAcct == OAcct;
  if (Role == devtermproto::RoleGrantee) return !Share.empty() && !User.empty() && !Pick && VAcct != OAcct;
  return false;
}

// Renew claims carry no owner account, so unlike the device check this one cannot compare the
// viewer with the owner.
bool RenewClaims::RoleShapeOK() const {
  if (Role == devtermproto::RoleOwner) return Share.empty();
  if (Role == devtermproto::RoleGrantee) return !Share.empty() && !User.empty() && !Pick;
  return false;
}

base::Result<std::string> NewDevtermJTI() {
  auto id = crypto::RandomHex(16);
  if (!id) return base::Fail(base::Wrap(id.error(), "devterm jti"));
  return id;
}

base::Result<DevtermSigner> NewDevtermSigner(std::string_view private_key) {
  // Must precede the split below: substr throws when its start lies past the end of the key.
  if (private_key.size() != kDevtermPrivateKeySize) {
    return base::Fail(
        fmt::format("devterm: private key is {} bytes, want {}", private_key.size(), kDevtermPrivateKeySize));
  }
  const std::string_view seed = private_key.substr(0, crypto::kEd25519SeedSize);
  const std::string_view pub = private_key.substr(crypto::kEd25519SeedSize);
  TRY_ASSIGN(key, Key::Ed25519Private(seed));
  // A key whose halves disagree would sign tickets that no holder of the
  // public key (named by kid) can verify.
  TRY_ASSIGN(derived, crypto::Ed25519PublicFromSeed(seed));
  if (!crypto::ConstantTimeEqual(derived, pub)) {
    return base::Fail(std::string("devterm: private key's public half does not match its seed"));
  }
  // The id is computed from the public half, so a key set that files the same public key under its
  // KeyID finds it by the ticket's kid.
  return DevtermSigner(devtermproto::KeyID(pub), std::move(key));
}

// The last step of the three issuers: it encodes the claims and signs them with kid_ in the
// header. It checks no binding, so a new issuer must validate its fields before calling it.
base::Result<std::string> DevtermSigner::sign(const Claims& claims) const {
  auto payload = EncodeClaims(claims);
  if (!payload) return base::Fail(base::Wrap(payload.error(), "devterm sign"));
  auto tok = Sign(key_, kid_, *payload);
  if (!tok) return base::Fail(base::Wrap(tok.error(), "devterm sign"));
  return tok;
}

base::Result<std::string> DevtermSigner::IssueDevtermOpen(base::Time now, const OpenClaims& c) const {
  // DT is only required to be present; its content is not examined here.
  if (!allNonEmpty({c.JTI, c.VAcct, c.Dev, c.Relay, c.DT}) || !validRole(c.Role) || !validSlot(c.Slot) ||
      !userOK(c.User)) {
    return base::Fail(ErrDevtermRefusingToMint);
  }
  const std::int64_t iat = now.Unix();
  // Share and the display texts are written even when empty, so their keys are present in each
  // open ticket; only "user" is optional.
  Claims claims{
      {"v", std::int64_t{1}},
      {"aud", std::string(DevtermAudOpen)},
      {"jti", c.JTI},
      {"iat", iat},
      {"exp", iat + kDevtermTicketLifetimeSeconds},
      {"vacct", c.VAcct},
      {"role", c.Role},
      {"share", c.Share},
      {"dev", c.Dev},
      {"relay", c.Relay},
      {"slot", c.Slot},
      {"dn", c.DN},
      {"rn", c.RN},
      {"vip", c.VIP},
      {"remark", c.Remark},
      {"dt", c.DT},
  };
  if (!c.User.empty()) claims.emplace("user", c.User);
  return sign(claims);
}

base::Result<std::string> DevtermSigner::IssueDevtermDevice(base::Time now, const DeviceClaims& c) const {
  // A pick needs the user that was picked. RoleShapeOK comes last and relies on the account checks
  // before it.
  if (!allNonEmpty({c.JTI, c.Dev, c.OAcct, c.VAcct, c.Relay, c.OJTI}) || !validRole(c.Role) ||
      !validSlot(c.Slot) || !userOK(c.User) || (c.Pick && c.User.empty()) || !c.RoleShapeOK()) {
    return base::Fail(ErrDevtermRefusingToMint);
  }
  const std::int64_t iat = now.Unix();
  Claims claims{
      {"v", std::int64_t{1}},
      {"aud", std::string(DevtermAudDevice)},
      {"jti", c.JTI},
      {"iat", iat},
      {"exp", iat + kDevtermTicketLifetimeSeconds},
      {"dev", c.Dev},
      {"oacct", c.OAcct},
      {"vacct", c.VAcct},
      {"role", c.Role},
      {"share", c.Share},
      {"relay", c.Relay},
      {"slot", c.Slot},
      {"ojti", c.OJTI},
  };
  if (!c.User.empty()) claims.emplace("user", c.User);
  // Written only when true; a reader takes a missing claim as false.
  if (c.Pick) claims.emplace("pick", true);
  return sign(claims);
}

base::Result<std::string> DevtermSigner::IssueDevtermRenew(base::Time now, const RenewClaims& c) const {
  if (!allNonEmpty({c.JTI, c.VAcct, c.Dev, c.Relay}) || !validRole(c.Role) || !validSlot(c.Slot) ||
      !userOK(c.User) || (c.Pick && c.User.empty()) || !c.RoleShapeOK()) {
    return base::Fail(ErrDevtermRefusingToMint);
  }
  // Whole seconds: issued at 1700000000.7, the ticket has iat 1700000000 and exp 1700043200,
  // twelve hours later.
  const std::int64_t iat = now.Unix();
  Claims claims{
      {"v", std::int64_t{1}},
      {"aud", std::string(DevtermAudRenew)},
      {"jti", c.JTI},
      {"iat", iat},
      {"exp", iat + kDevtermRenewLifetimeSeconds},
      {"vacct", c.VAcct},
      {"role", c.Role},
      {"share", c.Share},
      {"dev", c.Dev},
      {"slot", c.Slot},
      {"relay", c.Relay},
  };
  // An empty name must be left out and not written as "", because VerifyDevtermRenew refuses an
  // empty "user" claim.
  if (!c.User.empty()) claims.emplace("user", c.User);
  if (c.Pick) claims.emplace("pick", true);
  return sign(claims);
}

DevtermKeySet NewDevtermKeySet(const std::map<std::string, std::string>& keys) {
  // Copies the entries into a map with a transparent comparator, so the caller's map may change or
  // go away afterwards.
  return DevtermKeySet(std::map<std::string, std::string, std::less<>>(keys.begin(), keys.end()));
}

base::Result<nlohmann::json> DevtermKeySet::parse(std::string_view ticket, base::Time now) const {
  const KeyFunc lookup = [this](const Header& h) -> base::Result<Key> {
    // The algorithm is judged before the key: only EdDSA is accepted.
    if (h.Alg != AlgName(Alg::EdDSA)) return base::Fail(fmt::format("devterm: unexpected alg {}", h.Alg));
    // Tested before the lookup so that a ticket without a kid counts as invalid and not as signed
    // by an unknown key, even when the set is empty.
    if (!h.Kid || h.Kid->empty()) return base::Fail(ErrDevtermMissingKid);
    auto it = keys_.find(*h.Kid);
    if (it == keys_.end()) return base::Fail(ErrDevtermUnknownSigningKey);
    return Key::Ed25519Public(it->second);
  };
  // exp is mandatory, and an iat in the future is refused beyond the leeway.
  const VerifyOptions opts{.Now = now, .Leeway = kDevtermLeeway, .RequireExp = true, .CheckIat = true};
  auto claims = Verify(ticket, lookup, opts);
  if (claims) return claims;
  // Only an unknown key and an expired ticket keep an error of their own. A bad signature, another
  // algorithm, a missing kid or exp and a premature iat all become ErrDevtermInvalidTicket.
  if (base::Is(claims.error(), ErrDevtermUnknownSigningKey)) return base::Fail(ErrDevtermUnknownSigningKey);
  if (claims.error().SameAs(ErrTokenExpired)) return base::Fail(ErrTokenExpired);
  return base::Fail(ErrDevtermInvalidTicket);
}

// Authenticity and time come first, then audience and version, then the fields, and last the same
// binding rules the issuer applies. An authentic ticket of another kind therefore still fails at
// the audience.
base::Result<RenewClaims> DevtermKeySet::VerifyDevtermRenew(std::string_view ticket, base::Time now) const {
  TRY_ASSIGN(claims, parse(ticket, now));
  auto head = devtermHeader(claims, DevtermAudRenew, kRenewRequired);
  if (!head) return base::Fail(ErrDevtermInvalidTicket);
  // Refers into head, which in turn borrows claims; both must stay alive until the last read.
  devtermReader& r = *head;
  RenewClaims out;
  out.V = 1;
  out.JTI = r.str("jti");
  out.IAT = r.num("iat");
  out.EXP = r.num("exp");
  out.VAcct = r.str("vacct");
  out.Role = r.str("role");
  out.Share = r.str("share");
  out.Dev = r.str("dev");
  out.Slot = r.num("slot");
  out.Relay = r.str("relay");
  out.User = r.optUser("user");
  out.Pick = r.optBool("pick");
  // r.bad covers the reads above, including the form of the user name, which is why userOK is not
  // called again. A new claim has to be read before this test.
  if (r.bad || !allNonEmpty({out.JTI, out.VAcct, out.Dev, out.Relay}) || !validRole(out.Role) ||
      !validSlot(out.Slot) || (out.Pick && out.User.empty()) || !out.RoleShapeOK()) {
    return base::Fail(ErrDevtermInvalidTicket);
  }
  return out;
}

}  // namespace token
