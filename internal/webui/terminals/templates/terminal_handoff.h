// "terminal_handoff": the stand-alone page that hands a browser over to a
// terminal host's own HTTPS entry (or on through the console's proxy),
// or says that the terminal cannot be opened.
#pragma once

#include <string>

#include "internal/webui/html/html.h"

namespace webui::templates {

struct handoffData {
  std::string Mode;  // "handoff" or "fail"
  std::string Target;    // where the page's script sends the browser once
  std::string RetryURL;
  std::string ProxyURL;  // trusted as a URL
  std::string HostLabel;
};
void terminalHandoff(html::Builder& b, const handoffData& d);

}  // namespace webui::templates
