// Readers of the API's own request bodies and of their fields.
#include "internal/coordapi/bodies/bodies.h"

#include "internal/base/netip.h"

namespace coordapi {

// Stops at the first field that fails to read, leaving the later ones as they were; the last
// read's result is the reader's own. The other readers below work the same way.
base::Result<void> readJSON(const base::json::Obj& o, EndpointReport* r) {
  TRY(base::json::Get(o, "endpoints", &r->Endpoints));
  TRY(base::json::Get(o, "localEndpoints", &r->LocalEndpoints));
  TRY(base::json::Get(o, "localEndpointsInfo", &r->LocalEndpointsInfo));
  return base::json::Get(o, "observedEndpoint", &r->ObservedEndpoint);
}

std::string endpointHistoryAddr(const EndpointReport& r) {
  std::string addr = r.ObservedEndpoint;
  if (addr.empty() && !r.Endpoints.empty()) addr = r.Endpoints.front();
  if (auto hp = base::SplitHostPort(addr)) return hp->Host;
  return addr;
}

std::optional<base::Time> parseUTCWholeSecond(std::string_view text) {
  // Twenty characters ending in Z leave no room for a fraction or a numeric offset, both of which
  // RFC 3339 allows. The parser then checks the digits themselves.
  if (text.size() != 20 || text.back() != 'Z') return std::nullopt;
  auto t = base::Time::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

namespace {

// One code point of s at i: its length in bytes, or 0 for a byte that
// starts no valid UTF-8 sequence.
std::size_t utf8Len(std::string_view s, std::size_t i) {
  // The caller must keep i below s.size(). The unsigned cast matters because a plain char may be
  // negative from 0x80 up.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (b < 0x80) return 1;
  // C0 and C1 are left out since they could only start overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range: F4 90 80 80 has a valid
  // shape but yields 0x110000.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string clipUpgradeError(std::string_view text) {
  constexpr std::size_t kMax = 4096;
  // The mark appended at the end is 5 code points long, so 4091 + 5 comes to exactly 4096.
  constexpr std::size_t kKeep = 4091;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    std::size_t n = utf8Len(text, i);
    // An invalid byte still moves i by one, so the loop ends on any input.
    i += n == 0 ? 1 : n;
  }
  if (count <= kMax) return std::string(text);
  // Cut as code points; a byte outside valid UTF-8 counts as one and
  // becomes U+FFFD.
  std::string out;
  std::size_t i = 0;
  // Needs no bounds check: the text was just counted, with the same steps, at more than 4096.
  for (std::size_t kept = 0; kept < kKeep; ++kept) {
    std::size_t n = utf8Len(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  out += "…(截断)";
  return out;
}

base::Result<void> readJSON(const base::json::Obj& o, serverLogParams* p) {
  TRY(base::json::Get(o, "from", &p->From));
  TRY(base::json::Get(o, "until", &p->Until));
  return base::json::Get(o, "max_bytes", &p->MaxBytes);
}

serverLogParams parseServerLogParams(std::string_view raw) {
  serverLogParams p;
  if (!raw.empty()) {
    serverLogParams parsed;
    // Decoded into a separate record because a failure can come halfway: if "from" reads well and
    // "max_bytes" doesn't, the half-filled record is dropped and From stays empty.
    if (base::json::Decode(raw, &parsed)) p = std::move(parsed);
  }
  // A missing max_bytes is still 0 here and so gets the default too.
  if (p.MaxBytes <= 0) p.MaxBytes = kServerLogDefaultMaxBytes;
  if (p.MaxBytes > kServerLogMaxBytesCeiling) p.MaxBytes = kServerLogMaxBytesCeiling;
  return p;
}

base::Result<void> readJSON(const base::json::Obj& o, adminDiagBody* b) {
  TRY(base::json::Get(o, "device", &b->Device));
  TRY(base::json::Get(o, "action", &b->Action));
  return base::json::Get(o, "params", &b->Params);
}

// Only copies the fields; an unknown policy or an empty device id reads without error here.
base::Result<void> readJSON(const base::json::Obj& o, pairPolicyReq* r) {
  TRY(base::json::Get(o, "device_a", &r->DeviceA));
  TRY(base::json::Get(o, "device_b", &r->DeviceB));
  TRY(base::json::Get(o, "policy", &r->Policy));
  return base::json::Get(o, "relay_region", &r->RelayRegion);
}

base::Result<void> readJSON(const base::json::Obj& o, derpDialOverrideReq* r) {
  TRY(base::json::Get(o, "device_id", &r->DeviceID));
  TRY(base::json::Get(o, "region_id", &r->RegionID));
  TRY(base::json::Get(o, "dial_host", &r->DialHost));
  return base::json::Get(o, "dial_port", &r->DialPort);
}

base::Result<void> readJSON(const base::json::Obj& o, KeyExpiryBody* b) {
  return base::json::Get(o, "disabled", &b->Disabled);
}

base::Result<void> readJSON(const base::json::Obj& o, refreshRequest* r) {
  return base::json::Get(o, "refresh_token", &r->RefreshToken);
}

}  // namespace coordapi
