// "GET /download": the install page, one card per platform whose installer
// is among the latest release's verified files, and a table of the rest.
#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/httpd/httpd.h"
#include "internal/release/release.h"
#include "internal/webui/html/html.h"

namespace release {
namespace {

// Both the browser links and the curl commands put a file name straight after this prefix, so the
// trailing slash has to stay.
constexpr std::string_view kFileRoute = "/v1/release/file/";
// The double quotes belong to the value. If someone runs a copied command without replacing the
// key, a shell would read a bare < and > as redirections; quoted, the placeholder reaches the
// installer as one argument.
constexpr std::string_view kKeyPlaceholder = "\"<你的auth-key>\"";
constexpr std::string_view kKeyNote =
    "把 <你的auth-key> 换成管理员给你的 key 再执行;不替换直接跑,装完会交互式询问(可留空跳过,之后手动入网)。";
// These names are the exact keys looked up in the file map, and a card appears only on a full
// match. The one-liners also cd into a directory named like the archive without .tar.gz, so
// renaming an installer means changing its command too.
constexpr std::string_view kMacFile = "velta-macos-install.tar.gz";
constexpr std::string_view kLinuxFile = "velta-linux-install.tar.gz";
constexpr std::string_view kNASFile = "velta-synology-install.tar.gz";
// A raw string keeps the backslashes of the registry paths and the regular expression as
// PowerShell needs them. The script searches both the 64-bit and the WOW6432Node uninstall keys,
// and accepts an entry only if its key name is a braced GUID, because that name is handed to
// msiexec /x as the product code. With no such entry it throws before msiexec starts.
constexpr std::string_view kWindowsUninstall =
    R"ps($app = Get-ItemProperty 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\*','HKLM:\SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\*' -ErrorAction SilentlyContinue | Where-Object { $_.DisplayName -eq 'velta' -and $_.WindowsInstaller -eq 1 -and $_.PSChildName -match '^\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\}$' } | Select-Object -First 1; if (-not $app) { throw '未找到 velta MSI 安装记录' }; Start-Process msiexec.exe -ArgumentList @('/x', $app.PSChildName, '/qb') -Verb RunAs -Wait)ps";

// substr clamps to the length, so a digest shorter than 12 characters comes back whole instead of
// throwing.
std::string shortDigest(std::string_view sha) { return std::string(sha.substr(0, 12)); }

// The result starts with the constant route, whatever the name holds, and the name is
// percent-escaped behind it. A file called "javascript:alert(1)" therefore gives a path on this
// server, not a link with its own scheme.
std::string fileHref(std::string_view name) {
  std::string href(kFileRoute);
  html::PathEscapeTo(href, name);
  return href;
}

// The parts are only viewed, but the result owns its text. Cards built from it can outlive the
// request strings that the views point into.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// host[:port]: a name of letters, digits, "." and "-", or an IPv6 address
// in brackets; the port decimal and at most 65535.
bool validHost(std::string_view h) {
  // For input without brackets, port stays empty unless a colon is found; the shared check at the
  // end relies on that.
  std::string_view host = h, port;
  if (h.starts_with('[')) {
    // Brackets are handled first because an IPv6 address has colons of its own, which the split at
    // the first colon below would cut apart. An address such as ::1 without brackets is refused
    // there, since its host part is empty.
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    // inet_pton needs a terminated string, which a view into h cannot give, hence the copy. It
    // accepts no zone suffix, so "[fe80::1%25eth0]" fails here.
    std::string inner(h.substr(1, close - 1));
    in6_addr addr{};
    if (inner.empty() || ::inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return false;
    std::string_view rest = h.substr(close + 1);
    if (rest.empty()) return true;
    // After the bracket there may be nothing, or a colon with at least one character. "[::1]x" and
    // "[::1]:" both stop here.
    if (rest.front() != ':' || rest.size() == 1) return false;
    port = rest.substr(1);
  } else {
    auto colon = h.find(':');
    // The split is at the first colon, so "h:1:2" leaves "1:2" as the port and fails the digit
    // check. "h:" is refused here, because further down an empty port means that none was given.
    if (colon != std::string_view::npos) {
      host = h.substr(0, colon);
      port = h.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty() || host.size() > 253) return false;
    for (char c : host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
      if (!ok) return false;
    }
  }
  if (port.empty()) return true;
  // The length limit comes before the sum so that v cannot exceed 99999 and overflow is
  // impossible. "65536" passes this line and is refused by the comparison at the end.
  if (port.size() > 5) return false;
  int v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= 65535;
}

// The style sheet, the script of the copy buttons and the fixed texts.
void head(html::Builder& b) {
  // Leaves html, body and main open. Both ways out of download() write the closing tags, and a new
  // early return there has to do the same.
  b("<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>velta 安装下载</title><style>"
    "body{margin:0;background:#f5f6f8;color:#1f2328;font:15px/1.6 -apple-system,\"Segoe UI\",\"PingFang SC\","
    "\"Microsoft YaHei\",\"WenQuanYi Micro Hei\",sans-serif}"
    "main{max-width:760px;margin:0 auto;padding:24px 16px 48px}"
    "h1{font-size:26px;margin:8px 0 4px}h2{font-size:19px;margin:0 0 12px}"
    ".version{color:#57606a;margin:0 0 20px}"
    ".card{background:#fff;border:1px solid #d0d7de;border-radius:10px;padding:18px 20px;margin:16px 0}"
    ".btn{display:inline-block;background:#1f6feb;color:#fff;text-decoration:none;border-radius:6px;"
    "padding:7px 14px;font-weight:600}.btn:hover{background:#1858c4}"
    ".cmd{position:relative;margin:12px 0 6px}"
    ".cmd pre{margin:0;background:#161b22;color:#e6edf3;border-radius:8px;padding:12px 76px 12px 14px;"
    "font:13px/1.5 ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;white-space:pre-wrap;word-break:break-all}"
    ".copy{position:absolute;top:8px;right:8px;background:#30363d;color:#e6edf3;border:1px solid #484f58;"
    "border-radius:6px;padding:2px 10px;font-size:12px;cursor:pointer}.copy:hover{background:#3b424a}"
    ".sha{color:#6e7781;font:12px ui-monospace,Menlo,Consolas,monospace;margin:0 0 8px}"
    ".note{background:#fff8e1;border:1px solid #e8c66b;color:#5c4400;border-radius:8px;padding:10px 12px;margin:8px 0}"
    ".warn{background:#ffebe9;border:1px solid #ff8182;color:#82071e;border-radius:8px;padding:10px 12px;margin:10px 0}"
    "details{margin-top:10px}summary{cursor:pointer;color:#57606a}"
    "table{width:100%;border-collapse:collapse;font-size:13px;margin-top:8px}"
    "th,td{text-align:left;padding:6px 8px;border-bottom:1px solid #d8dee4;word-break:break-all}"
    "td.num,td.sha{font-family:ui-monospace,Menlo,Consolas,monospace}"
    "</style></head><body><main><h1>velta 安装下载</h1>");
}

// The command is read from the page, never written into the script.
void copyScript(html::Builder& b) {
  // Reading textContent gives the command with its entities decoded, so the clipboard receives "<"
  // and not "&lt;". Browsers offer navigator.clipboard only in secure contexts, so a page opened
  // over plain HTTP usually takes the textarea route, as does a refused clipboard write. Clearing
  // the old timer keeps a second click's message from being reset early by the first.
  b("<script>(function(){"
    "function fallback(text){var ta=document.createElement('textarea');ta.value=text;ta.setAttribute('readonly','');"
    "ta.style.position='fixed';ta.style.top='-9999px';ta.style.left='-9999px';document.body.appendChild(ta);"
    "ta.select();var ok=false;try{ok=document.execCommand('copy');}catch(e){ok=false;}"
    "document.body.removeChild(ta);return ok;}"
    "function show(btn,ok){btn.textContent=ok?'已复制':'复制失败';clearTimeout(btn.copyTimer);"
    "btn.copyTimer=setTimeout(function(){btn.textContent='复制';},1500);}"
    "document.querySelectorAll('.cmd .copy').forEach(function(btn){btn.addEventListener('click',function(){"
    "var box=btn.parentNode.querySelector('pre');var text=box?box.textContent:'';"
    "if(navigator.clipboard&&navigator.clipboard.writeText){navigator.clipboard.writeText(text).then("
    "function(){show(btn,true);},function(){show(btn,fallback(text));});}else{show(btn,fallback(text));}"
    "});});})();</script>");
}

// The script finds the pre through the button's parent, so both must stay direct children of the
// same div. The flag changes only the label read by screen readers; the visible button is the
// same.
void commandBox(html::Builder& b, std::string_view command, bool uninstall) {
  b("<div class=\"cmd\"><pre>");
  // Commands go through b.text because they contain the <…> placeholder and, for Windows, a file
  // name from the manifest. Written with b(...) they would become markup.
  b.text(command);
  if (uninstall) b("</pre><button type=\"button\" class=\"copy\" aria-label=\"复制卸载命令\">复制</button></div>");
  else b("</pre><button type=\"button\" class=\"copy\">复制</button></div>");
}

void card(html::Builder& b, const downloadCard& c) {
  b("<section class=\"card\"><h2>");
  b.text(c.OS);
  b("</h2><a class=\"btn\"");
  // The address comes from fileHref(), which fixes the start of the path and escapes the name;
  // that is what this wrapper relies on. An Href built any other way would break the assumption.
  b.url("href", html::Url::trusted(c.Href));
  b(">下载 ");
  b.text(c.Filename);
  b("</a>");
  commandBox(b, c.OneLiner, false);
  // Only the first 12 characters are in the card, and the ellipsis below tells the reader that the
  // digest is cut.
  b("<p class=\"sha\">sha256: ");
  b.text(c.Sha256);
  b("…</p>");
  if (!c.Note.empty()) {
    b("<p class=\"note\">");
    b.text(c.Note);
    b("</p>");
  }
  b("<details><summary>卸载 velta</summary><div class=\"warn\">"
    "完整清理会删除本机的 velta 程序、服务、登录状态、凭据和产品日志。"
    "仅支持用当前安装器安装或重装过的设备;缺少卸载脚本的旧安装请先重新运行本页对应平台的完整安装命令,"
    "或按手动文档操作。不要只运行 <code>velta upgrade</code>:早期版本升级时不会取回新脚本。"
    "本地卸载不会删除控制台里的设备记录,需由管理员另行删除。</div>");
  commandBox(b, c.UninstallOneLiner, true);
  if (!c.UninstallPlatformNote.empty()) {
    b("<p>");
    b.text(c.UninstallPlatformNote);
    b("</p>");
  }
  b("</details></section>");
}

}  // namespace

// Builds the address that the request itself came in on. The host ends up in commands people paste
// into a root shell, so one that fails validHost() gives nullopt rather than a repaired value.
std::optional<std::string> baseURL(const httpd::Request& r) {
  std::string host = r.Host();
  if (!validHost(host)) return std::nullopt;
  auto proto = r.Header().Find("X-Forwarded-Proto");
  // Only the exact lower-case values count. "HTTPS" or a list such as "https, http" falls back to
  // http, which in turn makes the page show its plain-HTTP warning if this address is used.
  std::string scheme = proto && (*proto == "http" || *proto == "https") ? *proto : "http";
  return scheme + "://" + host;
}

pageData buildPageData(const Manifest& latest, const std::map<std::string, fileEntry, std::less<>>& files,
                       std::string_view requestBase, std::string_view agentCoordURL,
                       std::string_view downloadFetchBase) {
  pageData p;
  // An empty version is the sole sign that nothing has been released. A version without files
  // still counts as configured and gives a page without cards.
  p.Configured = !latest.Version.empty();
  p.Version = latest.Version;
  p.ReleasedAt = latest.ReleasedAt;
  const std::string_view fetch = downloadFetchBase.empty() ? requestBase : downloadFetchBase;
  const std::string_view coord = agentCoordURL.empty() ? requestBase : agentCoordURL;
  // One plain address is enough for the warning: the first carries the installer itself, the
  // second is the server the installed agent is told to use.
  p.PlainHTTP = fetch.starts_with("http://") || coord.starts_with("http://");
  // Only what the file routes serve is offered.
  auto served = [&](std::string_view name) -> const fileEntry* {
    // Both conditions matter: a verified name such as "sub/x" is refused by safeFileName, so it
    // gets neither a card nor a table row.
    auto it = files.find(name);
    return it != files.end() && safeFileName(name) ? &it->second : nullptr;
  };
  // Dereferences served(name) unchecked, so each caller must have tested the same name first.
  // Filename, Href and Sha256 are filled here, which keeps them about the same file; the caller
  // sets the remaining fields.
  auto add = [&](std::string_view name, downloadCard c) {
    c.Filename = name;
    c.Href = fileHref(name);
    c.Sha256 = shortDigest(served(name)->sha256);
    p.Cards.push_back(std::move(c));
  };
  const std::string_view route = kFileRoute;
  if (served(kMacFile)) {
    // The macOS command passes no coordinator address, unlike the Linux and Synology ones, which
    // give coord as the first argument.
    add(kMacFile, {.OS = "macOS",
                   .OneLiner = cat({"curl -fsSL ", fetch, route, kMacFile,
                                    " | tar -xz && cd velta-macos-install && sudo ./velta-install-mac.sh --auth-key=",
                                    kKeyPlaceholder}),
                   .Note = std::string(kKeyNote),
                   .UninstallOneLiner = "sudo /usr/local/share/velta/uninstall-mac.sh",
                   .UninstallPlatformNote =
                       "脚本只会删除 velta 的 split-DNS manifest 记录过的 /etc/resolver 文件，不会碰其它 resolver 配置。"});
  }
  // Worked out ahead of the Linux card because that card's note mentions the NAS card only when
  // one will follow it.
  const bool nas = served(kNASFile) != nullptr;
  if (served(kLinuxFile)) {
    add(kLinuxFile,
        {.OS = "Linux",
         .OneLiner = cat({"curl -fsSL ", fetch, route, kLinuxFile,
                          " | tar -xz && cd velta-linux-install && sudo ./deploy/agent/install-linux.sh ", coord,
                          " --auth-key=", kKeyPlaceholder}),
         .Note = cat({"群晖(Synology)等没有 systemd 的 NAS 请勿使用此命令:脚本会写 systemd unit。",
                      nas ? "请改用下方的「群晖 NAS」卡片。" : "", kKeyNote}),
         .UninstallOneLiner = "sudo /usr/local/share/velta/uninstall-linux.sh",
         .UninstallPlatformNote = "若 velta 系统账号不是安装器创建的、或安装后被修改过，脚本会保留该账号并打印警告。"});
  }
  if (nas) {
    add(kNASFile,
        {.OS = "群晖 NAS(Synology DSM)",
         .OneLiner = cat({"curl -fsSL ", fetch, route, kNASFile,
                          " | tar -xz && cd velta-synology-install && sudo sh ./install-synology.sh ", coord}),
         .Note = "仅支持群晖 DSM。其它品牌 NAS(威联通 QNAP、绿联、极空间等)未验证;若你的 NAS 跑 systemd,"
                 "请用上面的 Linux 卡片。安装后还需在 DSM「任务计划」加一条开机任务,脚本结束时会告诉你怎么加。",
         .UninstallOneLiner = "sudo /volume1/velta/uninstall-synology.sh",
         .UninstallPlatformNote = "如果安装时自定义了 VELTA_APP，请改为该目录下的 uninstall-synology.sh。"
                                  "卸载后还必须在 DSM「控制面板 → 任务计划」手工删除对应启动任务。"});
  }
  // The map is in byte order, so the first match is the smallest name.
  for (const auto& [name, f] : files) {
    // The prefix and suffix together pick amd64 installers, so velta-arm64-1.0.msi is passed over.
    // Byte order is not version order: velta-10.0-amd64.msi would be chosen before
    // velta-9.0-amd64.msi. The test with served comes before add, which needs it.
    if (!name.starts_with("velta-") || !name.ends_with("-amd64.msi") || !served(name)) continue;
    add(name, {.OS = "Windows",
               .OneLiner = cat({"msiexec /i ", name, " AUTHKEY=", kKeyPlaceholder, " /qb"}),
               .Note = "MSI 里的版本可能旧于上方的最新版本。安装后请在管理员命令行运行 velta upgrade,升级到当前舰队版本。",
               .UninstallOneLiner = std::string(kWindowsUninstall),
               .UninstallPlatformNote = "请在管理员 PowerShell 中运行；命令从卸载注册表读取 MSI ProductCode，不需要保留原 MSI 文件。"});
    // One Windows card is enough; further matching MSIs are picked up by the loop below.
    break;
  }
  for (const auto& [name, f] : files) {
    if (!served(name)) continue;
    // Runs after all cards are in place, since it lists what they left over. There are at most
    // four cards, so a linear search for each file costs little.
    if (std::any_of(p.Cards.begin(), p.Cards.end(), [&](const downloadCard& c) { return c.Filename == name; })) continue;
    p.Others.push_back({.Name = name, .Href = fileHref(name) + "?via=web", .Size = f.size, .Sha256 = shortDigest(f.sha256)});
  }
  return p;
}

void download(html::Builder& b, const pageData& p) {
  head(b);
  // The empty state closes the document itself and leaves out the script, as it has no copy
  // buttons.
  if (!p.Configured) {
    b("<p class=\"version\">暂无可用发布。请稍后再试,或联系管理员。</p></main></body></html>\n");
    return;
  }
  b("<p class=\"version\">最新版本 <b>");
  b.text(p.Version);
  b("</b>");
  if (!p.ReleasedAt.empty()) {
    b(" · 发布于 ");
    b.text(p.ReleasedAt);
  }
  b("</p>");
  if (p.PlainHTTP) {
    b("<div class=\"warn\" role=\"alert\"><b>注意:这些命令经明文 HTTP 下载安装程序并以 root 身份运行。</b>"
      "传输途中的任何人都能替换下载内容或协调服务器地址。请通过 HTTPS 地址打开本页"
      "(或请管理员配置 --webui-https-url 与 TLS 监听),或在运行前核对文件的 sha256。</div>");
  }
  // Cards appear in the order buildPageData added them, which the notes rely on when they say
  // "above" and "below".
  for (const auto& c : p.Cards) card(b, c);
  b("<p class=\"note\">命令里的 <code>&lt;你的auth-key&gt;</code> 请换成管理员给你的 key(在控制台「账号」页面生成)。"
    "不带 key 直接运行也可以:安装器会询问,也可以之后手动入网。</p>");
  if (!p.Others.empty()) {
    b("<details class=\"card\"><summary>全部文件（高级）</summary><table><thead><tr><th>文件</th><th>大小</th>"
      "<th>sha256</th></tr></thead><tbody>");
    for (const auto& f : p.Others) {
      b("<tr><td><a");
      b.url("href", html::Url::trusted(f.Href));
      b(">");
      b.text(f.Name);
      b("</a></td><td class=\"num\">");
      b.text(std::to_string(f.Size));
      b("</td><td class=\"sha\">");
      b.text(f.Sha256);
      b("…</td></tr>");
    }
    b("</tbody></table></details>");
  }
  // The script looks up the buttons as soon as it is parsed, so it has to come after every command
  // box.
  copyScript(b);
  b("</main></body></html>\n");
}

void Service::ServeIndex(httpd::Request& r, httpd::Response& w) {
  // The request's own address goes into the commands only where a base
  // is not configured; with both configured its Host is never used.
  std::string base;
  // One missing base is enough to need the Host. If both are set, base stays empty and
  // buildPageData never picks it.
  if (agentCoordURL_.empty() || downloadFetchBase_.empty()) {
    auto own = baseURL(r);
    // The reply is a fixed text and does not repeat the refused Host.
    if (!own) return httpd::Error(w, "invalid Host header", 400);
    base = std::move(*own);
  }
  pageData p = buildPageData(manifest_, files_, base, agentCoordURL_, downloadFetchBase_);
  std::string page;
  try {
    // The whole page is rendered into memory before any header goes out. An exception halfway can
    // therefore still become a 500 instead of a cut-off page with status 200.
    html::Builder b(32 * 1024);
    download(b, p);
    page = std::move(b).Take().Take();
  } catch (const std::exception& e) {
    // The exception text goes to the log only; the client sees a general message.
    logf(fmt::format("release: render /download: {}", e.what()));
    return httpd::Error(w, "internal error", 500);
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.WriteMoved(std::move(page));
}

}  // namespace release
