// Account terminal preferences: the colour override, the font and the
// remembered host with its connection mode.
#include "internal/store/terminal_prefs.h"

namespace store {
namespace {

// Reads, upserts and deletes at most one row per account in each of three tables: colours, font
// and connection. Readers run inside withRead; writers run inside withConn and pass their result
// through wrapped, which puts the operation's name on an error and drops the ExecResult on
// success, so a caller learns that the statement ran but not whether it changed a row. Values are
// bound and stored as given, without checks on colours, size, host or mode. The upserts need
// account_id to be unique in each table.
base::Result<void> wrapped(const base::Result<ExecResult>& r, std::string_view what) {
  if (!r) return base::Fail(base::Wrap(r.error(), std::string(what)));
  return {};
}

}  // namespace

base::Result<AccountTerminalTheme> TerminalPreferenceOps::GetAccountTerminalTheme(const base::Context& ctx,
                                                                                 std::string_view accountID) {
  // The error check comes before the look at the row, because an absent row is reported as a
  // successful empty result and not as a failure.
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow("SELECT colors FROM account_terminal_theme WHERE account_id = ?", accountID);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "get account terminal theme"));
  // Found stays false here, which is how a caller tells an account without an override from one
  // whose stored text happens to be empty.
  if (row->empty()) return AccountTerminalTheme{};
  return AccountTerminalTheme{.Colors = row->TakeText(0), .Found = true};
}

base::Result<void> TerminalPreferenceOps::SetAccountTerminalTheme(const base::Context& ctx,
                                                                  std::string_view accountID,
                                                                  std::string_view colors, base::Time now) {
  return wrapped(core().withConn(ctx,
                                 [&](Exec& db) {
                                   // The conflict clause makes the first save and later ones the
                                   // same single statement, so no read is needed beforehand. In
                                   // it, excluded stands for the row the INSERT tried to add, so
                                   // the new values win.
                                   return db.Exec(
                                       "INSERT INTO account_terminal_theme (account_id, colors, updated_at) "
                                       "VALUES (?, ?, ?) "
                                       "ON CONFLICT(account_id) DO UPDATE SET colors=excluded.colors, "
                                       "updated_at=excluded.updated_at",
                                       accountID, colors, rfc3339(now));
                                 }),
                 "set account terminal theme");
}

base::Result<void> TerminalPreferenceOps::DeleteAccountTerminalTheme(const base::Context& ctx,
                                                                     std::string_view accountID) {
  return wrapped(core().withConn(ctx,
                                 [&](Exec& db) {
                                   // After this the reader answers Found = false again; saving an
                                   // empty colour text instead would leave a row and read as
                                   // found.
                                   return db.Exec("DELETE FROM account_terminal_theme WHERE account_id = ?",
                                                  accountID);
                                 }),
                 "delete account terminal theme");
}

base::Result<AccountTerminalFont> TerminalPreferenceOps::GetAccountTerminalFont(const base::Context& ctx,
                                                                               std::string_view accountID) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow("SELECT font_size, font_family FROM account_terminal_font WHERE account_id = ?", accountID);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "get account terminal font"));
  // Size is 0 and Family empty only as struct defaults, so a caller has to look at Found before
  // using either.
  if (row->empty()) return AccountTerminalFont{};
  // The indexes follow the SELECT list, font_size then font_family; a change to the column order
  // there has to be made here too.
  return AccountTerminalFont{.Size = row->Int(0), .Family = row->TakeText(1), .Found = true};
}

base::Result<void> TerminalPreferenceOps::SetAccountTerminalFont(const base::Context& ctx, std::string_view accountID,
                                                                 std::int64_t size, std::string_view family,
                                                                 base::Time now) {
  return wrapped(core().withConn(ctx,
                                 [&](Exec& db) {
                                   // Size and family are replaced together. A caller that wants to
                                   // change only the size must pass the current family again, or
                                   // the stored one is lost.
                                   return db.Exec(
                                       "INSERT INTO account_terminal_font (account_id, font_size, font_family, "
                                       "updated_at) VALUES (?, ?, ?, ?) "
                                       "ON CONFLICT(account_id) DO UPDATE SET font_size=excluded.font_size, "
                                       "font_family=excluded.font_family, updated_at=excluded.updated_at",
                                       accountID, size, family, rfc3339(now));
                                 }),
                 "set account terminal font");
}

base::Result<void> TerminalPreferenceOps::DeleteAccountTerminalFont(const base::Context& ctx,
                                                                    std::string_view accountID) {
  return wrapped(core().withConn(ctx,
                                 [&](Exec& db) {
                                   // A DELETE that matches no row is no SQL error, so repeating
                                   // the call succeeds.
                                   return db.Exec("DELETE FROM account_terminal_font WHERE account_id = ?", accountID);
                                 }),
                 "delete account terminal font");
}

base::Result<AccountTerminalConnect> TerminalPreferenceOps::GetAccountTerminalConnect(const base::Context& ctx,
                                                                                     std::string_view accountID) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow("SELECT host, mode FROM account_terminal_connect WHERE account_id = ?", accountID);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "get account terminal connect"));
  // The result has no Found flag, so these defaults look the same as a stored "local" and "proxy".
  // They are not written back, so an account without a row follows whatever is set here.
  if (row->empty()) return AccountTerminalConnect{.Host = "local", .Mode = "proxy"};
  return AccountTerminalConnect{.Host = row->TakeText(0), .Mode = row->TakeText(1)};
}

base::Result<void> TerminalPreferenceOps::SetAccountTerminalConnect(const base::Context& ctx,
                                                                    std::string_view accountID, std::string_view host,
                                                                    std::string_view mode) {
  return wrapped(core().withConn(ctx,
                                 [&](Exec& db) {
                                   // This table is written without a time, which is why the method
                                   // takes none. Host and mode change as a pair, so a new host
                                   // never keeps the mode of the previous one.
                                   return db.Exec(
                                       "INSERT INTO account_terminal_connect (account_id, host, mode) "
                                       "VALUES (?, ?, ?) "
                                       "ON CONFLICT(account_id) DO UPDATE SET host=excluded.host, mode=excluded.mode",
                                       accountID, host, mode);
                                 }),
                 "set account terminal connect");
}

}  // namespace store
