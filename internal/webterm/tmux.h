// The local terminal session manager: the coordinator's handle on the
// per-account terminal multiplexer (tmux) servers of its own box. Every
// account's sessions live on a server of their own, run by the account's
// system user; the manager lists and kills them as that user, and, for the
// console's all-sessions view, finds every multiplexer socket on the box and
// lists or kills sessions on it as the socket's owner.
//
// It never creates sessions, users or directories. Commands are argument
// vectors (never a shell), session names are checked before anything runs
// and passed as "=name", and nothing ever runs as user or group 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/termproto/termproto.h"

namespace webterm {

// Where the account servers live on this system.
inline constexpr std::string_view kWebtermRunDir = "/run/velta-webterm";
// The bound of one multiplexer command.
inline constexpr std::chrono::seconds kTmuxCommandLimit{5};
// Sockets of the former shared terminal server and their owner.
inline constexpr std::string_view kLegacySocketPattern = "/tmp/tmux-*/velta-webterm";
inline constexpr std::string_view kLegacyUser = "velta-term";

// "invalid session name" and "refusing root/invalid owner".
extern const base::Error ErrInvalidSessionName;
extern const base::Error ErrRefusingOwner;

struct DiscoveredSocket {
  std::string Path;
  std::uint32_t UID = 0;
  std::uint32_t GID = 0;
  std::string Origin;  // "account" or "legacy"
  friend bool operator==(const DiscoveredSocket&, const DiscoveredSocket&) = default;
};

// What one command gave: its standard output and error together, and its
// failure (a non-zero exit, a time-out, a start that failed).
struct ExecResult {
  std::string Output;
  std::optional<base::Error> Err;
};

// The console's view of the manager.
class SessionManager {
 public:
  virtual ~SessionManager() = default;
  virtual base::Result<std::vector<termproto::Session>> List(const base::Context& ctx, std::string_view accountID) = 0;
  virtual base::Result<void> Kill(const base::Context& ctx, std::string_view accountID,
                                  std::string_view sessionName) = 0;
  virtual base::Result<void> KillDeviceSessions(const base::Context& ctx, std::string_view accountID,
                                                std::string_view deviceVIP, std::string_view fallback) = 0;
  virtual base::Result<void> KillDeviceSessionsForAccount(const base::Context& ctx, std::string_view accountID,
                                                          std::string_view deviceVIP, std::string_view fallback) = 0;
  // Never fails: a socket that cannot be listed is skipped.
  virtual base::Result<std::vector<termproto::HostWebtermSession>> ListAllHostSessions(const base::Context& ctx) = 0;
  virtual base::Result<void> KillBySocket(const base::Context& ctx, std::string_view socketPath, std::uint32_t uid,
                                          std::uint32_t gid, std::string_view sessionName) = 0;
};

class AccountTmux final : public SessionManager {
 public:
  // The four platform operations, replaceable as a whole.
  struct Ops {
    // A system user's ids, only when both are above 0.
    std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>(std::string_view user)> lookup;
    // Runs tmux with the arguments as uid:gid, the environment exactly
    // "TMUX_TMPDIR=<dir>", killed when ctx ends.
    std::function<ExecResult(const base::Context& ctx, std::uint32_t uid, std::uint32_t gid, std::string_view dir,
                             const std::vector<std::string>& args)>
        exec;
    std::function<std::vector<DiscoveredSocket>(std::string_view runDir)> discover;
    // The user name of an id; "" when the user database has none.
    std::function<std::string(std::uint32_t uid)> lookupUser;
  };

  // The manager over the run directory with the real operations.
  static std::shared_ptr<AccountTmux> NewAccountTmuxWebterm(std::string runDir);
  AccountTmux(std::string runDir, Ops ops) : runDir_(std::move(runDir)), ops_(std::move(ops)) {}

  base::Result<std::vector<termproto::Session>> List(const base::Context& ctx, std::string_view accountID) override;
  base::Result<void> Kill(const base::Context& ctx, std::string_view accountID, std::string_view sessionName) override;
  // Tries all five slots of the device. A session or server already gone
  // and an account without a local user count as success; every other
  // failure is returned, joined, after all five were tried.
  base::Result<void> KillDeviceSessions(const base::Context& ctx, std::string_view accountID,
                                        std::string_view deviceVIP, std::string_view fallback) override;
  base::Result<void> KillDeviceSessionsForAccount(const base::Context& ctx, std::string_view accountID,
                                                  std::string_view deviceVIP, std::string_view fallback) override;
  base::Result<std::vector<termproto::HostWebtermSession>> ListAllHostSessions(const base::Context& ctx) override;
  base::Result<void> KillBySocket(const base::Context& ctx, std::string_view socketPath, std::uint32_t uid,
                                  std::uint32_t gid, std::string_view sessionName) override;

  const std::string& RunDir() const { return runDir_; }

 private:
  struct creds {
    std::string user;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string dir;
  };
  std::optional<creds> credsOf(std::string_view accountID) const;
  // The account's command under the 5 s limit; the unavailable error when
  // the account has no local user.
  ExecResult run(const base::Context& ctx, std::string_view accountID, std::vector<std::string> args) const;
  ExecResult runAs(const base::Context& ctx, std::uint32_t uid, std::uint32_t gid, std::string_view dir,
                   const std::vector<std::string>& args) const;

  std::string runDir_;
  Ops ops_;
};

// Benign answers of the multiplexer: no server for the label, and (that or)
// no such session.
bool benignEmpty(std::string_view output);
bool benignGone(std::string_view output);

// The sockets under the run directory's account directories, then, when
// legacyOwner is not negative, the legacy pattern's matches owned by it.
// Symbolic links and paths that cannot be read are skipped.
std::vector<DiscoveredSocket> discoverWebtermSockets(std::string_view runDir, std::string_view legacyPattern,
                                                     std::int64_t legacyOwner);
// discoverWebtermSockets with the legacy pattern and the legacy user's id
// (-2 when that user does not exist).
std::vector<DiscoveredSocket> realDiscoverWebtermSockets(std::string_view runDir);
std::int64_t legacyOwnerUID();

// The real operations.
std::optional<std::pair<std::uint32_t, std::uint32_t>> lookupSystemUser(std::string_view user);
std::string lookupUserName(std::uint32_t uid);
ExecResult execTmux(const base::Context& ctx, std::uint32_t uid, std::uint32_t gid, std::string_view dir,
                    const std::vector<std::string>& args);
// The program path of name on the search path, or nothing.
std::optional<std::string> lookPath(std::string_view name);

}  // namespace webterm
