// The account and help pages' routes and templates.
#include "internal/webui/account/family.h"

#include "internal/webui/account/templates/account.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui {

std::vector<routeSpec> helpRoutes(server& s) {
  return {
      {"GET /ui/help", signedIn(), s.bind(&server::getHelp)},
      {"GET /ui/board", signedIn(), s.bind(&server::getBoard)},
      {"GET /ui/board/messages", signedIn(), s.bind(&server::getBoardMessages)},
      {"POST /ui/board/messages", signedIn(), s.bind(&server::postHelpMessage)},
      {"POST /ui/board/messages/{id}/delete", signedIn(), s.bind(&server::postDeleteHelpMessage)},
  };
}

std::vector<routeSpec> accountRoutes(server& s) {
  return {
      {"GET /ui/account", signedIn(), s.bind(&server::getAccount)},
      {"POST /ui/account/password", signedIn(), s.bind(&server::postChangePassword)},
      {"POST /ui/account/system-theme", signedIn(), s.bind(&server::postSystemTheme)},
      {"POST /ui/v2/prefs/theme", signedIn(), s.bind(&server::postV2Theme)},
      {"GET /ui/users", signedIn(), s.bind(&server::getAccountRedirect)},
      {"POST /ui/users", cap("account.manage@global"), s.bind(&server::postCreateUser)},
      {"POST /ui/users/{id}/reset-password", cap("account.manage@global"), s.bind(&server::postResetPassword)},
      {"POST /ui/users/{id}/delete", cap("account.manage@global"), s.bind(&server::postDeleteUser)},
      {"POST /ui/users/{id}/role", signedIn(), s.bind(&server::postUserRole)},
      {"POST /ui/users/{id}/caps", cap("account.caps@global"), s.bind(&server::postUserCaps)},
      {"POST /ui/users/{id}/caps/reset", cap("account.caps@global"), s.bind(&server::postUserCapsReset)},
      {"POST /ui/account/caps-pool", owner(), s.bind(&server::postCapsPool)},
      {"GET /ui/auth-keys", signedIn(), s.bind(&server::getAccountRedirect)},
      {"POST /ui/auth-keys", cap("authkey.create@self"), s.bind(&server::postAuthKey)},
      {"POST /ui/auth-keys/{keyId}/revoke", cap("authkey.revoke@self"), s.bind(&server::postRevokeAuthKey)},
      {"POST /ui/auth-keys/{keyId}/delete", cap("authkey.revoke@self"), s.bind(&server::postDeleteAuthKey)},
      {"POST /ui/auth-keys/clear-invalid", cap("authkey.revoke@self"), s.bind(&server::postClearInvalidAuthKeys)},
  };
}

void accountTemplates(html::Registry& r) {
  r.Add("help", &templates::help);
  r.Add("board", &templates::board);
  r.Add("board_messages", &templates::board_messages);
  r.Add("account", &templates::account);
}

}  // namespace webui
