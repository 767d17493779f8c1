// The release routes and the one file-streaming routine they share.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/httpd/httpd.h"
#include "internal/release/pump.h"
#include "internal/release/release.h"

namespace release {
namespace {

constexpr std::size_t kPiece = 64 * 1024;

template <typename T>
void writeJSONAnswer(httpd::Response& w, int status, const T& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  auto body = base::json::Encode(v);
  if (!body) return;
  *body += '\n';
  (void)w.WriteMoved(std::move(*body));
}

struct errorBody {
  std::string code, message;
};
void writeJSON(base::json::Writer& j, const errorBody& e) {
  j.Object([&] {
    j.Key("code").String(e.code);
    if (!e.message.empty()) j.Key("message").String(e.message);
  });
}
void writeError(httpd::Response& w, int status, std::string code, std::string message = {}) {
  writeJSONAnswer(w, status, errorBody{std::move(code), std::move(message)});
}
// The latest file route words its refusal; the version and terminal-relay
// file routes give the code alone.
void unknownLatestFile(httpd::Response& w) { writeError(w, 404, "unknown_file", "file not in allowlist"); }
void unknownFile(httpd::Response& w) { writeError(w, 404, "unknown_file"); }

struct versionsBody {
  const std::vector<VersionInfo>& versions;
};
void writeJSON(base::json::Writer& j, const versionsBody& b) {
  j.Object([&] { j.Key("versions").Value(b.versions); });
}
struct targetBody {
  std::string target;
};
void writeJSON(base::json::Writer& j, const targetBody& b) {
  j.Object([&] { j.Key("target").String(b.target); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// One open file, closed when the last holder lets go.
struct openFile {
  int fd = -1;
  ~openFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to want bytes at offset. A file that ends before (shrunk after
// start-up) fails: the declared length must be met or the answer cut.
base::Result<std::string> readPiece(int fd, std::int64_t offset, std::int64_t want) {
  std::string piece(static_cast<std::size_t>(std::min<std::int64_t>(want, kPiece)), '\0');
  for (;;) {
    ssize_t n = ::pread(fd, piece.data(), piece.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(fmt::format("read: {}", std::strerror(errno)));
    if (n == 0) return base::Fail(std::string("unexpected EOF"));
    piece.resize(static_cast<std::size_t>(n));
    return piece;
  }
}

// A writer without a connection (a recorder) has no deadlines: the whole
// range is copied into it as it stands.
base::Result<> copyWithStallDeadline(httpd::Response& w, int fd, std::int64_t offset, std::int64_t length,
                                     std::string_view name, const Logger& log) {
  log(fmt::format("release: write deadline unsupported for {} — 卡死连接保护未启用(检查中间件是否实现 Unwrap)", name));
  while (length > 0) {
    auto piece = readPiece(fd, offset, length);
    if (!piece) return base::Fail(piece.error());
    offset += static_cast<std::int64_t>(piece->size());
    length -= static_cast<std::int64_t>(piece->size());
    if (auto r = w.Write(*piece); !r) return r;
  }
  return {};
}

// One download on a connection. The head goes out, the slot is awaited,
// then the range is read in 64 KiB pieces on the stream pump and handed to
// the connection, each with the stall limit as its write deadline. Reading
// runs one piece ahead: while a piece is being written the pump reads the
// next, and the write's completion hands that one on at once from the
// connection's own thread, so the socket does not wait for a pump thread to
// be scheduled. No step blocks on the client: a slow download, or one
// waiting for its slot, holds no thread; it holds at most two pieces.
struct fileStream : std::enable_shared_from_this<fileStream> {
  httpd::Response w;
  std::shared_ptr<openFile> file;
  std::string name, pool;
  base::Duration stall{};
  base::Context ctx = base::Context::Background();
  std::shared_ptr<const downloadLimits> limits;
  Logger log;
  std::function<void()> giveBack = [] {};

  std::mutex mu;  // the fields below
  std::int64_t offset = 0, remaining = 0;  // what is still to be read
  bool reading = false, writing = false, ended = false;
  std::optional<std::string> ahead;  // read, waiting for the write before it
  std::optional<base::Error> failure;

  explicit fileStream(httpd::Response r) : w(std::move(r)) {}

  void start() {
    w.WriteAsync({}, [self = shared_from_this()](base::Result<> r) {
      streamPump::Get().Post([self, r = std::move(r)] { self->headSent(r); });
    });
  }

  void headSent(const base::Result<>& flushed) {
    if (!flushed) {
      log(fmt::format("release: cannot flush headers for {} ({}) — 跳过并发闸门直接流,避免排队拖超 agent 的 "
                      "ResponseHeaderTimeout",
                      name, flushed.error().Text()));
      return beginReading();
    }
    if (!limits) return beginReading();
    limits->acquireAsync(ctx, pool, [self = shared_from_this()](std::function<void()> release) {
      self->giveBack = std::move(release);
      self->beginReading();  // on the pump, or on this thread for a free slot
    });
  }

  void beginReading() {
    {
      std::lock_guard lock(mu);
      reading = true;
    }
    read();
  }

  // Under mu: true once, when nothing is read or written any more and the
  // range is done or failed.
  bool over() {
    if (ended || reading || writing || (!failure && (remaining > 0 || ahead))) return false;
    ended = true;
    return true;
  }

  // On the pump; the stream's only reader while reading is set.
  void read() {
    for (;;) {
      std::int64_t at, want;
      {
        std::unique_lock lock(mu);
        if (failure || remaining == 0) {
          reading = false;
          if (over()) {
            lock.unlock();
            end();
          }
          return;
        }
        at = offset;
        want = remaining;
      }
      auto p = readPiece(file->fd, at, want);
      std::unique_lock lock(mu);
      if (!p && !failure) failure = p.error();
      if (failure) continue;  // the write may have failed meanwhile
      offset += static_cast<std::int64_t>(p->size());
      remaining -= static_cast<std::int64_t>(p->size());
      if (writing) {
        ahead = std::move(*p);
        reading = false;
        return;
      }
      writing = true;
      lock.unlock();
      send(std::move(*p));
    }
  }

  void send(std::string piece) {
    w.SetWriteDeadline(std::chrono::steady_clock::now() + stall);
    w.WriteAsync(std::move(piece), [self = shared_from_this()](base::Result<> r) { self->written(r); });
  }

  // On the connection's thread.
  void written(const base::Result<>& r) {
    std::optional<std::string> next;
    bool kick = false, done = false;
    {
      std::lock_guard lock(mu);
      writing = false;
      if (!r) {
        if (!failure) failure = r.error();
        ahead.reset();
      } else if (ahead) {
        next = std::move(ahead);
        ahead.reset();
        writing = true;
      }
      if (!failure && !reading && remaining > 0) kick = reading = true;
      done = over();
    }
    if (next) send(std::move(*next));
    if (kick) streamPump::Get().Post([self = shared_from_this()] { self->read(); });
    if (done) streamPump::Get().Post([self = shared_from_this()] { self->end(); });
  }

  // Once, on the pump, when nothing is read or written any more.
  void end() {
    w.SetWriteDeadline(std::nullopt);
    giveBack();
    if (failure) {
      log(fmt::format("release: stream {}: {}", name, failure->Text()));
      w.Abort();  // the declared length was not met: the connection must not be reused
    }
    httpd::Deferred::Finish(w);
  }
};

}  // namespace

bool safeFileName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

std::optional<std::int64_t> rangeDigits(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

byteRange requestRange(std::optional<std::string_view> rangeHeader, std::optional<std::string_view> ifRange,
                       std::int64_t size, std::string_view etag) {
  byteRange whole;
  if (!rangeHeader || size <= 0) return whole;
  if (ifRange && *ifRange != etag) return whole;
  std::string_view value = *rangeHeader;
  auto eq = value.find('=');
  if (eq == std::string_view::npos || !iequal(trim(value.substr(0, eq)), "bytes")) return whole;
  std::string_view spec = value.substr(eq + 1);
  if (spec.find(',') != std::string_view::npos) return whole;
  spec = trim(spec);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view first = trim(spec.substr(0, dash)), last = trim(spec.substr(dash + 1));
  if (!first.empty()) {
    auto start = rangeDigits(first);
    if (!start) return whole;
    std::int64_t end = size - 1;
    if (!last.empty()) {
      auto e = rangeDigits(last);
      if (!e || *e < *start) return whole;
      end = std::min(*e, size - 1);
    }
    if (*start >= size) return {byteRange::Unsatisfiable};
    return {byteRange::Part, *start, end - *start + 1};
  }
  auto n = rangeDigits(last);
  if (!n) return whole;
  if (*n == 0) return {byteRange::Unsatisfiable};
  std::int64_t length = std::min(*n, size);
  return {byteRange::Part, size - length, length};
}

void Service::serveFileEntry(httpd::Request& r, httpd::Response& w, std::string_view name, std::string_view pool,
                             const fileEntry& f) {
  const std::string etag = "\"sha256-" + f.sha256 + "\"";
  auto rangeHeader = r.Header().Find("Range");
  auto ifRange = r.Header().Find("If-Range");
  byteRange br = requestRange(rangeHeader ? std::optional<std::string_view>(*rangeHeader) : std::nullopt,
                              ifRange ? std::optional<std::string_view>(*ifRange) : std::nullopt, f.size, etag);
  w.Header().Set("Accept-Ranges", "bytes");
  if (br.kind == byteRange::Unsatisfiable) {
    w.Header().Set("Content-Range", fmt::format("bytes */{}", f.size));
    return writeError(w, 416, "range_not_satisfiable");
  }
  auto file = std::make_shared<openFile>();
  file->fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) {
    logf(fmt::format("release: open {}: open {}: {}", f.path, f.path, std::strerror(errno)));
    return writeError(w, 500, "internal");
  }
  int status = 200;
  std::int64_t offset = 0, length = f.size;
  if (br.kind == byteRange::Part) {
    w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, f.size));
    status = 206;
    offset = br.start;
    length = br.length;
  }
  w.Header().Set("Content-Length", std::to_string(length));
  w.Header().Set("ETag", etag);
  w.Header().Set("Content-Type", name.ends_with(".txt") || name.ends_with(".sh") ? "text/plain; charset=utf-8"
                                                                                  : "application/octet-stream");
  auto parked = w.Defer();
  if (!parked) {  // no connection behind w (a recorder): copy on this thread
    w.WriteHeader(status);
    std::function<void()> giveBack = [] {};
    if (auto limits = currentLimits()) giveBack = limits->acquire(r.ctx(), pool);
    Logger log = [this](std::string_view line) { logf(std::string(line)); };
    auto copied = copyWithStallDeadline(w, file->fd, offset, length, name, log);
    giveBack();
    if (!copied) {
      logf(fmt::format("release: stream {}: {}", name, copied.error().Text()));
      w.Abort();
    }
    return;
  }
  auto answer = parked.Start();
  if (!answer) return;  // a shutdown closed the connection unanswered
  // A deferred answer starts with fresh headers: those set so far go along.
  for (const auto& [k, v] : w.Header().All()) answer->Header().Add(k, v);
  answer->WriteHeader(status);
  auto s = std::make_shared<fileStream>(std::move(*answer));
  s->file = std::move(file);
  s->name = std::string(name);
  s->pool = std::string(pool);
  s->offset = offset;
  s->remaining = length;
  s->stall = stallLimit_;
  s->ctx = parked.Context();
  s->limits = currentLimits();
  s->log = [self = shared_from_this()](std::string_view line) { self->logf(std::string(line)); };
  s->start();
}

void Service::ServeManifest(httpd::Request&, httpd::Response& w) {
  if (manifest_.Version.empty()) return writeError(w, 404, "no_release", "no release configured");
  writeJSONAnswer(w, 200, manifest_);
}

void Service::ServeFile(httpd::Request& r, httpd::Response& w) {
  std::string name = r.PathValue("name");
  if (!safeFileName(name)) return unknownLatestFile(w);
  auto it = files_.find(name);
  if (it == files_.end()) return unknownLatestFile(w);
  serveFileEntry(r, w, name, poolForRequest(r, name), it->second);
}

void Service::ServeVersions(httpd::Request&, httpd::Response& w) {
  auto list = ListVersions();
  writeJSONAnswer(w, 200, versionsBody{list});
}

void Service::ServeVersionManifest(httpd::Request& r, httpd::Response& w) {
  std::string version = r.PathValue("version");
  if (!strictVersionDir(version) || !HasCompleteVersion(version)) return writeError(w, 404, "unknown_version");
  auto m = VersionManifest(version);
  if (!m) return writeError(w, 404, "unknown_version");
  writeJSONAnswer(w, 200, *m);
}

void Service::ServeVersionFile(httpd::Request& r, httpd::Response& w) {
  std::string version = r.PathValue("version"), name = r.PathValue("name");
  if (!strictVersionDir(version) || !safeFileName(name)) return unknownFile(w);
  auto f = versionFile(version, name);
  if (!f) return unknownFile(w);
  serveFileEntry(r, w, name, poolForRequest(r, name), *f);
}

void Service::ServeTarget(httpd::Request& r, httpd::Response& w) {
  std::string device = r.Query("device");
  if (device.empty()) return writeError(w, 400, "missing_device");
  if (TargetLookup) {
    auto [version, found] = TargetLookup(r.ctx(), device);
    if (found && !version.empty() && version != manifest_.Version && HasCompleteVersion(version)) {
      return writeJSONAnswer(w, 200, targetBody{version});
    }
  }
  if (!manifest_.Version.empty()) return writeJSONAnswer(w, 200, targetBody{});
  writeError(w, 404, "no_release");
}

void Service::ServeTermRelayFile(httpd::Request& r, httpd::Response& w) {
  std::string version = r.PathValue("version"), name = r.PathValue("name");
  constexpr std::string_view prefix = "termgw-linux-";
  if (!name.starts_with(prefix)) return unknownFile(w);
  // The architecture's own check refuses anything but [a-z0-9]{1,16}.
  auto entry = termRelayEntry(version, std::string_view(name).substr(prefix.size()));
  if (!entry) return unknownFile(w);
  serveFileEntry(r, w, name, poolForRequest(r, name), *entry);
}

}  // namespace release
