// The re-authentication window of bulk device actions: a correct password
// posted to "/ui/reauth" opens a window of 600 s for the session token it
// came with, inside which requests marked "X-Bulk-Op" pass the guard on the
// bulk delete and kick routes. The table lives in memory: a restart closes
// every window.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/time.h"
#include "internal/httpd/httpd.h"

namespace webui {

class server;

inline constexpr base::Duration kReauthWindow = std::chrono::seconds(600);

struct reauthState {
  using Clock = std::function<base::Time()>;
  explicit reauthState(Clock clock = [] { return base::Time::Now(); }) : now(std::move(clock)) {}

  // Opens or renews the window of the session token (closed entries go).
  void grant(std::string_view sessionToken);
  // Whether the token is non-empty and its window has time left.
  bool live(std::string_view sessionToken);
  // The time left for the session key (SHA-256 of the token); 0 when none.
  base::Duration left(std::string_view sessionKey);
  // True for the account's first rate-limit refusal in a quiet period of
  // the window's length.
  bool firstLimited(std::string_view accountID, base::Duration window);

  std::mutex mu;  // guards both maps
  Clock now;
  std::map<std::string, base::Time, std::less<>> until;    // session key -> closing time
  std::map<std::string, base::Time, std::less<>> limited;  // account id -> last audited refusal
};

// The value of the request's session cookie (sessionCookie); empty without
// one.
std::string sessionToken(const httpd::Request& r);

// A request with a non-empty "X-Bulk-Op" header and no live window answers
// 403 "批量操作需要先确认密码" with "X-Reauth-Required: 1"; every other one goes on.
httpd::Handler bulkReauthGuard(std::shared_ptr<reauthState> st, httpd::Handler next);

// "POST /ui/reauth" (signed in): the limit of wrong passwords
// (crypto::TakePasswordCheck), the password against the account's hash (a dummy comparison when there
// is no account), one audit line per attempt; 204 with
// "X-Reauth-Expires-In: 600" on success.
void postReauth(server& s, httpd::Request& r, httpd::Response& w);

}  // namespace webui
