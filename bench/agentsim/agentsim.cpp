// agentsim: a load tool that starts a real coord on loopback, enrols many
// devices on the account road and parks every one of them on the peer-list
// long poll the way an agent does, then triggers changes and measures how
// long the wake-up takes and what the coord process spends on it.
//
// One process, a few event-loop threads (never one per agent); every
// request goes to 127.0.0.1; the run ends by itself after a bounded number
// of changes and a hard time cap.
//
//   agentsim --accounts 1 --devices 1000 --changes 3          fan-out of one account
//   agentsim --accounts 10 --devices 1000 --changes 0 --tls   memory of 10,000 TLS polls
//   agentsim --accounts 10 --devices 1000 --changes 0 --steady 60 --park-spread 30
//            --perf /tmp/coord.perf --perf-phase steady       steady re-polling, profiled
//   agentsim --prefill 10000 --devices 1000 --changes 0 --road key
//                                 enrolment on one reusable auth key into an account of 10,000
//   agentsim --accounts 1 --devices 2000 --changes 0 --shutdown-parked
//                                                         SIGTERM with every poll parked
//   agentsim --accounts 161 --devices 100 --big-account 1000 --changes 3 --steady 60
//            --park-spread 30 --register-after 1000
//                      17,000 agents with one account of 1,000 among them,
//                      then registrations on both roads under the parked fleet
//   agentsim --accounts 170 --devices 100 --changes 0 --park-spread 30 --storm term,kill
//                      coord stopped and started again under 17,000 parked agents
//   agentsim --prepare-db coord.db --accounts 10 --devices 1000
//   agentsim --attach 8080 --accounts 10 --devices 1000 --changes 0 --steady 3600 --park-spread 30
//            --restart-windows w.txt --writes-log writes.tsv --trickle-every 10 --reports-every 1000
//                      the soak (bench/soak/run.sh): agents of the accounts --prepare-db wrote,
//                      on a coord the caller starts, kills and restarts
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bench/agentsim/measure.h"
#include "internal/base/json.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/encoding.h"
#include "internal/crypto/authkey.h"
#include "internal/crypto/password.h"
#include "internal/crypto/random.h"
#include "internal/machinekey/machinekey.h"
#include "internal/protocol/accounts.h"
#include "internal/store/store.h"

extern char** environ;

namespace agentsim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Options {
  std::string coord_bin = COORD_BINARY;
  std::string host = "127.0.0.1";
  int accounts = 1;
  int devices = 100;  // per account
  int big_account = 0;  // devices of account 0 instead, when set
  int prefill = 0;    // rows per account written before start-up
  std::string road = "account";  // enrolment road: account or key
  bool tls = false;
  int threads = 4;
  int enrol_concurrency = 16;
  int changes = 3;  // per change kind
  int steady_seconds = 0;
  int steady_after = 0;  // seconds between the last change and the steady window
  int park_spread = 0;  // seconds over which the first polls are opened
  int max_seconds = 600;
  int poll_timeout = 75;  // client-side guard; the server answers every 30 s
  int read_chunk = 65536;  // bytes of an answer taken per read
  int change_timeout = 40;
  std::string perf_out;
  std::string perf_phase = "steady";
  std::string perf_call_graph = "fp";
  bool keep = false;
  bool table = false;
  bool shutdown_parked = false;
  // After the steady window: new devices enrolled on each road into an
  // account of their own while the fleet keeps re-polling.
  int register_after = 0;
  // How coord is stopped and started again under the parked agents, in
  // order: "term" (SIGTERM), "kill" (SIGKILL).
  std::vector<std::string> storm;
  // The soak: the caller runs the coord (and restarts it); the simulator
  // enrols, parks, keeps re-polling, trickles registrations and reports.
  std::string prepare_db;     // write the accounts into this database and exit
  int attach_port = 0;        // a coord already listening on host:port (0: start one)
  std::string windows_file;   // the restart windows, read when the soak ends
  std::string writes_log;     // every answered write that leaves a row, one a line
  int trickle_seconds = 0;    // one registration every so many seconds (0: none)
  int reports_ms = 0;         // one agent report every so many ms (0: none)
  int write_accounts = 0;     // the first so many accounts take the writes (0: all)
  int stats_seconds = 0;      // a progress line every so many seconds (0: none)
};

std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Wall-clock times of failures, judged against the restart windows once
// the soak ends.
class FailureLog {
 public:
  void Record(std::int64_t ms) {
    std::lock_guard lk(mu_);
    times_.push_back(ms);
  }
  std::vector<std::int64_t> Times() {
    std::lock_guard lk(mu_);
    return times_;
  }

 private:
  std::mutex mu_;
  std::vector<std::int64_t> times_;
};

// The agents' failures by kind ("connect: Connection refused", "HTTP
// 503"), counted over the whole run.
class ErrorKinds {
 public:
  void Add(const std::string& kind) {
    std::lock_guard lk(mu_);
    ++n_[kind];
  }
  std::map<std::string, std::int64_t> Snapshot() {
    std::lock_guard lk(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::int64_t> n_;
};

// ---------------------------------------------------------------------------
// The coord child process.

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int freePort(const std::string& host) {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address(host), 0));
  return a.local_endpoint().port();
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out,
            const std::string& err) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> av, ev;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : e) ev.push_back(s.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Nothing else of the simulator's: a coord started again while the
  // agents are connected would otherwise hold every agent's socket (the
  // sockets are not close-on-exec) and run out of descriptors at its cap.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  if (posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int waitExit(pid_t pid, std::chrono::seconds patience) {
  auto until = Clock::now() + patience;
  while (Clock::now() < until) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "agentsim: %s\n", msg.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------
// A blocking keep-alive client for the set-up and the writes.

struct Answer {
  int status = 0;
  std::string body;
};

class Ctl {
 public:
  Ctl(std::string host, int port) : host_(std::move(host)), port_(port) {}

  Answer Do(http::verb method, const std::string& target, const std::string& body = "",
            const std::string& bearer = "", const std::string& device = "") {
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        if (!s_) {
          s_.emplace(io_);
          s_->connect(tcp::endpoint(asio::ip::make_address(host_), static_cast<unsigned short>(port_)));
        }
        http::request<http::string_body> req{method, target, 11};
        req.set(http::field::host, host_);
        if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
        if (!device.empty()) req.set("X-Device-Id", device);
        if (!body.empty()) {
          req.set(http::field::content_type, "application/json");
          req.body() = body;
        }
        req.prepare_payload();
        s_->expires_after(60s);
        http::write(*s_, req);
        http::response_parser<http::string_body> p;
        p.body_limit(1ull << 30);
        http::read(*s_, buf_, p);
        Answer a{static_cast<int>(p.get().result_int()), std::move(p.get().body())};
        if (!p.get().keep_alive()) s_.reset();
        return a;
      } catch (const std::exception&) {
        s_.reset();
        buf_.clear();
      }
    }
    return {};
  }

 private:
  std::string host_;
  int port_;
  asio::io_context io_;
  std::optional<beast::tcp_stream> s_;
  beast::flat_buffer buf_;
};

// ---------------------------------------------------------------------------
// Accounts and devices.

struct AccountState {
  std::string email, id, token;
  std::string auth_key;  // a reusable key of the account, on the key road
  std::int64_t version = 0;
  std::vector<std::string> extra_devices;  // enrolled by the register changes
  // Answer traffic of the account's agents.
  std::atomic<std::int64_t> bytes{0}, answers{0}, peers{0};
  // While set, how long each answered poll took from its request written
  // to its answer read whole, in ms.
  std::atomic<bool> timing{false};
  std::mutex timing_mu;
  std::vector<double> poll_ms;
};

struct Enrolled {
  int status = 0;
  std::string id, error;
};

// A new machine enrols with a machine-key proof: on the account road with
// the account's token, on the key road with the account's auth key.
Enrolled enrol(Ctl& ctl, const AccountState& acct, const std::string& hostname, bool keyRoad = false) {
  auto seed = crypto::RandomBytes(crypto::kEd25519SeedSize);
  auto wg = crypto::RandomBytes(32);
  if (!seed || !wg) return {0, "", "random bytes"};
  protocol::RegisterDeviceWithKeyRequest req;
  req.PublicKey = crypto::Base64Encode(*wg, crypto::Base64::Std);
  req.Hostname = hostname;
  req.OS = "linux";
  req.Version = "v2.20.0";
  req.MachineKey = crypto::Base64Encode(*crypto::Ed25519PublicFromSeed(*seed), crypto::Base64::Std);
  req.IssuedAt = base::Time::Unix(base::Time::Now().Unix());
  std::string binding = acct.id;
  if (keyRoad) {
    auto parsed = crypto::ParseAuthKey(acct.auth_key);
    if (!parsed) return {0, "", "parse auth key"};
    binding = machinekey::EnrollScope(parsed->KeyID);
    req.AuthKey = acct.auth_key;
  }
  auto sig = crypto::Ed25519Sign(*seed, machinekey::ProofPayload(req.MachineKey, binding, req.PublicKey, req.IssuedAt));
  if (!sig) return {0, "", "sign"};
  req.MachineKeyProof = crypto::Base64Encode(*sig, crypto::Base64::Std);
  Answer a;
  if (keyRoad) {
    a = ctl.Do(http::verb::post, "/v1/auth/register-device-with-key", *base::json::Encode(req));
  } else {
    protocol::RegisterDeviceRequest acctReq;
    acctReq.PublicKey = req.PublicKey;
    acctReq.Hostname = req.Hostname;
    acctReq.OS = req.OS;
    acctReq.Version = req.Version;
    acctReq.MachineKey = req.MachineKey;
    acctReq.MachineKeyProof = req.MachineKeyProof;
    acctReq.IssuedAt = req.IssuedAt;
    a = ctl.Do(http::verb::post, "/v1/devices", *base::json::Encode(acctReq), acct.token);
  }
  Enrolled out{a.status, "", ""};
  if (a.status != 201 && a.status != 200) {
    out.error = a.body;
    return out;
  }
  protocol::Device dev;
  if (keyRoad) {
    protocol::RegisterDeviceWithKeyResponse resp;
    if (auto ok = base::json::Decode(a.body, &resp); !ok) return {a.status, "", ok.error().Text()};
    dev = std::move(resp.Device);
  } else {
    protocol::RegisterDeviceResponse resp;
    if (auto ok = base::json::Decode(a.body, &resp); !ok) return {a.status, "", ok.error().Text()};
    dev = std::move(resp.Device);
  }
  out.id = dev.ID;
  return out;
}

// Writes `perAccount` device rows into each account straight into the
// database, in one transaction, before coord starts: an account that has
// grown large without enrolling every device over HTTP. Addresses come
// from the upper half of the default overlay range, so the allocator
// (seeded from the rows) hands out the lower half.
constexpr std::int64_t kMaxPrefill = 32'000;
void prefillDevices(const std::string& db, const std::vector<std::string>& accounts, int perAccount) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("prefill: open database");
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(h, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(std::string("prefill: ") + sqlite3_errmsg(h));
  };
  exec("PRAGMA foreign_keys = ON");
  exec("BEGIN IMMEDIATE");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h,
                         "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, "
                         "applied_vip, version) VALUES (?, ?, ?, 'linux', ?, ?, '2026-01-01T00:00:00Z', ?, 'v2.20.0')",
                         -1, &st, nullptr) != SQLITE_OK)
    die(std::string("prefill: ") + sqlite3_errmsg(h));
  int n = 0;
  for (std::size_t a = 0; a < accounts.size(); ++a) {
    for (int d = 0; d < perAccount; ++d, ++n) {
      auto id = fmt::format("dev_prefill_{:08}", n);
      auto host = fmt::format("prefill-{}-{}", a, d);
      auto pk = crypto::Base64Encode(*crypto::RandomBytes(32), crypto::Base64::Std);
      auto ip = fmt::format("10.168.{}.{}", 128 + n / 256, n % 256);
      const std::string* text[] = {&id, &accounts[a], &host, &pk, &ip, &ip};
      for (int i = 0; i < 6; ++i) sqlite3_bind_text(st, i + 1, text[i]->c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) die(std::string("prefill: insert: ") + sqlite3_errmsg(h));
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
  exec("COMMIT");
  sqlite3_close(h);
}

// ---------------------------------------------------------------------------
// One agent: a connection parked on GET /v1/peers, re-polling with the last
// version on every answer.

struct Target {
  tcp::endpoint ep;
  ssl::context* tls = nullptr;  // null: plain
  std::string tls_host;
  std::chrono::seconds read_timeout{75};
  std::size_t read_chunk = 65536;
  ErrorKinds* errors = nullptr;
  FailureLog* failures = nullptr;  // every failed poll, when set
};

// The highest low-water mark of a plain read (Agent::setLowWater).
constexpr std::size_t kLowWaterMax = 16 << 10;

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  Agent(asio::io_context& io, const Target& t, AccountState& acct, std::string device_id)
      : io_(io),
        t_(t),
        acct_(acct),
        device_(std::move(device_id)),
        buf_(t.read_chunk),
        retry_(io),
        rng_(std::hash<std::string>{}(device_) ^ std::random_device{}()) {
    version.store(acct.version);
  }

  void Start() {
    asio::post(io_, [self = shared_from_this()] { self->connect(); });
  }
  void Stop() {
    asio::post(io_, [self = shared_from_this()] {
      self->stopped_ = true;
      self->retry_.cancel();
      self->closeStreams();
    });
  }

  const std::string& DeviceID() const { return device_; }

  std::atomic<std::int64_t> version{0};
  std::atomic<bool> parked{false};    // a poll is written and not yet answered
  std::atomic<bool> started{false};   // the first poll was written (or failed)
  std::atomic<std::int64_t> wake_floor{INT64_MAX};
  std::atomic<std::int64_t> woke_ns{0};
  std::atomic<std::int64_t> errors{0};
  std::atomic<int>* pending = nullptr;  // set while a change is armed
  // Set before the coord is stopped with the poll parked: the poll in
  // flight is the agent's last; its outcome is the answer's status, -1
  // for a connection that ended before an answer began, or -2 for one cut
  // in the middle of an answer.
  std::atomic<bool> last_poll{false};
  std::atomic<int> last_outcome{0};
  // When the poll in flight was written (0: none is).
  std::atomic<std::int64_t> poll_ns{0};
  // While set, the first answer to a poll written after this time is kept:
  // its status, when it was read whole, and the keys it lists.
  std::atomic<std::int64_t> track_after{0};
  std::atomic<std::int64_t> first_ns{0};
  std::atomic<int> first_status{0};
  KeySet first_keys;  // read once first_ns is set

 private:
  template <class F>
  void withStream(F&& f) {
    if (tls_)
      f(*tls_);
    else
      f(*plain_);
  }
  beast::tcp_stream& lowest() { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }
  void closeStreams() {
    beast::error_code ec;
    if (tls_) beast::get_lowest_layer(*tls_).socket().close(ec);
    if (plain_) plain_->socket().close(ec);
  }

  void connect() {
    if (stopped_) return;
    closeStreams();
    tls_.reset();
    plain_.reset();
    buf_.clear();
    if (t_.tls)
      tls_.emplace(io_, *t_.tls);
    else
      plain_.emplace(io_);
    low_water_ = 1;
    lowest().expires_after(30s);
    lowest().async_connect(t_.ep, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->fail("connect", ec);
      if (!self->tls_) return self->send();
      if (!SSL_set_tlsext_host_name(self->tls_->native_handle(), self->t_.tls_host.c_str())) {
        return self->fail("tls", beast::error_code(EINVAL, beast::system_category()));
      }
      self->tls_->set_verify_callback(ssl::host_name_verification(self->t_.tls_host));
      self->tls_->async_handshake(ssl::stream_base::client, [self](beast::error_code ec2) {
        if (ec2) return self->fail("handshake", ec2);
        self->send();
      });
    });
  }

  void send() {
    if (stopped_) return;
    req_ = {};
    req_.method(http::verb::get);
    req_.version(11);
    req_.target(fmt::format("/v1/peers?since={}", version.load()));
    req_.set(http::field::host, "127.0.0.1");
    req_.set(http::field::authorization, "Bearer " + acct_.token);
    req_.set("X-Device-Id", device_);
    lowest().expires_after(30s);
    withStream([&](auto& s) {
      http::async_write(s, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->started = true;
        self->sent_ns_ = nowNs();
        if (ec) return self->fail("write", ec);
        self->poll_ns = self->sent_ns_;
        self->parked = true;
        self->readHeader();
      });
    });
  }

  // Over plain TCP a read waits until the socket holds min(read chunk,
  // 16 KiB, the answer's bytes still on the wire), so a big answer is
  // taken in a few large reads instead of one per segment that arrived;
  // the simulator spent most of its time in the receive path otherwise. 1
  // is the default: wake on any byte (a header, a TLS stream). A mark as
  // high as the receive window stalls: a coordinator that keeps only 64 KiB
  // of an answer unsent (as it does) sends the next bytes only once the
  // window opens, and the window opens only once the mark was reached and
  // read (10,000 agents re-polling took half as many answers in a minute
  // with a 64 KiB mark as with 16 KiB, at twice the simulator's CPU each).
  void setLowWater(std::size_t bytes) {
    if (tls_ || !plain_ || bytes == low_water_) return;
    int v = static_cast<int>(bytes);
    if (::setsockopt(plain_->socket().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v) == 0) low_water_ = bytes;
  }

  void readHeader() {
    setLowWater(1);
    parser_.emplace();
    parser_->body_limit(1ull << 32);
    scan_ = BodyScan{};
    lowest().expires_after(t_.read_timeout);
    withStream([&](auto& s) {
      http::async_read_header(s, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        if (ec) return self->fail("read", ec);
        self->read_bytes_ = static_cast<std::int64_t>(n);
        self->chunk_.reset(new char[self->t_.read_chunk]);
        // A read takes at most what the buffer has room for (512 bytes at
        // least): left at the header's size, a big answer would be taken
        // in a thousand reads of half a kilobyte.
        self->buf_.reserve(self->t_.read_chunk);
        const auto after = self->track_after.load();
        self->keep_body_ = after != 0 && self->first_ns.load() == 0 && self->sent_ns_ > after;
        self->body_.clear();
        self->readBody();
      });
    });
  }

  void readBody() {
    if (parser_->is_done()) return finish();
    parser_->get().body().data = chunk_.get();
    parser_->get().body().size = t_.read_chunk;
    if (auto left = parser_->content_length_remaining()) {
      std::uint64_t wire = *left > buf_.size() ? *left - buf_.size() : 0;
      setLowWater(static_cast<std::size_t>(std::clamp<std::uint64_t>(wire, 1, std::min(t_.read_chunk, kLowWaterMax))));
    }
    lowest().expires_after(t_.read_timeout);
    withStream([&](auto& s) {
      http::async_read_some(s, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return self->fail("read", ec);
        self->read_bytes_ += static_cast<std::int64_t>(n);
        std::size_t used = self->t_.read_chunk - self->parser_->get().body().size;
        self->scan_.Feed(std::string_view(self->chunk_.get(), used));
        if (self->keep_body_) self->body_.append(self->chunk_.get(), used);
        self->readBody();
      });
    });
  }

  void finish() {
    parked = false;
    poll_ns = 0;
    auto at = nowNs();
    chunk_.reset();
    buf_.shrink_to_fit();
    bool keep = parser_->get().keep_alive();
    int status = static_cast<int>(parser_->get().result_int());
    parser_.reset();
    acct_.bytes += read_bytes_;
    if (keep_body_) {
      keep_body_ = false;
      first_keys = AnswerKeys(body_);
      first_status = status;
      first_ns.store(at);
      std::string().swap(body_);
    }
    if (last_poll.load()) {
      stopped_ = true;
      last_outcome = status;
      return closeStreams();
    }
    if (status != 200) {
      ++errors;
      if (t_.errors) t_.errors->Add(fmt::format("HTTP {}", status));
      if (t_.failures) t_.failures->Record(wallMs());
      return retryLater(keep);
    }
    failures_ = 0;
    acct_.answers += 1;
    acct_.peers += scan_.Peers();
    if (acct_.timing.load()) {
      std::lock_guard lk(acct_.timing_mu);
      acct_.poll_ms.push_back(static_cast<double>(at - sent_ns_) / 1e6);
    }
    if (auto v = scan_.Version()) {
      version.store(*v);
      if (*v > wake_floor.load() && woke_ns.load() == 0) {
        woke_ns.store(at);
        if (auto* p = pending) p->fetch_sub(1);
      }
    }
    if (!keep) return connect();
    send();
  }

  // As an agent reconnects: the wait doubles from half a second up to 16 s
  // with each failure in a row and is drawn at random from the upper half
  // of that, so that a fleet cut off at once (a restart of the coordinator)
  // does not come back all in the same instant. A whole answer starts the
  // count again.
  Clock::duration backoff() {
    const std::int64_t cap = std::min<std::int64_t>(16000, std::int64_t{500} << std::min(failures_, 5));
    ++failures_;
    return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(cap / 2, cap)(rng_));
  }

  void retryLater(bool keep) {
    retry_.expires_after(backoff());
    retry_.async_wait([self = shared_from_this(), keep](beast::error_code ec) {
      if (ec || self->stopped_) return;
      if (keep)
        self->send();
      else
        self->connect();
    });
  }

  void fail(std::string_view stage, const beast::error_code& ec) {
    bool cut = parser_ && parser_->is_header_done();
    started = true;
    parked = false;
    poll_ns = 0;
    keep_body_ = false;
    std::string().swap(body_);
    chunk_.reset();
    parser_.reset();
    if (stopped_) return;
    if (last_poll.load()) {
      stopped_ = true;
      last_outcome = cut ? -2 : -1;
      return closeStreams();
    }
    ++errors;
    if (t_.errors) t_.errors->Add(fmt::format("{}{}: {}", stage, cut ? " (inside an answer)" : "", ec.message()));
    if (t_.failures) t_.failures->Record(wallMs());
    closeStreams();
    retry_.expires_after(backoff());
    retry_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->connect();
    });
  }

  asio::io_context& io_;
  const Target& t_;
  AccountState& acct_;
  std::string device_;
  std::optional<beast::tcp_stream> plain_;
  std::optional<ssl::stream<beast::tcp_stream>> tls_;
  beast::flat_buffer buf_;
  http::request<http::empty_body> req_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::unique_ptr<char[]> chunk_;
  BodyScan scan_;
  std::int64_t read_bytes_ = 0;
  std::size_t low_water_ = 1;  // the socket's SO_RCVLOWAT
  std::int64_t sent_ns_ = 0;
  asio::steady_timer retry_;
  std::minstd_rand rng_;
  int failures_ = 0;  // in a row, for the back-off
  bool keep_body_ = false;  // the answer being read is the tracked first one
  std::string body_;
  bool stopped_ = false;
};

// ---------------------------------------------------------------------------
// Figures.

struct Figure {
  std::string name, value, unit;
};

class Report {
 public:
  void Add(std::string name, double v, std::string unit, int digits = 2) {
    std::lock_guard lk(mu_);
    figures_.push_back({std::move(name), fmt::format("{:.{}f}", v, digits), std::move(unit)});
  }
  void Note(std::string name, std::string text) {
    std::lock_guard lk(mu_);
    figures_.push_back({std::move(name), std::move(text), ""});
  }
  void Print(bool table) {
    std::lock_guard lk(mu_);
    if (table) {
      for (const auto& f : figures_) std::printf("agentsim\t%s\t%s\t%s\n", f.name.c_str(), f.value.c_str(), f.unit.c_str());
      return;
    }
    std::printf("\nagentsim figures\n");
    for (const auto& f : figures_) std::printf("  %-44s %14s %s\n", f.name.c_str(), f.value.c_str(), f.unit.c_str());
  }

 private:
  std::mutex mu_;
  std::vector<Figure> figures_;
};

void logf(const std::string& s) {
  std::fprintf(stderr, "agentsim: %s\n", s.c_str());
  std::fflush(stderr);
}

// ---------------------------------------------------------------------------
// The run.

class Run {
 public:
  explicit Run(Options o) : o_(std::move(o)) {}

  int Main() {
    if (!IsLoopbackHost(o_.host)) die("refusing non-loopback target " + o_.host + ": the simulator talks to loopback only");
    if (!o_.prepare_db.empty()) {
      createAccounts(o_.prepare_db);
      return 0;
    }
    startWatchdog();
    raiseFileLimit();
    if (attached()) {
      attach();
    } else {
      setUp();
      startCoord();
    }
    login();
    phaseEnrol();
    phasePark();
    phaseChanges();
    if (attached())
      phaseSoak();
    else
      phaseSteady();
    phaseRegisterUnderLoad();
    for (const auto& how : o_.storm) phaseStorm(how);
    shutdown();
    report_.Print(o_.table);
    return 0;
  }

  ~Run() {
    if (coord_ > 0 && !coord_done_) {
      ::kill(coord_, SIGKILL);
      ::waitpid(coord_, nullptr, 0);
    }
    if (!o_.keep && !dir_.empty()) fs::remove_all(dir_);
  }

 private:
  // Every run ends: past the cap the coord child is killed and the
  // simulator exits.
  void startWatchdog() {
    std::thread([this, cap = o_.max_seconds] {
      std::this_thread::sleep_for(std::chrono::seconds(cap));
      logf(fmt::format("hard time cap of {} s reached; stopping", cap));
      if (coord_ > 0) ::kill(coord_, SIGKILL);
      if (perf_ > 0) ::kill(perf_, SIGINT);
      // What was measured so far still counts.
      report_.Note("run", "stopped by the time cap before the last phase ended");
      report_.Print(o_.table);
      std::fflush(stdout);
      std::error_code ec;
      if (!o_.keep && !dir_.empty()) fs::remove_all(dir_, ec);
      std::_Exit(2);
    }).detach();
  }

  // Devices (and so agents) of account a.
  int devicesOf(int a) const { return a == 0 && o_.big_account > 0 ? o_.big_account : o_.devices; }
  int agentCount() const {
    int n = 0;
    for (int a = 0; a < o_.accounts; ++a) n += devicesOf(a);
    return n;
  }
  // Every (account, device) in the order they are enrolled and parked:
  // device d of every account before device d + 1 of any.
  std::vector<std::pair<int, int>> agentOrder() const {
    std::vector<std::pair<int, int>> out;
    int most = 0;
    for (int a = 0; a < o_.accounts; ++a) most = std::max(most, devicesOf(a));
    for (int d = 0; d < most; ++d) {
      for (int a = 0; a < o_.accounts; ++a) {
        if (d < devicesOf(a)) out.emplace_back(a, d);
      }
    }
    return out;
  }

  void raiseFileLimit() {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    auto need = static_cast<rlim_t>(agentCount()) + 512;
    if (rl.rlim_cur < need)
      die(fmt::format("open-file limit {} is below the {} sockets this run needs (raise ulimit -n)", rl.rlim_cur, need));
  }

  std::string path(const std::string& n) const { return (dir_ / n).string(); }

  void setUp() {
    char tmpl[] = "/tmp/agentsim_XXXXXX";
    if (!mkdtemp(tmpl)) die("mkdtemp failed");
    dir_ = tmpl;
    std::ofstream(path("role")) << "primary\n";
    std::ofstream(path("regions.json"))
        << R"([{"regionId":"sim1","regionName":"Sim One","hostname":"relay1.sim.test","port":443},)"
        << R"({"regionId":"sim2","regionName":"Sim Two","hostname":"relay2.sim.test","port":443}])";
    int rc = waitExit(spawn({o_.coord_bin, "init-db", "--db", path("coord.db")}, {}, "/dev/null", path("coord.err")), 60s);
    if (rc != 0) die("coord init-db failed:\n" + slurp(path("coord.err")));
    createAccounts(path("coord.db"));
    prefillAndCA();
  }

  // Accounts are made in the database before start-up, so each can take
  // a device quota above the default; the password is hashed once.
  void createAccounts(const std::string& db) {
    auto hash = crypto::HashPassword(password_);
    if (!hash) die("hash password: " + hash.error().Text());
    auto st = store::Open(db, false);
    if (!st) die("open store: " + st.error().Text());
    auto ctx = base::Context::Background();
    accounts_.reserve(o_.accounts);
    auto makeAccount = [&](const std::string& email, int quota, bool withKey) {
      auto a = std::make_unique<AccountState>();
      a->email = email;
      auto id = (*st)->CreateAccount(ctx, a->email, *hash, false);
      if (!id) die("create account: " + id.error().Text());
      a->id = *id;
      if (auto q = (*st)->SetDeviceQuota(ctx, a->id, quota); !q) die("set quota: " + q.error().Text());
      if (withKey) {
        // One reusable key per account that every agent enrols with.
        auto g = crypto::GenerateAuthKey();
        if (!g) die("generate auth key: " + g.error().Text());
        protocol::AuthKey k;
        k.KeyID = g->KeyID;
        k.AccountID = a->id;
        k.Reusable = true;
        k.CreatedAt = base::Time::Now();
        k.ExpiresAt = k.CreatedAt.Add(std::chrono::hours(24));
        if (auto c = (*st)->CreateAuthKey(ctx, k, g->Hash); !c) die("create auth key: " + c.error().Text());
        a->auth_key = g->FullKey;
      }
      return a;
    };
    for (int i = 0; i < o_.accounts; ++i) {
      accounts_.push_back(
          makeAccount(fmt::format("agent{}@sim.test", i), o_.prefill + devicesOf(i) + 1000, o_.road == "key"));
    }
    // The registrations under the parked fleet go into an account no agent
    // polls, so that they wake nobody.
    if (o_.register_after > 0) side_ = makeAccount("agent-side@sim.test", 2 * o_.register_after + 100, true);
    st->reset();
  }

  bool attached() const { return o_.attach_port > 0; }

  // The soak's coord is the caller's: it listens on host:port over the
  // database --prepare-db wrote, and may be killed and restarted at any
  // time. The simulator waits for its first answer.
  void attach() {
    plain_port_ = o_.attach_port;
    coord_done_ = true;
    accounts_.reserve(o_.accounts);
    for (int i = 0; i < o_.accounts; ++i) {
      accounts_.emplace_back(std::make_unique<AccountState>())->email = fmt::format("agent{}@sim.test", i);
    }
    Ctl ctl(o_.host, plain_port_);
    auto until = Clock::now() + 60s;
    while (ctl.Do(http::verb::get, "/v1/derp/regions").status != 200) {
      if (Clock::now() > until) die(fmt::format("no coord answers on {}:{}", o_.host, plain_port_));
      std::this_thread::sleep_for(200ms);
    }
  }

  void prefillAndCA() {
    if (o_.prefill > 0) {
      if (static_cast<std::int64_t>(o_.prefill) * o_.accounts > kMaxPrefill) {
        die(fmt::format("--prefill: at most {} rows over all accounts fit the upper half of the overlay range",
                        kMaxPrefill));
      }
      std::vector<std::string> ids;
      for (const auto& a : accounts_) ids.push_back(a->id);
      auto t0 = Clock::now();
      prefillDevices(path("coord.db"), ids, o_.prefill);
      logf(fmt::format("prefilled {} devices per account in {:.2f} s", o_.prefill,
                       std::chrono::duration<double>(Clock::now() - t0).count()));
    }
    if (o_.tls) {
      std::string mk = "openssl ecparam -name prime256v1 -genkey -noout -out " + path("ca.key") +
                       " 2>/dev/null && openssl req -x509 -new -key " + path("ca.key") +
                       " -subj /CN=agentsim-ca -days 2 -addext basicConstraints=critical,CA:TRUE "
                       "-addext keyUsage=critical,keyCertSign,cRLSign -out " + path("ca.pem") + " 2>/dev/null";
      if (std::system(mk.c_str()) != 0) die("making a CA for the TLS listener needs the openssl command line tool");
    }
  }

  // Starts coord; started again (after a stop), on the same addresses with
  // the same secret, so the agents' tokens and targets stay good. Returns
  // the seconds from the spawn until every listener is up.
  double startCoord() {
    if (plain_port_ == 0) {
      plain_port_ = freePort(o_.host);
      for (auto* p : {&admin_port_, &metrics_port_, &gwauth_port_}) *p = freePort(o_.host);
      if (o_.tls) tls_port_ = freePort(o_.host);
      secret_ = *crypto::RandomHex(32);
    }
    std::string addr = fmt::format("{}:{}", o_.host, plain_port_);
    std::vector<std::string> args{o_.coord_bin,
                                  "--role-file", path("role"),
                                  "--admin-addr", fmt::format("{}:{}", o_.host, admin_port_),
                                  "--metrics-addr", fmt::format("{}:{}", o_.host, metrics_port_),
                                  "--gw-auth-addr", fmt::format("{}:{}", o_.host, gwauth_port_),
                                  "--admin-email", accounts_[0]->email,
                                  "--derp-regions-file", path("regions.json")};
    std::string tlsAddr;
    if (o_.tls) {
      tlsAddr = fmt::format("{}:{}", o_.host, tls_port_);
      args.insert(args.end(), {"--tls-addr", tlsAddr, "--ca-cert", path("ca.pem"), "--ca-key", path("ca.key"),
                               "--tls-host", tls_host_});
    }
    std::vector<std::string> env{"COORD_DB=" + path("coord.db"), "COORD_SECRET=" + secret_, "COORD_ADDR=" + addr};
    // The log is appended to: only what this start wrote counts.
    std::error_code sizeErr;
    const auto logFrom = fs::exists(path("coord.err")) ? fs::file_size(path("coord.err"), sizeErr) : 0;
    const auto t0 = Clock::now();
    coord_ = spawn(args, env, "/dev/null", path("coord.err"));
    coord_done_ = false;
    if (coord_ <= 0) die("could not start " + o_.coord_bin);
    auto until = Clock::now() + 60s;
    auto ready = [&] {
      auto all = slurp(path("coord.err"));
      std::string_view log = std::string_view(all).substr(std::min<std::size_t>(logFrom, all.size()));
      if (log.find("listening on " + addr) == std::string::npos) return false;
      return !o_.tls || log.find("listening (mTLS) on " + tlsAddr) != std::string::npos;
    };
    while (!ready()) {
      int st = 0;
      if (::waitpid(coord_, &st, WNOHANG) == coord_) {
        coord_done_ = true;
        die("coord exited during start-up:\n" + slurp(path("coord.err")));
      }
      if (Clock::now() > until) die("coord did not start within 60 s:\n" + slurp(path("coord.err")));
      std::this_thread::sleep_for(5ms);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    logf(fmt::format("coord pid {} on {}{}, listening {:.2f} s after its start", coord_, addr,
                     o_.tls ? " and TLS " + tlsAddr : "", secs));
    return secs;
  }

  void login() {
    Ctl ctl(o_.host, plain_port_);
    auto one = [&](AccountState& a) {
      auto body = fmt::format(R"({{"email":"{}","password":"{}"}})", a.email, password_);
      auto ans = ctl.Do(http::verb::post, "/v1/auth/login", body);
      protocol::AuthToken tok;
      if (ans.status != 200 || !base::json::Decode(ans.body, &tok)) die(fmt::format("login {}: {} {}", a.email, ans.status, ans.body));
      a.token = tok.Token;
      if (a.id.empty()) a.id = tok.AccountID;
    };
    for (auto& a : accounts_) one(*a);
    if (side_) one(*side_);
  }

  ProcSample sample() {
    if (attached()) return {};  // the caller measures its coord
    auto s = ReadProc(coord_);
    if (!s) die("coord process is gone:\n" + slurp(path("coord.err")));
    return *s;
  }
  // The simulator's own CPU seconds: when it nears its cores' worth, the
  // figures measure the client rather than the coord.
  static double selfCPU() {
    auto s = ReadProc(getpid());
    return s ? s->cpu_seconds : 0;
  }

  // A counter or gauge of the coord's metrics listener; none when the
  // listener does not answer or lacks it.
  std::optional<double> metricValue(std::string_view metric) {
    Ctl ctl(o_.host, metrics_port_);
    auto ans = ctl.Do(http::verb::get, "/metrics");
    if (ans.status != 200) return std::nullopt;
    std::istringstream in(ans.body);
    for (std::string line; std::getline(in, line);) {
      if (line.size() > metric.size() && line.starts_with(metric) && line[metric.size()] == ' ') {
        return std::strtod(line.c_str() + metric.size() + 1, nullptr);
      }
    }
    return std::nullopt;
  }

  void perfStart(const std::string& phase) {
    if (o_.perf_out.empty() || o_.perf_phase != phase) return;
    perf_ = spawn({"perf", "record", "-F", "499", "--call-graph", o_.perf_call_graph, "-p", std::to_string(coord_), "-o",
                   o_.perf_out},
                  {"PATH=/usr/bin:/bin"},
                  path("perf.out"), path("perf.err"));
    if (perf_ <= 0) logf("perf could not be started");
    std::this_thread::sleep_for(500ms);
  }
  void perfStop(const std::string& phase) {
    if (perf_ <= 0 || o_.perf_phase != phase) return;
    ::kill(perf_, SIGINT);
    waitExit(perf_, 60s);
    perf_ = -1;
    logf("perf data written to " + o_.perf_out);
  }

  // What enrolling `total` devices with the simulator's parallel
  // connections took; who(i) names the account and host name of the i-th,
  // done(i, id) takes its device id.
  struct EnrolRun {
    double secs = 0, cpu = 0;
    std::int64_t start_ns = 0, first_ns = 0, end_ns = 0;
    int failed = 0;
    std::string first_error;
  };
  template <class Who, class Done>
  EnrolRun enrolMany(int total, bool keyRoad, Who&& who, Done&& done) {
    EnrolRun r;
    auto before = sample();
    auto t0 = Clock::now();
    r.start_ns = nowNs();
    std::atomic<int> next{0}, failed{0};
    // When the first enrolment was answered: on the key road the key's
    // first redemption verifies its secret with bcrypt (a few hundred
    // milliseconds, once per key and process) while the others presented
    // with it wait for that answer.
    std::atomic<std::int64_t> first_ns{0};
    std::mutex err_mu;
    std::vector<std::thread> pool;
    for (int w = 0; w < std::min(o_.enrol_concurrency, total); ++w) {
      pool.emplace_back([&] {
        Ctl ctl(o_.host, plain_port_);
        for (int i = next++; i < total; i = next++) {
          auto [acct, host] = who(i);
          auto e = enrol(ctl, *acct, host, keyRoad);
          if (e.id.empty()) {
            ++failed;
            std::lock_guard lk(err_mu);
            if (r.first_error.empty()) r.first_error = fmt::format("{} {}", e.status, e.error);
            continue;
          }
          done(i, e.id);
          std::int64_t none = 0;
          first_ns.compare_exchange_strong(none, nowNs());
        }
      });
    }
    for (auto& t : pool) t.join();
    r.end_ns = nowNs();
    r.secs = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = sample().cpu_seconds - before.cpu_seconds;
    r.first_ns = first_ns.load();
    r.failed = failed.load();
    return r;
  }

  // The rate figures of an enrolment run, named after prefix.
  void reportEnrolment(const std::string& prefix, const EnrolRun& r, int total) {
    report_.Add(prefix + "registrations per second", total / r.secs, "/s", 0);
    if (r.first_ns != 0 && r.end_ns > r.first_ns && total > 1) {
      report_.Add(prefix + "first registration answered after", static_cast<double>(r.first_ns - r.start_ns) / 1e6,
                  "ms", 0);
      report_.Add(prefix + "registrations per second after the first answer",
                  (total - 1) / (static_cast<double>(r.end_ns - r.first_ns) / 1e9), "/s", 0);
    }
    if (!attached()) report_.Add(prefix + "coord CPU per registration", r.cpu / total * 1e3, "ms");
  }

  void phaseEnrol() {
    const auto order = agentOrder();
    const int total = static_cast<int>(order.size());
    device_ids_.assign(o_.accounts, {});
    for (int a = 0; a < o_.accounts; ++a) device_ids_[a].resize(devicesOf(a));
    perfStart("enrol");
    auto r = enrolMany(
        total, o_.road == "key",
        [&](int i) {
          auto [a, d] = order[i];
          return std::pair<AccountState*, std::string>(accounts_[a].get(), fmt::format("sim-{}-{}", a, d));
        },
        [&](int i, const std::string& id) { device_ids_[order[i].first][order[i].second] = id; });
    perfStop("enrol");
    if (r.failed > 0) die(fmt::format("{} of {} enrolments failed; first: {}", r.failed, total, r.first_error));
    logf(fmt::format("enrolled {} devices in {:.2f} s with {} connections", total, r.secs, o_.enrol_concurrency));
    reportEnrolment("", r, total);
  }

  // New devices on both roads into the side account while every agent
  // keeps re-polling: the enrolment rate a fleet at this size still gets.
  void phaseRegisterUnderLoad() {
    if (!side_) return;
    for (const bool keyRoad : {false, true}) {
      const std::string road = keyRoad ? "key" : "account";
      int parked = 0;
      forAgents([&](Agent& ag) { parked += ag.parked.load(); });
      auto r = enrolMany(
          o_.register_after, keyRoad,
          [&](int i) {
            return std::pair<AccountState*, std::string>(side_.get(), fmt::format("sim-side-{}-{}", road, i));
          },
          [](int, const std::string&) {});
      if (r.failed > 0) {
        logf(fmt::format("under load, {} road: {} of {} enrolments failed; first: {}", road, r.failed,
                         o_.register_after, r.first_error));
      }
      logf(fmt::format("under load ({} polls parked), {} road: enrolled {} devices in {:.2f} s", parked, road,
                       o_.register_after - r.failed, r.secs));
      reportEnrolment(fmt::format("under load, {} road: ", road), r, o_.register_after - r.failed);
    }
  }

  void phasePark() {
    // The account's current version, from one poll per account, so every
    // agent parks at once instead of collecting a first answer.
    Ctl ctl(o_.host, plain_port_);
    for (int a = 0; a < o_.accounts; ++a) {
      auto& acct = *accounts_[a];
      auto ans = probe(ctl, acct);
      BodyScan s;
      s.Feed(ans.body);
      if (ans.status != 200 || !s.Version()) die(fmt::format("first peer-list poll: {} {}", ans.status, ans.body.substr(0, 300)));
      acct.version = *s.Version();
    }
    if (o_.tls) {
      tls_ctx_.emplace(ssl::context::tls_client);
      tls_ctx_->load_verify_file(path("ca.pem"));
      tls_ctx_->set_verify_mode(ssl::verify_peer);
      SSL_CTX_set_mode(tls_ctx_->native_handle(), SSL_MODE_RELEASE_BUFFERS);
      target_.tls = &*tls_ctx_;
      target_.tls_host = tls_host_;
    }
    target_.ep = tcp::endpoint(asio::ip::make_address(o_.host),
                               static_cast<unsigned short>(o_.tls ? tls_port_ : plain_port_));
    target_.read_timeout = std::chrono::seconds(o_.poll_timeout);
    target_.read_chunk = static_cast<std::size_t>(o_.read_chunk);
    if (attached()) target_.failures = &poll_failures_;
    target_.errors = &errors_;
    for (int i = 0; i < o_.threads; ++i) ios_.push_back(std::make_unique<asio::io_context>(1));
    for (auto& io : ios_) guards_.emplace_back(asio::make_work_guard(*io));
    for (auto& io : ios_) loops_.emplace_back([&io] { io->run(); });
    std::this_thread::sleep_for(1s);
    auto before = sample();
    // What each account holds for its devices whatever their number of
    // parked polls: the first answer to one of its devices encodes the
    // listing's peer entries (the probes above, with no device, made only
    // the listing), and the stamp batch after it gives the listing its
    // written stamp columns. A running fleet's accounts hold both, and the
    // first answers of a spread-out park make them within the sample
    // below, so they are made here and the sample taken after them is the
    // one the memory per parked poll is counted from. Their share per
    // device is measured in process (fleet100k_bench's listings).
    for (int a = 0; a < o_.accounts; ++a) {
      if (device_ids_[a].empty()) continue;
      auto ans = ctl.Do(http::verb::get, "/v1/peers?since=0", "", accounts_[a]->token, device_ids_[a][0]);
      if (ans.status != 200) die(fmt::format("first device poll: {} {}", ans.status, ans.body.substr(0, 300)));
    }
    // A stamp batch a second.
    std::this_thread::sleep_for(2s);
    auto settled = sample();
    auto t0 = Clock::now();
    agents_.resize(o_.accounts);
    // Connections are opened in batches so the listen queue never overflows.
    // Spread over --park-spread seconds, the first polls (and so every later
    // one) are as far apart as a fleet's that has run for a while; opened
    // at once, their deadlines all pass in the same second or two, as after
    // a restart of the coordinator.
    constexpr int kBatch = 500;
    const auto order = agentOrder();
    const int total = static_cast<int>(order.size());
    const auto spread = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(o_.park_spread));
    int made = 0;
    for (auto [a, d] : order) {
      if (o_.park_spread > 0) std::this_thread::sleep_until(t0 + spread * made / total);
      auto& io = *ios_[made % ios_.size()];
      auto ag = std::make_shared<Agent>(io, target_, *accounts_[a], device_ids_[a][d]);
      agents_[a].push_back(ag);
      ag->Start();
      if (++made % kBatch == 0) waitStarted();
    }
    waitStarted();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Let the server register the last waits, then count.
    std::this_thread::sleep_for(2s);
    int parked = 0, errs = 0;
    forAgents([&](Agent& ag) {
      parked += ag.parked.load();
      errs += static_cast<int>(ag.errors.load());
    });
    auto after = sample();
    logf(fmt::format("{} of {} polls parked in {:.2f} s ({} errors); coord RSS {:.1f} -> {:.1f} -> {:.1f} MiB "
                     "(before, accounts settled, all parked)",
                     parked, made, secs, errs, before.rss_bytes / 1048576.0, settled.rss_bytes / 1048576.0,
                     after.rss_bytes / 1048576.0));
    if (parked == 0) die("no poll stayed parked:\n" + slurp(path("coord.err")).substr(0, 2000));
    // Spread out over one server time-out, the first polls are being
    // answered when the last are opened: the memory then holds the answers
    // of the last two seconds too.
    report_.Add(fmt::format("RSS per parked poll ({}{})", o_.tls ? "TLS" : "plain",
                            o_.park_spread > 0 ? fmt::format(", first polls spread over {} s", o_.park_spread) : ""),
                static_cast<double>(after.rss_bytes - before.rss_bytes) / parked / 1024.0, "KiB", 2);
    // The poll's own cost, the accounts' entries and stamp columns left out
    // (fleet100k_bench's FLEET17K input).
    report_.Add(fmt::format("memory per parked poll over the accounts' listings ({})", o_.tls ? "TLS" : "plain"),
                (static_cast<double>(after.rss_bytes) - static_cast<double>(settled.rss_bytes)) / parked / 1024.0,
                "KiB", 2);
    if (!attached()) report_.Add("coord RSS with all polls parked", after.rss_bytes / 1048576.0, "MiB", 1);
    report_.Add("parked polls", parked, "", 0);
  }

  // A poll without a device id lists the account's devices and answers at
  // once while the account's version is above 0.
  Answer probe(Ctl& ctl, const AccountState& acct) {
    return ctl.Do(http::verb::get, "/v1/peers?since=0", "", acct.token);
  }

  template <class F>
  void forAgents(F&& f) {
    for (auto& list : agents_)
      for (auto& ag : list) f(*ag);
  }

  void waitStarted() {
    auto until = Clock::now() + 60s;
    for (;;) {
      bool all = true;
      forAgents([&](Agent& ag) { all = all && ag.started.load(); });
      if (all || Clock::now() > until) return;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Waits until every agent of the account has a poll in flight again.
  void waitParked(int a, std::chrono::seconds patience) {
    auto until = Clock::now() + patience;
    for (;;) {
      bool all = true;
      for (auto& ag : agents_[a]) all = all && ag->parked.load();
      if (all || Clock::now() > until) return;
      std::this_thread::sleep_for(5ms);
    }
  }

  struct ChangeResult {
    int account = 0;
    bool skipped = false;
    std::string why;
    int woken = 0, armed = 0;
    std::vector<double> ms;  // per woken poll, from the write's answer
    std::int64_t bytes = 0;
    double cpu = 0, sim_cpu = 0;
    std::int64_t answers = 0, peers = 0;
  };

  // Arms the account's agents, runs the write and waits for the wake-ups.
  template <class Write>
  ChangeResult measure(int a, Write&& write) {
    ChangeResult r;
    r.account = a;
    auto& acct = *accounts_[a];
    waitParked(a, 10s);
    std::this_thread::sleep_for(200ms);
    std::atomic<int> pending{0};
    for (auto& ag : agents_[a]) {
      ag->woke_ns = 0;
      ag->wake_floor = ag->version.load();
      ag->pending = &pending;
      ++pending;
    }
    r.armed = static_cast<int>(agents_[a].size());
    auto bytes0 = acct.bytes.load(), answers0 = acct.answers.load(), peers0 = acct.peers.load();
    auto before = sample();
    const double sim0 = selfCPU();
    auto status = write();
    auto answered = nowNs();
    if (!status.empty()) {
      r.skipped = true;
      r.why = status;
    }
    auto until = Clock::now() + std::chrono::seconds(r.skipped ? 0 : o_.change_timeout);
    while (pending.load() > 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    auto after = sample();
    r.sim_cpu = selfCPU() - sim0;
    for (auto& ag : agents_[a]) {
      ag->wake_floor = INT64_MAX;
      ag->pending = nullptr;
      if (auto w = ag->woke_ns.load(); w != 0) {
        ++r.woken;
        r.ms.push_back(static_cast<double>(w - answered) / 1e6);
      }
    }
    // Answers caused by follow-up bumps of the same write count too.
    std::this_thread::sleep_for(300ms);
    waitParked(a, 10s);
    r.bytes = acct.bytes.load() - bytes0;
    r.answers = acct.answers.load() - answers0;
    r.peers = acct.peers.load() - peers0;
    r.cpu = after.cpu_seconds - before.cpu_seconds;
    return r;
  }

  void phaseChanges() {
    perfStart("changes");
    Ctl ctl(o_.host, plain_port_);
    const std::string owner = accounts_[0]->token;
    bool suspend_served = true;
    std::vector<std::pair<std::string, ChangeResult>> results;
    for (int k = 0; k < o_.changes; ++k) {
      // With one large account among small ones, every change is made in it.
      int a = o_.big_account > 0 ? 0 : k % o_.accounts;
      auto& acct = *accounts_[a];
      results.emplace_back("register", measure(a, [&]() -> std::string {
        auto r = enrol(ctl, acct, fmt::format("sim-extra-{}-{}", a, k));
        if (r.id.empty()) return fmt::format("registration failed: {} {}", r.status, r.error);
        acct.extra_devices.push_back(r.id);
        return "";
      }));
      results.emplace_back("dial-override", measure(a, [&]() -> std::string {
        auto body = fmt::format(R"({{"device_id":"{}","region_id":"sim1","dial_host":"192.0.2.{}","dial_port":{}}})",
                                device_ids_[a][0], 1 + k % 200, 3478 + k);
        auto ans = ctl.Do(http::verb::put, "/admin/derp-dial-override", body, owner);
        if (ans.status != 204) return fmt::format("dial-override PUT answered {} {}", ans.status, ans.body);
        return "";
      }));
      if (suspend_served && !acct.extra_devices.empty()) {
        auto target = acct.extra_devices.back();
        auto res = measure(a, [&]() -> std::string {
          auto ans = ctl.Do(http::verb::post, "/admin/devices/" + target + "/suspend", "", owner);
          if (ans.status != 204) return fmt::format("suspend answered {} {}", ans.status, ans.body.substr(0, 200));
          return "";
        });
        if (res.skipped) {
          suspend_served = false;
          logf("suspend skipped: " + res.why + " (the suspend route is not served by this coord build)");
        } else {
          results.emplace_back("suspend", std::move(res));
        }
      }
    }
    perfStop("changes");
    std::map<std::string, std::vector<double>> all_ms;
    std::map<std::string, std::vector<double>> per_change_max;
    std::map<std::string, double> bytes, cpu, sim_cpu, answers, peers;
    std::map<std::string, int> count;
    for (auto& [kind, r] : results) {
      if (r.skipped) {
        logf(kind + " skipped: " + r.why);
        continue;
      }
      double mx = r.ms.empty() ? 0 : Quantile(r.ms, 1.0);
      logf(fmt::format("{} in account {}: woken {}/{}, p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms, {} answers, "
                       "{:.2f} MiB sent, coord CPU {:.3f} s",
                       kind, r.account, r.woken, r.armed, Quantile(r.ms, 0.5), Quantile(r.ms, 0.99), mx, r.answers,
                       r.bytes / 1048576.0, r.cpu));
      all_ms[kind].insert(all_ms[kind].end(), r.ms.begin(), r.ms.end());
      per_change_max[kind].push_back(mx);
      bytes[kind] += static_cast<double>(r.bytes);
      cpu[kind] += r.cpu;
      sim_cpu[kind] += r.sim_cpu;
      answers[kind] += static_cast<double>(r.answers);
      peers[kind] += static_cast<double>(r.peers);
      ++count[kind];
      if (r.woken < r.armed) logf(fmt::format("{}: {} polls were not woken", kind, r.armed - r.woken));
    }
    for (auto& [kind, ms] : all_ms) {
      auto& mx = per_change_max[kind];
      report_.Add(kind + ": fan-out p50", Quantile(ms, 0.5), "ms", 1);
      report_.Add(kind + ": fan-out p99", Quantile(ms, 0.99), "ms", 1);
      report_.Add(kind + ": fan-out max (worst change)", Quantile(mx, 1.0), "ms", 1);
      report_.Add(kind + ": bytes sent per change", bytes[kind] / count[kind] / 1048576.0, "MiB", 2);
      if (answers[kind] > 0) report_.Add(kind + ": coord CPU per answer", cpu[kind] / answers[kind] * 1e3, "ms", 3);
      if (answers[kind] > 0) {
        report_.Add(kind + ": simulator CPU per answer", sim_cpu[kind] / answers[kind] * 1e3, "ms", 3);
      }
      if (peers[kind] > 0) report_.Add(kind + ": coord CPU per peer entry", cpu[kind] / peers[kind] * 1e6, "us", 2);
    }
    if (!suspend_served) report_.Note("suspend", "skipped: route not served");
  }

  void phaseSteady() {
    if (o_.steady_seconds <= 0) return;
    // The agents answered during the last change's fan-out poll again
    // together and are due again together, a time-out and two later: in a
    // window opened right after it, their second answers fall on its end.
    if (o_.steady_after > 0) std::this_thread::sleep_for(std::chrono::seconds(o_.steady_after));
    std::int64_t answers0 = 0, peers0 = 0;
    for (auto& a : accounts_) answers0 += a->answers, peers0 += a->peers;
    const std::int64_t big0 = o_.big_account > 0 ? accounts_[0]->answers.load() : 0;
    perfStart("steady");
    for (auto& a : accounts_) a->timing = true;
    auto before = sample();
    const double sim0 = selfCPU();
    std::this_thread::sleep_for(std::chrono::seconds(o_.steady_seconds));
    auto after = sample();
    const double sim_cpu = selfCPU() - sim0;
    std::vector<double> poll_ms;
    for (auto& a : accounts_) {
      a->timing = false;
      std::lock_guard lk(a->timing_mu);
      poll_ms.insert(poll_ms.end(), a->poll_ms.begin(), a->poll_ms.end());
    }
    perfStop("steady");
    std::int64_t answers = -answers0, peers = -peers0;
    for (auto& a : accounts_) answers += a->answers, peers += a->peers;
    double cpu = after.cpu_seconds - before.cpu_seconds;
    const int agents = agentCount();
    logf(fmt::format("steady {} s: {} answers, {} peer entries, coord CPU {:.2f} s", o_.steady_seconds, answers, peers, cpu));
    report_.Add("steady: coord CPU share of one core", cpu / o_.steady_seconds, "cores", 3);
    // One answer per agent per 30 s server time-out is due.
    report_.Note("steady: answers delivered / due", fmt::format("{} / {}", answers, agents * o_.steady_seconds / 30));
    // The large account's agents were all answered by the last change
    // within its fan-out, so their deadlines fall together: how late their
    // answers come decides whether the window's last ones are in it.
    if (o_.big_account > 0) {
      report_.Note("steady: answers delivered / due, account of " + std::to_string(o_.big_account),
                   fmt::format("{} / {}", accounts_[0]->answers.load() - big0, o_.big_account * o_.steady_seconds / 30));
    }
    report_.Add("steady: coord CPU per parked agent", cpu / o_.steady_seconds / agents * 1e6, "us/s", 2);
    report_.Add("steady: simulator CPU share of one core", sim_cpu / o_.steady_seconds, "cores", 3);
    if (answers > 0) {
      report_.Add("steady: coord CPU per answer", cpu / static_cast<double>(answers) * 1e3, "ms", 3);
      // Every agent answered once per 30 s server time-out.
      report_.Add("steady: cores at one answer per agent per 30 s", cpu / static_cast<double>(answers) * agents / 30.0,
                  "cores", 3);
    }
    if (peers > 0) report_.Add("steady: coord CPU per peer entry", cpu / static_cast<double>(peers) * 1e6, "us", 2);
    report_.Add("steady: coord RSS", after.rss_bytes / 1048576.0, "MiB", 1);
    // Mostly the server's time-out: the rest is how late the answers came.
    if (!poll_ms.empty()) {
      report_.Add("steady: poll to whole answer p50", Quantile(poll_ms, 0.5), "ms", 0);
      report_.Add("steady: poll to whole answer p99", Quantile(poll_ms, 0.99), "ms", 0);
      report_.Add("steady: poll to whole answer max", Quantile(poll_ms, 1.0), "ms", 0);
    }
    report_.Add("steady: coord peak RSS", after.peak_rss_bytes / 1048576.0, "MiB", 1);
  }

  // The keys every device of account a is told about, read from the
  // database (every row neither revoked nor detached: the storm makes no
  // other change).
  std::vector<KeySet> freshKeys() {
    std::vector<KeySet> out(accounts_.size());
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(path("coord.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      die("fresh read: open database");
    }
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h,
                           "SELECT public_key FROM devices WHERE account_id = ? AND revoked_at IS NULL AND "
                           "detached_at IS NULL",
                           -1, &st, nullptr) != SQLITE_OK) {
      die(std::string("fresh read: ") + sqlite3_errmsg(h));
    }
    for (std::size_t a = 0; a < accounts_.size(); ++a) {
      sqlite3_bind_text(st, 1, accounts_[a]->id.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(st) == SQLITE_ROW) {
        out[a].Add(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
  }

  // coord stopped ("term": SIGTERM, "kill": SIGKILL) and started again under
  // the parked agents, which come back with their back-off: how long until
  // every agent has a poll parked on the new process and the curve of it,
  // what the agents met on the way (by kind), the new process's peak
  // memory, and whether each agent's first answer from the new process is
  // whole and lists what the database holds. Versions count from 0 again
  // in the new process, so a poll that brings one from before waits its
  // deadline and is then answered with the lower version.
  void phaseStorm(const std::string& how) {
    const std::string name = fmt::format("storm ({}): ", how);
    const int total = agentCount();
    waitStarted();
    int parked0 = 0;
    for (auto until = Clock::now() + 60s;; std::this_thread::sleep_for(50ms)) {
      parked0 = 0;
      forAgents([&](Agent& ag) { parked0 += ag.parked.load(); });
      if (parked0 == total || Clock::now() > until) break;
    }
    const auto old = sample();
    const auto errors0 = errors_.Snapshot();
    const std::int64_t stop_ns = nowNs();
    forAgents([&](Agent& ag) {
      ag.first_ns = 0;
      ag.first_status = 0;
      ag.track_after = stop_ns;
    });
    const auto t0 = Clock::now();
    ::kill(coord_, how == "kill" ? SIGKILL : SIGTERM);
    const int rc = waitExit(coord_, 60s);
    const double stopSecs = std::chrono::duration<double>(Clock::now() - t0).count();
    coord_done_ = true;
    const std::int64_t exit_ns = nowNs();
    const double startup = startCoord();
    const auto back = Clock::now();
    // What the comeback costs: coord's and the simulator's CPU from the
    // listener's return until every agent is parked again, and the
    // connections the kernel turned away with the listen queue full.
    const double cpu0 = sample().cpu_seconds, sim0 = selfCPU();
    const std::int64_t overflows0 = ReadNetstat("TcpExt", "ListenOverflows");
    double cpuAll = -1, simAll = -1;
    perfStart("storm-" + how);
    logf(fmt::format("{}{} of {} parked; exit status {} after {:.2f} s; listening again {:.2f} s after the start",
                     name, parked0, total, rc, stopSecs, startup));

    // Every 100 ms: agents with a poll parked on the new process (written
    // after the old one was gone), kept at each whole second.
    std::vector<int> curve;
    double allAfter = -1;
    int parked = 0, answered = 0;
    for (int tick = 1;; ++tick) {
      std::this_thread::sleep_until(back + tick * 100ms);
      parked = answered = 0;
      forAgents([&](Agent& ag) {
        parked += ag.parked.load() && ag.poll_ns.load() > exit_ns;
        answered += ag.first_ns.load() != 0;
      });
      if (parked == total && allAfter < 0) {
        allAfter = tick / 10.0;
        cpuAll = sample().cpu_seconds - cpu0;
        simAll = selfCPU() - sim0;
        perfStop("storm-" + how);
      }
      if (tick % 10 == 0) curve.push_back(parked);
      // Every first answer is in, or two server time-outs and the back-off
      // have passed.
      if (answered == total || tick >= 1000) break;
    }
    perfStop("storm-" + how);
    const auto now = sample();
    const std::int64_t overflows = ReadNetstat("TcpExt", "ListenOverflows") - overflows0;
    const auto handshakeErrors = o_.tls ? metricValue("vpn_coord_tls_handshake_errors_total") : std::nullopt;
    std::int64_t last_ns = 0;
    forAgents([&](Agent& ag) { last_ns = std::max(last_ns, ag.first_ns.load()); });

    const auto fresh = freshKeys();
    int ok = 0, status200 = 0, differ = 0;
    for (std::size_t a = 0; a < agents_.size(); ++a) {
      for (auto& ag : agents_[a]) {
        ag->track_after = 0;
        if (ag->first_ns.load() == 0 || ag->first_status.load() != 200) continue;
        ++status200;
        if (ag->first_keys == fresh[a]) {
          ++ok;
        } else {
          ++differ;
        }
      }
    }
    std::string kinds;
    std::int64_t errs = 0;
    for (const auto& [kind, n] : errors_.Snapshot()) {
      auto it = errors0.find(kind);
      const auto d = n - (it == errors0.end() ? 0 : it->second);
      if (d == 0) continue;
      errs += d;
      kinds += fmt::format("{}{}: {}", kinds.empty() ? "" : "; ", kind, d);
    }
    std::string points;
    for (std::size_t i = 0; i < curve.size(); ++i) {
      if (i > 0 && curve[i] == total && curve[i - 1] == total) break;
      points += fmt::format("{}{}s {}", points.empty() ? "" : ", ", i + 1, curve[i]);
    }
    logf(fmt::format("{}all parked again after {:.1f} s; curve: {}; first answers 200: {}, equal to fresh reads: {}, "
                     "differing: {}; errors: {}",
                     name, allAfter, points, status200, ok, differ, kinds.empty() ? "none" : kinds));
    report_.Add(name + "agents parked before the stop", parked0, "", 0);
    report_.Add(name + "coord exit status", rc, "", 0);
    report_.Add(name + "time to exit", stopSecs, "s", 2);
    report_.Add(name + "start-up to listener", startup, "s", 2);
    report_.Note(name + "agents parked again", fmt::format("{} / {}", parked, total));
    if (allAfter >= 0) {
      report_.Add(name + "all parked again after", allAfter, "s", 1);
    } else {
      report_.Note(name + "all parked again after", "never within the window");
    }
    report_.Note(name + "agents parked, by second after the listener is back", points);
    report_.Note(name + "first answers whole and equal to fresh reads", fmt::format("{} / {}", ok, total));
    report_.Add(name + "first answers 200", status200, "", 0);
    report_.Add(name + "first answers listing other keys", differ, "", 0);
    if (last_ns > 0) {
      report_.Add(name + "last first answer after the listener is back",
                  static_cast<double>(last_ns - exit_ns) / 1e9 - startup, "s", 1);
    }
    report_.Add(name + "agent errors", static_cast<double>(errs), "", 0);
    report_.Note(name + "agent errors by kind", kinds.empty() ? "none" : kinds);
    if (cpuAll >= 0) {
      report_.Add(name + "coord CPU until all parked again", cpuAll, "s", 2);
      report_.Add(name + "coord CPU per agent parked again", cpuAll / total * 1e3, "ms", 3);
      report_.Add(name + "simulator CPU until all parked again", simAll, "s", 2);
    }
    report_.Add(name + "connections refused by a full listen queue (machine-wide)", static_cast<double>(overflows), "",
                0);
    if (handshakeErrors) report_.Add(name + "failed TLS handshakes seen by coord", *handshakeErrors, "", 0);
    report_.Add(name + "coord peak RSS before the stop", old.peak_rss_bytes / 1048576.0, "MiB", 1);
    report_.Add(name + "coord peak RSS after the restart", now.peak_rss_bytes / 1048576.0, "MiB", 1);
    report_.Add(name + "coord RSS at the end", now.rss_bytes / 1048576.0, "MiB", 1);
  }

  // The soak: every agent keeps re-polling for --steady seconds while
  // registrations trickle in and agents report; the caller kills and
  // restarts the coord meanwhile and writes down each restart's window.
  // Failed polls and writes are counted inside and outside those windows;
  // every write that got a success answer and leaves a row is written to
  // --writes-log (time of the answer, table, column, value), for the
  // caller to look for in the database after each restart.
  void phaseSoak() {
    if (!o_.writes_log.empty()) {
      writes_ = std::fopen(o_.writes_log.c_str(), "a");
      if (!writes_) die("cannot open " + o_.writes_log);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    if (o_.trickle_seconds > 0) writers.emplace_back([&] { trickle(stop); });
    if (o_.reports_ms > 0) writers.emplace_back([&] { reportLoop(stop); });
    auto answered = [&] {
      std::int64_t n = 0;
      for (auto& a : accounts_) n += a->answers;
      return n;
    };
    const std::int64_t answers0 = answered();
    const auto t0 = Clock::now(), end = t0 + std::chrono::seconds(o_.steady_seconds);
    auto next = t0 + std::chrono::seconds(o_.stats_seconds);
    while (Clock::now() < end) {
      std::this_thread::sleep_until(o_.stats_seconds > 0 ? std::min(end, next) : end);
      if (o_.stats_seconds > 0 && Clock::now() >= next) {
        next += std::chrono::seconds(o_.stats_seconds);
        int parked = 0;
        forAgents([&](Agent& ag) { parked += ag.parked.load(); });
        logf(fmt::format("soak {:.0f} s: {} answers, {} polls parked, {} failed polls, {} writes answered, {} failed",
                         std::chrono::duration<double>(Clock::now() - t0).count(), answered() - answers0, parked,
                         poll_failures_.Times().size(), writes_answered_.load(), write_failures_.Times().size()));
      }
    }
    stop = true;
    for (auto& t : writers) t.join();
    if (writes_) std::fclose(writes_);
    writes_ = nullptr;
    std::vector<Window> windows;
    if (!o_.windows_file.empty()) {
      auto w = ParseWindows(slurp(o_.windows_file));
      if (!w) die("unreadable restart windows in " + o_.windows_file);
      windows = std::move(*w);
    }
    const auto polls = poll_failures_.Times(), writes = write_failures_.Times();
    const auto pollsOut = CountOutside(polls, windows), writesOut = CountOutside(writes, windows);
    report_.Add("polls answered", static_cast<double>(answered() - answers0), "", 0);
    report_.Add("failed polls", static_cast<double>(pollsOut), "", 0);
    report_.Add("failed polls inside restart windows", static_cast<double>(polls.size()) - pollsOut, "", 0);
    report_.Add("restart windows", static_cast<double>(windows.size()), "", 0);
    report_.Add("registrations answered", static_cast<double>(registrations_.load()), "", 0);
    report_.Add("reports answered", static_cast<double>(reports_.load()), "", 0);
    report_.Add("writes logged", static_cast<double>(writes_answered_.load()), "", 0);
    report_.Add("failed writes", static_cast<double>(writesOut), "", 0);
    report_.Add("failed writes inside restart windows", static_cast<double>(writes.size()) - writesOut, "", 0);
  }

  int writeAccounts() const {
    return o_.write_accounts > 0 ? std::min(o_.write_accounts, o_.accounts) : o_.accounts;
  }
  // Waits for d, or less once the soak stops.
  static void pause(const std::atomic<bool>& stop, Clock::duration d) {
    const auto until = Clock::now() + d;
    while (!stop.load() && Clock::now() < until) std::this_thread::sleep_for(std::min<Clock::duration>(100ms, d));
  }
  void logWrite(std::int64_t at, std::string_view table, std::string_view column, std::string_view value) {
    ++writes_answered_;
    std::lock_guard lk(writes_mu_);
    if (!writes_) return;
    std::fputs(fmt::format("{}\t{}\t{}\t{}\n", at, table, column, value).c_str(), writes_);
    std::fflush(writes_);
  }
  void writeFailed(std::int64_t at, const std::string& what) {
    write_failures_.Record(at);
    if (++write_failure_lines_ <= 20) logf("write failed: " + what.substr(0, 300));
  }

  // One new device every --trickle-every seconds, on the account road,
  // into the write accounts in turn; it enrols and does not poll.
  void trickle(const std::atomic<bool>& stop) {
    Ctl ctl(o_.host, plain_port_);
    for (int k = 0; !stop.load(); ++k) {
      auto& acct = *accounts_[k % writeAccounts()];
      auto r = enrol(ctl, acct, fmt::format("soak-trickle-{}", k));
      const auto at = wallMs();
      if (r.id.empty()) {
        writeFailed(at, fmt::format("registration: {} {}", r.status, r.error));
      } else {
        ++registrations_;
        logWrite(at, "devices", "id", r.id);
      }
      pause(stop, std::chrono::seconds(o_.trickle_seconds));
    }
  }

  // One agent report every --reports-every ms, the kinds in turn over the
  // write accounts' devices. The endpoint reports come from twenty devices
  // of an account, each always with the same address, so that past the
  // first round they change nothing the peers see; each disconnect episode
  // is new and leaves a row.
  void reportLoop(const std::atomic<bool>& stop) {
    Ctl ctl(o_.host, plain_port_);
    for (std::int64_t n = 0; !stop.load(); ++n) {
      const int a = static_cast<int>(n / 4 % writeAccounts());
      const std::int64_t round = n / 4 / writeAccounts();
      const auto& ids = device_ids_[a];
      std::string kind, body, episode;
      std::string device = ids[static_cast<std::size_t>(round % static_cast<std::int64_t>(ids.size()))];
      switch (n % 4) {
        case 0: {
          const auto i = round % std::min<std::int64_t>(20, static_cast<std::int64_t>(ids.size()));
          device = ids[static_cast<std::size_t>(i)];
          kind = "endpoint";
          body = fmt::format(R"({{"endpoints":["198.51.100.{}:41641"]}})", 1 + i);
          break;
        }
        case 1:
          kind = "link-status";
          body = R"({"links":[]})";
          break;
        case 2:
          kind = "terminal-status";
          body = R"({"v":1,"supported":false})";
          break;
        default:
          kind = "disconnect-episodes";
          episode = fmt::format("soak-ep-{}", n);
          body = fmt::format(
              R"({{"episodes":[{{"id":"{}","subject":"coord","peerPublicKey":"","startedAt":"{}","durationSec":3,)"
              R"("recovered":true,"trigger":"probe","recoveryNote":"","samples":[]}}]}})",
              episode, base::Time::Unix(base::Time::Now().Unix()).FormatRFC3339());
      }
      auto ans = ctl.Do(http::verb::post, "/v1/devices/" + device + "/" + kind, body, accounts_[a]->token);
      const auto at = wallMs();
      if (ans.status == 204 || ans.status == 200) {
        ++reports_;
        if (!episode.empty()) logWrite(at, "disconnect_episodes", "id", episode);
      } else {
        writeFailed(at, fmt::format("{} report: {} {}", kind, ans.status, ans.body));
      }
      pause(stop, std::chrono::milliseconds(o_.reports_ms));
    }
  }

  // SIGTERM with every poll parked: how long the coord takes to exit, its
  // exit status, and what became of the parked polls.
  void shutdownParked() {
    waitStarted();
    std::this_thread::sleep_for(2s);
    int parked = 0;
    forAgents([&](Agent& ag) {
      parked += ag.parked.load();
      ag.last_poll = true;
    });
    auto t0 = Clock::now();
    ::kill(coord_, SIGTERM);
    int rc = waitExit(coord_, 60s);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    coord_done_ = true;
    // The clients read what was sent before the exit.
    auto until = Clock::now() + 10s;
    int answered = 0, refused = 0, closed = 0, cut = 0, open = 0;
    for (;;) {
      answered = refused = closed = cut = open = 0;
      forAgents([&](Agent& ag) {
        int o = ag.last_outcome.load();
        if (o == 200) ++answered;
        else if (o == -1) ++closed;
        else if (o == -2) ++cut;
        else if (o == 0) ++open;
        else ++refused;
      });
      if (open == 0 || Clock::now() > until) break;
      std::this_thread::sleep_for(20ms);
    }
    logf(fmt::format("SIGTERM with {} polls parked: exit status {} after {:.2f} s; {} answered 200, {} answered "
                     "otherwise, {} closed without an answer, {} cut inside an answer, {} still open",
                     parked, rc, secs, answered, refused, closed, cut, open));
    report_.Add("shutdown: parked polls at SIGTERM", parked, "", 0);
    report_.Add("shutdown: time to exit", secs, "s", 2);
    report_.Add("shutdown: exit status", rc, "", 0);
    report_.Add("shutdown: polls answered 200", answered, "", 0);
    report_.Add("shutdown: polls answered otherwise", refused, "", 0);
    report_.Add("shutdown: polls closed without an answer", closed, "", 0);
    report_.Add("shutdown: polls cut inside an answer", cut, "", 0);
  }

  void shutdown() {
    if (o_.shutdown_parked) shutdownParked();
    forAgents([](Agent& ag) { ag.Stop(); });
    guards_.clear();
    for (auto& t : loops_) t.join();
    if (!coord_done_) {
      ::kill(coord_, SIGTERM);
      waitExit(coord_, 30s);
      coord_done_ = true;
    }
    report_.Note("run", fmt::format("N={} ({} accounts x {}{}{}), {} road, {}, {} client threads, {} B reads",
                                    agentCount(), o_.accounts, o_.devices,
                                    o_.big_account > 0 ? fmt::format(", account 0 of {}", o_.big_account) : "",
                                    o_.prefill > 0 ? fmt::format(" on {} prefilled", o_.prefill) : "", o_.road,
                                    o_.tls ? "TLS" : "plain", o_.threads, o_.read_chunk));
  }

  Options o_;
  Report report_;
  fs::path dir_;
  const std::string password_ = "agentsim-password-1";
  const std::string tls_host_ = "coord.sim.test";
  std::vector<std::unique_ptr<AccountState>> accounts_;
  std::vector<std::vector<std::string>> device_ids_;
  pid_t coord_ = -1, perf_ = -1;
  bool coord_done_ = false;
  int plain_port_ = 0, tls_port_ = 0, admin_port_ = 0, metrics_port_ = 0, gwauth_port_ = 0;
  std::string secret_;
  std::unique_ptr<AccountState> side_;  // the registrations under load
  ErrorKinds errors_;
  std::optional<ssl::context> tls_ctx_;
  Target target_;
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> loops_;
  std::vector<std::vector<std::shared_ptr<Agent>>> agents_;
  // The soak's tallies.
  FailureLog poll_failures_, write_failures_;
  std::atomic<std::int64_t> registrations_{0}, reports_{0}, writes_answered_{0}, write_failure_lines_{0};
  std::mutex writes_mu_;
  std::FILE* writes_ = nullptr;
};

}  // namespace
}  // namespace agentsim

int main(int argc, char** argv) {
  agentsim::Options o;
  CLI::App app{"agentsim: parks simulated agents on a coord it starts on loopback and measures wake-ups"};
  app.add_option("--coord", o.coord_bin, "coord executable");
  app.add_option("--host", o.host, "loopback address coord listens on");
  app.add_option("--accounts", o.accounts, "accounts")->check(CLI::Range(1, 1000));
  app.add_option("--devices", o.devices, "devices per account")->check(CLI::Range(1, 100000));
  app.add_option("--prefill", o.prefill, "device rows written into each account before start-up (not enrolled, not polled)")
      ->check(CLI::Range(0, 100000));
  app.add_option("--road", o.road, "enrolment road: account (token) or key (one reusable auth key per account)")
      ->check(CLI::IsMember({"account", "key"}));
  app.add_flag("--tls", o.tls, "park the polls on the TLS listener");
  app.add_option("--threads", o.threads, "client event-loop threads")->check(CLI::Range(1, 64));
  app.add_option("--enrol-concurrency", o.enrol_concurrency, "parallel enrolment connections")->check(CLI::Range(1, 256));
  app.add_option("--changes", o.changes, "changes of each kind")->check(CLI::Range(0, 1000));
  app.add_option("--steady", o.steady_seconds, "seconds of steady re-polling to measure (0 skips)")
      ->check(CLI::Range(0, 3600));
  app.add_option("--steady-after", o.steady_after,
                 "seconds to wait after the last change before the steady window opens (0: at once)")
      ->check(CLI::Range(0, 600));
  app.add_option("--park-spread", o.park_spread,
                 "seconds over which the agents open their first polls (0: all at once, as after a restart)")
      ->check(CLI::Range(0, 600));
  app.add_option("--max-time", o.max_seconds, "hard cap on the whole run, seconds")->check(CLI::Range(10, 7200));
  app.add_option("--read-chunk", o.read_chunk,
                 "bytes of an answer an agent reads at a time (earlier runs read 16384: more reads, more of the "
                 "simulator's CPU per answer)")
      ->check(CLI::Range(4096, 1 << 20));
  app.add_option("--poll-timeout", o.poll_timeout, "client read time-out of a parked poll, seconds")->check(CLI::Range(31, 600));
  app.add_option("--change-timeout", o.change_timeout, "how long to wait for the wake-ups of one change, seconds")
      ->check(CLI::Range(1, 600));
  app.add_option("--perf", o.perf_out, "record coord with perf into this file during --perf-phase");
  app.add_option("--perf-phase", o.perf_phase, "enrol, changes, steady, storm-term or storm-kill")
      ->check(CLI::IsMember({"enrol", "changes", "steady", "storm-term", "storm-kill"}));
  app.add_option("--perf-call-graph", o.perf_call_graph, "perf's call-graph mode: fp, dwarf or lbr");
  app.add_flag("--keep", o.keep, "keep the data directory");
  app.add_flag("--table", o.table, "print the figures as tab-separated lines");
  app.add_option("--big-account", o.big_account,
                 "devices of account 0 instead of --devices (every change is then made in it)")
      ->check(CLI::Range(0, 100000));
  app.add_option("--register-after", o.register_after,
                 "after the steady window, new devices to enrol on each road into an account of their own while "
                 "the fleet keeps re-polling (0 skips)")
      ->check(CLI::Range(0, 100000));
  app.add_option("--storm", o.storm,
                 "stop coord and start it again under the parked agents, in order: term (SIGTERM), kill (SIGKILL)")
      ->delimiter(',')
      ->check(CLI::IsMember({"term", "kill"}));
  app.add_flag("--shutdown-parked", o.shutdown_parked,
               "end with SIGTERM while every poll is parked and measure the coord's exit");
  app.add_option("--prepare-db", o.prepare_db,
                 "write the accounts (agent<i>@sim.test, quota for --devices) into this database made by init-db, "
                 "and exit");
  app.add_option("--attach", o.attach_port, "drive the coord listening on --host at this port instead of starting one")
      ->check(CLI::Range(1, 65535));
  app.add_option("--restart-windows", o.windows_file,
                 "with --attach: lines \"<from ms> <to ms>\" of the coord's restarts, read at the end; failures "
                 "inside them are counted apart");
  app.add_option("--writes-log", o.writes_log, "with --attach: append every answered write that leaves a row here");
  app.add_option("--trickle-every", o.trickle_seconds, "with --attach: one registration every so many seconds")
      ->check(CLI::Range(0, 3600));
  app.add_option("--reports-every", o.reports_ms, "with --attach: one agent report every so many ms")
      ->check(CLI::Range(0, 3600000));
  app.add_option("--write-accounts", o.write_accounts, "with --attach: the first so many accounts take the writes")
      ->check(CLI::Range(0, 1000));
  app.add_option("--stats-every", o.stats_seconds, "with --attach: a progress line every so many seconds")
      ->check(CLI::Range(0, 3600));
  CLI11_PARSE(app, argc, argv);
  signal(SIGPIPE, SIG_IGN);
  agentsim::Run run(o);
  return run.Main();
}
