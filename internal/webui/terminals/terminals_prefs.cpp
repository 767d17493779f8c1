// The terminals page's preference writes: the coordinator-wide web-terminal
// limits (four settings and the terminal daemon's environment file), a
// device's start preset, and an account's terminal theme and font, each
// from the admin page and from the member's own account routes.
#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/services.h"
#include "internal/store/store.h"
#include "internal/webterm/env.h"
#include "internal/webui/frame/authz.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/terminals/terminal_theme.h"
#include "internal/webui/terminals/terminals.h"
#include "internal/webui/terminals/terminals_forms.h"
#include "internal/webui/webhttp/webhttp.h"
#include "internal/webui/terminals/terminal_access.h"

namespace webui {

namespace {

constexpr std::string_view kSaveFailed = "保存失败";
constexpr std::string_view kInternalError = "internal error";

// An empty preset is passed on with the enabled flag false, so clearing the text box turns the
// preset off instead of deleting the record. "ls" goes out as ("ls", true) and "" as ("", false).
base::Result<void> writePreset(server& s, httpd::Request& r, std::string_view deviceID, std::string_view account,
                               const std::string& preset) {
  return s.svc().Terminal.SetDevicePreset(r.ctx(), subjectFrom(r), deviceID, account, preset, !preset.empty());
}

// Emits the four colours in a fixed key order, which makes the stored text the same for the same
// colours. The JSON is what SetTheme receives as the account's theme.
std::string colorsJSON(const terminalColors& c) {
  base::json::Writer j;
  j.Object([&] {
    j.Key("background").String(c.Background);
    j.Key("foreground").String(c.Foreground);
    j.Key("cursor").String(c.Cursor);
    j.Key("selectionBackground").String(c.SelectionBackground);
  });
  return j.Take();
}

// A theme or font write's refusal: the standby text, else "internal error".
themeFormResult themeWriteFailure(const base::Error& err) {
  // Both results carry ok=false, so the two theme handlers pass the message and status straight to
  // failWith. Only the standby refusal gets a 503 with its own text, and the cause of any other
  // failure is not told to the client.
  if (coordsvc::Is(err, coordsvc::ErrStandbyReadOnly)) return {std::string(kReadOnlyText), 503, false};
  return {std::string(kInternalError), 500, false};
}

}  // namespace

// ---- the web-terminal limits

void postTerminalsSettings(server& s, httpd::Request& r, httpd::Response& w) {
  // The permission is checked before the form is parsed, so a caller without it gets 403 whatever
  // the body holds.
  if (!can(r, "terminal.config@all")) return failForbidden(w, "forbidden");
  const webhttp::Form* form = parsedForm(r, w);
  if (!form) return;
  // All four fields are validated together before the first write, so one bad number leaves every
  // stored setting and the environment file as they were.
  auto cfg = webterm::ValidateWebterm(form->Value("webterm_max"), form->Value("webterm_idle_hours"),
                                      form->Value("webterm_history"), form->Value("webterm_global_max"));
  if (!cfg) return failBadRequest(w, cfg.error().Text());

  // One timestamp is taken for the four writes, so the settings saved by one form carry the same
  // time.
  const base::Time at = base::Time::Now();
  const rbac::Subject who = subjectFrom(r);
  for (const auto& [key, value] : std::initializer_list<std::pair<std::string_view, int>>{
           {"webterm_max_sessions", cfg->Max},
           {"webterm_global_max", cfg->GlobalMax},
           {"webterm_idle_hours", cfg->IdleHours},
           {"webterm_history", cfg->History}}) {
    // A refused write ends the request here, before the environment file is touched. The file is
    // therefore written only once all four settings are stored.
    if (auto wr = s.svc().Settings.SetSetting(r.ctx(), who, key, std::to_string(value), at); !wr) {
      base::Logf("webui: terminal settings write {}: {}", key, wr.error().Text());
      return failInternal(w, kSaveFailed);
    }
  }
  // The result is kept rather than returned at once. By now the settings are stored, so a file
  // error is reported inside the page block and not as a failed save.
  auto env = webterm::WriteWebtermEnv(s.webtermEnvPath, *cfg);

  // The block is built after the writes and not from the submitted form, so it has to stay below
  // the loop to show what was saved.
  auto v = terminalsGlobalData(s, r, accountIDFrom(r));
  if (!v) {
    base::Logf("webui: terminals global block: {}", v.error().Text());
    return failInternal(w, "load failed");
  }
  // The answer is still 200 in this case. The text says that the environment file was not written
  // while the settings are in the store.
  if (!env) v->Webterm.EnvError = "env 未写入: " + env.error().Text() + ";设置已存 KV";
  render(r, w, 200, s.tmplV2, "terminals_global", *v);
}

// ---- presets

void postTerminalPreset(server& s, httpd::Request& r, httpd::Response& w) {
  const webhttp::Form* form = parsedForm(r, w);
  if (!form) return;
  const std::string deviceID = form->Value("device_id");
  if (deviceID.empty()) return failBadRequest(w, "device_id required");
  // The returned account is the one whose preset is written, which need not be the signed-in one:
  // an administrator saving a member's row changes the member's preset. An empty result means that
  // the refusal has already been sent.
  const auto account = authorizeTerminalRow(s, w, r, terminalAct::config, deviceID);
  if (!account) return;
  const std::string preset = form->Value("preset");
  // The check comes before the device lookup and the write. A preset of 256 printable ASCII
  // characters passes, while 257 characters, a tab or a non-ASCII character gets a 400 with the
  // validator's text.
  if (auto ok = termproto::ValidatePreset(preset); !ok) return failBadRequest(w, ok.error().Text());
  // The whole device record is needed to redraw the row after the write, which the member route
  // below does not do.
  auto dev = s.deps.Store->GetDevice(r.ctx(), deviceID);
  if (!dev) {
    if (base::Is(dev.error(), store::ErrNotFound)) return failBadRequest(w, kDeviceNotFound);
    base::Logf("webui: terminal preset GetDevice: {}", dev.error().Text());
    return failInternal(w, "store error");
  }
  if (auto wr = writePreset(s, r, dev->ID, *account, preset); !wr) {
    base::Logf("webui: terminal preset write device={}: {}", dev->ID, wr.error().Text());
    return terminalWriteError(w, wr.error(), kSaveFailed);
  }
  // The host set is fetched once and handed to both the binding and the row builder, so the chosen
  // host and entry and the options listed around them come from the same set.
  const webterm::HostSet set = termgwSet(s, r);
  const auto [host, entry] = resolveDeviceBinding(s, r, set, dev->ID, *account);
  // The row is drawn with the preset just written, without reading it back from the store.
  const auto row = buildSingleTerminalRowOver(s, r, set, host, entry, *account, *dev, preset, sessionCSRF(r));
  render(r, w, 200, s.tmplV2, "terminals_device_row", row);
}

// The device comes from the path here, so authorization can run before the body is parsed. The
// reply is a bare 204 with no row, which is why no device record is loaded.
void postMemberTerminalPreset(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string deviceID = r.PathValue("deviceId");
  const auto account = authorizeTerminalRow(s, w, r, terminalAct::config, deviceID);
  if (!account) return;
  const webhttp::Form* form = parsedForm(r, w);
  if (!form) return;
  const std::string preset = form->Value("preset");
  if (auto ok = termproto::ValidatePreset(preset); !ok) return failBadRequest(w, ok.error().Text());
  if (auto wr = writePreset(s, r, deviceID, *account, preset); !wr) {
    // The id is quoted in the log because it is raw path text, unlike the admin handler's, which
    // comes from the stored device.
    base::Logf("webui: terminal preset write device={}: {}", base::Quote(deviceID), wr.error().Text());
    return terminalWriteError(w, wr.error(), kSaveFailed);
  }
  w.WriteHeader(204);
}

// ---- themes and fonts

themeFormResult applyTerminalThemeForm(server& s, httpd::Request& r, std::string_view accountID) {
  // Shared by the admin and member handlers. It writes no response itself but returns a message, a
  // status and an ok flag, and each handler turns those into its own kind of answer. The caller
  // must have decided that accountID may be changed, as no permission is checked here.
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return {"bad form", 400, false};
  const webhttp::Form& f = (*form)->Values;
  const rbac::Subject who = subjectFrom(r);
  // Reset returns before any colour is validated, so "op=reset" needs no colour fields. Any other
  // op, or none, is treated as a save.
  if (f.Value("op") == "reset") {
    if (auto d = s.svc().Terminal.DeleteTheme(r.ctx(), who, accountID); !d) return themeWriteFailure(d.error());
    if (auto d = s.svc().Terminal.DeleteFont(r.ctx(), who, accountID); !d) return themeWriteFailure(d.error());
    return {"已恢复默认配色与字体", 200, true};
  }
  auto colors = validateTerminalColors(f.Value("color_background"), f.Value("color_foreground"),
                                       f.Value("color_cursor"), f.Value("color_selectionBackground"));
  if (!colors) return {colors.error().Text(), 400, false};
  // PostValue reads the body only, so a font_size in the query string has no effect.
  const std::string sizeText = f.PostValue("font_size");
  const std::string familyText = f.PostValue("font_family");
  // One font field is enough to demand both. A size of 14 with no family sets withFont and is then
  // refused because "" is not a supported font.
  const bool withFont = !sizeText.empty() || !familyText.empty();
  int size = 0;
  std::string family;
  // The font is validated before the theme is stored, so a size of 40 is refused without saving
  // the valid colours sent with it.
  if (withFont) {
    auto sz = validateFontSize(sizeText);
    if (!sz) return {sz.error().Text(), 400, false};
    auto fam = validateFontFamily(familyText);
    if (!fam) return {fam.error().Text(), 400, false};
    size = *sz;
    family = std::move(*fam);
  }
  if (auto t = s.svc().Terminal.SetTheme(r.ctx(), who, accountID, colorsJSON(*colors)); !t)
    return themeWriteFailure(t.error());
  // A form without font fields saves the colours alone and leaves a font stored earlier in place.
  if (!withFont) return {"终端配色已保存", 200, true};
  if (auto ft = s.svc().Terminal.SetFont(r.ctx(), who, accountID, size, family); !ft)
    return themeWriteFailure(ft.error());
  return {"终端配色与字体已保存", 200, true};
}

void postAdminTerminalsTheme(server& s, httpd::Request& r, httpd::Response& w) {
  const webhttp::Form* form = parsedForm(r, w);
  if (!form) return;
  const std::string accountID = form->Value("account_id");
  if (accountID.empty()) return failBadRequest(w, "account_id required");
  // The right to manage the target is checked before the lookup, so a caller without it gets the
  // same 403 whether or not the account exists.
  if (!s.canManageTerminalTarget(r, accountID)) return failForbidden(w, "forbidden");
  auto acct = s.deps.Store->GetAccountByID(r.ctx(), accountID);
  if (!acct) {
    if (base::Is(acct.error(), store::ErrNotFound)) return failBadRequest(w, "account not found");
    base::Logf("webui: terminal theme GetAccountByID: {}", acct.error().Text());
    return failInternal(w, kInternalError);
  }
  // The lookup can also succeed with an empty value, which must be caught before the account is
  // used and is answered like ErrNotFound.
  if (!*acct) return failBadRequest(w, "account not found");
  themeFormResult res = applyTerminalThemeForm(s, r, accountID);
  if (!res.ok) return failWith(w, res.message, res.status);
  terminalsRenderCache cache;
  // The success message travels into the rebuilt account group, which replaces the whole block on
  // the page.
  auto g = buildTerminalAccountGroup(s, r, accountID, accountIDFrom(r), sessionCSRF(r), res.message, "", cache);
  if (!g) {
    base::Logf("webui: terminal theme account group: {}", g.error().Text());
    return failInternal(w, kInternalError);
  }
  // The group is opened so that the message and the edited theme are visible after the swap.
  g->Expanded = true;
  render(r, w, 200, s.tmplV2, "terminals_account_group", *g);
}

// The target is always the signed-in account. An account_id in the form is not read, so no further
// check of the target is needed.
void postMemberTerminalTheme(server& s, httpd::Request& r, httpd::Response& w) {
  const webhttp::Form* form = parsedForm(r, w);
  if (!form) return;
  themeFormResult res = applyTerminalThemeForm(s, r, accountIDFrom(r));
  if (!res.ok) return failWith(w, res.message, res.status);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write("<p class=\"ok\">" + html::Escape(res.message) + "</p>");
}

}  // namespace webui
