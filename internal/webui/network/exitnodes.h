// The exit-node page's data: who offers itself as an exit (supply), who
// routes through which exit (consume), the exits other accounts share in,
// the caller's account-wide default exempt table and each device's own
// exempt list; and the pure pieces every endpoint of the page shares: the
// drift check between a desired and an installed bypass set, the
// lifecycle badge of an exit command, the line format of exempt lists and
// the coordinator entries of a never-saved default table. Then the page's
// handlers and the reads its writes share, free functions of the console
// server that the route table binds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/netip.h"
#include "internal/base/time.h"
#include "internal/coordsvc/core/lifecycle.h"
#include "internal/coordsvc/query/query_exitnodes.h"
#include "internal/httpd/httpd.h"
#include "internal/webui/devices/devices_view.h"
#include "internal/webui/frame/frame.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui {

class server;

// One device as the supply and shared-exit sections show it.
struct exitSupplyRow {
  std::string ID, Hostname, Note, VIP, AccountID;
  bool Online = false;
  std::string Version;
  bool V6Ready = false;
  std::int64_t ConsumerCount = 0;
  std::string Geo;
  bool IsCandidate = false;
  bool DNSForwarder = false;
  bool Shared = false;
  std::string SharedFromEmail;
  bool ExitNATActive = false;
  std::string ExitNATEgress;
  bool ExitNATIPv6 = false;
  bool ExitNATForwardingDown = false;
};

// A list of exit rows several consume rows share (those of one account);
// null for none.
using exitRowList = std::shared_ptr<const std::vector<exitSupplyRow>>;
const std::vector<exitSupplyRow>& rowsOf(const exitRowList& l);

// One device as the consume (assignment) section shows it.
struct exitConsumeRow {
  std::string ID, Hostname, Note, VIP, AccountID, ExitName, ExitID;
  bool UsingExit = false;
  std::string Mode;
  bool Stale = false;
  std::string HealthWarn;
  bool SeedSupported = false;
  bool LanAccessKnown = false;
  bool LanAccessOn = false;
  exitRowList Candidates;
  exitRowList RowSharedExits;
  bool LanAccessAllowed = false;
  std::int64_t ExemptCount = 0;
  bool ExemptApplied = false;
  bool ExemptDrift = false;
  std::string LifecycleBadge, LifecycleReason, LifecycleClass;
};

// One device as the exempt section shows it.
struct exemptRow {
  std::string ID, Hostname, Note, VIP, AccountID;
  std::vector<std::string> ExemptIPsDesired, InstalledV4, InstalledV6;
  std::string Status, LastError;
  bool DriftDetected = false;
  bool Applied = false;
  bool HasState = false;
  bool Stale = false;
  std::string LifecycleBadge, LifecycleReason, LifecycleClass;
};

// The row lists an answer renders: each fragment builds only its own (and
// what its rows draw on); the rest of its data stays empty. The page
// builds them all.
struct exitParts {
  bool Supply = false;   // the supply rows
  bool Consume = false;  // the consume rows, with the candidates and shared exits they offer
  bool Exempt = false;   // the exempt rows and the dual-role warnings
  static constexpr exitParts all() { return {.Supply = true, .Consume = true, .Exempt = true}; }
};

struct exitNodesData : baseData {
  std::vector<exitSupplyRow> Supply;
  std::map<std::string, std::string> AccountEmail;
  std::vector<templates::accountOpt> AccountOpts;
  std::string SelectedAccount;
  std::vector<exitSupplyRow> SharedExits;
  std::vector<exitConsumeRow> Consume;
  std::vector<exemptRow> Exempt;
  std::vector<std::string> DualRoleWarnings;
  std::vector<std::string> DefaultExempt;
  std::int64_t DefaultVersion = 0;
  bool SupplyConverging = false;
};

// ---- drift check

// An exempt entry as a network of its own family: a bare address is a
// single-address network; IPv4 (also IPv4-mapped) networks are IPv4.
struct exemptNet {
  base::Addr Network;
  int Bits = 0;
};
std::optional<exemptNet> entryNet(std::string_view entry);
// Whether the installed entry covers the desired one (texts compared as
// they are when either is no network).
bool bypassCovers(std::string_view installed, std::string_view desired);
// Some desired entry is covered by no installed entry of its family; IPv6
// entries count only when some IPv6 bypass is installed.
bool exemptDrift(const std::vector<std::string>& desired, const std::vector<std::string>& installedV4,
                 const std::vector<std::string>& installedV6);

// ---- lifecycle badges

// How long a finished exit command keeps its badge.
inline constexpr base::Duration kExitBadgeLinger = std::chrono::seconds(300);
struct exitBadge {
  std::string Badge, Reason, Class;
};
// The badge of a command status at now; none once a terminal status is
// older than kExitBadgeLinger.
std::optional<exitBadge> exitLifecycleBadge(const coordsvc::CommandStatus& st, base::Time now);

// ---- exempt lists

// At most this many entries in one list.
inline constexpr std::size_t kExemptMaxEntries = 2000;
// The body cap of an exempt-list upload (also the parser's memory).
inline constexpr std::size_t kExemptUploadLimit = 262144;

// The lines of a list's text: "\r\n" or "\n" ends, each trimmed, empty
// lines and lines beginning with "#" dropped.
std::vector<std::string> parseExemptLines(std::string_view text);
// The canonical entries of the parsed lines, or the refusal text (an entry
// the validator refuses, or more than kExemptMaxEntries).
base::Result<std::vector<std::string>> validateExemptList(const std::vector<std::string>& lines);
// A list as text: one entry per line, each ended by "\n" (the download
// files and the textareas).
std::string exemptText(const std::vector<std::string>& entries);

// The "/32" or "/128" entries of the coordinator URLs whose host is an IP
// literal, in order, each once.
std::vector<std::string> coordExemptEntries(const std::vector<std::string>& urls);
// The list unchanged once saved (version not 0); a never-saved one gains
// the coordinator entries it does not hold yet.
std::vector<std::string> withCoordEntries(std::vector<std::string> list, std::int64_t version,
                                          const std::vector<std::string>& coord);

// ---- the page (exitnodes.cpp)

// The page's data for the caller's own account and a selected one ("" for
// all), with the row lists of parts; without parts, every part
// (exitParts::all()).
base::Result<exitNodesData> buildExitNodesData(server& s, httpd::Request& r, baseData frame,
                                               std::string_view ownAccountID, std::string_view selectedAccountID,
                                               exitParts parts);
base::Result<exitNodesData> buildExitNodesData(server& s, httpd::Request& r, baseData frame,
                                               std::string_view ownAccountID, std::string_view selectedAccountID);
// Whether the supply still awaits state readbacks.
bool supplyConverging(server& s, httpd::Request& r, const std::vector<exitSupplyRow>& supply);
// The default table with the coordinator entries of a never-saved one
// (read through the settings facade bound to the caller).
std::vector<std::string> defaultExemptWithCoord(server& s, httpd::Request& r, std::vector<std::string> list,
                                                std::int64_t version);
// The lifecycle rows of one light command: the newest command of the
// action per device of the accounts.
std::map<std::string, coordsvc::CommandStatusRow> mergeCommandStatusForAction(
    server& s, httpd::Request& r, const std::vector<std::string>& accountIDs, std::string_view action);
// The page and its three polled fragments.
void getExitNodes(server& s, httpd::Request& r, httpd::Response& w);
void getExitSupply(server& s, httpd::Request& r, httpd::Response& w);
void getExitConsume(server& s, httpd::Request& r, httpd::Response& w);
void getExitExempt(server& s, httpd::Request& r, httpd::Response& w);

// ---- its writes (exitnodes_actions.cpp)

// The candidate mark with the state readback it asks for, the exit choice,
// the re-activation, and both kinds of exempt list with their imports and
// exports.
void postExitCandidate(server& s, httpd::Request& r, httpd::Response& w);
void postExitUse(server& s, httpd::Request& r, httpd::Response& w);
void postReapplyExit(server& s, httpd::Request& r, httpd::Response& w);
void postExemptReplace(server& s, httpd::Request& r, httpd::Response& w);
void postExemptImport(server& s, httpd::Request& r, httpd::Response& w);
void getExemptExport(server& s, httpd::Request& r, httpd::Response& w);
void postDefaultExempt(server& s, httpd::Request& r, httpd::Response& w);
void postDefaultExemptImport(server& s, httpd::Request& r, httpd::Response& w);
void getDefaultExemptExport(server& s, httpd::Request& r, httpd::Response& w);

}  // namespace webui
