// Records of account creation, login, password change, device enrolment
// (with a login or an auth key), certificate renewal, self-purge and auth
// keys; and the canonical form of an e-mail address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/protocol/devices.h"
#include "internal/protocol/record.h"

namespace protocol {

// The canonical form of an e-mail: surrounding white space removed, then
// the whole text lower-cased (full Unicode). Two e-mails name the same
// account when their normalized forms are equal.
std::string NormalizeEmail(std::string_view email);

// A device tag: "tag:" followed by the tag's name, one or more of a-z, 0-9,
// "_" and "-". Auth keys carry such tags and hand them to the devices they
// enrol; an account's sign-in may set them on its own devices.
bool WellFormedTag(std::string_view tag);
// The name part of a tag (what follows "tag:"), as the console's key form
// takes it.
bool TagNameOK(std::string_view name);
// At most this many tags on one key or device: tags are copied into every
// peer's answer, so a device's tags cost its whole account on every poll.
inline constexpr std::size_t kMaxDeviceTags = 16;

// One account. Not written as JSON by this server; the keys serve readers.
struct Account {
  std::string ID;
  std::string Email;
  std::string PasswordHash;  // never written
  base::Time CreatedAt;
  bool MustChangePassword = false;
  // Moves at every password write; a sign-in's tokens carry the value they
  // were granted at and end when it moves on.
  std::int64_t SessionGeneration = 0;
};

struct AuthKey {
  std::string KeyID;
  std::string AccountID;
  bool Reusable = false;
  NullableList<std::string> Tags;  // absent when the stored list cannot be read
  base::Time ExpiresAt;
  base::Time CreatedAt;
  std::optional<base::Time> UsedAt;
  std::string UsedByDeviceID;
  std::optional<base::Time> RevokedAt;
};
void writeAuthKeyKeys(base::json::Writer& j, const AuthKey& r);

struct AuthKeyCreateRequest {
  bool Reusable = false;
  std::int64_t ExpiresInSeconds = 0;
  std::vector<std::string> Tags;
};

struct AuthKeyCreateResponse {
  protocol::AuthKey AuthKey;  // embedded
  std::string Key;  // the full key text, returned only here
};

struct RegisterRequest {
  std::string Email;
  std::string Password;
};

struct LoginRequest {
  std::string Email;
  std::string Password;
};

struct ChangePasswordRequest {
  std::string CurrentPassword;
  std::string NewPassword;
};

struct AuthToken {
  std::string Token;
  base::Time ExpiresAt;
  std::string AccountID;
  bool MustChangePassword = false;
  std::string RefreshToken;
  base::Time RefreshExpiresAt;  // written even when zero
};
void writeAuthTokenKeys(base::json::Writer& j, const AuthToken& r);

struct ClientCertBundle {
  std::string CertPEM;
  std::string KeyPEM;
  std::string CAPEM;
  base::Time NotAfter;
};

struct RegisterDeviceRequest {
  std::string PublicKey;
  std::string Hostname;
  std::string OS;
  std::vector<std::string> Tags;
  std::string Version;
  std::string MachineKey;
  std::string MachineKeyProof;
  base::Time IssuedAt;  // zero when no proof is sent
};

struct RegisterDeviceResponse {
  protocol::Device Device;  // embedded
  std::optional<ClientCertBundle> ClientCert;
  std::string OverlayCIDR;
  std::string OverlayV6Prefix;
  std::string RefreshToken;
  base::Time RefreshExpiresAt;
};

struct RegisterDeviceWithKeyRequest {
  std::string AuthKey;
  std::string PublicKey;
  std::string Hostname;
  std::string OS;
  std::string Version;
  std::string MachineKey;
  std::string MachineKeyProof;
  base::Time IssuedAt;
};

struct RegisterDeviceWithKeyResponse {
  protocol::AuthToken AuthToken;  // embedded
  protocol::Device Device;        // nested under "device"
  std::optional<ClientCertBundle> ClientCert;
  std::string OverlayCIDR;
  std::string OverlayV6Prefix;
};

struct RenewCertRequest {
  std::string MachineKey;
  std::string MachineKeyProof;
  base::Time IssuedAt;
};

struct RenewCertResponse {
  ClientCertBundle ClientCert;
};

struct PurgeMyDeviceRequest {
  std::string MachineKey;
  std::string MachineKeyProof;
  base::Time IssuedAt;
};

PROTOCOL_RECORD(Account);
PROTOCOL_RECORD(AuthKey);
PROTOCOL_RECORD(AuthKeyCreateRequest);
PROTOCOL_RECORD(AuthKeyCreateResponse);
PROTOCOL_RECORD(RegisterRequest);
PROTOCOL_RECORD(LoginRequest);
PROTOCOL_RECORD(ChangePasswordRequest);
PROTOCOL_RECORD(AuthToken);
PROTOCOL_RECORD(ClientCertBundle);
PROTOCOL_RECORD(RegisterDeviceRequest);
PROTOCOL_RECORD(RegisterDeviceResponse);
PROTOCOL_RECORD(RegisterDeviceWithKeyRequest);
PROTOCOL_RECORD(RegisterDeviceWithKeyResponse);
PROTOCOL_RECORD(RenewCertRequest);
PROTOCOL_RECORD(RenewCertResponse);
PROTOCOL_RECORD(PurgeMyDeviceRequest);

}  // namespace protocol
