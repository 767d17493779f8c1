// The terminal gateway host registry: the cached host set, refreshed
// when the host table changes, and the session calls to hosts.
#include "internal/webterm/registry.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/webterm/hostsecret.h"

namespace webterm {

const base::Error ErrSessionsUnavailable("webterm session management unavailable on this host");

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultTTL = 10s;
// Validity after a failed refresh or a degraded relay read.
constexpr base::Duration kRetry = 1s;
// Deadline of one refresh run by the loop or by Invalidate.
constexpr base::Duration kRefreshDeadline = 5s;
constexpr std::size_t kMinHostSecret = 32;

// Go's %v of an error that may be absent.
std::string errText(const std::optional<base::Error>& err) { return err ? err->Text() : "<nil>"; }

// Ids identify registries instead of addresses, since a new registry may get the address of a
// destroyed one and would then match a thread's leftover copy.
std::atomic<std::uint64_t> nextRegistryID{1};

// One reader thread's reference to the set it took last. It aliases a
// holder of its own, so handing the set out again touches a count that only
// this thread uses instead of the published set's count, which every reader
// thread would otherwise write (measured: about ten times the cost per call
// at 16 readers). It keeps that set alive until the thread next reads a
// newer one or ends.
struct readerCopy {
  // Ids are handed out from 1, so the initial 0 matches no registry and a thread's first read goes
  // to the published set.
  std::uint64_t registry = 0;
  std::uint64_t gen = 0;
  std::shared_ptr<const HostSet> set;
};
// One slot per thread, not per registry: a thread that alternates between two registries replaces
// it at each switch.
thread_local readerCopy lastRead;

}  // namespace

std::size_t Len(const HostSet* set) { return set ? set->Hosts.size() : 0; }

// The entry list and the switch each carry their own value, fingerprint and error, so
// refreshLocked can replace the half that failed and still use the other.
struct Registry::relayRead {
  HostSet::ByID<HostSet::ByID<std::string>> entries;
  std::string listFP;
  std::optional<base::Error> listErr;
  bool enabled = false;
  std::string switchFP;
  std::optional<base::Error> switchErr;
};

std::shared_ptr<Registry> Registry::NewRegistry(std::shared_ptr<HostStore> st, std::vector<std::string> coordSecrets,
                                                base::Duration ttl) {
  return std::shared_ptr<Registry>(new Registry(std::move(st), std::move(coordSecrets), ttl));
}

// settings_ is null when the store offers no relay settings, and readRelayEntries then reports the
// relay as off. It borrows the object st_ owns, and st_ must be declared before it because it is
// initialised from st_. cur_ starts as an empty set, so Snapshot has something to return before
// the first Load.
Registry::Registry(std::shared_ptr<HostStore> st, std::vector<std::string> coordSecrets, base::Duration ttl)
    : st_(std::move(st)),
      settings_(dynamic_cast<relayentries::SettingsStore*>(st_.get())),
      coordSecrets_(std::move(coordSecrets)),
      ttl_(ttl > base::Duration::zero() ? ttl : kDefaultTTL),
      now_([] { return base::Time::Now(); }),
      cur_(std::make_shared<const HostSet>()),
      id_(nextRegistryID.fetch_add(1, std::memory_order_relaxed)) {}

void Registry::SetClockForTest(Clock now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

base::Time Registry::ValidUntilForTest() {
  std::lock_guard lock(mu_);
  return validUntil_;
}

// Always rebuilds, runs under the caller's context and hands the error back, where refreshIfStale
// merely logs it.
base::Result<void> Registry::Load(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  return refreshLocked(ctx, true);
}

// Each outcome of refreshLocked moves validUntil_ forward, a failure by one second, so a broken
// store does not make this loop spin.
void Registry::Run(const base::Context& ctx) {
  while (ctx.Sleep(untilNextRefresh())) refreshIfStale(ctx);
}

// Does not take mu_, which a refresh holds while it reads the store, so readers go on with the old
// set in the meantime.
std::shared_ptr<const HostSet> Registry::Snapshot(const base::Context&) const {
  readerCopy& mine = lastRead;
  if (mine.registry == id_ && mine.gen == publishedGen_.load(std::memory_order_acquire)) return mine.set;
  // The set is stored before its generation, so this one is at least as
  // new as the generation just read.
  auto set = cur_.load(std::memory_order_acquire);
  auto holder = std::make_shared<const std::shared_ptr<const HostSet>>(set);
  // Records the set's own generation, which may be ahead of the one compared above. If set 8 is
  // stored while publishedGen_ still says 7, the thread keeps 8, misses again on its next call,
  // and matches once 8 is announced.
  mine = {id_, set->Gen, std::shared_ptr<const HostSet>(holder, holder->get())};
  return mine.set;
}

void Registry::Invalidate() {
  {
    // The zero time makes the set stale, and the flag forces a rebuild even when the fingerprint
    // is unchanged. The lock ends with this block because refreshIfStale takes mu_ itself; if
    // another thread refreshes in between, the call below finds a valid set and returns.
    std::lock_guard lock(mu_);
    validUntil_ = base::Time();
    forceRebuild_ = true;
  }
  refreshIfStale(base::Context::Background());
}

base::Duration Registry::untilNextRefresh() {
  std::lock_guard lock(mu_);
  // A deadline already past gives a negative difference, which is raised to zero.
  return std::max(validUntil_.Sub(now_()), base::Duration::zero());
}

void Registry::refreshIfStale(const base::Context&) {
  std::lock_guard lock(mu_);
  // Tested under the lock: a thread that waited while another refreshed sees the new deadline and
  // does not repeat the work.
  if (now_().Before(validUntil_)) return;
  // The caller's cancellation is not passed on: a request that ends early
  // must not abort a rebuild every reader depends on.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kRefreshDeadline);
  auto res = refreshLocked(ctx, false);
  cancel();
  if (!res) {
    base::Logf("webterm: registry refresh failed, keeping the previous {} host(s): {}",
               Len(cur_.load(std::memory_order_acquire)), res.error().Text());
  }
}

Registry::relayRead Registry::readRelayEntries(const base::Context& ctx) {
  relayRead r;
  // A store without settings counts as an empty list with the switch off, not as a failure, so it
  // does not shorten the validity.
  if (!settings_) {
    r.listFP = "0";
    r.switchFP = "off";
    return r;
  }
  if (auto stored = settings_->GetSetting(ctx, relayentries::ListKey); !stored) {
    r.listErr = base::Wrap(stored.error(), "read relay entry list");
  } else {
    relayListCache& c = relayList_;
    // The list is decoded again only when its stored text changes. A decoding error is cached as
    // well, so each refresh reports it without another attempt.
    if (!c.valid || c.text != *stored) {
      // Assigning a whole new cache also clears the entries, fingerprint and error of the previous
      // text.
      c = relayListCache{.valid = true, .text = std::move(*stored)};
      if (auto list = relayentries::Decode(c.text); !list) {
        c.err = base::Wrap(list.error(), "read relay entry list");
      } else {
        // The fingerprint is the entry count followed by the quoted host id, entry id and URL of
        // each entry, every part preceded by a NUL. It must be built before the moves below take
        // the strings out of e. The order of entries counts, so a reordered list looks changed.
        c.fp = std::to_string(list->size());
        for (auto& e : *list) {
          for (const std::string* part : {&e.HostID, &e.EntryID, &e.URL}) {
            c.fp += '\0';
            c.fp += base::Quote(*part);
          }
          // If an entry id occurs twice for one host, the later URL wins.
          c.entries[e.HostID].insert_or_assign(std::move(e.EntryID), std::move(e.URL));
        }
      }
    }
    if (c.err) {
      r.listErr = c.err;
    } else {
      // Copied and not moved, because refreshLocked moves the result into the published set while
      // the cache must stay usable.
      r.entries = c.entries;
      r.listFP = c.fp;
    }
  }
  // Read even when the list failed, so turning the switch off takes effect with a broken list.
  if (auto on = relayentries::Enabled(ctx, *settings_); !on) {
    r.switchErr = base::Wrap(on.error(), "read relay entry switch");
  } else {
    r.enabled = *on;
    r.switchFP = *on ? "on" : "off";
  }
  return r;
}

base::Result<void> Registry::refreshLocked(const base::Context& ctx, bool force) {
  // Touches nothing but the deadline: the published set and the stored fingerprints stay as they
  // were.
  auto failed = [&](base::Error err) -> base::Result<void> {
    validUntil_ = now_().Add(kRetry);
    return base::Fail(std::move(err));
  };

  // Read before the rows. A change made between the two reads leaves the older fingerprint on
  // record, so the next refresh sees a difference and rebuilds; read the other way round, that
  // change could go unnoticed. A failure here returns before forceRebuild_ is cleared, so a
  // pending Invalidate is kept.
  auto hostFP = st_->TermgwHostsFingerprint(ctx);
  if (!hostFP) return failed(base::Wrap(hostFP.error(), "read registry fingerprint"));
  const bool forced = force || forceRebuild_;
  forceRebuild_ = false;  // used up by this attempt, whatever its outcome

  relayRead relay = readRelayEntries(ctx);
  base::Duration validity = ttl_;
  if (relay.listErr || relay.switchErr) {
    const auto cur = cur_.load(std::memory_order_acquire);
    // The failed half takes its previous fingerprint along with its previous value, so the failure
    // by itself does not look like a change and cause a rebuild.
    if (relay.listErr) {
      relay.entries = cur->Entries;
      relay.listFP = relayListFP_;
    }
    if (relay.switchErr) {
      relay.enabled = cur->RelayEnabled;
      relay.switchFP = relaySwitchFP_;
    }
    base::Logf(
        "webterm: WARNING relay entry KV unreadable — KEEPING the previous value of whichever half failed (list "
        "err={}; switch err={}) and retrying in {}. Published: {} host(s), switch={}. The two halves degrade "
        "INDEPENDENTLY on purpose: a broken relay_entries read must never pin relay_entry_enabled, this feature's "
        "first-line rollback lever. Not falling back to an empty list either, which would 404 every device on a "
        "relay-only host.",
        errText(relay.listErr), errText(relay.switchErr), base::FormatDuration(kRetry), relay.entries.size(),
        relay.enabled);
    validity = kRetry;
  }
  std::string combined = *hostFP + "|" + relay.switchFP + "|" + relay.listFP;

  // Nothing changed, so the current set is merely given more time: the full ttl, or one second
  // when a relay read failed.
  if (!forced && combined == fingerprint_) {
    validUntil_ = now_().Add(validity);
    return {};
  }

  auto rows = st_->ListTermgwHosts(ctx);
  if (!rows) return failed(base::Wrap(rows.error(), "list registry rows"));
  HostSet::ByID<Host> hosts;
  for (const auto& row : *rows) {
    auto secret = OpenHostSecret(coordSecrets_, row.SecretEnc);
    // One current secret that cannot be opened fails the whole refresh and keeps the old set,
    // rather than publishing a set without that host. A bad previous secret, below, costs just
    // that secret.
    if (!secret) return failed(base::Wrap(secret.error(), "host " + base::Quote(row.HostID)));
    std::string prev;
    if (!row.SecretEncPrev.empty()) {
      auto opened = OpenHostSecret(coordSecrets_, row.SecretEncPrev);
      // A previous secret the issuer's pool would refuse is dropped the
      // same way: it must not take the process down with the issuer.
      if (opened && opened->size() < token::kMinSecretLength) {
        opened = base::Fail(fmt::format("previous secret is {} bytes, a token issuer needs at least {}",
                                        opened->size(), token::kMinSecretLength));
      }
      if (opened) {
        prev = std::move(*opened);
      } else {
        base::Logf(
            "webterm: host {} previous secret unreadable, ignored — coord does not verify termgw tokens with this "
            "pool today, so this has no effect on box-side rotation seamlessness (see Host.SecretPrev doc): {}",
            base::Quote(row.HostID), opened.error().Text());
      }
    }
    Host h{row.Name, row.URL, std::move(*secret), std::move(prev), row.PublicEntry, row.EdgeLabel};
    if (auto ok = ValidateHost(row.HostID, h); !ok) {
      return failed(base::Wrap(ok.error(), "stored registry row is invalid"));
    }
    hosts.insert_or_assign(row.HostID, std::move(h));
  }

  // fetch_add returns the old count, so one is added to get this set's number.
  const std::uint64_t gen = gen_.fetch_add(1, std::memory_order_acq_rel) + 1;
  cur_.store(buildHostSet(gen, std::move(hosts), std::move(relay.entries), relay.enabled), std::memory_order_release);
  // Announced after the set is stored, which Snapshot relies on.
  publishedGen_.store(gen, std::memory_order_release);
  // Kept only once the set is published. After a failed rebuild the next comparison is still made
  // against what readers really have.
  fingerprint_ = std::move(combined);
  relayListFP_ = std::move(relay.listFP);
  relaySwitchFP_ = std::move(relay.switchFP);
  validUntil_ = now_().Add(validity);
  return {};
}

// Fills the set completely before returning it as const; readers share it without a lock, so it
// must not be changed afterwards.
std::shared_ptr<const HostSet> Registry::buildHostSet(std::uint64_t gen, HostSet::ByID<Host> hosts,
                                                      HostSet::ByID<HostSet::ByID<std::string>> entries,
                                                      bool relayEnabled) {
  auto set = std::make_shared<HostSet>();
  set->Gen = gen;
  for (const auto& [id, h] : hosts) {
    // The current secret goes first and the previous one, if there is one, second. The loop has to
    // finish before hosts is moved into the set.
    std::vector<std::string> secrets{h.Secret};
    if (!h.SecretPrev.empty()) secrets.push_back(h.SecretPrev);
    set->Issuers.emplace(id, token::Issuer::NewIssuerWithSecrets(std::move(secrets), base::Duration::zero()));
  }
  set->Hosts = std::move(hosts);
  set->Entries = std::move(entries);
  set->RelayEnabled = relayEnabled;
  return set;
}

// ---------------------------------------------------------------------------
// Validation.

namespace {

base::Result<void> validateHostIdentity(std::string_view hostID) {
  // "coord" fits the id pattern, so it must be refused by name. ValidateHostID alone accepts it.
  if (hostID == "coord") {
    return base::Fail(fmt::format("host id {} is reserved for the coord box's own host", base::Quote(hostID)));
  }
  return ValidateHostID(hostID);
}

}  // namespace

base::Result<void> ValidateHostID(std::string_view hostID) {
  // Compiled once, on first use. One leading character plus at most 31 more gives the limit of 32.
  static const RE2 pattern("^[a-z0-9][a-z0-9-]{0,31}$");
  if (hostID.empty()) return base::Fail(base::Error("host id must not be empty"));
  if (!RE2::FullMatch(hostID, pattern)) {
    return base::Fail(fmt::format(
        "host id {} is invalid: must match ^[a-z0-9][a-z0-9-]{{0,31}}$ (start with a lowercase letter or digit, "
        "then lowercase letters/digits/hyphens, 1-32 characters total)",
        base::Quote(hostID)));
  }
  return {};
}

// Does not look at h.Secret, so it can check a host whose secret is not at hand.
base::Result<void> ValidateHostExceptSecret(std::string_view hostID, const Host& h) {
  TRY(validateHostIdentity(hostID));
  const std::string host = "host " + base::Quote(hostID);
  auto u = base::ParseUrl(h.URL);
  if (!u) return base::Fail(base::Wrap(u.error(), host + ": parse url"));
  if (u->Scheme != "http" && u->Scheme != "https") {
    return base::Fail(fmt::format("{}: url scheme must be http or https, got {}", host, base::Quote(u->Scheme)));
  }
  if (u->Host.empty()) return base::Fail(host + ": url must include a host");
  if (!u->Path.empty() && u->Path != "/") {
    return base::Fail(fmt::format("{}: url must be a root URL (no path), got path {}", host, base::Quote(u->Path)));
  }
  return {};
}

base::Result<void> ValidateHost(std::string_view hostID, const Host& h) {
  // With a short secret the id is still judged first: a bad id is reported before the secret, and
  // the secret before any fault in the URL.
  if (h.Secret.size() >= kMinHostSecret) return ValidateHostExceptSecret(hostID, h);
  TRY(validateHostIdentity(hostID));
  return base::Fail(fmt::format("host {}: secret must be at least {} bytes", base::Quote(hostID), kMinHostSecret));
}

}  // namespace webterm
