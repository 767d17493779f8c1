// The routes and templates of shares and the app gateway's sign-on.
#include "internal/webui/shares/family.h"

#include "internal/webui/frame/templates/templates.h"
#include "internal/webui/shares/gateway.h"
#include "internal/webui/shares/gwauth.h"
#include "internal/webui/shares/shares.h"
#include "internal/webui/shares/templates/gateway.h"
#include "internal/webui/shares/templates/shares.h"

namespace webui {

// The two routes differ in their guard: authorize needs a signed-in viewer, while callback is
// public, so whatever callback must verify has to be verified in its handler.
std::vector<routeSpec> gatewaySignOnRoutes(server& s) {
  return {
      {"GET /gw/authorize", signedIn(), pageOf(s, handleGatewayAuthorize)},
      {"GET /gw/callback", pub(), pageOf(s, handleGatewayCallback)},
  };
}

// The guards here are the coarse check. The gateway routes ask for gateway.manage on the viewer's
// own account, but an {id} may name a service of another account, so the gateway handlers decide
// again for the service they load. A new route with an {id} needs the same second check. The
// devterm page is given by name and not by function, so this section does not refer to its handler
// directly.
std::vector<routeSpec> sharesRoutes(server& s) {
  return {
      // Cross-account shares
      {"GET /ui/shares", signedIn(), pageOf(s, getShares)},
      {"POST /ui/shares", signedIn(), pageOf(s, postCreateShare)},
      {"POST /ui/shares/{id}/accept", signedIn(), pageOf(s, postAcceptShare)},
      {"POST /ui/shares/{id}/decline", signedIn(), pageOf(s, postDeclineShare)},
      {"POST /ui/shares/{id}/leave", signedIn(), pageOf(s, postLeaveShare)},
      {"POST /ui/shares/{id}/revoke", signedIn(), pageOf(s, postRevokeShare)},
      {"POST /ui/shares/{id}/dismiss", signedIn(), pageOf(s, postDismissShare)},
      {"POST /ui/shares/{id}/caps", signedIn(), pageOf(s, postShareCaps)},
      {"POST /ui/shares/{id}/devterm", signedIn(), terminalPage(s, "postShareDevTerm")},
      {"POST /ui/shares/published/{id}/remove", signedIn(), pageOf(s, postSharesPublishedRemove)},
      // Gateway services
      {"GET /ui/admin/gateway", cap("gateway.manage@self"), pageOf(s, getGateway)},
      {"POST /ui/admin/gateway/create", cap("gateway.manage@self"), pageOf(s, postGatewayCreate)},
      {"POST /ui/admin/gateway/{id}/delete", cap("gateway.manage@self"), pageOf(s, postGatewayDelete)},
      {"POST /ui/admin/gateway/{id}/toggle", cap("gateway.manage@self"), pageOf(s, postGatewayToggle)},
      {"POST /ui/admin/gateway/{id}/edit", cap("gateway.manage@self"), pageOf(s, postGatewayEdit)},
      {"POST /ui/admin/gateway/{id}/members", cap("gateway.manage@self"), pageOf(s, postGatewayMembers)},
  };
}

// These names are the strings that render is called with: "gateway" for the full page and
// "gateway_body" for the part that a write answers with. Renaming one means changing its callers
// too.
void sharesTemplates(html::Registry& r) {
  r.Add("gateway_home", &templates::gatewayHome);
  r.Add("gateway", &templates::gateway);
  r.Add("gateway_body", &templates::gatewayBody);
  r.Add("gateway_account_group", &templates::gatewayAccountGroupCard);
  r.Add("gateway_service_row", &templates::gatewayServiceRowLine);
  r.Add("shares", &templates::shares);
}

}  // namespace webui
