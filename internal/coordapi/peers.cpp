// The long-poll peer list: building one answer over the store and reading
// the inputs a poll carries.
#include "internal/coordapi/peers.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "internal/base/log.h"
#include "internal/coordapi/derp.h"
#include "internal/coordapi/devtermpeers.h"
#include "internal/coordapi/longpoll.h"
#include "internal/coordapi/peerentries.h"
#include "internal/coordapi/peerfilter.h"
#include "internal/coordapi/respond.h"
#include "internal/coordapi/server.h"
#include "internal/coordapi/sharedpeers.h"
#include "internal/coordsrv/coordsrv.h"
#include "internal/store/store.h"
#include "internal/topology/notifier.h"

namespace coordapi {

std::uint64_t parseSince(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) return 0;
  return static_cast<std::uint64_t>(n);
}

bool validAgentSession(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

namespace {

peerListFailure failure(std::string message) { return peerListFailure{500, "internal", std::move(message)}; }

// The dial-address and fail-over reports: compared with the stored ones,
// written and announced to the account's other polls only when they differ.
void recordChangedReports(const base::Context& ctx, const peerListEnv& env, const peerListRequest& req) {
  auto& st = env.Store;
  if (!req.DialAddr.empty()) {
    auto report = parseDialAddrReport(env.Regions, req.DialAddr).value_or(std::map<std::string, std::string>{});
    auto stored = st.GetDeviceDialActual(ctx, req.DeviceID);
    std::map<std::string, std::string> before = stored ? *stored : std::map<std::string, std::string>{};
    if (!sameDialAddrReport(before, report)) {
      (void)st.SetDeviceDialActual(ctx, req.AccountID, req.DeviceID, report);
      if (env.BumpLifecycle) env.BumpLifecycle(req.AccountID);
    }
  }
  if (req.HasFailoverReport) {
    std::string home = servesRegion(env.Regions, req.Home) ? req.Home : std::string();
    auto stored = st.GetDeviceFailover(ctx, req.DeviceID);
    std::pair<std::string, bool> before = stored ? *stored : std::pair<std::string, bool>{};
    if (before.first != home || before.second != req.Failover) {
      (void)st.SetDeviceFailover(ctx, req.AccountID, req.DeviceID, home, req.Failover);
      if (env.BumpLifecycle) env.BumpLifecycle(req.AccountID);
    }
  }
}

// The poll's reports, written after the wait on a writable box.
void recordReports(const base::Context& ctx, const peerListEnv& env, const peerListRequest& req) {
  auto& st = env.Store;
  (void)st.UpdateDeviceLastSeen(ctx, req.DeviceID, env.Now);
  if (!req.VIP.empty()) (void)st.SetDeviceAppliedVIP(ctx, req.AccountID, req.DeviceID, req.VIP);
  recordChangedReports(ctx, env, req);
}

// The spliced entries and their rows of the answers this thread builds,
// kept for its next answer: a steady fleet's answers, a hundred peers
// each, would otherwise make both afresh every time. Those of accounts
// larger than kKeptSpliced go. So is the list of whole device records
// that an answer of spliced entries still carries (the caller's own, the
// hubs', the shared peers'): a record is over a kilobyte, and making room
// for the first one was the costliest allocation of an answer. Lists
// longer than kKeptDevices go.
constexpr std::size_t kKeptSpliced = 4096;
constexpr std::size_t kKeptDevices = 16;
struct splicedScratch {
  std::vector<protocol::SplicedPeerEntry> entries;
  std::vector<std::size_t> rows;
  std::vector<protocol::Device> devices;
};
splicedScratch& keptSpliced() {
  static thread_local splicedScratch kept;
  return kept;
}

// Hands v over to be kept, emptied, unless it grew past limit.
template <typename T>
void keepForNextAnswer(std::vector<T>& v, std::vector<T>& kept, std::size_t limit = kKeptSpliced) {
  if (v.capacity() > limit) return;
  v.clear();
  kept = std::move(v);
}

// The caller's own row as a fresh read gives it: from the account's
// listing the answer already holds, read only when it is not listed there.
base::Result<protocol::Device> ownRow(const base::Context& ctx, peerReads& reads, const peerListRequest& req) {
  if (auto listed = reads.AccountDevices(ctx, req.AccountID); listed) {
    if (auto at = (*listed)->IndexOf(req.DeviceID)) return (*listed)->Device(*at);
  }
  return reads.Store().GetDevice(ctx, req.DeviceID);
}

}  // namespace

base::Result<std::string> encodePeerListAnswer(const peerListAnswer& a) {
  if (a.Own.empty()) return base::json::Encode(a.List);
  return protocol::EncodePeerList(a.List, a.OwnAt, a.Own);
}

void keepAnswerLists(peerListAnswer& a) {
  keepForNextAnswer(a.Own, keptSpliced().entries);  // emptied: its texts go with the answer
  if (a.List.Peers) keepForNextAnswer(*a.List.Peers, keptSpliced().devices, kKeptDevices);
}

std::expected<peerListAnswer, peerListFailure> buildPeerListAnswer(const base::Context& ctx,
                                                                   const peerListEnv& env,
                                                                   const peerListRequest& req,
                                                                   std::uint64_t version) {
  auto& st = env.Store;
  peerReads reads(st);
  const bool devTermOn = devTermPeersOn(ctx, st);

  peerListAnswer out;
  std::vector<protocol::Device> peers = std::move(keptSpliced().devices);
  // The listing's rows of the entries kept in out.Own.
  const store::AccountListing* ownListing = nullptr;
  std::vector<std::size_t> ownRows = std::move(keptSpliced().rows);
  struct keepRows {
    std::vector<std::size_t>& rows;
    ~keepRows() { keepForNextAnswer(rows, keptSpliced().rows); }
  } keepOwnRows{ownRows};
  bool selfMade = false;
  if (!req.DeviceID.empty()) {
    if (env.Entries) {
      auto each = eachFilteredPeer(
          ctx, reads, req.DeviceID, req.AccountID,
          [&](const store::AccountListing& rows, const filteredPeer& p) -> base::Result<void> {
            if (!out.Encoded) {
              TRY_ASSIGN(encoded, env.Entries->For(req.AccountID, rows));
              out.Encoded = std::move(encoded);
              out.Own = std::move(keptSpliced().entries);
              out.Own.reserve(rows.size());
              ownListing = &rows;
              ownRows.reserve(rows.size());
            }
            protocol::PeerEntryText entry = (*out.Encoded)[p.Row];
            if (pairPolicyRewrites(*p.Policy)) {
              TRY_ASSIGN(rewritten, protocol::EncodePeerEntry(filteredPeerEntry(rows, p)));
              out.Rewritten.push_back(std::make_unique<protocol::EncodedPeerEntry>(std::move(rewritten)));
              entry = out.Rewritten.back()->View();
            }
            out.Own.push_back(protocol::SplicedPeerEntry{
                .Entry = entry, .LastSeenAt = rows.LastSeenAt(p.Row), .FailoverCapable = p.FailoverCapable});
            ownRows.push_back(p.Row);
            return {};
          });
      if (!each) return std::unexpected(failure("filter peers failed"));
    } else {
      auto filtered = buildPeerListFiltered(ctx, reads, req.DeviceID, req.AccountID);
      if (!filtered) return std::unexpected(failure("filter peers failed"));
      peers = std::move(*filtered);
    }
    auto self = ownRow(ctx, reads, req);
    if (self && self->AccountID == req.AccountID) {
      self->AdvertisedRoutes = selfPublishableRoutes(*self);
      if (devTermOn) self->DevTerm = devTermSelfConfig(ctx, st, env.DevTerm, req.DeviceID);
      // The listing left room for the entry it skipped.
      peers.insert(peers.begin(), std::move(*self));
      selfMade = true;
      out.OwnAt = 1;
    }
  } else {
    auto devices = reads.AccountDevices(ctx, req.AccountID);
    if (!devices) return std::unexpected(failure("list devices failed"));
    const store::AccountListing& rows = **devices;
    peers.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows.Detached(i)) continue;
      const protocol::Device d = rows.Rows->Device(i);
      peers.push_back(peerEntryFields(d));
      peers.back().AdvertisedRoutes = peerPublishableRoutes(d);
      peers.back().LastSeenAt = rows.LastSeenAt(i);
    }
  }

  if (selfMade && env.Writable) recordReports(ctx, env, req);

  auto suspended = reads.Suspended(ctx);
  if (!suspended) return std::unexpected(failure("list suspended failed"));

  auto withHubs = appendManagementServerPeers(ctx, reads, req.AccountID, req.CallerIsHub, **suspended,
                                              kHubActivityWindow, env.Now, std::move(peers),
                                              listedRows{ownListing, ownRows});
  if (!withHubs) return std::unexpected(failure("append mgmt peers failed"));
  auto withShared = appendSharedPeers(ctx, reads, req.DeviceID, req.AccountID, std::move(*withHubs),
                                      listedRows{ownListing, ownRows});
  if (!withShared) return std::unexpected(failure("append shared peers failed"));
  peers = std::move(*withShared);
  if (devTermOn && selfMade) peers = appendTermRelayPeers(ctx, env.DevTerm, req.DeviceID, std::move(peers));

  protocol::PeerList& list = out.List;
  if (selfMade) {
    auto diag = env.Writable ? st.ListActiveDiagRequestsForDevice(ctx, req.DeviceID, env.Now)
                             : st.ListActiveDiagRequestsForDeviceReadOnly(ctx, req.DeviceID, env.Now);
    if (diag) {
      for (auto& row : *diag) {
        list.PendingDiag.push_back(protocol::DiagRequest{
            .ID = std::move(row.ID), .Action = std::move(row.Action), .Params = base::json::RawValue{std::move(row.Params)}});
      }
    }
  }
  auto servers = coordsrv::Get(ctx, st, env.DefaultCoordServers);
  if (servers) {
    list.CoordServers = std::move(*servers);
  } else {
    base::Logf("coordapi: ListPeers coord-servers read failed (omitting): {}", servers.error().Text());
  }
  if (devTermOn) {
    if (auto keys = devTermKeysFor(ctx, env.DevTerm)) list.DevTermKeys = std::move(*keys);
  }
  list.Writable = env.Writable;
  list.Version = fmt::format("{}", version);
  list.Peers = std::move(peers);
  return out;
}

peerListEnv Server::peerEnv() {
  return peerListEnv{.Store = *Store,
                     .Regions = DerpRegions,
                     .Writable = Writable,
                     .DefaultCoordServers = DefaultCoordServers,
                     .DevTerm = DevTermPeers.get(),
                     .BumpLifecycle = [this](std::string_view acct) { bumpDeviceLifecycle(acct); },
                     .Now = base::Time::Now(),
                     .Entries = PeerEntries.get()};
}

void Server::answerPeers(httpd::Response& w, const peerListRequest& req, std::uint64_t version) {
  // The answer is built in full even when the wait ran out.
  auto ctx = base::Context::Background();
  auto answer = buildPeerListAnswer(ctx, peerEnv(), req, version);
  if (!answer) return writeError(w, answer.error().Status, answer.error().Code, answer.error().Message);
  detail::writeEncoded(w, 200, encodePeerListAnswer(*answer));
  keepAnswerLists(*answer);
}

void Server::ListPeers(httpd::Request& r, httpd::Response& w) {
  // The poll's state, in one object that a parked answer holds while it
  // waits: the request, and the in-flight gauge, lowered when the last
  // holder lets go (this call, or the parked answer).
  struct peersPoll final : longPollAnswer {
    Server* s;
    prometheus::Gauge& inflight;
    peerListRequest req;
    peersPoll(Server* srv, prometheus::Gauge& g) : s(srv), inflight(g) { inflight.Increment(); }
    ~peersPoll() override { inflight.Decrement(); }
    void Fill(httpd::Response& out, std::uint64_t v) override { s->answerPeers(out, req, v); }
    void Gone() override { s->peersClientGone(req); }
  };
  auto poll = std::make_shared<peersPoll>(this, Metrics().ListPeersInflight);

  peerListRequest& req = poll->req;
  req.AccountID = AccountIDFrom(r);
  if (req.AccountID.empty()) return writeError(w, 401, "unauthorized", "missing or invalid token");
  const std::uint64_t since = parseSince(r.Query("since"));

  auto bg = base::Context::Background();
  const std::string certDevice = DeviceIDFrom(r);
  req.DeviceID = RequestDeviceID(r);
  // The caller's row, when it is one of the account's: from the account's
  // shared listing, which holds it as a fresh read gives it, instead of a
  // read of its own on every poll.
  std::optional<store::AccountListing> listed;
  std::optional<std::size_t> own;
  auto callerRow = [&]() -> std::optional<std::size_t> {
    if (!listed) {
      auto l = Store->AccountDeviceListing(bg, req.AccountID);
      listed = l ? std::move(*l) : store::AccountListing{};
      if (l) own = listed->IndexOf(req.DeviceID);
    }
    return own;
  };
  if (!certDevice.empty() && callerRow()) {
    auto hub = Store->IsDeviceManagementServer(bg, certDevice);
    req.CallerIsHub = hub && *hub;
  }
  // A view: the poll holds the account id (the hubs' key is a constant).
  const std::string_view key = req.CallerIsHub ? topology::MgmtHubWakeKey : req.AccountID;

  const std::string session = r.Header().Get("X-Agent-Session");
  if (validAgentSession(session) && Writable && !req.DeviceID.empty()) {
    if (const auto row = callerRow(); row && listed->AgentSessionID(*row) != session) {
      (void)Store->SetDeviceAgentSession(bg, req.AccountID, req.DeviceID, session);
    }
  }

  req.VIP = r.Query("vip");
  req.DialAddr = r.Query("dialaddr");
  req.HasFailoverReport = r.HasQuery("home") || r.HasQuery("failover");
  req.Home = r.Query("home");
  req.Failover = r.Query("failover") == "1";

  const auto deadline = r.ctx().Deadline().value_or(
      base::Context::Clock::now() + std::chrono::duration_cast<base::Context::Clock::duration>(PeerPollWait));

  if (!Topology) return answerPeers(w, req, 0);
  answerLongPoll(*LongPolls, *Topology, key, since, deadline, r, w, std::move(poll));
}

void Server::peersClientGone(const peerListRequest& req) {
  // Nobody reads an answer now, so none is built, and no pending
  // diagnostics are marked delivered. The last-seen time and the applied
  // address wait for the agent's next poll, which carries them again; a
  // changed dial-address or fail-over report is still recorded, since it
  // wakes the account's other polls.
  if (!Writable || req.DeviceID.empty() || (req.DialAddr.empty() && !req.HasFailoverReport)) return;
  auto ctx = base::Context::Background();
  auto self = Store->GetDevice(ctx, req.DeviceID);
  if (!self || self->AccountID != req.AccountID) return;
  recordChangedReports(ctx, peerEnv(), req);
}

void Server::bindPeerHandlers(HandlerBindings& b) {
  b.Bind("ListPeers", &Server::ListPeers);
  b.Bind("ListDerpRegions", &Server::ListDerpRegions);
  b.Bind("getDerpDialOverrides", &Server::getDerpDialOverrides);
  b.Bind("putDerpDialOverride", &Server::putDerpDialOverride);
  b.Bind("deleteDerpDialOverride", &Server::deleteDerpDialOverride);
}

}  // namespace coordapi
