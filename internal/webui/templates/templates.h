// The console's named fragments, one function per template name, and
// their view records.
#pragma once

#include <string>

#include "internal/webui/html/html.h"

namespace webui::templates {

// The login page's record: not the page frame.
struct LoginPage {
  std::string Error;  // empty, or the refusal shown
  std::string Next;   // the accepted return path, or empty
};
void login(html::Builder& b, const LoginPage& p);

// Every template of the console, by name.
void registerAll(html::Registry& r);

}  // namespace webui::templates
