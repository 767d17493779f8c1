// The topology page's fragments: the page, its body (one matrix per
// group), the matrix with its link table, and the two ledgers that
// re-render themselves after an edit.
#pragma once

#include "internal/webui/html/html.h"
#include "internal/webui/network/topology.h"

namespace webui::templates {

void topology(html::Builder& b, const topologyData& d);
void topology_body(html::Builder& b, const topologyData& d);
// The matrix and link panes of one group; the page record's overload
// draws its own top-level matrix.
void topology_matrix(html::Builder& b, const topoGroup& g);
void topology_matrix(html::Builder& b, const topologyData& d);
void policies_section(html::Builder& b, const policySectionView& v);
void dial_override_section(html::Builder& b, const dialOverrideSectionView& v);

}  // namespace webui::templates
