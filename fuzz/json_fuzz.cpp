// The JSON decoder through the readJSON of every wire record. The first
// input byte picks the record, the rest is the body. A body that decodes
// is written back; the written text decodes again and writes the same
// bytes (decoding loses nothing the writer puts out).
#include <array>

#include "fuzz/fuzz.h"
#include "internal/base/json.h"
#include "internal/protocol/accounts.h"
#include "internal/protocol/devices.h"
#include "internal/protocol/reports.h"
#include "internal/protocol/termrelay.h"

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
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto body = fuzz::text(data + 1, size - 1);
  kReaders[data[0] % kReaders.size()](body);
  return 0;
}
