// What a console is assembled from. The frame knows no page: each page
// family hands it its route sections, its named templates, the slots it
// fills on a new server and its terminal-page handlers by name, and the
// program that builds a console lists the families it holds, once, in
// consoleAssembly(). The console library (internal/webui/assembly.cpp)
// defines it with every family in the table's order; a family's test
// binary defines it with the frame, that family and the families it may
// include, so a change to one page relinks its own family's tests and not
// the others'.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/httpd/httpd.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/routes.h"
#include "internal/webui/html/registry.h"

namespace webui {

struct consoleParts {
  // The route table's sections, in table order.
  std::vector<std::vector<routeSpec> (*)(server&)> routes;
  // Each family's named templates.
  std::vector<void (*)(html::Registry&)> templates;
  // Each family's slots on a new server (newConsoleServer runs them in order).
  std::vector<void (*)(server&)> installs;
  // The terminal-page handlers by handler name, asked in order; the first
  // non-empty answer wins (server::terminalPages).
  std::vector<httpd::Handler (*)(server&, std::string_view)> terminalPages;
};

// The families of this program's console; defined once per program.
const consoleParts& consoleAssembly();

// The frame's own sections: sign-in, static files and ping; the
// session's end and re-authentication.
std::vector<routeSpec> frameSignInRoutes(server& s);
std::vector<routeSpec> frameSessionRoutes(server& s);
// The frame's own templates: the page frame, partials, the sign-in page.
void frameTemplates(html::Registry& r);

// The record kinds a section is written in.
inline requirement pub() { return {reqKind::reqPublic, {}}; }
inline requirement signedIn() { return {reqKind::reqSignedIn, {}}; }
inline requirement owner() { return {reqKind::reqOwner, {}}; }
inline requirement cap(std::string c) { return {reqKind::reqCapability, std::move(c)}; }
inline requirement capJSON(std::string c) { return {reqKind::reqCapabilityJSON, std::move(c)}; }

// h behind the re-authentication window's bulk guard, when one is set.
httpd::Handler bulkGuarded(server& s, httpd::Handler h);
// A terminal page's handler from the installed families; empty (the record
// is left out) while none is installed or no family has built that page.
httpd::Handler terminalPage(server& s, std::string_view name);
// A page's handler that is a free function of the server.
httpd::Handler pageOf(server& s, void (*f)(server&, httpd::Request&, httpd::Response&));

}  // namespace webui
