// The task group: start work that outlives its request, and wait for all
// of it when the console ends.
#include "internal/webui/frame/tasks.h"

#include "internal/base/threadname.h"

namespace webui {

void taskGroup::Go(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<task> finished;
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) finished.splice(finished.end(), tasks_, it++);
    else ++it;
  }
  tasks_.push_back({done, std::jthread([fn = std::move(fn), done] {
                      base::NameThisThread("console task");
                      fn();
                      done->store(true);
                    })});
}

void taskGroup::Wait() {
  std::list<task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  all.clear();  // joins
}

}  // namespace webui
