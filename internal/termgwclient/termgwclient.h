// The client of the terminal gateway hosts' small HTTP API: list a host's
// terminal sessions, kill sessions one by one or per device, and push the
// host's access list. Every call carries a short-lived internal bearer
// token minted for that one host and signed with its own secret.
//
// The client never retries and never logs; its callers decide. It holds no
// mutable state of its own: one client is shared by every caller, and its
// transport pools connections per host.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/httpx/transport.h"
#include "internal/termproto/termproto.h"

namespace token {
class Issuer;
}

namespace termgwclient {

inline constexpr std::chrono::milliseconds kDefaultDialTimeout{2000};
inline constexpr std::chrono::milliseconds kDefaultOverall{5000};
inline constexpr std::chrono::seconds kKeepAlive{30};
// What a post reads of the answer at most; the rest is left unread.
inline constexpr std::size_t kPostAnswerLimit = 4096;
// What the session list may take; a longer answer is refused.
inline constexpr std::size_t kSessionsAnswerLimit = 4 << 20;

inline constexpr std::string_view kPathSessions = "/api/sessions";
inline constexpr std::string_view kPathKill = "/api/kill";
inline constexpr std::string_view kPathKillOwned = "/api/kill-owned";
inline constexpr std::string_view kPathKillDevice = "/api/kill-device";
inline constexpr std::string_view kPathKillDeviceOwned = "/api/kill-device-owned";
inline constexpr std::string_view kPathACL = "/api/acl";

// Mints the bearer token of one host.
class BearerSource {
 public:
  virtual ~BearerSource() = default;
  virtual base::Result<std::string> IssueTermgwInternal(std::string_view hostID) const = 0;
};

// A host's token issuer (the registry keeps one per host) as its bearer
// source.
std::shared_ptr<const BearerSource> IssuerBearer(std::shared_ptr<const token::Issuer> issuer);

// Where and how to call.
struct Target {
  std::string HostID;
  std::string BaseURL;  // every trailing "/" is dropped before the path
  std::shared_ptr<const BearerSource> Bearer;  // absent: the call is refused
};

// The host answered with a status other than 200.
struct StatusError : base::ErrorDetail {
  std::string Host;
  std::string Path;
  int Code = 0;
};

// The host answered 200 without the confirmation the call needs.
struct AckError : base::ErrorDetail {
  std::string Host;
  std::string Path;
  std::string Body;  // the first 120 bytes of the answer
};

// Request bodies.
struct KillRequest {
  std::string Session;
};
struct KillOwnedRequest {
  std::string Session;
  std::string OwnerUser;
};
struct KillDeviceRequest {
  std::string VIP;
  std::string DeviceID;
};
struct KillDeviceOwnedRequest {
  std::string VIP;
  std::string DeviceID;
  std::string OwnerUser;
};
void writeJSON(base::json::Writer& j, const KillRequest& r);
void writeJSON(base::json::Writer& j, const KillOwnedRequest& r);
void writeJSON(base::json::Writer& j, const KillDeviceRequest& r);
void writeJSON(base::json::Writer& j, const KillDeviceOwnedRequest& r);

// One row of a host's access list.
struct ACLDevice {
  std::string DeviceID;
  std::string AccountID;
  std::string VirtualIP;
  friend bool operator==(const ACLDevice&, const ACLDevice&) = default;
};

// The access list of one host as pushed to it.
struct ACLSnapshot {
  std::uint64_t Version = 0;  // the issue time in Unix nanoseconds
  std::string HostID;
  base::Time IssuedAt;
  std::vector<ACLDevice> Devices;  // written as [] when empty
};
void writeJSON(base::json::Writer& j, const ACLDevice& d);
void writeJSON(base::json::Writer& j, const ACLSnapshot& s);

// The confirmation a host answers to posts.
struct Ack {
  bool OK = false;
  std::string Scope;  // left out when empty
};
void writeJSON(base::json::Writer& j, const Ack& a);
base::Result<void> readJSON(const base::json::Obj& o, Ack* a);

// Confirmation checks of a 200 answer (the bytes read of it).
using Check = bool (*)(std::string_view answer);
// The exact 15 bytes "scope":"owner" somewhere in the answer.
bool ownerAck(std::string_view answer);
// The answer decodes as an Ack whose "ok" is true.
bool okAck(std::string_view answer);

// One HTTP exchange as the client hands it to a transport, and its answer.
using Request = httpx::HostRequest;
using Answer = httpx::HostAnswer;

// Sends requests. Fails only when no status arrived (connection, send,
// time-out, cancellation); the context's deadline bounds the whole call.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<Answer> RoundTrip(const base::Context& ctx, const Request& req) const = 0;
};

// The platform transport: libcurl with proxies from the environment,
// certificate verification on, connections kept per host and reused by
// every call, the dial limit and TCP keep-alive probes every 30 s.
std::shared_ptr<const Transport> NewDefaultTransport(std::chrono::milliseconds dialTimeout);

class Client {
 public:
  // The operations with the default limits.
  Client() : Client(NewWithOptions({}, {}, nullptr)) {}

  // A dial or overall limit of zero or less takes its default (2 s, 5 s);
  // without a transport, the default one with the dial limit is made.
  static Client NewWithOptions(std::chrono::milliseconds dialTimeout, std::chrono::milliseconds overall,
                               std::shared_ptr<const Transport> transport);

  base::Result<std::vector<termproto::HostWebtermSession>> Sessions(const base::Context& ctx,
                                                                    const Target& t) const;
  base::Result<void> Kill(const base::Context& ctx, const Target& t, std::string_view sessionName) const;
  base::Result<void> KillOwned(const base::Context& ctx, const Target& t, std::string_view sessionName,
                               std::string_view ownerUser) const;
  base::Result<void> KillDevice(const base::Context& ctx, const Target& t, std::string_view vip,
                                std::string_view deviceID) const;
  base::Result<void> KillDeviceOwned(const base::Context& ctx, const Target& t, std::string_view vip,
                                     std::string_view deviceID, std::string_view ownerUser) const;
  base::Result<void> PushACL(const base::Context& ctx, const Target& t, const ACLSnapshot& snap) const;

  // Encodes the body, sends it to the path and applies the check (none
  // when null); the bytes read of the answer.
  template <typename T>
  base::Result<std::string> post(const base::Context& ctx, const Target& t, std::string_view path, const T& body,
                                 Check check) const {
    auto enc = base::json::Encode(body);
    if (!enc) return marshalFailed(t, path, enc.error());
    return postEncoded(ctx, t, path, *enc, check);
  }

  std::chrono::milliseconds DialTimeout() const { return dialTimeout_; }
  std::chrono::milliseconds Overall() const { return overall_; }

 private:
  Client(std::chrono::milliseconds dial, std::chrono::milliseconds overall, std::shared_ptr<const Transport> tr)
      : dialTimeout_(dial), overall_(overall), transport_(std::move(tr)) {}

  static std::unexpected<base::Error> marshalFailed(const Target& t, std::string_view path, const base::Error& err);
  base::Result<std::string> postEncoded(const base::Context& ctx, const Target& t, std::string_view path,
                                        std::string body, Check check) const;
  base::Result<std::string> doRequest(const base::Context& ctx, const Target& t, std::string_view method,
                                      std::string_view path, std::optional<std::string> body, std::size_t limit,
                                      bool refuseOverLimit, Check check) const;

  std::chrono::milliseconds dialTimeout_;
  std::chrono::milliseconds overall_;
  std::shared_ptr<const Transport> transport_;
};

}  // namespace termgwclient
