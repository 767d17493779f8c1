// The migration runner: applying the embedded numbered SQL files in order
// and recording each version applied.
#include "internal/store/migrations.h"

#include <fmt/format.h>

#include "internal/base/log.h"

// SQL files that embeddedMigrations() hands out through coord_embedded_migrations(). The runner
// does not reach for this group itself: applyMigrationsUsing takes the files, the list and the
// no-transaction set as parameters, so it can run over a different set.
COORD_EMBED_GROUP(migrations);

namespace store {

namespace {

// Every migration, in the order it is applied: 001 to 088 without 003.
// A released file never changes; a correction is a new version.
constexpr Migration kMigrations[] = {
    {"001", "migrations/001_init.sql"},
    {"002", "migrations/002_device_endpoint.sql"},
    {"004", "migrations/004_device_virtual_ipv6.sql"},
    {"005", "migrations/005_device_tags.sql"},
    {"006", "migrations/006_device_advertised_routes.sql"},
    {"007", "migrations/007_auth_keys.sql"},
    {"008", "migrations/008_device_local_endpoints.sql"},
    {"009", "migrations/009_link_status.sql"},
    {"010", "migrations/010_disconnect_episodes.sql"},
    {"011", "migrations/011_diag.sql"},
    {"012", "migrations/012_device_version.sql"},
    {"013", "migrations/013_account_must_change_password.sql"},
    {"014", "migrations/014_admin_force_control.sql"},
    {"015", "migrations/015_refresh_tokens.sql"},
    {"016", "migrations/016_link_status_rtt_rate.sql"},
    {"017", "migrations/017_device_key_expiry_disabled.sql"},
    {"018", "migrations/018_device_applied_vip.sql"},
    {"019", "migrations/019_device_endpoint_history.sql"},
    {"020", "migrations/020_device_note.sql"},
    {"021", "migrations/021_relay_observability.sql"},
    {"022", "migrations/022_path_quality.sql"},
    {"023", "migrations/023_pair_relay_region.sql"},
    {"024", "migrations/024_device_online_since.sql"},
    {"025", "migrations/025_command_status.sql"},
    {"026", "migrations/026_link_status_link_state.sql"},
    {"027", "migrations/027_reclaimable_vips.sql"},
    {"028", "migrations/028_link_status_raddr_match.sql"},
    {"029", "migrations/029_account_exempt_defaults.sql"},
    {"030", "migrations/030_coord_settings.sql"},
    {"031", "migrations/031_device_dns_forwarder.sql"},
    {"032", "migrations/032_accounts_email_ci_unique.sql"},
    {"033", "migrations/033_account_terminal_theme.sql"},
    {"034", "migrations/034_device_split_dns_rules.sql"},
    {"035", "migrations/035_account_terminal_font.sql"},
    {"036", "migrations/036_device_advertise_enabled.sql"},
    {"037", "migrations/037_help_messages.sql"},
    {"038", "migrations/038_account_system_theme.sql"},
    {"039", "migrations/039_device_terminal_preset.sql"},
    {"040", "migrations/040_cross_account_shares.sql"},
    {"041", "migrations/041_account_role.sql"},
    {"042", "migrations/042_account_device_quota.sql"},
    {"043", "migrations/043_account_capabilities.sql"},
    {"044", "migrations/044_device_management_server.sql"},
    {"045", "migrations/045_device_terminal_slot_note.sql"},
    {"046", "migrations/046_gateway_services.sql"},
    {"047", "migrations/047_account_terminal_connect.sql"},
    {"048", "migrations/048_device_terminal_slot_note_host.sql"},
    {"049", "migrations/049_device_terminal_host.sql"},
    {"050", "migrations/050_refresh_token_replaced_by.sql"},
    {"051", "migrations/051_command_status_baseline.sql"},
    {"052", "migrations/052_device_upgrade_result.sql"},
    {"053", "migrations/053_device_public_endpoint.sql"},
    {"054", "migrations/054_device_derp_dial_override.sql"},
    {"055", "migrations/055_device_derp_dial_actual.sql"},
    {"056", "migrations/056_termgw_hosts.sql"},
    {"057", "migrations/057_device_enrolled_by_key.sql"},
    {"058", "migrations/058_slot_note_key_to_coord.sql"},
    {"059", "migrations/059_termgw_public_entry.sql"},
    {"060", "migrations/060_device_machine_key.sql"},
    {"061", "migrations/061_device_terminal_entry.sql"},
    {"062", "migrations/062_termgw_edge_label.sql"},
    {"063", "migrations/063_termgw_edge_label_unique.sql"},
    {"064", "migrations/064_device_approved_routes.sql"},
    {"065", "migrations/065_cross_account_share_caps.sql"},
    {"066", "migrations/066_device_terminal_host_viewer.sql"},
    {"067", "migrations/067_device_terminal_preset_viewer.sql"},
    {"068", "migrations/068_device_terminal_slot_note_viewer.sql"},
    {"069", "migrations/069_link_status_relay_congestion.sql"},
    {"070", "migrations/070_capability_rename.sql"},
    {"071", "migrations/071_agent_session.sql"},
    {"072", "migrations/072_device_vip_all_backfill.sql"},
    {"073", "migrations/073_cross_account_share_dismiss.sql"},
    {"074", "migrations/074_devterm_ticket_keys.sql"},
    {"075", "migrations/075_devterm_relays.sql"},
    {"076", "migrations/076_devterm_plan.sql"},
    {"077", "migrations/077_devterm_relay_hosts.sql"},
    {"078", "migrations/078_devterm_slot_remarks.sql"},
    {"079", "migrations/079_termgw_host_adopt.sql"},
    {"080", "migrations/080_devterm_relay_host_adopt.sql"},
    {"081", "migrations/081_devterm_relay_host_apply_target.sql"},
    {"082", "migrations/082_devterm_share_grants.sql"},
    {"083", "migrations/083_devterm_slot_relays.sql"},
    {"084", "migrations/084_disconnect_list_order.sql"},
    {"085", "migrations/085_command_status_action.sql"},
    {"086", "migrations/086_console_sessions.sql"},
    {"087", "migrations/087_refresh_login_generation.sql"},
    {"088", "migrations/088_disconnect_episode_device_ids.sql"},
};

// Gives 0 or 1, because version is the table's primary key. The match is on the exact text, so a
// row such as "027b_legacy_orphan_populate" does not make 027 count as applied. A failed query
// goes back as an error; reading it as 0 would run an applied file a second time.
base::Result<std::int64_t> countVersion(Exec& db, std::string_view version) {
  TRY_ASSIGN(row, db.QueryRow("SELECT COUNT(*) FROM schema_migrations WHERE version = ?", version));
  return row.empty() ? 0 : row.Int(0);
}

// Tries the path as listed, then without its leading "migrations/". So "migrations/001_init.sql"
// also finds a file embedded as "001_init.sql". A path without that prefix gets the first lookup
// alone.
std::optional<std::string_view> findFile(const base::embed::Group& files, std::string_view path) {
  if (auto f = files.Find(path)) return f;
  constexpr std::string_view dir = "migrations/";
  if (path.starts_with(dir)) return files.Find(path.substr(dir.size()));
  return std::nullopt;
}

}  // namespace

std::span<const Migration> migrationList() { return kMigrations; }

// Built on the first call and shared afterwards. Adding a version here gives up the rollback: if
// its file fails halfway, the statements that already ran stay in the database.
const std::set<std::string_view>& noTxMigrations() {
  static const std::set<std::string_view> s = {"048", "066", "067", "068"};
  return s;
}

const base::embed::Group& embeddedMigrations() { return coord_embedded_migrations(); }

// Runs the list over one connection, with no transaction around the whole of it. The first error
// ends the loop, but migrations finished before it stay applied and recorded, so the next run
// skips them and resumes at the one that failed.
base::Result<void> applyMigrationsUsing(const base::Context& ctx, Handle& h, const base::embed::Group& files,
                                        std::span<const Migration> list, const std::set<std::string_view>& noTx) {
  return h.With(ctx, [&](Exec& db) -> base::Result<void> {
    // Has to come before the loop, since countVersion reads this table even on a brand-new
    // database. IF NOT EXISTS lets later runs pass through unchanged.
    if (auto r = db.Exec("CREATE TABLE IF NOT EXISTS schema_migrations (version TEXT PRIMARY KEY)"); !r) {
      return base::Fail(base::Wrap(r.error(), "create schema_migrations"));
    }
    for (const auto& m : list) {
      auto n = countVersion(db, m.version);
      if (!n) return base::Fail(base::Wrap(n.error(), fmt::format("check migration {}", m.version)));
      // A first check made before a transaction is opened, so a database that is up to date costs
      // one count per version. applyMigrationInTx counts again once it has begun.
      if (*n > 0) continue;
      auto text = findFile(files, m.path);
      // The file is looked up after the count, so a missing file matters just for a version still
      // to be applied. Failing here leaves nothing to undo for this version.
      if (!text) {
        return base::Fail(fmt::format("read migration {}: open {}: file does not exist", m.version, m.path));
      }
      if (noTx.contains(m.version)) {
        TRY(applyMigrationWithoutTx(ctx, db, m.version, m.path, *text));
      } else {
        TRY(applyMigrationInTx(ctx, db, h.BeginSQL(), m.version, m.path, *text));
      }
    }
    return {};
  });
}

// Commits the file's changes and its version row together or not at all. The order is begin, count
// again, pre-checks, script, version row, commit; an error return after the begin goes through the
// guard, which rolls back. The script must not end the transaction itself, or that guarantee is
// lost.
base::Result<void> applyMigrationInTx(const base::Context& ctx, Exec& db, std::string_view beginSQL,
                                      std::string_view version, std::string_view path, std::string_view text) {
  (void)path;
  if (auto b = db.Exec(beginSQL); !b) return base::Fail(base::Wrap(b.error(), fmt::format("begin migration {}", version)));
  bool open = true;
  // Asks the connection first, because SQLite can end a transaction by itself on some errors, and
  // a ROLLBACK would then fail. The result is dropped so that the caller still gets the error that
  // caused the exit.
  auto rollback = [&] {
    if (open && db.InTransaction()) (void)db.Exec("ROLLBACK");
    open = false;
  };
  // Runs the rollback on the way out, including the early return hidden in TRY. It holds a
  // reference to the lambda, so it must be declared after it and is destroyed before it.
  struct Guard {
    decltype(rollback)& f;
    ~Guard() { f(); }
  } guard{rollback};

  // Two processes starting together can both count 0 before either begins. The one that gets in
  // second finds 1 here and skips the file; without this count it would run the script again, and
  // a plain CREATE TABLE would fail.
  auto n = countVersion(db, version);
  if (!n) return base::Fail(base::Wrap(n.error(), fmt::format("re-check migration {}", version)));
  if (*n > 0) {
    base::Logf(
        "store: migration {} was applied by another process between the pool-side check and BEGIN IMMEDIATE; "
        "skipping it in this process",
        version);
    // Cleared before the explicit ROLLBACK so that the guard does not send another one. Unlike in
    // the guard, a failure here is reported, as there is no earlier error to protect.
    open = false;
    if (auto r = db.Exec("ROLLBACK"); !r) {
      return base::Fail(base::Wrap(r.error(), fmt::format("rollback already-applied migration {}", version)));
    }
    return {};
  }
  // Checked inside the transaction, so the rows it looks at belong to the same unit of work as the
  // script that depends on them. A refusal returns through the guard and leaves the schema as it
  // was.
  TRY(runMigrationPreChecks(ctx, version, db));
  if (auto r = db.ExecScript(text); !r) return base::Fail(base::Wrap(r.error(), fmt::format("apply {}", version)));
  if (auto r = db.Exec("INSERT INTO schema_migrations (version) VALUES (?)", version); !r) {
    return base::Fail(base::Wrap(r.error(), fmt::format("record migration {}", version)));
  }
  // The flag is cleared after COMMIT has succeeded. A COMMIT that fails, for example because the
  // database is busy, can leave the transaction open, and the guard then still rolls it back.
  if (auto r = db.Exec("COMMIT"); !r) return base::Fail(base::Wrap(r.error(), fmt::format("commit migration {}", version)));
  open = false;
  return {};
}

// Same steps as applyMigrationInTx, minus the begin, second count and commit. Statements take
// effect as the script runs. If one fails, the earlier ones remain but no version row is written,
// so the next start runs the file again from its top.
base::Result<void> applyMigrationWithoutTx(const base::Context& ctx, Exec& db, std::string_view version,
                                           std::string_view path, std::string_view text) {
  (void)path;
  TRY(runMigrationPreChecks(ctx, version, db));
  if (auto r = db.ExecScript(text); !r) return base::Fail(base::Wrap(r.error(), fmt::format("apply {}", version)));
  if (auto r = db.Exec("INSERT INTO schema_migrations (version) VALUES (?)", version); !r) {
    return base::Fail(base::Wrap(r.error(), fmt::format("record migration {}", version)));
  }
  return {};
}

// Both apply functions call this right before the script. 032 and 063 can refuse, which stops the
// run; 066 just logs and falls through to success, as do versions with no check.
base::Result<void> runMigrationPreChecks(const base::Context& ctx, std::string_view version, Exec& db) {
  if (version == "032") return ensureNoEmailCaseCollisions(ctx, db);
  if (version == "063") return ensureNoEdgeLabelCollisions(ctx, db);
  if (version == "066") logMigration066OrphanCount(ctx, db);
  return {};
}

base::Result<void> ensureNoEmailCaseCollisions(const base::Context&, Exec& db) {
  auto rows = db.Query("SELECT GROUP_CONCAT(email) FROM accounts GROUP BY lower(email) HAVING COUNT(*) > 1");
  if (!rows) return base::Fail(base::Wrap(rows.error(), "check email collisions"));
  if (rows->empty()) return {};
  std::string groups;
  for (const auto& r : *rows) {
    // A space parts the groups and a comma the emails within one, as in "A@x,a@x B@y,b@y".
    if (!groups.empty()) groups += ' ';
    groups += r.Text(0);
  }
  return base::Fail(fmt::format(
      "migration 032: cannot enforce case-insensitive account-email uniqueness — these accounts have case-variant "
      "duplicate emails: [{}]; remove the non-admin duplicate row(s) before upgrading",
      groups));
}

base::Result<void> ensureNoEdgeLabelCollisions(const base::Context&, Exec& db) {
  // Hosts with an empty label are left out, so any number of them may share it. ORDER BY fixes the
  // order of the labels in the message.
  auto rows = db.Query(
      "SELECT edge_label, GROUP_CONCAT(host_id, ','), GROUP_CONCAT(public_entry, ' | ') FROM termgw_hosts "
      "WHERE edge_label != '' GROUP BY edge_label HAVING COUNT(*) > 1 ORDER BY edge_label");
  if (!rows) return base::Fail(base::Wrap(rows.error(), "migration 063: probe edge_label collisions"));
  if (rows->empty()) return {};
  std::string groups;
  for (const auto& r : *rows) {
    if (!groups.empty()) groups += "; ";
    // Hosts h1 and h2 sharing "edge" read as: edge_label="edge" ← host_id=h1,h2, followed by their
    // public entries parted by " | ".
    groups += fmt::format("edge_label={} ← host_id={} (public_entry: {})", quote(r.Text(0)), r.Text(1), r.Text(2));
  }
  return base::Fail(fmt::format(
      "migration 063: cannot enforce unique edge_label — these hosts derive the same label: {}; the console is NOT "
      "reachable here (this check runs inside the same startup as migration 062's own backfill, which is what "
      "created the collision — coord has not started yet, and an older coord binary predates the edge_label column "
      "anyway); fix it directly in the database before restarting, e.g. `UPDATE termgw_hosts SET edge_label='' "
      "WHERE host_id IN (...);` for all but one host per colliding label (leave the label on the one you want to "
      "keep), or roll back the coord binary, edit the database directly, then upgrade again",
      groups));
}

// Reports how many rows the migration will drop, and must run before the script, while they can
// still be counted. It returns nothing, so even a failed count cannot hold the migration back.
void logMigration066OrphanCount(const base::Context&, Exec& db) {
  auto row = db.QueryRow(
      "SELECT COUNT(*) FROM device_terminal_host WHERE device_id NOT IN (SELECT id FROM devices)");
  if (!row) {
    base::Logf("store: migration 066 orphan pre-count failed (non-fatal, the migration still runs): {}",
               row.error().Text());
    return;
  }
  std::int64_t n = row->empty() ? 0 : row->Int(0);
  if (n > 0) {
    base::Logf(
        "store: migration 066 will DISCARD {} orphan device_terminal_host row(s) (rows whose device no longer exists "
        "— migration 049 deliberately has no FK and DeleteDevice does not clear this table). They were already "
        "unreachable: ListDevicesBoundToHost's JOIN excluded them from every ACL snapshot.",
        n);
  }
}

}  // namespace store
