// The settings facade: pass-through reads and writes of coordinator
// settings, a few account fields and the console's sign-outs, for the front
// ends. Every method takes
// the caller's Subject, ignores it, checks no writability, writes no audit
// line and runs no follow-up; the store's results come back unchanged (its
// sentinels compare by identity).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/core/deps.h"
#include "internal/rbac/rbac.h"

namespace coordsvc {

class Services;
class Settings;

// The facade bound to one caller; a SettingReader and SettingWriter.
class BoundSettings final : public SettingReader, public SettingWriter {
 public:
  BoundSettings(Settings& st, rbac::Subject sub) : st_(&st), sub_(std::move(sub)) {}
  base::Result<std::optional<std::string>> GetSetting(const base::Context& ctx, std::string_view key) override;
  base::Result<void> SetSetting(const base::Context& ctx, std::string_view key, std::string_view value,
                                base::Time at) override;

 private:
  Settings* st_;
  rbac::Subject sub_;
};

class Settings {
 public:
  explicit Settings(Services& s) : s_(s) {}
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  base::Result<std::optional<std::string>> GetSetting(const base::Context& ctx, const rbac::Subject& who,
                                                      std::string_view key);
  base::Result<void> SetSetting(const base::Context& ctx, const rbac::Subject& who, std::string_view key,
                                std::string_view value, base::Time at);
  base::Result<void> DeleteSetting(const base::Context& ctx, const rbac::Subject& who, std::string_view key);
  base::Result<void> UpdateAccountPassword(const base::Context& ctx, const rbac::Subject& who,
                                           std::string_view accountID, std::string_view passwordHash);
  // The store's ChangeAccountPassword: an own change over the checked hash.
  base::Result<std::int64_t> ChangeOwnPassword(const base::Context& ctx, const rbac::Subject& who,
                                               std::string_view accountID, std::string_view checkedHash,
                                               std::string_view passwordHash);
  base::Result<void> SetAccountSystemTheme(const base::Context& ctx, const rbac::Subject& who,
                                           std::string_view accountID, std::string_view theme, base::Time at);
  base::Result<void> SetMustChangePassword(const base::Context& ctx, const rbac::Subject& who,
                                           std::string_view accountID, bool must);
  // The console session signed out until expiresAt, its token's expiry, so
  // that it opens the console no more; sign-outs expired by the services'
  // clock are forgotten.
  base::Result<void> RecordConsoleSignOut(const base::Context& ctx, const rbac::Subject& who,
                                          std::string_view sessionID, base::Time expiresAt);
  // The new version; the store's version-conflict error for a stale
  // expected version.
  base::Result<std::int64_t> SetAccountExemptDefaults(const base::Context& ctx, const rbac::Subject& who,
                                                      std::string_view accountID,
                                                      const std::vector<std::string>& entries,
                                                      std::int64_t expectedVersion);

  BoundSettings Bound(const rbac::Subject& who) { return BoundSettings(*this, who); }

 private:
  friend class BoundSettings;
  Services& s_;
};

// The store's settings as a SettingReader and SettingWriter.
class StoreSettings final : public SettingReader, public SettingWriter {
 public:
  explicit StoreSettings(std::shared_ptr<store::sqliteStore> st) : st_(std::move(st)) {}
  base::Result<std::optional<std::string>> GetSetting(const base::Context& ctx, std::string_view key) override;
  base::Result<void> SetSetting(const base::Context& ctx, std::string_view key, std::string_view value,
                                base::Time at) override;

 private:
  std::shared_ptr<store::sqliteStore> st_;
};

// The setting that makes registration demand a machine-key proof.
inline constexpr std::string_view RequireDeviceProofKey = "require_device_proof";

// Absent: false. Read failure: "read require_device_proof: <cause>". A value
// that is no boolean: false and "decode require_device_proof: <cause>".
base::Result<bool> GetRequireDeviceProof(const base::Context& ctx, SettingReader& r);
base::Result<void> SetRequireDeviceProof(const base::Context& ctx, SettingWriter& w, bool on, base::Time at);

// A function that reads key afresh on every call (no deadline) and answers
// its duration (Go syntax: "90s", "1h30m", "1.5h") when it is present and
// above zero, and def on any read failure, absent key, bad text, zero or
// negative value.
std::function<base::Duration()> DurationSetting(SettingRead read, std::string key, base::Duration def);

// The two duration settings that start-up wires into Deps.
inline constexpr std::string_view VIPRetentionKey = "vip_retention";
inline constexpr base::Duration VIPRetentionDefault = std::chrono::hours(720);
inline constexpr std::string_view OnlineThresholdKey = "online_threshold";
inline constexpr base::Duration OnlineThresholdDefault = std::chrono::seconds(120);

}  // namespace coordsvc
