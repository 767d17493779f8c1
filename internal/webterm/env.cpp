// The local terminal daemon's limits: checking the four settings and
// rewriting the daemon's environment file from them.
#include "internal/webterm/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <vector>

#include "internal/base/file.h"

namespace webterm {
namespace {

// One row serves both the form check and the read of stored settings: the key finds the stored
// text, the label opens the error message, lo and hi are inclusive bounds, and value points at the
// Cfg member to set.
struct field {
  std::string_view key, label;
  int lo, hi;
  int Cfg::*value;
};

// In the order the form is checked.
constexpr field kFields[] = {
    {kSettingMaxSessions, "每账号会话上限", 1, 32, &Cfg::Max},
    {kSettingIdleHours, "空闲回收(小时)", 4, 720, &Cfg::IdleHours},
    {kSettingHistory, "回滚行数", 100, 20000, &Cfg::History},
    {kSettingGlobalMax, "全局会话上限", 8, 512, &Cfg::GlobalMax},
};

// A decimal integer as Go's strconv.Atoi reads one: an optional sign and
// digits, nothing else, within 64 bits.
std::optional<long long> atoi(std::string_view s) {
  // from_chars takes a minus but no plus, so the plus is removed by hand. A minus right behind it
  // must be refused here, or "+-8" would be read as -8.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops without an error at the first character it cannot use: "1e4" gives 1 with end
  // at the "e". Comparing end with the end of the text refuses such input; a number beyond 64 bits
  // is reported through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads errno, so it must be called before close, unlink or another system call can overwrite the
// failure's cause.
base::Error osError(std::string_view what) { return base::Error(fmt::format("{}: {}", what, base::ErrnoText(errno))); }

// Creates dir and its missing parents with mode 0755 (less the umask); an
// existing directory is fine.
base::Result<void> mkdirAll(const std::filesystem::path& dir) {
  std::filesystem::path p;
  for (const auto& part : dir) {
    p /= part;
    // EEXIST also comes back for a plain file of that name. In the middle of the path the next
    // mkdir then fails; as the last part it gets through the loop and is caught by the stat below.
    if (::mkdir(p.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return base::Fail(base::Wrap(osError("mkdir " + p.string()), "mkdir " + dir.string()));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return base::Fail(base::Wrap(osError("mkdir " + dir.string()), "mkdir " + dir.string()));
  }
  return {};
}

}  // namespace

base::Result<Cfg> ValidateWebterm(std::string_view maxSessions, std::string_view idleHours, std::string_view history,
                                  std::string_view globalMax) {
  // Must stay in the order of kFields, with which it shares the index. Cfg declares its members in
  // another order.
  const std::string_view texts[] = {maxSessions, idleHours, history, globalMax};
  Cfg cfg;
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    const auto& f = kFields[i];
    auto v = atoi(texts[i]);
    if (!v) return base::Fail(base::Error(fmt::format("{} 必须是整数", f.label)));
    if (*v < f.lo || *v > f.hi) return base::Fail(base::Error(fmt::format("{} 必须在 {}–{} 之间", f.label, f.lo, f.hi)));
    // The range was tested on the 64-bit value, so the narrowing cast loses nothing.
    cfg.*f.value = static_cast<int>(*v);
  }
  return cfg;
}

Cfg FromKV(const base::Context& ctx, const SettingGetter& get) {
  Cfg cfg;
  for (const auto& f : kFields) {
    auto got = get(ctx, f.key);
    // The first test is a failed read, the second a key that was never set; both leave the member
    // at its default.
    if (!got || !*got) continue;
    auto v = atoi(**got);
    if (v && *v >= f.lo && *v <= f.hi) cfg.*f.value = static_cast<int>(*v);
  }
  return cfg;
}

std::string WebtermEnvText(const Cfg& cfg) {
  return fmt::format("WEBTERM_MAX={}\nWEBTERM_GLOBAL_MAX={}\nWEBTERM_IDLE_HOURS={}\nWEBTERM_HISTORY={}\n", cfg.Max,
                     cfg.GlobalMax, cfg.IdleHours, cfg.History);
}

base::Result<void> WriteWebtermEnv(const std::string& path, const Cfg& cfg) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  // A bare file name has an empty parent. The temporary has to be in the target's own directory,
  // because rename does not work across filesystems.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  TRY(mkdirAll(dir));

  std::string tmpl = (dir / ".webterm.env.XXXXXX").string();
  // mkostemp writes the chosen name over the X characters, so it needs a writable, null-terminated
  // buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // Mode 0600, and closed on exec: a child started meanwhile (the terminal
  // multiplexer runs as an account's user) must not inherit a write handle.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Wrap(osError("open " + tmpl), "create temp"));
  const std::string tmp(name.data());
  auto failed = [&](base::Error e, bool open) -> base::Result<void> {
    // The flag is false once close has been called, even if that failed: the number may already
    // belong to another file.
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(std::move(e));
  };

  const std::string text = WebtermEnvText(cfg);
  // write may take fewer bytes than offered, so off advances by what was accepted.
  for (std::size_t off = 0; off < text.size();) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(base::Wrap(osError("write " + tmp), "write temp"), true);
    }
    off += static_cast<std::size_t>(n);
  }
  // Flushed ahead of the rename, so that after a crash the final name does not refer to contents
  // that never reached the disk.
  if (::fsync(fd) != 0) return failed(base::Wrap(osError("sync " + tmp), "sync temp"), true);
  // Unlike a mode given at creation, fchmod ignores the umask, so the file gets exactly 0644.
  if (::fchmod(fd, 0644) != 0) return failed(base::Wrap(osError("chmod " + tmp), "chmod temp"), true);
  if (::close(fd) != 0) return failed(base::Wrap(osError("close " + tmp), "close temp"), false);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return failed(base::Wrap(osError(fmt::format("rename {} {}", tmp, path)), "rename"), false);
  }
  // The rename survives a crash once the directory is flushed; a failure
  // here changes nothing the caller can act on.
  if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return {};
}

std::pair<bool, std::string> StatWebtermEnv(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {false, ""};
  std::tm local{};
  const std::time_t t = st.st_mtim.tv_sec;
  ::localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return {true, buf};
}

base::Result<void> RebuildWebtermEnv(const base::Context& ctx, const SettingGetter& get, const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  struct stat st {};
  // Without this test WriteWebtermEnv would create the directory. Any stat failure other than
  // ENOENT goes on to the write, which then reports its own error.
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0 && errno == ENOENT) return {};
  return WriteWebtermEnv(path, FromKV(ctx, get));
}

}  // namespace webterm
