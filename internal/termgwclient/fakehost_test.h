// A terminal gateway host for tests: an HTTP server on 127.0.0.1 (an
// ephemeral port) that serves the host API's six routes, checks every
// bearer token against the host's secret, records each call and answers as
// the test scripts it. Header-only so other packages' tests use it too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/httpd/server.h"
#include "internal/token/issuer.h"

namespace termgwclient::testing {

class FakeHost {
 public:
  struct Reply {
    int Status = 200;
    std::string Body = R"({"ok":true})";
    std::string ContentType = "application/json";
    bool Hang = false;  // answers only once released (or the fake ends)
  };
  struct Call {
    std::string Method;
    std::string Path;
    std::string ContentType;
    std::string Body;
    std::string BearerErr;  // "" when the token verified
  };

  FakeHost(std::string hostID, std::string secret)
      : hostID_(std::move(hostID)),
        issuer_(token::Issuer::NewIssuerWithSecrets({std::move(secret)}, std::chrono::minutes(1))) {
    auto ln = srv_.Listen({.name = "fake-termgw",
                           .address = "127.0.0.1:0",
                           .handler = [this](httpd::Request& r, httpd::Response& w) { serve(r, w); }});
    if (!ln) ADD_FAILURE() << ln.error().Text();
    else ln_ = *ln;
  }
  ~FakeHost() {
    {
      std::lock_guard lk(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    if (ln_) ln_->Close();
  }

  // Connections open to the host.
  std::size_t Connections() const { return ln_ ? ln_->Connections() : 0; }
  std::string URL() const { return ln_ ? "http://" + ln_->Addr() : "http://127.0.0.1:1"; }

  // The answer of every later call to the path (all paths: "").
  void Script(const std::string& path, Reply r) {
    std::lock_guard lk(mu_);
    replies_[path] = std::move(r);
  }
  // A host that keeps sessions: from now on "/api/sessions" lists these,
  // "/api/kill" ends every session of the name and "/api/kill-owned" only
  // the given owner's, each confirming as a current host does.
  struct Held {
    std::string Name;
    std::string OwnerUser;
  };
  void Hold(std::vector<Held> sessions) {
    std::lock_guard lk(mu_);
    held_ = std::move(sessions);
  }
  std::vector<Held> HeldSessions() const {
    std::lock_guard lk(mu_);
    return held_ ? *held_ : std::vector<Held>{};
  }
  void ReleaseHangs() {
    std::lock_guard lk(mu_);
    ++released_;
    cv_.notify_all();
  }

  std::vector<Call> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<Call> CallsTo(const std::string& path) const {
    std::lock_guard lk(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (c.Path == path) out.push_back(c);
    }
    return out;
  }
  // Waits until the path has seen n calls; false when the wait ran out.
  bool WaitForCalls(const std::string& path, std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      std::size_t seen = 0;
      for (const auto& c : calls_) seen += c.Path == path ? 1 : 0;
      return seen >= n;
    });
  }

 private:
  void serve(httpd::Request& r, httpd::Response& w) {
    Call c{.Method = r.Method(), .Path = r.Path(), .ContentType = r.Header().Get("Content-Type")};
    c.BearerErr = checkBearer(r.Header().Get("Authorization"));
    if (auto body = r.ReadBody(64 << 20)) c.Body = std::move(*body);
    Reply reply;
    std::unique_lock lk(mu_);
    if (auto it = replies_.find(c.Path); it != replies_.end()) reply = it->second;
    else if (auto all = replies_.find(""); all != replies_.end()) reply = all->second;
    if (held_ && c.BearerErr.empty()) serveHeld(c, reply);
    calls_.push_back(c);
    cv_.notify_all();
    if (!c.BearerErr.empty()) {
      lk.unlock();
      w.WriteHeader(401);
      return;
    }
    if (reply.Hang) {
      const int at = released_;
      cv_.wait(lk, [&] { return ending_ || released_ != at; });
    }
    lk.unlock();
    w.Header().Set("Content-Type", reply.ContentType);
    w.WriteHeader(reply.Status);
    (void)w.Write(reply.Body);
  }

  void serveHeld(const Call& c, Reply& reply) {
    if (c.Path == "/api/sessions") {
      nlohmann::json list = nlohmann::json::array();
      for (const Held& h : *held_) list.push_back({{"Name", h.Name}, {"OwnerUser", h.OwnerUser}});
      reply = Reply{.Body = list.dump()};
      return;
    }
    if (c.Path != "/api/kill" && c.Path != "/api/kill-owned") return;
    const auto body = nlohmann::json::parse(c.Body, nullptr, false);
    if (!body.is_object()) return;
    const std::string name = body.value("session", "");
    const bool owned = c.Path == "/api/kill-owned";
    const std::string owner = owned ? body.value("ownerUser", "") : "";
    std::erase_if(*held_, [&](const Held& h) { return h.Name == name && (!owned || h.OwnerUser == owner); });
    reply = Reply{.Body = owned ? R"({"ok":true,"scope":"owner"})" : R"({"ok":true})"};
  }

  // The host's own check of an internal token: HS256 under its secret, the
  // audience, the host claim and a lifetime of exactly 60 s.
  std::string checkBearer(const std::string& header) const {
    if (!header.starts_with("Bearer ")) return "no bearer";
    const std::string tok = header.substr(7);
    if (auto ok = issuer_->VerifyTermgwInternal(tok, hostID_); !ok) return ok.error().Text();
    auto claims = issuer_->verifyClaims(tok);
    if (!claims) return claims.error().Text();
    if (!claims->contains("iat") || !claims->contains("exp")) return "no iat or exp";
    if ((*claims)["exp"].get<std::int64_t>() != (*claims)["iat"].get<std::int64_t>() + 60) return "exp is not iat+60";
    return "";
  }

  std::string hostID_;
  std::unique_ptr<token::Issuer> issuer_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Reply> replies_;
  std::vector<Call> calls_;
  std::optional<std::vector<Held>> held_;
  int released_ = 0;
  bool ending_ = false;
  httpd::Server srv_;
  std::shared_ptr<httpd::Listener> ln_;
};

}  // namespace termgwclient::testing
