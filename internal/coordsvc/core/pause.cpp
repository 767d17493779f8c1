// The fleet-wide upgrade pause stored in the "upgrade_pause" setting, and
// the lax agent-version comparison.
#include "internal/coordsvc/core/pause.h"

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/semver/semver.h"
#include "internal/store/settings.h"

namespace coordsvc {

// On is left out because it follows from "state", and GetUpgradePause sets it again after
// decoding. The order of the calls is the order of the keys in the stored text, which the tests
// compare as a whole.
void writeJSON(base::json::Writer& j, const PauseState& p) {
  j.Object([&] {
    j.Key("state").String(p.State);
    j.KeyOmitEmpty("source", p.Source);
    j.KeyOmitEmpty("kind", p.Kind);
    j.KeyOmitEmpty("device_id", p.DeviceID);
    j.KeyOmitEmpty("device_vip", p.DeviceVIP);
    j.KeyOmitEmpty("reason", p.Reason);
    j.KeyOmitEmpty("cancelled_count", p.CancelledCount);
    j.KeyOmitEmpty("at", p.At);
  });
}

// Stops at the first key that fails to decode, such as a "cancelled_count" given as a string. A
// missing key is no error and leaves its field at the default, so the check of State is left to
// the caller. The key names must match those in writeJSON.
base::Result<void> readJSON(const base::json::Obj& o, PauseState* p) {
  TRY(base::json::GetString(o, "state", &p->State));
  TRY(base::json::GetString(o, "source", &p->Source));
  TRY(base::json::GetString(o, "kind", &p->Kind));
  TRY(base::json::GetString(o, "device_id", &p->DeviceID));
  TRY(base::json::GetString(o, "device_vip", &p->DeviceVIP));
  TRY(base::json::GetString(o, "reason", &p->Reason));
  TRY(base::json::GetInt64(o, "cancelled_count", &p->CancelledCount));
  return base::json::GetString(o, "at", &p->At);
}

std::string pauseJSON(const PauseState& p) {
  base::json::Writer j;
  writeJSON(j, p);
  return j.Take();
}

base::Result<PauseState> GetUpgradePause(const base::Context& ctx, SettingReader& r) {
  auto raw = r.GetSetting(ctx, store::UpgradePauseKey);
  if (!raw) return base::Fail(base::Wrap(raw.error(), "read upgrade pause"));
  // An absent setting is answered before decoding, with On left at its default of false.
  if (!*raw) return PauseState{.State = "off"};
  PauseState p;
  if (auto d = base::json::Decode(**raw, &p); !d) return base::Fail(base::Wrap(d.error(), "decode upgrade pause"));
  // Catches what decodes without error but names no state: "null" or an object without "state"
  // leaves State empty.
  if (p.State != "on" && p.State != "off") return base::Fail(std::string("upgrade pause: missing/invalid state field"));
  p.On = p.State == "on";
  return p;
}

std::string BuildPauseValue(std::string_view source, std::string_view kind, std::string_view deviceID,
                            std::string_view deviceVIP, std::int64_t cancelledCount, std::string_view reason,
                            base::Time at) {
  return pauseJSON(PauseState{.On = true,
                              .State = "on",
                              .Source = std::string(source),
                              .Kind = std::string(kind),
                              .DeviceID = std::string(deviceID),
                              .DeviceVIP = std::string(deviceVIP),
                              .Reason = std::string(reason),
                              .CancelledCount = cancelledCount,
                              .At = at.FormatRFC3339Nano()});
}

// Replaces the whole value, so the source, device and reason of an earlier pause do not survive.
// The time t goes both into the JSON and to the setting write.
base::Result<void> SetUpgradePauseOff(const base::Context& ctx, SettingWriter& w, base::Time t) {
  return w.SetSetting(ctx, store::UpgradePauseKey, pauseJSON(PauseState{.State = "off", .At = t.FormatRFC3339Nano()}),
                      t);
}

std::string StopReason(base::Time t) {
  // "2006-01-02T15:04:05Z" → "2006-01-02 15:04:05"
  std::string at = t.FormatRFC3339();
  // Index 10 is the "T" between date and time, and the last character is the "Z". Both edits rely
  // on FormatRFC3339 giving a four-digit year and UTC.
  at[10] = ' ';
  at.pop_back();
  return "已停止(管理员停止升级,于 " + at + " UTC)";
}

std::pair<std::vector<std::uint64_t>, bool> parseSemverTriple(std::string_view text) {
  auto segs = semver::ParseLax(base::TrimSpace(text));
  if (segs.size() < 3) return {{}, false};
  std::vector<std::uint64_t> out;
  out.reserve(segs.size());
  for (std::size_t i = 0; i < segs.size(); ++i) {
    // Only the first three segments must start with a digit. Later ones are kept with whatever
    // value they have, so "v1.2.3rc.4" gives 1, 2, 3, 4, while "v1.x.0" is refused.
    if (i < 3 && !segs[i].HasDigits) return {{}, false};
    out.push_back(segs[i].Value);
  }
  return {std::move(out), true};
}

bool VersionAtLeast(std::string_view version, std::string_view minimum) {
  auto [v, vok] = parseSemverTriple(version);
  auto [m, mok] = parseSemverTriple(minimum);
  // An unreadable minimum also gives false, so an empty minimum does not let every version
  // through.
  if (!vok || !mok) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (v[i] != m[i]) return v[i] > m[i];
  }
  return true;
}

}  // namespace coordsvc
