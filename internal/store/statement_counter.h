// Instrumentation for tests and benchmarks: counts the statements a store
// runs on its writer and on every reader connection while the counter
// lives.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/store/frame.h"
#include "internal/store/store.h"

namespace store::testing {

class StatementCounter {
 public:
  explicit StatementCounter(sqliteStore& st) : st_(st) { hook(true); }
  ~StatementCounter() { hook(false); }
  StatementCounter(const StatementCounter&) = delete;
  StatementCounter& operator=(const StatementCounter&) = delete;

  std::int64_t Statements() const { return n_.load(); }

 private:
  static int onStatement(unsigned, void* p, void*, void*) {
    static_cast<std::atomic<std::int64_t>*>(p)->fetch_add(1);
    return 0;
  }
  void set(Exec& db, bool on) {
    sqlite3_trace_v2(db.raw(), on ? SQLITE_TRACE_STMT : 0, on ? onStatement : nullptr, on ? &n_ : nullptr);
  }
  // The writer, then every reader: as many threads as readers each hold
  // one until all are held, so that each reaches a different connection.
  // A store without readers runs reads on the writer; the wait is bounded.
  void hook(bool on) {
    auto ctx = base::Context::Background();
    (void)st_.coreForTest().withConn(ctx, [&](Exec& db) -> base::Result<void> {
      set(db, on);
      return {};
    });
    const int n = readerPoolSize();
    std::mutex mu;
    std::condition_variable cv;
    int held = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&] {
        (void)st_.coreForTest().withRead(ctx, [&](Exec& db) -> base::Result<void> {
          set(db, on);
          std::unique_lock l(mu);
          ++held;
          cv.notify_all();
          cv.wait_for(l, std::chrono::seconds(2), [&] { return held >= n; });
          return {};
        });
      });
    }
    for (auto& t : threads) t.join();
  }

  sqliteStore& st_;
  std::atomic<std::int64_t> n_{0};
};

}  // namespace store::testing
