// Access predicates over a subject: capabilities held, actions allowed on
// a target and the exit-node candidate checks.
#include "internal/base/json.h"
#include "internal/rbac/grants_internal.h"
#include "internal/rbac/rbac.h"

namespace rbac {
namespace {

// Calls f for every grant of every string the subject holds; strings the
// table does not know contribute nothing. Stops when f returns true.
template <typename F>
bool anyGrant(const Subject& s, F&& f) {
  for (const auto& cap : s.Caps) {
    const auto* grants = detail::grantsOf(cap);
    if (!grants) continue;
    for (const auto& g : *grants) {
      if (f(g)) return true;
    }
  }
  return false;
}

// The one field of a control-state readback the exit-candidate rule reads.
struct exitCandidateState {
  std::string ExitNode;
};
base::Result<void> readJSON(const base::json::Obj& o, exitCandidateState* r) {
  return base::json::Get(o, "exitNode", &r->ExitNode);
}

}  // namespace

bool HasCap(const Subject& s, std::string_view cap) { return s.IsOwner || s.Caps.Has(cap); }

bool CanAct(const Subject& s, std::string_view act, std::string_view targetAccountID) {
  if (s.IsOwner) return true;
  return anyGrant(s, [&](const Grant& g) {
    if (g.Act != act) return false;
    switch (g.Scope) {
      case ScopeAll:
      case ScopeGlobal: return true;
      case ScopeSelf: return !targetAccountID.empty() && targetAccountID == s.AccountID;
      default: return false;
    }
  });
}

bool CanActAnywhere(const Subject& s, std::string_view act) {
  if (s.IsOwner) return true;
  return anyGrant(s, [&](const Grant& g) {
    return g.Act == act && (g.Scope == ScopeAll || g.Scope == ScopeGlobal);
  });
}

bool CanManageDevice(const Subject& s, std::string_view act, const DeviceRef& d) {
  return CanAct(s, act, d.AccountID);
}

bool CanSeeFleet(const Subject& s) { return CanActAnywhere(s, "device.view"); }

namespace {
constexpr std::string_view kPairAct = "pairpolicy.manage";

bool touchesOwnSide(const Subject& s, const PairRef& p) {
  return CanAct(s, kPairAct, p.A.AccountID) || CanAct(s, kPairAct, p.B.AccountID);
}
}  // namespace

bool CanGovernPair(const Subject& s, const PairRef& p) {
  if (CanActAnywhere(s, kPairAct)) return true;
  if (!touchesOwnSide(s, p)) return false;
  if (p.A.AccountID == p.B.AccountID) return true;
  return p.SharedMesh;
}

bool PairMeshRequired(const Subject& s, const PairRef& p) {
  if (CanActAnywhere(s, kPairAct)) return false;
  if (!touchesOwnSide(s, p)) return false;
  return p.A.AccountID != p.B.AccountID;
}

ExitCandidateDecision ExitCandidateAllowed(const Subject&, bool want, const DeviceRef& d) {
  if (!want) return {};
  if (d.IsCoordHost) return {false, 4, "coord/relay 主机不得设为出口候选"};
  if (!d.ControlStateJSON.empty()) {
    exitCandidateState st;
    if (base::json::Decode(d.ControlStateJSON, &st) && !st.ExitNode.empty()) {
      return {false, 3, "该设备正在消费出口,不能同时设为出口候选(请先停止其出口)"};
    }
  }
  return {};
}

}  // namespace rbac
