// The operations page's fragments: the page, the table every table fetch
// replaces, one row (also the answer of a device's state read) and the
// painted mark of a judged cell.
#pragma once

#include <string_view>

#include "internal/webui/html/html.h"
#include "internal/webui/operations/operations.h"

namespace webui::templates {

void operations(html::Builder& b, const operationsData& d);
void operations_table(html::Builder& b, const operationsData& d);
void ops_row(html::Builder& b, const opsDeviceView& v);
// "○" and "✕" as marks, "" as "—", any other value as the word itself.
void ops_mark(html::Builder& b, const std::string& value);

}  // namespace webui::templates
