// The read models of the account page (Query's AccountMgmt*;
// query_accounts.cpp): the signed-in account's own card, one row per
// managed user, and the auth keys.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/protocol/accounts.h"

namespace coordsvc {

struct AccountMgmtSelfView {
  base::Time CreatedAt;
  std::int64_t DeviceCount = 0;
};

struct AccountMgmtUserRow {
  std::int64_t DeviceCount = 0;
  std::map<std::string, bool> GrantedCaps;
  std::string Role;  // "owner", "admin" or "member"
  bool IsOwnerRow = false;
};

struct AuthKeysView {
  std::vector<protocol::AuthKey> Keys;  // newest first
  std::vector<AccountRef> Accounts;     // ViewAll only, by e-mail
  std::map<std::string, std::string> AccountEmail;
  bool ViewAll = false;
};

}  // namespace coordsvc
