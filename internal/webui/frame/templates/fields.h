// Form fields that many of the console's templates write.
#pragma once

#include "internal/webui/html/html.h"

namespace webui::templates {

// The hidden field that carries the session's CSRF token in a form.
inline void csrfField(html::Builder& b, const html::Secret& csrf) {
  b("<input type=\"hidden\" name=\"csrf_token\"");
  b.attr("value", csrf);
  b(">");
}

}  // namespace webui::templates
