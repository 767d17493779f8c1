// The admin listener's helpers: the coordinator's own service-log tail
// with its replaceable journal reader, request ids, the replication lag,
// the loopback-only wrapper, and the terminal allow-list computation.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/coordapi/bodies/bodies.h"
#include "internal/httpd/httpd.h"
#include "internal/protocol/devices.h"

namespace store {
class sqliteStore;
}

namespace coordapi {

// Reads the system journal: (context, arguments) -> standard output. The
// default runs the program "journalctl" directly (no shell) with the
// arguments, discards its standard error, kills it when the context ends
// and keeps at most the last kJournalKeepBytes bytes of its output.
using journalReader =
    std::function<base::Result<std::string>(const base::Context& ctx, const std::vector<std::string>& args)>;
extern journalReader runJournal;
// More than any MaxBytes, so the tail cut of a clipped output is the same
// as that of the whole.
inline constexpr std::size_t kJournalKeepBytes = static_cast<std::size_t>(kServerLogMaxBytesCeiling) + (1 << 20);
base::Result<std::string> execJournalctl(const base::Context& ctx, const std::vector<std::string>& args);

// The zone in which "--since" and "--until" are written: wall-clock fields
// of a Unix time. Defaults to the host's local zone.
using wallClockZone = std::function<std::tm(std::int64_t unixSeconds)>;
extern wallClockZone serverLogLocation;

// The journal arguments for a unit and the parameters.
std::vector<std::string> journalArgs(std::string_view unit, const serverLogParams& p);
// The last maxBytes bytes of out, starting after the first line break of
// that tail unless only white space would remain; out itself when it is
// not longer than maxBytes.
std::string tailCut(std::string out, std::int64_t maxBytes);

// The service log of the journal unit that the action names
// ("coord_log_tail": "velta-coord", "derp_log_tail": "velta-derp"), read
// within 30 seconds and cut to the parameters' MaxBytes.
base::Result<std::string> runServerLogTail(const base::Context& ctx, std::string_view action,
                                           std::string_view rawParams);

// 24 lower-case hex digits from 12 secure random bytes.
base::Result<std::string> randomHex();

// now minus the heartbeat instant in seconds, with fraction; none when the
// heartbeat is empty or not RFC 3339.
std::optional<double> ComputeLagSeconds(std::string_view heartbeat, base::Time now);

// Whether a connection's peer ("ip:port") is a loopback address
// (127.0.0.0/8, ::1, or IPv4-mapped loopback).
bool isLoopbackPeer(std::string_view remoteAddr);
// Answers 403 "forbidden" (plain text) to any peer that is not loopback;
// passes the rest on.
httpd::Handler loopbackOnly(httpd::Handler next);

// The overlay addresses an account's terminal connections may reach.
struct ReachableVIPs {
  bool Owner = false;  // reaches everything; no lists are made
  std::vector<std::string> V4;
  std::vector<std::string> V6;
};
// The account's usable devices and the usable devices shared with it for
// terminal use, each once, leaving out skip4 and skip6; the owner role
// reaches everything. Any store failure (an unknown account included) is
// returned.
base::Result<ReachableVIPs> ReachableVIPsForAccount(const base::Context& ctx, store::sqliteStore& st,
                                                    std::string_view accountID, std::string_view skip4,
                                                    std::string_view skip6);
// Calls add for every live, unsuspended device that an accepted share lets
// the grantee use for terminals.
base::Result<void> addGranteeShared(const base::Context& ctx, store::sqliteStore& st, std::string_view granteeID,
                                    const std::function<void(const protocol::Device&)>& add);

}  // namespace coordapi
