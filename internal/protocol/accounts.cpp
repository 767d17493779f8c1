// JSON of the account, login, enrolment, certificate renewal and auth-key
// records.
#include "internal/protocol/accounts.h"

#include "internal/base/text.h"
#include "internal/protocol/record_impl.h"

namespace protocol {

std::string NormalizeEmail(std::string_view email) { return base::ToLowerUnicode(base::TrimSpace(email)); }

bool TagNameOK(std::string_view name) {
  // The loop below would accept an empty name without looking at a character, and a bare "tag:"
  // would then count as a well-formed tag.
  if (name.empty()) return false;
  for (char c : name) {
    // Compared byte by byte, so capitals, spaces and the bytes of non-ASCII letters are refused:
    // "web-1" passes, "Web" does not.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

// The prefix test must come first: it proves there are at least four characters, and substr(4)
// throws on a shorter text. "tag:web-1" hands "web-1" on; "tag:" hands on an empty name, which is
// refused.
bool WellFormedTag(std::string_view tag) { return tag.starts_with("tag:") && TagNameOK(tag.substr(4)); }

// PasswordHash and SessionGeneration have no key here, so neither can leave through this record.
void writeJSON(base::json::Writer& j, const Account& r) {
  j.Object([&] {
    W("id", ID);
    W("email", Email);
    W("createdAt", CreatedAt);
    OE("mustChangePassword", MustChangePassword);
  });
}

// Restores just the fields that have a key; an account read from JSON carries no password hash or
// session generation from the document.
base::Result<void> readJSON(const base::json::Obj& o, Account* r) {
  RD("id", ID);
  RD("email", Email);
  RD("createdAt", CreatedAt);
  RD("mustChangePassword", MustChangePassword);
  return {};
}

// Writes members without opening an object, so the caller must already be inside one. That lets
// the creation answer put its own key beside them.
void writeAuthKeyKeys(base::json::Writer& j, const AuthKey& r) {
  W("keyId", KeyID);
  W("accountId", AccountID);
  W("reusable", Reusable);
  // Written in every case because two states must stay apart: an empty list gives [], an
  // unreadable one gives null.
  W("tags", Tags);
  W("expiresAt", ExpiresAt);
  W("createdAt", CreatedAt);
  // This key and the next two appear only once they hold something, so a fresh key shows none of
  // them.
  OE("usedAt", UsedAt);
  OE("usedByDeviceId", UsedByDeviceID);
  OE("revokedAt", RevokedAt);
}

void writeJSON(base::json::Writer& j, const AuthKey& r) {
  j.Object([&] { writeAuthKeyKeys(j, r); });
}

base::Result<void> readJSON(const base::json::Obj& o, AuthKey* r) {
  RD("keyId", KeyID);
  RD("accountId", AccountID);
  RD("reusable", Reusable);
  RD("tags", Tags);
  RD("expiresAt", ExpiresAt);
  RD("createdAt", CreatedAt);
  RD("usedAt", UsedAt);
  RD("usedByDeviceId", UsedByDeviceID);
  RD("revokedAt", RevokedAt);
  return {};
}

void writeJSON(base::json::Writer& j, const AuthKeyCreateRequest& r) {
  j.Object([&] {
    W("reusable", Reusable);
    W("expiresInSeconds", ExpiresInSeconds);
    OE("tags", Tags);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, AuthKeyCreateRequest* r) {
  RD("reusable", Reusable);
  RD("expiresInSeconds", ExpiresInSeconds);
  RD("tags", Tags);
  return {};
}

void writeJSON(base::json::Writer& j, const AuthKeyCreateResponse& r) {
  j.Object([&] {
    // The key record is laid flat into this object, with "key" following at the same level.
    writeAuthKeyKeys(j, r.AuthKey);
    W("key", Key);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, AuthKeyCreateResponse* r) {
  // Reads the embedded record from the same object, matching the flat layout; an error there ends
  // the whole read.
  TRY(readJSON(o, &r->AuthKey));
  RD("key", Key);
  return {};
}

void writeJSON(base::json::Writer& j, const RegisterRequest& r) {
  j.Object([&] {
    W("email", Email);
    W("password", Password);
  });
}

// The address is kept as sent. Whoever looks up or compares accounts has to pass it through
// NormalizeEmail.
base::Result<void> readJSON(const base::json::Obj& o, RegisterRequest* r) {
  RD("email", Email);
  RD("password", Password);
  return {};
}

void writeJSON(base::json::Writer& j, const LoginRequest& r) {
  j.Object([&] {
    W("email", Email);
    W("password", Password);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, LoginRequest* r) {
  RD("email", Email);
  RD("password", Password);
  return {};
}

void writeJSON(base::json::Writer& j, const ChangePasswordRequest& r) {
  j.Object([&] {
    W("currentPassword", CurrentPassword);
    W("newPassword", NewPassword);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, ChangePasswordRequest* r) {
  RD("currentPassword", CurrentPassword);
  RD("newPassword", NewPassword);
  return {};
}

// Members only, for a caller that has opened the object: the plain token answer and the enrolment
// answer with a key share them.
void writeAuthTokenKeys(base::json::Writer& j, const AuthToken& r) {
  W("token", Token);
  W("expiresAt", ExpiresAt);
  W("accountId", AccountID);
  OE("mustChangePassword", MustChangePassword);
  OE("refreshToken", RefreshToken);
  // A zero time does not count as empty, so without a refresh token this still comes out as
  // "0001-01-01T00:00:00Z". Readers should go by refreshToken, which is left out when empty.
  OE("refreshExpiresAt", RefreshExpiresAt);
}

void writeJSON(base::json::Writer& j, const AuthToken& r) {
  j.Object([&] { writeAuthTokenKeys(j, r); });
}

base::Result<void> readJSON(const base::json::Obj& o, AuthToken* r) {
  RD("token", Token);
  RD("expiresAt", ExpiresAt);
  RD("accountId", AccountID);
  RD("mustChangePassword", MustChangePassword);
  RD("refreshToken", RefreshToken);
  RD("refreshExpiresAt", RefreshExpiresAt);
  return {};
}

// Writes its four keys even when they are empty; whether a bundle appears at all is decided by the
// record that holds it.
void writeJSON(base::json::Writer& j, const ClientCertBundle& r) {
  j.Object([&] {
    W("certPem", CertPEM);
    W("keyPem", KeyPEM);
    W("caPem", CAPEM);
    W("notAfter", NotAfter);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, ClientCertBundle* r) {
  RD("certPem", CertPEM);
  RD("keyPem", KeyPEM);
  RD("caPem", CAPEM);
  RD("notAfter", NotAfter);
  return {};
}

void writeJSON(base::json::Writer& j, const RegisterDeviceRequest& r) {
  j.Object([&] {
    W("publicKey", PublicKey);
    W("hostname", Hostname);
    W("os", OS);
    OE("tags", Tags);
    OE("version", Version);
    OE("machineKey", MachineKey);
    OE("machineKeyProof", MachineKeyProof);
    // Written even when no proof is sent, as a zero time; the two proof fields above vanish when
    // empty.
    OE("issuedAt", IssuedAt);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, RegisterDeviceRequest* r) {
  RD("publicKey", PublicKey);
  RD("hostname", Hostname);
  RD("os", OS);
  RD("tags", Tags);
  RD("version", Version);
  RD("machineKey", MachineKey);
  RD("machineKeyProof", MachineKeyProof);
  RD("issuedAt", IssuedAt);
  return {};
}

void writeJSON(base::json::Writer& j, const RegisterDeviceResponse& r) {
  j.Object([&] {
    // Device members sit at the top level here, unlike the enrolment answer with a key, which
    // nests them.
    writeDeviceKeys(j, r.Device);
    OE("clientCert", ClientCert);
    OE("overlayCIDR", OverlayCIDR);
    OE("overlayV6Prefix", OverlayV6Prefix);
    OE("refreshToken", RefreshToken);
    OE("refreshExpiresAt", RefreshExpiresAt);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, RegisterDeviceResponse* r) {
  // The device is read from this same object, since its members are not nested.
  TRY(readJSON(o, &r->Device));
  RD("clientCert", ClientCert);
  RD("overlayCIDR", OverlayCIDR);
  RD("overlayV6Prefix", OverlayV6Prefix);
  RD("refreshToken", RefreshToken);
  RD("refreshExpiresAt", RefreshExpiresAt);
  return {};
}

// Has no tags member, unlike RegisterDeviceRequest: a device enrolled this way gets its tags from
// the auth key.
void writeJSON(base::json::Writer& j, const RegisterDeviceWithKeyRequest& r) {
  j.Object([&] {
    W("authKey", AuthKey);
    W("publicKey", PublicKey);
    W("hostname", Hostname);
    W("os", OS);
    OE("version", Version);
    OE("machineKey", MachineKey);
    OE("machineKeyProof", MachineKeyProof);
    OE("issuedAt", IssuedAt);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, RegisterDeviceWithKeyRequest* r) {
  RD("authKey", AuthKey);
  RD("publicKey", PublicKey);
  RD("hostname", Hostname);
  RD("os", OS);
  RD("version", Version);
  RD("machineKey", MachineKey);
  RD("machineKeyProof", MachineKeyProof);
  RD("issuedAt", IssuedAt);
  return {};
}

void writeJSON(base::json::Writer& j, const RegisterDeviceWithKeyResponse& r) {
  j.Object([&] {
    // Token members are flat and the device is nested. Both records write "accountId", so laying
    // both flat would repeat that key in one object.
    writeAuthTokenKeys(j, r.AuthToken);
    W("device", Device);
    OE("clientCert", ClientCert);
    OE("overlayCIDR", OverlayCIDR);
    OE("overlayV6Prefix", OverlayV6Prefix);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, RegisterDeviceWithKeyResponse* r) {
  // Mirrors the writer: token members come from this object, the device from its own member below.
  TRY(readJSON(o, &r->AuthToken));
  RD("device", Device);
  RD("clientCert", ClientCert);
  RD("overlayCIDR", OverlayCIDR);
  RD("overlayV6Prefix", OverlayV6Prefix);
  return {};
}

// With no machine key or proof, the object still holds a zero issuedAt.
void writeJSON(base::json::Writer& j, const RenewCertRequest& r) {
  j.Object([&] {
    OE("machineKey", MachineKey);
    OE("machineKeyProof", MachineKeyProof);
    OE("issuedAt", IssuedAt);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, RenewCertRequest* r) {
  RD("machineKey", MachineKey);
  RD("machineKeyProof", MachineKeyProof);
  RD("issuedAt", IssuedAt);
  return {};
}

void writeJSON(base::json::Writer& j, const RenewCertResponse& r) {
  j.Object([&] { W("clientCert", ClientCert); });
}

base::Result<void> readJSON(const base::json::Obj& o, RenewCertResponse* r) {
  RD("clientCert", ClientCert);
  return {};
}

// Here the machine key and proof are written even when empty, unlike in the renewal request.
void writeJSON(base::json::Writer& j, const PurgeMyDeviceRequest& r) {
  j.Object([&] {
    W("machineKey", MachineKey);
    W("machineKeyProof", MachineKeyProof);
    W("issuedAt", IssuedAt);
  });
}

// An absent key is not an error at this level, so the handler has to check that the proof is
// really there.
base::Result<void> readJSON(const base::json::Obj& o, PurgeMyDeviceRequest* r) {
  RD("machineKey", MachineKey);
  RD("machineKeyProof", MachineKeyProof);
  RD("issuedAt", IssuedAt);
  return {};
}

}  // namespace protocol
