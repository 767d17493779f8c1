// The terminal gateway client's calls: the request URLs it checks, the
// bearer tokens it mints per host, the JSON bodies it sends and the answers
// it reads.
#include "internal/termgwclient/termgwclient.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/token/issuer.h"

namespace termgwclient {

namespace {

// Turns each call on a terminal gateway host into one HTTP exchange and its outcome into a value
// or a wrapped error. The request structs become JSON through the writeJSON overloads, and
// doRequest carries the exchange: it mints a bearer for the target host, checks the URL, runs the
// transport under a deadline and then judges status, read error, size and acknowledgement, in that
// order. Sessions decodes the body it gets back, while the kill and ACL calls keep nothing but
// success or failure. A refused status and a missing acknowledgement also carry a typed detail
// with the host and path.
class issuerBearer final : public BearerSource {
 public:
  explicit issuerBearer(std::shared_ptr<const token::Issuer> iss) : iss_(std::move(iss)) {}
  base::Result<std::string> IssueTermgwInternal(std::string_view hostID) const override {
    return iss_->IssueTermgwInternal(hostID);
  }

 private:
  std::shared_ptr<const token::Issuer> iss_;
};

// Bytes of an unexpected answer kept in AckError and its message, so a whole HTML page does not
// end up in an error text.
constexpr std::size_t kAckBodyPrefix = 120;

std::string trimTrailingSlashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// Whether the URL is absolute with a scheme and a host, as a request needs.
std::optional<base::Error> checkRequestURL(std::string_view url) {
  auto u = base::ParseUrl(url);
  if (!u) return u.error();
  // Tested before the host, so a URL lacking both is reported for its scheme.
  if (u->Scheme.empty()) return base::Error(fmt::format("parse {}: missing protocol scheme", base::Quote(url)));
  if (u->Host.empty()) return base::Error(fmt::format("parse {}: missing host", base::Quote(url)));
  return std::nullopt;
}

// Puts the cause into the text for readers and also links it, so callers can still inspect the
// original error.
base::Error wrapf(std::string text, const base::Error& cause) {
  return base::Error::WithCause(std::move(text) + ": " + cause.Text(), cause);
}

}  // namespace

// A null issuer yields a null source, not a wrapper around null, so doRequest can refuse the call
// with "no bearer source" before anything is dereferenced.
std::shared_ptr<const BearerSource> IssuerBearer(std::shared_ptr<const token::Issuer> issuer) {
  if (!issuer) return nullptr;
  return std::make_shared<issuerBearer>(std::move(issuer));
}

void writeJSON(base::json::Writer& j, const KillRequest& r) {
  j.Object([&] { j.Key("session").String(r.Session); });
}
void writeJSON(base::json::Writer& j, const KillOwnedRequest& r) {
  j.Object([&] {
    j.Key("session").String(r.Session);
    j.Key("ownerUser").String(r.OwnerUser);
  });
}
void writeJSON(base::json::Writer& j, const KillDeviceRequest& r) {
  j.Object([&] {
    j.Key("vip").String(r.VIP);
    j.Key("deviceID").String(r.DeviceID);
  });
}
void writeJSON(base::json::Writer& j, const KillDeviceOwnedRequest& r) {
  j.Object([&] {
    j.Key("vip").String(r.VIP);
    j.Key("deviceID").String(r.DeviceID);
    j.Key("ownerUser").String(r.OwnerUser);
  });
}

// The key spelling is part of the wire format and differs from the kill bodies: "device_id" here,
// "deviceID" there.
void writeJSON(base::json::Writer& j, const ACLDevice& d) {
  j.Object([&] {
    j.Key("device_id").String(d.DeviceID);
    j.Key("account_id").String(d.AccountID);
    j.Key("virtual_ip").String(d.VirtualIP);
  });
}

void writeJSON(base::json::Writer& j, const ACLSnapshot& s) {
  j.Object([&] {
    j.Key("version").Uint(s.Version);
    j.Key("host_id").String(s.HostID);
    j.Key("issued_at").Time(s.IssuedAt);
    j.Key("devices").List(s.Devices, [&](const ACLDevice& d) { writeJSON(j, d); });
  });
}

void writeJSON(base::json::Writer& j, const Ack& a) {
  j.Object([&] {
    j.Key("ok").Bool(a.OK);
    j.KeyOmitEmpty("scope", a.Scope);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, Ack* a) {
  TRY(base::json::GetBool(o, "ok", &a->OK));
  return base::json::GetString(o, "scope", &a->Scope);
}

// Compares bytes instead of decoding, so the pair must arrive without spaces:
// {"ok":true,"scope":"owner"} matches, {"scope": "owner"} does not.
bool ownerAck(std::string_view answer) { return answer.find(R"("scope":"owner")") != std::string_view::npos; }

// A body that does not decode, such as an HTML page, counts as no acknowledgement and not as a
// separate error.
bool okAck(std::string_view answer) {
  Ack a;
  if (!base::json::Decode(answer, &a)) return false;
  return a.OK;
}

Client Client::NewWithOptions(std::chrono::milliseconds dialTimeout, std::chrono::milliseconds overall,
                              std::shared_ptr<const Transport> transport) {
  // Zero or negative durations select the defaults. This runs before the default transport is
  // built, which therefore gets a positive dial timeout; a transport passed in is used as it is.
  if (dialTimeout <= std::chrono::milliseconds::zero()) dialTimeout = kDefaultDialTimeout;
  if (overall <= std::chrono::milliseconds::zero()) overall = kDefaultOverall;
  if (!transport) transport = NewDefaultTransport(dialTimeout);
  return Client(dialTimeout, overall, std::move(transport));
}

// Returns the unexpected itself, so it converts to a Result of whatever value type the caller
// returns.
std::unexpected<base::Error> Client::marshalFailed(const Target& t, std::string_view path, const base::Error& err) {
  return base::Fail(wrapf(fmt::format("termgw: marshal {} body for host {}", path, base::Quote(t.HostID)), err));
}

// Returns the body of a 200 answer, or the first failure met. The target's bearer source and URL
// are tested before the transport is touched, so a bad target causes no traffic.
base::Result<std::string> Client::doRequest(const base::Context& ctx, const Target& t, std::string_view method,
                                            std::string_view path, std::optional<std::string> body,
                                            std::size_t limit, bool refuseOverLimit, Check check) const {
  const std::string host = base::Quote(t.HostID);
  if (!t.Bearer) return base::Fail(fmt::format("termgw: no bearer source for host {}", host));
  // Minted anew for every call and bound to this host's ID. It happens before the timeout below
  // starts, so minting does not use up the exchange's time.
  auto bearer = t.Bearer->IssueTermgwInternal(t.HostID);
  if (!bearer) return base::Fail(wrapf(fmt::format("termgw: mint internal bearer for host {}", host), bearer.error()));

  auto [callCtx, cancel] = base::Context::WithTimeout(ctx, overall_);
  // Runs cancel on every return path. It holds a reference, so it must be declared after cancel in
  // order to be destroyed first.
  struct cancelOnExit {
    std::function<void()>& f;
    ~cancelOnExit() { f(); }
  } onExit{cancel};

  Request req{.Method = std::string(method), .URL = trimTrailingSlashes(t.BaseURL) + std::string(path)};
  if (auto bad = checkRequestURL(req.URL)) {
    return base::Fail(wrapf(fmt::format("termgw: build {} {} request for host {}", method, path, host), *bad));
  }
  // Absence, not emptiness, decides: an empty string would still be sent as JSON, while the GET of
  // Sessions passes nullopt and gets no Content-Type.
  if (body) {
    req.Headers.emplace_back("Content-Type", "application/json");
    req.Body = std::move(body);
  }
  req.Headers.emplace_back("Authorization", "Bearer " + *bearer);
  req.ReadLimit = limit;

  auto ans = transport_->RoundTrip(callCtx, req);
  if (!ans) {
    return base::Fail(wrapf(fmt::format("termgw: {} {} to host {} failed", method, path, host), ans.error()));
  }
  // Other 2xx codes are refused too. The status comes before the read error, so a 401 whose body
  // broke off is still reported as a 401.
  if (ans->Status != 200) {
    auto d = std::make_shared<StatusError>();
    d->Host = t.HostID;
    d->Path = std::string(path);
    d->Code = ans->Status;
    return base::Fail(base::Error::WithDetail(fmt::format("termgw: host {} {} returned {}", host, path, d->Code), d));
  }
  if (ans->ReadErr) {
    return base::Fail(wrapf(fmt::format("termgw: read {} response from host {}", path, host), *ans->ReadErr));
  }
  // Left to the caller, because a cut answer spoils a list that must be decoded whole but may
  // still hold a short acknowledgement.
  if (refuseOverLimit && ans->Truncated) {
    return base::Fail(fmt::format("termgw: read {} response from host {}: answer exceeds the limit of {} bytes",
                                  path, host, limit));
  }
  // With a null check a 200 is enough, whatever the body says.
  if (check && !check(ans->Body)) {
    auto d = std::make_shared<AckError>();
    d->Host = t.HostID;
    d->Path = std::string(path);
    // A 5000-byte page leaves its first 120 bytes here; a shorter body is kept whole.
    d->Body = ans->Body.substr(0, kAckBodyPrefix);
    return base::Fail(base::Error::WithDetail(
        fmt::format("termgw: host {} {} answered 200 without the expected ack (pre-upgrade termgw reverse-proxied it "
                    "to ttyd; nothing was applied on that host): {}",
                    host, path, base::Quote(d->Body)),
        d));
  }
  return std::move(ans->Body);
}

// Passes false for refuseOverLimit, so an answer over kPostAnswerLimit is not an error in itself:
// check sees just the part that was read.
base::Result<std::string> Client::postEncoded(const base::Context& ctx, const Target& t, std::string_view path,
                                              std::string body, Check check) const {
  return doRequest(ctx, t, "POST", path, std::move(body), kPostAnswerLimit, false, check);
}

base::Result<std::vector<termproto::HostWebtermSession>> Client::Sessions(const base::Context& ctx,
                                                                          const Target& t) const {
  // Passes true for refuseOverLimit, so an oversized list fails with an error that names the
  // limit, not with a puzzling JSON error about a cut body.
  TRY_ASSIGN(raw, doRequest(ctx, t, "GET", kPathSessions, std::nullopt, kSessionsAnswerLimit, true, nullptr));
  std::vector<termproto::HostWebtermSession> out;
  if (auto dec = base::json::Decode(raw, &out); !dec) {
    return base::Fail(
        wrapf(fmt::format("termgw: decode {} response from host {}", kPathSessions, base::Quote(t.HostID)), dec.error()));
  }
  return out;
}

// Asks for no acknowledgement, so success means that the host answered 200 and not that a session
// of that name existed.
base::Result<void> Client::Kill(const base::Context& ctx, const Target& t, std::string_view sessionName) const {
  TRY(post(ctx, t, kPathKill, KillRequest{.Session = std::string(sessionName)}, nullptr));
  return {};
}

base::Result<void> Client::KillOwned(const base::Context& ctx, const Target& t, std::string_view sessionName,
                                     std::string_view ownerUser) const {
  // ownerAck makes the host confirm the owner scope: a plain {"ok":true} fails here, as it does
  // not show that ownerUser was honoured.
  TRY(post(ctx, t, kPathKillOwned,
           KillOwnedRequest{.Session = std::string(sessionName), .OwnerUser = std::string(ownerUser)}, ownerAck));
  return {};
}

base::Result<void> Client::KillDevice(const base::Context& ctx, const Target& t, std::string_view vip,
                                      std::string_view deviceID) const {
  // Like Kill, this takes a bare 200 as success.
  TRY(post(ctx, t, kPathKillDevice, KillDeviceRequest{.VIP = std::string(vip), .DeviceID = std::string(deviceID)},
           nullptr));
  return {};
}

base::Result<void> Client::KillDeviceOwned(const base::Context& ctx, const Target& t, std::string_view vip,
                                           std::string_view deviceID, std::string_view ownerUser) const {
  // Needs the same owner confirmation as KillOwned.
  TRY(post(ctx, t, kPathKillDeviceOwned,
           KillDeviceOwnedRequest{
               .VIP = std::string(vip), .DeviceID = std::string(deviceID), .OwnerUser = std::string(ownerUser)},
           ownerAck));
  return {};
}

base::Result<void> Client::PushACL(const base::Context& ctx, const Target& t, const ACLSnapshot& snap) const {
  // okAck requires a decoded "ok" of true, so a 200 with {"ok":false} is a failed push.
  TRY(post(ctx, t, kPathACL, snap, okAck));
  return {};
}

}  // namespace termgwclient
