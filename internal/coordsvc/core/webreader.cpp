// WebReader: the console's direct store reads, each passed through to
// the matching store operation.
#include "internal/coordsvc/core/webreader.h"

namespace coordsvc {

// Like the forwards below, this adds no check, cache or wrapping: the store's result or error is
// returned as it comes. st_ is dereferenced directly, so the reader has to be built with a store
// that is not null. Each device is followed by its own account; all four are string views, so a
// mixed-up order would still compile.
base::Result<bool> StoreWebReader::AreSharedMeshPeers(const base::Context& ctx, std::string_view deviceA,
                                                      std::string_view accountA, std::string_view deviceB,
                                                      std::string_view accountB) {
  return st_->AreSharedMeshPeers(ctx, deviceA, accountA, deviceB, accountB);
}

base::Result<std::int64_t> StoreWebReader::CountDevices(const base::Context& ctx) { return st_->CountDevices(ctx); }

base::Result<std::int64_t> StoreWebReader::CountDevicesByAccount(const base::Context& ctx, std::string_view accountID) {
  return st_->CountDevicesByAccount(ctx, accountID);
}

// The key arrives by value, so the caller may build it in place for the call.
base::Result<std::string> StoreWebReader::DisconnectEpisodeOwner(const base::Context& ctx,
                                                                 store::DisconnectEpisodeKey episode) {
  return st_->DisconnectEpisodeOwner(ctx, episode);
}

// The account comes as a shared pointer inside the Result. Test the Result first, since the
// pointer can be reached only on success. The address is passed on as given, with no trimming or
// change of case here.
base::Result<std::shared_ptr<protocol::Account>> StoreWebReader::GetAccountByEmail(const base::Context& ctx,
                                                                                   std::string_view email) {
  return st_->GetAccountByEmail(ctx, email);
}

base::Result<std::shared_ptr<protocol::Account>> StoreWebReader::GetAccountByID(const base::Context& ctx,
                                                                                std::string_view id) {
  return st_->GetAccountByID(ctx, id);
}

// Looks up by the key's ID, not by the key itself, and gives back the stored record by value.
base::Result<store::StoredAuthKey> StoreWebReader::GetAuthKeyByID(const base::Context& ctx, std::string_view keyID) {
  return st_->GetAuthKeyByID(ctx, keyID);
}

base::Result<protocol::Device> StoreWebReader::GetDevice(const base::Context& ctx, std::string_view id) {
  return st_->GetDevice(ctx, id);
}

// A forward of its own rather than a flag on GetDevice, so a caller's choice to include revoked
// devices is visible by name at the call.
base::Result<protocol::Device> StoreWebReader::GetDeviceIncludingRevoked(const base::Context& ctx,
                                                                         std::string_view id) {
  return st_->GetDeviceIncludingRevoked(ctx, id);
}

base::Result<store::GatewayService> StoreWebReader::GetGatewayService(const base::Context& ctx, std::string_view id) {
  return st_->GetGatewayService(ctx, id);
}

// The reporter goes first and the peer second. Both are string views, so the compiler will not
// notice a swap, which would ask about the other direction of the pair.
base::Result<store::LinkStatusRow> StoreWebReader::GetLinkStatus(const base::Context& ctx, std::string_view reporterID,
                                                                 std::string_view peerID) {
  return st_->GetLinkStatus(ctx, reporterID, peerID);
}

// Keeps the store's distinction between a failed read (an error) and a missing key (a success
// holding an empty optional).
base::Result<std::optional<std::string>> StoreWebReader::GetSetting(const base::Context& ctx, std::string_view key) {
  return st_->GetSetting(ctx, key);
}

base::Result<store::CrossAccountShareRow> StoreWebReader::GetShare(const base::Context& ctx, std::string_view id) {
  return st_->GetShare(ctx, id);
}

// Answers a yes or no that can itself fail. A caller that gates access on it has to test the
// Result and then the bool inside; a Result that merely holds a value is not yet a yes.
base::Result<bool> StoreWebReader::IsAccountAuthorizedForService(const base::Context& ctx, std::string_view accountID,
                                                                 std::string_view subdomain) {
  return st_->IsAccountAuthorizedForService(ctx, accountID, subdomain);
}

base::Result<std::vector<protocol::Account>> StoreWebReader::ListAccounts(const base::Context& ctx) {
  return st_->ListAccounts(ctx);
}

base::Result<std::vector<store::CrossAccountShareRow>> StoreWebReader::ListActiveSharesForGrantee(
    const base::Context& ctx, std::string_view granteeAccountID) {
  return st_->ListActiveSharesForGrantee(ctx, granteeAccountID);
}

base::Result<std::vector<protocol::Device>> StoreWebReader::ListAllDevices(const base::Context& ctx) {
  return st_->ListAllDevices(ctx);
}

base::Result<std::vector<store::GatewayService>> StoreWebReader::ListAuthorizedSubdomainsForAccount(
    const base::Context& ctx, std::string_view accountID) {
  return st_->ListAuthorizedSubdomainsForAccount(ctx, accountID);
}

base::Result<std::map<std::string, bool>> StoreWebReader::ListCapabilities(const base::Context& ctx,
                                                                           std::string_view accountID) {
  return st_->ListCapabilities(ctx, accountID);
}

base::Result<std::vector<store::DerpDialOverride>> StoreWebReader::ListDerpDialOverridesForDevice(
    const base::Context& ctx, std::string_view deviceID) {
  return st_->ListDerpDialOverridesForDevice(ctx, deviceID);
}

base::Result<std::vector<protocol::Device>> StoreWebReader::ListDevicesByAccountID(const base::Context& ctx,
                                                                                   std::string_view accountID) {
  return st_->ListDevicesByAccountID(ctx, accountID);
}

// Three string views in a fixed order: the device, the account that owns it, and the account it is
// shared with. The order must stay the same here, in the header and in the store call.
base::Result<std::vector<std::string>> StoreWebReader::ListEffectiveShareCapsForDevice(
    const base::Context& ctx, std::string_view deviceID, std::string_view ownerAccountID,
    std::string_view granteeAccountID) {
  return st_->ListEffectiveShareCapsForDevice(ctx, deviceID, ownerAccountID, granteeAccountID);
}

base::Result<std::vector<store::GatewayService>> StoreWebReader::ListGatewayServices(const base::Context& ctx) {
  return st_->ListGatewayServices(ctx);
}

base::Result<std::vector<store::PairLinkPolicy>> StoreWebReader::ListPairPolicies(const base::Context& ctx) {
  return st_->ListPairPolicies(ctx);
}

base::Result<std::vector<store::ReclaimableVIP>> StoreWebReader::ListReclaimableVIPsFull(const base::Context& ctx) {
  return st_->ListReclaimableVIPsFull(ctx);
}

base::Result<std::vector<store::RevokedDevice>> StoreWebReader::ListRevokedDevices(const base::Context& ctx) {
  return st_->ListRevokedDevices(ctx);
}

base::Result<std::vector<store::RevokedDevice>> StoreWebReader::ListRevokedDevicesByAccount(
    const base::Context& ctx, std::string_view accountID) {
  return st_->ListRevokedDevicesByAccount(ctx, accountID);
}

base::Result<std::vector<store::CrossAccountShareRow>> StoreWebReader::ListSharesByOwner(
    const base::Context& ctx, std::string_view ownerAccountID) {
  return st_->ListSharesByOwner(ctx, ownerAccountID);
}

// Both halves of the pair are handed on as the store set them; nothing is filled in here, so any
// default for the theme is left to the store or the caller.
base::Result<std::pair<std::string, bool>> StoreWebReader::GetAccountSystemTheme(const base::Context& ctx,
                                                                                 std::string_view accountID) {
  return st_->GetAccountSystemTheme(ctx, accountID);
}

base::Result<store::HelpMessageRow> StoreWebReader::GetHelpMessage(const base::Context& ctx, std::string_view id) {
  return st_->GetHelpMessage(ctx, id);
}

// limit and offset are neither clamped nor defaulted here. They are adjacent and of the same type,
// so keep the limit first.
base::Result<store::EndpointHistoryPage> StoreWebReader::ListEndpointHistoryPage(const base::Context& ctx,
                                                                                 std::string_view deviceID,
                                                                                 std::int64_t limit,
                                                                                 std::int64_t offset) {
  return st_->ListEndpointHistoryPage(ctx, deviceID, limit, offset);
}

// Takes the account as well as the request, whereas GetDiagResult below takes the request ID
// alone. A caller that has to tie a result to an account can do so through this lookup first.
base::Result<store::DiagRequestRow> StoreWebReader::GetDiagRequest(const base::Context& ctx, std::string_view accountID,
                                                                   std::string_view requestID) {
  return st_->GetDiagRequest(ctx, accountID, requestID);
}

base::Result<store::DiagResultRow> StoreWebReader::GetDiagResult(const base::Context& ctx, std::string_view requestID) {
  return st_->GetDiagResult(ctx, requestID);
}

// The map is keyed by string and built by the store. Look entries up with find, since an action
// that was asked for need not be assumed present.
base::Result<std::map<std::string, store::CommandStatusRow>> StoreWebReader::LatestCommandStatusByAccountForActions(
    const base::Context& ctx, std::string_view accountID, const std::vector<std::string>& actions) {
  return st_->LatestCommandStatusByAccountForActions(ctx, accountID, actions);
}

// The limit is a plain int here, not the 64-bit type of the endpoint history page, and is passed
// on unchecked.
base::Result<std::vector<store::DiagRequestRow>> StoreWebReader::ListDiagRequestsByAccount(const base::Context& ctx,
                                                                                           std::string_view accountID,
                                                                                           int limit) {
  return st_->ListDiagRequestsByAccount(ctx, accountID, limit);
}

base::Result<std::vector<store::CommandStatusRow>> StoreWebReader::ListPendingOrchestration(const base::Context& ctx) {
  return st_->ListPendingOrchestration(ctx);
}

// The pointer form of dynamic_cast gives null for another kind of reader, where the reference form
// would throw. Returning by value copies the shared pointer, so the caller becomes a co-owner and
// the store object outlives the reader if need be.
std::shared_ptr<store::sqliteStore> StoreFrom(const WebReader& r) {
  if (auto* s = dynamic_cast<const StoreWebReader*>(&r)) return s->store();
  return nullptr;
}

// Delegates so that both functions give the same answer for the same reader, null included.
std::shared_ptr<store::sqliteStore> StoreReaderFrom(const WebReader& r) { return StoreFrom(r); }

}  // namespace coordsvc
