// "help": the console's written documentation, one section per console
// area, with the share capabilities rendered from their catalog. No forms
// and no script of its own.
#include "internal/webui/frame/templates/templates.h"

namespace webui::templates {

// Writes the help page as long runs of fixed HTML, broken only where a value comes from helpData.
// Those values are the share capabilities, the separately described ShareDevTerm entry and its
// default lifetime. The literals are cut in the middle of open lists and paragraphs, so each piece
// relies on the previous one for its context and the order of the calls is the order of the
// document.
void help(html::Builder& b, const helpData& d) {
  header(b, d);
  // Each link in the table of contents must match the id of a section or heading further down, so
  // renaming an anchor means changing both places. The two h3 headings under shares have ids but
  // no entry here. This literal ends inside a nested list, three levels deep in the shares
  // section, for the loop to fill.
  b("<div class=\"toolbar\"><div><h1>帮助 / 说明</h1>"
    "<p class=\"sub\">按控制台左侧导航的顺序逐页说明;标「[管理员]」的页面只有持有相应权限的账号才看得到。</p></div></div>"
    "<div class=\"help-layout\"><nav class=\"help-toc card\" aria-label=\"目录\"><ul>"
    "<li><a href=\"#h-common\">全站通用</a></li>"
    "<li><a href=\"#h-servers\">服务器</a></li>"
    "<li><a href=\"#h-devices\">设备</a></li>"
    "<li><a href=\"#h-shares\">共享</a></li>"
    "<li><a href=\"#h-ops\">设备操作</a></li>"
    "<li><a href=\"#h-exit\">出口节点</a></li>"
    "<li><a href=\"#h-routes\">子网路由</a></li>"
    "<li><a href=\"#h-topo\">拓扑</a><ul><li><a href=\"#h-links\">链路明细</a></li></ul></li>"
    "<li><a href=\"#h-policy\">策略</a></li>"
    "<li><a href=\"#h-reclaim\">IP 回收</a></li>"
    "<li><a href=\"#h-disc\">断连</a></li>"
    "<li><a href=\"#h-diag\">诊断</a></li>"
    "<li><a href=\"#h-account\">账户管理</a></li>"
    "</ul></nav><article class=\"help-doc card\">"

    "<section id=\"h-common\"><h2>全站通用</h2><ul>"
    "<li>左侧导航只列出你有权限打开的页面;「共享」与「留言板」对所有登录账号开放。</li>"
    "<li>表格会定时自动刷新;滚动页面时刷新会暂停片刻,不会打断阅读。</li>"
    "<li>危险操作(删除、踢下线等)都会先弹出确认框;成功或失败会在页面顶部以提示条显示。</li>"
    "<li>左下角的账号菜单里可以切换主题(跟随系统、浅色、深色、纯黑、VS Code)和登出。</li>"
    "<li>连到只读 standby 时页面顶部会有黄色横幅,所有写操作都被禁用,只能查看。</li>"
    "</ul></section>"

    "<section id=\"h-servers\"><h2>服务器 [管理员]</h2><ul>"
    "<li>管理本 coord 的服务器设置:中继(DERP)区域、在线判定时长、IP 保留时长等。</li>"
    "<li>「服务器终端」页可以打开这台服务器上的 Web 终端会话,每台设备最多 5 个槽位。</li>"
    "</ul></section>"

    "<section id=\"h-devices\"><h2>设备</h2><ul>"
    "<li>列出你的账号下(或你能看到的)所有设备:主机名、备注、虚拟 IP、系统、版本和在线状态。</li>"
    "<li>点击一行打开设备详情抽屉;行尾菜单里可以改备注、改 IP、设为出口节点、踢下线或删除。</li>"
    "<li>备注只有你自己看得见;改 IP 后设备在下一次 sync 时自动换地址。</li>"
    "<li>勾选多台设备后底部出现批量栏,批量操作前需要再输入一次密码确认。</li>"
    "</ul></section>"

    "<section id=\"h-shares\"><h2>共享</h2><ul>"
    "<li>把自己的设备共享给另一个账号;对方接受后,这些设备会出现在对方的设备列表和拓扑里。</li>"
    "<li>每条共享可以单独授予下面这些能力:<ul>");
  // One item per capability in the order given, label first and then its note. With no
  // capabilities the nested list is simply empty, and the literal after the loop still closes it.
  for (const auto& c : d.ShareCaps) {
    b("<li><b>");
    b.text(c.Label);
    b("</b>:");
    b.text(c.Note);
    b("</li>");
  }
  b("</ul></li></ul>"
    "<h3 id=\"h-shares-devterm\">");
  // This capability has its own field and heading rather than a place in the loop, matching the
  // text below, which says it is set apart from the ordinary checkboxes.
  b.text(d.ShareDevTerm.Label);
  b("</h3><ul><li>");
  b.text(d.ShareDevTerm.Note);
  b("</li><li>这项能力不在普通勾选框里,要在共享上单独设置,并指定对方登录时使用的系统用户。</li>"
    "<li>默认有效期为 ");
  b.text(d.ShareDevTermDefaultTTL);
  b(";到期前可以续期,每次续期延长 ");
  // The same value is printed as the initial lifetime and as the length of each renewal, so the
  // text holds only while both are equal. If they ever differ, this sentence needs a field of its
  // own.
  b.text(d.ShareDevTermDefaultTTL);
  // The rest is static, and its last tags close the article and the layout opened at the top,
  // before the footer is written.
  b("。</li></ul>"
    "<h3 id=\"h-shares-accept\">接受共享</h3><ul>"
    "<li>别人共享给你的设备要先在「共享」页接受才会生效;接受前你可以看到对方授予了哪些能力。</li>"
    "<li>随时可以退出一条已接受的共享;共享方也可以随时收回或修改授予的能力。</li>"
    "</ul></section>"

    "<section id=\"h-ops\"><h2>设备操作 [管理员]</h2><ul>"
    "<li>批量下发设置与动作:长期密钥、读取设备状态、重启代理、升级等。</li>"
    "<li>升级按账号排队,一次只升级一台;出现失败时整个升级会自动暂停,可以手动继续或停止。</li>"
    "</ul></section>"

    "<section id=\"h-exit\"><h2>出口节点 [管理员]</h2><ul>"
    "<li>上半部分是可以充当出口的设备(供给),下半部分是哪些设备在使用哪个出口(使用与分配)。</li>"
    "<li>页面展示的是配置和传输状态,不能证明流量真的走了出口。</li>"
    "<li>豁免表里的网段不经过出口,直接走本地网络。</li>"
    "</ul></section>"

    "<section id=\"h-routes\"><h2>子网路由 [管理员]</h2><ul>"
    "<li>设备宣告的网段要在这里批准后才会下发;开了 accept-routes 的设备会把已批准的网段装进路由表。</li>"
    "<li>多台设备宣告重叠网段时,冲突一栏会列出来,请只保留一个。</li>"
    "</ul></section>"

    "<section id=\"h-topo\"><h2>拓扑</h2><ul>"
    "<li>网格视图展示每两台设备之间的连接方式:直连、经中继或不通。</li>"
    "<li>拓扑版本在任何设备、策略或路由变化时加一;最新上报时间说明数据有多新。</li>"
    "</ul><h3 id=\"h-links\">链路明细</h3><ul>"
    "<li>每条链路的模式、往返时延、收发字节数和对端地址,来自两端设备的上报。</li>"
    "<li>可以从这里发起 traceroute,结果返回后显示在链路下方。</li>"
    "</ul></section>"

    "<section id=\"h-policy\"><h2>策略</h2><ul>"
    "<li>两台设备之间可以设成自动、只走中继、只走直连或禁止互通;默认是自动。</li>"
    "<li>还可以为某台设备指定拨号的中继区域,覆盖自动选择。</li>"
    "</ul></section>"

    "<section id=\"h-reclaim\"><h2>IP 回收 [管理员]</h2><ul>"
    "<li>设备删除后它的虚拟 IP 会保留一段时间,防止旧配置误连到新设备。</li>"
    "<li>这里可以查看保留中的地址并提前回收。</li>"
    "</ul></section>"

    "<section id=\"h-disc\"><h2>断连</h2><ul>"
    "<li>设备上报的断连事件:开始和结束时间、持续时长、触发原因和恢复说明。</li>"
    "<li>可以导出全部记录,或下载单条事件的详细采样。</li>"
    "</ul></section>"

    "<section id=\"h-diag\"><h2>诊断</h2><ul>"
    "<li>向设备下发诊断任务,设备执行后回传结果,可以在这里查看和下载。</li>"
    "</ul></section>"

    "<section id=\"h-account\"><h2>账户管理</h2><ul>"
    "<li>修改密码、选择主题、管理 auth key(用来让新设备用 <code>velta login</code> 加入)。</li>"
    "<li>管理员还可以在这里创建成员、重置密码并分配权限。</li>"
    "</ul></section>"
    "</article></div>");
  footer(b, d);
}

}  // namespace webui::templates
