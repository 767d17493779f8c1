// Slot remarks: set by the viewer itself, per device and slot, and carried
// in the slot's open tickets.
#include "internal/coordsvc/devterm/devterm_remarks.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/store/store.h"
#include "internal/token/devterm.h"

namespace coordsvc {

namespace {

// Invisible characters that could hide or reorder what a remark shows.
bool invisibleMark(char32_t r) {
  // The cases are single code points; the ranges in the default branch cover U+202A to U+202E and
  // U+2066 to U+2069, both ends included.
  switch (r) {
    case 0x061C: case 0x200B: case 0x200E: case 0x200F: case 0x2028: case 0x2029:
    case 0x2060: case 0xFEFF:
      return true;
    default:
      return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
  }
}

bool controlChar(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Counts code points rather than bytes, so "é" stored as two bytes counts once. DecodeRune sets w,
// which moves the index on to the next character.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0, w = 0; i < s.size(); i += w, ++n) base::DecodeRune(s, i, w);
  return n;
}

}  // namespace

base::Result<std::string> normalizeDevTermRemark(std::string_view remark) {
  std::string out;
  out.reserve(remark.size());
  for (std::size_t i = 0, w = 0; i < remark.size(); i += w) {
    const char32_t r = base::DecodeRune(remark, i, w);
    // The width tells a broken byte from a real U+FFFD in the input, which is three bytes long and
    // is copied unchanged below. One bad byte grows to three here, so out can outgrow its reserved
    // size.
    if (r == base::RuneError && w == 1) {
      out += "\xEF\xBF\xBD";
    } else if (r == '\t' || r == '\n' || r == '\r') {
      // Tested before controlChar, which also matches these three and would drop them, joining the
      // words on either side. "a\r\nb" becomes "a", two spaces, "b".
      out += ' ';
    } else if (!controlChar(r) && !invisibleMark(r)) {
      out.append(remark.substr(i, w));
    }
  }
  // Trimming after the loop also removes end spaces made from line breaks, and keeps them out of
  // the length check.
  std::string trimmed(base::TrimSpace(out));
  if (runeCount(trimmed) > static_cast<std::size_t>(SlotNoteMaxChars)) {
    return base::Fail(ErrDevTermSlotNoteTooLong);
  }
  return trimmed;
}

namespace {

// The checks and the write, without the writable check and the audit line.
base::Result<void> setSlotRemark(Services& svc, const base::Context& ctx, const rbac::Subject& who,
                                 std::string_view deviceID, std::int64_t slot, std::string_view remark) {
  if (slot < token::kDevtermMinSlot || slot > token::kDevtermMaxSlot) return base::Fail(ErrDevTermBadSlot);
  TRY(svc.DevTerm.authorizeDevice(ctx, who, deviceID));
  TRY_ASSIGN(clean, normalizeDevTermRemark(remark));
  // Stored under the caller's own account, so a viewer can set only their own remark. An empty
  // clean value is passed on too, which is how a remark is cleared.
  if (auto w = svc.store().SetDevTermSlotRemark(ctx, deviceID, who.AccountID, slot, clean, who.AccountID, svc.now());
      !w) {
    return base::Fail(internalErr("save slot remark failed", w.error()));
  }
  return {};
}

}  // namespace

base::Result<void> SetSlotRemark(Services& svc, const base::Context& ctx, const rbac::Subject& who,
                                 std::string_view deviceID, std::int64_t slot, std::string_view remark) {
  TRY(svc.requireWritable());
  const std::string actor = AuditAccountName(ctx, svc.store(), who.AccountID);
  // Kept in a variable instead of returned early, so that refused and failed attempts reach the
  // audit line too.
  auto write = setSlotRemark(svc, ctx, who, deviceID, slot, remark);
  AuditAdminAction(actor, "devterm.set_remark",
                   fmt::format("{}:{}", deviceID.empty() ? std::string_view("-") : deviceID, slot), write);
  // Remarks change neither plans nor peer lists: nothing follows.
  return write;
}

base::Result<std::string> slotRemark(Services& svc, const base::Context& ctx, std::string_view deviceID,
                                     std::string_view viewerAccountID, std::int64_t slot) {
  auto remarks = svc.store().ListDevTermSlotRemarks(ctx, deviceID, viewerAccountID);
  if (!remarks) return base::Fail(internalErr("read slot remark failed", remarks.error()));
  // A slot without an entry is a normal result, not an error.
  auto it = remarks->find(slot);
  return it == remarks->end() ? std::string() : it->second;
}

}  // namespace coordsvc
