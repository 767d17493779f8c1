// The store as the registry's host store, and as the relay settings so that
// a registry built over it reads the relay entries and switch through it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/relayentries/relayentries.h"
#include "internal/webterm/registry.h"

namespace store {
class sqliteStore;
}

namespace webterm {

class StoreHosts final : public HostStore, public relayentries::SettingsStore {
 public:
  explicit StoreHosts(std::shared_ptr<store::sqliteStore> s);
  base::Result<std::vector<store::TermgwHost>> ListTermgwHosts(const base::Context& ctx) override;
  base::Result<std::string> TermgwHostsFingerprint(const base::Context& ctx) override;
  base::Result<std::optional<std::string>> GetSetting(const base::Context& ctx, std::string_view key) override;
  base::Result<void> SetSetting(const base::Context& ctx, std::string_view key, std::string_view value,
                                base::Time at) override;

 private:
  std::shared_ptr<store::sqliteStore> s_;
};

}  // namespace webterm
