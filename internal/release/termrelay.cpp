// Terminal-relay builds under {dir}/term-relay/{version}/: a version is
// offered only when every listed file checks out, and all accepted versions
// appear at once.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/release/release.h"
#include "internal/semver/semver.h"

namespace release {
namespace fs = std::filesystem;

namespace {

// Shared by the manifest name check and the lookups below, so the names accepted on loading and
// the names built for a query always agree.
constexpr std::string_view kTermgwPrefix = "termgw-linux-";

// Allows 1 to 16 characters, lower-case ASCII letters and digits only. The text becomes part of a
// file name, so a slash, dot or dash must not pass: "arm64" is accepted, "arm64/v8" is not.
bool relayArch(std::string_view arch) {
  return !arch.empty() && arch.size() <= 16 &&
         std::all_of(arch.begin(), arch.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// The prefix alone is refused, because the remainder is then empty. Names that pass hold no path
// separator, which keeps the joined path inside the version's directory.
bool relayFileName(std::string_view name) {
  return name.starts_with(kTermgwPrefix) && relayArch(name.substr(kTermgwPrefix.size()));
}

// Comparing a text with itself yields a value exactly when it parses, so only success matters here
// and the ordering is ignored.
bool strictRelayVersion(std::string_view v) { return semver::Compare(v, v).has_value(); }

}  // namespace

// Returns the reason for refusal, or nullopt on success. Entries go into files one by one as they
// pass, so after a refusal the map may be partly filled and the caller must drop it.
std::optional<std::string> Service::loadTermRelayVersion(const std::string& path, std::string_view name,
                                                         std::map<std::string, fileEntry>* files) const {
  if (!strictRelayVersion(name)) return "dir name is not a strict vX.Y.Z";
  auto m = LoadManifest(path + "/manifest.json");
  if (!m) return m.error().Text();
  if (m->Version != name) return fmt::format("manifest version {} != dir name", base::Quote(m->Version));
  if (!m->Files || m->Files->empty()) return "manifest lists no files";
  // Every name is checked before the first path is built from one.
  for (const auto& [file, info] : *m->Files) {
    if (!relayFileName(file)) return fmt::format("file {} is not termgw-linux-<goarch>", base::Quote(file));
  }
  for (std::string_view arch : {"amd64", "arm64"}) {
    std::string want = std::string(kTermgwPrefix) + std::string(arch);
    if (!m->Files->contains(want)) {
      return fmt::format("manifest lacks {} (a version must carry both amd64 and arm64)", want);
    }
  }
  for (const auto& [file, info] : *m->Files) {  // ascending
    std::string p = path + "/" + file;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fmt::format("{}: not a readable regular file", file);
    // The size comparison is cheap and comes first, so a file of the wrong length is refused
    // without being hashed.
    if (static_cast<std::int64_t>(st.st_size) != info.Size) return fmt::format("{}: size mismatch", file);
    auto sum = sha256File(p);
    if (!sum) return fmt::format("{}: read failed", file);
    if (*sum != info.SHA256) return fmt::format("{}: sha256 mismatch", file);
    files->emplace(file, fileEntry{p, *sum, info.Size});
  }
  return std::nullopt;
}

void Service::loadTermRelay() {
  // The destructor sets the flag on every way out, including the early return. Being declared
  // first, it runs last, after the new index is in place.
  struct finish {
    doneFlag& f;
    ~finish() { f.Set(); }
  } done{termRelayLoaded_};
  auto start = std::chrono::steady_clock::now();
  fs::path root = fs::path(dir_) / "term-relay";
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    // A missing directory just means there are no builds and is not logged. Either way termRelay_
    // keeps its present content.
    if (ec != std::errc::no_such_file_or_directory) {
      logf(fmt::format("release: term-relay: read {}: {}", root.string(), ec.message()));
    }
    return;
  }
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // Directory iteration has no specified order; sorting by name makes the log lines come out the
  // same way each time.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  decltype(termRelay_) index;
  for (const auto& e : entries) {
    std::error_code sec;
    // is_directory follows links, so the separate symlink test is needed.
    if (!e.is_directory(sec) || e.is_symlink(sec)) continue;  // a link to a folder is not taken
    std::string name = e.path().filename().string();
    // A fresh map for each version, so leftovers of a refused one never reach the index.
    std::map<std::string, fileEntry> files;
    if (auto reason = loadTermRelayVersion(e.path().string(), name, &files)) {
      logf(fmt::format("release: term-relay {} skipped: {}", base::Quote(name), *reason));
      continue;
    }
    logf(fmt::format("release: term-relay {} loaded, {} file(s)", name, files.size()));
    index.emplace(name, std::map<std::string, fileEntry, std::less<>>(files.begin(), files.end()));
  }
  // Counted before the move below, after which index no longer holds the versions.
  std::size_t accepted = index.size();
  {
    // Hashing is finished by now, so readers are held up only for the move and see either the old
    // index or the whole new one.
    std::unique_lock lock(termRelayMu_);
    termRelay_ = std::move(index);
  }
  if (!entries.empty()) {
    logf(fmt::format("release: term-relay: {} version(s) loaded in {} (background)", accepted, elapsedMs(start)));
  }
}

// Returns an empty string when nothing is loaded. The map's key order cannot serve here: "v1.10.0"
// sorts before "v1.9.0" as text, yet Compare ranks it higher, so it stays best.
std::string Service::LatestTermRelayVersion() const {
  std::shared_lock lock(termRelayMu_);
  std::string best;
  for (const auto& [version, files] : termRelay_) {
    if (best.empty()) {
      best = version;
      continue;
    }
    if (auto c = semver::Compare(version, best); c && *c > 0) best = version;
  }
  return best;
}

// Malformed arguments are turned away before the lock is taken. The entry is returned as a copy
// and so stays valid after the lock is released, even if the index is replaced.
std::optional<fileEntry> Service::termRelayEntry(std::string_view version, std::string_view arch) const {
  if (!strictRelayVersion(version) || !relayArch(arch)) return std::nullopt;
  std::string name = std::string(kTermgwPrefix) + std::string(arch);
  std::shared_lock lock(termRelayMu_);
  auto v = termRelay_.find(version);
  if (v == termRelay_.end()) return std::nullopt;
  auto f = v->second.find(name);
  if (f == v->second.end()) return std::nullopt;
  return f->second;
}

std::optional<TermRelayFile> Service::TermRelayArtifact(std::string_view version, std::string_view arch) const {
  auto f = termRelayEntry(version, arch);
  if (!f) return std::nullopt;
  return TermRelayFile{std::string(version), std::string(kTermgwPrefix) + std::string(arch), f->sha256, f->size};
}

}  // namespace release
