// Identifying a hand-installed relay or terminal gateway on a managed
// host before the coordinator takes it over.
#include "internal/coordsvc/hosts/termhost_ident.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/base/netip.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/coordsvc/core/deps.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/hosts/hostfacts.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/devtermproto/origin.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// Keys stay empty on a refusal, so withKeys adds no list to its text.
termHostAdoptResult unrecognized(std::string_view reason) {
  return {.Category = "unrecognized", .Reason = std::string(reason)};
}

// An IP address literal without a zone.
std::optional<base::Addr> plainIP(std::string_view s) {
  auto a = base::ParseAddr(s);
  if (!a || !a->Zone().empty()) return std::nullopt;
  return a->Unmap();
}

// Upper-case hex is refused, not folded. Callers must pass the digest in lower case, the form in
// which termgwKnownBuilds is keyed.
bool isSHA256Text(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Largest lead the host's general report may have over the ttyd facts before ttydFactsStale drops
// them. A lead of exactly 15 minutes still counts as fresh.
constexpr base::Duration kTtydFactsLag = std::chrono::minutes(15);

}  // namespace

const std::map<std::string, std::string, std::less<>>& termHostAdoptReasons() {
  // Built once on first use and handed out by reference. The std::less<> comparator lets find take
  // a string_view without making a string. A code returned by an identify function but absent here
  // would reach the console as the bare code.
  static const std::map<std::string, std::string, std::less<>> reasons = {
      {"ineligible", "设备不合格(已挂起 / 已脱离,或不属控制台 owner 账号)"},
      {"host_bound", "这台宿主已绑定托管中转"},
      {"relay_unknown", "本机身份里的中转不在中转表里"},
      {"relay_claimed", "这个中转已被另一台宿主绑定"},
      {"vip_mismatch", "本机身份的 VIP 与登记不一致"},
      {"token_unverified", "本机身份的加入令牌对不上该中转注册时用掉的令牌"},
      {"relay_not_active", "中转未在用"},
      {"entry_not_local", "中转入口不在本机 Caddyfile 的站点里"},
      {"unit_unknown", "中转单元的类别认不出"},
      {"unit_blocked", "有件不能安全接管"},
      {"dropin_unknown", "有白名单外的 drop-in"},
      {"legacy_partial", "#1679 遗留件只剩一部分(有人手动删过)"},
      {"host_unknown", "termgw 宿主表里没有这个宿主"},
      {"url_mismatch", "termgw 宿主表登记的地址与本机监听不符"},
      {"host_claimed", "另一台设备也认领了这个 termgw 宿主"},
      {"relay_moved", "本机身份里的中转与接管时绑定的不同"},
  };
  return reasons;
}

std::string termHostAdoptReasonText(std::string_view code) {
  const auto& t = termHostAdoptReasons();
  auto it = t.find(code);
  return it == t.end() ? std::string(code) : it->second;
}

// For example, text T with keys a and b gives T(a、b).
std::string withKeys(std::string_view text, const std::vector<std::string>& keys) {
  std::string out(text);
  if (keys.empty()) return out;
  out += "(";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += "、";
    out += keys[i];
  }
  out += ")";
  return out;
}

// Both sides go through NormalizeOrigin, so spellings that normalise alike match. A candidate that
// does not normalise is skipped and does not end the search.
bool entryAmong(std::string_view origin, const std::vector<std::string>& candidates) {
  if (origin.empty()) return false;
  auto want = devtermproto::NormalizeOrigin(origin);
  if (!want) return false;
  for (const auto& c : candidates) {
    auto n = devtermproto::NormalizeOrigin(c);
    if (n && *n == *want) return true;
  }
  return false;
}

bool sameIP(std::string_view a, std::string_view b) {
  // Text that is not an IP address makes the answer false, even when both strings are identical.
  // Two empty strings are therefore not the same IP, and a missing VIP cannot match another
  // missing one.
  auto x = plainIP(a);
  auto y = plainIP(b);
  return x && y && *x == *y;
}

std::string termgwURLHostPort(std::string_view rawURL) {
  auto u = base::ParseUrl(base::TrimSpace(rawURL));
  if (!u) return "";
  const std::string host = u->Hostname();
  if (host.empty()) return "";
  std::string port = u->Port();
  if (port.empty()) {
    if (u->Scheme == "http") {
      port = "80";
    } else if (u->Scheme == "https") {
      port = "443";
    } else {
      return "";
    }
  }
  return base::JoinHostPort(host, port);
}

bool sameHostPort(std::string_view a, std::string_view b) {
  auto x = base::SplitHostPort(a);
  auto y = base::SplitHostPort(b);
  // Ports are compared as text, so 80 and 080 differ.
  if (!x || !y || x->Port != y->Port) return false;
  if (plainIP(x->Host) || plainIP(y->Host)) return sameIP(x->Host, y->Host);
  return base::ToLowerUnicode(x->Host) == base::ToLowerUnicode(y->Host);
}

base::Result<store::DevTermRelay> storeRelayAdoptReader::GetDevTermRelay(const base::Context& ctx,
                                                                         std::string_view relayID) {
  return st_.GetDevTermRelay(ctx, relayID);
}
base::Result<store::DevTermRelayHost> storeRelayAdoptReader::GetDevTermRelayHostByRelay(const base::Context& ctx,
                                                                                        std::string_view relayID) {
  return st_.GetDevTermRelayHostByRelay(ctx, relayID);
}
base::Result<store::DevTermRelayJoinToken> storeRelayAdoptReader::GetDevTermRelayJoinToken(
    const base::Context& ctx, std::string_view tokenHash) {
  return st_.GetDevTermRelayJoinToken(ctx, tokenHash);
}

base::Result<relayAdoptInput> loadRelayAdoptInput(const base::Context& ctx, relayAdoptReader& r, bool eligible,
                                                  const store::DevTermRelayHost& host,
                                                  const protocol::TermRelayHostFacts& facts) {
  relayAdoptInput in{.Eligible = eligible, .Host = host, .Facts = facts};
  // Reads that find nothing leave their field empty.
  auto keep = [](auto res, auto& into) -> base::Result<void> {
    if (res) {
      into = std::move(*res);
      return {};
    }
    if (IsNotFound(res.error())) return {};
    return base::Fail(res.error());
  };
  if (facts.Adopt) {
    const auto& a = *facts.Adopt;
    TRY(keep(r.GetDevTermRelay(ctx, a.RelayID), in.Relay));
    std::optional<store::DevTermRelayHost> claim;
    // Finds whichever row already binds the relay named in the facts, possibly this host's own.
    // relayAdoptIdentify compares the device ids and refuses only when the row belongs to another
    // device.
    TRY(keep(r.GetDevTermRelayHostByRelay(ctx, a.RelayID), claim));
    if (claim) in.ClaimedBy = claim->DeviceID;
    TRY(keep(r.GetDevTermRelayJoinToken(ctx, a.TokenHash), in.Token));
  } else if (!host.RelayID.empty() && (host.AdoptState == "adopted" || host.AdoptState == "releasing")) {
    TRY(keep(r.GetDevTermRelay(ctx, host.RelayID), in.Relay));
  }
  return in;
}

// The tests run in a fixed order and the first failure gives the reason shown. Identity comes
// first (relay, claim, VIP, join token), then the relay's state and entry, and the files last.
// Drift is thus reported only for a relay whose identity has been established, which matters
// because a drift result counts as recognised and permits adoption.
termHostAdoptResult relayAdoptIdentify(const relayAdoptInput& in) {
  if (!in.Facts.Adopt) return {.Category = "unsupported"};
  const auto& a = *in.Facts.Adopt;
  if (!in.Eligible) return unrecognized("ineligible");
  if (!in.Host.RelayID.empty()) return unrecognized("host_bound");
  if (!in.Relay || in.Relay->RelayID != a.RelayID) return unrecognized("relay_unknown");
  if (!in.ClaimedBy.empty() && in.ClaimedBy != in.Host.DeviceID) return unrecognized("relay_claimed");
  if (in.Relay->VirtualIP.empty() || !sameIP(a.VirtualIP, in.Relay->VirtualIP)) return unrecognized("vip_mismatch");
  // The token row must carry the reported hash, belong to the same relay and be marked used. A
  // token that exists but was not used, or was used for another relay, does not prove the
  // identity.
  if (!in.Token || in.Token->TokenHash != a.TokenHash || in.Token->RelayID != a.RelayID || !in.Token->UsedAt) {
    return unrecognized("token_unverified");
  }
  if (in.Relay->State != "active") return unrecognized("relay_not_active");
  if (!entryAmong(in.Relay->EntryOrigin, in.Facts.EntryCandidates)) return unrecognized("entry_not_local");

  std::vector<std::string> keys;
  // The file's name goes in first, followed by the keys that differ, so the console text reads as
  // a file and its changes.
  auto addFile = [&keys](const protocol::TermHostFile& f) {
    keys.push_back(f.Name);
    keys.insert(keys.end(), f.DiffKeys.begin(), f.DiffKeys.end());
  };
  if (a.Unit.Class == "blocked") {
    // Drop-ins are named only when the unit itself is blocked. Blocked tmpfiles or sysusers files
    // add their own entries whatever the unit's class.
    addFile(a.Unit);
    keys.insert(keys.end(), a.DropIns.begin(), a.DropIns.end());
  }
  if (a.Tmpfiles.Class == "blocked") addFile(a.Tmpfiles);
  if (a.Sysusers.Class == "blocked") addFile(a.Sysusers);
  // This must come before the class test below: a blocked unit is neither equivalent nor
  // restart_needed and would otherwise end as unit_unknown, which is not recognised.
  if (!keys.empty()) return {.Category = "drift", .Reason = "unit_blocked", .Keys = std::move(keys)};

  if (a.Unit.Class == "equivalent" || a.Unit.Class == "restart_needed") return {.Category = "adoptable"};
  return unrecognized("unit_unknown");
}

termHostAdoptResult relayAdoptIdentifyBound(const relayAdoptInput& in) {
  if (!in.Facts.Adopt) return {.Category = "unsupported"};
  // The facts must still name the relay bound at adoption. This has to be tested on the original
  // input, since the copy below loses the bound id.
  if (in.Facts.Adopt->RelayID != in.Host.RelayID) return unrecognized("relay_moved");
  relayAdoptInput own = in;
  // Clearing the bound id on a copy gets past the host_bound refusal, so the remaining tests run
  // unchanged. The claim test still passes for this row, because ClaimedBy is then its own device.
  own.Host.RelayID.clear();
  termHostAdoptResult r = relayAdoptIdentify(own);
  // A unit that already carries the managed render is what an adopted
  // relay looks like once applied.
  if (r.Category == "unrecognized" && r.Reason == "unit_unknown" && in.Facts.Adopt->Unit.Class == "managed") {
    return {.Category = "adoptable"};
  }
  return r;
}

std::string relayAdoptText(std::string_view relayID, std::string_view category, std::string_view reason,
                           const std::vector<std::string>& keys) {
  std::string head = "手工中转";
  if (!relayID.empty()) head += " " + std::string(relayID);
  if (category == "adoptable") return head + " · 可接管";
  if (category == "unsupported") return head + "(宿主 agent 尚不支持接管)";
  // Keys are shown for drift only. With relay r1 and keys a and b this gives 手工中转 r1 ·
  // 偏差:有件不能安全接管(a、b).
  if (category == "drift") return head + " · 偏差:" + withKeys(termHostAdoptReasonText(reason), keys);
  return head + " · 未识别:" + termHostAdoptReasonText(reason);
}

std::string relayHostDriftText(const protocol::TermRelayFrontDoor& fd) {
  if (!fd.Drift) return "";
  // A position of zero or less means the place is not known, so the text falls back to the general
  // wording. The directive is named only together with a position.
  if (fd.DriftLine > 0) {
    const std::string line = std::to_string(fd.DriftLine);
    if (!fd.DriftDirective.empty()) {
      return "入口站点块第 " + line + " 条指令 " + fd.DriftDirective + " 起与基线不同";
    }
    return "入口站点块第 " + line + " 条指令起与基线不同";
  }
  return "入口站点块与基线不同";
}

std::vector<std::string> relayHostCoordURLs(const std::function<std::vector<std::string>()>& source) {
  std::vector<std::string> out;
  if (!source) return out;
  // Compiled once and matched against the whole string, so a path, a query or even a trailing
  // slash rejects the entry.
  static const RE2 form("^https://[a-z0-9]([a-z0-9.-]{0,251}[a-z0-9])?(:[0-9]{1,5})?$");
  for (const auto& raw : source()) {
    // Counts accepted addresses, not entries read: rejected and duplicate ones use up no place.
    if (out.size() == 4) break;
    const std::string e = base::ToLowerUnicode(base::TrimSpace(raw));
    // Duplicates are looked for after trimming and lower-casing, so two spellings that differ only
    // in case count as one.
    if (!RE2::FullMatch(e, form) || std::find(out.begin(), out.end(), e) != out.end()) continue;
    auto u = base::ParseUrl(e);
    if (!u) continue;
    const std::string host = u->Hostname();
    if (base::ParseAddr(host) || host.find('.') == std::string::npos) continue;
    if (const std::string port = u->Port(); !port.empty()) {
      const long n = std::stol(port);  // 1 to 5 digits by the form
      // Five digits can exceed the port range: 70000 fits the form but is dropped here, as is 0.
      if (n < 1 || n > 65535) continue;
    }
    out.push_back(e);
  }
  return out;
}

const std::map<std::string, std::string, std::less<>>& termgwKnownBuilds() {
  static const std::map<std::string, std::string, std::less<>> builds = {
      {std::string(kTermgwBuildV080Amd64), "v0.8.0"},
      {std::string(kTermgwBuildV080Arm64), "v0.8.0"},
      {std::string(kTermgwBuildV081Amd64), "v0.8.1"},
  };
  return builds;
}

std::string termgwBuildVersion(std::string_view sha256, RelayArtifactSource* src,
                               const std::vector<std::string>& extraVersions) {
  if (!isSHA256Text(sha256)) return "";
  const auto& known = termgwKnownBuilds();
  // The built-in table is asked first, so a known digest is named even without an artifact source.
  if (auto it = known.find(sha256); it != known.end()) return it->second;
  if (!src) return "";
  // The set removes duplicates, so a version that is both the latest and a known one is looked up
  // once per architecture. Versions are tried in text order, and the first matching artifact
  // decides.
  std::set<std::string, std::less<>> versions;
  if (std::string latest = src->LatestTermRelayVersion(); !latest.empty()) versions.insert(std::move(latest));
  for (const auto& v : extraVersions) {
    if (!v.empty()) versions.insert(v);
  }
  for (const auto& [digest, v] : known) versions.insert(v);
  for (const auto& v : versions) {
    for (std::string_view arch : {"amd64", "arm64"}) {
      auto art = src->TermRelayArtifact(v, arch);
      // The source's digest is lower-cased because sha256 has already passed the lower-case check.
      // A version without an artifact for this architecture is passed over.
      if (art && lowerASCII(art->SHA256) == sha256) return art->Version;
    }
  }
  return "";
}

std::string listenIP(std::string_view listen) {
  auto hp = base::SplitHostPort(listen);
  return hp ? hp->Host : "";
}

// Host and address tests come first and refuse. The file tests after them only report drift, which
// is still recognised. Of several kinds of drift only the first is reported: blocked files, then
// unknown drop-ins, then a partial legacy set.
termHostAdoptResult ttydHostIdentify(const ttydIdentifyInput& in) {
  if (!in.Eligible) return unrecognized("ineligible");
  if (!in.Host) return unrecognized("host_unknown");
  if (!sameHostPort(termgwURLHostPort(in.Host->URL), in.Facts.Listen)) return unrecognized("url_mismatch");
  if (!sameIP(listenIP(in.Facts.Listen), in.VirtualIP)) return unrecognized("vip_mismatch");
  if (!in.OtherClaimant.empty()) return unrecognized("host_claimed");

  std::vector<std::string> keys;
  for (const auto& f : in.Facts.Files) {
    if (f.Class != "blocked") continue;
    keys.push_back(f.Name);
    keys.insert(keys.end(), f.DiffKeys.begin(), f.DiffKeys.end());
  }
  if (!keys.empty()) return {.Category = "drift", .Reason = "unit_blocked", .Keys = std::move(keys)};
  // keys is empty here, because the blocked files returned above, so the list names drop-ins
  // alone.
  for (const auto& d : in.Facts.DropIns) {
    if (!d.Known) keys.push_back(d.Name);
  }
  if (!keys.empty()) return {.Category = "drift", .Reason = "dropin_unknown", .Keys = std::move(keys)};
  if (in.Facts.Legacy.State == "partial") return {.Category = "drift", .Reason = "legacy_partial"};
  return {.Category = "adoptable"};
}

bool ttydFactsStale(const std::optional<store::DevTermRelayHost>& host, const store::TermgwHostAdopt& adopt) {
  if (!adopt.ReportedAt) return true;
  // Without a general report there is nothing to measure against, and the facts count as fresh.
  if (!host || !host->ReportedAt) return false;
  // With a general report at 10:20 and facts from 10:00 the lead is 20 minutes, so they are stale.
  // Facts newer than the general report give a negative lead and stay fresh.
  return host->ReportedAt->Sub(*adopt.ReportedAt) > kTtydFactsLag;
}

base::Result<protocol::Device> storeTtydIdentifyReader::GetDevice(const base::Context& ctx, std::string_view id) {
  return st_.GetDevice(ctx, id);
}
base::Result<std::vector<store::DevTermRelayHost>> storeTtydIdentifyReader::ListDevTermRelayHosts(
    const base::Context& ctx) {
  return st_.ListDevTermRelayHosts(ctx);
}
base::Result<std::vector<store::TermgwHostAdopt>> storeTtydIdentifyReader::ListTermgwHostAdopts(
    const base::Context& ctx) {
  return st_.ListTermgwHostAdopts(ctx);
}
base::Result<std::vector<store::TermgwHost>> storeTtydIdentifyReader::ListTermgwHosts(const base::Context& ctx) {
  return st_.ListTermgwHosts(ctx);
}

base::Result<ttydIndex> loadTtydIndex(const base::Context& ctx, ttydIdentifyReader& r,
                                      const std::optional<std::vector<store::TermgwHost>>& hosts) {
  ttydIndex idx;
  std::vector<store::TermgwHost> read;
  if (!hosts) {
    TRY_ASSIGN(all, r.ListTermgwHosts(ctx));
    read = std::move(all);
  }
  // emplace keeps the first row when a host id appears twice.
  for (const auto& h : hosts ? *hosts : read) idx.Hosts.emplace(h.HostID, h);

  TRY_ASSIGN(adopts, r.ListTermgwHostAdopts(ctx));
  TRY_ASSIGN(relayHosts, r.ListDevTermRelayHosts(ctx));
  std::map<std::string, store::DevTermRelayHost, std::less<>> byDevice;
  for (auto& h : relayHosts) byDevice.emplace(h.DeviceID, std::move(h));

  for (auto& row : adopts) {
    auto dev = r.GetDevice(ctx, row.DeviceID);
    // A row whose device is gone or detached is left out entirely, so it cannot hold a claim that
    // blocks another device. Any other read error fails the whole index, since a skipped row could
    // hide a rival claim.
    if (!dev) {
      if (IsNotFound(dev.error())) continue;
      return base::Fail(dev.error());
    }
    if (dev->DetachedAt) continue;
    // A copy, because the row is moved into Adopts at the end of the loop while the id is still
    // needed as the key.
    const std::string id = row.DeviceID;
    std::optional<store::DevTermRelayHost> host;
    if (auto it = byDevice.find(id); it != byDevice.end()) host = it->second;
    std::optional<protocol::TermgwTtydFacts> facts = decodeTtydFacts(row.FactsJSON);
    // Stale facts are dropped before the claims are made, so they neither claim a host id nor get
    // identified. The row itself stays in Adopts.
    if (facts && ttydFactsStale(host, row)) facts.reset();

    // The host id bound in the row is a claim in its own right, with or without fresh facts. An
    // adopted host that stopped reporting thus still blocks a second device from being recognised
    // for the same id.
    if (!row.HostID.empty()) idx.Claimants[row.HostID].insert(id);
    if (facts) {
      // Facts claim a host id only when they describe that very host.
      auto h = idx.Hosts.find(facts->HostID);
      if (h != idx.Hosts.end() && sameHostPort(termgwURLHostPort(h->second.URL), facts->Listen) &&
          sameIP(listenIP(facts->Listen), dev->VirtualIP)) {
        idx.Claimants[facts->HostID].insert(id);
      }
      // The facts are moved from here, so the claim above, which reads them, has to come first.
      idx.Fresh.emplace(id, std::move(*facts));
    }
    idx.Adopts.emplace(id, std::move(row));
  }
  return idx;
}

ttydIndex::identified ttydIndex::identify(const protocol::Device& device, bool eligible) const {
  auto f = Fresh.find(device.ID);
  // The empty result has no category, so recognized() is false and callers need no separate test
  // for missing facts.
  if (f == Fresh.end()) return {};
  ttydIdentifyInput in{.Eligible = eligible, .Facts = f->second, .VirtualIP = device.VirtualIP};
  if (auto h = Hosts.find(f->second.HostID); h != Hosts.end()) in.Host = h->second;
  if (auto c = Claimants.find(f->second.HostID); c != Claimants.end()) {
    // The device is normally among the claimants itself and must be skipped, or it would block its
    // own adoption. The set is ordered, so the same rival is picked on each call with the same
    // index.
    for (const auto& other : c->second) {
      if (other != device.ID) {
        in.OtherClaimant = other;
        break;
      }
    }
  }
  return {.Facts = f->second, .Result = ttydHostIdentify(in)};
}

std::string ttydAdoptText(std::string_view category, std::string_view reason, const std::vector<std::string>& keys) {
  if (category == "drift") return "偏差:" + withKeys(termHostAdoptReasonText(reason), keys);
  if (category == "adoptable") return "待接管";
  return "未识别:" + termHostAdoptReasonText(reason);
}

base::Result<std::string> DevTerm::recognizedTtydHostID(const base::Context& ctx, const protocol::Device& device) {
  storeTtydIdentifyReader r(s_.store());
  TRY_ASSIGN(idx, loadTtydIndex(ctx, r, std::nullopt));
  // Eligibility is passed as true, so this answer does not cover it. Drift counts as recognised
  // here too: a host with hand-changed files still yields its id.
  auto got = idx.identify(device, true);
  if (got.Facts && got.Result.recognized()) return got.Facts->HostID;
  return std::string();
}

}  // namespace coordsvc
