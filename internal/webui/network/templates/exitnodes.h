// The exit-node page's fragments: the page, the supply section (its own
// poll while readbacks are pending, and the answer of a candidate toggle),
// the read-only shared exits, the consume and exempt sections (each
// re-fetched by a wrapper that is never replaced) and the default table
// (replaced only by its own forms).
#pragma once

#include "internal/webui/network/exitnodes.h"
#include "internal/webui/html/html.h"

namespace webui::templates {

void exit_nodes(html::Builder& b, const exitNodesData& d);
void exit_supply(html::Builder& b, const exitNodesData& d);
void exit_shared(html::Builder& b, const exitNodesData& d);
void exit_consume(html::Builder& b, const exitNodesData& d);
void exit_default(html::Builder& b, const exitNodesData& d);
void exit_exempt(html::Builder& b, const exitNodesData& d);

}  // namespace webui::templates
