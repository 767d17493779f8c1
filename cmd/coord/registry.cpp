// The terminal gateway host registry at start-up: built over the store and
// the secrets as loaded, loaded once, and handed to the service layer and
// the console through their one-operation view.
#include <memory>

#include "cmd/coord/hooks.h"
#include "internal/coordsvc/terminal_registry.h"
#include "internal/relayentries/relayentries.h"
#include "internal/store/store.h"
#include "internal/webterm/registry.h"

namespace coordcmd {
namespace {

using namespace std::chrono_literals;

// The store as the registry's host store, and as the relay settings so that
// the registry reads the relay entries and switch through it.
class registryStore final : public webterm::HostStore, public relayentries::SettingsStore {
 public:
  explicit registryStore(std::shared_ptr<store::sqliteStore> s) : s_(std::move(s)) {}
  base::Result<std::vector<store::TermgwHost>> ListTermgwHosts(const base::Context& ctx) override {
    return s_->ListTermgwHosts(ctx);
  }
  base::Result<std::string> TermgwHostsFingerprint(const base::Context& ctx) override {
    return s_->TermgwHostsFingerprint(ctx);
  }
  base::Result<std::optional<std::string>> GetSetting(const base::Context& ctx, std::string_view key) override {
    return s_->GetSetting(ctx, key);
  }
  base::Result<void> SetSetting(const base::Context& ctx, std::string_view key, std::string_view value,
                                base::Time at) override {
    return s_->SetSetting(ctx, key, value, at);
  }

 private:
  std::shared_ptr<store::sqliteStore> s_;
};

class registryView final : public coordsvc::TerminalRegistry {
 public:
  explicit registryView(std::shared_ptr<webterm::Registry> r) : r_(std::move(r)) {}
  std::shared_ptr<const webterm::HostSet> Snapshot(const base::Context& ctx) override { return r_->Snapshot(ctx); }

 private:
  std::shared_ptr<webterm::Registry> r_;
};

// True only on a read-only box whose store says, without error, that the
// host table does not exist.
bool termgwHostsTableMissingOnStandby(const base::Context& ctx, store::sqliteStore& st, bool writable) {
  if (writable) return false;
  auto exists = st.TermgwHostsTableExists(ctx);
  return exists && !*exists;
}

}  // namespace

registryLoad loadTerminalRegistry(const startupObjects& o) {
  registryLoad out;
  out.Registry = webterm::Registry::NewRegistry(std::make_shared<registryStore>(o.Store), o.Secrets, 10s);
  if (auto loaded = out.Registry->Load(o.ServerCtx); !loaded) {
    out.LoadErr = loaded.error();
    out.TableMissingOnStandby = termgwHostsTableMissingOnStandby(o.ServerCtx, *o.Store, o.Writable);
  }
  return out;
}

std::shared_ptr<coordsvc::TerminalRegistry> terminalRegistryView(std::shared_ptr<webterm::Registry> r) {
  if (!r) return nullptr;
  return std::make_shared<registryView>(std::move(r));
}

void startRegistryRefresh(const startupObjects& o) {
  if (!o.Registry) return;
  o.Tasks->Go([ctx = o.ServerCtx, reg = o.Registry] { reg->Run(ctx); });
}

}  // namespace coordcmd
