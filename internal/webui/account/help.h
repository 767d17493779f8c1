// The help page and the message board: the share-capability view both the
// help and the shares page render, and the board's text rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/httpd/httpd.h"
#include "internal/sharecaps/sharecaps.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui {

// The longest board message, in code points.
inline constexpr int kBoardMaxRunes = 10000;

// The form's domain of granted (the plain catalog entries plus every
// granted name, without parameterized ones) in catalog order, each with
// its catalog label and note when known.
std::vector<templates::shareCapView> shareCapViews(const sharecaps::Set& granted);

// CR LF and lone CR become LF; LF and TAB stay; other characters below
// U+0020 and U+007F are dropped.
std::string stripControlMultiline(std::string_view s);

// The board's error fragment: 200, a paragraph of class "err" with the
// message escaped.
void helpMsgErr(httpd::Response& w, std::string_view message);

}  // namespace webui
