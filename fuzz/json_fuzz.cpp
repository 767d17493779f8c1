// The JSON decoder through the readJSON of every wire record and of the
// request bodies the API reads into records of its own. The first input
// byte picks the record, the rest is the body. A body that decodes is
// written back; the written text decodes again and writes the same bytes
// (decoding loses nothing the writer puts out). The readers of the API's
// body fields are checked on their own properties.
#include <algorithm>
#include <array>

#include "fuzz/fuzz.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/coordapi/bodies/bodies.h"
#include "internal/protocol/accounts.h"
#include "internal/protocol/devices.h"
#include "internal/protocol/reports.h"
#include "internal/protocol/termrelay.h"

// The server only reads the API's own request records; these writers,
// one key per key its reader takes, exist for the round trip.
namespace coordapi {

void writeJSON(base::json::Writer& j, const EndpointReport& r) {
  j.Object([&] {
    j.Key("endpoints").Value(r.Endpoints);
    j.Key("localEndpoints").Value(r.LocalEndpoints);
    j.Key("localEndpointsInfo").Value(r.LocalEndpointsInfo);
    j.Key("observedEndpoint").String(r.ObservedEndpoint);
  });
}

void writeJSON(base::json::Writer& j, const serverLogParams& p) {
  j.Object([&] {
    j.Key("from").String(p.From);
    j.Key("until").String(p.Until);
    j.Key("max_bytes").Int(p.MaxBytes);
  });
}

void writeJSON(base::json::Writer& j, const adminDiagBody& b) {
  j.Object([&] {
    j.Key("device").String(b.Device);
    j.Key("action").String(b.Action);
    if (!b.Params.empty()) j.Key("params").Raw(b.Params);
  });
}

void writeJSON(base::json::Writer& j, const pairPolicyReq& r) {
  j.Object([&] {
    j.Key("device_a").String(r.DeviceA);
    j.Key("device_b").String(r.DeviceB);
    j.Key("policy").String(r.Policy);
    j.Key("relay_region").String(r.RelayRegion);
  });
}

void writeJSON(base::json::Writer& j, const derpDialOverrideReq& r) {
  j.Object([&] {
    j.Key("device_id").String(r.DeviceID);
    j.Key("region_id").String(r.RegionID);
    j.Key("dial_host").String(r.DialHost);
    j.Key("dial_port").Int(r.DialPort);
  });
}

void writeJSON(base::json::Writer& j, const KeyExpiryBody& b) {
  j.Object([&] { j.Key("disabled").Bool(b.Disabled); });
}

void writeJSON(base::json::Writer& j, const refreshRequest& r) {
  j.Object([&] { j.Key("refresh_token").String(r.RefreshToken); });
}

}  // namespace coordapi

namespace {

template <typename T>
void roundTrip(std::string_view body) {
  T first{};
  if (!base::json::Decode(body, &first)) return;
  auto written = base::json::Encode(first);
  FUZZ_CHECK(written, body, written.error().Text());
  T second{};
  auto again = base::json::Decode(*written, &second);
  FUZZ_CHECK(again, body, *written, again.error().Text());
  auto rewritten = base::json::Encode(second);
  FUZZ_CHECK(rewritten && *rewritten == *written, body, *written, rewritten ? *rewritten : "");
}

// Any value, as the writer re-encodes one: its text is valid JSON that
// parses to a value written the same way.
void anyValue(std::string_view body) {
  nlohmann::json v;
  if (!base::json::Decode(body, &v)) return;
  base::json::Writer j;
  j.Any(v);
  auto written = j.Finish();
  if (!written) return;
  FUZZ_CHECK(base::json::Valid(*written), body, *written);
  nlohmann::json v2;
  FUZZ_CHECK(base::json::Decode(*written, &v2), body, *written);
  base::json::Writer j2;
  j2.Any(v2);
  auto rewritten = j2.Finish();
  FUZZ_CHECK(rewritten && *rewritten == *written, body, *written);
}

// The endpoint report, and the address it adds to the endpoint history:
// part of the observed endpoint, or of the first reported one.
void endpointReport(std::string_view body) {
  roundTrip<coordapi::EndpointReport>(body);
  coordapi::EndpointReport r;
  if (!base::json::Decode(body, &r)) return;
  const std::string addr = coordapi::endpointHistoryAddr(r);
  const std::string& from = !r.ObservedEndpoint.empty() || r.Endpoints.empty() ? r.ObservedEndpoint : r.Endpoints[0];
  FUZZ_CHECK(from.find(addr) != std::string::npos, body, addr);
}

// Server-log parameters: malformed gives the defaults; the byte budget is
// always within (0, ceiling], and one in range is kept.
void serverLogParams(std::string_view body) {
  roundTrip<coordapi::serverLogParams>(body);
  const auto got = coordapi::parseServerLogParams(body);
  FUZZ_CHECK(got.MaxBytes > 0 && got.MaxBytes <= coordapi::kServerLogMaxBytesCeiling, body);
  coordapi::serverLogParams sent;
  if (body.empty() || !base::json::Decode(body, &sent)) {
    FUZZ_CHECK(got.From.empty() && got.Until.empty() && got.MaxBytes == coordapi::kServerLogDefaultMaxBytes, body);
    return;
  }
  FUZZ_CHECK(got.From == sent.From && got.Until == sent.Until, body);
  if (sent.MaxBytes > 0 && sent.MaxBytes <= coordapi::kServerLogMaxBytesCeiling) {
    FUZZ_CHECK(got.MaxBytes == sent.MaxBytes, body);
  }
}

// The upgrade report's times: one that is accepted prints back as itself.
void wholeSecond(std::string_view body) {
  auto t = coordapi::parseUTCWholeSecond(body);
  if (t) FUZZ_CHECK(t->FormatRFC3339() == body, body, t->FormatRFC3339());
}

// Code points of valid UTF-8: the bytes that do not continue a sequence.
std::size_t codePoints(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The upgrade error clip. The text is the body repeated past the limit when
// its first byte is odd. A text of at most 4096 code points is kept as it
// is; a longer one is cut to valid UTF-8 of 4091 code points (the text's
// own first ones when it is valid) and the mark.
void upgradeError(std::string_view body) {
  std::string text(body);
  if (!body.empty() && (body[0] & 1)) {
    while (text.size() <= 4 * 4096) text += body;
  }
  const std::string got = coordapi::clipUpgradeError(text);
  if (got == text) {
    if (base::ValidUTF8(text)) FUZZ_CHECK(codePoints(text) <= 4096, body);
    return;
  }
  constexpr std::string_view kMark = "…(截断)";
  FUZZ_CHECK(got.ends_with(kMark) && base::ValidUTF8(got), body, got);
  const std::string_view kept = std::string_view(got).substr(0, got.size() - kMark.size());
  FUZZ_CHECK(codePoints(kept) == 4091, body, got);
  if (base::ValidUTF8(text)) FUZZ_CHECK(codePoints(text) > 4096 && text.starts_with(kept), body, got);
}

constexpr std::array kReaders = {
    &roundTrip<protocol::Account>,
    &roundTrip<protocol::AuthKey>,
    &roundTrip<protocol::AuthKeyCreateRequest>,
    &roundTrip<protocol::AuthKeyCreateResponse>,
    &roundTrip<protocol::RegisterRequest>,
    &roundTrip<protocol::LoginRequest>,
    &roundTrip<protocol::ChangePasswordRequest>,
    &roundTrip<protocol::AuthToken>,
    &roundTrip<protocol::ClientCertBundle>,
    &roundTrip<protocol::RegisterDeviceRequest>,
    &roundTrip<protocol::RegisterDeviceResponse>,
    &roundTrip<protocol::RegisterDeviceWithKeyRequest>,
    &roundTrip<protocol::RegisterDeviceWithKeyResponse>,
    &roundTrip<protocol::RenewCertRequest>,
    &roundTrip<protocol::RenewCertResponse>,
    &roundTrip<protocol::PurgeMyDeviceRequest>,
    &roundTrip<protocol::LocalEndpointInfo>,
    &roundTrip<protocol::SplitDNSRule>,
    &roundTrip<protocol::DevTermGuest>,
    &roundTrip<protocol::DevTermConfig>,
    &roundTrip<protocol::DevTermKey>,
    &roundTrip<protocol::Device>,
    &roundTrip<protocol::PeerList>,
    &roundTrip<protocol::DerpRegion>,
    &roundTrip<protocol::UpdateExitNodeRequest>,
    &roundTrip<protocol::UpdateDNSForwarderRequest>,
    &roundTrip<protocol::Error>,
    &roundTrip<protocol::LinkStatus>,
    &roundTrip<protocol::LinkStatusReport>,
    &roundTrip<protocol::DisconnectPeerSample>,
    &roundTrip<protocol::DisconnectSample>,
    &roundTrip<protocol::DisconnectEpisode>,
    &roundTrip<protocol::DisconnectReport>,
    &roundTrip<protocol::DiagRequest>,
    &roundTrip<protocol::DiagResult>,
    &roundTrip<protocol::DiagResultReport>,
    &roundTrip<protocol::TracerouteParams>,
    &roundTrip<protocol::UpgradeResultReport>,
    &roundTrip<protocol::OverlayDegradeState>,
    &roundTrip<protocol::ControlState>,
    &roundTrip<protocol::TermRelayEnrollRequest>,
    &roundTrip<protocol::TermRelayEnrollResponse>,
    &roundTrip<protocol::TermRelayPeer>,
    &roundTrip<protocol::TermRelayPeerList>,
    &roundTrip<protocol::DevTermSession>,
    &roundTrip<protocol::DevTermError>,
    &roundTrip<protocol::DevTermGuestResidue>,
    &roundTrip<protocol::DevTermStatus>,
    &roundTrip<protocol::EndDeviceTerminalParams>,
    &roundTrip<protocol::TermRelayArtifact>,
    &anyValue,
    // The API's own request bodies.
    &endpointReport,
    &serverLogParams,
    &roundTrip<coordapi::adminDiagBody>,
    &roundTrip<coordapi::pairPolicyReq>,
    &roundTrip<coordapi::derpDialOverrideReq>,
    &roundTrip<coordapi::KeyExpiryBody>,
    &roundTrip<coordapi::refreshRequest>,
    &wholeSecond,
    &upgradeError,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto body = fuzz::text(data + 1, size - 1);
  kReaders[data[0] % kReaders.size()](body);
  return 0;
}
