// The name of a thread as ps, top, gdb and profiles show it, so that the
// process's threads can be told apart by their role.
#pragma once

#include <string_view>

namespace base {

// Names the calling thread; the kernel keeps the first 15 bytes.
void NameThisThread(std::string_view name);

}  // namespace base
