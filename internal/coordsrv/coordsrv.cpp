// The coordinator URL list handed to agents: reading it from its setting
// with the start-up default, and checking and saving a new list.
#include "internal/coordsrv/coordsrv.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace coordsrv {

const base::Error ErrInvalidURL("coordsrv: invalid coord URL");
const base::Error ErrNoServers("coordsrv: 至少保留 1 个 coord 服务器");

base::Result<std::vector<std::string>> Get(const base::Context& ctx, SettingsStore& s,
                                           const std::vector<std::string>& defaults) {
  // A failed read returns here with the store's own error and does not fall back to the defaults.
  TRY_ASSIGN(stored, s.GetSetting(ctx, SettingKey));
  if (stored && !base::TrimSpace(*stored).empty()) {
    std::vector<std::string> list;
    if (auto r = base::json::Decode(*stored, &list); !r) {
      return base::Fail(base::Wrap(r.error(), "coordsrv: parse stored list"));
    }
    // Valid JSON with nothing in it, "[]" or "null", drops through to the defaults.
    if (!list.empty()) return list;
  }
  return defaults;
}

// All entries are checked before the single write at the end, so a refused list leaves the stored
// one as it was.
base::Result<void> Set(const base::Context& ctx, SettingsStore& s, const std::vector<std::string>& urls,
                       base::Time at) {
  std::vector<std::string> kept;
  for (const auto& entry : urls) {
    const std::string_view text = base::TrimSpace(entry);
    if (text.empty()) continue;
    auto u = base::ParseUrl(text);
    if (!u || (u->Scheme != "http" && u->Scheme != "https") || u->Host.empty()) {
      // The message quotes the entry as it was given, untrimmed; the cause lets callers recognise
      // the refusal with base::Is.
      return base::Fail(base::Error::WithCause(
          fmt::format("coordsrv: invalid coord URL {} (want http(s)://host[:port])", base::Quote(entry)),
          ErrInvalidURL));
    }
    // Compares trimmed text, not parsed URLs, so two spellings of one address both stay.
    if (std::find(kept.begin(), kept.end(), text) == kept.end()) kept.emplace_back(text);
  }
  // Reached with an empty input as well as with one of blank entries only.
  if (kept.empty()) return base::Fail(ErrNoServers);
  auto encoded = base::json::Encode(kept);
  if (!encoded) return base::Fail(base::Wrap(encoded.error(), "coordsrv: marshal"));
  return s.SetSetting(ctx, SettingKey, *encoded, at);
}

}  // namespace coordsrv
