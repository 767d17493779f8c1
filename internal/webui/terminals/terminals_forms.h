// What the terminals page's handlers share when they answer a write: the
// signed-in session's CSRF token for the fragments they render, and the
// posted form.
#pragma once

#include "internal/httpd/httpd.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/server.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/webhttp/webhttp.h"

namespace webui {

// The session's token, or an empty one when the request has no session.
inline html::Secret sessionCSRF(const httpd::Request& r) {
  const sessionInfo* si = sessionOf(r);
  return si ? si->CSRF : html::Secret();
}

// The form, or nullptr after answering 400 "bad form".
inline const webhttp::Form* parsedForm(httpd::Request& r, httpd::Response& w) {
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) {
    failBadRequest(w, "bad form");
    return nullptr;
  }
  return &(*form)->Values;
}

}  // namespace webui
