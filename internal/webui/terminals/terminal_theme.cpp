// Terminal theme and font rules and their readers.
#include "internal/webui/terminals/terminal_theme.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/core/webreader.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/format.h"

namespace webui {

namespace {

// The stored colour keys with their refusal labels, in the form's order.
struct colorKey {
  std::string_view key, label;
  std::string terminalColors::*field;
};
// The order is load-bearing: validateTerminalColors pairs these entries by index with its four
// arguments, so moving a row here without moving the argument there would check a colour under
// another colour's label and store it in the wrong field.
constexpr std::array<colorKey, 4> kColorKeys{{
    {"background", "背景", &terminalColors::Background},
    {"foreground", "前景", &terminalColors::Foreground},
    {"cursor", "光标", &terminalColors::Cursor},
    {"selectionBackground", "选区", &terminalColors::SelectionBackground},
}};

// The comparison is on the exact bytes of the listed stack, so a difference in case or spacing
// makes a family unknown.
bool knownFamily(std::string_view f) {
  return std::any_of(kTerminalFontFamilies.begin(), kTerminalFontFamilies.end(),
                     [&](const auto& k) { return k.first == f; });
}
// Takes 64 bits so that callers can test a parsed or stored number before narrowing it to int; a
// huge value is refused here instead of wrapping into the range.
bool sizeInRange(std::int64_t n) { return n >= kTerminalFontSizeMin && n <= kTerminalFontSizeMax; }

// The text members of a stored theme object; nothing when it is not one.
std::optional<std::map<std::string, std::string, std::less<>>> storedColors(std::string_view stored) {
  // The transparent comparator lets the readers look up a string_view key without building a
  // string.
  std::map<std::string, std::string, std::less<>> out;
  auto ok = base::json::DecodeValue(stored, [&](const base::json::Val& v) -> base::Result<void> {
    if (!v.IsObject()) return base::Fail(base::Error("theme: not an object"));
    return v.Each([&](std::string_view key, const base::json::Val& e) -> base::Result<void> {
      std::string s;
      // A member that cannot be read as text fails the whole decode, even under a key that is no
      // colour, and the caller then gets nothing instead of a partial map.
      TRY(base::json::Read(e, &s));
      out[std::string(key)] = std::move(s);
      return {};
    });
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

base::Result<terminalColors> validateTerminalColors(std::string_view background, std::string_view foreground,
                                                    std::string_view cursor, std::string_view selection) {
  const std::array<std::string_view, 4> given{background, foreground, cursor, selection};
  terminalColors out;
  for (std::size_t i = 0; i < kColorKeys.size(); ++i) {
    if (!terminalColorOK(given[i]))
      return base::Fail(base::Error(fmt::format("{} 颜色必须是 #RRGGBB 十六进制", kColorKeys[i].label)));
    out.*kColorKeys[i].field = std::string(given[i]);
  }
  return out;
}

base::Result<int> validateFontSize(std::string_view text) {
  const base::Error notInt("字号必须是整数");
  auto size = formInt(text, 0);
  if (!size) return base::Fail(notInt);
  const std::int64_t n = *size;
  // Text such as "33" gets past the parse and fails here, so the user sees the range message and
  // not the one about integers.
  if (!sizeInRange(n))
    return base::Fail(base::Error(fmt::format("字号必须在 {}–{} 之间", kTerminalFontSizeMin, kTerminalFontSizeMax)));
  return static_cast<int>(n);
}

base::Result<std::string> validateFontFamily(std::string_view text) {
  if (!knownFamily(text)) return base::Fail(base::Error(fmt::format("不支持的字体: {}", base::Quote(text))));
  return std::string(text);
}

terminalColors terminalColorsFromStored(std::string_view stored) {
  auto m = storedColors(stored);
  if (!m) return {};
  terminalColors out;
  for (const auto& k : kColorKeys) {
    auto it = m->find(k.key);
    // One missing or bad colour discards those already copied into out: three valid colours and a
    // malformed cursor give the full default theme, never a mix of stored and default colours.
    if (it == m->end() || !terminalColorOK(it->second)) return {};
    out.*k.field = it->second;
  }
  return out;
}

std::optional<std::string> injectedThemeFromStored(std::string_view stored) {
  auto m = storedColors(stored);
  if (!m) return std::nullopt;
  // Holds views into m and kColorKeys, so m has to stay alive until the JSON is written. The
  // output order is background, cursor, foreground, selectionBackground, which is not the table's
  // order.
  std::map<std::string_view, std::string_view> valid;  // sorted by key
  for (const auto& k : kColorKeys) {
    auto it = m->find(k.key);
    // Colours are judged one by one here, unlike in terminalColorsFromStored: a bad cursor is left
    // out and the other three still go through.
    if (it != m->end() && terminalColorOK(it->second)) valid[k.key] = it->second;
  }
  if (valid.empty()) return std::nullopt;
  base::json::Writer j;
  j.Object([&] {
    for (const auto& [k, v] : valid) j.Key(k).String(v);
  });
  return j.Take();
}

terminalColors terminalColorsForForm(server& s, httpd::Request& r, std::string_view accountID) {
  auto full = coordsvc::StoreFrom(*s.deps.Store);
  if (!full) return {};
  auto t = full->GetAccountTerminalTheme(r.ctx(), accountID);
  if (!t) {
    base::Logf("webui: terminal theme fill read failed (using defaults): {}", t.error().Text());
    return {};
  }
  if (!t->Found) return {};
  return terminalColorsFromStored(t->Colors);
}

terminalFont fontForForm(server& s, httpd::Request& r, std::string_view accountID) {
  auto full = coordsvc::StoreFrom(*s.deps.Store);
  if (!full) return {};
  auto f = full->GetAccountTerminalFont(r.ctx(), accountID);
  if (!f) {
    base::Logf("webui: terminal font fill read failed (using defaults): {}", f.error().Text());
    return {};
  }
  terminalFont out;
  if (!f->Found) return out;
  // Size and family fall back separately: a stored size of 40 with a known family gives the
  // default 13 together with that family.
  if (sizeInRange(f->Size)) out.Size = static_cast<int>(f->Size);
  if (knownFamily(f->Family)) out.Family = f->Family;
  return out;
}

std::optional<std::string> resolveInjectedTheme(server& s, httpd::Request& r, std::string_view accountID) {
  auto full = coordsvc::StoreFrom(*s.deps.Store);
  if (!full) return std::nullopt;
  auto t = full->GetAccountTerminalTheme(r.ctx(), accountID);
  if (!t) {
    base::Logf("webui: terminal theme inject read failed (no injection): {}", t.error().Text());
    return std::nullopt;
  }
  if (!t->Found) return std::nullopt;
  return injectedThemeFromStored(t->Colors);
}

std::optional<terminalFont> resolveInjectedFont(server& s, httpd::Request& r, std::string_view accountID) {
  auto full = coordsvc::StoreFrom(*s.deps.Store);
  if (!full) return std::nullopt;
  auto f = full->GetAccountTerminalFont(r.ctx(), accountID);
  if (!f) {
    base::Logf("webui: terminal font inject read failed (no injection): {}", f.error().Text());
    return std::nullopt;
  }
  // Here the font is all or nothing, in contrast to fontForForm: a stored size of 40 suppresses
  // the injection even when the family is known. The range test also makes the cast below
  // lossless.
  if (!f->Found || !sizeInRange(f->Size) || !knownFamily(f->Family)) return std::nullopt;
  return terminalFont{static_cast<int>(f->Size), f->Family};
}

}  // namespace webui
