// The admin listener: diagnostics for a device or from the coordinator's
// own service journal, their results, and the health answer. The routes
// carry no authentication of their own; the listener is bound to a
// loopback address and every request from another peer is refused.
#include "internal/coordapi/admin_listener.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/netip.h"
#include "internal/base/process.h"
#include "internal/coordapi/respond.h"
#include "internal/coordapi/server.h"
#include "internal/coordsvc/fleet/control.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/crypto/random.h"
#include "internal/httpd/router.h"
#include "internal/protocol/diagactions.h"
#include "internal/protocol/reports.h"
#include "internal/protocol/version.h"
#include "internal/store/store.h"


namespace coordapi {

namespace {

// Builds a small router behind a loopback check that takes diagnostic requests, returns their
// results and reports health. A server action reads the journal within the request and stores its
// request and result rows at once; a device action goes to DiagQueue, and its result can be
// fetched once it has been stored. Both answer with an id to be used in the GET route. The journal
// text passes through runServerLogTail, journalArgs, runJournal and tailCut. runJournal and
// serverLogLocation are process-wide variables, so replacing one affects every Server in the
// process.
constexpr std::size_t kDiagBodyLimit = 1 << 20;  // far above the 4 KiB params and a device id
// The HTTP request waits for as long as journalctl runs, so this also bounds how long that step
// may hold it.
constexpr auto kJournalTimeout = std::chrono::seconds(30);
// Counted from the moment before the journal is read: after a read of 30 seconds, nine and a half
// minutes are left.
constexpr auto kServerDiagTTL = std::chrono::minutes(10);

struct idAnswer {
  std::string ID;
};
void writeJSON(base::json::Writer& j, const idAnswer& a) {
  j.Object([&] { j.Key("id").String(a.ID); });
}

struct healthAnswer {
  bool Writable = false;
  bool WritesFailing = false;
};
void writeJSON(base::json::Writer& j, const healthAnswer& a) {
  j.Object([&] {
    j.Key("role").String(a.Writable ? "primary" : "standby");
    j.Key("version").String(protocol::CoordVersion);
    j.Key("writable").Bool(a.Writable);
    // The role says what the box may do; this says whether its writes
    // work now.
    j.Key("writes_failing").Bool(a.WritesFailing);
  });
}

std::tm hostLocalTime(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  // localtime_r fills a struct owned by the caller, whereas localtime shares one static buffer
  // between threads.
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

// "2006-01-02 15:04:05" in the journal zone, or empty when text is not an
// RFC 3339 instant.
std::string journalTime(std::string_view text) {
  if (text.empty()) return {};
  auto t = base::Time::ParseRFC3339(text);
  if (!t) return {};
  // journalctl takes a time without a zone as local time, so the instant has to be converted
  // first. In a zone two hours ahead of UTC, 2026-01-01T00:30:00Z becomes "2026-01-01 02:30:00".
  std::tm f = serverLogLocation(t->Unix());
  // tm counts years from 1900 and months from 0, so a tm_year of 126 and a tm_mon of 0 print as
  // 2026-01.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday,
                     f.tm_hour, f.tm_min, f.tm_sec);
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

std::string signalText(int sig) {
  const char* s = strsignal(sig);
  std::string text = s ? s : fmt::format("signal {}", sig);
  // Only the first letter is lowered, so "Killed" reads "killed" and matches the fixed text that
  // execJournalctl uses for a killed run.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Keeps only the last keep bytes of buf, trimming in large steps.
void keepTail(std::string& buf, std::size_t keep) {
  // Each erase moves the whole kept tail to the front, so it waits until more than 8 MiB of excess
  // has gathered instead of running on every piece. The buffer may therefore be longer than keep
  // on return, and the caller has to make the final cut.
  if (buf.size() > keep + (8u << 20)) buf.erase(0, buf.size() - keep);
}

}  // namespace

// runServerLogTail calls through this variable, so another reader can be put in place of the real
// journalctl.
journalReader runJournal = execJournalctl;
wallClockZone serverLogLocation = hostLocalTime;

base::Result<std::string> execJournalctl(const base::Context& ctx, const std::vector<std::string>& args) {
  static constexpr const char* kProgram = "journalctl";
  // A context that has already ended returns its error without starting a process.
  if (auto e = ctx.Err()) return base::Fail(*e);
  std::vector<std::string> argv{kProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  auto run = base::SpawnCapture(ctx, argv, [&](std::string_view piece) {
    out.append(piece);
    keepTail(out, kJournalKeepBytes);
  });
  if (!run) {
    // Step names the stage that failed. Outside the pipe and wait stages, ENOENT means that the
    // program was not found and gets a message of its own.
    const int e = run.error().Errno;
    if (run.error().Step == "pipe") return base::Fail(fmt::format("exec: pipe: {}", base::ErrnoText(e)));
    if (run.error().Step == "wait") return base::Fail(fmt::format("wait: {}", base::ErrnoText(e)));
    if (e == ENOENT) return base::Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", kProgram));
    return base::Fail(fmt::format("exec: \"{}\": {}", kProgram, base::ErrnoText(e)));
  }
  // keepTail may have left up to 8 MiB too much, so the exact limit is applied here.
  if (out.size() > kJournalKeepBytes) out.erase(0, out.size() - kJournalKeepBytes);
  const bool killed = run->Killed;
  const int status = run->Status;
  if (killed) {
    // Prefers the context's own error, so a run that hit its deadline is reported as such and not
    // as a plain signal. This is why killed is tested before the exit status.
    auto e = ctx.Err();
    return base::Fail(e ? *e : base::Error("signal: killed"));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return out;
    return base::Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return base::Fail("signal: " + signalText(WTERMSIG(status)));
  return base::Fail(std::string("journalctl ended abnormally"));
}

// A bound that is empty or does not parse is left out, so a malformed From widens the range
// instead of failing the request. The -n value limits the read to the newest 50000 lines.
std::vector<std::string> journalArgs(std::string_view unit, const serverLogParams& p) {
  std::vector<std::string> args = {"-u", std::string(unit), "--no-pager", "-o", "short-iso", "-n", "50000"};
  if (auto since = journalTime(p.From); !since.empty()) {
    args.emplace_back("--since");
    args.push_back(std::move(since));
  }
  if (auto until = journalTime(p.Until); !until.empty()) {
    args.emplace_back("--until");
    args.push_back(std::move(until));
  }
  return args;
}

// Keeps the last maxBytes bytes and then drops the first line, which the cut may have split.
// "aaa\nbbb\nccc\n" cut to 6 bytes is "b\nccc\n" and returns "ccc\n". If only blanks follow the
// first newline, the plain cut stands: 3 bytes give "cc\n". A negative limit means no cut.
std::string tailCut(std::string out, std::int64_t maxBytes) {
  if (maxBytes < 0 || out.size() <= static_cast<std::uint64_t>(maxBytes)) return out;
  std::string tail = out.substr(out.size() - static_cast<std::size_t>(maxBytes));
  auto nl = tail.find('\n');
  if (nl != std::string::npos) {
    std::string_view rest = std::string_view(tail).substr(nl + 1);
    if (!blank(rest)) return std::string(rest);
  }
  return tail;
}

base::Result<std::string> runServerLogTail(const base::Context& ctx, std::string_view action,
                                           std::string_view rawParams) {
  std::string_view unit;
  if (action == "coord_log_tail") {
    unit = "velta-coord";
  } else if (action == "derp_log_tail") {
    unit = "velta-derp";
  } else {
    return base::Fail(fmt::format("unknown server log action: {}", action));
  }
  serverLogParams p = parseServerLogParams(rawParams);
  // Derived from the caller's context, so the read stops at the request's own end or after the
  // timeout, whichever comes first.
  auto [tctx, cancel] = base::Context::WithTimeout(ctx, kJournalTimeout);
  auto out = runJournal(tctx, journalArgs(unit, p));
  cancel();
  if (!out) return base::Fail(base::Wrap(out.error(), "journalctl"));
  return tailCut(std::move(*out), p.MaxBytes);
}

base::Result<std::string> randomHex() { return crypto::RandomHex(12); }

// Empty when the heartbeat is missing or does not parse. A heartbeat later than now gives a
// negative number.
std::optional<double> ComputeLagSeconds(std::string_view heartbeat, base::Time now) {
  if (heartbeat.empty()) return std::nullopt;
  auto t = base::Time::ParseRFC3339(heartbeat);
  if (!t) return std::nullopt;
  auto lag = now.Sub(*t);
  // Whole seconds and the remainder are converted apart: 2,500,000,000 ns gives 2 + 0.5. The cast
  // truncates toward zero, so minus 1.5 s splits into -1 and -0.5 and still adds up.
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(lag);
  auto rest = lag - whole;
  return static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / 1e9;
}

// An address that cannot be split or parsed counts as not loopback, so the request is refused.
bool isLoopbackPeer(std::string_view remoteAddr) {
  auto hp = base::SplitHostPort(remoteAddr);
  if (!hp) return false;
  auto ip = base::ParseAddr(hp->Host);
  if (!ip) return false;
  return ip->Unmap().IsLoopback();
}

httpd::Handler loopbackOnly(httpd::Handler next) {
  return [next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    if (!isLoopbackPeer(r.RemoteAddr())) return httpd::Error(w, "forbidden", 403);
    next(r, w);
  };
}

// Only the POST passes the standby gate; the reads go straight to their handlers. The handlers
// capture this, so the Server must outlive the returned handler, which itself keeps the router
// alive through the shared pointer.
httpd::Handler Server::AdminRoutes() {
  auto mux = std::make_shared<httpd::Router>();
  mux->MustHandle("POST /admin/diag",
                  standbyGate([this](httpd::Request& r, httpd::Response& w) { EnqueueDiagAdmin(r, w); }));
  mux->MustHandle("GET /admin/diag/{id}", [this](httpd::Request& r, httpd::Response& w) { GetDiagResultAdmin(r, w); });
  mux->MustHandle("GET /admin/health", [this](httpd::Request& r, httpd::Response& w) { Health(r, w); });
  mux->MustHandle("GET /internal/terminal-allowlist",
                  [this](httpd::Request& r, httpd::Response& w) { handleTerminalAllowlist(r, w); });
  return loopbackOnly([mux](httpd::Request& r, httpd::Response& w) { mux->Serve(r, w); });
}

void Server::EnqueueDiagAdmin(httpd::Request& r, httpd::Response& w) {
  adminDiagBody req;
  auto body = r.ReadBody(kDiagBodyLimit);
  if (!body || !base::json::Decode(*body, &req)) return writeError(w, 400, "bad_json", "invalid JSON body");
  if (!protocol::IsValidDiagAction(req.Action)) return writeError(w, 400, "bad_action", "unknown diag action");
  // These names pass the validity check above, so they need a refusal of their own before anything
  // is run or queued.
  if (protocol::IsControlAction(req.Action)) {
    return httpd::Error(w, "control actions require the admin console", 403);
  }
  const std::string& params = req.Params.Bytes;
  if (params.size() > kMaxDiagParamsBytes) return writeError(w, 400, "bad_params", "params too large");
  auto& ctx = r.ctx();

  if (protocol::IsServerDiagAction(req.Action)) {
    auto hex = randomHex();
    if (!hex) return writeError(w, 500, "internal", hex.error().Text());
    const std::string id = "diagreq_" + *hex;
    const base::Time now = base::Time::Now();
    // A failed journal read does not fail the request. Its text goes into res.Error, both rows are
    // still stored, and the caller gets 200 with an id under which to read the error.
    auto out = runServerLogTail(ctx, req.Action, params);

    store::DiagRequestRow row;
    row.ID = id;
    row.Action = req.Action;
    row.Params = params;
    row.Status = "done";
    row.CreatedBy = "admin";
    row.CreatedAt = now;
    row.ExpiresAt = now.Add(kServerDiagTTL);
    // The request row goes in first, as the result refers to it by RequestID. It already carries
    // the status "done" because the output is at hand.
    if (auto e = Store->EnqueueDiagRequest(ctx, row); !e) {
      return writeError(w, 500, "internal", "store: " + e.error().Text());
    }
    store::DiagResultRow res;
    res.RequestID = id;
    if (out) {
      res.Output = std::move(*out);
    } else {
      res.Error = out.error().Text();
    }
    // Counts the output only, so a failed read is stored with 0 bytes.
    res.Bytes = static_cast<std::int64_t>(res.Output.size());
    res.CompletedAt = now;
    if (auto e = Store->SaveDiagResult(ctx, res); !e) {
      return writeError(w, 500, "internal", "store: " + e.error().Text());
    }
    return writeJSON(w, 200, idAnswer{id});
  }

  auto dev = Store->GetDevice(ctx, req.Device);
  if (!dev) return writeError(w, 404, "device_not_found", "device not found");
  // The queue may be unset. The client then gets the same text as for a failed enqueue, and the
  // log line tells the two apart.
  if (!DiagQueue) {
    base::Logf("coordapi: admin diag {} for {}: no control service is wired to queue it", base::Quote(req.Action),
               dev->ID);
    return writeError(w, 500, "internal", "enqueue failed");
  }
  coordsvc::DiagRequest dr;
  dr.DeviceID = dev->ID;
  dr.OwnerAccountID = dev->AccountID;
  dr.Action = req.Action;
  dr.Params = params;
  dr.CreatedBy = "admin";
  // This listener has no signed-in caller, so the subject is empty; the owner's account travels in
  // the request itself.
  auto queued = DiagQueue->EnqueueDiag(ctx, rbac::Subject{}, dr);
  if (!queued) {
    // The standby refusal keeps its own service answer, while other queue errors are reduced to
    // one general text.
    if (coordsvc::Is(queued.error(), coordsvc::ErrStandbyReadOnly)) {
      return writeSvcError(w, queued.error());
    }
    return writeError(w, 500, "internal", "enqueue failed");
  }
  writeJSON(w, 200, idAnswer{queued->ID});
}

// A caller polling for a device's answer gets no_result until the result has been stored; an id
// that was never issued looks the same.
void Server::GetDiagResultAdmin(httpd::Request& r, httpd::Response& w) {
  auto row = Store->GetDiagResult(r.ctx(), r.PathValue("id"));
  if (!row) return writeError(w, 404, "no_result", "no result yet");
  protocol::DiagResult res;
  res.RequestID = row->RequestID;
  res.Output = std::move(row->Output);
  res.Error = std::move(row->Error);
  res.CompletedAt = row->CompletedAt;
  writeJSON(w, 200, res);
}

void Server::Health(httpd::Request&, httpd::Response& w) {
  // Without a StoreWritesFailing callback the flag is false. The status is 200 even on a standby
  // or when writes fail, so a monitor has to read the body.
  writeJSON(w, 200, healthAnswer{Writable, StoreWritesFailing && StoreWritesFailing()});
}

}  // namespace coordapi
