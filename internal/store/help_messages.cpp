// The help page's message board: posting, listing newest first and
// deleting posts.
#include "internal/store/help_messages.h"

namespace store {

namespace {

constexpr std::string_view helpCols = "id, author_account_id, author_email, body, created_at";

HelpMessageRow scanHelpMessage(Row& row) {
  HelpMessageRow m;
  m.ID = row.TakeText(0);
  m.AuthorAccountID = row.TakeText(1);
  m.AuthorEmail = row.TakeText(2);
  m.Body = row.TakeText(3);
  // Text that does not parse leaves the zero time.
  if (auto t = parseAnyTime(row.Text(4))) m.CreatedAt = *t;
  return m;
}

}  // namespace

base::Result<void> HelpMessageOps::CreateHelpMessage(const base::Context& ctx, const HelpMessageRow& m) {
  const std::string created = rfc3339(m.CreatedAt);
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec("INSERT INTO help_messages (id, author_account_id, author_email, body, created_at) "
                   "VALUES (?, ?, ?, ?, ?)",
                   m.ID, m.AuthorAccountID, m.AuthorEmail, m.Body, created);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "create help message"));
  return {};
}

base::Result<std::vector<HelpMessageRow>> HelpMessageOps::ListHelpMessages(const base::Context& ctx,
                                                                          std::int64_t limit) {
  if (limit <= 0) limit = defaultHelpMessageLimit;
  // The stored text varies in width (trailing fraction zeros dropped), so
  // it is not ordered as text: SQLite normalizes it to millisecond
  // precision, and insertion order breaks the remaining ties.
  auto rows = core().withConn(ctx, [&](Exec& db) {
    return db.Query(std::string("SELECT ") + std::string(helpCols) +
                        " FROM help_messages ORDER BY strftime('%Y-%m-%d %H:%M:%f', created_at) DESC, "
                        "rowid DESC LIMIT ?",
                    limit);
  });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list help messages"));
  std::vector<HelpMessageRow> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(scanHelpMessage(row));
  return out;
}

base::Result<HelpMessageRow> HelpMessageOps::GetHelpMessage(const base::Context& ctx, std::string_view id) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow(std::string("SELECT ") + std::string(helpCols) + " FROM help_messages WHERE id = ?", id);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "get help message"));
  if (row->empty()) return base::Fail(ErrNotFound);
  return scanHelpMessage(*row);
}

base::Result<void> HelpMessageOps::DeleteHelpMessage(const base::Context& ctx, std::string_view id) {
  auto r = core().withConn(ctx, [&](Exec& db) { return db.Exec("DELETE FROM help_messages WHERE id = ?", id); });
  if (!r) return base::Fail(base::Wrap(r.error(), "delete help message"));
  return {};
}

}  // namespace store
