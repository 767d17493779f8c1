// "login": the stand-alone sign-in page (no console shell, no scripts).
#include "internal/webui/frame/templates/templates.h"

namespace webui::templates {

// Writes the whole document itself instead of going through header and footer, so it needs no
// baseData. Of the page data only Error and Next are used: after a failed attempt the e-mail field
// comes back empty.
void login(html::Builder& b, const LoginPage& p) {
  b("<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<meta name=\"color-scheme\" content=\"light dark\">"
    "<title>登录 — velta 控制台</title>"
    "<link rel=\"stylesheet\" href=\"/ui/static/v2/app.css\">"
    "<link rel=\"stylesheet\" href=\"/ui/static/v2/pages/login.css\">"
    "</head><body class=\"login-page\"><main class=\"login\">"
    "<section class=\"login-brand\" aria-hidden=\"true\"><div class=\"login-mark\">velta</div>"
    "<p>mesh VPN</p></section>"
    "<section class=\"login-card\"><h1>velta 控制台</h1><p class=\"login-lead\">使用你的账户邮箱与密码登录。</p>");
  // Without an error the alert element is left out entirely, so no empty box appears on the first
  // visit.
  if (!p.Error.empty()) {
    b("<p class=\"login-alert\" role=\"alert\">");
    b.text(p.Error);
    b("</p>");
  }
  b("<form method=\"post\" action=\"/ui/login\" class=\"login-form\">");
  // The target page travels through the POST as a hidden field. With no target the field is
  // absent, rather than sent as an empty value.
  if (!p.Next.empty()) {
    b("<input type=\"hidden\" name=\"next\"");
    b.attr("value", p.Next);
    b(">");
  }
  // The autocomplete values username and current-password let a password manager recognise the two
  // fields. Both are required, so the browser holds back a form with either one empty.
  b("<label for=\"login-email\">邮箱</label>"
    "<input id=\"login-email\" type=\"email\" name=\"email\" required autofocus autocomplete=\"username\">"
    "<label for=\"login-password\">密码</label>"
    "<input id=\"login-password\" type=\"password\" name=\"password\" required autocomplete=\"current-password\">"
    "<button type=\"submit\">登录</button></form>"
    "<p class=\"login-note\">每个来源地址每分钟最多输错 5 次(成功的登录不计入)。邮箱不存在与密码错误得到同样的回答。"
    "新设备请用代理的 <code>velta login</code> 与 auth key 加入。</p>"
    "</section></main></body></html>\n");
}

}  // namespace webui::templates
