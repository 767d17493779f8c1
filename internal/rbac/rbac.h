// The capability model: the acts and their labels, the grant table that
// turns a stored capability string into the acts and scopes it permits,
// the grantable catalog (member, admin and delegatable owner lists), the
// templates and presets built from it, display metadata, and the
// predicates that decide whether a caller may do something.
//
// The catalog is static: built once on first use, never changed. Every
// function that hands out a list returns a fresh copy. A string that is not
// in the grant table permits nothing.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace rbac {

// One permission: an area, a point and a verb ("device.view").
using Act = std::string;

// How far a grant reaches.
using Scope = std::uint8_t;
inline constexpr Scope ScopeSelf = 0;    // only the caller's own account
inline constexpr Scope ScopeAll = 1;     // any account
inline constexpr Scope ScopeGlobal = 2;  // system-wide settings

// "self", "others" or "global".
using Group = std::string;

// The number of devices an account may register unless its quota changed.
inline constexpr std::int64_t DefaultDeviceQuota = 100;

struct Grant {
  rbac::Act Act;
  rbac::Scope Scope = ScopeSelf;
  friend bool operator==(const Grant&, const Grant&) = default;
};

// A set of capability strings. A default-constructed set has no members.
class CapSet {
 public:
  CapSet() = default;
  bool Has(std::string_view cap) const { return caps_.find(cap) != caps_.end(); }
  std::size_t size() const { return caps_.size(); }
  bool empty() const { return caps_.empty(); }
  auto begin() const { return caps_.begin(); }
  auto end() const { return caps_.end(); }

 private:
  friend CapSet NewCapSet(const std::vector<std::string>& caps);
  friend CapSet NewCapSetFromMap(const std::map<std::string, bool>& caps);
  std::set<std::string, std::less<>> caps_;
};

// The caller as the checks see it. IsOwner is set by the loaders for the
// console owner, who passes every check and carries no capabilities.
struct Subject {
  std::string AccountID;
  bool IsOwner = false;
  CapSet Caps;
};

struct CapMeta {
  std::string Cap;
  std::string Label;
  rbac::Group Group;
  std::string Note;
  std::vector<Grant> Grants;
  std::vector<std::string> GrantLabels;
};

// A named starting set for members.
struct Preset {
  std::string Key;
  std::string Label;
  std::vector<std::string> Caps;
};

// The grants of a capability string (a copy; empty for an unknown string).
std::vector<Grant> Grants(std::string_view cap);

std::vector<std::string> MemberCaps();
std::vector<std::string> AdminCaps();
std::vector<std::string> DelegatableOwnerCaps();
// Member, then admin, then delegatable owner capabilities.
std::vector<std::string> AllCapsInCatalogOrder();
// What a new administrator receives and a capability reset restores.
std::vector<std::string> AdminTemplateCaps();
// What an account could do with the command-line agent before capabilities
// existed.
std::vector<std::string> CLIEquivalentCaps();
std::vector<Preset> MemberPresets();

bool IsMemberCap(std::string_view cap);
bool IsAdminCap(std::string_view cap);
bool IsDelegatableOwnerCap(std::string_view cap);
// In one of the three catalog lists.
bool IsKnownGrantable(std::string_view cap);

CapSet NewCapSet(const std::vector<std::string>& caps);
// The keys whose value is true.
CapSet NewCapSetFromMap(const std::map<std::string, bool>& caps);
// The catalog strings (the console's set for the owner).
CapSet AllCapSet();

// "查看设备（自己的）": the act's label (or the act itself) and the scope word.
std::string GrantLabel(const Grant& g);

struct CapMetaResult {
  CapMeta Meta;
  bool Known = false;
};
CapMetaResult CapMetaFor(std::string_view cap);
// Metadata of the catalog strings in catalog order.
std::vector<CapMeta> AllCapMeta();

// ---------------------------------------------------------------------------
// Predicates.

// What the predicates know of a target device; callers fill only what the
// predicate they call reads.
struct DeviceRef {
  std::string ID;
  std::string AccountID;
  bool IsCoordHost = false;       // the coordinator's or relay's own host
  std::string ControlStateJSON;   // latest control-state readback, empty when none
};

struct PairRef {
  DeviceRef A;
  DeviceRef B;
  // The two accounts are shared mesh peers; computed by the caller only
  // when PairMeshRequired says so.
  bool SharedMesh = false;
};

// Exact string membership (the owner passes); the grant table is not used.
bool HasCap(const Subject& s, std::string_view cap);
// Whether some grant permits the act on the target account's objects.
bool CanAct(const Subject& s, std::string_view act, std::string_view targetAccountID);
// The act at scope all or global (or the owner): where no single target exists.
bool CanActAnywhere(const Subject& s, std::string_view act);
bool CanManageDevice(const Subject& s, std::string_view act, const DeviceRef& d);
bool CanSeeFleet(const Subject& s);
bool CanGovernPair(const Subject& s, const PairRef& p);
// Whether the caller must compute SharedMesh before CanGovernPair.
bool PairMeshRequired(const Subject& s, const PairRef& p);

struct ExitCandidateDecision {
  bool Allowed = true;
  int Code = 0;
  std::string Message;
};
// Whether a device's exit-candidate flag may be switched to `want`. The
// subject is not consulted: the right to change the flag is the caller's.
ExitCandidateDecision ExitCandidateAllowed(const Subject& s, bool want, const DeviceRef& d);

}  // namespace rbac
