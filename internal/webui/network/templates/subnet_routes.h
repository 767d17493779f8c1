// The subnet routes page's fragments: the page, its three sections (each
// re-fetched by a wrapper that is never replaced) and the two dialogs'
// error fragments.
#pragma once

#include "internal/webui/html/html.h"
#include "internal/webui/network/subnet_routes.h"

namespace webui::templates {

void routes(html::Builder& b, const routesData& d);
void routes_advertise(html::Builder& b, const routesData& d);
void routes_accept(html::Builder& b, const routesData& d);
void routes_conflicts(html::Builder& b, const routesData& d);
void routes_advertise_err(html::Builder& b, const routesData& d);
void routes_splitdns_err(html::Builder& b, const routesData& d);

}  // namespace webui::templates
