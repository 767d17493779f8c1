// The settings facade: coordinator settings, a few account fields and the
// console's sign-outs.
#include "internal/coordsvc/core/settings.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/store/store.h"

namespace coordsvc {

// The result has two layers: an error when the read fails, and an empty optional inside a success
// when there is no value. Callers have to test them in that order.
base::Result<std::optional<std::string>> Settings::GetSetting(const base::Context& ctx, const rbac::Subject&,
                                                             std::string_view key) {
  return s_.store().GetSetting(ctx, key);
}

// The time of the write comes from the caller, not from the services' clock.
base::Result<void> Settings::SetSetting(const base::Context& ctx, const rbac::Subject&, std::string_view key,
                                        std::string_view value, base::Time at) {
  return s_.store().SetSetting(ctx, key, value, at);
}

base::Result<void> Settings::DeleteSetting(const base::Context& ctx, const rbac::Subject&, std::string_view key) {
  return s_.store().DeleteSetting(ctx, key);
}

base::Result<void> Settings::UpdateAccountPassword(const base::Context& ctx, const rbac::Subject&,
                                                   std::string_view accountID, std::string_view passwordHash) {
  return s_.store().UpdateAccountPassword(ctx, accountID, passwordHash);
}

// Both hashes are string views, so swapping them would still compile: the hash that was checked
// goes first, the new one second.
base::Result<std::int64_t> Settings::ChangeOwnPassword(const base::Context& ctx, const rbac::Subject&,
                                                      std::string_view accountID, std::string_view checkedHash,
                                                      std::string_view passwordHash) {
  return s_.store().ChangeAccountPassword(ctx, accountID, checkedHash, passwordHash);
}

base::Result<void> Settings::SetAccountSystemTheme(const base::Context& ctx, const rbac::Subject&,
                                                   std::string_view accountID, std::string_view theme, base::Time at) {
  return s_.store().SetAccountSystemTheme(ctx, accountID, theme, at);
}

base::Result<void> Settings::SetMustChangePassword(const base::Context& ctx, const rbac::Subject&,
                                                   std::string_view accountID, bool must) {
  return s_.store().SetMustChangePassword(ctx, accountID, must);
}

// Unlike the other writes here, this one reads the services' clock itself and hands it to the
// store as a fourth argument beside the session's expiry.
base::Result<void> Settings::RecordConsoleSignOut(const base::Context& ctx, const rbac::Subject&,
                                                  std::string_view sessionID, base::Time expiresAt) {
  return s_.store().RecordConsoleSignOut(ctx, sessionID, expiresAt, s_.now());
}

base::Result<std::int64_t> Settings::SetAccountExemptDefaults(const base::Context& ctx, const rbac::Subject&,
                                                              std::string_view accountID,
                                                              const std::vector<std::string>& entries,
                                                              std::int64_t expectedVersion) {
  return s_.store().SetAccountExemptDefaults(ctx, accountID, entries, expectedVersion);
}

// Goes to the store through the friend access to Settings and not through Settings::GetSetting, so
// logic added to that method would not reach bound callers. The Settings object is held by plain
// pointer and must outlive this one.
base::Result<std::optional<std::string>> BoundSettings::GetSetting(const base::Context& ctx, std::string_view key) {
  return st_->s_.store().GetSetting(ctx, key);
}

base::Result<void> BoundSettings::SetSetting(const base::Context& ctx, std::string_view key, std::string_view value,
                                             base::Time at) {
  return st_->s_.store().SetSetting(ctx, key, value, at);
}

// Needs no Services or Subject, only the store it shares ownership of, so it can serve wherever a
// SettingReader is wanted without the facade.
base::Result<std::optional<std::string>> StoreSettings::GetSetting(const base::Context& ctx, std::string_view key) {
  return st_->GetSetting(ctx, key);
}

base::Result<void> StoreSettings::SetSetting(const base::Context& ctx, std::string_view key, std::string_view value,
                                             base::Time at) {
  return st_->SetSetting(ctx, key, value, at);
}

// Unwraps in steps: v is the read's outcome, *v says whether the setting exists, and **v is its
// text. Each step is valid only after the check before it.
base::Result<bool> GetRequireDeviceProof(const base::Context& ctx, SettingReader& r) {
  auto v = r.GetSetting(ctx, RequireDeviceProofKey);
  // A failed read is returned as an error and not as false, so that it cannot pass for a setting
  // that is switched off.
  if (!v) return base::Fail(base::Wrap(v.error(), fmt::format("read {}", RequireDeviceProofKey)));
  if (!*v) return false;
  auto b = base::ParseBool(**v);
  if (!b) return base::Fail(base::Wrap(b.error(), fmt::format("decode {}", RequireDeviceProofKey)));
  return *b;
}

// Stores the words that GetRequireDeviceProof later hands to ParseBool; the two functions have to
// agree on this text form.
base::Result<void> SetRequireDeviceProof(const base::Context& ctx, SettingWriter& w, bool on, base::Time at) {
  return w.SetSetting(ctx, RequireDeviceProofKey, on ? "true" : "false", at);
}

// The returned function owns the reader and the key by move, so it can be kept after this call
// ends. Whatever the reader itself refers to must still live as long.
std::function<base::Duration()> DurationSetting(SettingRead read, std::string key, base::Duration def) {
  return [read = std::move(read), key = std::move(key), def]() -> base::Duration {
    if (!read) return def;
    auto v = read(base::Context::Background(), key);
    if (!v || !*v) return def;
    auto d = base::ParseDuration(**v);
    // With a default of 120s, a stored "90s" answers 90s, while "0s" or "-5s" answers 120s. The
    // fallback is silent, so a bad value shows only through its effect.
    if (!d || *d <= base::Duration::zero()) return def;
    return *d;
  };
}

}  // namespace coordsvc
