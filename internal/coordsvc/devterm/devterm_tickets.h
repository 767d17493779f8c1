// Device-terminal window tickets: the device ticket for the agent, the
// open ticket that carries it to the relay, and the renew credential the
// browser keeps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/devterm/devterm_access.h"
#include "internal/protocol/devices.h"

namespace store {
struct DevTermRelay;
}
namespace token {
class DevtermSigner;
}

namespace coordsvc {

// What a window's tickets are minted from.
struct devTermWindowFacts {
  const protocol::Device& Device;
  const DevTermDecision& Decision;
  const store::DevTermRelay& Relay;
  std::string User;        // the shell user; may be empty
  bool Picked = false;     // the viewer chose the user explicitly
  base::Time Now;
  bool WantRenew = false;  // opening a window: yes; renewing it: no
};

// A window's credentials.
struct devTermMinted {
  std::string Open;     // the open ticket, carrying the device ticket
  std::string Renew;    // the renew credential; empty unless wanted
  std::string OpenJTI;  // the open ticket's jti
};

// The device ticket, the open ticket carrying it and, when wanted, the
// renew credential, all at one time; nothing is stored. Failures are
// "internal" and give no credential.
base::Result<devTermMinted> mint(const token::DevtermSigner& signer, std::string_view viewerAccountID,
                                 std::int64_t slot, std::string_view relayName, std::string_view remark,
                                 const devTermWindowFacts& facts);

// The name a window shows for its device: its note when set, else its
// hostname.
std::string devTermDeviceName(const protocol::Device& device);

}  // namespace coordsvc
