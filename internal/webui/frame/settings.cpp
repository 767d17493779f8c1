// The settings cache's refresh from the store.
#include "internal/webui/frame/settings.h"

#include <charconv>
#include <tuple>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace webui {

// The setting is unwrapped in two steps: a failed store read is returned as an error, a missing
// key is not. Text that does not parse, and parsed values of zero or below, also end in the
// fallback without an error, so a bad stored value cannot make refreshSettings give up a whole
// refresh.
std::pair<base::Duration, std::optional<base::Error>> readDuration(const base::Context& ctx, const settingGetter& get,
                                                                   std::string_view key, base::Duration fallback) {
  auto v = get(ctx, key);
  if (!v) return {fallback, v.error()};
  if (!*v) return {fallback, std::nullopt};
  auto d = base::ParseDuration(**v);
  return {d && *d > base::Duration::zero() ? *d : fallback, std::nullopt};
}

std::pair<bool, std::optional<base::Error>> readBool(const base::Context& ctx, const settingGetter& get,
                                                     std::string_view key, bool fallback) {
  auto v = get(ctx, key);
  if (!v) return {fallback, v.error()};
  if (!*v) return {fallback, std::nullopt};
  auto b = base::ParseBool(**v);
  return {b ? *b : fallback, std::nullopt};
}

std::pair<std::int64_t, std::optional<base::Error>> readInt(const base::Context& ctx, const settingGetter& get,
                                                            std::string_view key, std::int64_t fallback) {
  auto v = get(ctx, key);
  if (!v) return {fallback, v.error()};
  if (!*v) return {fallback, std::nullopt};
  // Unlike the boolean and duration readers, this one trims the text before parsing, so " 3 "
  // gives 3.
  std::string_view t = base::TrimSpace(**v);
  // std::from_chars takes a minus sign but no plus sign, so one leading plus is removed here and
  // "+4" gives 4.
  if (t.starts_with("+")) t.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // from_chars stops quietly at the first character it cannot use, so the end check is what
  // refuses "3x". Overflow sets ec, and zero is accepted.
  const bool ok = !t.empty() && ec == std::errc() && end == t.data() + t.size() && n >= 0;
  return {ok ? n : fallback, std::nullopt};
}

settingsCache::settingsCache(resolvedSettings fallback, settingGetter get, PushLimits push)
    : fallback_(std::move(fallback)), get_(std::move(get)), push_(std::move(push)) {
  // Whatever the caller passes, registration reads as closed until a refresh has installed a
  // snapshot.
  fallback_.openRegistration = false;
}

void settingsCache::refreshSettings(const base::Context& ctx) {
  // Held through the store reads, the exchange and the push, so refreshes run one after another
  // and limits are pushed in the order they were installed. The mutex is not recursive: push_ must
  // not call refreshSettings on the same cache.
  std::lock_guard lock(refreshMu_);
  resolvedSettings s;
  // The reads go on after a failure, so the log line can show the outcome of all six keys in their
  // fixed order.
  std::optional<base::Error> errs[6];
  std::tie(s.onlineThreshold, errs[0]) = readDuration(ctx, get_, "online_threshold", fallback_.onlineThreshold);
  std::tie(s.vipRetention, errs[1]) = readDuration(ctx, get_, "vip_retention", fallback_.vipRetention);
  std::tie(s.openRegistration, errs[2]) = readBool(ctx, get_, "open_registration", false);
  std::tie(s.releaseFleetConcurrency, errs[3]) =
      readInt(ctx, get_, "release_fleet_concurrency", fallback_.releaseFleetConcurrency);
  std::tie(s.releaseManualConcurrency, errs[4]) =
      readInt(ctx, get_, "release_manual_concurrency", fallback_.releaseManualConcurrency);
  std::tie(s.releaseDownloadWait, errs[5]) = readDuration(ctx, get_, "release_download_wait", fallback_.releaseDownloadWait);
  bool failed = false;
  for (const auto& e : errs) failed = failed || e.has_value();
  if (failed) {
    auto t = [&](int i) { return errs[i] ? errs[i]->Text() : std::string("<nil>"); };
    base::Logf("webui: settings refresh skipped on store read error, keeping previous values: {} / {} / {} / {} / {} / {}",
               t(0), t(1), t(2), t(3), t(4), t(5));
    return;
  }
  auto next = std::make_shared<const resolvedSettings>(s);
  // The exchange comes before the push, so a push_ that calls the getters already sees the new
  // values. A reader still holding the old snapshot keeps it alive through its shared_ptr.
  auto prev = snapshot_.exchange(next, std::memory_order_acq_rel);
  if (!push_) return;
  // With no previous snapshot the limits are pushed even if they equal the start-up values. Later
  // only these three fields count: a new online_threshold alone pushes nothing.
  if (prev && prev->releaseFleetConcurrency == s.releaseFleetConcurrency &&
      prev->releaseManualConcurrency == s.releaseManualConcurrency && prev->releaseDownloadWait == s.releaseDownloadWait)
    return;
  base::Logf("webui: release download limits changed -> fleet={} manual={} wait={} (来自 coord_settings DB 覆盖值,key 缺失处回落到启动 flag 默认)",
             s.releaseFleetConcurrency, s.releaseManualConcurrency, base::FormatDuration(s.releaseDownloadWait));
  push_(s.releaseFleetConcurrency, s.releaseManualConcurrency, s.releaseDownloadWait);
}

}  // namespace webui
