// "gateway_home": the stand-alone list of the services a gateway visitor
// may open (own inline style, no scripts, no console shell).
#include "internal/webui/frame/templates/templates.h"

namespace webui::templates {

// The page is written whole, without the shell's header and footer, so the rules it needs are in
// the literal below. Colours are custom properties, set once for light and again in the dark media
// query. The rules refer only to the properties, so a new colour needs a value in both blocks; one
// missing from the dark block would keep its light value.
void gatewayHome(html::Builder& b, const gatewayHomeView& v) {
  b("<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<meta name=\"color-scheme\" content=\"light dark\">"
    "<title>我的服务</title><style>"
    ":root{--bg:#f5f6f8;--fg:#1c1e21;--muted:#65676b;--card:#fff;--line:#dcdfe4;--accent:#1a5fd0;--warn:#a15c00}"
    "@media (prefers-color-scheme: dark){:root{--bg:#17191c;--fg:#e8eaed;--muted:#9aa0a6;--card:#23262a;"
    "--line:#34383d;--accent:#8ab4f8;--warn:#f2b54a}}"
    "*{box-sizing:border-box}"
    "body{margin:0;background:var(--bg);color:var(--fg);"
    "font:16px/1.5 system-ui,-apple-system,\"Segoe UI\",\"PingFang SC\",\"Microsoft YaHei\",sans-serif}"
    "main{max-width:40rem;margin:0 auto;padding:1.5rem 1rem 3rem}"
    "h1{margin:0;font-size:1.6rem}"
    ".email{margin:.25rem 0 1.5rem;color:var(--muted);word-break:break-all}"
    ".card{display:block;margin:0 0 .75rem;padding:1rem 1.25rem;background:var(--card);border:1px solid var(--line);"
    "border-radius:.75rem;color:inherit;text-decoration:none}"
    ".card:hover,.card:focus{border-color:var(--accent)}"
    ".name{display:block;font-size:1.5rem;font-weight:600;color:var(--accent);word-break:break-all}"
    ".url{display:block;color:var(--muted);font-size:.9rem;word-break:break-all}"
    ".badge{display:inline-block;margin-top:.4rem;padding:0 .5rem;border:1px solid var(--warn);border-radius:1rem;"
    "color:var(--warn);font-size:.85rem}"
    ".empty{color:var(--muted)}"
    "</style></head><body><main><h1>我的服务</h1><p class=\"email\">");
  b.text(v.Email);
  b("</p>");
  if (v.Cards.empty()) b("<p class=\"empty\">暂无可访问的服务</p>");
  for (const gatewayHomeCard& c : v.Cards) {
    // The whole card is one link, which is why its class sets a block display. Nothing else
    // clickable may be put inside, since HTML does not allow nested links.
    b("<a class=\"card\"");
    b.url("href", html::Url::trusted(c.URL));
    b("><span class=\"name\">");
    b.text(c.Subdomain);
    b("</span><span class=\"url\">");
    // The address is shown as well as linked, so the visitor can read where the card leads.
    b.text(c.URL);
    b("</span>");
    // The badge marks a service that opens without authentication.
    if (c.IsPassthrough) b("<span class=\"badge\">⚠ 无鉴权</span>");
    b("</a>");
  }
  b("</main></body></html>\n");
}

}  // namespace webui::templates
