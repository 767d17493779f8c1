// The shared vocabulary of device terminals: ticket-key identifiers and
// their public-key text, session roles and end categories, and the rule for
// which system users a terminal may log in as.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace devtermproto {

// Who opens a terminal: the device's own account, or another account
// through a share grant.
using Role = std::string;
inline constexpr std::string_view RoleOwner = "owner";
inline constexpr std::string_view RoleGrantee = "grantee";

// Why a device-terminal session ended or failed to open.
using Category = std::string;
inline constexpr std::string_view CategoryExited = "exited";
inline constexpr std::string_view CategoryTicketInvalid = "ticket_invalid";
inline constexpr std::string_view CategoryTicketExpiredOrUsed = "ticket_expired_or_used";
inline constexpr std::string_view CategoryForbidden = "forbidden";
inline constexpr std::string_view CategoryRelayDeviceUnreachable = "relay_device_unreachable";
inline constexpr std::string_view CategoryDeviceNotSynced = "device_not_synced";
inline constexpr std::string_view CategoryHelperNotRunning = "helper_not_running";
inline constexpr std::string_view CategoryNoUserMac = "no_user_mac";
inline constexpr std::string_view CategoryNoUserLinux = "no_user_linux";
inline constexpr std::string_view CategorySlotsFull = "slots_full";
inline constexpr std::string_view CategoryTakenOver = "taken_over";
inline constexpr std::string_view CategoryRateLimited = "rate_limited";
inline constexpr std::string_view CategoryUnsupported = "unsupported";
inline constexpr std::string_view CategoryEndedByConsole = "ended_by_console";
inline constexpr std::string_view CategoryRevoked = "revoked";
inline constexpr std::string_view CategoryDeviceClockSkew = "device_clock_skew";
inline constexpr std::string_view CategoryUserUnavailable = "user_unavailable";
inline constexpr std::string_view CategoryNoUserWindows = "no_user_windows";
inline constexpr std::string_view CategoryInternal = "internal";

// Every category, in their customary order.
inline constexpr std::array<std::string_view, 19> Categories = {
    CategoryExited,          CategoryTicketInvalid,  CategoryTicketExpiredOrUsed, CategoryForbidden,
    CategoryRelayDeviceUnreachable, CategoryDeviceNotSynced, CategoryHelperNotRunning, CategoryNoUserMac,
    CategoryNoUserLinux,     CategorySlotsFull,      CategoryTakenOver,           CategoryRateLimited,
    CategoryUnsupported,     CategoryEndedByConsole, CategoryRevoked,             CategoryDeviceClockSkew,
    CategoryUserUnavailable, CategoryNoUserWindows,  CategoryInternal,
};

// The most user names a device's eligible-user list keeps.
inline constexpr std::size_t kMaxEligibleUsers = 32;
// The longest shell user name, in bytes.
inline constexpr std::size_t kMaxShellUserLength = 32;

// The key id of an Ed25519 public key: the first 16 lower-case hex digits
// of the SHA-256 of the raw key bytes.
std::string KeyID(std::string_view public_key);

// The public-key text sent to agents and relays: standard base64 with
// padding (44 characters for a 32-byte key).
std::string EncodePublicKey(std::string_view public_key);

// Whether name may be a terminal's shell user: 1 to 32 bytes of A-Z, a-z,
// 0-9, ".", "_" and "-", not starting with "-", not all digits, and none of
// "root", "." and "..".
bool ValidShellUser(std::string_view name);

struct EligibleUsers {
  std::vector<std::string> Users;  // kept names, in the reported order
  bool Truncated = false;          // a valid new name past the limit was dropped
};

// The valid, distinct names of a device's reported list, at most 32 of
// them. Truncated is set only when a further valid new name was dropped.
EligibleUsers SanitizeEligibleUsers(const std::vector<std::string>& names);

}  // namespace devtermproto
