// Service errors: what a service operation reports to a front end. A
// service error carries a snake-case code (mapped to an HTTP status by the
// agent API and by the console), an optional message for people and an
// optional cause. It travels as an ordinary base::Error whose typed detail
// is an Error; two service errors match when their codes are equal.
//
// A SideEffectError says that a write was committed but some of its
// follow-up work failed; callers log it and report success.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace coordsvc {

using ErrCode = std::string;

// The detail of a service error (see base::Error::Detail and base::As).
struct Error final : base::ErrorDetail {
  ErrCode Code;
  std::string Msg;
  std::optional<base::Error> Cause;

  // "code", "code: msg", "code: msg: cause" or "code: cause".
  std::string Text() const;
};

// The detail of a side-effect error.
struct SideEffectError final : base::ErrorDetail {
  std::string Op;
  base::Error Err;

  SideEffectError(std::string op, base::Error err) : Op(std::move(op)), Err(std::move(err)) {}
  // "<op>: side effects after commit: <err>".
  std::string Text() const;
};

// A new service error without cause.
base::Error NewError(std::string_view code, std::string_view msg);
// A new service error with the cause (kept on the chain, so that base::Is
// and IsNotFound/IsVersionConflict see through it).
base::Error Wrap(std::string_view code, std::string_view msg, base::Error cause);
// Nothing when the cause is absent; otherwise as above.
std::optional<base::Error> Wrap(std::string_view code, std::string_view msg, std::optional<base::Error> cause);
// A service error with the code "internal".
base::Error internalErr(std::string_view msg, base::Error cause);

// Matching: true when err is target or wraps or joins it, and, when target
// is a service error, when any service error on err's chain has the same
// code (messages and causes are not compared). Call it qualified
// (coordsvc::Is): argument lookup also finds base::Is.
bool Is(const base::Error& err, const base::Error& target);

// The code of the first service error along err's chain (the error, what it
// wraps, joined members); empty when there is none.
ErrCode CodeOf(const base::Error& err);
// The service error itself, or nullptr.
const Error* AsError(const base::Error& err);
// Whether the chain holds the store's not-found sentinel.
bool IsNotFound(const base::Error& err);
// Whether the chain holds the store's version-conflict sentinel.
bool IsVersionConflict(const base::Error& err);
// Whether the chain holds a SideEffectError.
bool IsSideEffect(const base::Error& err);

// Nothing when every listed error is absent; otherwise a SideEffectError
// named op whose Err joins the present errors in their order.
std::optional<base::Error> sideEffects(std::string_view op, const std::vector<std::optional<base::Error>>& errs);
std::optional<base::Error> sideEffects(std::string_view op, const std::vector<base::Error>& errs);

// The fixed service errors, created once at start-up and shared read-only.
// Any service error of the same code matches each of them. The five whose
// cause is the store's version-conflict sentinel are reached through
// functions: a global of another library has no defined construction order
// relative to ours, so they are built on first use.
extern const base::Error ErrAuthKeyNotFound;              //  1 not_found
extern const base::Error ErrAuthKeyStillValid;            //  2 bad_request
extern const base::Error ErrVIPAllocatorUnavailable;      //  3 internal
extern const base::Error ErrVIPUnchanged;                 //  4 bad_request
extern const base::Error ErrVIPInvalid;                   //  5 bad_params
extern const base::Error ErrVIPInUse;                     //  6 duplicate
extern const base::Error ErrIPv6Derive;                   //  7 ipv6_derive
extern const base::Error ErrDeviceNotDeleted;             //  8 bad_state
extern const base::Error ErrVIPRetentionPending;          //  9 bad_request
extern const base::Error ErrRouteInOverlay;               // 10 bad_request
extern const base::Error ErrDevTermDenied;                // 11 devterm_denied
extern const base::Error ErrDevTermRenewInvalid;          // 12
extern const base::Error ErrDevTermRenewExpired;          // 13
extern const base::Error ErrDevTermRelayNotChosen;        // 14
extern const base::Error ErrDevTermRelayUnavailable;      // 15
extern const base::Error ErrDevTermBadSlot;               // 16
extern const base::Error ErrDevTermBadUser;               // 17
extern const base::Error ErrDevTermBadMode;               // 18
extern const base::Error ErrDevTermBadOrigin;             // 19
extern const base::Error ErrDevTermJoinTokenInvalid;      // 20
extern const base::Error ErrDevTermNoSigningKey;          // 21
extern const base::Error ErrDevTermUserPickUnsupported;   // 22
extern const base::Error ErrDevTermUserNotEligible;       // 23
extern const base::Error ErrDevTermOwnerDeviceUnavailable;  // 24 devterm_user_pick_unsupported
extern const base::Error ErrDevTermOwnerUserUnavailable;  // 25 devterm_user_unavailable
extern const base::Error ErrDevTermGuestWindowsFull;      // 26 duplicate
extern const base::Error ErrRelayHostOwnerOnly;           // 27 forbidden
const base::Error& ErrRelayHostStale();               // 28 bad_state (conflict)
extern const base::Error ErrRelayHostUnknown;             // 29 not_found
extern const base::Error ErrRelayHostIneligible;          // 30 bad_state
extern const base::Error ErrRelayHostManualRelay;         // 31 bad_state
extern const base::Error ErrRelayAdoptOwnerOnly;          // 32 forbidden
extern const base::Error ErrRelayAdoptNoFacts;            // 33 bad_state
extern const base::Error ErrRelayAdoptUnsupported;        // 34 bad_state
extern const base::Error ErrRelayAdoptAlready;            // 35 bad_state
extern const base::Error ErrRelayAdoptNotAdopted;         // 36 bad_state
extern const base::Error ErrRelayReadoptNotDrift;         // 37 bad_state
extern const base::Error ErrRelayAdoptReleasing;          // 38 bad_state
extern const base::Error ErrRelayAdoptReportStale;        // 39 bad_state
const base::Error& ErrRelayBoundElsewhere();          // 40 bad_state (conflict)
extern const base::Error ErrRelayTermgwVersionOwnerOnly;  // 41 forbidden
extern const base::Error ErrRelayManagedJoinToken;        // 42 bad_state
extern const base::Error ErrDevTermSlotNoteTooLong;       // 43 bad_request
extern const base::Error ErrNeedServerSettings;           // 44 forbidden
const base::Error& ErrDevTermShareChanged();          // 45 bad_state (conflict)
extern const base::Error ErrDevTermShareUserMissing;      // 46 devterm_user_not_eligible
extern const base::Error ErrDevTermShareUnsupported;      // 47 devterm_user_pick_unsupported
extern const base::Error ErrDevTermNotCandidate;          // 48 not_candidate
extern const base::Error ErrDevTermShareDefaultUserConfirm;  // 49 missing_field
extern const base::Error ErrDevTermOwnerUserSharedConfirm;   // 50 missing_field
extern const base::Error ErrDevTermShareSingleDevice;     // 51 bad_target
extern const base::Error ErrDevTermBadExpires;            // 52 bad_expires
extern const base::Error ErrStandbyReadOnly;              // 53 standby_read_only
extern const base::Error ErrGatewayToggleRaced;           // 54 duplicate
extern const base::Error ErrGatewayServiceNotFound;       // 55 not_found
extern const base::Error ErrGranteeNotFound;              // 56 grantee_not_found
extern const base::Error ErrSelfShare;                    // 57 self_share
extern const base::Error ErrShareDeviceNotFound;          // 58 device_not_found
extern const base::Error ErrShareExists;                  // 59 share_exists
extern const base::Error ErrShareNotFound;                // 60 share_not_found
extern const base::Error ErrPublishedServiceNotFound;     // 61 not_found
extern const base::Error ErrTermgwAdoptOwnerOnly;         // 62 forbidden
const base::Error& ErrTermgwAdoptStale();             // 63 bad_state (conflict)
extern const base::Error ErrTermgwNoFactsReported;        // 64 not_found
extern const base::Error ErrTermgwAdoptNoFacts;           // 65 bad_state
extern const base::Error ErrTermgwAdoptUnsupported;       // 66 bad_state
extern const base::Error ErrTermgwAdoptAlready;           // 67 bad_state
extern const base::Error ErrTermgwAdoptNotAdopted;        // 68 bad_state
extern const base::Error ErrTermgwReadoptNotDrift;        // 69 bad_state
extern const base::Error ErrTermgwHostKeyChanged;         // 70 bad_state
extern const base::Error ErrTermgwHostClaimed;            // 71 bad_state
extern const base::Error ErrTermgwLegacyAckRequired;      // 72 bad_state
extern const base::Error ErrApplyOwnerOnly;               // 73 forbidden
const base::Error& ErrApplyStale();                   // 74 bad_state (conflict)
extern const base::Error ErrApplyUnsupported;             // 75 bad_state
extern const base::Error ErrApplyNoRenderedSHA;           // 76 bad_state
extern const base::Error ErrApplyNoManagedBuild;          // 77 bad_state
extern const base::Error ErrReapplyNotRolledBack;         // 78 bad_state
extern const base::Error ErrTermgwHostNotRegistered;      // 79 not_found
extern const base::Error ErrNeedUpgradePause;             // 80 forbidden

// The remark limit of device-terminal slot remarks (used by value 43).
inline constexpr int SlotNoteMaxChars = 32;

// The fixed values in catalogue order (80 entries), for code tables and
// tests.
const std::vector<base::Error>& FixedErrors();

}  // namespace coordsvc
