// The init-db command and the guards that keep the server from creating
// or writing to a database it should not.
#include "cmd/coord/initdb.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cmd/coord/entry.h"
#include "cmd/coord/flagset.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/store/store.h"

namespace coordcmd {

namespace {

// The array holds 16 bytes including the final NUL, which is part of the header, so it has to be
// compared with memcmp and its size, not as a C string.
constexpr char kSQLiteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

}  // namespace

std::string errnoText(int err) { return base::ErrnoText(err); }

// Reads in binary mode, so the bytes come back unchanged; an empty file gives an empty string, not
// an error.
base::Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("open {}: {}", path, errnoText(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return base::Fail(fmt::format("read {}: {}", path, errnoText(errno)));
  return buf.str();
}

base::Result<void> assertNoExistingCoordDB(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return {};
  // runInitDB calls this before store::Open, so a file with content is turned away before the
  // store touches it. A zero-length file holds nothing to lose and may be filled in.
  if (st.st_size > 0) {
    return base::Fail(fmt::format("{} 已存在({} 字节)—— init-db 拒绝碰它", base::Quote(path),
                                  static_cast<long long>(st.st_size)));
  }
  return {};
}

base::Result<void> assertExistingCoordDB(std::string_view path) {
  std::string p(path);
  struct stat st {};
  // A missing file is reported here with the init-db command to run; the stat error is kept as the
  // cause as well as in the text.
  if (::stat(p.c_str(), &st) != 0) {
    base::Error cause(fmt::format("stat {}: {}", p, errnoText(errno)));
    return base::Fail(base::Error::WithCause(
        fmt::format("coord.db {} 打不开({})—— 拒绝在空库上启动控制面;确认 COORD_DB 与 unit 的 WorkingDirectory;全新部署请先跑 "
                    "`coord init-db --db {}`",
                    base::Quote(p), cause.Text(), p),
        cause));
  }
  if (st.st_size == 0) {
    return base::Fail(fmt::format("coord.db {} 是 0 字节 —— 拒绝在空库上启动控制面", base::Quote(p)));
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    base::Error cause(fmt::format("open {}: {}", p, errnoText(errno)));
    return base::Fail(base::Error::WithCause(fmt::format("coord.db {}: {}", base::Quote(p), cause.Text()), cause));
  }
  char head[sizeof kSQLiteHeader] = {};
  in.read(head, sizeof head);
  // The count check catches files shorter than 16 bytes, where the rest of head is still zero.
  // Only the header is compared, so passing says nothing about the pages after it.
  if (in.gcount() != static_cast<std::streamsize>(sizeof head) || std::memcmp(head, kSQLiteHeader, sizeof head) != 0) {
    return base::Fail(fmt::format("coord.db {} 不是 SQLite 数据库(文件头不对)—— 确认 COORD_DB 与 unit 的 WorkingDirectory",
                                  base::Quote(p)));
  }
  return {};
}

// Exit status is 0 for success or help, 2 for flag errors and 1 for the rest. Flag messages and
// usage go to errOut, later failures to the log.
int runInitDB(std::span<const std::string> args, std::ostream& errOut) {
  FlagSet fs("init-db", errOut);
  std::string db;
  fs.StringVar(db, "db", "", "path of the coord.db to create");
  auto parsed = fs.Parse(args);
  if (!parsed) return base::Is(parsed.error(), ErrHelp) ? 0 : 2;
  if (db.empty()) {
    base::Log("init-db: --db is required");
    return 1;
  }
  if (auto ok = assertNoExistingCoordDB(db); !ok) {
    base::Logf("init-db: {}", ok.error().Text());
    return 1;
  }
  auto st = store::Open(db, false);
  if (!st) {
    base::Logf("init-db: {}", st.error().Text());
    return 1;
  }
  // Closed explicitly so that a failure while closing gives status 1 and the "created" line is not
  // logged.
  if (auto closed = (*st)->Close(); !closed) {
    base::Logf("init-db: close: {}", closed.error().Text());
    return 1;
  }
  base::Logf("init-db: created {}", db);
  return 0;
}

}  // namespace coordcmd
