// The topology page's records and the pure derivation behind them: one
// account's devices as matrix nodes, each reported link as a matrix cell
// (state class, label, explanation) and as a link-table row (formatted
// quality figures, traceroute eligibility), the pair-policy and
// dial-override ledgers, and the small helpers that judge a link (stale,
// direct path live). Everything here is computed per request over one
// instant; nothing is stored. Last, the page's handlers and the builders
// its writes share with it: free functions of the console server that
// the route table binds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/query/query_topology.h"
#include "internal/httpd/httpd.h"
#include "internal/protocol/devices.h"
#include "internal/webui/frame/frame.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui {

class server;

// The agent version from which an agent runs a route trace.
inline constexpr std::string_view kTraceMinVersion = "v1.71.0";
inline constexpr int kTraceMaxHops = 30;

// The most devices (own and shared-in) the matrix is drawn for. Past it a
// person cannot read the matrix any more, and its cells, square in the
// devices, would cost the server memory by the gigabyte (an account of
// 3,000 is 9 million cells): the page says so instead and keeps the rest.
inline constexpr std::size_t kMatrixMaxNodes = 200;
// The most rows the link table lists. Reports grow with the square of the
// devices of an active mesh; past the cap the table lists the links most
// in need of attention and says how many it left out.
inline constexpr std::size_t kLinkRowsMax = 1000;

// One device as a matrix row or column.
struct topoNode {
  std::string ID;
  std::string Hostname;
  std::string Note;
  std::string VirtualIP;
  std::optional<base::Time> LastSeen;
  bool Online = false;
  std::string Version;
  std::string AccountID;
  bool Shared = false;
  std::string SharedFromEmail;
};

// One cell: the row device reports about the column device.
struct matrixCell {
  bool Self = false;
  bool HasData = false;
  std::string Mode;
  std::string LinkState;
  bool Stale = false;
  std::string CellClass;
  std::string Label;
  std::string Title;
  std::string Policy;  // empty: auto
  std::string RelayRegion;
  std::string RelayRegionName;
  std::string RowID;
  std::string ColID;
  bool CrossAccount = false;
  bool PolicySettable = false;
};

// One reported link as a table row.
struct linkDetailView {
  std::string ReporterHostname;
  std::string ReporterNote;
  std::string PeerHostname;
  std::string PeerNote;
  std::string ReporterVIP;
  std::string PeerVIP;
  std::string Mode;
  std::string HandshakeText;
  std::string RxText;
  std::string TxText;
  std::string Endpoint;
  bool Stale = false;
  std::string RelayRegion;  // display name
  std::string DirectText;
  std::string RelayText;
  std::string StateText;
  std::string SettledText;
  std::string RaddrText;
  std::string ReporterDeviceID;
  std::string PeerDeviceID;
  bool Traceable = false;
  std::string TraceLabel;
  std::string TraceDisabledReason;
};

// One configured relay region as a choice.
struct regionOpt {
  std::string ID;
  std::string Name;
};

// The matrix of one account. Past kMatrixMaxNodes nodes the matrix stays
// empty; past kLinkRowsMax reports LinksOmitted counts the rows left out.
struct topoGroup {
  std::vector<topoNode> Nodes;
  std::vector<std::vector<matrixCell>> Matrix;
  std::vector<linkDetailView> Links;
  std::size_t LinksOmitted = 0;
  std::vector<std::string> LinkVIPs;
  std::vector<regionOpt> Regions;
  bool CanPairPolicy = false;
  bool CanTrace = false;
};

// One row of the pair-policy ledger; DeviceA is the smaller id.
struct adminPolicyRow {
  std::string DeviceA;
  std::string HostnameA;
  std::string NoteA;
  std::string DeviceB;
  std::string HostnameB;
  std::string NoteB;
  std::string Policy;
  std::string UpdatedAt;
  std::string UpdatedByAdmin;
};

struct policySectionView {
  std::vector<adminPolicyRow> PolicyRows;
  // The card replaces the page's ledger out of band: it rides along with
  // an answer that swaps something else (a policy set from the matrix).
  bool OutOfBand = false;
};

// One row of the dial-override ledger.
struct adminDialOverrideRow {
  std::string DeviceID;
  std::string Hostname;
  std::string Note;
  std::string RegionID;
  std::string RegionName;
  std::string Canonical;
  std::string DialAddr;
  std::string UpdatedAt;
  std::string UpdatedBy;
  std::string State;
  std::string Actual;
};

struct dialOverrideDeviceOpt {
  std::string ID;
  std::string Label;
};

struct dialOverrideSectionView {
  std::vector<adminDialOverrideRow> DialOverrides;
  std::vector<dialOverrideDeviceOpt> DialOverrideDevices;
  std::vector<regionOpt> Regions;
  std::string DialOverrideAccount;
  std::string Err;
};

// The page record.
struct topologyData : baseData {
  std::string Version;
  std::vector<topoNode> Nodes;
  std::vector<std::vector<matrixCell>> Matrix;
  std::vector<linkDetailView> Links;
  std::size_t LinksOmitted = 0;
  std::vector<std::string> LinkVIPs;
  std::vector<topoGroup> Groups;
  std::vector<templates::accountOpt> AccountOpts;
  std::string SelectedAccount;
  std::string RefreshURL;
  std::vector<regionOpt> Regions;
  std::string NewestReportAge;
  std::vector<adminPolicyRow> PolicyRows;
  std::vector<adminDialOverrideRow> DialOverrides;
  std::vector<dialOverrideDeviceOpt> DialOverrideDevices;
  std::string DialOverrideAccount;
  std::string Err;  // always empty on the page
  bool CanPairPolicy = false;
  bool CanTrace = false;
};

// What the group builders need of the console: the online threshold, the
// region-name resolver and whether the caller may trace on an account.
struct topoEnv {
  base::Duration OnlineThreshold{};
  std::function<std::string(std::string_view regionID)> RegionName;
  std::function<bool(std::string_view accountID)> CanTraceAccount;
};

struct cellStatus {
  std::string Class;
  std::string Label;
  std::string Title;
};

// The smaller id, ":", the larger (byte-wise).
std::string pairKey(std::string_view a, std::string_view b);
// "直连", "中继", or the mode itself.
std::string modeLabel(std::string_view mode);
// The cell's state, first matching rule of the state table.
cellStatus deriveCellStatus(std::string_view mode, std::string_view linkState, bool hasData, bool stale, bool live,
                            bool directOnly);
// A non-relay endpoint, a handshake younger than 180 s, and traffic in
// both directions or in none.
bool directDataPlaneLive(base::Time now, const coordsvc::LinkStatusRow& l);
// The report or the peer's last sighting older than the threshold, or the
// peer never seen (equality is fresh).
bool linkStale(const std::optional<base::Time>& peerLastSeen, base::Time now, base::Duration threshold,
               const coordsvc::LinkStatusRow& l);
// The age of the newest report; "—" when there is none.
std::string newestReportAge(const std::vector<coordsvc::LinkStatusRow>& links, base::Time now);
// "12ms/jit3/0%", empty when all three are zero.
std::string formatQuality(std::int64_t rttMs, std::int64_t jitterMs, std::int64_t lossPct);
std::string formatDirectQuality(std::int64_t rttMs, std::int64_t jitterMs, std::int64_t lossPct, bool probeFailed);
// "失配 25% (1/4)", empty when both counters are zero. The sums are taken
// in 128 bits, so counters near the top of their range cannot wrap.
std::string formatRaddrMismatch(std::uint64_t match, std::uint64_t mismatch);
std::string stateText(std::string_view mode, std::string_view linkState);
std::string settledText(bool settled);
// The distinct non-empty addresses of the rows, sorted as text.
std::vector<std::string> distinctLinkVIPs(const std::vector<linkDetailView>& links);

// The link rows sorted by reporter then peer, against the nodes by id (a
// device that is not a node shows its id as its name). More reports than
// max: the max rows most in need of attention, worst state first, the
// newest report first within a state.
std::vector<linkDetailView> buildLinkDetailViews(const topoEnv& env, const std::vector<coordsvc::LinkStatusRow>& links,
                                                 const std::map<std::string, const topoNode*, std::less<>>& nodes,
                                                 base::Time now, std::size_t max = kLinkRowsMax);
// Nodes (own devices first, then by address and name), the square matrix
// (left empty past kMatrixMaxNodes nodes), the link rows (at most
// kLinkRowsMax) and their addresses.
topoGroup buildTopoGroup(const topoEnv& env, const std::vector<protocol::Device>& devices,
                         const std::vector<coordsvc::LinkStatusRow>& links,
                         const std::map<std::string, std::string, std::less<>>& policies,
                         const std::map<std::string, std::string, std::less<>>& relayRegions,
                         const std::map<std::string, bool>& sharedIn, base::Time now);

// The host and port joined, the host bracketed when it holds ":".
std::string joinHostPort(std::string_view host, std::int64_t port);

struct dialOverrideStateText {
  std::string State;
  std::string Actual;
};
// "未生效" without a reported address, "已生效" when it is the override's,
// else "已回落"; Actual is the reported address.
dialOverrideStateText dialOverrideState(const std::map<std::string, std::string>& dialActual,
                                        std::string_view regionID, std::string_view dialAddr);

// The route trace's target and path of a link: the region's canonical
// address for a relay link, the endpoint for a direct one.
struct traceTarget {
  std::string Target;
  std::string Path;
};
std::optional<traceTarget> resolveTraceTarget(const std::vector<protocol::DerpRegion>& regions,
                                              const coordsvc::LinkStatusRow& l);

// ---------------------------------------------------------------------------
// The page (topology.cpp) and its writes (topology_admin.cpp)

// The page's data for a requested account ("" for none).
base::Result<topologyData> buildTopologyData(server& s, httpd::Request& r, std::string_view active,
                                             std::string_view account);
void getTopology(server& s, httpd::Request& r, httpd::Response& w);
void getTopologyBody(server& s, httpd::Request& r, httpd::Response& w);
// The ledgers below the page's body, as the caller may see them.
base::Result<std::vector<adminPolicyRow>> buildPolicyRows(server& s, httpd::Request& r);
base::Result<std::vector<adminDialOverrideRow>> buildDialOverrideRows(server& s, httpd::Request& r);
base::Result<std::vector<dialOverrideDeviceOpt>> dialOverrideDeviceOpts(server& s, httpd::Request& r,
                                                                        std::string_view accountID);

void putUIPairPolicy(server& s, httpd::Request& r, httpd::Response& w);
void deleteUIPairPolicy(server& s, httpd::Request& r, httpd::Response& w);
void postUIPairPolicyResetAll(server& s, httpd::Request& r, httpd::Response& w);
void putUIDialOverride(server& s, httpd::Request& r, httpd::Response& w);
void deleteUIDialOverride(server& s, httpd::Request& r, httpd::Response& w);
void postTraceroute(server& s, httpd::Request& r, httpd::Response& w);

}  // namespace webui
