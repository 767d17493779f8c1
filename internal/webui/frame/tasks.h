// Work that outlives its request (the console waits for it when it ends).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace webui {

// Tasks that outlive their request; the group's end waits for them.
class taskGroup {
 public:
  taskGroup() = default;
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;
  ~taskGroup() { Wait(); }
  void Go(std::function<void()> fn);
  void Wait();

 private:
  struct task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<task> tasks_;
};

}  // namespace webui
