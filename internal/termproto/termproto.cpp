// Server-terminal names and paths: a device's terminal argument and its
// slots, and reading the multiplexer's listings.
#include "internal/termproto/termproto.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <limits>

#include "internal/base/netip.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace termproto {

namespace {

// Also the longest argument ValidWebtermSessionName lets through, so the two must change together.
constexpr std::size_t kMaxArg = 32;
constexpr std::size_t kMaxUnixUser = 20;
constexpr std::size_t kMaxPreset = 256;
constexpr int kHistoricalSlots = 5;

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The lower-case letters and digits of s, at most max; capitals lowered
// when asked. Bytes outside ASCII never qualify, so walking bytes keeps
// exactly the code points a walk by code point keeps.
std::string keepLowerAndDigits(std::string_view s, std::size_t max, bool lowerCapitals) {
  std::string out;
  for (char c : s) {
    if (out.size() >= max) break;
    if (lowerOrDigit(c)) {
      out += c;
    } else if (lowerCapitals && c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The fields are views into line and must not outlive the text it points to. Runs of blanks give
// no empty fields, so field numbers stay put however a line is padded.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && asciiSpace(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !asciiSpace(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// A decimal 64-bit integer with an optional sign, as Go's ParseInt reads
// one; nullopt for anything else, out-of-range values included.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  // from_chars takes a minus but no plus, so the plus is dropped by hand; without the second test
  // +-5 would then be read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty() || s.starts_with('+')) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// now - activity, saturated, never negative.
std::int64_t idleSeconds(std::int64_t now, std::int64_t activity) {
  std::int64_t d = 0;
  // The difference overflows only with signs apart: a negative activity makes it too large, so it
  // becomes the maximum, and a positive one too small, so it becomes 0. An activity after now, say
  // 130 against 100, also gives 0.
  if (__builtin_sub_overflow(now, activity, &d)) d = activity < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  return d < 0 ? 0 : d;
}

// Each web- session line of out with at least `minFields` fields, split.
template <typename F>
void eachSessionLine(std::string_view out, F&& fn) {
  out = base::TrimSpace(out);
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    // At the last line npos + 1 would wrap to 0 and hand back the same text for ever, hence the
    // explicit empty view.
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    auto f = fields(line);
    // sessionOf reads the first three fields unchecked, so shorter lines must be dropped here;
    // they are skipped without an error.
    if (f.size() < 3 || !f[0].starts_with("web-")) continue;
    fn(f);
  }
}

// Anything but 0 in the second field means attached. An activity that is no number counts as 0,
// which makes the idle time equal to now for a positive now.
Session sessionOf(const std::vector<std::string_view>& f, std::int64_t now) {
  return Session{std::string(f[0]), f[1] != "0", idleSeconds(now, parseInt64(f[2]).value_or(0))};
}

}  // namespace

void writeJSON(base::json::Writer& j, const Session& s) {
  j.Object([&] {
    j.Key("Name").String(s.Name);
    j.Key("Attached").Bool(s.Attached);
    j.Key("IdleSeconds").Int(s.IdleSeconds);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, Session* s) {
  TRY(base::json::Get(o, "Name", &s->Name));
  TRY(base::json::Get(o, "Attached", &s->Attached));
  return base::json::Get(o, "IdleSeconds", &s->IdleSeconds);
}

void writeJSON(base::json::Writer& j, const HostWebtermSession& s) {
  j.Object([&] {
    j.Key("Name").String(s.Name);
    j.Key("Attached").Bool(s.Attached);
    j.Key("IdleSeconds").Int(s.IdleSeconds);
    j.Key("SocketPath").String(s.SocketPath);
    j.Key("OwnerUID").Uint(s.OwnerUID);
    j.Key("OwnerGID").Uint(s.OwnerGID);
    j.Key("OwnerUser").String(s.OwnerUser);
    j.Key("CreatedUnix").Int(s.CreatedUnix);
    j.Key("Origin").String(s.Origin);
    j.Key("Host").String(s.Host);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, HostWebtermSession* s) {
  // The cast picks the overload for Session, which reads its three keys from the same flat object;
  // without it this function would call itself without end.
  TRY(readJSON(o, static_cast<Session*>(s)));
  TRY(base::json::Get(o, "SocketPath", &s->SocketPath));
  TRY(base::json::Get(o, "OwnerUID", &s->OwnerUID));
  TRY(base::json::Get(o, "OwnerGID", &s->OwnerGID));
  TRY(base::json::Get(o, "OwnerUser", &s->OwnerUser));
  TRY(base::json::Get(o, "CreatedUnix", &s->CreatedUnix));
  TRY(base::json::Get(o, "Origin", &s->Origin));
  return base::json::Get(o, "Host", &s->Host);
}

std::string DeriveTerminalArg(std::string_view virtualIP, std::string_view fallback) {
  if (auto ip = base::ParseAddr(virtualIP); ip && (ip->Is4() || ip->Is4In6())) {
    auto o = ip->Unmap().As4();
    return fmt::format("vip{:03d}{:03d}{:03d}{:03d}", o[0], o[1], o[2], o[3]);
  }
  auto arg = keepLowerAndDigits(fallback, kMaxArg, true);
  return arg.empty() ? "dev" : arg;
}

std::string DeriveTerminalSlotArg(std::string_view virtualIP, std::string_view fallback, int slot) {
  auto arg = DeriveTerminalArg(virtualIP, fallback);
  if (slot < 2) return arg;
  const std::string suffix = "x" + std::to_string(slot);
  // Cuts the argument and not the suffix: 32 characters with slot 2 become the first 30 plus x2,
  // so the slot number survives within the limit.
  if (arg.size() > kMaxArg - suffix.size()) arg.resize(kMaxArg - suffix.size());
  return arg + suffix;
}

int SlotForSessionName(std::string_view virtualIP, std::string_view fallback, std::string_view sessionName,
                       int slots) {
  if (!sessionName.starts_with("web-")) return 0;
  for (int slot = 1; slot <= slots; ++slot) {
    if (sessionName.substr(4) == DeriveTerminalSlotArg(virtualIP, fallback, slot)) return slot;
  }
  return 0;
}

int DeviceHistoricalSlotForSessionName(const protocol::Device& d, std::string_view sessionName) {
  return SlotForSessionName(d.VirtualIP, d.ID, sessionName, kHistoricalSlots);
}

// Capitals are dropped here, not lowered as in DeriveTerminalArg: Web-A1 becomes eb1. The result
// may be empty.
std::string NormalizeTerminalArg(std::string_view text) { return keepLowerAndDigits(text, kMaxArg, false); }

bool ValidWebtermSessionName(std::string_view name) {
  static const RE2 pattern("^web-[a-z0-9]{1,32}$");
  return RE2::FullMatch(name, pattern);
}

std::string WtUnixUser(std::string_view accountID) {
  return "wt_" + keepLowerAndDigits(accountID, kMaxUnixUser, false);
}

std::string EncodeDevicePathSeg(std::string_view deviceID) { return "d-" + std::string(deviceID); }

DevicePathSeg ParseDevicePathSeg(std::string_view path) {
  std::vector<std::string_view> segs;
  // Empty segments are kept, so a leading slash survives the joining below: /api/d-42/x gives the
  // ID 42 and the rest /api/x.
  for (std::size_t from = 0;;) {
    auto slash = path.find('/', from);
    segs.push_back(path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].size() < 2 || !segs[i].starts_with("d-")) continue;
    DevicePathSeg out{std::string(segs[i].substr(2)), "", true};
    bool first = true;
    for (std::size_t k = 0; k < segs.size(); ++k) {
      if (k == i) continue;
      // Goes by the flag and not by whether Rest is empty, because after an empty first segment
      // the slash is still due.
      if (!first) out.Rest += '/';
      out.Rest += segs[k];
      first = false;
    }
    if (out.Rest.empty()) out.Rest = "/";
    return out;
  }
  return {"", std::string(path), false};
}

bool IsHTTPSEdgeEntry(std::string_view entryURL) {
  auto u = base::ParseUrl(entryURL);
  return u && u->Scheme == "https" && !u->Host.empty();
}

base::Result<void> ValidatePreset(std::string_view preset) {
  // Bytes are counted, which equals characters for any preset that passes, as only ASCII does. An
  // empty preset passes.
  if (preset.size() > kMaxPreset) return base::Fail(fmt::format("预设不能超过 {} 字符", kMaxPreset));
  for (unsigned char c : preset) {
    if (c < 0x20 || c > 0x7e) return base::Fail(base::Error("预设含非法字符(仅限可打印 ASCII 0x20–0x7e)"));
  }
  return {};
}

std::vector<std::string> ReturnCarryKeys() { return {"theme", "fontSize", "fontFamily", "titleFixed"}; }

std::vector<Session> parseWebtermSessions(std::string_view out, std::int64_t nowUnix) {
  std::vector<Session> list;
  eachSessionLine(out, [&](const std::vector<std::string_view>& f) { list.push_back(sessionOf(f, nowUnix)); });
  return list;
}

std::vector<HostWebtermSession> parseHostSessions(std::string_view out, std::int64_t nowUnix) {
  std::vector<HostWebtermSession> list;
  eachSessionLine(out, [&](const std::vector<std::string_view>& f) {
    HostWebtermSession h;
    static_cast<Session&>(h) = sessionOf(f, nowUnix);
    // A line of three fields is still listed, with CreatedUnix left at its default.
    if (f.size() >= 4) h.CreatedUnix = parseInt64(f[3]).value_or(0);
    list.push_back(std::move(h));
  });
  return list;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parseDropCreds(std::string_view uid, std::string_view gid) {
  auto u = parseInt64(uid);
  auto g = parseInt64(gid);
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Zero is refused for either, so root never comes out. The upper bound must come before the
  // cast: 4294967296 would wrap to 0.
  if (!u || !g || *u <= 0 || *g <= 0 || *u > kMax || *g > kMax) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(*u), static_cast<std::uint32_t>(*g)};
}

}  // namespace termproto
