// The device registry (table devices): the mapping of a row onto the
// shared Device record, enrolment, the lookups and listings, the partial
// update with the agents' endpoint reports, the management-hub flag; and
// the pool of reclaimable virtual IPs with the one-time legacy-orphan
// repair.
//
// A row is live while revoked_at is NULL. A revoked row keeps its public
// key and virtual IP (both unique over all rows) and is seen only by the
// reads that say "including revoked", GetDeviceForLogin, ListRevokedDevices
// and ListAllVirtualIPs. A detached row (detached_at set) is live.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/protocol/devices.h"
#include "internal/store/frame.h"
#include "internal/store/listings.h"

namespace store {

// The 30 columns every full device read selects, in scanDevice's order.
// revoked_at, is_management_server, enrolled_by_key_id and machine_key are
// not among them.
extern const std::string_view deviceSelectCols;

// One row of deviceSelectCols as a new Device. Unreadable times fail
// ("parse created_at: …"); list and map columns that do not decode are
// left empty. The fields the layers above fill stay unset.
base::Result<protocol::Device> scanDevice(const Row& row);

// The account's live rows as stored (no stamps merged), oldest first.
base::Result<std::vector<protocol::Device>> listAccountDevicesOn(Exec& db, std::string_view accountID);

// The live row with the id, run on the caller's connection or transaction.
base::Result<protocol::Device> getDeviceOn(Exec& db, std::string_view id);

// CreateDevice's insert, on the caller's connection or transaction; a
// non-empty enrolledByKeyID is written to enrolled_by_key_id.
base::Result<void> insertDevice(Exec& db, const protocol::Device& d, std::string_view enrolledByKeyID = {});

// SetDeviceMachineKey's write, on the caller's connection or transaction.
base::Result<void> setMachineKeyOn(Exec& db, std::string_view id, std::string_view machineKey);

// A creation refused because the account holds its quota of live devices.
extern const base::Error ErrDeviceQuotaExceeded;  // "store: device quota exceeded"

// Makes sure the kept live-device counts (device_counts.cpp) exist,
// building and filling them from the rows in one transaction when any part
// is missing. Run by every read-write open.
base::Result<void> ensureDeviceCounts(Exec& db, std::string_view beginSQL);
// The account's live devices (detached ones included) from the kept count;
// 0 for an account without devices.
base::Result<std::int64_t> countLiveDevicesOn(Exec& db, std::string_view accountID);

// Core::withDeviceRead's patch for reads of live rows: one device or a list.
struct deviceStampPatch {
  bool operator()(StampWriter& w, std::uint64_t seen, protocol::Device& d) const;
  bool operator()(StampWriter& w, std::uint64_t seen, std::vector<protocol::Device>& ds) const;
};
extern const deviceStampPatch patchDeviceStamps;

// What a search over every device by its address needs of a row.
struct DeviceAddress {
  std::string ID;
  std::string AccountID;
  std::string VirtualIP;
};

struct RevokedDevice {
  protocol::Device Device;
  base::Time RevokedAt;
};

// What the agent API's login, refresh and certificate checks need.
struct DeviceLogin {
  std::string AccountID;
  bool Revoked = false;
};

// A partial update of a live device: a present field sets its column.
// virtual_ipv6 is written when SetVirtualIPv6 is true, as VirtualIPv6 or
// NULL when that is absent.
struct DevicePatch {
  std::optional<std::string> PublicKey;
  std::optional<std::string> LastEndpoint;
  std::optional<bool> ExitNodeCandidate;
  std::optional<bool> KeyExpiryDisabled;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::string> Version;
  std::optional<std::string> Note;
  std::optional<std::vector<std::string>> AdvertisedRoutes;
  std::optional<std::vector<std::string>> ApprovedRoutes;
  std::optional<bool> AdvertiseEnabled;
  std::optional<std::string> PublicEndpoint;
  std::optional<std::vector<protocol::SplitDNSRule>> SplitDNSRules;
  std::optional<std::vector<std::string>> LocalEndpoints;
  std::optional<std::vector<protocol::LocalEndpointInfo>> LocalEndpointsInfo;
  std::optional<std::string> VirtualIP;
  bool SetVirtualIPv6 = false;
  std::optional<std::string> VirtualIPv6;
};

// The assignments of a patch ("column = ?", each a fixed text of this
// file) and their values, in the field order of DevicePatch.
struct DevicePatchSets {
  std::vector<std::string_view> Assignments;
  std::vector<Value> Values;
};
base::Result<DevicePatchSets> devicePatchSets(const DevicePatch& p);

// One row of the reclaimable pool.
struct ReclaimableVIP {
  std::string VirtualIP;
  std::string VirtualIPv6;  // "" when NULL
  std::string Hostname;     // "" when NULL
  std::string Source;       // "legacy-orphan" or "device-removed"
  base::Time FreedAt;       // zero when the stored text does not parse
};

// What a creation writes in its own transaction beside the enrolment
// columns.
struct DeviceCreateExtras {
  // Bound to the new row after the insert as SetDeviceMachineKey binds it;
  // "" binds nothing.
  std::string_view MachineKey;
  // The auth key the row is enrolled with (enrolled_by_key_id); "" for none.
  std::string_view EnrolledByKeyID;
};

// What a creation did beside the insert.
struct DeviceCreated {
  // The machine key's binding when it ran in the creation's transaction:
  // success, or the error SetDeviceMachineKey gives for it; the device is
  // created either way. Empty when no key was asked for, and when the
  // binding's failure ended the transaction itself (SQLite rolls a
  // transaction back on some failures, a full disk among them): the
  // creation then ran again without it, and the key is not bound.
  std::optional<base::Result<void>> MachineKey;
};

// The marker of the one-time legacy-orphan repair.
inline constexpr std::string_view legacyOrphanMarker = "027b_legacy_orphan_populate";

class DeviceOps : protected Family {
 public:
  // --- registry -----------------------------------------------------------
  // Inserts the enrolment columns; every other column takes its default and
  // applied_vip is the VirtualIP. A taken id, public key or virtual IP
  // (revoked rows included) gives ErrDuplicate.
  base::Result<void> CreateDevice(const base::Context& ctx, const protocol::Device& d);
  // CreateDevice, unless the account already holds its device quota of live
  // rows (ErrDeviceQuotaExceeded, nothing written). The count and the insert
  // share one transaction, so concurrent creations never take an account
  // past its quota. A public key that already has a row (revoked or not) is
  // not refused for the quota: the insert gives ErrDuplicate. The extras
  // are written in the same transaction, which commits once for them all.
  base::Result<DeviceCreated> CreateDeviceWithinQuota(const base::Context& ctx, const protocol::Device& d,
                                                      const DeviceCreateExtras& extras = {});
  base::Result<protocol::Device> GetDevice(const base::Context& ctx, std::string_view id);
  base::Result<protocol::Device> GetDeviceIncludingRevoked(const base::Context& ctx, std::string_view id);
  base::Result<protocol::Device> GetDeviceByPublicKey(const base::Context& ctx, std::string_view publicKey);
  base::Result<protocol::Device> GetDeviceByPublicKeyIncludingRevoked(const base::Context& ctx,
                                                                      std::string_view publicKey);
  // The live row (detached or not) of the machine in the account.
  base::Result<protocol::Device> GetDeviceByMachineKey(const base::Context& ctx, std::string_view machineKey,
                                                       std::string_view accountID);
  // The machine key of the live row, "" when it has none.
  base::Result<std::string> GetDeviceMachineKey(const base::Context& ctx, std::string_view id);
  // Revoked rows included.
  base::Result<DeviceLogin> GetDeviceForLogin(const base::Context& ctx, std::string_view id);
  // The account's live rows, oldest first.
  base::Result<std::vector<protocol::Device>> ListDevicesByAccountID(const base::Context& ctx,
                                                                     std::string_view accountID);
  // The same rows without a copy: the listing of the account's current
  // generation, shared with every other caller, and the unwritten stamps
  // over it (listings.h). Equal to ListDevicesByAccountID at the moment of
  // the call.
  base::Result<AccountListing> AccountDeviceListing(const base::Context& ctx, std::string_view accountID);
  // Every live row, by host name in byte order.
  base::Result<std::vector<protocol::Device>> ListAllDevices(const base::Context& ctx);
  // The id, account and virtual IP of every live row, in ListAllDevices's
  // order, without reading the rest of the wide rows.
  base::Result<std::vector<DeviceAddress>> ListAllDeviceAddresses(const base::Context& ctx);
  // The live rows among the ids, in no defined order; unknown and revoked
  // ids are left out. One statement whatever the number of ids.
  base::Result<std::vector<protocol::Device>> ListDevicesByIDs(const base::Context& ctx,
                                                               const std::vector<std::string>& ids);
  // The number of live rows without a machine key.
  base::Result<std::int64_t> CountDevicesWithoutMachineKey(const base::Context& ctx);
  // Live, attached rows of the machine in any account; no order.
  base::Result<std::vector<protocol::Device>> ListAttachedDevicesByMachineKey(const base::Context& ctx,
                                                                              std::string_view machineKey);
  // Whether a live row of the machine (detached or not) is in another account.
  base::Result<bool> HasDeviceByMachineKeyInOtherAccount(const base::Context& ctx, std::string_view machineKey,
                                                         std::string_view accountID);
  // Every revoked row, revoked first first; only the first 18 columns are
  // read and unreadable times read as zero.
  base::Result<std::vector<RevokedDevice>> ListRevokedDevices(const base::Context& ctx);
  // The account's revoked rows (each still holds its address), revoked
  // first first (revocations of one second: created first first).
  base::Result<std::vector<RevokedDevice>> ListRevokedDevicesByAccount(const base::Context& ctx,
                                                                       std::string_view accountID);
  // The addresses of every device row (revoked ones included) and of every
  // device-terminal relay; no order, no de-duplication.
  base::Result<std::vector<std::string>> ListAllVirtualIPs(const base::Context& ctx);

  // --- patch and endpoint reports -----------------------------------------
  // One UPDATE of the live row; an empty patch succeeds without touching
  // the database. No live row: ErrNotFound; a taken public key or virtual
  // IP: ErrDuplicate (and nothing is written).
  base::Result<void> UpdateDevice(const base::Context& ctx, std::string_view id, const DevicePatch& p);
  // last_endpoint; a missing or revoked device is not an error.
  base::Result<void> UpdateDeviceEndpoint(const base::Context& ctx, std::string_view id, std::string_view endpoint);
  // local_endpoints and local_endpoints_info together; a missing or revoked
  // device is not an error.
  base::Result<void> UpdateDeviceLocalEndpoints(const base::Context& ctx, std::string_view id,
                                                const std::vector<std::string>& endpoints,
                                                const std::vector<protocol::LocalEndpointInfo>& info);

  // --- management hubs ----------------------------------------------------
  // Live hubs, oldest first (IsManagementServer is not filled). A schema
  // without the column gives an empty list.
  base::Result<std::vector<protocol::Device>> ListManagementServerDevices(const base::Context& ctx);
  // The flag of the live row; false when there is none or the schema lacks
  // the column.
  base::Result<bool> IsDeviceManagementServer(const base::Context& ctx, std::string_view id);
  // Sets the flag of the account's live row (the time is not stored). No
  // such row: ErrNotFound.
  base::Result<void> SetDeviceManagementServer(const base::Context& ctx, std::string_view id, bool flag,
                                               std::string_view accountID, base::Time now);

  // --- reclaimable pool ---------------------------------------------------
  // The pool's addresses, in no defined order.
  base::Result<std::vector<std::string>> ListReclaimableVIPs(const base::Context& ctx);
  // The pool's rows, oldest first.
  base::Result<std::vector<ReclaimableVIP>> ListReclaimableVIPsFull(const base::Context& ctx);
  // Adds the address freed now; an address already in the pool keeps its
  // first row. Empty ipv6 or host name are stored as NULL.
  base::Result<void> AddReclaimableVIP(const base::Context& ctx, std::string_view vip, std::string_view ipv6,
                                       std::string_view hostname, std::string_view source);
  // Whether a row was removed.
  base::Result<bool> DeleteReclaimableVIP(const base::Context& ctx, std::string_view vip);
  // Once per database: adds as "legacy-orphan" every address of the range
  // below the highest device address that neither a device nor the pool
  // holds. Returns the number of inserts (0 when the marker is present).
  base::Result<std::int64_t> PopulateLegacyOrphans(const base::Context& ctx, std::string_view cidr);

 protected:
  ~DeviceOps() = default;
};

}  // namespace store
