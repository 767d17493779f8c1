// The help page and the message board: the share-capability view both the
// help and the shares page render, the board's text rules, and the pages'
// handlers, free functions of the console server.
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

class server;

// The help page, the board, its message list, and a message's post and
// delete.
void getHelp(server& s, httpd::Request& r, httpd::Response& w);
void getBoard(server& s, httpd::Request& r, httpd::Response& w);
void getBoardMessages(server& s, httpd::Request& r, httpd::Response& w);
void postHelpMessage(server& s, httpd::Request& r, httpd::Response& w);
void postDeleteHelpMessage(server& s, httpd::Request& r, httpd::Response& w);

}  // namespace webui
