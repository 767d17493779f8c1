// "account": the account page, one whole page with its own account block,
// the users table with a drawer template per row, the member capability
// pool's editor and the auth keys. Its inner sections are rendered only
// as part of it.
#pragma once

#include "internal/webui/account/account.h"
#include "internal/webui/html/html.h"

namespace webui::templates {

void account(html::Builder& b, const accountMgmtData& d);

}  // namespace webui::templates
