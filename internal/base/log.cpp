// The process logger: the dated line on standard error and the sink that
// tests swap in.
#include "internal/base/log.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

namespace base {
namespace {

// A function-local static is built on first use, so Log also works while another file's static
// objects are still being initialized.
std::mutex& sinkMu() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

}  // namespace

void Log(std::string_view msg) {
  using namespace std::chrono;
  auto now = system_clock::to_time_t(system_clock::now());
  struct tm tm;
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + msg.size() + 1);
  line.append(prefix, n).append(msg);
  if (line.back() != '\n') line.push_back('\n');

  // The lock is held through the sink call or the whole write loop, so lines of two threads cannot
  // mix. A sink must not call Log or SetLogSink, which lock the same mutex.
  std::lock_guard lock(sinkMu());
  if (sink()) {
    sink()(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  // write may take part of the buffer; an error drops the rest of the line.
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void SetLogSink(std::function<void(std::string_view line)> s) {
  std::lock_guard lock(sinkMu());
  sink() = std::move(s);
}

}  // namespace base
