// The terminal gateway host registry at start-up: built over the store and
// the secrets as loaded, loaded once, and handed to the service layer and
// the console through their one-operation view.
#include <memory>

#include "cmd/coord/startup.h"
#include "internal/coordsvc/fleet/terminal_registry.h"
#include "internal/store/store.h"
#include "internal/webterm/registry.h"
#include "internal/webterm/store_hosts.h"

namespace coordcmd {
namespace {

using namespace std::chrono_literals;

class registryView final : public coordsvc::TerminalRegistry {
 public:
  explicit registryView(std::shared_ptr<webterm::Registry> r) : r_(std::move(r)) {}
  std::shared_ptr<const webterm::HostSet> Snapshot(const base::Context& ctx) override { return r_->Snapshot(ctx); }
  void Invalidate() override { r_->Invalidate(); }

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
  out.Registry = webterm::Registry::NewRegistry(std::make_shared<webterm::StoreHosts>(o.Store), o.Secrets, 10s);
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
