// The exit-node page's reads: the page data every endpoint rebuilds from
// the read model's exit-node view (supply, shared exits, consume and
// exempt rows with their derived columns), the lifecycle badges of the
// exit commands, the coordinator entries of a never-saved default table,
// and the page with its three polled fragments.
#include "internal/webui/network/exitnodes.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/coordsrv/coordsrv.h"
#include "internal/coordsvc/core/lifecycle.h"
#include "internal/coordsvc/services.h"
#include "internal/iputil/validate.h"
#include "internal/protocol/reports.h"
#include "internal/webui/frame/bound_settings.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/devices/control.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"

namespace webui {

namespace {

constexpr std::string_view kLoadFailed = "load failed";

// The readback's state, when it has output that decodes.
std::optional<protocol::ControlState> decodeState(const coordsvc::ControlReadback& rb, bool has) {
  // An absent readback, empty output and undecodable output all end as no state, so callers handle
  // a single case.
  if (!has || rb.Output.empty()) return std::nullopt;
  protocol::ControlState st;
  if (!base::json::Decode(rb.Output, &st)) return std::nullopt;
  return st;
}

// Whether two readbacks carry the same output (the state readback often
// answers for the supply, the consume and the exempt columns alike).
bool sameReadback(const coordsvc::ControlReadback& a, bool hasA, const coordsvc::ControlReadback& b, bool hasB) {
  // Compares the raw output, so equal readbacks can share one decoded state. Two absent readbacks
  // do not count as the same.
  return hasA && hasB && a.Output == b.Output;
}

// Returns a reference into the argument or to a shared empty list, so the argument must outlive
// the use of the result.
const std::vector<std::string>& listOr(const protocol::NullableList<std::string>& l) {
  static const std::vector<std::string> none;
  return l ? *l : none;
}

// Every shared exit counts as a candidate. Fields not named here, such as AccountID, Geo and the
// NAT state, keep their defaults, because a shared row carries no readback of its own.
exitSupplyRow sharedRow(const coordsvc::ExitSharedRow& s) {
  return exitSupplyRow{.ID = s.ID,
                       .Hostname = s.Hostname,
                       .Note = s.Note,
                       .VIP = s.VIP,
                       .Online = s.Online,
                       .Version = s.Version,
                       .V6Ready = s.V6Ready,
                       .IsCandidate = true,
                       .Shared = true,
                       .SharedFromEmail = s.SharedFromEmail};
}

// Rows the comparison finds equal keep the order they came in.
void sortShared(std::vector<exitSupplyRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const exitSupplyRow& a, const exitSupplyRow& b) {
    return lessByAccountVIP(a.SharedFromEmail, b.SharedFromEmail, a.VIP, b.VIP, a.Hostname, b.Hostname);
  });
}

// The place of an address in vipLess's order, as a key: IPv4 addresses
// by value, everything else after them and equal among itself.
std::pair<bool, std::uint32_t> vipOrder(std::string_view vip) {
  // false sorts before true, which puts the IPv4 addresses first; the zero is only a filler that
  // makes all other addresses tie.
  auto k = vipKey(vip);
  return k ? std::pair(false, *k) : std::pair(true, std::uint32_t{0});
}

// Sorts rows stably by the key of each row's position, each key computed
// once.
template <typename Row, typename KeyOf>
void sortByKey(std::vector<Row>& rows, KeyOf keyOf) {
  using Key = decltype(keyOf(std::size_t{0}));
  std::vector<std::pair<Key, std::size_t>> order;
  order.reserve(rows.size());
  // All keys are taken before any row is moved, so keyOf may read the very vector being sorted.
  for (std::size_t i = 0; i < rows.size(); ++i) order.emplace_back(keyOf(i), i);
  // Only the keys are compared; equal rows keep their order through the stable sort, not through
  // the index. Each index occurs once, so moving the rows out below is sound.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Row> sorted;
  sorted.reserve(rows.size());
  for (const auto& o : order) sorted.push_back(std::move(rows[o.second]));
  rows = std::move(sorted);
}

// An unlisted health value gives an empty text, meaning no warning. buildExitNodesData also sorts
// by this: a consume row with any warning goes after those without one.
std::string healthWarn(std::string_view health) {
  if (health == "infra") return "coord/relay 主机:不可作消费方(会切断车队控制面)";
  if (health == "offline") return "离线";
  if (health == "windows") return "Windows 暂不支持作为出口消费方";
  return {};
}

}  // namespace

// A null list reads as empty, so rows whose account has no candidates or shared exits need no
// special case.
const std::vector<exitSupplyRow>& rowsOf(const exitRowList& l) {
  static const std::vector<exitSupplyRow> none;
  return l ? *l : none;
}

// ---- drift check

std::optional<exemptNet> entryNet(std::string_view entry) {
  if (entry.find('/') == std::string_view::npos) {
    auto a = base::ParseAddr(entry);
    if (!a || !a->Zone().empty()) return std::nullopt;
    const base::Addr ip = a->Unmap();
    return exemptNet{.Network = ip, .Bits = ip.BitLen()};
  }
  auto c = base::ParseCIDR(entry);
  if (!c) return std::nullopt;
  int bits = c->Ones;
  // An IPv4 network whose mask is counted over 128 bits has 96 leading bits that are not part of
  // the IPv4 address: a length of 104 becomes 8. Lengths under 96 become 0, the whole IPv4 range.
  if (c->Network.Is4() && c->Bits == 128) bits = c->Ones >= 96 ? c->Ones - 96 : 0;
  return exemptNet{.Network = c->Network, .Bits = bits};
}

namespace {

// An installed entry with its network, when it has one, and the
// network's address masked to its own length.
struct installedEntry {
  std::string_view text;
  std::optional<exemptNet> net;
  std::optional<base::Addr> masked;
};

installedEntry installedOf(std::string_view text) {
  installedEntry in{.text = text, .net = entryNet(text)};
  if (in.net) {
    if (auto p = in.net->Network.Prefix(in.net->Bits)) in.masked = p->Addr();
  }
  return in;
}

// Whether in covers desired, whose network is want (when it has one).
bool covers(const installedEntry& in, std::string_view desired, const std::optional<exemptNet>& want) {
  // When either side has no network, only identical text counts as covered.
  if (!in.net || !want) return in.text == desired;
  // The families must agree, and the installed network may not be narrower than the desired one: a
  // /24 cannot cover a /16.
  if (in.net->Network.Is4() != want->Network.Is4() || in.net->Bits > want->Bits) return false;
  auto p = want->Network.Prefix(in.net->Bits);
  return p && in.masked && p->Addr() == *in.masked;
}

}  // namespace

// The check for a single pair, parsing both entries on each call; exemptDrift uses the same rule
// but keeps the parsed installed entries.
bool bypassCovers(std::string_view installed, std::string_view desired) {
  return covers(installedOf(installed), desired, entryNet(desired));
}

// Drift means that some desired entry is covered by no installed entry of its family. It looks one
// way only: extra installed entries are not drift, and an empty desired list never drifts.
bool exemptDrift(const std::vector<std::string>& desired, const std::vector<std::string>& installedV4,
                 const std::vector<std::string>& installedV6) {
  // Each installed list read once, when a desired entry of its family
  // first needs it.
  std::optional<std::vector<installedEntry>> v4, v6;
  auto entries = [](std::optional<std::vector<installedEntry>>& parsed, const std::vector<std::string>& list)
      -> const std::vector<installedEntry>& {
    // The optional tells a list not yet parsed from one parsed and found empty, so an empty list
    // is not read again for each desired entry. The parsed entries view the caller's strings,
    // which outlive this call.
    if (!parsed) {
      parsed.emplace();
      parsed->reserve(list.size());
      for (const auto& in : list) parsed->push_back(installedOf(in));
    }
    return *parsed;
  };
  for (const auto& e : desired) {
    auto n = entryNet(e);
    // A desired entry that is neither an address nor a network cannot be compared and does not
    // count as drift.
    if (!n) continue;
    const bool is4 = n->Network.Is4();
    if (!is4 && installedV6.empty()) continue;
    const auto& installed = is4 ? entries(v4, installedV4) : entries(v6, installedV6);
    const bool covered =
        std::any_of(installed.begin(), installed.end(), [&](const installedEntry& in) { return covers(in, e, n); });
    if (!covered) return true;
  }
  return false;
}

// ---- lifecycle badges

std::optional<exitBadge> exitLifecycleBadge(const coordsvc::CommandStatus& st, base::Time now) {
  // Only a finished command loses its badge with age, once it is older than kExitBadgeLinger; an
  // unfinished one keeps it however long ago it was updated.
  if (coordsvc::IsTerminal(st.Lifecycle) && now.Sub(st.UpdatedAt) > kExitBadgeLinger) return std::nullopt;
  return exitBadge{.Badge = coordsvc::LifecycleBadge(st.Lifecycle), .Reason = st.Reason, .Class = "lc-" + st.Lifecycle};
}

// ---- exempt lists

std::vector<std::string> parseExemptLines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline. Without the npos case, nl + 1 would wrap to 0 and the loop
    // would take the same text forever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = base::TrimSpace(line);
    // Only a line that begins with # after trimming is a comment; a # later in a line stays part
    // of the entry and is left to validateExemptList.
    if (line.empty() || line.front() == '#') continue;
    out.emplace_back(line);
  }
  return out;
}

// The limit is applied to the list the validator returns, not to the lines passed in, and a
// validator error is passed on unchanged. Exactly kExemptMaxEntries entries are still accepted.
base::Result<std::vector<std::string>> validateExemptList(const std::vector<std::string>& lines) {
  auto list = iputil::ValidateExemptEntries(lines, {});
  if (!list) return list;
  if (list->size() > kExemptMaxEntries) return base::Fail(std::string("条目过多(上限 2000)"));
  return list;
}

// Writes the form parseExemptLines reads, one entry to a line with a newline after the last as
// well; an empty list gives an empty text.
std::string exemptText(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += e;
    out += '\n';
  }
  return out;
}

std::vector<std::string> coordExemptEntries(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& raw : urls) {
    auto u = base::ParseUrl(raw);
    if (!u) continue;
    auto ip = base::ParseAddr(u->Hostname());
    if (!ip || !ip->Zone().empty()) continue;
    const base::Addr a = ip->Unmap();
    std::string entry = a.String() + (a.Is4() ? "/32" : "/128");
    // Compared after unmapping and without the port, so two URLs on one host with different ports
    // give a single entry. The order of first appearance is kept.
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
  }
  return out;
}

// A version other than 0 means the table was saved, and it is returned as it is, so a coordinator
// entry left out of a saved table is not put back. Duplicates are found by exact text.
std::vector<std::string> withCoordEntries(std::vector<std::string> list, std::int64_t version,
                                          const std::vector<std::string>& coord) {
  if (version != 0) return list;
  for (const auto& e : coord) {
    if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
  }
  return list;
}

// ---- the page data

base::Result<exitNodesData> buildExitNodesData(server& s, httpd::Request& r, baseData frame,
                                               std::string_view ownAccountID, std::string_view selectedAccountID) {
  return buildExitNodesData(s, r, std::move(frame), ownAccountID, selectedAccountID, exitParts::all());
}

// Builds only the sections named in parts and leaves the other lists empty. Consume also fills
// SharedExits and needs the candidates among the supply rows, even when the supply section itself
// is not wanted. The only failure is that of the read model query.
base::Result<exitNodesData> buildExitNodesData(server& s, httpd::Request& r, baseData frame,
                                               std::string_view ownAccountID, std::string_view selectedAccountID,
                                               exitParts parts) {
  coordsvc::Scope scope{.Fleet = true};
  // With no account selected the list stays empty; an empty ID is not passed on as if it were an
  // account.
  if (!selectedAccountID.empty()) scope.AccountIDs.emplace_back(selectedAccountID);
  auto snap = s.svc().Query.ExitNodes(r.ctx(), subjectFrom(r), scope, ownAccountID);
  if (!snap) return std::unexpected(snap.error());
  // A reference into snap, whose fields are moved out below as they are used; a field already
  // moved must not be read again.
  coordsvc::ExitNodesView& view = snap->Value;

  exitNodesData d;
  static_cast<webui::baseData&>(d) = std::move(frame);
  if (view.AccountEmail) d.AccountEmail = std::move(*view.AccountEmail);
  d.AccountOpts.reserve(view.Accounts.size());
  for (auto& a : view.Accounts) d.AccountOpts.push_back({std::move(a.ID), std::move(a.Email)});
  d.SelectedAccount = std::move(view.SelectedAccount);
  d.DefaultExempt = std::move(view.DefaultExempt);
  d.DefaultVersion = view.DefaultVersion;

  // Shared exits, sorted as their section shows them (on the page, which
  // builds the consume rows too); their names; and per account owning a
  // listed device, the exits shared into it (rows of one account share
  // one list).
  std::unordered_map<std::string, std::string> sharedNames;
  std::unordered_map<std::string, exitRowList> sharedByAccount;
  if (parts.Consume) {
    d.SharedExits.reserve(view.SharedExits.size());
    for (const auto& s : view.SharedExits) d.SharedExits.push_back(sharedRow(s));
    sortShared(d.SharedExits);
    for (const auto& s : d.SharedExits) sharedNames.emplace(s.ID, devname(s.Hostname, s.Note));
    for (const auto& [account, rows] : view.SharedByAccount) {
      // The caller's own account reuses the sorted SharedExits, so its assign cells and the shared
      // section show the same order. Other accounts keep the order of the view.
      if (account == ownAccountID) {
        sharedByAccount[account] = std::make_shared<const std::vector<exitSupplyRow>>(d.SharedExits);
        continue;
      }
      std::vector<exitSupplyRow> conv;
      conv.reserve(rows.size());
      for (const auto& s : rows) conv.push_back(sharedRow(s));
      sharedByAccount[account] = std::make_shared<const std::vector<exitSupplyRow>>(std::move(conv));
    }
  }
  // An account without an entry gets a null list, which rowsOf reads as empty.
  auto listFor = [](const std::unordered_map<std::string, exitRowList>& m, const std::string& account) {
    auto it = m.find(account);
    return it == m.end() ? exitRowList() : it->second;
  };
  // Looks among the view's devices first, then among the exits shared to the caller. An ID found
  // in neither is shown itself with a deleted mark, so the cell is never blank.
  auto exitName = [&](const std::string& id) {
    if (auto it = view.DeviceNames.find(id); it != view.DeviceNames.end()) {
      return devname(it->second.Hostname, it->second.Note);
    }
    if (auto it = sharedNames.find(id); it != sharedNames.end()) return it->second;
    return id + "(已删除)";
  };

  // One pass over the view: the supply, consume and exempt rows of each
  // device, each distinct readback output of the device decoded once.
  // Without the supply section only the candidates get a supply row: the
  // assign cells offer them. Supply rows keep the view's order until
  // sorted (the candidate lists are made in that order); whether each is a
  // sink orders them.
  std::vector<exitSupplyRow> supply;
  std::vector<bool> sink;
  if (parts.Supply) {
    supply.reserve(view.Devices.size());
    sink.reserve(view.Devices.size());
  }
  if (parts.Consume) d.Consume.reserve(view.Devices.size());
  if (parts.Exempt) d.Exempt.reserve(view.Devices.size());
  for (const auto& row : view.Devices) {
    const protocol::Device& dev = row.Device;
    std::optional<protocol::ControlState> supplyState;
    // A failed decode also leaves supplyState empty, so this flag is what prevents a second
    // attempt. The lambda returns a reference because the exempt row may later move lists out of
    // the same state.
    bool supplyDecoded = false;
    auto supplied = [&]() -> std::optional<protocol::ControlState>& {
      if (!supplyDecoded) {
        supplyState = decodeState(row.Supply, row.HasSupply);
        supplyDecoded = true;
      }
      return supplyState;
    };

    if (parts.Supply || (parts.Consume && dev.IsExitNodeCandidate)) {
      exitSupplyRow s{.ID = dev.ID,
                      .Hostname = dev.Hostname,
                      .Note = dev.Note,
                      .VIP = dev.VirtualIP,
                      .AccountID = dev.AccountID,
                      .Online = row.Online,
                      .Version = dev.Version,
                      .V6Ready = row.V6Ready,
                      .ConsumerCount = row.ConsumerCount,
                      .Geo = row.Geo,
                      .IsCandidate = dev.IsExitNodeCandidate};
      s.DNSForwarder = dev.DNSForwarderActive && s.IsCandidate;
      if (const auto& st = supplied()) {
        s.ExitNATActive = st->ExitNAT;
        s.ExitNATEgress = st->ExitNATEgress;
        s.ExitNATIPv6 = st->ExitNATIPv6;
        // The warning needs an explicit false from a fresh readback of an online candidate. A
        // missing forwarding value, a stale readback or an offline device does not raise it.
        s.ExitNATForwardingDown = s.IsCandidate && s.Online && row.SupplyFresh &&
                                  st->ExitNATForwarding.has_value() && !*st->ExitNATForwarding;
      }
      // Must be pushed together with the supply row: the final sort finds a row's sink flag by the
      // same index.
      if (parts.Supply) sink.push_back(row.Sink);
      supply.push_back(std::move(s));
    }

    std::optional<protocol::ControlState> consumeOwn;
    // Declared outside the consume block because the exempt row below may reuse the state and its
    // drift; null means no consume row was built.
    std::optional<protocol::ControlState>* consumeState = nullptr;
    std::optional<bool> consumeDrift;  // of consumeState's exempt lists
    if (parts.Consume) {
      // Points either at the shared supply state or at consumeOwn, which the assignment fills and
      // yields by reference. Both live until the end of this device's pass.
      consumeState = sameReadback(row.Consume, row.HasConsume, row.Supply, row.HasSupply)
                         ? &supplied()
                         : &(consumeOwn = decodeState(row.Consume, row.HasConsume));
      exitConsumeRow c{.ID = dev.ID,
                       .Hostname = dev.Hostname,
                       .Note = dev.Note,
                       .VIP = dev.VirtualIP,
                       .AccountID = dev.AccountID,
                       .ExitName = "—",
                       .Mode = row.LinkMode,
                       .Stale = row.LinkStale,
                       .HealthWarn = healthWarn(row.Health),
                       .SeedSupported = row.SeedSupported,
                       .RowSharedExits = listFor(sharedByAccount, dev.AccountID),
                       .LanAccessAllowed = dev.AccountID == ownAccountID};
      if (const auto& st = *consumeState) {
        // Known is kept apart from on, so a device that does not report LAN access is not taken
        // for one that has it off.
        c.LanAccessKnown = st->ExitLanAccess.has_value();
        c.LanAccessOn = st->ExitLanAccess.value_or(false);
        // The exempt figures are worked out only for a device that uses an exit; otherwise the row
        // keeps its dash and its defaults.
        if (!st->ExitNode.empty()) {
          const auto& want = listOr(st->ExemptIPs);
          c.UsingExit = true;
          c.ExitID = st->ExitNode;
          c.ExitName = exitName(st->ExitNode);
          c.ExemptCount = static_cast<std::int64_t>(want.size());
          c.ExemptDrift = exemptDrift(want, st->InstalledBypassV4, st->InstalledBypassV6);
          consumeDrift = c.ExemptDrift;
          // Applied needs a non-empty list, no drift and a last status other than error: three
          // wanted entries that are all covered still do not count as applied after an error.
          c.ExemptApplied = !want.empty() && !c.ExemptDrift && st->ExemptIPsLastStatus != "error";
        }
      }
      d.Consume.push_back(std::move(c));
    }

    if (!parts.Exempt) continue;
    // The exempt row is the device's last reader of its states: it takes
    // what it shows out of them.
    std::optional<protocol::ControlState> exemptOwn;
    // Prefers the state the consume row used, then the supply state, and decodes anew only when
    // the output matches neither. The null test comes first because the consume row may not have
    // been built.
    std::optional<protocol::ControlState>* exemptState =
        consumeState && sameReadback(row.Exempt, row.HasExempt, row.Consume, row.HasConsume) ? consumeState
        : sameReadback(row.Exempt, row.HasExempt, row.Supply, row.HasSupply)               ? &supplied()
                                                                                             : &(exemptOwn = decodeState(row.Exempt, row.HasExempt));
    exemptRow e{.ID = dev.ID, .Hostname = dev.Hostname, .Note = dev.Note, .VIP = dev.VirtualIP, .AccountID = dev.AccountID};
    if (auto& st = *exemptState) {
      // Set only when a readback decoded, which tells a device with no state from one with empty
      // lists.
      e.HasState = true;
      e.Stale = row.ExemptStale;
      if (st->ExemptIPs) e.ExemptIPsDesired = std::move(*st->ExemptIPs);
      e.InstalledV4 = std::move(st->InstalledBypassV4);
      e.InstalledV6 = std::move(st->InstalledBypassV6);
      e.Status = std::move(st->ExemptIPsLastStatus);
      e.LastError = std::move(st->ExemptIPsLastError);
      if (!st->ExitNode.empty()) {
        // The same pointer means the same lists, so the consume row's result stands and the
        // comparison is not run twice. Otherwise it runs on the lists just moved into this row,
        // since those left in the state can no longer be read.
        e.DriftDetected = exemptState == consumeState && consumeDrift
                              ? *consumeDrift
                              : exemptDrift(e.ExemptIPsDesired, e.InstalledV4, e.InstalledV6);
        e.Applied = !e.ExemptIPsDesired.empty() && !e.DriftDetected && e.Status != "error";
        // A candidate exit that itself sends traffic through an exit has both roles, and its name
        // goes into the page's warnings.
        if (dev.IsExitNodeCandidate) d.DualRoleWarnings.push_back(devname(dev.Hostname, dev.Note));
      }
    }
    d.Exempt.push_back(std::move(e));
  }

  // Each account's candidates, in the view's order, offered by the assign
  // cells of its consume rows.
  if (parts.Consume) {
    std::unordered_map<std::string, std::vector<exitSupplyRow>> grouped;
    // Must run before supply is moved into d.Supply below. The rows are copied, since the supply
    // section may still need them.
    for (const auto& s : supply) {
      if (s.IsCandidate) grouped[s.AccountID].push_back(s);
    }
    std::unordered_map<std::string, exitRowList> candidatesByAccount;
    for (auto& [account, rows] : grouped) {
      candidatesByAccount[account] = std::make_shared<const std::vector<exitSupplyRow>>(std::move(rows));
    }
    // Consume rows of one account share a single immutable list, so an account with many devices
    // does not copy its candidates for each row.
    for (auto& c : d.Consume) c.Candidates = listFor(candidatesByAccount, c.AccountID);
  }
  // Without the supply section these rows served only the candidate lists and are dropped here,
  // leaving d.Supply empty.
  if (parts.Supply) d.Supply = std::move(supply);

  // Rows that are not sinks come first, then by address. When the supply section was not asked
  // for, d.Supply is empty and the key function never touches the empty sink vector.
  sortByKey(d.Supply, [&](std::size_t i) { return std::pair(bool{sink[i]}, vipOrder(d.Supply[i].VIP)); });
  // Rows without a health warning come first, each group by address; ties keep the view's order.
  sortByKey(d.Consume, [&](std::size_t i) { return std::pair(!d.Consume[i].HealthWarn.empty(), vipOrder(d.Consume[i].VIP)); });
  sortByKey(d.Exempt, [&](std::size_t i) { return vipOrder(d.Exempt[i].VIP); });
  return d;
}

namespace {

// The lifecycle badges of the exit commands on the exempt and consume rows,
// as of now.
void attachExitLifecycle(server& s, httpd::Request& r, std::vector<exemptRow>& exempt,
                         std::vector<exitConsumeRow>& consume, base::Time now) {
  std::map<std::string, std::string> deviceAccount;
  std::vector<std::string> accounts;
  std::unordered_set<std::string> seen;
  // On the full page a device appears in both lists; emplace keeps its first account, and seen
  // lets each account into the query once. A device with no account is still mapped but adds no
  // account.
  auto note = [&](const std::string& device, const std::string& account) {
    deviceAccount.emplace(device, account);
    if (!account.empty() && seen.insert(account).second) accounts.push_back(account);
  };
  for (const auto& e : exempt) note(e.ID, e.AccountID);
  for (const auto& c : consume) note(c.ID, c.AccountID);
  auto view = s.svc().Query.ExitLifecycle(r.ctx(), subjectFrom(r), accounts, deviceAccount, now);
  // Works for both row types, as they name their badge fields alike. Without a map, or for a
  // device that has no command or only a long finished one, the row's badge fields are left as
  // they were.
  auto apply = [&](const std::optional<std::map<std::string, coordsvc::CommandStatus>>& badges, auto& rows) {
    if (!badges) return;
    for (auto& row : rows) {
      auto it = badges->find(row.ID);
      if (it == badges->end()) continue;
      if (auto b = exitLifecycleBadge(it->second, now)) {
        row.LifecycleBadge = std::move(b->Badge);
        row.LifecycleReason = std::move(b->Reason);
        row.LifecycleClass = std::move(b->Class);
      }
    }
  };
  apply(view.Exempt, exempt);
  apply(view.Consume, consume);
}

// The coordinator entries of a never-saved default table, from the
// coordinator URLs read through the settings facade bound to the caller;
// none when they cannot be read.
std::vector<std::string> coordServerExemptIPs(server& s, httpd::Request& r) {
  boundSettingsStore<coordsrv::SettingsStore> settings(s.svc().Settings.Bound(subjectFrom(r)));
  auto urls = coordsrv::Get(r.ctx(), settings, s.deps.DefaultCoordServers);
  if (!urls) return {};
  return coordExemptEntries(*urls);
}

}  // namespace

// Passes on the ID, online flag and version of each supply row, so it has to run after the supply
// section is built.
bool supplyConverging(server& s, httpd::Request& r, const std::vector<exitSupplyRow>& supply) {
  std::vector<coordsvc::ExitConvergeProbe> probes;
  probes.reserve(supply.size());
  for (const auto& row : supply) probes.push_back({.DeviceID = row.ID, .Online = row.Online, .Version = row.Version});
  return s.svc().Query.ExitSupplyConverging(r.ctx(), subjectFrom(r), probes);
}

std::vector<std::string> defaultExemptWithCoord(server& s, httpd::Request& r, std::vector<std::string> list,
                                                std::int64_t version) {
  // Tested here as well as in withCoordEntries, so that a saved table does not cost a read of the
  // coordinator settings.
  if (version != 0) return list;
  return withCoordEntries(std::move(list), version, coordServerExemptIPs(s, r));
}

// Adds the caller as subject and leaves the choice of rows to the read model.
std::map<std::string, coordsvc::CommandStatusRow> mergeCommandStatusForAction(
    server& s, httpd::Request& r, const std::vector<std::string>& accountIDs, std::string_view action) {
  return s.svc().Query.CommandStatusRowsForAction(r.ctx(), subjectFrom(r), accountIDs, action);
}

// ---- the page and its fragments

void getExitNodes(server& s, httpd::Request& r, httpd::Response& w) {
  auto frame = s.baseData(r, "exit");
  if (!frame) return failInternalErr(w, "exit nodes", frame.error());
  auto d = buildExitNodesData(s, r, std::move(*frame), accountIDFrom(r), formValue(r, "account"));
  if (!d) return failInternal(w, kLoadFailed);
  // The list is moved out and the result assigned back to the same field; the version is a
  // separate field, so moving the list does not disturb it.
  d->DefaultExempt = defaultExemptWithCoord(s, r, std::move(d->DefaultExempt), d->DefaultVersion);
  d->SupplyConverging = supplyConverging(s, r, d->Supply);
  // Comes after the rows are built, because the badges are written into them; they are matched by
  // device ID, so the sorted order does not matter.
  attachExitLifecycle(s, r, d->Exempt, d->Consume, base::Time::Now());
  render(r, w, 200, s.tmplV2, "exit_nodes", *d);
}

// The supply fragment gets an empty frame, as the full page alone loads one. It attaches no
// lifecycle badges, which belong to the consume and exempt rows.
void getExitSupply(server& s, httpd::Request& r, httpd::Response& w) {
  auto d = buildExitNodesData(s, r, {}, accountIDFrom(r), formValue(r, "account"), {.Supply = true});
  if (!d) return failInternal(w, kLoadFailed);
  d->SupplyConverging = supplyConverging(s, r, d->Supply);
  render(r, w, 200, s.tmplV2, "exit_supply", *d);
}

namespace {

// The fragment name of the given parts with their badges. The lifecycle
// badges are asked for the same devices either way (the read model
// confirms their open commands before it answers).
void renderExitRows(server& s, httpd::Request& r, httpd::Response& w, std::string_view name, exitParts parts) {
  auto d = buildExitNodesData(s, r, {}, accountIDFrom(r), formValue(r, "account"), parts);
  if (!d) return failInternal(w, kLoadFailed);
  // The list of a section not asked for is empty and adds nothing to the query.
  attachExitLifecycle(s, r, d->Exempt, d->Consume, base::Time::Now());
  render(r, w, 200, s.tmplV2, name, *d);
}

}  // namespace

// Supply rows are still built for the candidates inside buildExitNodesData, but the supply list it
// returns is empty.
void getExitConsume(server& s, httpd::Request& r, httpd::Response& w) {
  renderExitRows(s, r, w, "exit_consume", {.Consume = true});
}

// With no consume row to borrow from, the drift is worked out from the exempt lists themselves.
void getExitExempt(server& s, httpd::Request& r, httpd::Response& w) {
  renderExitRows(s, r, w, "exit_exempt", {.Exempt = true});
}

}  // namespace webui
