// The slot note's cleaning rule and the forwarded edit's body.
#include "internal/webui/terminals/slot_note_body.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/webui/frame/format.h"

namespace webui {

// The C1 range test has to see whole runes: U+0085 arrives as the two bytes C2 85, and a bytewise
// test for 80 to 9F would also hit the continuation bytes of other characters.
std::string cleanSlotNote(std::string_view note) {
  const std::string stripped = stripControl(note);  // line breaks and tabs as spaces, C0 and DEL gone
  std::string out;
  out.reserve(stripped.size());
  std::string_view rest = stripped;
  while (!rest.empty()) {
    const std::string_view before = rest;
    // nextRune takes one rune off the front of rest, so the size difference to before is that
    // rune's length in bytes. The decoded value serves the range test; what gets appended is the
    // source bytes, not a new encoding of c.
    const char32_t c = nextRune(rest).value_or(0xFFFD);
    if (c >= 0x80 && c <= 0x9F) continue;
    out.append(before.substr(0, before.size() - rest.size()));
  }
  // Trimming comes last, so white space that a dropped control character had shielded at either
  // end goes too.
  return std::string(base::TrimSpace(out));
}

void writeJSON(base::json::Writer& j, const peerNoteRequestBody& b) {
  j.Object([&] {
    j.Key("host").String(b.Host);
    j.Key("device_id").String(b.DeviceID);
    j.Key("slot").Int(b.Slot);
    j.Key("note").String(b.Note);
    j.Key("viewer_account_id").String(b.ViewerAccountID);
  });
}

base::Result<peerNoteRequestBody> decodePeerNoteBody(std::string_view text) {
  peerNoteRequestBody b;
  // A key that is absent leaves its field at the default. For slot that is 0, which the receiver
  // then refuses as out of range.
  TRY(base::json::DecodeValue(text, [&](const base::json::Val& v) -> base::Result<void> {
    if (!v.IsObject()) return base::Fail(std::string("body: not an object"));
    return v.Each([&](std::string_view key, const base::json::Val& e) -> base::Result<void> {
      if (key == "host") return base::json::Read(e, &b.Host);
      if (key == "device_id") return base::json::Read(e, &b.DeviceID);
      if (key == "slot") return base::json::Read(e, &b.Slot);
      if (key == "note") return base::json::Read(e, &b.Note);
      if (key == "viewer_account_id") return base::json::Read(e, &b.ViewerAccountID);
      return base::Fail(fmt::format("body: unknown key {}", base::Quote(key)));
    });
  }));
  return b;
}

}  // namespace webui
