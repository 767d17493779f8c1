// The account page's read side: the rules of a row's checkboxes and of
// the pool editor, the key status and the new key's validity and tags,
// the theme values, the page data and "GET /ui/account" with the two
// redirects from older paths.
#include "internal/webui/account/account.h"

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/capspool/capspool.h"
#include "internal/coordsvc/core/authkeys.h"
#include "internal/coordsvc/query/query_accounts.h"
#include "internal/coordsvc/services.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/frame/tables.h"

namespace webui {

namespace {

// One catalog capability with its grant labels joined once: the catalog
// never changes, and every row of a page walks it.
struct catalogEntry {
  rbac::CapMeta Meta;
  std::string GrantsSummary;
};

// Built on the first call and kept for the life of the process, so callers may hold references
// into it. Its order is the order of the checkboxes in both builders below.
const std::vector<catalogEntry>& catalog() {
  static const std::vector<catalogEntry> entries = [] {
    std::vector<catalogEntry> out;
    for (rbac::CapMeta& m : rbac::AllCapMeta()) {
      // The labels are joined before m is moved from on the next line; the other way round the
      // join would read an emptied entry.
      std::string summary = fmt::format("{}", fmt::join(m.GrantLabels, "、"));
      out.push_back({std::move(m), std::move(summary)});
    }
    return out;
  }();
  return entries;
}

// The order is the cycle nextSystemTheme walks, and the same list is what validateSystemTheme
// accepts. That function's refusal text spells the values out separately, so a new theme has to be
// added in both places.
constexpr std::array<std::string_view, 5> kThemeCycle = {"auto", "light", "dark", "oled", "vscode"};

}  // namespace

coordsvc::CapsWriteDomain allowedForTarget(const rbac::Subject& who, std::string_view targetRole,
                                           const coordsvc::CapKeySet& granted, const coordsvc::PoolView& pool) {
  return coordsvc::WriteDomainFor(who, targetRole, granted, pool);
}

// The early returns give false, meaning the row is not editable at all. Past them the result is
// true even if no catalog entry qualifies, so an empty list and a hidden editor stay distinct.
std::pair<std::vector<capToggle>, bool> buildCapToggles(const rbac::Subject& who, std::string_view targetRole,
                                                        const coordsvc::CapKeySet& granted,
                                                        const coordsvc::PoolView& pool) {
  if (!rbac::HasCap(who, "account.caps@global")) return {{}, false};
  const bool member = targetRole == "member";
  if (!who.IsOwner && !member) return {{}, false};
  // A member row is measured against the pool, here and in OutOfPool below, so without a readable
  // pool there is nothing to judge by. Rows of other roles go on despite the error.
  if (member && pool.Err) return {{}, false};
  const coordsvc::CapsWriteDomain domain = allowedForTarget(who, targetRole, granted, pool);
  std::vector<capToggle> out;
  out.reserve(domain.Revocable.size());
  for (const catalogEntry& e : catalog()) {
    const std::string& cap = e.Meta.Cap;
    // The filter is what the viewer may take away, not what he may grant, so a held capability
    // that has left the pool can still be listed and unticked if it is revocable.
    if (!domain.Revocable.contains(cap)) continue;
    out.push_back({.Cap = cap,
                   .Label = e.Meta.Label,
                   .Checked = granted.contains(cap),
                   .Group = e.Meta.Group,
                   .Note = e.Meta.Note,
                   .OutOfPool = member && !pool.Pool.contains(cap),
                   .GrantsSummary = e.GrantsSummary});
  }
  return {std::move(out), true};
}

// Banned capabilities are listed too, with their reason, instead of being dropped. The pool's read
// error is not looked at here; buildAccountMgmtData reports it in PoolErr.
std::vector<poolToggle> buildPoolToggles(const coordsvc::PoolView& pool) {
  std::vector<poolToggle> out;
  out.reserve(catalog().size());
  for (const catalogEntry& e : catalog()) {
    const std::string& cap = e.Meta.Cap;
    out.push_back({.Cap = cap,
                   .Label = e.Meta.Label,
                   .Group = e.Meta.Group,
                   .Note = e.Meta.Note,
                   .InPool = pool.Pool.contains(cap),
                   .Banned = capspool::Banned(cap),
                   .BanReason = capspool::BanReason(cap),
                   .WarnR1 = e.Meta.Group == "others" || e.Meta.Group == "global",
                   .GrantsSummary = e.GrantsSummary});
  }
  return out;
}

std::string authKeyStatus(base::Time now, const protocol::AuthKey& key) {
  if (key.RevokedAt) return "已吊销";
  // The comparison is strict: a key whose expiry equals now does not count as expired yet.
  if (key.ExpiresAt.Before(now)) return "已过期";
  if (key.Reusable || !key.UsedAt) return "有效";
  return "已使用";
}

// Worked cases: "48" gives 172800 s; an empty field leaves hours at 0 and becomes 24, so 86400 s;
// "abc" gives nullopt, which postAuthKey turns into a 400.
std::optional<base::Duration> authKeyValidity(std::string_view expiresHours) {
  std::int64_t hours = 0;
  if (auto n = formInt(expiresHours, 0)) {
    hours = *n;
  } else if (decimalDigits(expiresHours)) {
    hours = std::numeric_limits<std::int64_t>::max();  // a digit string too long for 64 bits
  } else if (!expiresHours.empty()) {
    return std::nullopt;
  }
  if (hours == 0) hours = 24;
  // One hour above the limit, 8761, so that an excessive count still exceeds the maximum and is
  // cut by the clamp.
  const std::int64_t maxHours = kAuthKeyMaxValiditySeconds / 3600 + 1;
  const std::int64_t seconds = std::clamp<std::int64_t>(std::min(hours, maxHours) * 3600, 60,
                                                        kAuthKeyMaxValiditySeconds);
  return std::chrono::seconds(seconds);
}

// Parses the field again by the same rules as authKeyValidity, so the two must change together.
// Text that is no hour count gets no note; postAuthKey has refused it before asking.
std::string authKeyValidityNote(std::string_view expiresHours) {
  const std::optional<std::int64_t> n = formInt(expiresHours, 0);
  if (expiresHours.empty() || n == 0) return "有效期未填或为 0,已按默认 24 小时生成。";
  // Without a parsed number, a string of digits can only be one too long for 64 bits, hence over
  // the limit. 8760 itself gets no note, 8761 does.
  if (n ? *n > kAuthKeyMaxValiditySeconds / 3600 : decimalDigits(expiresHours)) {
    return "有效期最长 365 天(8760 小时),已按 365 天生成。";
  }
  return {};
}

std::optional<std::vector<std::string>> authKeyTags(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& item : splitRoutes(text)) {
    std::string_view t = item;
    // The prefix is optional and taken off once, so "laptop" and "tag:laptop" are both stored as
    // "tag:laptop".
    if (t.starts_with("tag:")) t.remove_prefix(4);
    // One bad item refuses the whole text; no partial list is returned.
    if (!authKeyTagOK(t)) return std::nullopt;
    out.push_back("tag:" + std::string(t));
  }
  return out;
}

bool memberEmailOK(std::string_view email) {
  if (email.empty() || email.size() > 254) return false;
  for (const char c : email) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the
    // test as if they were control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  const auto at = email.find('@');
  if (at == 0 || at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) return false;
  // The domain: labels between dots, none of them empty.
  std::string_view domain = email.substr(at + 1);
  if (domain.empty()) return false;
  // Each round cuts one label and its dot. "x..y" leaves ".y", whose dot at 0 is refused; "x."
  // leaves an empty rest, refused after the loop. A domain without a dot passes.
  for (std::size_t dot; (dot = domain.find('.')) != std::string_view::npos; domain.remove_prefix(dot + 1)) {
    if (dot == 0) return false;
  }
  return !domain.empty();
}

base::Result<std::string> validateSystemTheme(std::string_view theme) {
  if (std::find(kThemeCycle.begin(), kThemeCycle.end(), theme) != kThemeCycle.end()) return std::string(theme);
  return base::Fail(fmt::format("无效的系统主题值 {},支持:auto / light / dark / oled / vscode", base::Quote(theme)));
}

std::string nextSystemTheme(std::string_view stored) {
  auto it = std::find(kThemeCycle.begin(), kThemeCycle.end(), stored);
  // "light" is also what follows "auto", so an unknown stored value behaves as if it were "auto".
  if (it == kThemeCycle.end()) return "light";
  ++it;
  return std::string(it == kThemeCycle.end() ? kThemeCycle.front() : *it);
}

// A failed query fails the whole page, with one exception: an unreadable pool only sets PoolErr,
// and the rest is still built.
base::Result<accountMgmtData> buildAccountMgmtData(server& s, httpd::Request& r) {
  const base::Context& ctx = r.ctx();
  TRY_ASSIGN(frame, s.baseData(r, "account"));
  accountMgmtData d;
  // Fills only the inherited part of d. It has to come before the d.Can checks below, which read
  // it.
  static_cast<webui::baseData&>(d) = std::move(frame);

  const std::string selfID = accountIDFrom(r);
  const rbac::Subject who = subjectFrom(r);
  TRY_ASSIGN(self, s.svc().Query.AccountMgmtSelf(ctx, who, selfID));
  d.AccountID = selfID;
  d.SelfID = selfID;
  d.CreatedText = dateText(self.Value.CreatedAt);
  d.DeviceCount = self.Value.DeviceCount;
  d.ViewerIsOwner = who.IsOwner;
  d.MemberPresets = rbac::MemberPresets();
  d.CapGroupOrder = {"self", "others", "global"};
  d.CapGroupLabels = {{"self", "自己的事"}, {"others", "别人的事（跨账号）"}, {"global", "全局设置"}};

  if (d.Can("account.caps@global") || d.Can("account.manage@global")) {
    TRY_ASSIGN(accounts, s.svc().Query.AccountMgmtAccounts(ctx, who));
    // Loaded once and shared by the pool editor and all rows, so they agree with each other.
    const coordsvc::PoolView pool = s.svc().Accounts.LoadPool(ctx);
    if (pool.Err) {
      d.PoolErr = "成员权限池读取失败:" + pool.Err->Text();
    } else {
      d.PoolEmpty = pool.Pool.empty();
    }
    if (d.ViewerIsOwner) d.PoolToggles = buildPoolToggles(pool);
    d.Users.reserve(accounts.size());
    for (const protocol::Account& a : accounts) {
      TRY_ASSIGN(u, s.svc().Query.AccountMgmtUser(ctx, who, a));
      coordsvc::CapKeySet granted;
      for (const auto& [cap, held] : u.GrantedCaps) {
        // Entries marked false are left out, so neither the count nor the checkboxes treat them as
        // held.
        if (held) granted.insert(cap);
      }
      userRow row{.ID = a.ID,
                  .Email = a.Email,
                  .CreatedText = dateText(a.CreatedAt),
                  .DeviceCount = u.DeviceCount,
                  .GrantedCapCount = static_cast<std::int64_t>(granted.size()),
                  .MustChange = a.MustChangePassword,
                  .IsAdmin = u.IsOwnerRow,
                  .Role = u.Role,
                  .IsSelfRow = a.ID == selfID};
      // The viewer's own row keeps no checkboxes and CapsVisible false, so one's own capabilities
      // are not editable from this table.
      if (!row.IsSelfRow) std::tie(row.CapToggles, row.CapsVisible) = buildCapToggles(who, u.Role, granted, pool);
      d.Users.push_back(std::move(row));
    }
  }

  TRY_ASSIGN(keys, s.svc().Query.AccountMgmtAuthKeys(ctx, who, selfID));
  const coordsvc::AuthKeysView& v = keys.Value;
  for (const coordsvc::AccountRef& a : v.Accounts) d.Accounts.push_back({.ID = a.ID, .Email = a.Email});
  // One instant for all keys, so that Status and HasInvalidKeys are not judged at different times.
  const base::Time now = base::Time::Now();
  d.Keys.reserve(v.Keys.size());
  for (const protocol::AuthKey& k : v.Keys) {
    authKeyView kv{.KeyID = k.KeyID,
                   .AccountID = k.AccountID,
                   .Reusable = k.Reusable,
                   .Tags = k.Tags.value_or(std::vector<std::string>{}),
                   .Status = authKeyStatus(now, k),
                   .ExpiresAt = minuteText(k.ExpiresAt),
                   .CreatedAt = minuteText(k.CreatedAt)};
    if (v.ViewAll) {
      if (auto it = v.AccountEmail.find(k.AccountID); it != v.AccountEmail.end()) kv.OwnerEmail = it->second;
    }
    d.HasInvalidKeys = d.HasInvalidKeys || coordsvc::IsAuthKeyTerminal(now, k);
    d.Keys.push_back(std::move(kv));
  }
  return d;
}

void getAccount(server& s, httpd::Request& r, httpd::Response& w) {
  auto d = buildAccountMgmtData(s, r);
  if (!d) return failInternalErr(w, "account page", d.error());
  // Taken only after the page data is built: a failed build leaves the key in the handoff for the
  // next load instead of losing it.
  if (auto key = s.handoffs.Take(sessionOf(r)->SessionKey)) {
    d->NewKey = std::move(key->Value);
    d->NewKeyNote = std::move(key->Note);
  } else {
    d->NewKeyGone = r.Query("newkey") == "1";
  }
  render(r, w, 200, s.tmplV2, "account", *d);
}

void answerAccount(server& s, httpd::Request& r, httpd::Response& w, int status, std::string_view failText,
                   const std::function<void(accountMgmtData&)>& fill) {
  auto d = buildAccountMgmtData(s, r);
  if (!d) {
    base::Logf("webui: account page: {}", d.error().Text());
    return failInternal(w, failText);
  }
  // Callers with nothing to add pass {}; calling an empty std::function would throw.
  if (fill) fill(*d);
  render(r, w, status, s.tmplV2, "account", *d);
}

void refuseAccount(server& s, httpd::Request& r, httpd::Response& w, int status, std::string_view message,
                   std::string accountMgmtData::*card) {
  // Checked first, since a script needs only the message and the page's queries would be wasted.
  if (scriptRequest(r)) return failWith(w, message, status);
  auto d = buildAccountMgmtData(s, r);
  if (!d) {
    base::Logf("webui: account page: {}", d.error().Text());
    // If the page cannot be built, the refusal still goes out with its own message and status, not
    // as a 500 about the page.
    return failWith(w, message, status);
  }
  (*d).*card = std::string(message);
  render(r, w, status, s.tmplV2, "account", *d);
}

void refuseAccount(server& s, httpd::Request& r, httpd::Response& w, const base::Error& err,
                   std::string accountMgmtData::*card) {
  const auto [message, status] = svcHTTPMessage(err);
  refuseAccount(s, r, w, status, message, card);
}

void getAccountRedirect(server&, httpd::Request& r, httpd::Response& w) { httpd::Redirect(r, w, "/ui/account", 302); }

}  // namespace webui
