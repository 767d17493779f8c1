// The registry of open terminal tunnels and its sweep.
#include "internal/webui/frame/terminal_tunnels.h"

#include <algorithm>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/threadname.h"
#include "internal/base/time.h"

namespace webui {

namespace {

void logClosed(const terminalTunnelGrant& g, std::string_view why) {
  // Only the part of the target before "?" is logged, so a query never reaches the log: "/t/a?x=1"
  // gives "/t/a". Without a "?" find returns npos and substr keeps the whole target.
  base::Logf("webui: terminal tunnel closed for account {} path={}: {}", base::Quote(g.AccountID),
             std::string_view(g.Target).substr(0, g.Target.find('?')), why);
}

}  // namespace

terminalTunnels::terminalTunnels(terminalTunnelLimits limits, Recheck recheck)
    : limits_(limits), recheck_(std::move(recheck)) {}

terminalTunnels::~terminalTunnels() {
  // The sweep thread exists only once Add has run. The join must happen without mu_ held, because
  // the thread takes mu_ again before it sees the stop.
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
}

terminalTunnels::Place::~Place() {
  // reg_ is null once the place was moved from or used up by Add, so only an unused reservation is
  // given back.
  if (reg_) reg_->release(account_);
}

void terminalTunnels::release(const std::string& account) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(account);
  if (it == accounts_.end()) return;
  // The count is unsigned: going below zero would wrap to a huge number and block the account.
  if (it->second.places > 0) --it->second.places;
  if (it->second.places == 0 && it->second.open.empty()) accounts_.erase(it);
}

// The caller holds mu_. Places still waiting for a tunnel count like open ones: 2 places and 3
// entries, one of them closed, make 4.
std::size_t terminalTunnels::heldLocked(accountTunnels& a) {
  std::erase_if(a.open, [](const entry& e) {
    auto t = e.tunnel.lock();
    return !t || t->Closed();
  });
  return a.places + a.open.size();
}

std::optional<terminalTunnels::Place> terminalTunnels::Reserve(std::string_view account, std::string_view path) {
  std::size_t held = 0;
  {
    std::lock_guard lock(mu_);
    auto& a = accounts_[std::string(account)];
    held = heldLocked(a);
    // Checking and counting happen under one lock, so two handshakes cannot both take the last
    // place: with a cap of 16 and 15 held, the second one sees 16.
    if (held < limits_.PerAccount) {
      ++a.places;
      return Place(this, std::string(account));
    }
  }
  base::Logf("webui: terminal tunnel refused for account {} path={}: {} open, at most {}", base::Quote(account), path,
             held, limits_.PerAccount);
  return std::nullopt;
}

void terminalTunnels::Add(Place place, std::shared_ptr<httpd::Tunnel> tunnel, terminalTunnelGrant grant) {
  std::lock_guard lock(mu_);
  auto& a = accounts_[place.account_];
  a.open.push_back(entry{std::move(tunnel), std::move(grant)});
  // The place turns into an open entry under the same lock, so no other thread sees the tunnel
  // counted twice or not at all.
  if (a.places > 0) --a.places;
  // Keeps the destructor of place from giving back a second place.
  place.reg_ = nullptr;
  if (!sweeper_.joinable()) sweeper_ = std::jthread([this](std::stop_token stop) {
      base::NameThisThread("tunnel sweeper");
      loop(stop);
    });
}

std::size_t terminalTunnels::Held(std::string_view account) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(account);
  return it == accounts_.end() ? 0 : heldLocked(it->second);
}

void terminalTunnels::Sweep() {
  std::vector<entry> all;
  {
    std::lock_guard lock(mu_);
    for (auto it = accounts_.begin(); it != accounts_.end();) {
      // Called for its pruning; the count is not used here.
      heldLocked(it->second);
      all.insert(all.end(), it->second.open.begin(), it->second.open.end());
      if (it->second.places == 0 && it->second.open.empty()) it = accounts_.erase(it);
      else ++it;
    }
  }
  // The checks read the store: no lock is held while they run.
  for (const auto& e : all) {
    // The tunnel may have ended since the copy was made; the shared pointer keeps it alive through
    // the checks below.
    auto tunnel = e.tunnel.lock();
    if (!tunnel || tunnel->Closed()) continue;
    if (std::chrono::steady_clock::now() - tunnel->LastActivity() >= limits_.Idle) {
      tunnel->Close();
      logClosed(e.grant,
                "no traffic for " + base::FormatDuration(std::chrono::duration_cast<base::Duration>(limits_.Idle)));
      continue;
    }
    if (std::string why = recheck_(e.grant); !why.empty()) {
      tunnel->Close();
      logClosed(e.grant, why);
    }
  }
}

void terminalTunnels::CloseSession(std::string_view sessionCookie) {
  // An empty value would match every grant stored without a cookie.
  if (sessionCookie.empty()) return;
  std::vector<entry> theirs;
  {
    std::lock_guard lock(mu_);
    for (auto& [account, a] : accounts_) {
      for (const auto& e : a.open)
        if (e.grant.SessionCookie == sessionCookie) theirs.push_back(e);
    }
  }
  for (const auto& e : theirs) {
    auto tunnel = e.tunnel.lock();
    if (!tunnel || tunnel->Closed()) continue;
    tunnel->Close();
    logClosed(e.grant, "signed out");
  }
}

void terminalTunnels::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // The predicate is always false, so only the timeout or a stop ends the wait. The first sweep
    // thus comes one full period after the thread starts.
    if (wake_.wait_for(lock, stop, limits_.Sweep, [] { return false; }) || stop.stop_requested()) return;
    // Sweep locks mu_ itself, and a std::mutex must not be locked twice by one thread.
    lock.unlock();
    Sweep();
    lock.lock();
  }
}

}  // namespace webui
