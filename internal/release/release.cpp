// Loading and verifying the release directory; the reads of the index.
#include "internal/release/release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/threadname.h"
#include "internal/crypto/encoding.h"
#include "internal/semver/semver.h"

namespace release {
namespace fs = std::filesystem;

namespace {

std::string errnoText(int e) { return std::strerror(e); }

// An empty dir yields the bare name, so a relative path never turns absolute through an added
// slash, and a trailing slash is not doubled: "rel/" and "a" give "rel/a".
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// The empty check matters because all_of is true for an empty range; without it "v1..2" would pass
// strictVersionDir.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Rounds to the nearest millisecond before formatting, so 1.6 ms counts as 2 ms; a plain
// duration_cast would cut it to 1 ms.
std::string elapsedMs(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  auto ms = std::chrono::round<std::chrono::milliseconds>(d);
  return base::FormatDuration(std::chrono::duration_cast<base::Duration>(ms));
}

void writeJSON(base::json::Writer& j, const FileInfo& f) {
  j.Object([&] {
    j.Key("sha256").String(f.SHA256);
    j.Key("size").Int(f.Size);
  });
}
// Fields are filled one after another and the first error ends the call, so a failed read can
// leave f partly filled.
base::Result<void> readJSON(const base::json::Obj& o, FileInfo* f) {
  TRY(base::json::Get(o, "sha256", &f->SHA256));
  return base::json::Get(o, "size", &f->Size);
}
void writeJSON(base::json::Writer& j, const Manifest& m) {
  j.Object([&] {
    j.Key("version").String(m.Version);
    j.Key("released_at").String(m.ReleasedAt);
    j.Key("min_compatible_version").String(m.MinCompatibleVersion);
    j.Key("notes").String(m.Notes);
    // The map iterates by file name, which keeps the written order the same whatever order the
    // entries were added in.
    j.Key("files").Map(m.Files, [&](const FileInfo& f) { writeJSON(j, f); });
  });
}
base::Result<void> readJSON(const base::json::Obj& o, Manifest* m) {
  TRY(base::json::Get(o, "version", &m->Version));
  TRY(base::json::Get(o, "released_at", &m->ReleasedAt));
  TRY(base::json::Get(o, "min_compatible_version", &m->MinCompatibleVersion));
  TRY(base::json::Get(o, "notes", &m->Notes));
  return base::json::Get(o, "files", &m->Files);
}
void writeJSON(base::json::Writer& j, const VersionInfo& v) {
  j.Object([&] {
    j.Key("version").String(v.Version);
    j.Key("complete").Bool(v.Complete);
    j.Key("released_at").String(v.ReleasedAt);
    j.KeyOmitEmpty("missing", v.Missing);
  });
}

base::Result<Manifest> LoadManifest(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("read manifest {}: open {}: {}", path, path, errnoText(errno)));
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt a read before it delivered anything; nothing was consumed, so the
    // same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      return base::Fail(fmt::format("read manifest {}: read {}: {}", path, path, errnoText(e)));
    }
    if (n == 0) break;
    // A read may return fewer bytes than the buffer holds, so only n bytes are appended and only a
    // return of 0 counts as the end of the file.
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Manifest m;
  if (auto r = base::json::Decode(text, &m); !r) {
    return base::Fail(base::Wrap(r.error(), fmt::format("parse manifest {}", path)));
  }
  return m;
}

// A read error is kept in err instead of being returned inside the loop, so the descriptor and the
// digest context are released on one path for success and failure alike. The digest computed after
// an error is thrown away.
base::Result<std::string> sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, errnoText(errno)));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(64 * 1024);
  std::optional<base::Error> err;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::Error(fmt::format("read {}: {}", path, errnoText(errno)));
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Sets len to the digest's real length, 32 bytes for SHA-256, which is less than the buffer's
  // maximum; encoding exactly len bytes gives the 64 digits.
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  if (err) return base::Fail(*err);
  return crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

bool strictVersionDir(std::string_view name) {
  if (name.size() < 2 || name[0] != 'v') return false;
  name.remove_prefix(1);
  for (int i = 0; i < 3; ++i) {
    auto dot = name.find('.');
    // Without a dot, substr takes the whole rest; the next check then returns before dot + 1 could
    // wrap around to 0.
    std::string_view part = i < 2 ? name.substr(0, dot) : name;
    if ((i < 2 && dot == std::string_view::npos) || !allDigits(part)) return false;
    if (i < 2) name.remove_prefix(dot + 1);
  }
  return true;
}

// Compares component by component and reads a missing one as 0, so "v1.2" and "v1.2.0" are equal
// and neither is less. Returning false for equal texts is what the sort in ListVersions requires
// of its comparison.
bool semverLess(std::string_view a, std::string_view b) {
  auto sa = semver::ParseLax(a), sb = semver::ParseLax(b);
  for (std::size_t i = 0; i < std::max(sa.size(), sb.size()); ++i) {
    std::uint64_t x = i < sa.size() ? sa[i].Value : 0, y = i < sb.size() ? sb[i].Value : 0;
    if (x != y) return x < y;
  }
  return false;
}

// The flag changes under the mutex so that a waiter cannot test it, miss the notification and then
// sleep for good.
void Service::doneFlag::Set() {
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
}
// Returns at once when the flag is already set, and goes back to sleep after a spurious wake-up.
// Nothing here clears the flag, so several callers may wait, early or late.
void Service::doneFlag::Wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

// Loads nothing itself: New fills the index and starts the loaders once the object exists.
Service::Service(token, std::string dir, Logger log) : dir_(std::move(dir)), log_(std::move(log)) {}

// The joinable checks cover a service whose loaders were never started, where join would throw.
Service::~Service() {
  // The loaders hold this; they finish on their own (no reload, no wait).
  if (versionsLoader_.joinable()) versionsLoader_.join();
  if (termRelayLoader_.joinable()) termRelayLoader_.join();
}

// The archive loader logs from its own thread, so a given Logger must cope with calls from threads
// other than the one that called New.
void Service::logf(std::string line) const {
  if (log_) log_(line);
  else base::Log(line);
}

// Shared by the latest release and the archive. It changes no member, so it needs no lock while it
// hashes. Callers recognise failure by an empty manifest version; a manifest without a files key
// gives neither verified nor missing files.
Service::loaded Service::loadVersion(const std::string& dir, std::string_view label) const {
  loaded out;
  auto m = LoadManifest(joinPath(dir, "manifest.json"));
  if (!m) {
    logf(fmt::format("release: no manifest at {} ({}): {}", dir, label, m.error().Text()));
    return out;
  }
  out.manifest = std::move(*m);
  if (out.manifest.Files) {
    for (const auto& [name, info] : *out.manifest.Files) {
      std::string path = joinPath(dir, name);
      auto sum = sha256File(path);
      if (!sum) {
        logf(fmt::format("release: {} {} read fail, skipping: {}", label, name, sum.error().Text()));
        // A bad file is recorded and the loop goes on, so one damaged file does not hide the
        // others of its version.
        out.missing.push_back(name);
        continue;
      }
      // A byte-for-byte text comparison: the computed digest is lower case, so a correct digest
      // written in upper case is still a mismatch.
      if (*sum != info.SHA256) {
        logf(fmt::format("release: {} {} sha256 mismatch, skipping", label, name));
        out.missing.push_back(name);
        continue;
      }
      struct stat st {};
      // A matching digest does not prove the manifest's size: five bytes listed as 4 pass the hash
      // check and fail here. The size kept in the entry therefore equals the one measured on disk.
      if (::stat(path.c_str(), &st) != 0 || static_cast<std::int64_t>(st.st_size) != info.Size) {
        logf(fmt::format("release: {} {} size/stat mismatch, skipping", label, name));
        out.missing.push_back(name);
        continue;
      }
      out.files.emplace(name, fileEntry{path, info.SHA256, info.Size});
    }
  }
  std::sort(out.missing.begin(), out.missing.end());
  return out;
}

// The latest release is stored before the loader threads start, so manifest_ and files_ are filled
// without a lock.
std::shared_ptr<Service> New(std::string dir, Logger log) {
  auto s = std::make_shared<Service>(Service::token{}, std::move(dir), std::move(log));
  auto latest = s->loadVersion(s->dir_, "latest");
  // An empty version, whether from a failed load or from the manifest itself, leaves the service
  // without a latest release even if some files were verified.
  if (!latest.manifest.Version.empty()) {
    std::size_t listed = latest.manifest.Files ? latest.manifest.Files->size() : 0;
    s->logf(fmt::format("release: {} ready, {}/{} files available", latest.manifest.Version, latest.files.size(),
                        listed));
    s->manifest_ = std::move(latest.manifest);
    // files_ orders its keys with another comparator type, so the map cannot be moved over whole.
    for (auto& [k, v] : latest.files) s->files_.emplace(k, std::move(v));
  }
  // The loaders get a plain pointer, which stays valid because the destructor joins them. If a
  // loader owned a shared_ptr, it could drop the last reference and run the destructor on its own
  // thread, which would then join itself.
  Service* raw = s.get();
  s->versionsLoader_ = std::jthread([raw] {
    base::NameThisThread("release load");
    raw->loadArchivedVersions();
  });
  s->termRelayLoader_ = std::jthread([raw] {
    base::NameThisThread("release load");
    raw->loadTermRelay();
  });
  return s;
}

void Service::loadArchivedVersions() {
  // Declared first and so destroyed last: waiters wake only after every version is indexed and the
  // summary is logged.
  struct finish {
    doneFlag& f;
    ~finish() { f.Set(); }
  } done{versionsLoaded_};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms do not throw on file system errors: a missing "versions" folder ends the
  // loop before it starts, and a failure midway keeps the names found so far.
  for (fs::directory_iterator it(fs::path(dir_) / "versions", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code sec;
    if (fs::exists(it->path() / "manifest.json", sec)) names.push_back(std::move(name));
  }
  // Directory order is unspecified. Sorting fixes which directory wins when two manifests state
  // the same version: the later name replaces the earlier one in insert_or_assign.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!strictVersionDir(name)) {
      logf(fmt::format("release: skip non-strict version dir {} (not ^vX.Y.Z$; download route would 404)",
                       base::Quote(name)));
      continue;
    }
    auto v = loadVersion(joinPath(joinPath(dir_, "versions"), name), name);
    if (v.manifest.Version.empty()) continue;
    // The version and the counts are taken now because the manifest and the files are moved away
    // below, before the log line needs them.
    std::string version = v.manifest.Version;
    std::size_t listed = v.manifest.Files ? v.manifest.Files->size() : 0, verified = v.files.size();
    {
      // Held only for the insertion; the slow hashing is already done, so readers are not kept
      // waiting by it.
      std::unique_lock lock(versionsMu_);
      versions_.insert_or_assign(version, versionSet{std::move(v.manifest), std::move(v.files), std::move(v.missing)});
    }
    logf(fmt::format("release: version {} loaded, {}/{} files available", version, verified, listed));
  }
  if (!names.empty()) {
    logf(fmt::format("release: {} archived version(s) loaded in {} (background)", names.size(), elapsedMs(start)));
  }
}

// Copies the summaries under the shared lock and sorts the copy after releasing it. While the
// loader still runs, the list holds only the versions indexed so far.
std::vector<VersionInfo> Service::ListVersions() const {
  std::vector<VersionInfo> out;
  {
    std::shared_lock lock(versionsMu_);
    out.reserve(versions_.size());
    for (const auto& [version, set] : versions_) {
      out.push_back(VersionInfo{version, !set.manifest.Version.empty() && set.missing.empty(),
                                set.manifest.ReleasedAt, set.missing});
    }
  }
  // Swapping the arguments puts the newest first. Versions that compare equal, such as "v1.2" and
  // "v1.2.0", keep the map's text order.
  std::stable_sort(out.begin(), out.end(),
                   [](const VersionInfo& a, const VersionInfo& b) { return semverLess(b.Version, a.Version); });
  return out;
}

bool Service::HasCompleteVersion(std::string_view version) const {
  std::shared_lock lock(versionsMu_);
  auto it = versions_.find(version);
  return it != versions_.end() && !it->second.manifest.Version.empty() && it->second.missing.empty();
}

// Returns a copy, since the loader may replace the stored set as soon as the lock is released.
std::optional<Manifest> Service::VersionManifest(std::string_view version) const {
  std::shared_lock lock(versionsMu_);
  auto it = versions_.find(version);
  if (it == versions_.end()) return std::nullopt;
  return it->second.manifest;
}

// Finds verified files only, so a file that is listed but missing gives nullopt just like an
// unknown version or name.
std::optional<fileEntry> Service::versionFile(std::string_view version, std::string_view name) const {
  std::shared_lock lock(versionsMu_);
  auto it = versions_.find(version);
  if (it == versions_.end()) return std::nullopt;
  auto f = it->second.files.find(std::string(name));
  if (f == it->second.files.end()) return std::nullopt;
  return f->second;
}

void Service::AwaitVersionsLoaded() { versionsLoaded_.Wait(); }
void Service::AwaitTermRelayLoaded() { termRelayLoaded_.Wait(); }

}  // namespace release
