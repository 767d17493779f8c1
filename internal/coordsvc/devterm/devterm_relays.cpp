// The relay registry: creating, disabling, deleting and re-arming relays,
// replacing the default relay, and the pieces they share with the managed
// relay hosts (relay-id derivation, join tokens, the store-error mapping).
#include "internal/coordsvc/devterm/devterm_relays.h"

#include <fmt/format.h>

#include "internal/base/netip.h"
#include "internal/base/text.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/devterm/devterm_ids.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/crypto/encoding.h"
#include "internal/crypto/random.h"
#include "internal/crypto/sha256.h"
#include "internal/devtermproto/origin.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// Carries out the administrators' changes to relays along one course: the standby check, the
// actor's name for the audit, the rights check, validation, the store write, then the follow-up
// effects. The write comes before the effects and is not undone when one of them fails, so a
// caller can receive an error, or a token together with an error, for a change that stands. Token
// text exists only in memory on its way to the caller, while the store receives the hash. The id,
// key and endpoint helpers hold no state and touch no store.
constexpr std::string_view kSettingsCap = "server.settings@global";

// A follow-up failure after a committed write is audited as success.
std::optional<base::Error> auditOutcome(const base::Result<void>& r) {
  if (r || IsSideEffect(r.error())) return std::nullopt;
  return r.error();
}
// Used for createRelay and replaceDefaultRelay, which return before any follow-up runs. Their
// errors therefore mean that nothing was committed, and no side-effect case has to be sorted out
// here.
template <typename T>
std::optional<base::Error> auditOutcome(const base::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Gives the audit call the shape of an AuditFunc, so DisableRelay can hand it to
// disableRelayAudited, which leaves the choice of audit sink to its caller.
void auditAdmin(std::string_view actor, std::string_view action, std::string_view target,
                const std::optional<base::Error>& outcome) {
  AuditAdminAction(actor, action, target, outcome);
}

// The hyphen is left out on purpose of the run logic in normalizeRelayIDBase: an input "-" counts
// as a separator and merges with its neighbours, so "a--_b" becomes "a-b".
bool relayIDChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string_view trimHyphens(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

// The join token row of a new token issued now.
store::DevTermRelayJoinToken tokenRow(const devTermJoinToken& t, std::string_view relayID, base::Time now) {
  return store::DevTermRelayJoinToken{
      .TokenHash = t.Hash, .RelayID = std::string(relayID), .ExpiresAt = now.Add(kDevTermJoinTokenLife)};
}

base::Result<devTermJoinToken> freshToken() {
  auto t = newDevTermJoinToken();
  if (!t) return base::Fail(internalErr("generate join token failed", t.error()));
  return t;
}

// The pending relay row of a normalised spec.
store::DevTermRelay pendingRelay(const RelaySpec& n) {
  return store::DevTermRelay{.RelayID = n.RelayID,
                             .Name = n.Name,
                             .EntryOrigin = n.EntryOrigin,
                             .IsDefault = n.IsDefault,
                             .State = "pending"};
}

}  // namespace

base::Result<RelaySpec> RelaySpec::normalized() const {
  if (!validDevTermRelayID(RelayID)) {
    return base::Fail(NewError("bad_request", "中转 id 只能是小写字母、数字与连字符(字母数字开头,≤ 32)"));
  }
  // The limit applies after trimming and counts bytes, not characters: a name of 21 three-byte
  // characters takes 63 bytes and passes, one of 22 takes 66 and is refused.
  const std::string_view name = base::TrimSpace(Name);
  if (name.empty() || name.size() > kRelayNameMaxBytes) {
    return base::Fail(NewError("bad_request", "中转名称不能为空且不超过 64 字节"));
  }
  auto origin = devtermproto::NormalizeOrigin(EntryOrigin);
  if (!origin) return base::Fail(Wrap("devterm_bad_origin", "入口源不合法(须为 https 源,不含路径)", origin.error()));
  return RelaySpec{.RelayID = RelayID, .Name = std::string(name), .EntryOrigin = *origin, .IsDefault = IsDefault};
}

base::Result<devTermJoinToken> newDevTermJoinToken() {
  auto raw = crypto::RandomBytes(32);
  if (!raw) return base::Fail(base::Wrap(raw.error(), "devterm join token"));
  // 32 bytes are 256 bits, which need 43 Base64 characters of 6 bits without padding; with the
  // 4-byte prefix that makes the 47 of kDevTermJoinTokenSize. Changing the byte count or the
  // prefix length means changing that constant too.
  std::string text = std::string(kDevTermJoinTokenPrefix) + crypto::Base64Encode(*raw, crypto::Base64::RawURL);
  // The hash covers the prefix as well, so the same random part under another prefix is a
  // different token. It has to be taken before the text is moved out below.
  std::string hash = devTermJoinTokenHash(text);
  return devTermJoinToken{.Text = std::move(text), .Hash = std::move(hash)};
}

std::string devTermJoinTokenHash(std::string_view token) { return crypto::SHA256Hex(token); }

std::string clipRelayID(std::string_view s) {
  if (s.size() > kRelayIDMaxBytes) s = s.substr(0, kRelayIDMaxBytes);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return std::string(s);
}

std::string normalizeRelayIDBase(std::string_view s) {
  const std::string lower = base::ToLowerUnicode(s);
  std::string out;
  out.reserve(lower.size());
  // Bytes of non-ASCII characters are never a-z or 0-9, so each such
  // character falls into a run like any other.
  for (char c : lower) {
    if (relayIDChar(c)) {
      out += c;
    } else if (out.empty() || out.back() != '-') {
      out += '-';
    }
  }
  // Hyphens go before the cut, because a leading one would use up one of the 32 bytes: "-"
  // followed by 32 letters keeps all 32 this way, and only 31 if it were cut first.
  std::string id = clipRelayID(trimHyphens(out));
  return validDevTermRelayID(id) ? id : "";
}

std::string deriveRelayID(const std::set<std::string, std::less<>>& used, const std::vector<std::string>& candidates) {
  std::string base = "relay";
  for (const auto& c : candidates) {
    // The first candidate with a usable base wins even when that id is taken; later candidates are
    // not tried. With "web01" in use, the candidates "Web01" and "db" give "web01-2", not "db".
    if (auto b = normalizeRelayIDBase(c); !b.empty()) {
      base = std::move(b);
      break;
    }
  }
  std::string id = base;
  for (int n = 2; used.contains(id); ++n) {
    const std::string suffix = fmt::format("-{}", n);
    std::string_view cut(base);
    // Each round cuts the original base again, not the previous id, so suffixes do not pile up. A
    // 32-byte base keeps 30 bytes before "-2" and 29 before "-10". The hyphens left at the cut are
    // then dropped, which prevents a double hyphen in front of the number.
    if (cut.size() > kRelayIDMaxBytes - suffix.size()) cut = cut.substr(0, kRelayIDMaxBytes - suffix.size());
    while (!cut.empty() && cut.back() == '-') cut.remove_suffix(1);
    id = std::string(cut) + suffix;
  }
  return id;
}

base::Error relayStoreErr(const base::Error& storeErr, std::string_view msg) {
  if (base::Is(storeErr, store::ErrDuplicate)) {
    return Wrap("duplicate", "中转 id 或入口源已登记(或已有一台默认中转)", storeErr);
  }
  if (base::Is(storeErr, store::ErrNotFound)) return Wrap("not_found", "中转不存在", storeErr);
  return internalErr(msg, storeErr);
}

bool validWGPublicKey(std::string_view key) {
  auto raw = crypto::Base64Decode(key, crypto::Base64::Std);
  // A decoder may take several spellings of the same bytes, such as non-zero spare bits in the
  // last character. Encoding again and comparing leaves one accepted spelling for each key.
  return raw && raw->size() == 32 && crypto::Base64Encode(*raw, crypto::Base64::Std) == key;
}

bool validStaticEndpoint(std::string_view endpoint) {
  if (endpoint.empty()) return true;
  auto hp = base::SplitHostPort(endpoint);
  if (!hp || !base::ParseAddr(hp->Host)) return false;
  // Five digits at most keep the sum below at 99999 or less, so it cannot overflow; "65536" gets
  // through the loop and is stopped by the range check at the end.
  if (hp->Port.empty() || hp->Port.size() > 5) return false;
  int port = 0;
  for (char c : hp->Port) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535;
}

base::Result<void> DevTerm::adminGate(const rbac::Subject& who) const {
  // The public operations have already made this check before the audit starts. Repeating it here
  // means that code reaching the gate by another way is also refused on a standby.
  TRY(s_.requireWritable());
  if (!who.IsOwner && !rbac::HasCap(who, kSettingsCap)) return base::Fail(ErrNeedServerSettings);
  return {};
}

base::Result<std::string> DevTerm::createRelay(const base::Context& ctx, const rbac::Subject& who,
                                               const RelaySpec& spec) {
  TRY(adminGate(who));
  TRY_ASSIGN(n, spec.normalized());
  TRY_ASSIGN(token, freshToken());
  const base::Time now = s_.now();
  if (auto w = s_.store().CreateDevTermRelay(ctx, pendingRelay(n), tokenRow(token, n.RelayID, now), now); !w) {
    return base::Fail(relayStoreErr(w.error(), "create relay failed"));
  }
  return std::move(token.Text);
}

base::Result<std::string> DevTerm::CreateRelay(const base::Context& ctx, const rbac::Subject& who,
                                               const RelaySpec& spec) {
  // Checked before the actor is looked up and outside the audited part, so a refusal on a standby
  // leaves no audit line.
  TRY(s_.requireWritable());
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  auto token = createRelay(ctx, who, spec);
  AuditAdminAction(actor, "devterm.relay_save", spec.RelayID, auditOutcome(token));
  if (!token) return token;
  AuditAdminAction(actor, "devterm.join_token", spec.RelayID, std::nullopt);
  // A new relay carries no device yet: nothing to wake or re-plan.
  return token;
}

base::Result<void> DevTerm::DisableRelay(const base::Context& ctx, const rbac::Subject& who,
                                         std::string_view relayID) {
  TRY(s_.requireWritable());
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  // disableRelayAudited checks neither rights nor standby, so both must be settled before it is
  // called. A refusal here never reaches its audit call and needs a line of its own.
  if (auto g = adminGate(who); !g) {
    AuditAdminAction(actor, "devterm.relay_disable", relayID, g.error());
    return g;
  }
  return disableRelayAudited(ctx, actor, relayID, auditAdmin);
}

base::Result<void> DevTerm::disableRelayAudited(const base::Context& ctx, std::string_view actor,
                                                std::string_view relayID, const AuditFunc& audit) {
  base::Result<void> res;
  if (auto w = s_.store().DisableDevTermRelay(ctx, relayID, s_.now()); !w) {
    res = base::Fail(relayStoreErr(w.error(), "disable relay failed"));
  } else if (auto se = sideEffects("devterm.relay_disable",
                                   s_.devTermEffects(ctx, EffectsOf(OpRelayDisable),
                                                     DevTermTargets{.DeviceIDs = devicesOnRelay(ctx, relayID)}))) {
    res = base::Fail(*se);
  }
  // Reached on each path exactly once. When only the follow-up failed, the line reads as a success
  // while the caller still gets the side-effect error.
  audit(actor, "devterm.relay_disable", relayID, auditOutcome(res));
  return res;
}

base::Result<void> DevTerm::DeleteRelay(const base::Context& ctx, const rbac::Subject& who,
                                        std::string_view relayID) {
  TRY(s_.requireWritable());
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  auto res = [&]() -> base::Result<void> {
    TRY(adminGate(who));
    auto row = s_.store().GetDevTermRelay(ctx, relayID);
    if (!row) return base::Fail(relayStoreErr(row.error(), "read relay failed"));
    if (row->IsDefault) return base::Fail(NewError("bad_request", "默认中转不能删除;换宿主请用「替换默认中转」"));
    // The deleted row comes back because its address is needed next. Releasing only after the
    // delete keeps the address from being handed out while a relay row still holds it.
    auto old = s_.store().DeleteDevTermRelay(ctx, relayID);
    if (!old) return base::Fail(relayStoreErr(old.error(), "delete relay failed"));

    std::vector<base::Error> errs;
    if (!old->VirtualIP.empty() && s_.deps().VIP) {
      // A failed release is collected instead of returned, so the devices are still told about the
      // deletion and both failures end up in one side-effect error.
      if (auto r = s_.deps().VIP->Release(old->VirtualIP); !r) {
        errs.push_back(base::Wrap(r.error(), "release relay vip " + old->VirtualIP));
      }
    }
    auto more = s_.devTermEffects(ctx, EffectsOf(OpRelayDelete),
                                  DevTermTargets{.DeviceIDs = devicesOnRelay(ctx, relayID)});
    errs.insert(errs.end(), more.begin(), more.end());
    if (auto se = sideEffects("devterm.relay_delete", errs)) return base::Fail(*se);
    return {};
  }();
  AuditAdminAction(actor, "devterm.relay_delete", relayID, auditOutcome(res));
  return res;
}

RelayTokenResult DevTerm::NewJoinToken(const base::Context& ctx, const rbac::Subject& who,
                                       std::string_view relayID) {
  if (auto w = s_.requireWritable(); !w) return {.Err = w.error()};
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  RelayTokenResult out;
  auto res = [&]() -> base::Result<void> {
    TRY(adminGate(who));
    auto host = s_.store().GetDevTermRelayHostByRelay(ctx, relayID);
    if (host) return base::Fail(ErrRelayManagedJoinToken);
    // Only a definite "not found" lets the re-arming go on. If any other read error were taken as
    // "no host", a managed relay could be given a token here, outside its host's own procedure.
    if (!base::Is(host.error(), store::ErrNotFound)) {
      return base::Fail(internalErr("read relay host failed", host.error()));
    }
    TRY_ASSIGN(token, freshToken());
    const base::Time now = s_.now();
    if (auto w = s_.store().NewDevTermRelayJoinToken(ctx, relayID, tokenRow(token, relayID, now), now); !w) {
      return base::Fail(relayStoreErr(w.error(), "new join token failed"));
    }
    // Set before the follow-up runs and kept outside the lambda's result, so a failed follow-up
    // still returns the token, whose hash is already stored.
    out.Token = std::move(token.Text);
    if (auto se = sideEffects("devterm.join_token",
                              s_.devTermEffects(ctx, EffectsOf(OpRelayJoinToken),
                                                DevTermTargets{.DeviceIDs = devicesOnRelay(ctx, relayID)}))) {
      return base::Fail(*se);
    }
    return {};
  }();
  AuditAdminAction(actor, "devterm.join_token", relayID, auditOutcome(res));
  if (!res) out.Err = res.error();
  return out;
}

base::Result<DevTerm::replacedRelay> DevTerm::replaceDefaultRelay(const base::Context& ctx, const rbac::Subject& who,
                                                                  std::string_view oldID, const RelaySpec& spec) {
  TRY(adminGate(who));
  auto old = s_.store().GetDevTermRelay(ctx, oldID);
  if (!old) return base::Fail(relayStoreErr(old.error(), "read old default relay failed"));
  if (!old->IsDefault) return base::Fail(NewError("bad_request", std::string(oldID) + " 不是默认中转"));

  RelaySpec asked = spec;
  if (base::TrimSpace(asked.EntryOrigin).empty()) asked.EntryOrigin = old->EntryOrigin;
  TRY_ASSIGN(n, asked.normalized());
  if (n.EntryOrigin != old->EntryOrigin) {
    return base::Fail(NewError("devterm_bad_origin", "新的默认中转必须沿用原入口源 " + old->EntryOrigin));
  }
  n.IsDefault = true;
  TRY_ASSIGN(token, freshToken());
  const base::Time now = s_.now();
  auto former = s_.store().ReplaceDefaultDevTermRelay(ctx, oldID, pendingRelay(n), tokenRow(token, n.RelayID, now), now);
  if (!former) return base::Fail(relayStoreErr(former.error(), "replace default relay failed"));
  return replacedRelay{.Token = std::move(token.Text), .Old = std::move(*former)};
}

RelayTokenResult DevTerm::ReplaceDefaultRelay(const base::Context& ctx, const rbac::Subject& who,
                                              std::string_view oldID, const RelaySpec& spec) {
  if (auto w = s_.requireWritable(); !w) return {.Err = w.error()};
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  auto r = replaceDefaultRelay(ctx, who, oldID, spec);
  AuditAdminAction(actor, "devterm.relay_replace_default", fmt::format("{}:{}", oldID, spec.RelayID),
                   auditOutcome(r));
  if (!r) return {.Err = r.error()};
  AuditAdminAction(actor, "devterm.join_token", spec.RelayID, std::nullopt);

  std::vector<base::Error> errs;
  if (!r->Old.VirtualIP.empty() && s_.deps().VIP) {
    if (auto rel = s_.deps().VIP->Release(r->Old.VirtualIP); !rel) {
      errs.push_back(base::Wrap(rel.error(), "release old default relay vip " + r->Old.VirtualIP));
    }
  }
  // Unlike disabling or deleting, which name the devices on one relay, this asks for all plans to
  // be worked out again.
  auto more = s_.devTermEffects(ctx, EffectsOf(OpRelayReplaceDefault), DevTermTargets{.AllPlans = true});
  errs.insert(errs.end(), more.begin(), more.end());
  return {.Token = std::move(r->Token), .Err = sideEffects("devterm.relay_replace_default", errs)};
}

}  // namespace coordsvc
