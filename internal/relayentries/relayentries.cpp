// Relay entries: reading, decoding and saving the JSON list of relay
// front doors kept in the settings.
#include "internal/relayentries/relayentries.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace relayentries {

// The keys must match those readJSON asks for, or a list saved by Set could not be loaded again.
void writeJSON(base::json::Writer& j, const Entry& e) {
  j.Object([&] {
    j.Key("host_id").String(e.HostID);
    j.Key("entry_id").String(e.EntryID);
    j.Key("url").String(e.URL);
  });
}

// Stops at the first field that fails, which can leave the entry partly filled.
base::Result<void> readJSON(const base::json::Obj& o, Entry* e) {
  TRY(base::json::Get(o, "host_id", &e->HostID));
  TRY(base::json::Get(o, "entry_id", &e->EntryID));
  return base::json::Get(o, "url", &e->URL);
}

// Lower-cases the path as well, so URLs that differ only in the case of their path count as one
// door. Used for comparing; Set stores the URL in its given case.
std::string URLKey(std::string_view url) { return base::ToLowerUnicode(base::TrimSpace(url)); }

base::Result<std::vector<Entry>> Get(const base::Context& ctx, SettingsStore& s) {
  TRY_ASSIGN(stored, s.GetSetting(ctx, ListKey));
  return Decode(stored);
}

base::Result<std::vector<Entry>> Decode(const std::optional<std::string>& stored) {
  std::vector<Entry> list;
  if (!stored || base::TrimSpace(*stored).empty()) return list;
  if (auto r = base::json::Decode(*stored, &list); !r) {
    return base::Fail(base::Wrap(r.error(), "relayentries: parse stored list"));
  }
  return list;
}

base::Result<void> Set(const base::Context& ctx, SettingsStore& s, const std::vector<Entry>& entries, base::Time at) {
  std::vector<Entry> kept;
  for (const auto& given : entries) {
    Entry e{std::string(base::TrimSpace(given.HostID)), std::string(base::TrimSpace(given.EntryID)),
            std::string(base::TrimSpace(given.URL))};
    // Runs before the pair check, so even a repeated pair must be complete.
    if (e.HostID.empty() || e.EntryID.empty() || e.URL.empty()) {
      // Go's %+v of the entry as given.
      return base::Fail(fmt::format("relayentries: host_id, entry_id and url are all required (got {{HostID:{} EntryID:{} URL:{}}})",
                                    given.HostID, given.EntryID, given.URL));
    }
    bool samePair = false;
    const Entry* sameURL = nullptr;
    const std::string key = URLKey(e.URL);
    // A URL match does not end the scan, because a later match on the pair takes precedence. With
    // (h1,e1,A) and (h2,e1,B) kept, a given (h2,e1,A) is dropped as a repeat and not refused for
    // A.
    for (const auto& k : kept) {
      if (k.HostID == e.HostID && k.EntryID == e.EntryID) {
        samePair = true;
        break;
      }
      if (!sameURL && URLKey(k.URL) == key) sameURL = &k;
    }
    // The dropped entry's URL is not reserved, so a later pair may still use it.
    if (samePair) continue;  // the first entry of a pair wins
    if (sameURL) {
      return base::Fail(fmt::format(
          "relayentries: duplicate entry URL {} (host_id={} entry_id={}) — 同一个前门已被 host_id={} entry_id={} 的 {} 占用",
          base::Quote(e.URL), base::Quote(e.HostID), base::Quote(e.EntryID), base::Quote(sameURL->HostID),
          base::Quote(sameURL->EntryID), base::Quote(sameURL->URL)));
    }
    kept.push_back(std::move(e));
  }
  // Reached only once every entry has passed, so a refusal leaves the stored list as it was.
  auto encoded = base::json::Encode(kept);
  if (!encoded) return base::Fail(base::Wrap(encoded.error(), "relayentries: marshal"));
  return s.SetSetting(ctx, ListKey, *encoded, at);
}

base::Result<bool> Enabled(const base::Context& ctx, SettingsStore& s) {
  TRY_ASSIGN(stored, s.GetSetting(ctx, EnabledKey));
  // Compared without trimming, so " 1" counts as off.
  return stored && *stored == "1";
}

base::Result<void> SetEnabled(const base::Context& ctx, SettingsStore& s, bool on, base::Time at) {
  return s.SetSetting(ctx, EnabledKey, on ? "1" : "0", at);
}

}  // namespace relayentries
