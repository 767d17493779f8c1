// The device-terminal switch, its pilot lists and the idle-reclaim time,
// kept in the coordinator settings.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_switch.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// Keeps the terminal switch, its pilot lists and the idle-reclaim time as text settings, and
// checks them both when written and when read. Readers fall back to a default only for a setting
// that is absent; a malformed one is an error. Each change has two layers: the private method
// checks the capability, validates and writes, and the public one around it refuses on a standby,
// audits the outcome and starts the follow-up effects.
constexpr std::size_t kPilotEntryMaxBytes = 128;
// Counted after blanks and repeats are dropped, so 600 entries with 100 repeats among them still
// pass.
constexpr std::size_t kPilotMaxEntries = 500;
constexpr std::string_view kSettingsCap = "server.settings@global";

bool validMode(std::string_view m) { return m == "off" || m == "pilot" || m == "on"; }

base::Error badMode() { return NewError("devterm_bad_mode", "开关值或试点名单不合法"); }

bool cleanPilotEntry(std::string_view e) {
  // The limit is in bytes, not characters: 42 Chinese characters of three bytes each take 126 and
  // pass, 43 do not.
  if (e.size() > kPilotEntryMaxBytes) return false;
  for (std::size_t i = 0; i < e.size();) {
    std::size_t w = 1;
    // An invalid byte reads as U+FFFD, which counts as printable (as in Go).
    const char32_t r = base::DecodeRune(e, i, w);
    // TrimSpace clears just the ends, so a space inside an entry, as in "a b", is refused here.
    if (base::IsSpace(r) || !base::IsPrint(r)) return false;
    i += w;
  }
  return true;
}

base::Result<std::vector<std::string>> pilotList(const nlohmann::json& v, std::string_view field) {
  std::vector<std::string> out;
  // A null list reads as an empty one, the same as a missing key.
  if (v.is_null()) return out;
  if (!v.is_array()) return base::Fail(fmt::format("field {} is not a list of texts", field));
  for (const auto& e : v) {
    // One element of another type refuses the whole list; entries are not skipped one by one.
    if (!e.is_string()) return base::Fail(fmt::format("field {} is not a list of texts", field));
    out.push_back(e.get<std::string>());
  }
  return out;
}

base::Result<DevTermPilot> decodePilot(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value to test instead of a throw.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::Fail(std::string("invalid JSON"));
  DevTermPilot p;
  if (doc.is_null()) return p;
  if (!doc.is_object()) return base::Fail(std::string("not a JSON object"));
  // A missing key leaves its list empty, and keys other than the two looked up are ignored.
  if (auto it = doc.find("accounts"); it != doc.end()) {
    TRY_ASSIGN(a, pilotList(*it, "accounts"));
    p.Accounts = std::move(a);
  }
  if (auto it = doc.find("devices"); it != doc.end()) {
    TRY_ASSIGN(d, pilotList(*it, "devices"));
    p.Devices = std::move(d);
  }
  return p;
}

std::string encodePilot(const DevTermPilot& p) {
  base::json::Writer j;
  j.Object([&] {
    // Both keys must match those decodePilot looks up; a renamed key would read back as an empty
    // list without an error.
    j.Key("accounts").Value(p.Accounts);
    j.Key("devices").Value(p.Devices);
  });
  return j.Take();
}

bool mayChangeSwitch(const rbac::Subject& who) { return rbac::HasCap(who, kSettingsCap); }

}  // namespace

base::Result<DevTermSwitch> GetDevTermMode(const base::Context& ctx, SettingReader& r) {
  DevTermSwitch sw;
  auto mode = r.GetSetting(ctx, DevTermModeKey);
  if (!mode) return base::Fail(base::Wrap(mode.error(), fmt::format("read {}", DevTermModeKey)));
  // Two layers: the result tells whether the read worked, the value inside whether the setting
  // exists. When it does not, sw keeps its default mode.
  if (*mode) {
    // A malformed mode is reported and not taken as "off", so callers can tell a broken setting
    // from a switch that was turned off.
    if (!validMode(**mode)) {
      return base::Fail(fmt::format("decode {}: {} is not off/pilot/on", DevTermModeKey, base::Quote(**mode)));
    }
    sw.Mode = **mode;
  }
  auto pilot = r.GetSetting(ctx, DevTermPilotKey);
  if (!pilot) return base::Fail(base::Wrap(pilot.error(), fmt::format("read {}", DevTermPilotKey)));
  if (*pilot) {
    auto p = decodePilot(**pilot);
    if (!p) return base::Fail(base::Wrap(p.error(), fmt::format("decode {}", DevTermPilotKey)));
    sw.Pilot = std::move(*p);
  }
  return sw;
}

base::Result<std::int64_t> GetDevTermIdleReclaimSec(const base::Context& ctx, SettingReader& r) {
  auto v = r.GetSetting(ctx, DevTermIdleReclaimKey);
  if (!v) return base::Fail(base::Wrap(v.error(), fmt::format("read {}", DevTermIdleReclaimKey)));
  if (!*v) return DevTermIdleReclaimDefault;
  std::string_view text = **v;
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);  // from_chars takes "-" only
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // All the text must be one number in range: "600s" stops before the end, a lone "+" leaves no
  // digits, and a number too large for 64 bits sets ec.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < DevTermIdleReclaimMin ||
      n > DevTermIdleReclaimMax) {
    return base::Fail(fmt::format("decode {}: {} is not an integer in [{}, {}]", DevTermIdleReclaimKey,
                                  base::Quote(text), DevTermIdleReclaimMin, DevTermIdleReclaimMax));
  }
  return n;
}

base::Result<std::vector<std::string>> normalizeDevTermPilotList(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  for (const auto& raw : entries) {
    const std::string_view e = base::TrimSpace(raw);
    // Compares after trimming, so " a" and "a" are one entry. Blank entries are dropped and do not
    // count as errors.
    if (e.empty() || std::find(kept.begin(), kept.end(), e) != kept.end()) continue;
    if (!cleanPilotEntry(e)) return base::Fail(badMode());
    kept.emplace_back(e);
  }
  if (kept.size() > kPilotMaxEntries) return base::Fail(badMode());
  // Sorting makes the stored text the same for the same entries, whatever order they came in.
  std::sort(kept.begin(), kept.end());
  return kept;
}

base::Result<void> DevTerm::setMode(const base::Context& ctx, const rbac::Subject& who, const DevTermMode& mode,
                                    const DevTermPilot& pilot) {
  // Checked before the values, so a caller without the capability gets "forbidden" whether or not
  // the mode and lists are valid.
  if (!mayChangeSwitch(who)) return base::Fail(NewError("forbidden", "需要 server.settings@global"));
  if (!validMode(mode)) return base::Fail(badMode());
  DevTermPilot clean;
  // Both lists are checked before the first write, so a bad device entry cannot leave new accounts
  // saved.
  TRY_ASSIGN(accounts, normalizeDevTermPilotList(pilot.Accounts));
  clean.Accounts = std::move(accounts);
  TRY_ASSIGN(devices, normalizeDevTermPilotList(pilot.Devices));
  clean.Devices = std::move(devices);
  const std::string text = encodePilot(clean);
  const base::Time now = s_.now();
  // Two writes, as the switch has always been kept: a failed second one
  // leaves the new lists under the old mode.
  if (auto w = s_.store().SetSetting(ctx, DevTermPilotKey, text, now); !w) {
    return base::Fail(internalErr("save pilot failed", w.error()));
  }
  if (auto w = s_.store().SetSetting(ctx, DevTermModeKey, mode, now); !w) {
    return base::Fail(internalErr("save mode failed", w.error()));
  }
  return {};
}

base::Result<void> DevTerm::SetMode(const base::Context& ctx, const rbac::Subject& who, const DevTermMode& mode,
                                    const DevTermPilot& pilot) {
  TRY(s_.requireWritable());
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  auto write = setMode(ctx, who, mode, pilot);
  // Gets the result of the write, so refused and failed attempts are audited as well as successful
  // ones.
  AuditAdminAction(actor, "devterm.mode", mode, write);
  // The result is passed on even when it is an error, because setMode may have saved the lists
  // before it failed.
  return s_.devTermEffectsAfterWrite(ctx, "devterm.mode", write, EffectsOf(OpDevTermMode),
                                     DevTermTargets{.AllPlans = true});
}

base::Result<void> DevTerm::setIdleReclaim(const base::Context& ctx, const rbac::Subject& who,
                                           std::int64_t seconds) {
  if (!mayChangeSwitch(who)) return base::Fail(NewError("forbidden", "需要 server.settings@global"));
  // Both limits are allowed values, and they are the same ones the reader checks, so a value saved
  // here can be read back.
  if (seconds < DevTermIdleReclaimMin || seconds > DevTermIdleReclaimMax) {
    return base::Fail(NewError(
        "bad_request", fmt::format("空闲回收必须在 {} 到 {} 秒之间", DevTermIdleReclaimMin, DevTermIdleReclaimMax)));
  }
  if (auto w = s_.store().SetSetting(ctx, DevTermIdleReclaimKey, std::to_string(seconds), s_.now()); !w) {
    return base::Fail(internalErr("save idle reclaim failed", w.error()));
  }
  return {};
}

base::Result<void> DevTerm::SetIdleReclaim(const base::Context& ctx, const rbac::Subject& who,
                                           std::int64_t seconds) {
  TRY(s_.requireWritable());
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  auto write = setIdleReclaim(ctx, who, seconds);
  // Comes before the early return, so a refused value is audited too, with the seconds that were
  // asked for.
  AuditAdminAction(actor, "devterm.idle_reclaim", std::to_string(seconds), write);
  // There is a single write here, so a failure has changed no setting that follow-up effects would
  // need to act on.
  if (!write) return write;
  return s_.devTermEffectsAfterWrite(ctx, "devterm.idle_reclaim", write, EffectsOf(OpDevTermIdleReclaim),
                                     DevTermTargets{});
}

}  // namespace coordsvc
