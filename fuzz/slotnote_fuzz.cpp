// Slot-note forwarding between coordinators: the body a standby posts to
// the primary's "/internal/slot-note" and the cleaning rule both apply.
// The first input byte picks the entry:
//   0: the primary's strict reading of a body: what it accepts is a JSON
//      object of the five keys only, read as a second reader
//      (nlohmann-json) reads it, and written again it reads back the same;
//   1: a body the standby writes from the input's fields reads back as
//      those fields (texts as valid UTF-8);
//   2: cleanSlotNote: valid UTF-8 without control characters, trimmed,
//      the same when applied again, and the text a plain reading of the
//      rule gives.
#include <nlohmann/json.hpp>

#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/utf8.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/webui/terminals/slot_note_body.h"
#include "internal/webui/terminals/slot_notes.h"

namespace {

using Body = webui::peerNoteRequestBody;

bool same(const Body& a, const Body& b) {
  return a.Host == b.Host && a.DeviceID == b.DeviceID && a.Slot == b.Slot && a.Note == b.Note &&
         a.ViewerAccountID == b.ViewerAccountID;
}

void strictBody(std::string_view in) {
  auto b = webui::decodePeerNoteBody(in);
  if (!b) return;
  const auto j = nlohmann::json::parse(in, nullptr, false);
  FUZZ_CHECK(!j.is_discarded() && j.is_object(), in);
  auto text = [&](const char* key, const std::string& got) {
    if (!j.contains(key)) {
      FUZZ_CHECK(got.empty(), in, key);
      return;
    }
    const auto& v = j.at(key);
    // Go leaves a field alone for a JSON null.
    FUZZ_CHECK(v.is_null() ? got.empty() : (v.is_string() && v.get<std::string>() == got), in, key, got);
  };
  for (const auto& [k, v] : j.items()) {
    FUZZ_CHECK(k == "host" || k == "device_id" || k == "slot" || k == "note" || k == "viewer_account_id", in, k);
  }
  text("host", b->Host);
  text("device_id", b->DeviceID);
  text("note", b->Note);
  text("viewer_account_id", b->ViewerAccountID);
  if (j.contains("slot") && !j.at("slot").is_null()) {
    const auto& s = j.at("slot");
    FUZZ_CHECK(s.is_number_integer(), in, s.dump());
    FUZZ_CHECK(s.is_number_unsigned() ? s.get<std::uint64_t>() == static_cast<std::uint64_t>(b->Slot) &&
                                            b->Slot >= 0
                                      : s.get<std::int64_t>() == b->Slot,
               in, s.dump());
  } else {
    FUZZ_CHECK(b->Slot == 0, in);
  }
  auto written = base::json::Encode(*b);
  FUZZ_CHECK(written, in);
  auto again = webui::decodePeerNoteBody(*written);
  FUZZ_CHECK(again && same(*again, *b), in, *written);
}

void written(fuzz::Input& input, std::string_view in) {
  Body b;
  b.Host = input.text();
  b.DeviceID = input.text();
  b.Note = input.text();
  b.ViewerAccountID = input.text();
  std::uint64_t slot = 0;
  for (int i = 0; i < 8; ++i) slot = slot << 8 | input.byte();
  b.Slot = static_cast<std::int64_t>(slot);
  auto text = base::json::Encode(b);
  FUZZ_CHECK(text, in);
  auto back = webui::decodePeerNoteBody(*text);
  FUZZ_CHECK(back, in, *text, back.error().Text());
  FUZZ_CHECK(back->Slot == b.Slot, in, *text);
  for (auto [got, sent] : {std::pair{&back->Host, &b.Host}, std::pair{&back->DeviceID, &b.DeviceID},
                           std::pair{&back->Note, &b.Note}, std::pair{&back->ViewerAccountID, &b.ViewerAccountID}}) {
    FUZZ_CHECK(base::ValidUTF8(*got), in, *text);
    if (base::ValidUTF8(*sent)) FUZZ_CHECK(*got == *sent, in, *text, *got);
  }
}

// The rule read plainly, over code points: line breaks and tabs become
// spaces, other controls (C0, DEL, C1) go, invalid bytes are U+FFFD, and
// Unicode white space is trimmed at both ends.
std::string plainClean(std::string_view s) {
  std::u32string runes;
  while (!s.empty()) {
    const char32_t c = fuzz::takeRune(s);
    if (c == '\n' || c == '\r' || c == '\t') runes.push_back(' ');
    else if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) runes.push_back(c);
  }
  std::size_t a = 0, b = runes.size();
  while (a < b && base::IsSpace(runes[a])) ++a;
  while (b > a && base::IsSpace(runes[b - 1])) --b;
  std::string out;
  for (std::size_t i = a; i < b; ++i) base::AppendUTF8(out, runes[i]);
  return out;
}

void clean(std::string_view in) {
  const std::string got = webui::cleanSlotNote(in);
  FUZZ_CHECK(base::ValidUTF8(got), in, got);
  FUZZ_CHECK(webui::cleanSlotNote(got) == got, in, got);
  const std::string want = plainClean(in);
  FUZZ_CHECK(got == want, in, got, want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::text(data, size);
  fuzz::Input input(in);
  switch (input.byte() % 3) {
    case 0: strictBody(input.rest()); break;
    case 1: written(input, in); break;
    case 2: clean(input.rest()); break;
  }
  return 0;
}
