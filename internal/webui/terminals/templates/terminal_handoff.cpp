// "terminal_handoff": own inline style following the light or dark
// preference; the jump is the static script's, which reads Target from
// the page's JSON block.
#include "internal/webui/terminals/templates/terminal_handoff.h"

namespace webui::templates {

// Writes a complete document that either hands the browser on or says the terminal cannot be
// opened. Mode picks the branch: "handoff" gives the retry links, the JSON target and the script
// that jumps, while any other value, the empty string included, gives the static failure text with
// no target and no script. Both branches share the head, the inline style and the closing tags.
void terminalHandoff(html::Builder& b, const handoffData& d) {
  b("<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<meta name=\"color-scheme\" content=\"light dark\">"
    "<title>终端</title><style>"
    ":root{--bg:#f5f6f8;--fg:#1c1e21;--muted:#65676b;--accent:#1a5fd0}"
    "@media (prefers-color-scheme: dark){:root{--bg:#17191c;--fg:#e8eaed;--muted:#9aa0a6;--accent:#8ab4f8}}"
    "body{margin:0;background:var(--bg);color:var(--fg);"
    "font:16px/1.6 system-ui,-apple-system,\"Segoe UI\",\"PingFang SC\",\"Microsoft YaHei\",sans-serif}"
    "main{max-width:36rem;margin:0 auto;padding:3rem 1rem}"
    "h1{margin:0 0 1rem;font-size:1.4rem}"
    "p{color:var(--muted)}"
    "a{color:var(--accent)}"
    "li{margin:.35rem 0}"
    "</style></head><body><main>");
  if (d.Mode == "handoff") {
    b("<h1>正在连接 ");
    b.text(d.HostLabel);
    b("…</h1><p>如果这一页停住不动,连接可能被网络挡住了。可以:</p><ul>");
    // The proxy route is optional: an empty ProxyURL drops the whole list item, so no link with an
    // empty href appears.
    if (!d.ProxyURL.empty()) {
      b("<li><a");
      b.url("href", html::Url::trusted(d.ProxyURL));
      b(">经反代重开</a> —— 绕开边缘前门,慢一些但更稳</li>");
    }
    b("<li><a");
    b.url("href", html::Url::trusted(d.RetryURL));
    b(">重试连接</a></li><li><a href=\"/ui/admin/terminals\">回终端列表</a></li></ul>");
    // The JSON block has to come before the script tag, which has no defer or async and therefore
    // runs as soon as it is parsed.
    b.script_json("handoff-target", d.Target);
    b("<script src=\"/ui/static/v2/handoff.js\"></script>");
  } else {
    b("<h1>打不开这个终端</h1><p>可能是权限变了、设备重新分配了地址,或这台宿主还没上边缘。</p>"
      "<p><a href=\"/ui/admin/terminals\">回终端列表</a></p>");
  }
  b("</main></body></html>\n");
}

}  // namespace webui::templates
