// Enter URLs, relay entries and the entry log throttle.
#include "internal/webui/terminals/terminal_enter.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/termproto/termproto.h"
#include "internal/webui/frame/tables.h"

namespace webui {

namespace {

// In bytes; a label of 32 passes the length check and one of 33 fails.
constexpr std::size_t kEdgeLabelMax = 32;

}  // namespace

// An allow-list: keys outside it are dropped, and repeated values of a listed key are kept in
// order, so the session argument stays ahead of its presets.
base::Values carriedEnterKeys(const base::Values& q) {
  base::Values out;
  for (std::string_view k : kTerminalPassQueryKeys)
    for (const auto& v : q.All(k)) out.Add(std::string(k), v);
  return out;
}

// An invalid preset is silently left out here, whereas requestPresetsValid makes the caller refuse
// the whole request.
std::optional<std::string> resolveInjectedPreset(std::string_view preset) {
  if (preset.empty() || !termproto::ValidatePreset(preset)) return std::nullopt;
  return std::string(preset);
}

bool requestPresetsValid(const std::vector<std::string>& presets) {
  // True for an empty list, so a request without presets is accepted.
  return std::all_of(presets.begin(), presets.end(),
                     [](const std::string& p) { return termproto::ValidatePreset(p).has_value(); });
}

std::pair<std::string, bool> bakeEnterURLFromBase(base::Values q, std::string_view arg, std::string_view title,
                                                  std::string_view preset, std::string_view hostID,
                                                  std::string_view deviceSeg, bool httpsEdgeEntry,
                                                  bool ownSession) {
  // Set clears any earlier "arg" values before the preset is added, which keeps the session first
  // and the preset second.
  q.Set("arg", std::string(arg));
  if (auto p = resolveInjectedPreset(preset)) q.Add("arg", std::move(*p));
  if (!title.empty()) {
    std::string t(title);
    // Title "web" on host "h1" becomes "web @h1"; on "coord" it stays "web". With an empty title,
    // a titleFixed already in q is left alone.
    if (!hostID.empty() && hostID != "coord") t += " @" + std::string(hostID);
    q.Set("titleFixed", std::move(t));
  }
  // All three conditions are needed for the edge path; otherwise the URL uses the proxy. The
  // result is returned as well, so the caller knows which road was chosen.
  const bool viaEdge = httpsEdgeEntry && ownSession && !deviceSeg.empty();
  std::string url(viaEdge ? kTerminalEdgePath : kTerminalProxyPath);
  if (!deviceSeg.empty()) {
    // Appended as it stands, so the caller must pass it already escaped, for example "d-D".
    url += deviceSeg;
    url += '/';
  }
  return {url + "?" + encodeQuerySpaceAsPct(q), viaEdge};
}

std::string proxyFallbackURL(std::string_view deviceID, const base::Values& q) {
  // Without a device there is no proxy URL, and the caller gets an empty string.
  if (deviceID.empty()) return "";
  return fmt::format("{}d-{}/?{}", kTerminalProxyPath, base::PathEscape(deviceID),
                     encodeQuerySpaceAsPct(carriedEnterKeys(q)));
}

base::Result<void> validateEdgeLabel(std::string_view label) {
  // An empty label is valid and means none is set, so callers that need one must test for it
  // themselves, as deriveRelayEntryURL does.
  if (label.empty()) return {};
  if (label.size() > kEdgeLabelMax)
    return base::Fail(base::Error(fmt::format("前门标签 {} 超过 32 字节", base::Quote(label))));
  if (!edgeLabelOK(label))
    return base::Fail(base::Error(fmt::format(
        "前门标签 {} 形状非法:只允许小写字母、数字与中间的连字符,首尾必须是字母或数字,且不得含点", base::Quote(label))));
  return {};
}

base::Result<std::string> deriveRelayEntryURL(std::string_view targetLabel, std::string_view relayLabel,
                                              std::string_view suffix) {
  if (targetLabel.empty() || relayLabel.empty())
    return base::Fail(base::Error(
        fmt::format("推导转发入口:目标标签({})与中继标签({})都不得为空 —— 未设前门标签的宿主不上矩阵",
                    base::Quote(targetLabel), base::Quote(relayLabel))));
  if (suffix.empty())
    return base::Fail(base::Error("推导转发入口:域名后缀为空(应当来自 Deps.edgeSuffix(),它永不返回空)"));
  if (targetLabel == relayLabel)
    return base::Fail(base::Error(
        fmt::format("推导转发入口:目标与中继是同一台盒({})—— 对角线无意义", base::Quote(targetLabel))));
  // "coord" has a valid label shape, so validateEdgeLabel would let it through; it has to be
  // refused by name.
  if (targetLabel == "coord" || relayLabel == "coord")
    return base::Fail(base::Error("推导转发入口:coord 既不能当目标也不能当中继"));
  if (auto v = validateEdgeLabel(targetLabel); !v)
    return base::Fail(base::Error::WithCause("推导转发入口:目标标签不合法:" + v.error().Text(), v.error()));
  if (auto v = validateEdgeLabel(relayLabel); !v)
    return base::Fail(base::Error::WithCause("推导转发入口:中继标签不合法:" + v.error().Text(), v.error()));
  return fmt::format("https://{}.{}/relay/{}", relayLabel, suffix, targetLabel);
}

// With a 60 s window, calls at 0, 10, 20 and 60 s return {0, true}, {0, false}, {0, false} and {2,
// true}. Each host and entry pair is counted separately.
std::pair<std::int64_t, bool> entryLogThrottle::allow(std::string_view hostID, std::string_view entryID,
                                                      base::Time now, base::Duration window) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = pairs_.try_emplace({std::string(hostID), std::string(entryID)});
  seen& s = it->second;
  // A new pair has no earlier time to compare with, so it skips the window test and logs at once.
  if (!fresh && now.Sub(s.last) < window) {
    ++s.suppressed;
    return {0, false};
  }
  // Reads the count and resets it in one step, so each suppressed call is reported once.
  const std::int64_t suppressed = std::exchange(s.suppressed, 0);
  s.last = now;
  return {suppressed, true};
}

// The bool is true only when a relay entry was found. An unknown host gives an empty URL;
// otherwise a missing relay entry falls back to the host's public one.
std::pair<std::string, bool> resolveDeviceEntry(const webterm::HostSet& set, std::string_view hostID,
                                                std::string_view entryID, bool relaySwitch,
                                                entryLogThrottle& throttle, base::Time now) {
  auto host = set.Hosts.find(hostID);
  if (host == set.Hosts.end()) return {"", false};
  // With the switch off or no entry chosen, the direct entry is the expected answer, so nothing is
  // logged.
  if (!relaySwitch || entryID.empty()) return {host->second.PublicEntry, false};
  if (auto es = set.Entries.find(hostID); es != set.Entries.end()) {
    if (auto e = es->second.find(entryID); e != es->second.end()) return {e->second, true};
  }
  // Only the log line is throttled; the fallback below is returned every time.
  if (auto [suppressed, log] = throttle.allow(hostID, entryID, now, kEntryLogWindow); log) {
    base::Logf(
        "webui: relay entry {} not found for host {} in the resolved snapshot, falling back to direct (+{} more for "
        "this pair since the last line; further occurrences suppressed for {})",
        base::Quote(entryID), base::Quote(hostID), suppressed, base::FormatDuration(kEntryLogWindow));
  }
  return {host->second.PublicEntry, false};
}

}  // namespace webui
