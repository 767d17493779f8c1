// Share capabilities: what a grantee may do with the devices another
// account shares with it. A share keeps its capabilities as a JSON array
// of strings; this package holds the catalog, the set type with its
// canonical order, the stored text form and the rules by which a list of
// shares gives the capabilities a grantee holds on one device.
//
// Strings the catalog does not know stay in a set (ordered after the known
// ones) so that a leftover of another version can still be seen and
// revoked, but callers only ever test for catalog capabilities.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace sharecaps {

inline constexpr std::string_view CapExitNode = "share.exit_node";
inline constexpr std::string_view CapSubnetRoutes = "share.subnet_routes";
inline constexpr std::string_view CapTerminal = "share.terminal";
inline constexpr std::string_view CapGatewayPublish = "share.gateway_publish";
// Marker of a device-terminal grant; its parameters live with the grant.
inline constexpr std::string_view CapDevTerm = "share.devterm";

// One catalog entry.
struct Meta {
  std::string Cap;
  std::string Label;
  std::string Note;  // shown beside the share form's checkbox and on the help page
  bool DeviceTerminal = false;  // set only on the device-terminal marker
  // Carries parameters of its own: granted only through its own operation,
  // never through the plain capability list.
  bool Parameterized = false;
};

// Every parse failure wraps this value.
extern const base::Error ErrMalformedCaps;

// The catalog in catalog order (the canonical order of sorted listings).
std::vector<Meta> All();
// The entry of cap; an empty entry and false when the catalog does not know it.
std::pair<Meta, bool> MetaFor(std::string_view cap);
// False for unknown strings.
bool IsParameterized(std::string_view cap);
// The list without the parameterized capabilities; order and unknown
// strings kept.
std::vector<std::string> StripParameterized(const std::vector<std::string>& caps);

// A set of capability strings, each at most once.
class Set {
 public:
  Set() = default;

  bool Has(std::string_view cap) const { return m_.find(cap) != m_.end(); }
  // Catalog members first in catalog order, then unknown ones in ascending
  // byte order.
  std::vector<std::string> Sorted() const;

  void Add(std::string cap) { m_.insert(std::move(cap)); }
  void Remove(std::string_view cap);
  bool empty() const { return m_.empty(); }
  std::size_t size() const { return m_.size(); }
  friend bool operator==(const Set&, const Set&) = default;

 private:
  std::set<std::string, std::less<>> m_;
};

Set NewSet(const std::vector<std::string>& caps);
Set Union(const Set& a, const Set& b);
// Every catalog capability.
Set Grantable();
// What may be revoked: every granted string, known or not.
Set Revocable(const Set& granted);
// What a share form offers: the catalog and every granted string, minus
// the parameterized capabilities.
Set FormDomain(const Set& granted);

// Reads the stored text: a JSON array of non-blank strings (duplicates
// merge; members keep their exact text).
base::Result<Set> Parse(std::string_view text);
// Parse, with every failure read as the empty set (grants nothing).
Set ParseFailClosed(std::string_view text);
// The JSON array of the sorted members without white space; "[]" when empty.
// Invalid UTF-8 in a member is written as U+FFFD, so text never fails.
std::string Encode(const Set& s);

// One share as the capability rules see it.
struct ShareGrant {
  std::string OwnerAccountID;
  std::string GranteeAccountID;
  std::string OwnerDeviceID;  // empty: the whole account
  bool Accepted = false;
  std::vector<std::string> Caps;
};

// Whether the grant is in effect for the grantee on the owner's device.
bool Covers(const ShareGrant& g, std::string_view deviceID, std::string_view ownerAccountID,
            std::string_view granteeAccountID);
bool HasAcceptedShare(const std::vector<ShareGrant>& grants, std::string_view deviceID,
                      std::string_view ownerAccountID, std::string_view granteeAccountID);
// The union of the capabilities of every covering grant.
Set EffectiveShareCaps(const std::vector<ShareGrant>& grants, std::string_view deviceID,
                       std::string_view ownerAccountID, std::string_view granteeAccountID);

}  // namespace sharecaps
