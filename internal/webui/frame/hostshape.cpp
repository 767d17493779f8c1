// The check of a public front-door host name, label by label.
#include "internal/webui/frame/hostshape.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace webui {

namespace {

// Takes an unsigned char so that bytes from 0x80 up stay positive, and compares ranges so that no
// locale can widen the set.
bool isLabelByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// The bracket, non-ASCII and colon checks would also fail the label byte test at the end; they
// come first so that the caller gets the specific reason.
base::Result<void> checkFrontDoorHostShape(std::string_view host) {
  if (host.empty()) return base::Fail(std::string("缺少主机名"));
  if (host.size() > 253) return base::Fail(fmt::format("主机名过长(上限 253 字节,得到 {})", host.size()));
  const std::string q = base::Quote(host);
  if (host.find_first_of("[]") != std::string_view::npos) {
    return base::Fail(fmt::format("主机名不得是 IPv6 字面量(得到 {});允许集按 DNS 后缀比对,IP 字面量从来进不了它", q));
  }
  for (unsigned char c : host) {
    if (c >= 0x80) {
      return base::Fail(fmt::format(
          "主机名必须逐字节是 ASCII(得到 {});国际化域名请填 punycode(xn--)形式,浏览器会把非 ASCII "
          "主机名映射回 punycode,查重看到的却是原始字节",
          q));
    }
  }
  if (host.find(':') != std::string_view::npos) {
    return base::Fail(fmt::format(
        "主机名不得含 \":\"(得到 {});不得带显式端口,连空端口 \"h:\" 也不行 —— 跨源唯一性与会话 cookie 都只认主机名", q));
  }
  // back() needs the emptiness check above. Without this rule "a." would still fail, but as an
  // empty label.
  if (host.back() == '.') {
    return base::Fail(
        fmt::format("主机名不得以 \".\" 结尾(得到 {});结尾点会绕过跨源查重,浏览器也会把它当成另一个 cookie 主机", q));
  }
  // Cuts one label per round: "a..b" gives "a", then an empty label, which is refused.
  for (std::string_view rest = host;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty()) return base::Fail(fmt::format("主机名不得含空标签(得到 {})", q));
    if (label.size() > 63) {
      return base::Fail(fmt::format("主机名的单个标签不得超过 63 字节(得到 {})", base::Quote(label)));
    }
    for (unsigned char c : label) {
      if (!isLabelByte(c)) {
        return base::Fail(fmt::format(
            "主机名只能由 DNS 标签字符组成(每个标签取自 [a-zA-Z0-9-],以 \".\" 分隔;得到 {})", q));
      }
    }
    // No dot left means that the label just checked was the last; substr with npos had taken the
    // whole rest.
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return {};
}

}  // namespace webui
