// The account page's data: the signed-in account's own block, the users
// table with each row's capability checkboxes, the member capability
// pool's editor and the auth keys; the pure rules its writes share: who
// may grant and revoke what on a row, the key status, the validity and tag
// rules of a new key, and the console theme values; and the page's
// handlers, free functions of the console server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/core/accounts_types.h"
#include "internal/httpd/httpd.h"
#include "internal/protocol/accounts.h"
#include "internal/rbac/rbac.h"
#include "internal/webui/frame/frame.h"
#include "internal/webui/html/html.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui {

// One capability checkbox of a user row.
struct capToggle {
  std::string Cap;
  std::string Label;
  bool Checked = false;  // the account holds it
  std::string Group;     // "self", "others" or "global"
  std::string Note;
  bool OutOfPool = false;  // a member row holds it although the pool no longer has it
  std::string GrantsSummary;
};

// One checkbox of the member capability pool's editor.
struct poolToggle {
  std::string Cap;
  std::string Label;
  std::string Group;
  std::string Note;
  bool InPool = false;
  bool Banned = false;  // may never enter the pool
  std::string BanReason;
  bool WarnR1 = false;  // group "others" or "global"
  std::string GrantsSummary;
};

// One account of the users table.
struct userRow {
  std::string ID;
  std::string Email;
  std::string CreatedText;
  std::int64_t DeviceCount = 0;
  std::int64_t GrantedCapCount = 0;
  bool MustChange = false;
  bool IsAdmin = false;  // the console owner's row
  std::string Role;      // "owner", "admin" or "member"
  std::vector<capToggle> CapToggles;
  bool CapsVisible = false;
  bool IsSelfRow = false;
};

// One auth key of the keys table.
struct authKeyView {
  std::string KeyID;
  std::string AccountID;
  bool Reusable = false;
  std::vector<std::string> Tags;
  std::string Status;  // "已吊销", "已过期", "已使用" or "有效"
  std::string ExpiresAt;
  std::string CreatedAt;
  std::string OwnerEmail;  // only when the viewer sees every account's keys
};

struct accountMgmtData : baseData {
  std::string AccountID;
  std::string CreatedText;
  std::int64_t DeviceCount = 0;
  std::string AccountOK, AccountErr;
  std::vector<userRow> Users;
  std::string UsersOK;
  std::string UsersErr;  // a refused member, role, capability or pool write
  std::string PoolErr;
  bool PoolEmpty = false;
  std::vector<std::string> CapGroupOrder;
  std::map<std::string, std::string> CapGroupLabels;
  std::vector<poolToggle> PoolToggles;
  bool ViewerIsOwner = false;
  std::vector<rbac::Preset> MemberPresets;
  std::vector<authKeyView> Keys;
  html::Secret NewKey;  // the plaintext of a key just created, shown this once
  std::string NewKeyNote;  // how its validity differs from the hours asked for
  bool NewKeyGone = false;  // the page a creation redirected to, loaded again: the key was shown
  std::vector<templates::accountOpt> Accounts;  // by e-mail; only for a viewer of every account's keys
  std::string SelfID;
  bool HasInvalidKeys = false;
  std::string KeysErr;  // a refused auth-key write
  std::string SystemThemeOK, SystemThemeErr;
};

// The caller's write domain on a target of this role holding these
// capabilities (the pool's read error inside pool).
coordsvc::CapsWriteDomain allowedForTarget(const rbac::Subject& who, std::string_view targetRole,
                                           const coordsvc::CapKeySet& granted, const coordsvc::PoolView& pool);
// A row's checkboxes and whether the viewer may edit its capabilities at
// all: only the owner or a holder of "account.caps@global"; a non-owner
// only on member rows; a member row nothing while the pool is unreadable.
std::pair<std::vector<capToggle>, bool> buildCapToggles(const rbac::Subject& who, std::string_view targetRole,
                                                        const coordsvc::CapKeySet& granted,
                                                        const coordsvc::PoolView& pool);
// The pool editor's checkboxes in catalog order.
std::vector<poolToggle> buildPoolToggles(const coordsvc::PoolView& pool);

// The key's status at now: revoked, then expired, then "有效" for a
// reusable or never used key, else "已使用".
std::string authKeyStatus(base::Time now, const protocol::AuthKey& key);

// The validity of a new key from the form's hour count: none for a text
// that is not a whole count of hours (formInt: no sign, point, exponent or
// blank); an empty field or zero means 24 hours; the result lies between
// 60 s and 365 days, however long the digit string.
std::optional<base::Duration> authKeyValidity(std::string_view expiresHours);
// What the page says of a key made for the form's hour count when the
// count was not taken as it stands: an empty field or 0 made 24 hours, a
// count beyond 365 days made 365 days; empty otherwise.
std::string authKeyValidityNote(std::string_view expiresHours);
inline constexpr std::string_view kAuthKeyHoursRefusal = "有效期(小时)必须是整数";
inline constexpr std::int64_t kAuthKeyMaxValiditySeconds = 31'536'000;
// Where a browser's key creation is redirected to: the account page,
// which shows the session's new key once (scrolled to it), and on a
// reload says that it was shown.
inline constexpr std::string_view kNewKeyPage = "/ui/account?newkey=1#new-key";

// The stored tags ("tag:" and the body) of the form's text, split at
// white space and commas; nullopt when an item's body (after an optional
// "tag:") is not lower-case letters, digits, "-" and "_".
std::optional<std::vector<std::string>> authKeyTags(std::string_view text);
inline constexpr std::string_view kAuthKeyTagRefusal =
    "tag 只能含小写字母、数字、连字符或下划线(直接填正文,如 laptop,无需 tag: 前缀)";

// Whether a new member's e-mail is an address one can sign in with: one
// "@" with a local part before it and a domain of dot-separated labels
// after it, no white space or control character, at most 254 bytes.
bool memberEmailOK(std::string_view email);
inline constexpr std::string_view kMemberEmailRefusal =
    "邮箱格式不正确:须是形如 name@example.com 的地址(一个 @、带域名、不含空格,最多 254 个字符)";

// The refusal of a wrong current password ("当前密码不正确"), recognised
// by identity.
extern const base::Error ErrWrongCurrentPassword;
// The refusal of a password check while the account or the address has
// too many wrong passwords ("尝试过于频繁,请稍后再试"), by identity.
extern const base::Error ErrPasswordChecksLimited;

// The console theme of the text, or the refusal naming it.
base::Result<std::string> validateSystemTheme(std::string_view theme);
// The theme after stored in the cycle auto → light → dark → oled → vscode
// → auto; a value outside it gives "light".
std::string nextSystemTheme(std::string_view stored);

// ---- the page and its writes

class server;

// The page's data (every write answers the whole page rebuilt), the page
// and the redirect of its two older paths.
base::Result<accountMgmtData> buildAccountMgmtData(server& s, httpd::Request& r);
void getAccount(server& s, httpd::Request& r, httpd::Response& w);
void getAccountRedirect(server& s, httpd::Request& r, httpd::Response& w);
// The answer of every write: the page rebuilt, fill applied to it, with
// the status; 500 failText (logged) when it cannot be built.
void answerAccount(server& s, httpd::Request& r, httpd::Response& w, int status, std::string_view failText,
                   const std::function<void(accountMgmtData&)>& fill);
// A refused write: a script's request gets the plain-text failure; a
// browser's form post gets the page again, under the same status, with
// the message in the card of the form (card names the card's error text).
void refuseAccount(server& s, httpd::Request& r, httpd::Response& w, int status, std::string_view message,
                   std::string accountMgmtData::*card);
void refuseAccount(server& s, httpd::Request& r, httpd::Response& w, const base::Error& err,
                   std::string accountMgmtData::*card);

// The own password and console theme (account_prefs.cpp).
void postChangePassword(server& s, httpd::Request& r, httpd::Response& w);
void postSystemTheme(server& s, httpd::Request& r, httpd::Response& w);
void postV2Theme(server& s, httpd::Request& r, httpd::Response& w);
// Members, roles, capabilities and the pool (account_members.cpp).
void postCreateUser(server& s, httpd::Request& r, httpd::Response& w);
void postDeleteUser(server& s, httpd::Request& r, httpd::Response& w);
void postResetPassword(server& s, httpd::Request& r, httpd::Response& w);
void postUserRole(server& s, httpd::Request& r, httpd::Response& w);
void postUserCaps(server& s, httpd::Request& r, httpd::Response& w);
void postUserCapsReset(server& s, httpd::Request& r, httpd::Response& w);
void postCapsPool(server& s, httpd::Request& r, httpd::Response& w);
// Auth keys (account_keys.cpp).
void postAuthKey(server& s, httpd::Request& r, httpd::Response& w);
void postRevokeAuthKey(server& s, httpd::Request& r, httpd::Response& w);
void postDeleteAuthKey(server& s, httpd::Request& r, httpd::Response& w);
void postClearInvalidAuthKeys(server& s, httpd::Request& r, httpd::Response& w);

}  // namespace webui
