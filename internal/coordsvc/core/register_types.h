// The records of device registration: what an agent declares, what the
// registration decided, and the road-specific texts and switches that the
// shared enrolment path is driven by.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/devices.h"

namespace coordsvc {

// New devices (each takes an address) that one account, and one auth key,
// may enrol: as many as the account's device quota at once, then one every
// kEnrolRefillAccount for the account and one every kEnrolRefillKey for the
// key; more answer "enrol_rate_limited". Re-used and re-attached devices
// take no address and are not counted.
inline constexpr std::chrono::seconds kEnrolRefillAccount{1};
inline constexpr std::chrono::seconds kEnrolRefillKey{2};

// What a device agent declares when it enrols.
struct RegisterRequest {
  std::string PublicKey;  // WireGuard public key; required
  std::string Hostname;   // required
  std::string OS;         // required
  std::string Version;    // stored as sent, may be empty
  std::vector<std::string> Tags;  // account road only
  std::string MachineKey;         // standard Base64 of an Ed25519 public key; optional
  std::string MachineKeyProof;    // standard Base64 of the signature; optional
  base::Time IssuedAt;            // when the proof was made
};

struct AccountOptions {
  // The device named by the client certificate the caller authenticated
  // with; empty for a bearer-token caller.
  std::string CertDeviceID;
  // The device whose credential (its token or its certificate) made the
  // request; empty for the account's sign-in. Such a caller re-registers
  // only that device and keeps its tags.
  std::string CallerDeviceID;
};

// How a registration ended. The API branches on the numbers.
enum RegisterOutcome : int {
  OutcomeNew = 0,            // a new row was created
  OutcomeReused = 1,         // the public key's row was re-used, the caller proven
  OutcomeReattached = 2,     // the machine key's device was re-attached
  OutcomeLegacyRefused = 3,  // legacy row, no proof, proof required: nothing written
  OutcomeLegacyAllowed = 4,  // legacy row re-used without proof
};

struct RegisterResult {
  protocol::Device Device;
  RegisterOutcome Outcome = OutcomeNew;
  std::string KeyID;  // the auth key on the key road
};

// The road-specific inputs, texts and switches of one registration. An
// empty label is never reported; an empty refusal code means the road has
// no such refusal.
struct registerFlavor {
  std::string Op;  // prefix of log lines
  std::string AccountID;
  std::string KeyID;
  RegisterRequest Req;
  std::vector<std::string> Tags;  // what the row gets (a device caller's row keeps its own)
  std::string ProofBinding;
  std::string CertDeviceID;
  std::string CallerDeviceID;
  std::string UnprovenCode;
  std::string UnprovenMsg;
  std::string MismatchLabel;
  std::string MissingLabel;
  std::string MissingHint;
  std::string OtherAccountCode;
  std::string OtherAccountMsg;
  std::string OtherAccountLabel;
  std::string KeyConflictMsg;
  std::string KeyConflictLabel;
  std::string VanishedMsg;
  std::string VanishedLabel;
  std::string StaleAddressMsg;
  std::string TagsWriteMsg;
  std::string VersionWriteMsg;
  bool PinStaleAddress = false;
  bool SkipDetachWhenBindFails = false;
  std::string QuotaLabel;
};

// What registration needs of the device-terminal tables: the relay
// public-key clash check and the machine-switch session end. DevTerm
// implements them (devterm/core_hooks.h); tests put a fake in its place.
class RegisterHooks {
 public:
  virtual ~RegisterHooks() = default;
  // Whether a terminal relay holds the WireGuard public key.
  virtual base::Result<bool> HasDevTermRelayPublicKey(const base::Context& ctx, std::string_view publicKey) = 0;
  // Queues the end of the device's device-terminal sessions after its
  // machine moved between accounts, sparing those of keepAccountID.
  virtual base::Result<void> onMachineSwitched(const base::Context& ctx, std::string_view deviceID,
                                               std::string_view keepAccountID) = 0;
};

}  // namespace coordsvc
