// The topology notifier: version counters per wake key, raised by
// writes and waited on by long polls.
#include "internal/topology/notifier.h"

#include <prometheus/gauge.h>

#include <algorithm>
#include <condition_variable>
#include <map>

#include "internal/metrics/metrics.h"

namespace topology {

const std::string MgmtHubWakeKey = std::string("\0mgmt-hub-wake", 14);

std::string DevtermRelayKey(std::string_view relayID) {
  std::string key("\0devterm-relay:", 15);
  key.append(relayID);
  return key;
}

namespace {

prometheus::Gauge& versionGauge = metrics::MustNewGauge(
    {.Name = "vpn_coord_topology_version",
     .Help = "Current topology version (monotonic max across accounts). Useful for 'is the notifier alive?' alerting."});

// Bumps publish after unlocking, so two of them may arrive out of order;
// the gauge only ever moves up.
void publish(std::uint64_t v) {
  static std::mutex mu;
  static std::uint64_t shown = 0;
  std::lock_guard lock(mu);
  if (v > shown) {
    shown = v;
    versionGauge.Set(static_cast<double>(v));
  }
}

}  // namespace

// A key's waiters grouped by the version they wait past. The group whose
// since equals the key's version is its current one-shot signal: the next
// Bump takes it whole (fired) and puts none in its place; a fresh group is
// made by the next waiter.
struct detail::WaitList {
  Link head;
  Notifier::KeyState* key;
  std::uint64_t since;
  bool fired = false;  // taken by a Bump: from then on its links belong to that Bump alone

  WaitList(Notifier::KeyState* k, std::uint64_t s) : head{&head, &head}, key(k), since(s) {}
  bool empty() const { return head.next == &head; }
};

struct Notifier::KeyState {
  std::uint64_t version = 0;
  detail::WaitList* ready = nullptr;                  // waiters with since == version
  std::map<std::uint64_t, detail::WaitList*> later;  // waiters with since > version (a since from before a restart)
};

Notifier::Notifier() = default;

Notifier::~Notifier() {
  for (auto& [key, st] : accts_) {
    auto drop = [](detail::WaitList* l) {
      for (detail::Link* p = l->head.next; p != &l->head;) {
        auto* n = static_cast<detail::WaitNode*>(p);
        p = p->next;
        n->state.store(detail::WaitNode::Cancelled, std::memory_order_release);
        n->ops(n, detail::WaitNode::Op::Drop, 0);
        release(n);
      }
      delete l;
    };
    if (st->ready) drop(st->ready);
    for (auto& [since, l] : st->later) drop(l);
  }
}

Notifier::KeyState& Notifier::state(std::string_view key) {
  auto it = accts_.find(key);
  if (it == accts_.end()) it = accts_.emplace(std::string(key), std::make_unique<KeyState>()).first;
  return *it->second;
}

std::uint64_t Notifier::Version(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = accts_.find(key);
  return it == accts_.end() ? 0 : it->second->version;
}

std::uint64_t Notifier::MaxVersion() const {
  std::lock_guard lock(mu_);
  return maxVersion_;
}

void Notifier::Bump(std::string_view key) {
  detail::WaitList* fired = nullptr;
  std::uint64_t version = 0;
  std::uint64_t max = 0;
  {
    std::lock_guard lock(mu_);
    auto& st = state(key);
    version = ++st.version;
    maxVersion_ = std::max(maxVersion_, version);
    max = maxVersion_;
    fired = std::exchange(st.ready, nullptr);
    if (fired) fired->fired = true;
    if (auto it = st.later.find(version); it != st.later.end()) {
      st.ready = it->second;
      st.later.erase(it);
    }
  }
  if (fired) {
    for (detail::Link* p = fired->head.next; p != &fired->head;) {
      auto* n = static_cast<detail::WaitNode*>(p);
      p = p->next;  // n may be freed below
      std::uint32_t expect = detail::WaitNode::Pending;
      if (n->state.compare_exchange_strong(expect, detail::WaitNode::Fired, std::memory_order_acq_rel)) {
        n->ops(n, detail::WaitNode::Op::Run, version);
      }
      release(n);
    }
    // Under the lock: a Cancel that saw one of these nodes pending may
    // still be reading the list's fired flag.
    std::lock_guard lock(mu_);
    delete fired;
  }
  publish(max);
}

AsyncWait Notifier::park(std::string_view key, std::uint64_t since, detail::WaitNode* (*make)(void*), void* fn) {
  std::lock_guard lock(mu_);
  auto& st = state(key);
  if (st.version > since) return AsyncWait{st.version, {}};
  detail::WaitList*& slot = since == st.version ? st.ready : st.later[since];
  if (!slot) slot = new detail::WaitList(&st, since);
  detail::WaitNode* node = make(fn);
  node->list = slot;
  node->prev = slot->head.prev;
  node->next = &slot->head;
  slot->head.prev->next = node;
  slot->head.prev = node;
  return AsyncWait{std::nullopt, WaitHandle(this, node)};
}

bool Notifier::cancel(detail::WaitNode* node) {
  // A node leaves Pending once and for all: one already fired or
  // cancelled (as an answered poll's handle is when it is dropped) needs
  // no lock to say so.
  if (node->state.load(std::memory_order_acquire) != detail::WaitNode::Pending) return false;
  std::unique_lock lock(mu_);
  if (node->state.load(std::memory_order_acquire) != detail::WaitNode::Pending) return false;
  detail::WaitList* l = node->list;
  if (!l->fired) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->state.store(detail::WaitNode::Cancelled, std::memory_order_release);
    if (l->empty()) {
      KeyState* st = l->key;
      if (st->ready == l) {
        st->ready = nullptr;
      } else {
        st->later.erase(l->since);
      }
      delete l;
    }
    lock.unlock();
    node->ops(node, detail::WaitNode::Op::Drop, 0);
    release(node);  // the notifier's reference
    return true;
  }
  // A Bump has taken the list and is walking it: race it for the callback.
  // The walk drops the notifier's reference either way.
  std::uint32_t expect = detail::WaitNode::Pending;
  bool won = node->state.compare_exchange_strong(expect, detail::WaitNode::Cancelled, std::memory_order_acq_rel);
  lock.unlock();
  if (won) node->ops(node, detail::WaitNode::Op::Drop, 0);
  return won;
}

void Notifier::release(detail::WaitNode* node) {
  if (node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) node->ops(node, detail::WaitNode::Op::Free, 0);
}

bool WaitHandle::Cancel() { return node_ ? n_->cancel(node_) : false; }

void WaitHandle::reset() {
  if (!node_) return;
  n_->cancel(node_);
  Notifier::release(node_);
  node_ = nullptr;
  n_ = nullptr;
}

WaitResult Notifier::Wait(const base::Context& ctx, std::string_view key, std::uint64_t since) {
  struct Signal {
    std::mutex mu;
    std::condition_variable_any cv;
    bool fired = false;
  } sig;
  // The callback touches sig only while holding its mutex, so once this
  // thread has seen fired under the mutex, sig may go away.
  auto w = WaitAsync(key, since, [&sig](std::uint64_t) noexcept {
    std::lock_guard lock(sig.mu);
    sig.fired = true;
    sig.cv.notify_all();
  });
  if (w.Ready) return WaitResult{*w.Ready, std::nullopt};
  {
    std::unique_lock lock(sig.mu);
    if (ctx.Wait(sig.cv, lock, [&] { return sig.fired; })) return WaitResult{Version(key), std::nullopt};
  }
  if (w.Handle.Cancel()) return WaitResult{Version(key), ctx.Err().value_or(base::ErrCanceled)};
  // A Bump got there first and its callback has started: let it finish.
  std::unique_lock lock(sig.mu);
  sig.cv.wait(lock, [&] { return sig.fired; });
  return WaitResult{Version(key), std::nullopt};
}

}  // namespace topology
