// The route applier: keeps the reverse proxy's gateway routes in step with
// the gateway service rows. Writers only mark it dirty; a periodic tick
// coalesces the marks into one apply, which regenerates the route text,
// writes it as a candidate, has the proxy validate the candidate alone,
// promotes it to the live file, reloads the proxy and records the outcome
// in the status file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/gateway/routes.h"
#include "internal/store/gateway_services.h"

namespace gateway {

struct Paths {
  std::string CandidatePath;     // the freshly generated route text
  std::string LivePath;          // the route file the proxy imports
  std::string StagingCaddyfile;  // imports only the candidate, for validation
  std::string StatusPath;        // the apply-status record
};

// The paths start-up uses.
Paths DefaultPaths();

// The proxy's commands.
class Runner {
 public:
  virtual ~Runner() = default;
  // Tells the running proxy to load its main configuration again.
  virtual base::Result<void> Reload() = 0;
  // Checks a configuration without applying it.
  virtual base::Result<void> Validate(const std::string& configPath) = 0;
};

// Runs a program (found on the search path) with no standard input and no
// standard output, its standard error the coordinator's; a non-zero exit,
// a start failure, the time bound or the end of ctx is an error. A program
// still running at the bound or at the end of ctx is killed and reaped.
base::Result<void> runProgram(const base::Context& ctx, base::Duration bound, const std::string& bin,
                              const std::vector<std::string>& args);

using RunFunc = std::function<base::Result<void>(const std::string& bin, const std::vector<std::string>& args)>;

// The runner over the "caddy" program.
class caddyRunner final : public Runner {
 public:
  caddyRunner(std::string bin, std::string reloadConfig, RunFunc run)
      : bin_(std::move(bin)), reloadConfig_(std::move(reloadConfig)), run_(std::move(run)) {}
  // caddy reload --config <reloadConfig>
  base::Result<void> Reload() override;
  // caddy validate --config <path> --adapter caddyfile
  base::Result<void> Validate(const std::string& configPath) override;

 private:
  std::string bin_;
  std::string reloadConfig_;
  RunFunc run_;
};

// The main configuration the proxy is reloaded from.
inline constexpr std::string_view MainCaddyfile = "/etc/caddy/Caddyfile";
// How long one proxy command may run.
inline constexpr base::Duration CommandBound = std::chrono::seconds(60);

// A runner of "caddy" on the search path, each command bounded by bound
// and killed when ctx ends.
std::shared_ptr<Runner> NewCaddyRunner(const base::Context& ctx, std::string reloadConfig = std::string(MainCaddyfile),
                                       base::Duration bound = CommandBound);

using ListFunc = std::function<base::Result<std::vector<store::ResolvedGatewayService>>()>;

struct ApplierOptions {
  // The tick period; zero or less means 3 s.
  base::Duration Interval = std::chrono::seconds(3);
  // The group that may read the files holding the proxy secret (the
  // proxy's own); when it does not exist or cannot be set, those files are
  // written world-readable and one warning is logged.
  std::string SecretGroup = "caddy";
};

// The text written as the candidate when no service is published: the
// proxy refuses to import an empty file.
inline constexpr std::string_view EmptyRoutes = "# no published services\n";

class Applier {
 public:
  Applier(ListFunc list, std::string gwAuthUpstream, std::string proxySecret, std::string selfVIP, Paths paths,
          std::shared_ptr<Runner> runner, ApplierOptions opts = {});
  Applier(const Applier&) = delete;
  Applier& operator=(const Applier&) = delete;

  // Sets the dirty flag: one atomic store, never blocks.
  void MarkDirty() { dirty_.store(true, std::memory_order_release); }
  // Applies at once, then at every tick when the flag was set; returns
  // when ctx ends (after the apply in progress).
  void Run(const base::Context& ctx);
  // One complete attempt; also writes the status file.
  Status Apply();
  // One tick of Run: clears the flag and applies when it was set.
  // Returns whether it applied.
  bool tick();

  const Paths& paths() const { return paths_; }

 private:
  void writeStatus(std::int64_t seq, base::Time ts, std::string_view result, const std::vector<Rejected>& rejected);
  // Writes a file that holds the proxy secret (candidate): group-readable
  // by the proxy's group when possible.
  base::Result<void> writeSecretFile(std::int64_t seq, const std::string& path, std::string_view bytes);

  ListFunc list_;
  std::string gwAuthUpstream_;
  std::string proxySecret_;
  std::string selfVIP_;
  Paths paths_;
  std::shared_ptr<Runner> runner_;
  std::mutex mu_;
  std::atomic<std::int64_t> seq_{0};
  std::atomic<bool> dirty_{false};
  base::Duration interval_;
  std::string secretGroup_;
  std::atomic<bool> warnedMode_{false};
};

std::shared_ptr<Applier> NewApplier(ListFunc list, std::string gwAuthUpstream, std::string proxySecret,
                                    std::string selfVIP, Paths paths, std::shared_ptr<Runner> runner,
                                    ApplierOptions opts = {});

// Writes bytes to path through path + ".tmp" (directory created, synced,
// mode set explicitly, renamed over path). With a group, the file's group
// is set before its mode; when that fails the file gets fallbackMode and
// groupErr (when given) receives the failure, which does not fail the
// write.
base::Result<void> atomicWrite(const std::string& path, std::string_view bytes, mode_t mode,
                               std::optional<gid_t> group = std::nullopt, mode_t fallbackMode = 0644,
                               std::optional<base::Error>* groupErr = nullptr);

}  // namespace gateway
