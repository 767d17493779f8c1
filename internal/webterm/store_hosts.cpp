// The store adapted to the registry: its host listings and the relay
// settings it reads.
#include "internal/webterm/store_hosts.h"

#include <utility>

#include "internal/store/store.h"

namespace webterm {

StoreHosts::StoreHosts(std::shared_ptr<store::sqliteStore> s) : s_(std::move(s)) {}

base::Result<std::vector<store::TermgwHost>> StoreHosts::ListTermgwHosts(const base::Context& ctx) {
  return s_->ListTermgwHosts(ctx);
}

base::Result<std::string> StoreHosts::TermgwHostsFingerprint(const base::Context& ctx) {
  return s_->TermgwHostsFingerprint(ctx);
}

base::Result<std::optional<std::string>> StoreHosts::GetSetting(const base::Context& ctx, std::string_view key) {
  return s_->GetSetting(ctx, key);
}

base::Result<void> StoreHosts::SetSetting(const base::Context& ctx, std::string_view key, std::string_view value,
                                          base::Time at) {
  return s_->SetSetting(ctx, key, value, at);
}

}  // namespace webterm
