// The agent and admin API server: its route table and the gates around
// every handler.
#include "internal/coordapi/server.h"

#include <set>

#include "internal/coordapi/longpoll.h"
#include "internal/coordapi/respond.h"
#include "internal/coordsvc/core/selfdevice.h"
#include "internal/coordsvc/services.h"
#include "internal/crypto/attempts.h"
#include "internal/crypto/passwordpool.h"
#include "internal/iputil/allocator.h"
#include "internal/iputil/validate.h"
#include "internal/store/store.h"
#include "internal/topology/notifier.h"

namespace coordapi {

// The server comes back with Writable false and AdminEmail empty, so until start-up sets them it
// counts as a read-only standby and its admin gate stays closed.
std::unique_ptr<Server> NewServer(std::shared_ptr<store::sqliteStore> st, std::shared_ptr<token::Issuer> tokens,
                                  std::shared_ptr<topology::Notifier> topo, std::shared_ptr<iputil::Allocator> ips,
                                  std::shared_ptr<crypto::PasswordPool> passwords) {
  auto s = std::make_unique<Server>();
  s->Store = std::move(st);
  s->Tokens = std::move(tokens);
  s->Topology = std::move(topo);
  s->IPs = std::move(ips);
  s->Attempts = std::make_shared<crypto::AttemptLimiter>();
  // The pointer is tested before either branch runs, so the move happens only when a pool was
  // passed in.
  s->Passwords = passwords ? std::move(passwords)
                           : std::make_shared<crypto::PasswordPool>(crypto::PasswordPool::ProcessOptions());
  s->LongPolls = std::make_shared<longPolls>();
  return s;
}

// With Svc unset, each call builds a new service layer and does not keep it, so nothing held
// inside one carries over to the next call.
std::shared_ptr<coordsvc::Services> Server::svc() {
  if (Svc) return Svc;
  coordsvc::Deps d;
  d.Store = Store;
  d.OverlayCIDR = OverlayCIDR;
  d.IPv6Prefix = IPv6Prefix;
  // Captures the server, not the flag's value, so a later role change is seen; the services must
  // therefore not outlive this server.
  d.Writable = [this] { return Writable; };
  // The null checks leave an absent collaborator unset in Deps instead of wrapping a null pointer.
  if (Topology) d.Topology = coordsvc::NotifierBumper(Topology);
  if (TerminalKiller) d.Terminals = TerminalKiller;
  if (GatewayDirtier) d.Gateway = GatewayDirtier;
  if (IPs) d.VIP = coordsvc::AllocatorVIPs(IPs);
  d.RegisterObserver = std::make_shared<registerMetrics>();
  d.Passwords = Passwords;
  return coordsvc::New(std::move(d));
}

void Server::bumpDeviceLifecycle(std::string_view accountID) {
  if (!Topology) return;
  Topology->Bump(accountID);
  // Hubs list devices of other accounts, so waking the device's own account alone would leave
  // their peer lists stale.
  Topology->Bump(topology::MgmtHubWakeKey);
}

std::vector<std::string> Server::adminSelfDevices(httpd::Request& r, std::string_view clientAddr) {
  // Held in a local because a transient service layer has no other owner while its store and clock
  // are used below.
  auto services = svc();
  rbac::Subject who;
  who.AccountID = AccountIDFrom(r);
  auto devs = coordsvc::SelfDevices(r.ctx(), services->store(), who, clientAddr, services->now(), services->OnlineThreshold());
  std::vector<std::string> ids;
  ids.reserve(devs.size());
  for (auto& d : devs) ids.push_back(std::move(d.ID));
  return ids;
}

std::string clientIP(const httpd::Request& r) {
  // With a loopback peer and a header of "A, B", the result is B if it is an IP address; for other
  // peers the header is ignored.
  return iputil::ClientIP(r.RemoteAddr(), r.Header().Get("X-Forwarded-For"));
}

}  // namespace coordapi
