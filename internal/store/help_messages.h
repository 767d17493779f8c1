// The help page's message board: one global list of posts, newest first.
// The caller chooses id and creation time; who may delete is the
// console's concern, the store deletes what it is asked to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/frame.h"

namespace store {

struct HelpMessageRow {
  std::string ID;
  std::string AuthorAccountID;
  std::string AuthorEmail;
  std::string Body;
  base::Time CreatedAt;
};

// How many messages a listing returns when asked for 0 or fewer.
inline constexpr std::int64_t defaultHelpMessageLimit = 200;

class HelpMessageOps : protected Family {
 public:
  // Stores the row as given; created_at keeps its sub-second fraction.
  base::Result<void> CreateHelpMessage(const base::Context& ctx, const HelpMessageRow& m);
  // Newest first (sub-second creation time, then insertion order), at most
  // `limit` rows; 0 or less means 200.
  base::Result<std::vector<HelpMessageRow>> ListHelpMessages(const base::Context& ctx, std::int64_t limit);
  // ErrNotFound when there is no such message.
  base::Result<HelpMessageRow> GetHelpMessage(const base::Context& ctx, std::string_view id);
  // Deleting a missing id is no error.
  base::Result<void> DeleteHelpMessage(const base::Context& ctx, std::string_view id);

 protected:
  ~HelpMessageOps() = default;
};

}  // namespace store
