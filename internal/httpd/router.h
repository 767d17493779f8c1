// Router: method and path patterns with the rules of Go 1.22's ServeMux.
//
//   "GET /v1/devices/{id}"   one segment into the path value "id"
//   "/files/{rest...}"       the rest of the path (may be empty)
//   "/ui/static/"            the whole subtree below /ui/static/
//   "/{$}"                   only "/" itself
//
// Matching runs on the escaped path, segment by segment, each segment
// decoded on its own (so "%2F" stays inside its segment). The most specific
// pattern wins; a pattern with a method beats one without only when it is
// not less specific in its path (such pairs conflict and are refused at
// registration). "GET" also serves HEAD. No match answers 404 "404 page not
// found"; a path that only other methods match answers 405 with Allow.
// Unclean paths ("/a/../b", "//x") and a subtree root without its slash are
// redirected with 301, as Go does.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpd/httpd.h"

namespace httpd {

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers handler under pattern, with the cap of the route's request
  // bodies when it names one (BodyLimit). An invalid pattern, or one that
  // is identical to or conflicts with a registered one, fails.
  base::Result<> Handle(std::string_view pattern, Handler handler, std::optional<std::size_t> body_limit = {});
  // Like Handle, but a failure is a start-up invariant violation (fatal).
  void MustHandle(std::string_view pattern, Handler handler, std::optional<std::size_t> body_limit = {});

  // The body cap of the route that serves method and escaped path, none
  // when it names none or no route does: the server asks it before it
  // reads a body (ListenerConfig::body_limit). Safe from any thread once
  // the routes are registered.
  std::optional<std::size_t> BodyLimit(std::string_view method, std::string_view escaped_path) const;
  // BodyLimit as a function that shares the routes.
  std::function<std::optional<std::size_t>(std::string_view, std::string_view)> BodyLimits() const;

  void Serve(Request& r, Response& w) const;
  // The router as a handler (shares the routes; register before serving).
  Handler AsHandler() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Calls next with the escaped path stripped of prefix (Go's
// http.StripPrefix); a path without the prefix answers 404. The path is
// restored after the call so an outer wrapper sees the original request.
Handler StripPrefix(std::string prefix, Handler next);

// Go's path cleaning for request paths: "/" prefix, "." and ".." resolved,
// repeated slashes collapsed, a trailing slash kept.
std::string CleanPath(std::string_view p);

}  // namespace httpd
