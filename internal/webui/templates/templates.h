// The console's named fragments, one function per template name, and
// their view records.
#pragma once

#include <string>
#include <vector>

#include "internal/webui/html/html.h"

namespace webui::templates {

// The login page's record: not the page frame.
struct LoginPage {
  std::string Error;  // empty, or the refusal shown
  std::string Next;   // the accepted return path, or empty
};
void login(html::Builder& b, const LoginPage& p);

// The gateway home page's record: the visitor's e-mail and one card per
// service it may open.
struct gatewayHomeCard {
  std::string Subdomain;
  std::string URL;  // "https://" subdomain "." root domain
  bool IsPassthrough = false;
};
struct gatewayHomeView {
  std::string Email;
  std::vector<gatewayHomeCard> Cards;
};
void gatewayHome(html::Builder& b, const gatewayHomeView& v);

// Every template of the console, by name.
void registerAll(html::Registry& r);

}  // namespace webui::templates
