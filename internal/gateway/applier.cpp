// The gateway route applier: writing the proxy's route file atomically
// from the service rows and reloading the proxy when it changed.
#include "internal/gateway/applier.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

namespace gateway {

namespace {

// Turns an errno value into an Error; callers pass errno at once or save it first, because later
// cleanup calls may overwrite it.
base::Error sysErr(int err) { return base::Error(base::ErrnoText(err)); }

// Puts the failed step in front of the cause's text and keeps the cause attached, so callers can
// still inspect the underlying error.
base::Error stepErr(std::string text, const base::Error& cause) {
  return base::Error::WithCause(text + ": " + cause.Text(), cause);
}

// mkdir -p with mode 0755 for each directory it creates.
base::Result<void> mkdirAll(const std::string& dir) {
  // An empty dir is what atomicWrite passes for a path without a slash, meaning the current
  // directory, so there is nothing to create.
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(sysErr(ENOTDIR));
  }
  auto slash = dir.find_last_of('/');
  // Parents are created first: for "/a/b" this recurses into "/a", where the slash at 0 ends the
  // recursion. EEXIST from mkdir below is accepted because another process may create the
  // directory after the stat.
  if (slash != std::string::npos && slash > 0) TRY(mkdirAll(dir.substr(0, slash)));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(sysErr(errno));
  return {};
}

// An unset name, a failed lookup and an unknown group all give nullopt. The gid is returned by
// value, so nothing refers to the local buffer afterwards.
std::optional<gid_t> lookupGroup(const std::string& name) {
  if (name.empty()) return std::nullopt;
  group g{};
  group* out = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &out) != 0 || out == nullptr) return std::nullopt;
  return out->gr_gid;
}

// os.Rename's error text.
base::Result<void> renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(base::Error("rename " + from + " " + to + ": " + base::ErrnoText(errno)));
  }
  return {};
}

}  // namespace

Paths DefaultPaths() {
  return Paths{.CandidatePath = "/etc/caddy/gateway.d/routes.caddy.candidate",
               .LivePath = "/etc/caddy/gateway.d/routes.caddy",
               .StagingCaddyfile = "/run/caddy-gateway/staging.Caddyfile",
               .StatusPath = "/run/caddy-gateway/apply-status.json"};
}

base::Result<void> atomicWrite(const std::string& path, std::string_view bytes, mode_t mode, std::optional<gid_t> group,
                               mode_t fallbackMode, std::optional<base::Error>* groupErr) {
  auto slash = path.find_last_of('/');
  // The directory part keeps a lone root slash: "/x" gives "/", "a/x" gives "a" and "x" gives an
  // empty string.
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
  if (auto ok = mkdirAll(dir); !ok) return base::Fail(stepErr("gateway: mkdir " + dir, ok.error()));
  // The temporary name is fixed and sits beside the target, so the final rename stays within one
  // directory; two writers of the same path must not overlap. Apply's mutex ensures that for
  // writes made through one Applier.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(stepErr("gateway: open " + tmp, sysErr(errno)));
  // Cleanup for failures while fd is still open. err arrives by value, so close and unlink cannot
  // change the reported cause.
  auto failClosed = [&](const std::string& step, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(stepErr("gateway: " + step + " " + tmp, sysErr(err)));
  };
  // write may take fewer bytes than asked, so the loop advances by the count returned; an
  // interrupted call is repeated from the same offset.
  for (std::size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failClosed("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return failClosed("sync", errno);
  // A close error can report a failed write, so the file is not installed then. failClosed is not
  // used here, since it would close fd a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(stepErr("gateway: close " + tmp, sysErr(err)));
  }
  mode_t finalMode = mode;
  if (group) {
    // An owner of -1 leaves the owner unchanged; only the group is set.
    if (::chown(tmp.c_str(), static_cast<uid_t>(-1), *group) != 0) {
      if (groupErr) *groupErr = stepErr("gateway: chown " + tmp, sysErr(errno));
      finalMode = fallbackMode;
    }
  }
  // The mode given to open is narrowed by the umask and ignored if the temporary file already
  // exists. With umask 077, 0640 would become 0600 and shut the group out, so the mode is set
  // again here, before the file becomes visible under its real name.
  if (::chmod(tmp.c_str(), finalMode) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(stepErr("gateway: chmod " + tmp, sysErr(err)));
  }
  // Replaces the target in one step: a reader opening path gets either the whole old file or the
  // whole new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(stepErr("gateway: rename " + tmp + " -> " + path, sysErr(err)));
  }
  return {};
}

Applier::Applier(ListFunc list, std::string gwAuthUpstream, std::string proxySecret, std::string selfVIP, Paths paths,
                 std::shared_ptr<Runner> runner, ApplierOptions opts)
    : list_(std::move(list)),
      gwAuthUpstream_(std::move(gwAuthUpstream)),
      proxySecret_(std::move(proxySecret)),
      selfVIP_(std::move(selfVIP)),
      paths_(std::move(paths)),
      runner_(std::move(runner)),
      interval_(opts.Interval),
      secretGroup_(std::move(opts.SecretGroup)) {}

std::shared_ptr<Applier> NewApplier(ListFunc list, std::string gwAuthUpstream, std::string proxySecret,
                                    std::string selfVIP, Paths paths, std::shared_ptr<Runner> runner,
                                    ApplierOptions opts) {
  return std::make_shared<Applier>(std::move(list), std::move(gwAuthUpstream), std::move(proxySecret),
                                   std::move(selfVIP), std::move(paths), std::move(runner), std::move(opts));
}

// The group is looked up on each write, so a group created later is picked up without a restart.
// With a gid the file gets 0640; without one, or when chown fails, 0644.
base::Result<void> Applier::writeSecretFile(std::int64_t seq, const std::string& path, std::string_view bytes) {
  auto gid = lookupGroup(secretGroup_);
  std::optional<base::Error> groupErr;
  TRY(atomicWrite(path, bytes, gid ? 0640 : 0644, gid, 0644, &groupErr));
  // The exchange comes last in the condition, so the once-per-Applier flag is used up only when
  // there is something to warn about.
  if ((!gid || groupErr) && !warnedMode_.exchange(true)) {
    base::Logf("gateway: apply seq={} WARNING: {} is world-readable (mode 0644) although it holds the proxy secret: {}",
               seq, path,
               groupErr ? groupErr->Text() : "group " + base::Quote(secretGroup_) + " does not exist");
  }
  return {};
}

void Applier::writeStatus(std::int64_t seq, base::Time ts, std::string_view result,
                          const std::vector<Rejected>& rejected) {
  std::string body = encodeStatus(Status{.Seq = seq, .TS = ts, .Result = std::string(result), .Rejected = rejected});
  // A status failure is only logged; the result Apply returns stays that of the route update.
  if (auto ok = atomicWrite(paths_.StatusPath, body, 0644); !ok) {
    base::Logf("gateway: apply seq={} write status failed: {}", seq, ok.error().Text());
  }
}

Status Applier::Apply() {
  // Attempts run one at a time because they share the candidate, staging and temporary file names.
  // Taking the number under the lock makes seq follow the order of attempts, starting at 1.
  std::lock_guard lock(mu_);
  const std::int64_t seq = seq_.fetch_add(1) + 1;
  Status st{.Seq = seq, .TS = base::Time::Now(), .Result = "ok", .Rejected = {}};
  // Every return goes through here, so each attempt leaves a status record. st is captured by
  // reference, so rejections stored later are included.
  auto finish = [&](std::string_view result) {
    st.Result = std::string(result);
    writeStatus(st.Seq, st.TS, st.Result, st.Rejected);
    return st;
  };

  auto services = list_();
  if (!services) {
    base::Logf("gateway: apply seq={} list failed: {}", seq, services.error().Text());
    return finish("list_failed");
  }
  Generated gen = Generate(*services, gwAuthUpstream_, proxySecret_, selfVIP_);
  st.Rejected = std::move(gen.Rejected);
  // The proxy refuses to import an empty file, which would keep the last
  // service published forever: a comment stands in for no routes.
  std::string_view text = gen.Text.empty() ? EmptyRoutes : std::string_view(gen.Text);
  if (auto ok = writeSecretFile(seq, paths_.CandidatePath, text); !ok) {
    base::Logf("gateway: apply seq={} write candidate failed: {}", seq, ok.error().Text());
    return finish("write_failed");
  }
  {
    // The staging file holds just an import line, so the proxy checks the candidate apart from its
    // main configuration.
    const std::string staging = "import " + paths_.CandidatePath + "\n";
    int fd = ::open(paths_.StagingCaddyfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    std::string err = ok ? "" : "open " + paths_.StagingCaddyfile + ": " + base::ErrnoText(errno);
    if (ok) {
      ok = ::write(fd, staging.data(), staging.size()) == static_cast<ssize_t>(staging.size());
      if (!ok) err = "write " + paths_.StagingCaddyfile + ": " + base::ErrnoText(errno);
      // close runs even after a failed write, but its error is reported only if no earlier one
      // was.
      if (::close(fd) != 0 && ok) {
        ok = false;
        err = "close " + paths_.StagingCaddyfile + ": " + base::ErrnoText(errno);
      }
    }
    if (!ok) {
      base::Logf("gateway: apply seq={} write staging failed: {}", seq, err);
      return finish("write_failed");
    }
  }
  if (auto ok = runner_->Validate(paths_.StagingCaddyfile); !ok) {
    base::Logf("gateway: apply seq={} validate failed, live file untouched: {}", seq, ok.error().Text());
    // Moving the candidate aside replaces any earlier ".rejected" file; if the move fails, the
    // result is still validate_failed.
    if (auto moved = renameFile(paths_.CandidatePath, paths_.CandidatePath + ".rejected"); !moved) {
      base::Logf("gateway: apply seq={} could not move rejected candidate aside: {}", seq, moved.error().Text());
    }
    return finish("validate_failed");
  }
  // The live file changes only here, after validation, and takes over the candidate's mode and
  // group.
  if (auto ok = renameFile(paths_.CandidatePath, paths_.LivePath); !ok) {
    base::Logf("gateway: apply seq={} rename candidate->live failed: {}", seq, ok.error().Text());
    return finish("rename_failed");
  }
  if (auto ok = runner_->Reload(); !ok) {
    base::Logf("gateway: apply seq={} reload failed (live file IS updated, Caddy not yet told): {}", seq,
               ok.error().Text());
    return finish("reload_failed");
  }
  return finish("ok");
}

bool Applier::tick() {
  // The flag is cleared before the apply, so a mark made while Apply runs survives for the next
  // tick.
  if (!dirty_.exchange(false, std::memory_order_acq_rel)) return false;
  Apply();
  return true;
}

void Applier::Run(const base::Context& ctx) {
  const base::Duration interval = interval_ > base::Duration::zero() ? interval_ : std::chrono::seconds(3);
  // This first apply does not clear the dirty flag, so a mark made before Run causes another apply
  // at the first tick.
  Apply();
  auto next = base::Context::Clock::now() + interval;
  while (true) {
    auto now = base::Context::Clock::now();
    if (!ctx.Sleep(next > now ? next - now : base::Context::Clock::duration::zero())) return;
    // A ticker: the next tick keeps its period even when an apply ran long,
    // and ticks missed during an apply are dropped.
    next += std::chrono::duration_cast<base::Context::Clock::duration>(interval);
    // With a 3 s period, if the tick at 3 s applies until 10 s, the tick due at 6 s runs at 10 s,
    // the one due at 9 s is dropped and the next is due at 13 s.
    if (auto after = base::Context::Clock::now(); next <= after) {
      next = after + std::chrono::duration_cast<base::Context::Clock::duration>(interval);
    }
    tick();
  }
}

}  // namespace gateway
