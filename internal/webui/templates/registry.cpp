#include "internal/webui/templates/templates.h"

namespace webui::templates {

void registerAll(html::Registry& r) { r.Add("login", &login); }

}  // namespace webui::templates
