// Topology change notifier: per wake key, a version counter that every
// relevant write raises (Bump) and that long polls wait on (Wait, or
// WaitAsync for a poll that must not hold a thread).
//
// Wake keys are account ids, MgmtHubWakeKey (every management-server
// device) and DevtermRelayKey(relay id) (one device-terminal relay). The
// reserved keys begin with a zero byte, which no account id does.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace topology {

// "\0mgmt-hub-wake" (14 bytes).
extern const std::string MgmtHubWakeKey;
// "\0devterm-relay:" followed by the relay id.
std::string DevtermRelayKey(std::string_view relayID);

class Notifier;

namespace detail {

struct Link {
  Link* prev;
  Link* next;
};

struct WaitList;

// One parked asynchronous waiter. The callback lives right behind this
// header (see FnNode); ops runs it, destroys it or frees the node.
struct WaitNode : Link {
  enum class Op { Run, Drop, Free };
  enum State : std::uint32_t { Pending, Fired, Cancelled };

  WaitList* list;  // the signal it waits on; guarded by the notifier's mutex
  void (*ops)(WaitNode*, Op, std::uint64_t version);
  std::atomic<std::uint32_t> state{Pending};
  std::atomic<std::uint32_t> refs{2};  // the handle and the notifier
};

template <typename F>
struct FnNode final : WaitNode {
  union {
    F fn;
  };
  explicit FnNode(F&& f) : fn(std::move(f)) {}
  ~FnNode() {}

  static void apply(WaitNode* n, Op op, std::uint64_t version) {
    auto* self = static_cast<FnNode*>(n);
    switch (op) {
      case Op::Run:
        self->fn(version);
        self->fn.~F();
        break;
      case Op::Drop:
        self->fn.~F();
        break;
      case Op::Free:
        delete self;
        break;
    }
  }
};

}  // namespace detail

// The registration of an asynchronous wait. Destroying it cancels the wait.
// Move-only; must not outlive its Notifier.
class WaitHandle {
 public:
  WaitHandle() = default;
  WaitHandle(WaitHandle&& o) noexcept : n_(std::exchange(o.n_, nullptr)), node_(std::exchange(o.node_, nullptr)) {}
  WaitHandle& operator=(WaitHandle&& o) noexcept;
  WaitHandle(const WaitHandle&) = delete;
  WaitHandle& operator=(const WaitHandle&) = delete;
  ~WaitHandle() { reset(); }

  // Stops the wait: true when the callback will never run (it is
  // destroyed here, outside the notifier's lock); false when it has already
  // run, is running right now, or the wait was already cancelled. After
  // Cancel returns, the callback starts only if it had already started.
  bool Cancel();

  explicit operator bool() const { return node_ != nullptr; }

 private:
  friend class Notifier;
  WaitHandle(Notifier* n, detail::WaitNode* node) : n_(n), node_(node) {}
  void reset();
  Notifier* n_ = nullptr;
  detail::WaitNode* node_ = nullptr;
};

// The answer of WaitAsync: either the key is already above since (Ready
// holds its version and the callback was not kept), or the callback is
// parked and Handle cancels it.
struct AsyncWait {
  std::optional<std::uint64_t> Ready;
  WaitHandle Handle;
};

// The answer of Wait: the version, and the context's error when it ended
// before the version rose above since.
struct WaitResult {
  std::uint64_t Version = 0;
  std::optional<base::Error> Err;
};

class Notifier {
 public:
  Notifier();
  // Parked callbacks are dropped without running. Every WaitHandle must be
  // gone (or cancelled) first.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // The key's version; 0 for a key never bumped. Creates no entry.
  std::uint64_t Version(std::string_view key) const;

  // Raises the key's version by one and wakes everyone waiting on it. The
  // callbacks of asynchronous waiters run on this thread, after the lock is
  // released, so they must be short (hand the work to a pool).
  void Bump(std::string_view key);

  // Returns once the key's version is above since, with that version; when
  // ctx ends first, the key's current version and ctx's error.
  WaitResult Wait(const base::Context& ctx, std::string_view key, std::uint64_t since);

  // Wait without a thread: fn(version) runs once, on the Bump that takes
  // the key's version above since, outside the notifier's lock. fn must not
  // throw. When the version is already above since, fn is not kept and the
  // result says so.
  template <typename F>
  [[nodiscard]] AsyncWait WaitAsync(std::string_view key, std::uint64_t since, F&& fn) {
    using Fn = std::decay_t<F>;
    static_assert(std::is_nothrow_destructible_v<Fn>);
    // The node is built only when the wait is really parked.
    auto make = [](void* f) -> detail::WaitNode* {
      auto* node = new detail::FnNode<Fn>(Fn(std::forward<F>(*static_cast<std::remove_reference_t<F>*>(f))));
      node->ops = &detail::FnNode<Fn>::apply;
      return node;
    };
    return park(key, since, make, const_cast<void*>(static_cast<const void*>(std::addressof(fn))));
  }

  // The highest version any key has reached.
  std::uint64_t MaxVersion() const;

 private:
  friend class WaitHandle;
  struct KeyState;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  friend struct detail::WaitList;
  KeyState& state(std::string_view key);
  AsyncWait park(std::string_view key, std::uint64_t since, detail::WaitNode* (*make)(void*), void* fn);
  bool cancel(detail::WaitNode* node);
  static void release(detail::WaitNode* node);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<KeyState>, Hash, std::equal_to<>> accts_;
  std::uint64_t maxVersion_ = 0;
};

inline WaitHandle& WaitHandle::operator=(WaitHandle&& o) noexcept {
  if (this != &o) {
    reset();
    n_ = std::exchange(o.n_, nullptr);
    node_ = std::exchange(o.node_, nullptr);
  }
  return *this;
}

}  // namespace topology
