// The admin listener's force actions on devices (suspend, unsuspend, kick,
// hard delete) and the pair link policies between two devices. The routes
// sit behind the admin gate, which has already put the caller's account id,
// e-mail and subject into the request.
//
// A force action never touches the machine the administrator calls from;
// a policy edit answers a pair the caller may not govern as if the devices
// did not exist.
#include <string>
#include <string_view>
#include <vector>

#include "internal/coordapi/bodylimits.h"
#include "internal/coordapi/bodies/bodies.h"
#include "internal/coordapi/derp.h"
#include "internal/coordapi/peerfilter.h"
#include "internal/coordapi/respond.h"
#include "internal/coordapi/server.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/services.h"
#include "internal/rbac/rbac.h"
#include "internal/store/store.h"
#include "internal/topology/notifier.h"

namespace coordapi {

namespace {

// Turns admin requests into device service calls and pair policy rows in the store. The suspend,
// unsuspend, kick and delete handlers all end in forceDevice, which refuses the caller's own
// devices, loads the target, acts in the name of its owner and audits the outcome. The pair
// handlers check the input first, then the devices and the caller's right to govern the pair, and
// only then write. A successful pair write bumps the topology version of the pair's account.
// Requests refused before a write is tried leave no audit line.
constexpr std::string_view kPairAct = "pairpolicy.manage";

// The audit line of an admin action; " ok" when err is empty.
void logAdminAction(std::string_view actor, std::string_view action, std::string_view target,
                    const std::optional<base::Error>& err) {
  coordsvc::AuditAdminAction(actor, action, target, err);
}

// Fits a store or service result to the overload above: success becomes an empty optional, which
// is what produces the " ok" line.
void logAdminAction(std::string_view actor, std::string_view action, std::string_view target,
                    const base::Result<void>& res) {
  logAdminAction(actor, action, target, res ? std::optional<base::Error>{} : std::optional<base::Error>{res.error()});
}

// The match is exact, so "Blocked" and an empty policy both fail. Three of the words can end up in
// a row; "auto" makes putPairPolicy delete the row instead.
bool knownPolicy(std::string_view p) {
  return p == "auto" || p == "relay-only" || p == "direct-only" || p == "blocked";
}

// One element of the GET answer; the keys are the stored row's field names.
struct pairPolicyView {
  // A borrowed pointer into the rows that ListPairPolicies returned. Those rows must stay alive
  // and unmoved until the answer has been written.
  const store::PairLinkPolicy* Row;
};

void writeJSON(base::json::Writer& j, const pairPolicyView& v) {
  j.Object([&] {
    j.Key("DeviceA").String(v.Row->DeviceA);
    j.Key("DeviceB").String(v.Row->DeviceB);
    j.Key("Policy").String(v.Row->Policy);
    j.Key("RelayRegion").String(v.Row->RelayRegion);
    j.Key("UpdatedAt").Time(v.Row->UpdatedAt);
    j.Key("UpdatedByAdminEmail").String(v.Row->UpdatedByAdminEmail);
  });
}

enum class forceAction { Suspend, Unsuspend, Kick, Delete };

// The word goes into both the side-effect log line and the audit line, as in "suspend a2", and the
// tests search the log for it.
std::string_view actionWord(forceAction a) {
  switch (a) {
    case forceAction::Suspend:
      return "suspend";
    case forceAction::Unsuspend:
      return "unsuspend";
    case forceAction::Kick:
      return "kick";
    case forceAction::Delete:
      return "delete";
  }
  // Reached only by a value outside the enum; without it the function could run off its end
  // without returning.
  return "";
}

}  // namespace

// The common road of the four force actions.
static void forceDevice(Server& s, httpd::Request& r, httpd::Response& w, forceAction action) {
  const std::string actor = adminEmailFrom(r);
  const std::string id = r.PathValue("id");
  if (id.empty()) return writeError(w, 400, "bad_request", "missing device id");

  for (const auto& self : s.adminSelfDevices(r, clientIP(r))) {
    if (self == id) return writeError(w, 400, "self_op_forbidden", "cannot perform on self");
  }

  auto& ctx = r.ctx();
  // A revoked device is not found here, so one that was kicked earlier answers 404 and cannot be
  // hard-deleted by this road.
  auto dev = s.Store->GetDevice(ctx, id);
  if (!dev) return writeError(w, 404, "device_not_found", "device not found");

  // The service checks no rights; the admin gate has.
  rbac::Subject owner;
  // The subject carries the account of the device's owner, not the administrator's. The
  // administrator travels separately as actor, which is how the status row comes to name who
  // acted.
  owner.AccountID = dev->AccountID;
  auto services = s.svc();
  base::Result<void> res;
  switch (action) {
    case forceAction::Suspend:
      res = services->Devices.Suspend(ctx, owner, dev->ID, actor);
      break;
    case forceAction::Unsuspend:
      res = services->Devices.Unsuspend(ctx, owner, dev->ID, actor);
      break;
    case forceAction::Kick:
      res = services->Devices.Kick(ctx, owner, dev->ID, actor);
      break;
    case forceAction::Delete:
      res = services->Devices.Delete(ctx, owner, dev->ID, actor);
      break;
  }
  const std::string_view word = actionWord(action);
  // This must come before the audit and the status check. If a2 is suspended but its share
  // grantees cannot be read afterwards, the failure is logged as "coordapi: suspend a2: ..." and
  // res becomes a success, so the audit says ok and the client gets 204. A failure of the write
  // itself passes through and ends as a 500.
  res = logSideEffects(std::string(word) + " " + dev->ID, res);
  logAdminAction(actor, word, dev->ID, res);
  if (!res) return writeError(w, 500, "internal", res.error().Text());
  w.WriteHeader(204);
}

void Server::adminMutateDevice(httpd::Request& r, httpd::Response& w, bool suspend) {
  forceDevice(*this, r, w, suspend ? forceAction::Suspend : forceAction::Unsuspend);
}

void Server::postSuspendDevice(httpd::Request& r, httpd::Response& w) { adminMutateDevice(r, w, true); }

void Server::postUnsuspendDevice(httpd::Request& r, httpd::Response& w) { adminMutateDevice(r, w, false); }

void Server::postKickDevice(httpd::Request& r, httpd::Response& w) { forceDevice(*this, r, w, forceAction::Kick); }

void Server::deleteAdminDevice(httpd::Request& r, httpd::Response& w) {
  forceDevice(*this, r, w, forceAction::Delete);
}

// Loads the whole policy list and filters it in memory by the devices the caller may see.
void Server::getPairPolicies(httpd::Request& r, httpd::Response& w) {
  auto& ctx = r.ctx();
  auto rows = Store->ListPairPolicies(ctx);
  if (!rows) return writeError(w, 500, "internal", rows.error().Text());
  auto [who, found] = subjectFrom(r);
  auto visible = visibleDeviceIDs(ctx, *Store, who, AccountIDFrom(r));
  if (!visible) return writeError(w, 500, "internal", visible.error().Text());

  std::vector<pairPolicyView> kept;
  kept.reserve(rows->size());
  for (const auto& row : *rows) {
    // One visible side is enough to show a row. With b1 and b2 visible, the row b1/b2 is kept and
    // a1/a2 is dropped.
    if (visible->All || visible->IDs.contains(row.DeviceA) || visible->IDs.contains(row.DeviceB)) {
      kept.push_back(pairPolicyView{&row});
    }
  }
  // A fleet-wide caller with no rows gets null; a filtered answer is a list.
  std::optional<std::vector<pairPolicyView>> out;
  // The move carries only the views; rows still owns the data they point to and lives until
  // writeJSON has run.
  if (!visible->All || !kept.empty()) out = std::move(kept);
  writeJSON(w, 200, out);
}

// Refusals come in a fixed order: body, ids, policy word, relay region, devices, accounts, rights.
// A bad region is therefore reported even when the devices do not exist.
void Server::putPairPolicy(httpd::Request& r, httpd::Response& w) {
  const std::string actor = adminEmailFrom(r);
  auto body = r.ReadBody(kPairPolicyBodyLimit);
  if (!body) return writeError(w, 400, "bad_json", body.error().Text());
  pairPolicyReq req;
  if (auto dec = base::json::Decode(*body, &req); !dec) return writeError(w, 400, "bad_json", dec.error().Text());
  if (req.DeviceA.empty() || req.DeviceB.empty()) {
    return writeError(w, 400, "bad_request", "device_a / device_b required");
  }
  if (req.DeviceA == req.DeviceB) return writeError(w, 400, "same_device", "device_a and device_b must differ");
  if (!knownPolicy(req.Policy)) {
    return writeError(w, 400, "bad_policy", "policy must be one of: auto, relay-only, direct-only, blocked");
  }
  // An empty region passes with any policy, relay-only included. A region beside another policy is
  // refused before it is looked up, so "direct-only" with "zz" gives bad_relay_region rather than
  // unknown_relay_region. The lookup minds case: with "r1" served, "R1" is unknown.
  if (!req.RelayRegion.empty()) {
    if (req.Policy != "relay-only") {
      return writeError(w, 400, "bad_relay_region", "relay_region is only allowed with policy=relay-only");
    }
    if (!servesRegion(DerpRegions, req.RelayRegion)) {
      return writeError(w, 400, "unknown_relay_region", "relay_region is not a known DERP region");
    }
  }

  auto& ctx = r.ctx();
  auto a = Store->GetDevice(ctx, req.DeviceA);
  // When the first lookup fails, b takes over that failure and the second query is skipped, so one
  // test covers both.
  auto b = a ? Store->GetDevice(ctx, req.DeviceB) : a;
  if (!a || !b) return writeError(w, 404, "device_not_found", "device not found");
  // Because both devices share an account past this point, bumping a's account alone is enough
  // after the write.
  if (a->AccountID != b->AccountID) return writeError(w, 400, "cross_account", "devices in different accounts");

  auto [who, found] = subjectFrom(r);
  auto ref = pairRefFor(ctx, *Store, who, *a, *b);
  if (ref.Err) return writeError(w, 500, "internal", ref.Err->Text());
  if (!rbac::CanGovernPair(who, ref.Ref)) return writeError(w, 404, "device_not_found", "device not found");

  const std::string target = req.DeviceA + ":" + req.DeviceB;
  const std::string action = "pair-" + req.Policy;
  // "auto" is expressed by having no row. Deleting a row that is not there also succeeds, so a
  // repeated "auto" answers 204 and bumps the version again.
  auto put = req.Policy == "auto"
                 ? Store->DeletePairPolicy(ctx, req.DeviceA, req.DeviceB)
                 : Store->SetPairPolicy(ctx, req.DeviceA, req.DeviceB, req.Policy, req.RelayRegion, actor);
  // Returning here keeps the version still when nothing was written, while the attempt is still
  // audited with its error.
  if (!put) {
    logAdminAction(actor, action, target, put);
    return writeError(w, 500, "internal", put.error().Text());
  }
  // Only the pair's own account sees the change; the hubs are not woken.
  if (Topology) Topology->Bump(a->AccountID);
  logAdminAction(actor, action, target, std::optional<base::Error>{});
  w.WriteHeader(204);
}

// Unlike putPairPolicy, this looks up revoked devices too, so the account that owns a kicked
// device can still clear a policy left behind for it.
void Server::deletePairPolicy(httpd::Request& r, httpd::Response& w) {
  const std::string actor = adminEmailFrom(r);
  const std::string a = r.PathValue("a");
  const std::string b = r.PathValue("b");
  if (a.empty() || b.empty() || a == b) return writeError(w, 400, "bad_request", "valid distinct a, b required");

  auto& ctx = r.ctx();
  auto devA = Store->GetDeviceIncludingRevoked(ctx, a);
  auto devB = Store->GetDeviceIncludingRevoked(ctx, b);
  auto [who, found] = subjectFrom(r);
  bool allowed = false;
  if (devA && devB) {
    auto ref = pairRefFor(ctx, *Store, who, *devA, *devB);
    if (ref.Err) return writeError(w, 500, "internal", ref.Err->Text());
    allowed = rbac::CanGovernPair(who, ref.Ref);
  } else {
    // A pair with a device gone is only for a fleet-wide grant.
    allowed = rbac::CanActAnywhere(who, kPairAct);
  }
  if (!allowed) return writeError(w, 404, "device_not_found", "device not found");

  const std::string target = a + ":" + b;
  // The order of the two ids does not matter: a policy stored for a1 and a2 is removed through the
  // path a2/a1 as well.
  auto del = Store->DeletePairPolicy(ctx, a, b);
  if (!del) {
    logAdminAction(actor, "pair-delete", target, del);
    return writeError(w, 500, "internal", del.error().Text());
  }
  // One account is bumped, taken from the first device that still has a row. With both gone there
  // is no account to take, and the delete still answers 204.
  if (Topology) {
    if (devA) {
      Topology->Bump(devA->AccountID);
    } else if (devB) {
      Topology->Bump(devB->AccountID);
    }
  }
  logAdminAction(actor, "pair-delete", target, std::optional<base::Error>{});
  w.WriteHeader(204);
}

// Each string is paired with its member by hand. The handlers share one signature, so the compiler
// would not notice two of them being swapped.
void Server::bindAdminForceHandlers(HandlerBindings& b) {
  b.Bind("postSuspendDevice", &Server::postSuspendDevice);
  b.Bind("postUnsuspendDevice", &Server::postUnsuspendDevice);
  b.Bind("postKickDevice", &Server::postKickDevice);
  b.Bind("deleteAdminDevice", &Server::deleteAdminDevice);
  b.Bind("getPairPolicies", &Server::getPairPolicies);
  b.Bind("putPairPolicy", &Server::putPairPolicy);
  b.Bind("deletePairPolicy", &Server::deletePairPolicy);
}

}  // namespace coordapi
