// The page frame's data: the signed-in account, the navigation's gates and
// the theme every full page is rendered with.
#include "internal/webui/frame/frame.h"

#include "internal/base/log.h"
#include "internal/protocol/version.h"
#include "internal/rbac/rbac.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/reauth.h"
#include "internal/webui/frame/tables.h"

namespace webui {

// A linear scan over the label table whose first pair doubles as the fallback, so the "auto" entry
// has to stay first in kThemeLabels.
std::string_view themeLabel(std::string_view theme) {
  for (const auto& [key, label] : kThemeLabels) {
    if (key == theme) return label;
  }
  return kThemeLabels[0].second;
}

// Only the account lookup can fail the frame. A failed theme read or device count is logged and
// leaves the field at its default, so the page still renders.
base::Result<webui::baseData> server::baseData(httpd::Request& r, std::string_view active) {
  const base::Context& ctx = r.ctx();
  const sessionInfo* si = sessionOf(r);
  auto acct = deps.Store->GetAccountByID(ctx, accountIDFrom(r));
  if (!acct) return std::unexpected(acct.error());
  // A read that succeeded can still have found no account, so this is checked apart from the error
  // above.
  if (!*acct) return std::unexpected(base::Error("account not found"));

  webui::baseData f;
  f.Email = (*acct)->Email;
  if (si) f.CSRF = si->CSRF;
  f.Active = std::string(active);
  f.IsAdmin = isOwnerEmail(deps.AdminEmail, f.Email);
  f.CoordVersion = std::string(protocol::CoordVersion);
  f.IsReadOnly = !deps.Writable;

  const rbac::CapSet caps = isOwnerCtx(r) ? rbac::AllCapSet() : rbac::NewCapSetFromMap(capsFrom(r));
  if (!caps.empty()) {
    // Caps is created just for a non-empty set; otherwise it stays absent and Can answers false.
    f.Caps.emplace();
    for (const auto& c : caps) f.Caps->emplace(c, true);
  }

  // Three outcomes: a read error is logged, a stored theme is copied, and a false second (nothing
  // stored) leaves SystemTheme empty.
  if (auto theme = deps.Store->GetAccountSystemTheme(ctx, (*acct)->ID); !theme) {
    base::Logf("webui: system theme read failed (using auto): {}", theme.error().Text());
  } else if (theme->second) {
    f.SystemTheme = theme->first;
  }

  f.NavCollapsed = si && si->NavCollapsed;
  // Without a reauth object or a session the count stays 0; the cast drops fractions of a second.
  if (reauth && si) {
    f.reauthLeft = std::chrono::duration_cast<std::chrono::seconds>(reauth->left(si->SessionKey)).count();
  }
  // Runs after the theme read, since the label is looked up from SystemTheme.
  f.SystemThemeLabel = std::string(themeLabel(f.SystemTheme));
  // Can reads f.Caps, so this gate and the device count below must come after Caps is filled.
  f.NavDevTerm = f.Can("terminal.use@self") && devtermVisible(r);

  if (f.Can("device.view@self")) {
    // device.view@all merely widens the count from the account's own devices to all of them;
    // without device.view@self nothing is counted.
    auto n = f.Can("device.view@all") ? deps.Store->CountDevices(ctx)
                                      : deps.Store->CountDevicesByAccount(ctx, (*acct)->ID);
    if (!n) {
      base::Logf("webui: device count failed (sidebar pill hidden): {}", n.error().Text());
    } else {
      f.NavDeviceCount = *n;
    }
  }
  return f;
}

}  // namespace webui
