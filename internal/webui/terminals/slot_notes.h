// Slot notes between coordinators: the cleaning rule both boxes apply, the
// standby's ten-minute overlay of the edits it forwarded, the forwarding
// client ("POST /internal/slot-note" to the primary), the console's two
// forwards through it and the primary's receiving endpoint.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/httpd/httpd.h"
#include "internal/webui/frame/slot_note_overlay.h"
#include "internal/webui/frame/tasks.h"

namespace token {
class Issuer;
}
namespace coordsvc {
class Services;
class WebReader;
}
namespace termgwclient {
class Transport;
}

namespace webui {

class server;

inline constexpr std::size_t kSlotNoteMaxChars = 128;
inline constexpr base::Duration kSlotNoteForwardLimit = std::chrono::seconds(2);
inline constexpr std::size_t kPeerNoteBodyLimit = 4096;
inline constexpr std::string_view kPeerNotePath = "/internal/slot-note";

// Line feed, carriage return and tab become a space; the other control
// characters (below U+0020, U+007F to U+009F) are dropped, invalid UTF-8
// becomes U+FFFD; white space is trimmed at both ends.
std::string cleanSlotNote(std::string_view note);

// The forwarded edit, keys in this order.
struct peerNoteRequestBody {
  std::string Host;
  std::string DeviceID;
  std::int64_t Slot = 0;
  std::string Note;  // empty: delete
  std::string ViewerAccountID;
};
void writeJSON(base::json::Writer& j, const peerNoteRequestBody& b);

// The primary answered a status other than 200.
struct peerNoteStatusError : base::ErrorDetail {
  int code = 0;
};

// The text a person sees for a failed forward.
std::string forwardFailMessage(const base::Error& err);

// The standby's side: forwards to the primary at forwardURL as box boxID,
// the whole exchange within 2 s, no redirect followed.
class slotNoteForwarder {
 public:
  slotNoteForwarder(std::string boxID, std::string forwardURL, std::shared_ptr<const token::Issuer> tokens,
                    std::shared_ptr<const termgwclient::Transport> transport = nullptr);
  base::Result<void> Forward(const base::Context& ctx, const peerNoteRequestBody& body) const;

 private:
  std::string box_, target_;
  std::shared_ptr<const token::Issuer> tokens_;
  std::shared_ptr<const termgwclient::Transport> transport_;
};

// Slot notes on a standby: the edit forwarded to the primary, and the
// delete forwarded in the background once the tombstone placed for it is
// still live.
base::Result<void> forwardSlotNote(server& s, const base::Context& ctx, std::string_view host, std::string_view device,
                                   std::string_view viewer, std::int64_t slot, std::string_view note);
void forwardSlotNoteDeleteAsync(server& s, std::string_view host, std::string_view device, std::string_view viewer,
                                std::int64_t slot);

// What the receiving endpoint needs. HostIDs gives the terminal gateway
// host ids of the registry's current snapshot (absent: none is known).
struct peerSlotNoteDeps {
  std::shared_ptr<const token::Issuer> Tokens;
  std::set<std::string, std::less<>> PeerBoxIDs;
  std::function<std::set<std::string, std::less<>>(const base::Context&)> HostIDs;
  std::shared_ptr<coordsvc::WebReader> Store;
  std::shared_ptr<coordsvc::Services> Svc;
};
// The primary's "POST /internal/slot-note".
httpd::Handler PeerSlotNoteHandler(peerSlotNoteDeps d);

}  // namespace webui
