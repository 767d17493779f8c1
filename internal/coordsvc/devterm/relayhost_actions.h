// The console owner's actions on managed relay hosts (turn on and off,
// the two-step confirmation that creates the managed relay, retry) and the
// host reconciler's report-and-plan exchange: the records they take, the
// needs-confirm answer, the store-error mapping and the audit rule. The
// operations are DevTerm's (relayhost_actions.cpp, relayhost_exchange.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/protocol/termhost.h"

namespace coordsvc {

// The owner's choices in the confirm dialog, with the row's generation and
// desired state as the page showed them.
struct RelayHostConfirm {
  std::int64_t Generation = 0;
  std::string Desired;
  bool MakeDefault = false;
  bool FrontDoorOK = false;  // the host may reload its Caddy once
  std::string EntryOrigin;
};

// The dialog's advanced options, used only when a new relay is created.
struct RelayHostOpts {
  std::string StaticEndpoint;  // "ip:port" or ""
  std::string HomeRegionID;
  std::string RelayID;  // "" derives one
};

// Not a failure: the console shows the confirm dialog instead. Never
// audited.
extern const base::Error ErrRelayHostNeedsConfirm;

// A store failure of a relay-host write as the service error: a version
// conflict is the outdated page, not found the host that never reported,
// anything else "internal" msg.
base::Error relayHostStoreErr(const base::Error& storeErr, std::string_view msg);
// At most one audit line: none for the needs-confirm answer; a committed
// write whose follow-up failed counts as success.
void relayHostAudit(std::string_view actor, std::string_view action, std::string_view target,
                    const base::Result<void>& res);

// A join token for the host's pending relay, or why none was given
// ("token_budget", "state_changed").
struct relayHostToken {
  std::string Token;
  std::string Reason;
};

// The audit line of the apply result a host reports (the relay's or the
// terminal gateway's): one per new result at or beyond the row's apply
// generation, "latched" with its error (termhost_apply_writes.cpp).
void termHostApplyResultAudit(std::string_view deviceID, std::string_view action, std::string_view id,
                              std::int64_t applyGen, const protocol::TermHostProgress& prev,
                              const protocol::TermHostProgress& cur);

}  // namespace coordsvc
