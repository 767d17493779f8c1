// The console's named fragments, one function per template name, and
// their view records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/store/help_messages.h"
#include "internal/webui/frame/frame.h"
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

// "partials": the shell every full page is rendered between. "header"
// opens the document and the page content (with "sidebar"), "footer"
// closes the content and adds the overlay host and the scripts.
void header(html::Builder& b, const baseData& f);
void sidebar(html::Builder& b, const baseData& f);
void footer(html::Builder& b, const baseData& f);

// One choice of an account filter.
struct accountOpt {
  std::string ID;
  std::string Email;
};
// Inside the start tag of an element that refreshes a filtered section:
// hx-vals {"account": applied} when there is more than one option, so a
// refresh keeps the filter that was submitted.
void account_include(html::Builder& b, const std::vector<accountOpt>& opts, std::string_view applied);
// The GET form choosing the account ("全部账号" first), when there is more
// than one option; applied is preselected.
void account_filter(html::Builder& b, const std::vector<accountOpt>& opts, std::string_view applied);

// The lifecycle badge of a light command: the badge text in the class
// cls ("lc-" and the lifecycle), then "·" and the reason when there is one.
void lifecycle_badge(html::Builder& b, const std::string& badge, const std::string& reason, const std::string& cls);

// Inline icons (decoration only, hidden from assistive technology).
// icon_os takes the oskind value: "mac", "ios", "win" or "linux".
void icon_os(html::Builder& b, std::string_view kind);
void icon_refresh(html::Builder& b);
void icon_servers(html::Builder& b);
void icon_x(html::Builder& b);
void icon_pen(html::Builder& b);
// Line icons standing for the console's status marks and section symbols.
void icon_check(html::Builder& b);
void icon_clock(html::Builder& b);
void icon_monitor(html::Builder& b);
void icon_globe(html::Builder& b);
void icon_palette(html::Builder& b);
// The text with a leading status mark (✅, ❌ or ⏱, which need an emoji
// font) drawn as the matching icon instead; any other text as it is.
void glyph_text(html::Builder& b, std::string_view text);
// The outcomes a command's status ends in, as the pages' hints list them:
// ✅成功 / ❌失败 / ⏱超时, each mark drawn as its icon.
void outcomeMarks(html::Builder& b);

// One share capability as the help and shares pages show it.
struct shareCapView {
  std::string Cap;
  std::string Label;
  std::string Note;
  bool Granted = false;
  bool Known = false;  // the name is in the share-capability catalog
  bool ConfirmOnGrant = false;
  std::string ConfirmText;
};

// "help": the console's written documentation.
struct helpData : baseData {
  std::vector<shareCapView> ShareCaps;
  shareCapView ShareDevTerm;
  std::string ShareDevTermDefaultTTL;
};
void help(html::Builder& b, const helpData& d);

// "board": the global message board, and its list "board_messages".
struct boardData : baseData {
  std::vector<store::HelpMessageRow> Messages;  // newest first
  std::string CurrentAccountID;
  int MaxRunes = 10000;
};
void board(html::Builder& b, const boardData& d);
void board_messages(html::Builder& b, const boardData& d);

// Every template of the console, by name.
void registerAll(html::Registry& r);

}  // namespace webui::templates
