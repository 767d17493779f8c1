// The capability catalog: the grant table, the member and owner sets and
// the scope labels.
#include <algorithm>

#include "internal/rbac/grants_internal.h"
#include "internal/rbac/rbac.h"

namespace rbac {
namespace {

// Capabilities are stored as "act@scope" strings. The member, admin and delegatable lists are the
// source; all, adminTemplate and most of grantsByStored are derived from them in build(). The maps
// use std::less<> so that a string_view can be looked up without building a string.
struct Catalog {
  std::vector<std::string> member;
  std::vector<std::string> admin;
  std::vector<std::string> delegatable;
  std::vector<std::string> all;
  std::vector<std::string> adminTemplate;
  std::vector<std::string> cliEquivalent;
  std::vector<Preset> presets;
  std::map<std::string, std::vector<Grant>, std::less<>> grantsByStored;
  std::map<std::string, std::string, std::less<>> actLabels;
  std::map<std::string, std::string, std::less<>> labelOverrides;
  std::map<std::string, std::string, std::less<>> notes;  // none so far
};

// "device.view@self" -> {"device.view", self}. Only catalog strings pass
// through here, all of them well formed.
Grant grantOf(std::string_view cap) {
  auto at = cap.rfind('@');
  std::string_view word = cap.substr(at + 1);
  // A new scope needs its own branch here, since any word other than "all" and "global" becomes
  // self.
  Scope sc = word == "all" ? ScopeAll : word == "global" ? ScopeGlobal : ScopeSelf;
  return Grant{std::string(cap.substr(0, at)), sc};
}

// Steps depend on each other: the three source lists come first, then the lists joined from them,
// then the grants, which loop over the joined list.
Catalog build() {
  Catalog c;
  c.member = {
      "device.view@self",      "device.rename@self",    "device.delete@self",
      "device.exit_node@self", "device.longlived@self", "device.endpoint_history@self",
      "topology.view@self",    "topology.trace@self",   "disconnect.view@self",
      "disconnect.manage@self", "diag.view@self",       "diag.run@self",
      "authkey.create@self",   "authkey.revoke@self",   "terminal.use@self",
      "terminal.config@self",  "terminal.general@self",
  };
  c.admin = {
      "device.control@all",       "account.caps@global",         "gateway.manage@self",
      "gateway.manage@all",       "device.view@all",             "device.rename@all",
      "device.dial_override@all", "device.endpoint_history@all", "topology.view@all",
      "disconnect.view@all",      "help.delete@all",             "pairpolicy.manage@all",
      "topology.trace@all",       "device.force@all",            "device.delete@all",
      "device.endpoint@all",      "device.longlived@all",        "disconnect.manage@all",
      "terminal.use@all",         "terminal.config@all",         "authkey.create@all",
      "authkey.revoke@all",       "authkey.view@all",            "device.exit_node@all",
      "exitnode.govern@global",   "device.routes@all",           "route.govern@global",
  };
  c.delegatable = {
      "account.manage@global",  "vip.reclaim@global",     "server.settings@global",
      "upgrade.pause@global",   "pairpolicy.manage@self", "device.dial_override@self",
  };
  // Member, admin, then delegatable is the catalog order that AllCapsInCatalogOrder and AllCapMeta
  // hand out. The three lists share no string, so the 17, 27 and 6 entries give 50 without
  // duplicates; a new capability should go into just one of them.
  for (const auto* l : {&c.member, &c.admin, &c.delegatable}) c.all.insert(c.all.end(), l->begin(), l->end());

  // The template is the member and admin lists plus two self-scoped delegatable capabilities, 46
  // in all. The four global delegatable ones, such as account.manage@global, are left out.
  c.adminTemplate = c.member;
  c.adminTemplate.insert(c.adminTemplate.end(), c.admin.begin(), c.admin.end());
  c.adminTemplate.push_back("pairpolicy.manage@self");
  c.adminTemplate.push_back("device.dial_override@self");

  // Each of these is also a member capability.
  c.cliEquivalent = {
      "device.view@self",    "device.rename@self",  "device.delete@self", "device.exit_node@self",
      "device.longlived@self", "authkey.create@self", "authkey.revoke@self", "topology.view@self",
      "disconnect.view@self", "diag.view@self",
  };

  std::vector<std::string> readonly = {"device.view@self", "device.endpoint_history@self", "topology.view@self",
                                       "disconnect.view@self", "diag.view@self"};
  // Each preset starts as a copy of the smaller one, so they nest: 5, then 13, then 17
  // capabilities. The last equals the member list as a set, though in another order, so a new
  // member capability must be added to a preset here as well to keep that.
  std::vector<std::string> standard = readonly;
  for (const char* s : {"device.rename@self", "authkey.create@self", "authkey.revoke@self", "terminal.use@self",
                        "terminal.config@self", "diag.run@self", "topology.trace@self", "disconnect.manage@self"}) {
    standard.emplace_back(s);
  }
  std::vector<std::string> advanced = standard;
  for (const char* s : {"device.delete@self", "device.exit_node@self", "device.longlived@self",
                        "terminal.general@self"}) {
    advanced.emplace_back(s);
  }
  // The lists are moved only now, after the larger presets have been copied from them.
  c.presets = {
      Preset{"readonly", "只读", std::move(readonly)},
      Preset{"standard", "标准", std::move(standard)},
      Preset{"advanced", "高级", std::move(advanced)},
  };

  // Every catalog string grants what it names; vip.reclaim@global also
  // reaches every device's address. device.vip@all stands outside the
  // catalog.
  for (const auto& cap : c.all) c.grantsByStored[cap] = {grantOf(cap)};
  // Has to come after the loop, which would otherwise replace the pair with the single grant named
  // by the string.
  c.grantsByStored["vip.reclaim@global"] = {Grant{"vip.reclaim", ScopeGlobal}, Grant{"device.vip", ScopeAll}};
  // Can be looked up through Grants, yet IsKnownGrantable returns false for it and AllCapSet does
  // not contain it, as both go by the joined list.
  c.grantsByStored["device.vip@all"] = {Grant{"device.vip", ScopeAll}};

  c.actLabels = {
      {"device.view", "查看设备"},
      {"device.endpoint_history", "查看设备端点历史"},
      {"device.rename", "设备改名/备注"},
      {"device.delete", "删除设备"},
      {"device.control", "设备控制动作"},
      {"device.force", "设备强制处置：拉黑/暂停/强制升级"},
      {"device.exit_node", "出口节点开关"},
      {"device.longlived", "密钥有效期/长期有效"},
      {"device.routes", "子网路由配置"},
      {"device.endpoint", "公网端点覆盖"},
      {"device.dial_override", "连接策略覆盖"},
      {"topology.view", "查看拓扑"},
      {"topology.trace", "链路追踪"},
      {"disconnect.view", "查看断连记录"},
      {"disconnect.manage", "清理断连记录"},
      {"diag.view", "查看诊断结果"},
      {"diag.run", "发起诊断采集"},
      {"authkey.create", "创建授权密钥"},
      {"authkey.revoke", "吊销授权密钥"},
      {"authkey.view", "查看全舰队密钥列表"},
      {"terminal.use", "使用终端"},
      {"terminal.config", "终端配置"},
      {"terminal.general", "通用终端（不绑定设备）"},
      {"gateway.manage", "对外服务管理"},
      {"pairpolicy.manage", "配对策略/DERP 强制线路"},
      {"help.delete", "删除他人留言"},
      {"exitnode.govern", "出口节点治理（默认豁免等全局设置）"},
      {"route.govern", "子网路由治理（冲突列表等全局设置）"},
      {"server.settings", "服务器设置"},
      {"vip.reclaim", "VIP 回收"},
      {"device.vip", "改设备 IP"},
      {"upgrade.pause", "升级暂停"},
      {"account.manage", "账号管理（建号/改角色/重置密码）"},
      {"account.caps", "配置成员权限池"},
  };
  // Full labels for stored strings, used as they are. terminal.general would otherwise get a scope
  // suffix, and vip.reclaim@global has two grants, so no single grant label could describe it.
  c.labelOverrides = {
      {"terminal.general@self", "通用终端（不绑定设备）"},
      {"vip.reclaim@global", "VIP 回收 + 改任意设备 IP"},
  };
  return c;
}

// Built on the first call, which the language makes thread-safe, and constant afterwards.
// References and pointers into it stay valid while the program runs normally.
const Catalog& catalog() {
  static const Catalog c = build();
  return c;
}

bool in(const std::vector<std::string>& list, std::string_view cap) {
  return std::find(list.begin(), list.end(), cap) != list.end();
}

std::string_view scopeLabel(Scope sc) {
  switch (sc) {
    case ScopeSelf: return "自己的";
    case ScopeAll: return "任意账号";
    case ScopeGlobal: return "全局";
    default: return "unknown";
  }
}

// The widest reach decides: one ScopeAll grant gives "others" at once, while ScopeGlobal is only
// remembered in case ScopeAll follows. vip.reclaim@global has a global grant and then an all
// grant, so it lands in "others". An empty list gives "self".
Group groupOf(const std::vector<Grant>& grants) {
  bool global = false;
  for (const auto& g : grants) {
    if (g.Scope == ScopeAll) return "others";
    if (g.Scope == ScopeGlobal) global = true;
  }
  return global ? "global" : "self";
}

}  // namespace

// Returns null for a string that is not stored. The pointer refers to the shared catalog and must
// not be freed.
const std::vector<Grant>* detail::grantsOf(std::string_view cap) {
  const auto& t = catalog().grantsByStored;
  auto it = t.find(cap);
  return it == t.end() ? nullptr : &it->second;
}

// Hands out a copy; an unknown capability gives an empty list, not an error.
std::vector<Grant> Grants(std::string_view cap) {
  const auto* g = detail::grantsOf(cap);
  return g ? *g : std::vector<Grant>{};
}

std::vector<std::string> MemberCaps() { return catalog().member; }
std::vector<std::string> AdminCaps() { return catalog().admin; }
std::vector<std::string> DelegatableOwnerCaps() { return catalog().delegatable; }
std::vector<std::string> AllCapsInCatalogOrder() { return catalog().all; }
std::vector<std::string> AdminTemplateCaps() { return catalog().adminTemplate; }
std::vector<std::string> CLIEquivalentCaps() { return catalog().cliEquivalent; }
std::vector<Preset> MemberPresets() { return catalog().presets; }

// These checks compare the whole string, scope included: device.view@self is a member capability,
// device.view@all an admin one.
bool IsMemberCap(std::string_view cap) { return in(catalog().member, cap); }
bool IsAdminCap(std::string_view cap) { return in(catalog().admin, cap); }
bool IsDelegatableOwnerCap(std::string_view cap) { return in(catalog().delegatable, cap); }
bool IsKnownGrantable(std::string_view cap) { return in(catalog().all, cap); }

// Strings are taken as given, without a check against the catalog; callers that need known ones
// can ask IsKnownGrantable first.
CapSet NewCapSet(const std::vector<std::string>& caps) {
  CapSet s;
  s.caps_.insert(caps.begin(), caps.end());
  return s;
}

CapSet NewCapSetFromMap(const std::map<std::string, bool>& caps) {
  CapSet s;
  for (const auto& [k, v] : caps) {
    // An entry set to false counts the same as a missing one.
    if (v) s.caps_.insert(k);
  }
  return s;
}

CapSet AllCapSet() { return NewCapSet(catalog().all); }

// Joins the act's label and the scope in full-width brackets: device.view with ScopeSelf gives
// "查看设备（自己的）". An act without a label shows its raw name.
std::string GrantLabel(const Grant& g) {
  const auto& labels = catalog().actLabels;
  auto it = labels.find(g.Act);
  std::string out = it == labels.end() ? g.Act : it->second;
  out += "（";
  out += scopeLabel(g.Scope);
  out += "）";
  return out;
}

// Picks the label in three steps: an override, then the label of a single grant whose act is
// listed, then the raw string with Known left unset. For vip.reclaim@global the override applies,
// the group is "others" and GrantLabels has two entries. An unknown string gets no grants and so
// falls into the "self" group.
CapMetaResult CapMetaFor(std::string_view cap) {
  const auto& c = catalog();
  CapMetaResult r;
  r.Meta.Cap = std::string(cap);
  r.Meta.Grants = Grants(cap);
  if (auto it = c.labelOverrides.find(cap); it != c.labelOverrides.end()) {
    r.Meta.Label = it->second;
    // Known means that a readable label was found, not that the capability is in the catalog list:
    // device.vip@all is known here too.
    r.Known = true;
  } else if (r.Meta.Grants.size() == 1 && c.actLabels.contains(r.Meta.Grants[0].Act)) {
    r.Meta.Label = GrantLabel(r.Meta.Grants[0]);
    r.Known = true;
  } else {
    r.Meta.Label = std::string(cap);
  }
  r.Meta.Group = groupOf(r.Meta.Grants);
  if (auto it = c.notes.find(cap); it != c.notes.end()) r.Meta.Note = it->second;
  for (const auto& g : r.Meta.Grants) r.Meta.GrantLabels.push_back(GrantLabel(g));
  return r;
}

std::vector<CapMeta> AllCapMeta() {
  std::vector<CapMeta> out;
  // Known is dropped. An act added without a label would show up here under its raw string.
  for (const auto& cap : catalog().all) out.push_back(CapMetaFor(cap).Meta);
  return out;
}

}  // namespace rbac
