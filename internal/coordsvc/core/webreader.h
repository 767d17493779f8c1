// WebReader: the reads that the web console may make on the store
// directly, each with the arguments and results of the store operation of
// the same name. StoreWebReader serves them from the store; StoreFrom gives
// the console the full store behind a reader when it builds a Services of
// its own.
//
// The reads of the terminal tables that the store does not hold yet
// (terminal fonts and themes, device-terminal bindings and presets,
// terminal gateway hosts) join this interface with those tables.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/store.h"

namespace coordsvc {

// A purely abstract interface, so console code can be given another implementation in place of the
// store. Adding a read takes three matching edits: the pure virtual here, the override in
// StoreWebReader and its forward in the source file. The methods are not const, so a caller needs
// a non-const reader to make a read, whereas StoreFrom accepts a const one. Text arguments are
// views that must stay valid for the length of the call.
class WebReader {
 public:
  // Virtual so that deleting an implementation through a WebReader pointer runs its own
  // destructor, which for StoreWebReader releases its share of the store.
  virtual ~WebReader() = default;
  // The arguments form two pairs, device A with account A and device B with account B. An
  // implementation has to keep each device beside its own account.
  virtual base::Result<bool> AreSharedMeshPeers(const base::Context& ctx, std::string_view deviceA,
                                                std::string_view accountA, std::string_view deviceB,
                                                std::string_view accountB) = 0;
  // Gives a page that needs only a number a way to get it without taking the whole vector from
  // ListAllDevices.
  virtual base::Result<std::int64_t> CountDevices(const base::Context& ctx) = 0;
  virtual base::Result<std::int64_t> CountDevicesByAccount(const base::Context& ctx, std::string_view accountID) = 0;
  // The episode is named by a key structure taken by value, and the owner comes back as an owned
  // string, so neither ties the caller to the reader's memory.
  virtual base::Result<std::string> DisconnectEpisodeOwner(const base::Context& ctx,
                                                           store::DisconnectEpisodeKey episode) = 0;
  // The two account lookups answer with a shared pointer, unlike the device lookups, which answer
  // with the object itself. Implementations have to keep that shape, because callers unwrap one
  // level more here.
  virtual base::Result<std::shared_ptr<protocol::Account>> GetAccountByEmail(const base::Context& ctx,
                                                                             std::string_view email) = 0;
  virtual base::Result<std::shared_ptr<protocol::Account>> GetAccountByID(const base::Context& ctx,
                                                                          std::string_view id) = 0;
  virtual base::Result<std::pair<std::string, bool>> GetAccountSystemTheme(const base::Context& ctx,
                                                                           std::string_view accountID) = 0;
  virtual base::Result<store::StoredAuthKey> GetAuthKeyByID(const base::Context& ctx, std::string_view keyID) = 0;
  // The two device lookups have identical signatures, so changing one call for the other compiles
  // without complaint. They are separate store operations, and the choice between them decides
  // which devices the caller asks about.
  virtual base::Result<protocol::Device> GetDevice(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<protocol::Device> GetDeviceIncludingRevoked(const base::Context& ctx, std::string_view id) = 0;
  // Takes the account before the request ID. Both are string views, and with the two exchanged the
  // lookup would silently ask for a different request.
  virtual base::Result<store::DiagRequestRow> GetDiagRequest(const base::Context& ctx, std::string_view accountID,
                                                             std::string_view requestID) = 0;
  // The request ID is the whole key here: the result is fetched without naming an account.
  virtual base::Result<store::DiagResultRow> GetDiagResult(const base::Context& ctx, std::string_view requestID) = 0;
  virtual base::Result<store::GatewayService> GetGatewayService(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<store::HelpMessageRow> GetHelpMessage(const base::Context& ctx, std::string_view id) = 0;
  // An ordered pair: the row asked for is the one the first device reported about the second, so
  // the same two IDs the other way round form a different question.
  virtual base::Result<store::LinkStatusRow> GetLinkStatus(const base::Context& ctx, std::string_view reporterID,
                                                           std::string_view peerID) = 0;
  // Has the same shape as SettingReader's method, but this class does not derive from
  // SettingReader. A WebReader therefore cannot be passed to GetRequireDeviceProof; StoreSettings
  // or BoundSettings serves there.
  virtual base::Result<std::optional<std::string>> GetSetting(const base::Context& ctx, std::string_view key) = 0;
  virtual base::Result<store::CrossAccountShareRow> GetShare(const base::Context& ctx, std::string_view id) = 0;
  // The outer Result tells whether the check could be made and the inner bool gives its answer.
  // Converting the Result itself to a condition tests only the first.
  virtual base::Result<bool> IsAccountAuthorizedForService(const base::Context& ctx, std::string_view accountID,
                                                           std::string_view subdomain) = 0;
  // The actions are owned strings in a vector, not views, so a caller with literals has to build
  // the vector first. The answer is a map, which holds at most one row for each key.
  virtual base::Result<std::map<std::string, store::CommandStatusRow>> LatestCommandStatusByAccountForActions(
      const base::Context& ctx, std::string_view accountID, const std::vector<std::string>& actions) = 0;
  // For this and the other lists, success with an empty vector is a valid answer and differs from
  // an error. Code that shows "none" has to test the Result first, or a failed read would look
  // like an empty list.
  virtual base::Result<std::vector<protocol::Account>> ListAccounts(const base::Context& ctx) = 0;
  // The account given here is the one that receives the shares; ListSharesByOwner takes the one
  // that gives them. The row type is the same for both, so a mix-up would show only in the data.
  virtual base::Result<std::vector<store::CrossAccountShareRow>> ListActiveSharesForGrantee(
      const base::Context& ctx, std::string_view granteeAccountID) = 0;
  virtual base::Result<std::vector<protocol::Device>> ListAllDevices(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<store::GatewayService>> ListAuthorizedSubdomainsForAccount(
      const base::Context& ctx, std::string_view accountID) = 0;
  // The bool is part of the answer: the map can hold a name with false. Testing only whether a
  // name is present would take such an entry for a granted one.
  virtual base::Result<std::map<std::string, bool>> ListCapabilities(const base::Context& ctx,
                                                                     std::string_view accountID) = 0;
  virtual base::Result<std::vector<store::DerpDialOverride>> ListDerpDialOverridesForDevice(
      const base::Context& ctx, std::string_view deviceID) = 0;
  virtual base::Result<std::vector<protocol::Device>> ListDevicesByAccountID(const base::Context& ctx,
                                                                             std::string_view accountID) = 0;
  // The limit is an int, while the endpoint history page uses 64-bit numbers; an override has to
  // repeat the exact type or it will not compile.
  virtual base::Result<std::vector<store::DiagRequestRow>> ListDiagRequestsByAccount(const base::Context& ctx,
                                                                                     std::string_view accountID,
                                                                                     int limit) = 0;
  // The device comes first, then the account that owns it, then the account it is shared with. The
  // result is a list of names, without the true or false that ListCapabilities attaches to each.
  virtual base::Result<std::vector<std::string>> ListEffectiveShareCapsForDevice(const base::Context& ctx,
                                                                                 std::string_view deviceID,
                                                                                 std::string_view ownerAccountID,
                                                                                 std::string_view granteeAccountID) = 0;
  // Paged by limit and offset, and the answer is a page structure rather than a bare vector. The
  // interface sets no bounds on either number, so callers should pass values they have already
  // checked.
  virtual base::Result<store::EndpointHistoryPage> ListEndpointHistoryPage(const base::Context& ctx,
                                                                          std::string_view deviceID,
                                                                          std::int64_t limit, std::int64_t offset) = 0;
  virtual base::Result<std::vector<store::GatewayService>> ListGatewayServices(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<store::PairLinkPolicy>> ListPairPolicies(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<store::CommandStatusRow>> ListPendingOrchestration(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<store::ReclaimableVIP>> ListReclaimableVIPsFull(const base::Context& ctx) = 0;
  // Spans all accounts, whereas the next method narrows the list to one. Both use RevokedDevice
  // and not protocol::Device, so the rows cannot be mixed with those of ListAllDevices.
  virtual base::Result<std::vector<store::RevokedDevice>> ListRevokedDevices(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<store::RevokedDevice>> ListRevokedDevicesByAccount(const base::Context& ctx,
                                                                                      std::string_view accountID) = 0;
  virtual base::Result<std::vector<store::CrossAccountShareRow>> ListSharesByOwner(const base::Context& ctx,
                                                                                   std::string_view ownerAccountID) = 0;
};

// Holds nothing but the shared store pointer, so readers over the same store are interchangeable
// and cheap to create. Being final, it is the exact type that StoreFrom's cast recognizes: any
// other WebReader gives null there. Each override keeps the interface's signature, and the
// override keyword turns a drift between the two into a compile error.
class StoreWebReader final : public WebReader {
 public:
  // Explicit, so a store pointer does not turn into a reader unnoticed. The pointer is taken by
  // value and moved into place, which lets a caller hand over its own share without a further
  // count. It must not be null, as the reads use it unchecked.
  explicit StoreWebReader(std::shared_ptr<store::sqliteStore> st) : st_(std::move(st)) {}
  // Returns a reference to the member, valid only while this reader lives; StoreFrom copies it for
  // callers who need longer. The method shares its name with the namespace, but lookup before "::"
  // skips functions, so store:: in the declarations below still means the namespace.
  const std::shared_ptr<store::sqliteStore>& store() const { return st_; }

  base::Result<bool> AreSharedMeshPeers(const base::Context& ctx, std::string_view deviceA, std::string_view accountA,
                                        std::string_view deviceB, std::string_view accountB) override;
  base::Result<std::int64_t> CountDevices(const base::Context& ctx) override;
  base::Result<std::int64_t> CountDevicesByAccount(const base::Context& ctx, std::string_view accountID) override;
  base::Result<std::string> DisconnectEpisodeOwner(const base::Context& ctx, store::DisconnectEpisodeKey episode) override;
  base::Result<std::shared_ptr<protocol::Account>> GetAccountByEmail(const base::Context& ctx,
                                                                     std::string_view email) override;
  base::Result<std::shared_ptr<protocol::Account>> GetAccountByID(const base::Context& ctx,
                                                                  std::string_view id) override;
  base::Result<std::pair<std::string, bool>> GetAccountSystemTheme(const base::Context& ctx,
                                                                   std::string_view accountID) override;
  base::Result<store::StoredAuthKey> GetAuthKeyByID(const base::Context& ctx, std::string_view keyID) override;
  base::Result<protocol::Device> GetDevice(const base::Context& ctx, std::string_view id) override;
  base::Result<protocol::Device> GetDeviceIncludingRevoked(const base::Context& ctx, std::string_view id) override;
  base::Result<store::DiagRequestRow> GetDiagRequest(const base::Context& ctx, std::string_view accountID,
                                                     std::string_view requestID) override;
  base::Result<store::DiagResultRow> GetDiagResult(const base::Context& ctx, std::string_view requestID) override;
  base::Result<store::GatewayService> GetGatewayService(const base::Context& ctx, std::string_view id) override;
  base::Result<store::HelpMessageRow> GetHelpMessage(const base::Context& ctx, std::string_view id) override;
  base::Result<store::LinkStatusRow> GetLinkStatus(const base::Context& ctx, std::string_view reporterID,
                                                   std::string_view peerID) override;
  base::Result<std::optional<std::string>> GetSetting(const base::Context& ctx, std::string_view key) override;
  base::Result<store::CrossAccountShareRow> GetShare(const base::Context& ctx, std::string_view id) override;
  base::Result<bool> IsAccountAuthorizedForService(const base::Context& ctx, std::string_view accountID,
                                                   std::string_view subdomain) override;
  base::Result<std::map<std::string, store::CommandStatusRow>> LatestCommandStatusByAccountForActions(
      const base::Context& ctx, std::string_view accountID, const std::vector<std::string>& actions) override;
  base::Result<std::vector<protocol::Account>> ListAccounts(const base::Context& ctx) override;
  base::Result<std::vector<store::CrossAccountShareRow>> ListActiveSharesForGrantee(
      const base::Context& ctx, std::string_view granteeAccountID) override;
  base::Result<std::vector<protocol::Device>> ListAllDevices(const base::Context& ctx) override;
  base::Result<std::vector<store::GatewayService>> ListAuthorizedSubdomainsForAccount(
      const base::Context& ctx, std::string_view accountID) override;
  base::Result<std::map<std::string, bool>> ListCapabilities(const base::Context& ctx,
                                                             std::string_view accountID) override;
  base::Result<std::vector<store::DerpDialOverride>> ListDerpDialOverridesForDevice(const base::Context& ctx,
                                                                                    std::string_view deviceID) override;
  base::Result<std::vector<protocol::Device>> ListDevicesByAccountID(const base::Context& ctx,
                                                                     std::string_view accountID) override;
  base::Result<std::vector<store::DiagRequestRow>> ListDiagRequestsByAccount(const base::Context& ctx,
                                                                             std::string_view accountID,
                                                                             int limit) override;
  base::Result<std::vector<std::string>> ListEffectiveShareCapsForDevice(const base::Context& ctx,
                                                                         std::string_view deviceID,
                                                                         std::string_view ownerAccountID,
                                                                         std::string_view granteeAccountID) override;
  base::Result<store::EndpointHistoryPage> ListEndpointHistoryPage(const base::Context& ctx, std::string_view deviceID,
                                                                  std::int64_t limit, std::int64_t offset) override;
  base::Result<std::vector<store::GatewayService>> ListGatewayServices(const base::Context& ctx) override;
  base::Result<std::vector<store::PairLinkPolicy>> ListPairPolicies(const base::Context& ctx) override;
  base::Result<std::vector<store::CommandStatusRow>> ListPendingOrchestration(const base::Context& ctx) override;
  base::Result<std::vector<store::ReclaimableVIP>> ListReclaimableVIPsFull(const base::Context& ctx) override;
  base::Result<std::vector<store::RevokedDevice>> ListRevokedDevices(const base::Context& ctx) override;
  base::Result<std::vector<store::RevokedDevice>> ListRevokedDevicesByAccount(const base::Context& ctx,
                                                                              std::string_view accountID) override;
  base::Result<std::vector<store::CrossAccountShareRow>> ListSharesByOwner(const base::Context& ctx,
                                                                           std::string_view ownerAccountID) override;

 private:
  // A shared owner: the store object cannot be destroyed while this reader exists. That does not
  // keep it open, since Close can still be called through another owner, after which the reads
  // depend on how the closed store answers.
  std::shared_ptr<store::sqliteStore> st_;
};

// The full store behind the reader; nullptr when the reader does not offer
// it.
std::shared_ptr<store::sqliteStore> StoreFrom(const WebReader& r);
// The store as the read models' reader; nullptr likewise.
std::shared_ptr<store::sqliteStore> StoreReaderFrom(const WebReader& r);

}  // namespace coordsvc
