// The launch page: a whole document outside the console shell, with no
// inline script; the static script reads everything from the main
// element's data attributes.
#include "internal/webui/terminals/templates/devterm_launch.h"

#include <string>

namespace webui::templates {

// Writes the launch page as one complete HTML document in a single pass over the builder. The main
// tag is left open while its data attributes are added, so each b.attr call before the h1 piece
// has to stay there. The visible text and the button follow, and the script tag closes the body,
// by which point the main element it reads has been parsed.
void devterm_launch(html::Builder& b, const devtermLaunchView& d) {
  b("<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>");
  b.text(d.Title);
  b("</title><link rel=\"stylesheet\" href=\"/ui/static/v2/app.css\">"
    "<link rel=\"stylesheet\" href=\"/ui/static/v2/pages/devterm.css\"></head><body>"
    "<main id=\"dt-launch\" class=\"dt-launch\"");
  b.attr("data-auto", d.Auto ? "1" : "0");
  b.attr("data-csrf", d.CSRF);
  b.attr("data-device", d.DeviceID);
  b.attr("data-slot", d.Slot);
  b.attr("data-ping", d.PingPath);
  b.attr("data-landing", d.LandingPath);
  b.attr("data-relay-id", d.RelayID);
  b.attr("data-entry", d.Entry);
  // The script gets a relay name only when RelayKnown is set, while the visible line below prints
  // RelayName in either case.
  if (d.RelayKnown) b.attr("data-relay-name", d.RelayName);
  b.attr("data-standby", d.StandbyText);
  if (!d.PickUser.empty()) b.attr("data-user", d.PickUser);
  if (!d.Role.empty()) b.attr("data-role", d.Role);
  b("><h1>");
  b.text(d.DeviceLabel + " · 终端 #" + std::to_string(d.Slot));
  b("</h1><p class=\"dt-launch-route\">");
  if (d.SessionUser) {
    b.text("沿用会话用户 " + d.UserName);
  } else {
    // UserNote takes the place of the space: user "ann" gives "将以 ann 打开", and with the note
    // "(主人设定)" it gives "将以 ann(主人设定)打开".
    b.text("将以 " + d.UserName + (d.UserNote.empty() ? " " : d.UserNote) + "打开");
  }
  b.text(" · 经 " + d.RelayName + d.RelayNote);
  b("</p>");
  for (const std::string& w : d.Warn) {
    b("<p class=\"note warn\">");
    b.text(w);
    b("</p>");
  }
  if (!d.Reason.empty()) {
    b("<p class=\"alert\" role=\"alert\">");
    b.text(d.Reason);
    b("</p>");
  }
  b("<p><button type=\"button\" id=\"dt-open\" class=\"btn primary\"");
  if (!d.CanOpen) b(" disabled");
  b(">打开</button></p><p id=\"dt-msg\" class=\"dt-launch-msg\" role=\"status\">");
  // Auto is tested first, so it decides the text even when CanOpen is false. With neither set the
  // paragraph stays empty but present.
  if (d.Auto) {
    b("正在连接…");
  } else if (d.CanOpen) {
    b("确认无误后点「打开」");
  }
  b("</p><p class=\"muted\">用户与中转都在设备终端列表这一槽那一行里选。"
    "<a href=\"/ui/admin/devterm\">回设备终端列表</a></p></main>"
    "<script src=\"/ui/static/v2/devterm-launch.js\"></script></body></html>\n");
}

}  // namespace webui::templates
