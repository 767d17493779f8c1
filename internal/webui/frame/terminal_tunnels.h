// The terminal tunnels the console holds open (a terminal page's
// WebSocket through the terminal proxy), so that each lives only while the
// access that opened it lasts. One registry per console; one sweep over it,
// every Sweep, closes the tunnels that passed no byte for Idle and those
// whose session or access to the terminal is gone (asked again the way the
// handshake was let through); a sign-out closes its session's tunnels at
// once; a new tunnel past an account's cap is refused. Every close and
// refusal is logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/httpd/proxy.h"

namespace webui {

// A terminal that neither side used for half an hour is closed: long past
// a pause at the keyboard, short of keeping a tab forgotten overnight (or
// a peer gone without closing) connected. Its session stays on its host;
// reopening the terminal attaches to it again.
inline constexpr std::chrono::minutes kTerminalTunnelIdle{30};
// Open terminals per account: a person watches a few, an administrator a
// few devices' five slots each; every tunnel holds a terminal process on
// its host, so one account cannot hold them by the thousand.
inline constexpr std::size_t kTerminalTunnelsPerAccount = 16;
// How often the sweep asks again (well within the minute in which a
// sign-out, a revoked right or an ended share must close a tunnel).
inline constexpr std::chrono::seconds kTerminalTunnelSweep{30};

struct terminalTunnelLimits {
  std::chrono::steady_clock::duration Idle = kTerminalTunnelIdle;
  std::size_t PerAccount = kTerminalTunnelsPerAccount;
  std::chrono::steady_clock::duration Sweep = kTerminalTunnelSweep;
};

// What a tunnel's handshake was let through on, to be asked again.
struct terminalTunnelGrant {
  std::string AccountID;      // the viewer
  std::string SessionCookie;  // the session cookie's value the handshake carried
  std::string Target;         // the request as the browser sent it: escaped path and query
};

class terminalTunnels {
 public:
  // Why the grant no longer holds ("session ended", "access ended"), or ""
  // while it does. Runs on the sweep's thread.
  using Recheck = std::function<std::string(const terminalTunnelGrant&)>;

  terminalTunnels(terminalTunnelLimits limits, Recheck recheck);
  // Stops the sweep (waiting for one under way); the tunnels stay open.
  ~terminalTunnels();
  terminalTunnels(const terminalTunnels&) = delete;
  terminalTunnels& operator=(const terminalTunnels&) = delete;

  // Room for one more tunnel of an account, held from before the
  // handshake goes upstream until Add or the end of the holder.
  class Place {
   public:
    Place(Place&& o) noexcept : reg_(std::exchange(o.reg_, nullptr)), account_(std::move(o.account_)) {}
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    friend class terminalTunnels;
    Place(terminalTunnels* reg, std::string account) : reg_(reg), account_(std::move(account)) {}
    terminalTunnels* reg_;
    std::string account_;
  };
  // None when the account already holds PerAccount tunnels (logged).
  std::optional<Place> Reserve(std::string_view account, std::string_view path);
  // The tunnel the place was held for; the sweep starts with the first.
  void Add(Place place, std::shared_ptr<httpd::Tunnel> tunnel, terminalTunnelGrant grant);

  // One sweep now (the sweep's thread runs it every Sweep).
  void Sweep();
  // Closes at once every open tunnel whose handshake carried this session
  // cookie value (its session signed out), and no other.
  void CloseSession(std::string_view sessionCookie);
  // Open tunnels and places held for the account.
  std::size_t Held(std::string_view account);

 private:
  struct entry {
    std::weak_ptr<httpd::Tunnel> tunnel;  // a tunnel keeps itself while open
    terminalTunnelGrant grant;
  };
  struct accountTunnels {
    std::size_t places = 0;
    std::vector<entry> open;
  };
  void release(const std::string& account);
  std::size_t heldLocked(accountTunnels& a);  // drops the closed ones
  void loop(std::stop_token stop);

  const terminalTunnelLimits limits_;
  const Recheck recheck_;
  std::mutex mu_;
  std::map<std::string, accountTunnels, std::less<>> accounts_;
  std::condition_variable_any wake_;
  std::jthread sweeper_;  // last: stopped and joined first
};

}  // namespace webui
