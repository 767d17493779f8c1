// A device-terminal world for the ticket key, rotation, remark and ticket
// tests: a copy of the migrated database with owner o (the console owner)
// and its linux device d, guest g holding an accepted share of d with a
// grant for "alice", member m without rights, the switch on; the service
// layer with two server secrets, a fixed clock, a writable switch and
// recording device-terminal hooks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_keys.h"
#include "internal/coordsvc/devterm/devterm_remarks.h"
#include "internal/coordsvc/devterm/devterm_tickets.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "internal/token/devterm.h"

namespace coordsvc::testing {

inline const std::vector<std::string> kDevTermSecrets = {std::string(32, 's'), std::string(24, 't')};

struct devTermKeysWorld {
  store::testing::TempDir dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<Services> svc;
  RecordingHooks hooks;
  base::Time now = base::Time::Unix(1'790'000'000);
  bool writable = true;
  base::Context bg = base::Context::Background();

  explicit devTermKeysWorld(std::vector<std::string> secrets = kDevTermSecrets) {
    st = store::testing::OpenMigratedCopy(dir);
    build(std::move(secrets));
    sql("INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
        "('o', 'o@x', 'h', '2026-01-01T00:00:00Z'), ('g', 'g@x', 'h', '2026-01-01T00:00:00Z'), "
        "('m', 'm@x', 'h', '2026-01-01T00:00:00Z');"
        "INSERT INTO account_capabilities (account_id, capability) VALUES ('o', 'terminal.use@self'), "
        "('g', 'terminal.use@self');"
        "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) "
        "VALUES ('d', 'o', 'host-d', 'linux', 'pk', '100.64.0.2', '2026-01-01T00:00:00Z');"
        "INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_mode', 'on', '2026-01-01T00:00:00Z');"
        "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, "
        "created_at, updated_at, caps) VALUES ('s1', 'o', 'g', 'd', 'accepted', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z', '[\"share.devterm\"]');"
        "INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, never, "
        "duration_sec, until_unix, since_unix, dedicated, rev, updated_at) "
        "VALUES ('s1', 'd', 'g', 'alice', 1, 0, NULL, 1700, 0, 1, '2026-01-01T00:00:00Z')");
  }
  ~devTermKeysWorld() {
    svc.reset();
    (void)st->Close();
  }
  // The service layer again, over other secrets (a restart).
  void build(std::vector<std::string> secrets) {
    svc = New(Deps{.Store = st,
                   .Now = [this] { return now; },
                   .Writable = [this] { return writable; },
                   .DevTermSecrets = std::move(secrets)});
    svc->setDevTermHooksForTest(&hooks);
  }
  void sql(const std::string& text) { store::testing::Script(*st, text); }
  DevTerm& dt() { return svc->DevTerm; }

  static rbac::Subject subject(const std::string& id, bool owner = false) {
    return rbac::Subject{.AccountID = id, .IsOwner = owner, .Caps = {}};
  }
  std::vector<store::DevTermTicketKey> keys() {
    auto k = st->ListDevTermTicketKeys(bg);
    EXPECT_TRUE(k.has_value()) << k.error().Text();
    return k.value_or(std::vector<store::DevTermTicketKey>{});
  }
  std::string activeKid() {
    auto k = st->GetActiveDevTermTicketKey(bg);
    return k ? k->Kid : "";
  }
};


}  // namespace coordsvc::testing
