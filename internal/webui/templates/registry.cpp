#include "internal/webui/templates/templates.h"

namespace webui::templates {

void registerAll(html::Registry& r) {
  r.Add("login", &login);
  r.Add("gateway_home", &gatewayHome);
}

}  // namespace webui::templates
