// Release distribution: the agent builds (latest release and archived
// versions) and terminal-relay builds under the operator's release
// directory, verified once at start and served over HTTP with single byte
// ranges, a stall guard and soft download gates.
//
// Nothing is re-read while the process runs: every listed file is hashed
// and measured at load, and only files whose digest and size match their
// manifest are ever offered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace httpd {
class Request;
class Response;
}  // namespace httpd
namespace html {
class Builder;
}  // namespace html

namespace release {

struct FileInfo {
  std::string SHA256;  // "sha256": 64 lower-case hexadecimal digits
  std::int64_t Size = 0;  // "size"
};

struct Manifest {
  std::string Version;               // "version"
  std::string ReleasedAt;            // "released_at"
  std::string MinCompatibleVersion;  // "min_compatible_version"
  std::string Notes;                 // "notes"
  // "files"; absent (written as null) when the manifest had no files key.
  std::optional<std::map<std::string, FileInfo>> Files;
};
void writeJSON(base::json::Writer& j, const FileInfo& f);
base::Result<void> readJSON(const base::json::Obj& o, FileInfo* f);
void writeJSON(base::json::Writer& j, const Manifest& m);
base::Result<void> readJSON(const base::json::Obj& o, Manifest* m);

// Reads and parses one manifest file.
base::Result<Manifest> LoadManifest(const std::string& path);

// The SHA-256 of a file's whole content as 64 lower-case hexadecimal
// digits, read in pieces.
base::Result<std::string> sha256File(const std::string& path);

// One verified file.
struct fileEntry {
  std::string path;
  std::string sha256;
  std::int64_t size = 0;
};

// One archived version.
struct versionSet {
  Manifest manifest;
  std::map<std::string, fileEntry> files;  // verified files only
  std::vector<std::string> missing;        // listed but not verified, ascending
};

// The public summary of one archived version.
struct VersionInfo {
  std::string Version;               // "version"
  bool Complete = false;             // "complete"
  std::string ReleasedAt;            // "released_at"
  std::vector<std::string> Missing;  // "missing", left out when empty
};
void writeJSON(base::json::Writer& j, const VersionInfo& v);

// Go's text of the time since start, rounded to the millisecond.
std::string elapsedMs(std::chrono::steady_clock::time_point start);

// Strict agent-version directory names: "v" and three decimal numbers.
bool strictVersionDir(std::string_view name);
// A lax numeric order of version texts that never fails.
bool semverLess(std::string_view a, std::string_view b);

// Called once per download that reaches a gate: (pool, outcome, time waited).
using SlotObserver = std::function<void(std::string_view pool, std::string_view outcome, base::Duration waited)>;

// One pool's soft gate: at most its capacity of downloads hold a slot; a
// download waits for one at most `wait` and then goes on without. A waiting
// download holds no thread: it is a queue entry, a timer of the stream pump
// and a stop callback on its request's context.
class softSem {
 public:
  // (release, outcome): "direct", "waited", "overflow" or "canceled". The
  // release gives the slot back at most once, however often it is called.
  using Granted = std::function<void(std::function<void()> release, std::string_view outcome)>;

  softSem(int capacity, base::Duration wait) : capacity_(capacity), wait_(wait) {}
  // Takes a slot; granted runs at once when one is free (or there is no
  // gate), else on a pump thread when the wait ends. The caller keeps the
  // gate alive until then.
  void acquireAsync(const base::Context& ctx, Granted granted);
  // The same, waiting on the calling thread (never a pump thread).
  std::pair<std::function<void()>, std::string_view> acquire(const base::Context& ctx);
  int InUse() const;
  int Waiting() const;

 private:
  struct waiter;
  std::function<void()> holder();
  void giveBack();
  void claim(waiter& w);
  void resolve(const std::shared_ptr<waiter>& w, std::string_view outcome);
  void deliver(const std::shared_ptr<waiter>& w, std::string_view outcome);
  const int capacity_;
  const base::Duration wait_;
  mutable std::mutex mu_;
  int used_ = 0;
  std::list<std::shared_ptr<waiter>> waiters_;  // oldest first
};

// The gates in force, replaced whole on every change.
struct downloadLimits {
  std::shared_ptr<softSem> fleet;   // absent: no gate
  std::shared_ptr<softSem> manual;  // absent: no gate
  SlotObserver obs;
  // Takes a slot of the pool's gate ("manual", else fleet) and reports it to
  // the observer; granted gets the release function (see softSem).
  void acquireAsync(const base::Context& ctx, std::string_view pool,
                    std::function<void(std::function<void()> release)> granted) const;
  // The same, waiting on the calling thread; returns the release function.
  std::function<void()> acquire(const base::Context& ctx, std::string_view pool) const;
};

// "manual" for the download page's installers and ".msi", else "fleet".
std::string_view classifyDownload(std::string_view name);
// "manual" when the query's via is exactly "web", else by file name.
std::string_view poolForRequest(const httpd::Request& r, std::string_view name);

// The byte range of a download.
struct byteRange {
  enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
  std::int64_t start = 0;
  std::int64_t length = 0;
};
// Decides the single range to serve from the Range and If-Range values;
// every form that is not understood yields the whole file.
byteRange requestRange(std::optional<std::string_view> rangeHeader, std::optional<std::string_view> ifRange,
                       std::int64_t size, std::string_view etag);
// 1 to 18 decimal digits as a signed 64-bit value.
std::optional<std::int64_t> rangeDigits(std::string_view s);

// A terminal-relay build found by TermRelayArtifact.
struct TermRelayFile {
  std::string Version;
  std::string Name;  // "termgw-linux-" + architecture
  std::string SHA256;
  std::int64_t Size = 0;
};

// One platform card of the download page.
struct downloadCard {
  std::string OS;
  std::string Filename;
  std::string Href;
  std::string OneLiner;
  std::string Sha256;  // the first 12 characters of the digest
  std::string Note;
  std::string UninstallOneLiner;
  std::string UninstallPlatformNote;
};

// One row of the download page's table of every other file.
struct otherFile {
  std::string Name;
  std::string Href;
  std::int64_t Size = 0;
  std::string Sha256;  // the first 12 characters of the digest
};

// The values the download page shows.
struct pageData {
  bool Configured = false;
  std::string Version;
  std::string ReleasedAt;
  std::vector<downloadCard> Cards;
  std::vector<otherFile> Others;
  // The commands fetch or enrol over plain HTTP: the page warns above the
  // cards that what runs as root could have been changed on the way.
  bool PlainHTTP = false;
};

pageData buildPageData(const Manifest& latest, const std::map<std::string, fileEntry, std::less<>>& files,
                       std::string_view requestBase, std::string_view agentCoordURL,
                       std::string_view downloadFetchBase);
// The request's own address, "http://" or "https://" and its Host; none when
// the Host is not a host name, IPv4 or bracketed IPv6 address with an
// optional numeric port (it would go into commands people run as root).
// X-Forwarded-Proto counts only when it is exactly "http" or "https".
std::optional<std::string> baseURL(const httpd::Request& r);
// The "download" page.
void download(html::Builder& b, const pageData& p);
// A file name the file routes serve: one path element, never a way up.
bool safeFileName(std::string_view name);

// A lookup of a device's in-flight upgrade target: (version, found).
using TargetLookupFunc = std::function<std::pair<std::string, bool>(const base::Context& ctx, std::string_view deviceID)>;
using Logger = std::function<void(std::string_view line)>;

class Service : public std::enable_shared_from_this<Service> {
 public:
  struct token {};
  Service(token, std::string dir, Logger log);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The latest release's version, "" when there is none.
  std::string Version() const { return manifest_.Version; }
  // Every archived version indexed so far, newest first.
  std::vector<VersionInfo> ListVersions() const;
  bool HasCompleteVersion(std::string_view version) const;
  std::optional<Manifest> VersionManifest(std::string_view version) const;
  std::optional<fileEntry> versionFile(std::string_view version, std::string_view name) const;
  void AwaitVersionsLoaded();

  // Terminal-relay builds (all-or-nothing per version).
  std::optional<TermRelayFile> TermRelayArtifact(std::string_view version, std::string_view arch) const;
  std::string LatestTermRelayVersion() const;
  void AwaitTermRelayLoaded();

  // The two addresses of the download page, stored as given.
  void SetAgentCoordURL(std::string url) { agentCoordURL_ = std::move(url); }
  void SetDownloadFetchBase(std::string base) { downloadFetchBase_ = std::move(base); }

  // Download gates: a concurrency of 0 or less is no gate; a wait of 0 or
  // less is 60 s.
  void SetDownloadLimits(int fleet, int manual, base::Duration wait);
  void SetDownloadSlotObserver(SlotObserver obs);
  std::shared_ptr<const downloadLimits> currentLimits() const { return limits_.load(); }
  // How long one 64 KiB piece may wait for the client (60 s); set before
  // serving, by tests.
  void SetStallLimitForTest(base::Duration d) { stallLimit_ = d; }

  // Filled by start-up before serving; unset: every device follows the
  // latest release.
  TargetLookupFunc TargetLookup;

  // Handlers.
  void ServeIndex(httpd::Request& r, httpd::Response& w);
  void ServeManifest(httpd::Request& r, httpd::Response& w);
  void ServeFile(httpd::Request& r, httpd::Response& w);
  void ServeVersions(httpd::Request& r, httpd::Response& w);
  void ServeVersionManifest(httpd::Request& r, httpd::Response& w);
  void ServeVersionFile(httpd::Request& r, httpd::Response& w);
  void ServeTarget(httpd::Request& r, httpd::Response& w);
  void ServeTermRelayFile(httpd::Request& r, httpd::Response& w);

  // Streams one verified file (entity tag, single range, headers before the
  // slot wait, stall guard). The slot wait and the body copy hold no
  // thread: the copy runs piece by piece on the stream pump.
  void serveFileEntry(httpd::Request& r, httpd::Response& w, std::string_view name, std::string_view pool,
                      const fileEntry& f);

 private:
  friend std::shared_ptr<Service> New(std::string dir, Logger log);
  void logf(std::string line) const;
  struct loaded {
    Manifest manifest;
    std::map<std::string, fileEntry> files;
    std::vector<std::string> missing;
  };
  loaded loadVersion(const std::string& dir, std::string_view label) const;
  void loadArchivedVersions();
  void loadTermRelay();
  // A verified relay build: strict version, architecture [a-z0-9]{1,16}.
  std::optional<fileEntry> termRelayEntry(std::string_view version, std::string_view arch) const;
  std::optional<std::string> loadTermRelayVersion(const std::string& path, std::string_view name,
                                                  std::map<std::string, fileEntry>* files) const;

  // A loader's "wait group" of one unit.
  struct doneFlag {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    void Set();
    void Wait();
  };

  std::string dir_;
  Manifest manifest_;
  std::map<std::string, fileEntry, std::less<>> files_;
  Logger log_;
  std::string agentCoordURL_;
  std::string downloadFetchBase_;
  std::map<std::string, versionSet, std::less<>> versions_;
  mutable std::shared_mutex versionsMu_;
  doneFlag versionsLoaded_;
  std::map<std::string, std::map<std::string, fileEntry, std::less<>>, std::less<>> termRelay_;
  mutable std::shared_mutex termRelayMu_;
  doneFlag termRelayLoaded_;
  base::Duration stallLimit_ = std::chrono::seconds(60);
  std::mutex limitsMu_;
  std::atomic<std::shared_ptr<const downloadLimits>> limits_;
  std::jthread versionsLoader_;
  std::jthread termRelayLoader_;
};

// Builds the service: hashes the latest release before it returns and
// loads archived versions and terminal-relay builds in the background. It
// never fails: a missing or broken directory yields an empty service.
std::shared_ptr<Service> New(std::string dir, Logger log);

}  // namespace release
