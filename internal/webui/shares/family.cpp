// The routes and templates of shares and the app gateway's sign-on.
#include "internal/webui/shares/family.h"

#include "internal/webui/frame/templates/templates.h"
#include "internal/webui/shares/templates/gateway.h"
#include "internal/webui/shares/templates/shares.h"

namespace webui {

std::vector<routeSpec> gatewaySignOnRoutes(server& s) {
  return {
      {"GET /gw/authorize", signedIn(), s.bind(&server::handleGatewayAuthorize)},
      {"GET /gw/callback", pub(), s.bind(&server::handleGatewayCallback)},
  };
}

std::vector<routeSpec> sharesRoutes(server& s) {
  return {
      // Cross-account shares
      {"GET /ui/shares", signedIn(), s.bind(&server::getShares)},
      {"POST /ui/shares", signedIn(), s.bind(&server::postCreateShare)},
      {"POST /ui/shares/{id}/accept", signedIn(), s.bind(&server::postAcceptShare)},
      {"POST /ui/shares/{id}/decline", signedIn(), s.bind(&server::postDeclineShare)},
      {"POST /ui/shares/{id}/leave", signedIn(), s.bind(&server::postLeaveShare)},
      {"POST /ui/shares/{id}/revoke", signedIn(), s.bind(&server::postRevokeShare)},
      {"POST /ui/shares/{id}/dismiss", signedIn(), s.bind(&server::postDismissShare)},
      {"POST /ui/shares/{id}/caps", signedIn(), s.bind(&server::postShareCaps)},
      {"POST /ui/shares/{id}/devterm", signedIn(), terminalPage(s, "postShareDevTerm")},
      {"POST /ui/shares/published/{id}/remove", signedIn(), s.bind(&server::postSharesPublishedRemove)},
      // Gateway services
      {"GET /ui/admin/gateway", cap("gateway.manage@self"), s.bind(&server::getGateway)},
      {"POST /ui/admin/gateway/create", cap("gateway.manage@self"), s.bind(&server::postGatewayCreate)},
      {"POST /ui/admin/gateway/{id}/delete", cap("gateway.manage@self"), s.bind(&server::postGatewayDelete)},
      {"POST /ui/admin/gateway/{id}/toggle", cap("gateway.manage@self"), s.bind(&server::postGatewayToggle)},
      {"POST /ui/admin/gateway/{id}/edit", cap("gateway.manage@self"), s.bind(&server::postGatewayEdit)},
      {"POST /ui/admin/gateway/{id}/members", cap("gateway.manage@self"), s.bind(&server::postGatewayMembers)},
  };
}

void sharesTemplates(html::Registry& r) {
  r.Add("gateway_home", &templates::gatewayHome);
  r.Add("gateway", &templates::gateway);
  r.Add("gateway_body", &templates::gatewayBody);
  r.Add("gateway_account_group", &templates::gatewayAccountGroupCard);
  r.Add("gateway_service_row", &templates::gatewayServiceRowLine);
  r.Add("shares", &templates::shares);
}

}  // namespace webui
