/*
 * Fills a registry with page and fragment renderers through registerAll, pairing each name with
 * the function that writes it; a lookup by name depends on the exact spelling used here.
 */
#include "internal/webui/templates/templates.h"

#include "internal/webui/templates/gateway.h"

namespace webui::templates {

void registerAll(html::Registry& r) {
  r.Add("login", &login);
  r.Add("gateway_home", &gatewayHome);
  r.Add("gateway", &gateway);
  r.Add("gateway_body", &gatewayBody);
  r.Add("gateway_account_group", &gatewayAccountGroupCard);
  r.Add("gateway_service_row", &gatewayServiceRowLine);
  r.Add("header", &header);
  r.Add("sidebar", &sidebar);
  r.Add("footer", &footer);
  r.Add("help", &help);
  r.Add("board", &board);
  r.Add("board_messages", &board_messages);
}

}  // namespace webui::templates
