// The servers page's backups card and device-proof card.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/query/query_devices.h"
#include "internal/webui/frame/authz.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/servers/servers.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/webhttp/webhttp.h"

namespace webui {

namespace fs = std::filesystem;

namespace {

// Lists the backup files beside the running executable and the release directory, and shows and
// switches the device-proof setting. For backups, listMatches picks entries by name prefix, a
// filter function turns each into an entry with its size and time, and finish sorts them and fills
// the display texts. For device proof, both the GET and a successful POST end in the same card,
// rebuilt from the read model. The closing lookup maps handler names to the functions of the
// servers page, including ones defined elsewhere.
constexpr std::string_view kLoadFailed = "load failed";
constexpr std::string_view kProofReadErr = "开关当前值读取失败(库错或值不是合法布尔),切换已禁用;请刷新重试";
constexpr std::string_view kProofLegacyErr = "遗留行计数读取失败";
// The refusal names both accepted values, since a missing field must not be read as "off" for this
// switch.
constexpr std::string_view kProofEnabledRefusal = "enabled 必须显式为 \"1\" 或 \"0\"(这是安全开关:缺字段不等于关)";

}  // namespace

// Uses localtime_r, which writes to the caller's own struct, so concurrent requests do not share a
// buffer. The text must fit in 32 bytes with its end mark: strftime returns 0 when it does not,
// and the result is then an empty string. "%Y-%m-%d %H:%M:%S" needs 19 characters.
std::string localTimeText(const base::Time& t, const char* format) {
  const std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

namespace {

base::Time modTime(const struct stat& st) { return base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

// The entries of dir whose name begins with prefix and whose status (links
// followed) passes keep; unreadable entries are skipped, a directory that
// cannot be listed is the group's error.
template <typename Keep>
void listMatches(const fs::path& dir, std::string_view prefix, templates::backupGroup& g, Keep keep) {
  // The error_code forms are used so that a filesystem error is reported through ec and does not
  // throw out of the page.
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    // A directory that does not exist simply means there are no backups, so the group stays empty
    // without an error text.
    if (ec != std::errc::no_such_file_or_directory) g.Err = dir.string() + ": " + ec.message();
    return;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    struct stat st {};
    // Follows links, so a link to a file is listed with the target's size and time; a dangling
    // link fails here and is skipped.
    if (::stat(it->path().c_str(), &st) != 0) continue;
    // The filter both decides and converts: nullopt drops the entry, which is how a directory
    // named like a binary backup is left out.
    if (auto e = keep(it->path(), st)) g.Entries.push_back(std::move(*e));
  }
}

// Sorts newest first and fills the texts.
templates::backupGroup finish(templates::backupGroup g) {
  // Stable, so entries with the same time keep the order in which the directory listed them.
  std::stable_sort(g.Entries.begin(), g.Entries.end(),
                   [](const templates::backupEntry& a, const templates::backupEntry& b) { return b.ModTime < a.ModTime; });
  std::int64_t total = 0;
  for (auto& e : g.Entries) {
    total += e.Bytes;
    e.Size = humanBytes(e.Bytes);
    e.When = localTimeText(e.ModTime, "%Y-%m-%d %H:%M");
  }
  g.Count = static_cast<std::int64_t>(g.Entries.size());
  g.TotalSize = humanBytes(total);
  if (!g.Entries.empty()) {
    // Relies on the sort above: the back is the oldest and the front the newest, so the text reads
    // from oldest to newest. A single entry shows its date on both sides, and an empty group
    // leaves Range blank.
    g.Range = localTimeText(g.Entries.back().ModTime, "%Y-%m-%d") + " → " + localTimeText(g.Entries.front().ModTime, "%Y-%m-%d");
  }
  return g;
}

std::optional<templates::backupEntry> regularFile(const fs::path& p, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return templates::backupEntry{.Name = p.filename().string(), .ModTime = modTime(st),
                                .Bytes = static_cast<std::int64_t>(st.st_size)};
}

// The sizes of every non-directory entry below dir; symbolic links are not
// followed (a link counts as itself), unreadable parts are skipped.
std::int64_t treeBytes(const fs::path& dir) {
  std::int64_t total = 0;
  std::error_code ec;
  // Directory links are not entered, as the option to follow them is not given, so a link cycle
  // cannot trap the walk.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // lstat matches that choice: a link adds its own small size, not that of its target, which may
    // lie outside the backup.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) total += static_cast<std::int64_t>(st.st_size);
  }
  return total;
}

// Every failure gives an empty version, so a backup with a missing or damaged manifest is still
// listed.
std::string manifestVersion(const fs::path& dir) {
  auto text = base::ReadFile((dir / "manifest.json").string());
  if (!text) return "";
  // The last argument turns exceptions off; bad JSON then yields a discarded value, which the
  // is_object test below rejects.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return "";
  auto it = doc.find("version");
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Accepts only directories, the reverse of regularFile. The size comes from walking the whole
// tree, so the cost of listing grows with the number of files in all release backups.
std::optional<templates::backupEntry> releaseBackup(const fs::path& p, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  return templates::backupEntry{.Name = p.filename().string(), .Version = manifestVersion(p), .ModTime = modTime(st),
                                .Bytes = treeBytes(p)};
}

// Reads the Linux /proc link of the running process, so the result does not depend on the working
// directory or on how the program was started. On failure it is empty, and collectLocalBackups
// then leaves out both binary groups.
std::string executableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "";
  return exe.parent_path().string();
}

}  // namespace

std::string humanBytes(std::int64_t n) {
  if (n < 1024) return fmt::format("{}B", n);
  constexpr std::string_view units = "KMGTPE";
  double div = 1024;
  std::size_t idx = 0;
  // Stops at the last unit, E, which keeps the index inside the six letters of units. 1536 stays
  // at K and gives "1.5KB"; 1048576 moves on to M and gives "1.0MB".
  while (idx < 5 && static_cast<double>(n) >= 1024 * div) {
    div *= 1024;
    ++idx;
  }
  double v = static_cast<double>(n) / div;
  // Looks at the value as it will be printed: 1048575 / 1024 is 1023.999, which one decimal would
  // show as 1024.0, so it is moved up one unit.
  if (idx < 5 && std::round(v * 10) / 10 >= 1024) {
    v /= 1024;
    ++idx;
  }
  return fmt::format("{:.1f}{}B", v, units[idx]);
}

std::vector<templates::backupGroup> collectLocalBackups(const std::string& exeDir, const std::string& releaseDir) {
  std::vector<templates::backupGroup> out;
  if (!exeDir.empty()) {
    templates::backupGroup coord{.Label = "coord 二进制(本机)"};
    // The prefix includes ".bak-", so the running executable itself is not listed.
    listMatches(exeDir, "coord.bak-", coord, regularFile);
    out.push_back(finish(std::move(coord)));
    templates::backupGroup relay{.Label = "derp 二进制(本机)"};
    listMatches(exeDir, "derp.bak-", relay, regularFile);
    out.push_back(finish(std::move(relay)));
  }
  if (!releaseDir.empty()) {
    templates::backupGroup agent{.Label = "agent 升级通道"};
    // The backups are siblings of the release directory (its cleaned
    // path: a trailing separator names the same directory).
    fs::path rel = fs::path(releaseDir).lexically_normal();
    // "/srv/release/" has an empty file name after the last slash; taking the parent gives
    // "/srv/release", and only then is the next parent "/srv", where the backups lie.
    if (rel.filename().empty()) rel = rel.parent_path();
    listMatches(rel.parent_path(), "release.bak-", agent, releaseBackup);
    out.push_back(finish(std::move(agent)));
  }
  return out;
}

std::vector<templates::backupGroup> localBackups(const server& s) {
  // Found once per process, as the directory of the running executable is read a single time; the
  // release directory comes from the console on each call.
  static const std::string dir = executableDir();
  return collectLocalBackups(dir, s.deps.ReleaseDir);
}

// ---- device proof

base::Result<templates::deviceProofCard> deviceProofData(server& s, httpd::Request& r) {
  TRY_ASSIGN(snap, s.svc().Query.DeviceProof(r.ctx(), subjectFrom(r)));
  const coordsvc::DeviceProofView& v = snap.Value;
  templates::deviceProofCard c;
  // Without a session the CSRF field stays empty.
  if (const sessionInfo* si = sessionOf(r)) c.CSRF = si->CSRF;
  c.IsReadOnly = !s.deps.Writable;
  c.On = v.Require;
  c.LegacyRows = v.LegacyRows;
  // The read model's errors name what failed; the log lines carry their
  // causes after their own names.
  auto causeText = [](const base::Error& e) {
    const coordsvc::Error* se = coordsvc::AsError(e);
    return se && se->Cause ? se->Cause->Text() : e.Text();
  };
  if (v.RequireErr) {
    base::Logf("webui: read require_device_proof: {}", causeText(*v.RequireErr));
    // Off here is a placeholder and not the stored state; ReadErr is what tells the template that
    // the value is unknown.
    c.On = false;
    c.ReadErr = kProofReadErr;
  }
  // Handled apart from the switch, so a failed count still leaves a usable switch value.
  if (v.LegacyRowsErr) {
    base::Logf("webui: count legacy device rows: {}", causeText(*v.LegacyRowsErr));
    c.LegacyRows = 0;
    c.LegacyErr = kProofLegacyErr;
  }
  return c;
}

namespace {

void renderDeviceProof(server& s, httpd::Request& r, httpd::Response& w) {
  auto c = deviceProofData(s, r);
  if (!c) {
    base::Logf("webui: device proof card: {}", c.error().Text());
    return failInternal(w, kLoadFailed);
  }
  render(r, w, 200, s.tmplV2, "servers_device_proof", *c);
}

}  // namespace

void getServersDeviceProof(server& s, httpd::Request& r, httpd::Response& w) { renderDeviceProof(s, r, w); }

void postServersDeviceProof(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return failBadRequest(w, "bad form");
  const base::Values& body = (*form)->Values.Body;
  // A missing field becomes an empty string and is refused below together with values such as
  // "true" or "on".
  const std::string enabled = body.Has("enabled") ? body.Get("enabled") : std::string();
  if (enabled != "1" && enabled != "0") return failBadRequest(w, kProofEnabledRefusal);
  const std::string value = enabled == "1" ? "true" : "false";
  // Taken before the write so that the audit line can name the caller whatever the outcome.
  const std::string actor = s.auditActor(r);
  auto res = s.svc().Settings.SetSetting(r.ctx(), subjectFrom(r), coordsvc::RequireDeviceProofKey, value,
                                         base::Time::Now());
  // Called before the result is tested and given that result, so a failed attempt is passed to the
  // audit as well as a successful one.
  coordsvc::AuditAdminAction(actor, "set", std::string(coordsvc::RequireDeviceProofKey) + "=" + value, res);
  if (!res) return failInternal(w, "保存失败");
  // Reads the setting back through the query instead of echoing the posted value, so the card
  // shows what the read model now returns.
  renderDeviceProof(s, r, w);
}

// ---- the route family

httpd::Handler serversPageHandler(server& s, std::string_view name) {
  using fn = void (*)(server&, httpd::Request&, httpd::Response&);
  // Stays null for a name not in the list, and the empty handler returned then lets serversPages
  // report the name as unknown. Matching is exact and case-sensitive.
  fn f = nullptr;
  if (name == "getServers") f = getServers;
  if (name == "getServersBody") f = getServersBody;
  if (name == "postServersSettings") f = postServersSettings;
  if (name == "postServersDownloadLimits") f = postServersDownloadLimits;
  if (name == "postServersCoordServers") f = postServersCoordServers;
  if (name == "getServersDeviceProof") f = getServersDeviceProof;
  if (name == "postServersDeviceProof") f = postServersDeviceProof;
  if (name == "postServersTermgwHostSave") f = postServersTermgwHostSave;
  if (name == "postServersTermgwHostDelete") f = postServersTermgwHostDelete;
  if (name == "postServersRelayEntries") f = postServersRelayEntries;
  if (name == "postServersRelaySwitch") f = postServersRelaySwitch;
  if (!f) return {};
  // The handler owns a share of the server, so the server cannot be destroyed while the handler
  // exists. This needs a server already held by a shared_ptr, otherwise shared_from_this throws.
  return [self = s.shared_from_this(), f](httpd::Request& r, httpd::Response& w) { f(*self, r, w); };
}

}  // namespace webui
