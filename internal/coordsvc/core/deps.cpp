// Adapters from the process's own objects (the topology notifier, the VIP
// allocator) to the service layer's dependency interfaces.
#include "internal/coordsvc/core/deps.h"

#include "internal/iputil/allocator.h"
#include "internal/topology/notifier.h"

namespace coordsvc {
namespace {

// Shares ownership of the notifier, so it stays alive as long as this adapter does.
class notifierBumper final : public TopologyBumper {
 public:
  explicit notifierBumper(std::shared_ptr<topology::Notifier> n) : n_(std::move(n)) {}
  void Bump(std::string_view key) override { n_->Bump(key); }

 private:
  std::shared_ptr<topology::Notifier> n_;
};

// Hands the allocator's results back unchanged, errors included. It keeps no addresses itself, so
// adapters made over one allocator share its pool.
class allocatorVIPs final : public VIPAllocator {
 public:
  explicit allocatorVIPs(std::shared_ptr<iputil::Allocator> a) : a_(std::move(a)) {}
  base::Result<std::string> Allocate() override { return a_->Allocate(); }
  base::Result<void> Release(std::string_view ip) override { return a_->Release(ip); }
  base::Result<void> Reserve(std::string_view ip) override { return a_->Reserve(ip); }

 private:
  std::shared_ptr<iputil::Allocator> a_;
};

}  // namespace

// The notifier must not be null, because Bump uses it without a test. For no wake-ups, leave
// Deps::Topology empty.
std::shared_ptr<TopologyBumper> NotifierBumper(std::shared_ptr<topology::Notifier> n) {
  return std::make_shared<notifierBumper>(std::move(n));
}

// Likewise needs a non-null allocator, which each call uses directly.
std::shared_ptr<VIPAllocator> AllocatorVIPs(std::shared_ptr<iputil::Allocator> a) {
  return std::make_shared<allocatorVIPs>(std::move(a));
}

}  // namespace coordsvc
