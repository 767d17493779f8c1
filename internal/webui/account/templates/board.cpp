// "board": the message board every signed-in account reads and posts to,
// and "board_messages", its list, which the page re-fetches on the body
// event "messagesChanged".
#include "internal/webui/frame/templates/templates.h"

#include "internal/webui/frame/format.h"

namespace webui::templates {

// Renders the message board and, separately, its list, so that the list can be fetched again
// without the rest of the page. board calls board_messages for the first load, and the wrapper
// around it requests the list anew when messagesChanged reaches the body. Both the empty and the
// filled list carry the id board-list, because each response replaces that element and the next
// refresh must find it again. Posting and deleting go through htmx, with an inline script clearing
// the form and copying text.
void board_messages(html::Builder& b, const boardData& d) {
  if (d.Messages.empty()) {
    b("<div class=\"board-list board-empty\" id=\"board-list\">还没有留言。</div>");
    return;
  }
  const bool canDeleteAll = d.Can("help.delete@all");
  b("<ul class=\"board-list\" id=\"board-list\">");
  for (const auto& m : d.Messages) {
    b("<li class=\"msg\"");
    b.attr("data-id", m.ID);
    b("><div class=\"msg-head\"><span class=\"msg-author\">");
    b.text(m.AuthorEmail);
    b("</span><span class=\"msg-sep\">·</span><time class=\"msg-time\"");
    b.attr("datetime", m.CreatedAt.FormatRFC3339());
    b(">");
    b.text(minuteText(m.CreatedAt));
    b("</time><span class=\"msg-actions\"><button type=\"button\" class=\"btn msg-copy\" data-copy>复制</button>");
    // Authors can delete their own messages; others need help.delete@all, which is read once
    // before the loop.
    if (m.AuthorAccountID == d.CurrentAccountID || canDeleteAll) {
      b("<button type=\"button\" class=\"btn danger msg-del\"");
      b.url("hx-post", html::Url("/ui/board/messages/").seg(m.ID).path("/delete"));
      // The response is not swapped in, so the message stays on screen until the next
      // messagesChanged refresh.
      b(" hx-swap=\"none\" hx-confirm=\"确认删除这条留言?\" data-cf-title=\"删除留言\" data-cf-ok=\"删除\" data-cf-danger "
        "data-toast=\"留言已删除\"");
      if (d.IsReadOnly) b(" disabled");
      b(">删除</button>");
    }
    b("</span></div><div class=\"msg-body\">");
    b.text(m.Body);
    b("</div></li>");
  }
  b("</ul>");
}

void board(html::Builder& b, const boardData& d) {
  header(b, d);
  b("<div class=\"toolbar\"><div><h1>留言板</h1><p class=\"sub\">全员共享 · 最新的在最上面</p></div></div>"
    "<p class=\"board-rule\">任何登录用户都可以在这里留言;创建者本人或管理员可以删除。换行会原样保留,最多 ");
  b.text(d.MaxRunes);
  b(" 字。</p>");
  if (d.IsReadOnly) b("<p class=\"board-ro\">只读 standby:发布 / 删除留言已禁用,请改连主用 coord。</p>");
  // Response text lands in board-err beside the form, not in the list.
  b("<form class=\"board-form card\" id=\"board-form\" hx-post=\"/ui/board/messages\" hx-target=\"#board-err\" "
    "hx-swap=\"innerHTML\"><textarea name=\"body\" rows=\"6\" required");
  b.attr("maxlength", d.MaxRunes);
  b.attr("placeholder", "写点什么…(最多 " + std::to_string(d.MaxRunes) + " 字)");
  if (d.IsReadOnly) b(" disabled");
  b("></textarea><div class=\"board-err\" id=\"board-err\"></div><div class=\"board-form-foot\">"
    "<button type=\"submit\" class=\"btn primary\"");
  if (d.IsReadOnly) b(" disabled");
  b(">发布留言</button></div></form>"
    // The wrapper is never swapped itself: it replaces the list inside it.
    "<section class=\"board-wrap\" id=\"board-wrap\" hx-get=\"/ui/board/messages\" "
    "hx-trigger=\"messagesChanged from:body\" hx-target=\"#board-list\" hx-swap=\"outerHTML\">");
  board_messages(b, d);
  // Only a 204 to this form counts as posted: it resets the form and clears the old error, while
  // any other status keeps what was typed. The copy handler listens on the document, so it still
  // works for buttons that arrive with a refreshed list. It copies the body's textContent, and
  // warns instead when the browser offers no clipboard, as on a plain http page.
  b("</section>"
    "<script>(function () {\n"
    "  function toast(msg, kind) { if (window.v2 && window.v2.toast) window.v2.toast(msg, kind); }\n"
    "  document.body.addEventListener('htmx:afterRequest', function (e) {\n"
    "    var form = document.getElementById('board-form');\n"
    "    if (!form || e.detail.elt !== form || !e.detail.xhr || e.detail.xhr.status !== 204) return;\n"
    "    form.reset();\n"
    "    document.getElementById('board-err').textContent = '';\n"
    "    toast('留言已发布');\n"
    "  });\n"
    "  document.addEventListener('click', function (e) {\n"
    "    var btn = e.target.closest ? e.target.closest('[data-copy]') : null;\n"
    "    if (!btn) return;\n"
    "    var body = btn.closest('.msg').querySelector('.msg-body');\n"
    "    if (!navigator.clipboard || !navigator.clipboard.writeText) {\n"
    "      toast('当前环境不支持复制(需 https 或 localhost)', 'warn');\n"
    "      return;\n"
    "    }\n"
    "    navigator.clipboard.writeText(body ? body.textContent : '').then(function () { toast('已复制'); },\n"
    "      function () { toast('复制失败', 'danger'); });\n"
    "  });\n"
    "})();</script>");
  footer(b, d);
}

}  // namespace webui::templates
