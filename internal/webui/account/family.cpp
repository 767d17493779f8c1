// The account and help pages' routes and templates.
#include "internal/webui/account/family.h"

#include "internal/webui/account/account.h"
#include "internal/webui/account/help.h"
#include "internal/webui/account/templates/account.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui {

// Ties each URL of these pages to an access rule and a handler bound to the server, and puts the
// page templates in a registry by name. A request that matches a pattern has to meet that row's
// rule before the handler runs; the handler may then make finer checks that need loaded data.
// Handlers pick their template by the names registered at the end, so routes, handlers and names
// form one chain.
std::vector<routeSpec> helpRoutes(server& s) {
  // The {id} in the delete pattern is the name postDeleteHelpMessage passes to r.PathValue, so the
  // two change together. That row asks for a session alone because the right to delete depends on
  // the message's author, known once the handler has loaded it.
  return {
      {"GET /ui/help", signedIn(), pageOf(s, getHelp)},
      {"GET /ui/board", signedIn(), pageOf(s, getBoard)},
      {"GET /ui/board/messages", signedIn(), pageOf(s, getBoardMessages)},
      {"POST /ui/board/messages", signedIn(), pageOf(s, postHelpMessage)},
      {"POST /ui/board/messages/{id}/delete", signedIn(), pageOf(s, postDeleteHelpMessage)},
  };
}

std::vector<routeSpec> accountRoutes(server& s) {
  return {
      {"GET /ui/account", signedIn(), pageOf(s, getAccount)},
      {"POST /ui/account/password", signedIn(), pageOf(s, postChangePassword)},
      {"POST /ui/account/system-theme", signedIn(), pageOf(s, postSystemTheme)},
      {"POST /ui/v2/prefs/theme", signedIn(), pageOf(s, postV2Theme)},
      {"GET /ui/users", signedIn(), pageOf(s, getAccountRedirect)},
      {"POST /ui/users", cap("account.manage@global"), pageOf(s, postCreateUser)},
      {"POST /ui/users/{id}/reset-password", cap("account.manage@global"), pageOf(s, postResetPassword)},
      {"POST /ui/users/{id}/delete", cap("account.manage@global"), pageOf(s, postDeleteUser)},
      {"POST /ui/users/{id}/role", signedIn(), pageOf(s, postUserRole)},
      {"POST /ui/users/{id}/caps", cap("account.caps@global"), pageOf(s, postUserCaps)},
      {"POST /ui/users/{id}/caps/reset", cap("account.caps@global"), pageOf(s, postUserCapsReset)},
      {"POST /ui/account/caps-pool", owner(), pageOf(s, postCapsPool)},
      {"GET /ui/auth-keys", signedIn(), pageOf(s, getAccountRedirect)},
      {"POST /ui/auth-keys", cap("authkey.create@self"), pageOf(s, postAuthKey)},
      {"POST /ui/auth-keys/{keyId}/revoke", cap("authkey.revoke@self"), pageOf(s, postRevokeAuthKey)},
      {"POST /ui/auth-keys/{keyId}/delete", cap("authkey.revoke@self"), pageOf(s, postDeleteAuthKey)},
      {"POST /ui/auth-keys/clear-invalid", cap("authkey.revoke@self"), pageOf(s, postClearInvalidAuthKeys)},
  };
}

// The handlers in help.cpp pass these strings to render, so a renamed entry must be renamed there
// too. Both board templates are rendered from the same boardData.
void accountTemplates(html::Registry& r) {
  r.Add("help", &templates::help);
  r.Add("board", &templates::board);
  r.Add("board_messages", &templates::board_messages);
  r.Add("account", &templates::account);
}

}  // namespace webui
