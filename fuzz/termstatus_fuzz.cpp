// The agent's device-terminal status report as the coordinator takes it
// in: the body decodes, its eligible-user list is cleaned, and the result
// is stored as JSON and read back by later requests. The first input byte
// picks the entry:
//   0: a report body: the stored text reads back as the same report and
//      writes the same bytes; the kept users are valid, distinct, at most
//      32, in the reported order, cleaning them again keeps them all, and
//      the list is marked cut exactly when a further valid new name was
//      dropped;
//   1: ValidShellUser against a plain reading of the rule.
#include <algorithm>
#include <set>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/json.h"
#include "internal/devtermproto/ids.h"
#include "internal/protocol/termrelay.h"

namespace {

void report(std::string_view body) {
  protocol::DevTermStatus status;
  if (!base::json::Decode(body, &status)) return;
  const std::vector<std::string> reported = status.EligibleUsers;
  auto eligible = devtermproto::SanitizeEligibleUsers(status.EligibleUsers);
  status.EligibleUsers = eligible.Users;
  status.EligibleTruncated = status.EligibleTruncated || eligible.Truncated;

  const auto& kept = eligible.Users;
  FUZZ_CHECK(kept.size() <= devtermproto::kMaxEligibleUsers, body);
  std::set<std::string> seen;
  std::size_t at = 0;
  for (const auto& u : kept) {
    FUZZ_CHECK(devtermproto::ValidShellUser(u) && seen.insert(u).second, body, u);
    while (at < reported.size() && reported[at] != u) ++at;
    FUZZ_CHECK(at < reported.size(), body, "a kept user out of order", u);
    ++at;
  }
  // Every valid name the list left out is a repeat, or came after the list
  // was full.
  std::set<std::string> valid;
  for (const auto& u : reported) {
    if (devtermproto::ValidShellUser(u)) valid.insert(u);
  }
  FUZZ_CHECK(eligible.Truncated == (valid.size() > kept.size()), body);
  if (!eligible.Truncated) FUZZ_CHECK(valid.size() == kept.size(), body);
  auto again = devtermproto::SanitizeEligibleUsers(kept);
  FUZZ_CHECK(again.Users == kept && !again.Truncated, body);

  // Stored, then read back.
  auto stored = base::json::Encode(status);
  FUZZ_CHECK(stored, body);
  protocol::DevTermStatus back;
  FUZZ_CHECK(base::json::Decode(*stored, &back), body, *stored);
  auto rewritten = base::json::Encode(back);
  FUZZ_CHECK(rewritten && *rewritten == *stored, body, *stored);
  FUZZ_CHECK(back.EligibleUsers == kept && back.EligibleTruncated == status.EligibleTruncated &&
                 back.Sessions.size() == status.Sessions.size() && back.Supported == status.Supported,
             body);
}

// 1 to 32 bytes of letters, digits, ".", "_" and "-", not starting with
// "-", not all digits, not "root", "." or "..".
bool shellUser(std::string_view s) {
  if (s.empty() || s.size() > 32 || s[0] == '-' || s == "root" || s == "." || s == "..") return false;
  static constexpr std::string_view kAllowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
  if (s.find_first_not_of(kAllowed) != std::string_view::npos) return false;
  return s.find_first_not_of("0123456789") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto body = fuzz::text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    report(body);
  } else {
    FUZZ_CHECK(devtermproto::ValidShellUser(body) == shellUser(body), body);
  }
  return 0;
}
