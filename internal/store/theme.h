// Two small per-account rows: the console theme the account chose, and
// its default list of exit-node exempt addresses, edited with optimistic
// concurrency (read with its version, saved against that version). Both
// go with the account.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/frame.h"

namespace store {

// The exempt list of an account that never saved one, in this order.
const std::vector<std::string>& LANLocalRanges();

struct ExemptDefaults {
  std::vector<std::string> Entries;
  std::int64_t Version = 0;
};

class ThemeOps : protected Family {
 public:
  // The chosen theme and true; the empty theme and false when the account
  // never chose one (callers treat that as "auto").
  base::Result<std::pair<std::string, bool>> GetAccountSystemTheme(const base::Context& ctx,
                                                                   std::string_view accountID);
  // Last writer wins. Any text is stored; an unknown account fails on the
  // foreign key.
  base::Result<void> SetAccountSystemTheme(const base::Context& ctx, std::string_view accountID,
                                           std::string_view theme, base::Time at);

  // The stored list and version; a fresh copy of LANLocalRanges with
  // version 0 when the account has no row. A stored null is an empty list.
  base::Result<ExemptDefaults> GetAccountExemptDefaults(const base::Context& ctx, std::string_view accountID);
  // Saves the list when the stored version (0 without a row) equals
  // `expectedVersion` and returns the new version, expected + 1; otherwise
  // ErrVersionConflict and nothing is written.
  base::Result<std::int64_t> SetAccountExemptDefaults(const base::Context& ctx, std::string_view accountID,
                                                      const std::vector<std::string>& entries,
                                                      std::int64_t expectedVersion);

 protected:
  ~ThemeOps() = default;
};

}  // namespace store
