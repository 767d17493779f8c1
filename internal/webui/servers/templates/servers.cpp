// "servers", "servers_body" and "servers_device_proof": the servers page,
// its body fragment (the answer of every write on the page) and the
// device-proof card. The backups card and the device-proof card sit
// outside the body, so neither the 10 s poll nor a form's answer touches
// them.
#include "internal/webui/servers/templates/servers.h"

#include "internal/webui/frame/templates/fields.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui::templates {

namespace {

// Writes one group's files as a folded table, so a long list does not stretch the card. The caller
// skips it for a group without entries; rows keep the order they arrive in.
void backupTable(html::Builder& b, const backupGroup& g) {
  b("<details class=\"srv-bak-details\"><summary>展开 ");
  b.text(g.Count);
  b(" 个文件</summary><div class=\"tbl-wrap\"><table class=\"tbl srv-bak-table\"><thead><tr><th>文件名</th>"
    "<th>版本</th><th>时间</th><th>大小</th></tr></thead><tbody>");
  for (const backupEntry& e : g.Entries) {
    b("<tr><td><code>");
    b.text(e.Name);
    b("</code></td><td>");
    if (e.Version.empty()) {
      b("<span class=\"muted\">—</span>");
    } else {
      b.text(e.Version);
    }
    b("</td><td class=\"mono\">");
    b.text(e.When);
    b("</td><td class=\"mono\">");
    b.text(e.Size);
    b("</td></tr>");
  }
  b("</tbody></table></div></details>");
}

}  // namespace

void servers_backups(html::Builder& b, const std::vector<backupGroup>& groups) {
  b("<section class=\"card srv-card\" id=\"srv-backups\"><h2>本机备份</h2>"
    "<p class=\"sub\">部署留下的旧版本副本;回滚时按这里的文件名操作。</p>");
  // No groups at all means there was no directory to look in, which is a different message from a
  // group that holds no files. The section is closed here because the function returns early.
  if (groups.empty()) {
    b("<p class=\"muted\">既找不到本程序所在目录,也没有配置发布目录,没有可列出的备份。</p></section>");
    return;
  }
  for (const backupGroup& g : groups) {
    // The start tag is left open for the attribute and closed by the ">" that follows.
    b("<div class=\"srv-bak-group\"");
    b.attr("data-count", g.Count);
    b("><div class=\"srv-bak-head\"><strong>");
    b.text(g.Label);
    b("</strong> <span class=\"badge\">");
    b.text(g.Count);
    b("</span>");
    if (!g.Range.empty()) {
      b(" <span class=\"muted mono\">");
      b.text(g.Range);
      b("</span>");
    }
    b(" <span class=\"muted\">共 ");
    b.text(g.TotalSize);
    b("</span></div>");
    // An error does not suppress the table: a group that carries both shows the message and then
    // the entries it has.
    if (!g.Err.empty()) {
      b("<p class=\"alert danger\">读取失败:");
      b.text(g.Err);
      b("</p>");
    }
    // "No backup files" is written only when there was no error, since after a failed read an
    // empty list does not prove that there are none.
    if (!g.Entries.empty()) {
      backupTable(b, g);
    } else if (g.Err.empty()) {
      b("<p class=\"muted\">暂无备份文件。</p>");
    }
    b("</div>");
  }
  b("</section>");
}

void servers_device_proof(html::Builder& b, const deviceProofCard& c) {
  // A failed read makes the state unknown, and that wins over c.On in the attribute, the badge and
  // the button.
  const bool unknown = !c.ReadErr.empty();
  b("<section class=\"card srv-card\" id=\"srv-device-proof\"");
  b.attr("data-require-device-proof", unknown ? "unknown" : (c.On ? "on" : "off"));
  // The attribute carries the number, such as "3", or the word "unknown" when counting failed, so
  // a failure is not mistaken for 0.
  b.attr("data-legacy-rows", c.LegacyErr.empty() ? std::to_string(c.LegacyRows) : std::string("unknown"));
  b("><h2>设备证明(require_device_proof)</h2>");
  if (unknown) {
    b("<p class=\"alert danger\">");
    b.text(c.ReadErr);
    b("</p>");
  }
  // The form posts the opposite of the current state: off gives value 1 and the "enable" label, on
  // gives 0 and "disable".
  const bool next = !c.On;
  b("<form class=\"srv-proof-form\" hx-post=\"/ui/admin/servers/device-proof\" hx-target=\"#srv-device-proof\" "
    "hx-swap=\"outerHTML\" data-toast=\"设备证明开关已更新\"");
  // An unknown state gets no question, because its button is disabled below. Only switching off is
  // marked as dangerous.
  if (!unknown) {
    b.attr("hx-confirm",
           next ? std::string("开启后,账号登录注册时复用没有机器密钥的遗留设备行、又拿不出机器密钥证明的设备,"
                              "只拿到设备行,不再发证书和刷新令牌。确认开启?")
                : std::string("关闭后,账号登录注册可以不带机器密钥证明复用遗留设备行(会被计数)。确认关闭?"));
    b.attr("data-cf-title", next ? "开启设备证明" : "关闭设备证明");
    if (!next) b(" data-cf-danger");
  }
  b(">");
  csrfField(b, c.CSRF);
  b("<input type=\"hidden\" name=\"enabled\"");
  b.attr("value", next ? "1" : "0");
  b("><p class=\"srv-proof-state\">当前:");
  if (unknown) {
    b("<span class=\"badge\">未知</span>");
  } else if (c.On) {
    b("<span class=\"badge ok\">已开启</span>");
  } else {
    b("<span class=\"badge\">已关闭</span>");
  }
  b("</p><button type=\"submit\" class=\"btn\"");
  // The failed read is tested before read-only, so the button's title names that cause when both
  // hold.
  if (unknown) {
    b(" disabled title=\"当前值读取失败,切换已禁用\"");
  } else if (c.IsReadOnly) {
    b(" disabled");
  }
  b(">");
  b.text(unknown ? "切换" : (next ? "开启" : "关闭"));
  b("</button></form><p class=\"srv-proof-legacy\">遗留设备行(没有机器密钥):");
  if (!c.LegacyErr.empty()) {
    b("<span class=\"alert danger\">");
    b.text(c.LegacyErr);
    b("</span></p>");
  } else {
    b("<strong>");
    b.text(c.LegacyRows);
    b("</strong></p>");
    // Zero legacy rows gets a reassuring line; any other count gets the warning about devices that
    // would be left without credentials.
    if (c.LegacyRows == 0) {
      b("<p class=\"muted\">没有遗留行:开启对现有设备没有任何影响。</p>");
    } else {
      b("<p class=\"muted\">开启后,这些行上没有证书、又通过账号登录重新注册的设备只拿到设备行,拿不到凭据。</p>");
    }
  }
  b("</section>");
}

}  // namespace webui::templates
