// Rendering by template name over the console's fragment registry, and the
// embedded static files.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/httpd/httpd.h"
#include "internal/webui/html/html.h"
#include "internal/webui/html/registry.h"
#include "internal/webui/frame/respond.h"

namespace webui {

// "webui: v2 template set unavailable".
extern const base::Error ErrTemplatesUnavailable;

// Content-Type "text/html; charset=utf-8", Cache-Control "no-store", the
// status, then the markup; compressed for a client that takes gzip unless
// the markup shows a secret (html::Secret), which would make its length an
// oracle for the secret.
void writeRendered(const httpd::Request& r, httpd::Response& w, int status, html::Raw markup);

// "webui: v2 template %q failed: %v" when set has a fragment of that name.
void logRenderFailure(const html::Registry& set, std::string_view name, const base::Error& err);

// Renders the named fragment of set (null when the set is unavailable)
// into a fresh buffer. On failure it logs "webui: v2 template %q failed:
// %v" when a fragment of that name exists (an unknown name fails silently)
// and writes nothing.
template <typename T>
base::Result<html::Raw> renderTo(const html::Registry* set, std::string_view name, const T& data) {
  if (!set) return base::Fail(ErrTemplatesUnavailable);
  auto out = set->Render(name, data);
  if (!out) logRenderFailure(*set, name, out.error());
  return out;
}

// renderTo at the end of b, for an answer composed of several fragments:
// they are built in the answer's one buffer. After a failure b is fit only
// to be dropped.
template <typename T>
base::Result<> renderInto(const html::Registry* set, html::Builder& b, std::string_view name, const T& data) {
  if (!set) return base::Fail(ErrTemplatesUnavailable);
  auto out = set->RenderInto(b, name, data);
  if (!out) logRenderFailure(*set, name, out.error());
  return out;
}

// renderTo, then writeRendered with the status; any failure answers 500
// "template error" and never half a page.
template <typename T>
void render(const httpd::Request& r, httpd::Response& w, int status, const html::Registry* set, std::string_view name,
            const T& data) {
  auto out = renderTo(set, name, data);
  if (!out) return failInternal(w, "template error");
  writeRendered(r, w, status, std::move(*out));
}

// "GET /ui/static/": the embedded file named by the rest of the path, with
// its content type, a strong ETag (a content hash; the gzip form has its
// own) and "Cache-Control: no-cache", so a page revalidates htmx and the
// fonts (304 on If-None-Match) instead of fetching them again. Any other
// name answers 404.
void serveStatic(httpd::Request& r, httpd::Response& w);

}  // namespace webui
