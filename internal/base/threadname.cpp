/*
 * Copies at most 15 bytes into a zeroed buffer, so the name passed on is NUL-terminated.
 */
#include "internal/base/threadname.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace base {

void NameThisThread(std::string_view name) {
  char text[16] = {};
  std::memcpy(text, name.data(), std::min(name.size(), sizeof text - 1));
  ::pthread_setname_np(::pthread_self(), text);
}

}  // namespace base
