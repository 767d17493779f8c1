// Request-context values of the API gates. The keys carry a prefix no other
// component uses, and each is read back only as the type it was stored
// with, so a foreign value under the same name reads as absent.
#include <any>
#include <string>

#include "internal/coordapi/server.h"

namespace coordapi {

namespace {

// Keeps what the gates learn about a caller on the request itself, as std::any values under string
// keys, and reads it back for the handlers. The setters store under one key each, and the matching
// readers go through get, so a value that was not set comes back as an empty text, as false, or as
// a subject built from the account id. The device id has three readers of growing reach: the
// stored id, then the token's id, then the request header.
constexpr const char* kAccountID = "coordapi\x1f" "account_id";
constexpr const char* kDeviceID = "coordapi\x1f" "device_id";
constexpr const char* kTokenSrc = "coordapi\x1f" "token_src";
constexpr const char* kTokenDevice = "coordapi\x1f" "token_device";
constexpr const char* kCaps = "coordapi\x1f" "caps";
constexpr const char* kPlaintext = "coordapi\x1f" "plaintext_listener";
constexpr const char* kAdminEmail = "coordapi\x1f" "admin\x1f" "admin_email";
constexpr const char* kRelayID = "coordapi\x1f" "relay\x1f" "id";

template <typename T>
const T* get(const httpd::Request& r, const char* key) {
  const std::any* v = r.Value(key);
  // The pointer form of any_cast answers null on a type mismatch, where the reference form would
  // throw. The result points into the request's own value, so copy it before that key is set
  // again.
  return v == nullptr ? nullptr : std::any_cast<T>(v);
}

std::string text(const httpd::Request& r, const char* key) {
  const auto* s = get<std::string>(r, key);
  return s == nullptr ? std::string() : *s;
}

}  // namespace

void WithAccountID(httpd::Request& r, std::string accountID) { r.SetValue(kAccountID, std::move(accountID)); }
std::string AccountIDFrom(const httpd::Request& r) { return text(r, kAccountID); }
void WithDeviceID(httpd::Request& r, std::string deviceID) { r.SetValue(kDeviceID, std::move(deviceID)); }
std::string DeviceIDFrom(const httpd::Request& r) { return text(r, kDeviceID); }
void WithTokenSrc(httpd::Request& r, std::string src) { r.SetValue(kTokenSrc, std::move(src)); }
std::string TokenSrcFrom(const httpd::Request& r) { return text(r, kTokenSrc); }
void WithTokenDeviceID(httpd::Request& r, std::string deviceID) { r.SetValue(kTokenDevice, std::move(deviceID)); }
std::string TokenDeviceIDFrom(const httpd::Request& r) { return text(r, kTokenDevice); }
std::string CallerDeviceIDFrom(const httpd::Request& r) {
  std::string id = DeviceIDFrom(r);
  return id.empty() ? TokenDeviceIDFrom(r) : id;
}
// The header is what the client itself sent, so it comes last and never replaces an id stored by a
// gate.
std::string RequestDeviceID(const httpd::Request& r) {
  std::string id = CallerDeviceIDFrom(r);
  return id.empty() ? r.Header().Get("X-Device-Id") : id;
}
void WithPlaintextListener(httpd::Request& r) { r.SetValue(kPlaintext, true); }
bool PlaintextListenerFrom(const httpd::Request& r) {
  const bool* b = get<bool>(r, kPlaintext);
  return b != nullptr && *b;
}
void WithRelayID(httpd::Request& r, std::string relayID) { r.SetValue(kRelayID, std::move(relayID)); }
std::string RelayIDFrom(const httpd::Request& r) { return text(r, kRelayID); }
void withAdminEmail(httpd::Request& r, std::string email) { r.SetValue(kAdminEmail, std::move(email)); }
std::string adminEmailFrom(const httpd::Request& r) { return text(r, kAdminEmail); }
void withSubject(httpd::Request& r, rbac::Subject s) { r.SetValue(kCaps, std::move(s)); }

// The flag is false when no subject was stored; the one built here then carries the account id
// alone, its other fields at their defaults.
std::pair<rbac::Subject, bool> subjectFrom(const httpd::Request& r) {
  if (const auto* s = get<rbac::Subject>(r, kCaps)) return {*s, true};
  rbac::Subject s;
  s.AccountID = AccountIDFrom(r);
  return {std::move(s), false};
}

}  // namespace coordapi
