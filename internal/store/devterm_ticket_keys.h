// The Ed25519 key pairs that sign device-terminal tickets: the public half
// in the clear, the private half sealed under a server secret (the sealing
// is the device-terminal service's). A key is "verify", "active" or
// "retired"; at most one is active, which the table's partial unique index
// enforces. No row is ever deleted and no state is ever left "retired".
//
// On a standby copy older than the table the reads answer as an empty
// table (no keys, no active key); the writes run only on the primary.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/frame.h"

namespace store {

struct DevTermTicketKey {
  std::string Kid;
  std::string PublicKey;   // 32 bytes
  std::string PrivateEnc;  // the sealed private key; empty in listings
  std::string State;       // "verify", "active" or "retired"
  base::Time CreatedAt;
  std::optional<base::Time> ActivatedAt;
  std::optional<base::Time> RetiredAt;
};

class DevTermTicketKeyOps : protected Family {
 public:
  // Every key by kid, without the private part.
  base::Result<std::vector<DevTermTicketKey>> ListDevTermTicketKeys(const base::Context& ctx);
  // The active key with its private part; ErrNotFound when none is active.
  base::Result<DevTermTicketKey> GetActiveDevTermTicketKey(const base::Context& ctx);
  // Inserts the key as "verify" or "active" (any other state is refused
  // before the database), created (and for "active" activated) now. A kid
  // that exists, or a second active key, is ErrDuplicate.
  base::Result<void> InsertDevTermTicketKey(const base::Context& ctx, const DevTermTicketKey& key, base::Time now);
  // In one transaction: every other active key becomes "verify" and the
  // named "verify" key "active". ErrNotFound (all rolled back) when the
  // named key is not in "verify".
  base::Result<void> PromoteDevTermTicketKey(const base::Context& ctx, std::string_view kid, base::Time now);
  // The named "verify" key becomes "retired"; ErrNotFound when it is not in
  // "verify" (an active key is never retired this way).
  base::Result<void> RetireDevTermTicketKey(const base::Context& ctx, std::string_view kid, base::Time now);
  // In one transaction: the active key (if any) is retired and the key is
  // inserted as "active". Returns the retired kid, "" when none was
  // active; a kid that exists is ErrDuplicate and changes nothing.
  base::Result<std::string> ReplaceActiveDevTermTicketKey(const base::Context& ctx, const DevTermTicketKey& key,
                                                          base::Time now);

 protected:
  ~DevTermTicketKeyOps() = default;
};

}  // namespace store
