// The choices of an account picker: one <option> per account, its id as
// the value and its e-mail shown, the applied one preselected. The pages'
// pickers put their own first option ("全部账号") before these.
#pragma once

#include <string_view>
#include <vector>

#include "internal/webui/html/html.h"

namespace webui::templates {

template <typename Opt>
void account_options(html::Builder& b, const std::vector<Opt>& opts, std::string_view applied) {
  for (const auto& o : opts) {
    b("<option");
    b.attr("value", o.ID);
    if (o.ID == applied) b(" selected");
    b(">");
    b.text(o.Email);
    b("</option>");
  }
}

}  // namespace webui::templates
