// The caps of the agent API's request bodies. Each handler reads its body
// under its cap, and the route table (routes.cpp) hands the same cap to the
// server, which refuses a longer body before reading it. The report routes'
// caps are in reports.h.
#pragma once

#include <cstddef>

namespace coordapi {

inline constexpr std::size_t kAuthBodyLimit = 64 << 10;       // sign-up, login, password change
inline constexpr std::size_t kRefreshBodyLimit = 64 << 10;
inline constexpr std::size_t kEnrollBodyLimit = 64 << 10;     // registrations on both roads
inline constexpr std::size_t kAuthKeyBodyLimit = 64 << 10;
inline constexpr std::size_t kRelayBodyLimit = 16384;         // relay enrolment and host plan
inline constexpr std::size_t kSelfServiceBodyLimit = 1 << 20;  // 1 MiB
inline constexpr std::size_t kDialOverrideBodyLimit = 1 << 20;
inline constexpr std::size_t kPairPolicyBodyLimit = 1 << 20;  // four short texts
inline constexpr std::size_t kAdminBodyLimit = 1 << 20;       // 1 MiB; the bodies are one flag
// Routes that read no body: a stray one up to this size is read and
// dropped, a longer one refused.
inline constexpr std::size_t kNoBodyLimit = 256 << 10;

}  // namespace coordapi
