// The terminal service's ten writes (terminal.h).
#include <fmt/format.h>

#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/fleet/terminal.h"
#include "internal/store/store.h"

namespace coordsvc {
namespace {

// "internal: terminal <words> failed: <store error>".
base::Error errTerminalWrite(std::string_view words, base::Error cause) {
  return internalErr(fmt::format("terminal {} failed", words), std::move(cause));
}

// One template serves both the void results and the bool of DeleteHost. A success passes through
// untouched; a failure becomes an internal error that keeps the store's error as its cause, so the
// final text names the operation and the reason.
template <typename T>
base::Result<T> mapped(base::Result<T> r, std::string_view words) {
  if (!r) return base::Fail(errTerminalWrite(words, r.error()));
  return r;
}

}  // namespace

// Every row of the ten operations names no follow-up, so nothing is woken,
// marked dirty or swept after a write.
base::Result<void> Terminal::writable() const { return s_.requireWritable(); }

// The ten writes share this shape. The writability check comes first, so a refusal returns before
// the store is touched, and it bypasses mapped, so the caller still sees its own code instead of
// "internal". The subject is left unnamed because no decision here depends on who is calling.
base::Result<void> Terminal::SetDeviceHost(const base::Context& ctx, const rbac::Subject&, std::string_view deviceID,
                                           std::string_view viewerAccountID, std::string_view hostID) {
  TRY(writable());
  return mapped(s_.store().SetDeviceTerminalHost(ctx, deviceID, viewerAccountID, hostID), "set device host");
}

base::Result<void> Terminal::SetDeviceEntry(const base::Context& ctx, const rbac::Subject&, std::string_view deviceID,
                                            std::string_view viewerAccountID, std::string_view entryID) {
  TRY(writable());
  return mapped(s_.store().SetDeviceTerminalEntry(ctx, deviceID, viewerAccountID, entryID), "set device entry");
}

base::Result<void> Terminal::SetDevicePreset(const base::Context& ctx, const rbac::Subject&, std::string_view deviceID,
                                             std::string_view viewerAccountID, std::string_view preset,
                                             bool enabled) {
  TRY(writable());
  // The time comes from the service's clock rather than the system's, so a test can fix it.
  return mapped(s_.store().SetDeviceTerminalPreset(ctx, deviceID, viewerAccountID, preset, enabled, s_.now()),
                "set device preset");
}

// The host comes before the device here, unlike in SetDeviceHost. Both are string views, so
// swapped arguments would still compile. An empty note removes the slot's row, and doing that
// again succeeds.
base::Result<void> Terminal::SetSlotNote(const base::Context& ctx, const rbac::Subject&, std::string_view hostID,
                                         std::string_view deviceID, std::string_view viewerAccountID,
                                         std::int64_t slot, std::string_view note) {
  TRY(writable());
  return mapped(s_.store().SetDeviceTerminalSlotNote(ctx, hostID, deviceID, viewerAccountID, slot, note, s_.now()),
                "set slot note");
}

base::Result<void> Terminal::UpsertHost(const base::Context& ctx, const rbac::Subject&, const TermgwHostInput& in) {
  TRY(writable());
  // The row is built field by field. A field added to the input must be copied here too, or it
  // will not reach the store.
  const store::TermgwHost row{.HostID = in.HostID,
                              .Name = in.Name,
                              .URL = in.URL,
                              .SecretEnc = in.SecretEnc,
                              .PublicEntry = in.PublicEntry,
                              .SecretEncPrev = in.SecretEncPrev,
                              .EdgeLabel = in.EdgeLabel};
  return mapped(s_.store().UpsertTermgwHost(ctx, row, s_.now()), "upsert host");
}

// False means that no such host existed. That is a success, not an error, so callers must look at
// the value as well as the result.
base::Result<bool> Terminal::DeleteHost(const base::Context& ctx, const rbac::Subject&, std::string_view hostID) {
  TRY(writable());
  return mapped(s_.store().DeleteTermgwHost(ctx, hostID), "delete host");
}

base::Result<void> Terminal::SetTheme(const base::Context& ctx, const rbac::Subject&, std::string_view accountID,
                                      std::string_view colors) {
  TRY(writable());
  return mapped(s_.store().SetAccountTerminalTheme(ctx, accountID, colors, s_.now()), "set theme");
}

// The result carries no value, so unlike with DeleteHost a caller cannot learn whether there was a
// theme to delete.
base::Result<void> Terminal::DeleteTheme(const base::Context& ctx, const rbac::Subject&, std::string_view accountID) {
  TRY(writable());
  return mapped(s_.store().DeleteAccountTerminalTheme(ctx, accountID), "delete theme");
}

// Size and family go to the store as given. The account must exist: an unknown one breaks a
// foreign key and comes back as an internal error.
base::Result<void> Terminal::SetFont(const base::Context& ctx, const rbac::Subject&, std::string_view accountID,
                                     std::int64_t size, std::string_view family) {
  TRY(writable());
  return mapped(s_.store().SetAccountTerminalFont(ctx, accountID, size, family, s_.now()), "set font");
}

base::Result<void> Terminal::DeleteFont(const base::Context& ctx, const rbac::Subject&, std::string_view accountID) {
  TRY(writable());
  return mapped(s_.store().DeleteAccountTerminalFont(ctx, accountID), "delete font");
}

}  // namespace coordsvc
