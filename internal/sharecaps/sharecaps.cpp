// Share capabilities: the catalog, parsing and checking a share's stored
// list, and its sorted form.
#include "internal/sharecaps/sharecaps.h"

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace sharecaps {

const base::Error ErrMalformedCaps("sharecaps: malformed capability list");

namespace {

// The order of entries matters: position() takes its ranks from it, so moving an entry changes
// what Sorted and Encode produce. The list is built once, on the first call.
const std::vector<Meta>& catalog() {
  static const std::vector<Meta> c = {
      {.Cap = "share.exit_node",
       .Label = "出口节点",
       .Note = "对方可以把这台设备当作出口节点,让自己的流量从这台设备出网。⚠ 取消授权只是不再把这台设备标成出口候选(对方的客户端会拒绝使用它),这台设备本身仍然对整条 mesh 转发 —— 要真正断开请撤销整条共享。",
       .DeviceTerminal = false,
       .Parameterized = false},
      {.Cap = "share.subnet_routes",
       .Label = "子网路由",
       .Note = "对方可以接收这台设备【已批准】的子网网段。注意:对方开了 accept-routes 的设备会立刻把这些网段装进路由表。⚠ 取消授权只是不再把网段告诉对方(下一轮同步后路由撤下),这台设备本身仍然为整条 mesh 转发这些网段 —— 要真正断开请撤销整条共享。",
       .DeviceTerminal = false,
       .Parameterized = false},
      {.Cap = "share.terminal",
       .Label = "Web 终端可达",
       .Note = "① 这台设备会出现在对方的服务器终端页,对方可以直接打开它的网页终端,并自己选择从哪台宿主打开。会话跑在【对方自己的账号】下,你看不到、也关不掉。② 对方的网页终端 shell 还可以在网络层访问这台设备(ping/ssh 等)。取消授权分三件事,生效快慢不同:①【页面入口】当场生效(设备立刻从对方页面上消失),他在这台设备上的活会话会被清掉(⚠ 开在边缘终端宿主上的会话,若那台宿主还没升级到支持按属主清理,这一条清不掉、会一直留着);②【对方直接从边缘终端宿主的前门重开】要等主控把新的授权表推到那台宿主 —— 顺利时数十秒,但【不是硬上界】:主控拨不通那台宿主时,它会一直按旧表放行,而对方的浏览器【不经过主控】就能连上它。要立刻切断请重启那台宿主。③【网络层可达】需要数十秒生效(不是硬上界),生效后已建立的连接会被切断。⚠ 网络层这道限制只在主控节点上的终端生效;开在边缘终端宿主上的会话不受它约束。",
       .DeviceTerminal = false,
       .Parameterized = false},
      {.Cap = "share.gateway_publish",
       .Label = "对外服务发布",
       .Note = "对方可以把这台设备登记为对外服务的目标,将这台设备上的端口经子域名发布出去(仅限需要登录的 members 模式)。取消授权只让它停止下发,不会释放已占用的子域名 —— 要彻底清掉请在下方「别人发布在我设备上的对外服务」里撤下。",
       .DeviceTerminal = false,
       .Parameterized = false},
      {.Cap = "share.devterm",
       .Label = "设备终端（以指定系统用户登录）",
       .Note = "对方能在这台设备上以你指定的系统用户（不会是 root）打开 shell，读写这个用户能读写的一切；对方的 shell 以这台设备的网络身份运行，能访问你的组网与局域网，设备在用出口节点时对方的流量也从那里出去。只能按单台设备共享，对方自己选不了、改不了用户。你能看到并结束对方的窗口；撤销共享、取消这一格、到期或改用户时，对方已开的窗口会被结束，设备连不上服务器超过 15 分钟时也会自行结束。⚠ 结束窗口不会清除对方以这个用户留下的东西（定时任务、authorized_keys 等）—— 建议专门建一个账号给对方，并勾选「专用账号」。",
       .DeviceTerminal = true,
       .Parameterized = true},
  };
  return c;
}

// Catalog position, or the catalog size for an unknown string.
std::size_t position(std::string_view cap) {
  const auto& c = catalog();
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i].Cap == cap) return i;
  }
  // One past the last entry, so unknown strings all share a rank that sorts behind every known
  // one.
  return c.size();
}

// Puts the sentinel's text before the detail and attaches the sentinel as cause, so a caller can
// recognise any refusal of Parse by it.
base::Error malformed(std::string_view what) {
  return base::Error::WithCause(std::string(ErrMalformedCaps.Text()) + ": " + std::string(what), ErrMalformedCaps);
}

}  // namespace

std::vector<Meta> All() { return catalog(); }

// Returns a copy of the entry, so the caller may change it without touching the catalog.
std::pair<Meta, bool> MetaFor(std::string_view cap) {
  for (const auto& m : catalog()) {
    if (m.Cap == cap) return {m, true};
  }
  return {Meta{}, false};
}

bool IsParameterized(std::string_view cap) {
  for (const auto& m : catalog()) {
    if (m.Cap == cap) return m.Parameterized;
  }
  return false;
}

// Unknown strings survive because IsParameterized answers false for them. Duplicates in the list
// stay too, as this works on a plain vector and not on a Set.
std::vector<std::string> StripParameterized(const std::vector<std::string>& caps) {
  std::vector<std::string> out;
  out.reserve(caps.size());
  for (const auto& c : caps) {
    if (!IsParameterized(c)) out.push_back(c);
  }
  return out;
}

// Looks up first and erases by iterator, because erasing directly by a string_view key needs
// C++23. An absent capability is no error.
void Set::Remove(std::string_view cap) {
  if (auto it = m_.find(cap); it != m_.end()) m_.erase(it);
}

std::vector<std::string> Set::Sorted() const {
  std::vector<std::string> out(m_.begin(), m_.end());  // byte order already
  // Stability is what keeps unknown strings in byte order, since they compare equal here. For
  // {"a.x", "b.y", "share.exit_node", "share.terminal"} the ranks are 5, 5, 0 and 2, giving
  // exit_node, terminal, a.x, b.y.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return position(a) < position(b); });
  return out;
}

Set NewSet(const std::vector<std::string>& caps) {
  Set s;
  for (const auto& c : caps) s.Add(c);
  return s;
}

// Sorted() hands back its own copies, so moving the strings out of them leaves b unchanged.
Set Union(const Set& a, const Set& b) {
  Set s = a;
  for (auto& c : b.Sorted()) s.Add(std::move(c));
  return s;
}

Set Grantable() {
  Set s;
  for (const auto& m : catalog()) s.Add(m.Cap);
  return s;
}

Set Revocable(const Set& granted) { return granted; }

// The removal must follow the union, or a granted parameterized capability would come back in
// through granted. With granted {"share.devterm", "old.cap"} the result is the four plain catalog
// entries and "old.cap".
Set FormDomain(const Set& granted) {
  Set s = Union(Grantable(), granted);
  for (const auto& m : catalog()) {
    if (m.Parameterized) s.Remove(m.Cap);
  }
  return s;
}

// Surrounding white space is ignored, but the text must hold an array: empty text is refused,
// while "[]" is a valid empty set. Valid JSON of another kind, such as null or an object, is
// stopped by the bracket check before decoding.
base::Result<Set> Parse(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return base::Fail(malformed("empty"));
  if (t.front() != '[') return base::Fail(malformed("top level is not a JSON array"));
  std::vector<std::string> members;
  if (auto r = base::json::Decode(t, &members); !r) {
    return base::Fail(base::Error::WithCause(std::string(ErrMalformedCaps.Text()) + ": " + r.error().Text(),
                                             ErrMalformedCaps));
  }
  Set s;
  for (auto& m : members) {
    // Trimming serves only this test; the member itself is stored untouched. A single blank member
    // refuses the whole list.
    if (base::TrimSpace(m).empty()) return base::Fail(malformed("blank member"));
    s.Add(std::move(m));
  }
  return s;
}

// The reason for a failure is lost here, so a caller that must tell a broken list from an empty
// one needs Parse.
Set ParseFailClosed(std::string_view text) {
  auto s = Parse(text);
  return s ? std::move(*s) : Set{};
}

// Sorted order depends only on the members, so equal sets give the same text whatever order they
// were filled in.
std::string Encode(const Set& s) {
  base::json::Writer j;
  const auto members = s.Sorted();
  j.Array([&] {
    for (const auto& m : members) j.String(m);
  });
  auto out = j.Finish();
  // The writer replaces invalid UTF-8 rather than failing, so strings
  // always encode; the fall-back only guards against a writer fault.
  return out ? std::move(*out) : std::string("[]");
}

// All conditions must hold together. When OwnerDeviceID is empty the device is not compared at
// all, so the caller must pass the account that really owns deviceID.
bool Covers(const ShareGrant& g, std::string_view deviceID, std::string_view ownerAccountID,
            std::string_view granteeAccountID) {
  return g.Accepted && g.GranteeAccountID == granteeAccountID && g.OwnerAccountID == ownerAccountID &&
         (g.OwnerDeviceID.empty() || g.OwnerDeviceID == deviceID);
}

// Looks at coverage only: an accepted share with an empty capability list still gives true,
// although EffectiveShareCaps would then return an empty set.
bool HasAcceptedShare(const std::vector<ShareGrant>& grants, std::string_view deviceID,
                      std::string_view ownerAccountID, std::string_view granteeAccountID) {
  return std::any_of(grants.begin(), grants.end(),
                     [&](const ShareGrant& g) { return Covers(g, deviceID, ownerAccountID, granteeAccountID); });
}

// Grants that do not cover the device add nothing. If one covering grant holds "share.terminal"
// for the whole account and another "share.exit_node" for this device, the result has both.
// Strings are taken as they are, unknown and parameterized ones included.
Set EffectiveShareCaps(const std::vector<ShareGrant>& grants, std::string_view deviceID,
                       std::string_view ownerAccountID, std::string_view granteeAccountID) {
  Set s;
  for (const auto& g : grants) {
    if (!Covers(g, deviceID, ownerAccountID, granteeAccountID)) continue;
    for (const auto& c : g.Caps) s.Add(c);
  }
  return s;
}

}  // namespace sharecaps
