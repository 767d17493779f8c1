// The terminal gateway host table: the remote boxes that run server
// terminals and accept the coordinator's signed tokens. The secrets are
// stored sealed (webterm's host-secret sealing); the store never looks
// into them. Times are stored fixed width (termgwFixed).
//
// A standby copy older than the edge labels lists every host without one
// (logged at most once a minute).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/frame.h"

namespace store {

struct TermgwHost {
  std::string HostID;
  std::string Name;
  std::string URL;
  std::string SecretEnc;      // sealed
  std::string PublicEntry;    // "" = reached through the coordinator
  std::string SecretEncPrev;  // sealed previous secret; "" = none
  std::string EdgeLabel;      // "" = none yet
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

class TermgwHostOps : protected Family {
 public:
  // Every host by id; the first unreadable row fails the whole listing.
  base::Result<std::vector<TermgwHost>> ListTermgwHosts(const base::Context& ctx);
  // Writes every field but the two times: both are now on insert, an
  // update moves updated_at and keeps created_at. An empty previous secret
  // ends a rotation.
  base::Result<void> UpsertTermgwHost(const base::Context& ctx, const TermgwHost& host, base::Time now);
  // Deletes the host and clears the binding entries that depend on it, in
  // one transaction; the answer is whether the row existed.
  base::Result<bool> DeleteTermgwHost(const base::Context& ctx, std::string_view hostID);
  // "<count>:<latest updated_at>" ("0:" when empty): moves with every
  // write made here.
  base::Result<std::string> TermgwHostsFingerprint(const base::Context& ctx);
  base::Result<bool> TermgwHostsTableExists(const base::Context& ctx);

 protected:
  ~TermgwHostOps() = default;
};

}  // namespace store
