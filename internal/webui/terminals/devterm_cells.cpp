// The relay and shell-user cells of a device-terminal row, aligned with its
// visible slots, and the sharing texts of its name cell: where a guest row
// comes from and why it cannot open, what an own device shares out, and what
// past dedicated guest accounts left on it.
#include <algorithm>
#include <chrono>

#include "internal/webui/terminals/devterm.h"
#include "internal/webui/frame/format.h"

namespace webui {

namespace {

using templates::devtermRelayOption;
using templates::devtermRelayRowView;
using templates::devtermSlotView;
using templates::devtermUserOption;
using templates::devtermUserRowView;

// Any other word, "empty" and unrecognised ones included, counts as not active, so the relay cell
// then takes its wording for opening rather than for entering a session.
bool activeState(std::string_view state) { return state == "in_use" || state == "detached" || state == "ending"; }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// A relay named by id: nothing for an empty id, the listed relay's name and
// entry, else the text of a relay that is gone.
struct relayName {
  std::string name;
  std::string entry;
  bool gone = false;
};
// Callers tell two misses apart: nullopt means no relay was named and the cell stays untouched,
// while a gone relay still yields a text to show, with an empty entry.
std::optional<relayName> relayNameOf(const coordsvc::DeviceTerminalsView& v, std::string_view id) {
  if (id.empty()) return std::nullopt;
  auto [relay, found] = v.Relay(id);
  if (!found) return relayName{"已停用的中转", "", true};
  return relayName{relay.Name, relay.EntryOrigin, false};
}

void setName(devtermRelayRowView& cell, const std::optional<relayName>& n) {
  if (!n) return;
  cell.Name = n->name;
  cell.Entry = n->entry;
  cell.Gone = n->gone;
}

// The slot of the row with that number (1..5); nullptr out of range.
const coordsvc::DevTermSlot* rowSlot(const coordsvc::DeviceTerminalRow& row, std::int64_t n) {
  // Slot numbers start at 1 and the vector at 0. The upper bound is the vector's real size, so a
  // row carrying fewer slots gives nullptr instead of a read past its end. The pointer refers into
  // row.Slots and must not outlive the row.
  if (n < 1 || n > static_cast<std::int64_t>(row.Slots.size())) return nullptr;
  return &row.Slots[static_cast<std::size_t>(n - 1)];
}

// Takes the word after the "designated_invalid:" prefix that devtermNoUserText cuts off.
std::string userInvalidText(std::string_view word) {
  if (word == "root") return "不能是 root";
  if (word == "nobody") return "不能是 nobody";
  if (word == "bad_name") return "用户名不合法";
  if (word == "not_found") return "用户不存在";
  if (word == "system_uid") return "不能是系统账号";
  if (word == "nologin_shell") return "该用户不能登录";
  if (word == "account_policy") return "被系统账户策略拒绝";
  return "原因未知";
}

// An unlisted kind is shown as its raw word, so a new kind of leftover still reaches the reader.
std::string residueItemText(std::string_view item) {
  if (item == "at") return "at 任务";
  if (item == "linger") return "linger 已开启";
  if (item == "crontab") return "crontab";
  if (item == "systemd_user") return "systemd 用户单元";
  if (item == "launch_agents") return "LaunchAgents";
  if (item == "authorized_keys") return "authorized_keys(共享期间改过)";
  return std::string(item);
}

}  // namespace

std::string devtermEmailText(std::string_view email) { return email.empty() ? "(账户未知)" : std::string(email); }

// An empty reason gives an empty text, which devtermUserRowsOf treats as no warning.
// "designated_invalid:root" has its prefix removed and becomes "指定的用户不可用(不能是 root)"; a reason that
// fits no case gets the general sentence at the end.
std::string devtermNoUserText(std::string_view reason) {
  if (reason.empty()) return "";
  if (reason == "mac_no_console_user" || reason == "windows_no_console_user") return "当前没有登录用户";
  if (reason == "linux_need_designation") return "请为这台设备指定用户";
  constexpr std::string_view kInvalid = "designated_invalid:";
  if (reason.starts_with(kInvalid)) return "指定的用户不可用(" + userInvalidText(reason.substr(kInvalid.size())) + ")";
  return "没有可用的系统用户";
}

// Compares by exact user name and looks at Bound alone, so an invitation still pending counts too.
// Ended shares are left out even while their windows remain. No match gives "", which callers use
// as the sign to add no note.
std::string devtermBoundTo(std::string_view user, const coordsvc::DeviceTerminalRow& row) {
  if (user.empty()) return "";
  std::vector<std::string> who;
  for (const auto& s : row.Shared) {
    if (s.Bound && s.User == user) who.push_back(devtermEmailText(s.GranteeEmail));
  }
  return join(who, "、");
}

std::vector<devtermUserOption> devtermUserOptionsOf(const coordsvc::DeviceTerminalRow& row) {
  std::vector<devtermUserOption> out;
  // Besides hiding the picker where it does not apply, this keeps eligible.front() below from
  // being called on an empty list.
  if (!row.Openable || !row.UserPickable || row.EligibleUsers.empty()) return out;
  const std::vector<std::string>& eligible = row.EligibleUsers;
  auto bound = [&](std::string_view user, std::string& label) {
    if (std::string to = devtermBoundTo(user, row); !to.empty()) label += "(已共享给 " + to + ")";
  };
  std::size_t from = 0;
  // The default gets its own entry only when it heads the eligible list. With ShellUser "alice"
  // and {alice, bob} the options are "alice(默认)" with an empty value, then "bob"; with ShellUser
  // "bob" they are the "选择用户…" prompt, then "alice" and "bob".
  if (!row.ShellUser.empty() && row.ShellUser == eligible.front()) {
    // The default is the sole candidate, so there is nothing to pick and the cell shows a plain
    // name.
    if (eligible.size() < 2) return out;
    devtermUserOption def{.Value = "", .Label = row.ShellUser + "(默认)", .Selected = true};
    bound(row.ShellUser, def.Label);
    out.push_back(std::move(def));
    // The front user already stands as the default entry; starting at 0 would list that user
    // twice.
    from = 1;
  } else {
    out.push_back({.Value = "", .Label = "选择用户…", .Selected = true});
  }
  for (std::size_t i = from; i < eligible.size(); ++i) {
    devtermUserOption o{.Value = eligible[i], .Label = eligible[i]};
    bound(eligible[i], o.Label);
    out.push_back(std::move(o));
  }
  // A disabled line at the end, so it can be read but not chosen as a user.
  if (row.EligibleTruncated) {
    out.push_back(
        {.Value = "", .Label = "名单已截断,只列前 " + std::to_string(kDevTermEligibleMax) + " 个", .Disabled = true});
  }
  return out;
}

// Works in passes: build one cell per visible slot, choose the cell that hosts the default-user
// edit, drop warnings that its open form makes redundant, then work out the heights. The heights
// must come last because they depend on which warnings survive.
std::vector<devtermUserRowView> devtermUserRowsOf(const std::vector<devtermSlotView>& visible,
                                                  std::string_view noUserText, bool unknown,
                                                  const coordsvc::DeviceTerminalRow& row) {
  std::vector<devtermUserOption> options = devtermUserOptionsOf(row);
  const std::string warning = row.ShellUser.empty() ? std::string(noUserText) : "";
  // The default-user form shows instead of a picker.
  if (!warning.empty() && row.ShellUserEditable) options.clear();

  std::vector<devtermUserRowView> cells;
  std::optional<std::size_t> firstEmpty;
  for (const devtermSlotView& slot : visible) {
    devtermUserRowView cell{.Slot = slot.Slot};
    if (slot.State == "empty") {
      // Taken before the push, so the size is the index this cell is about to get.
      if (!firstEmpty) firstEmpty = cells.size();
      // An empty slot shows the first that applies: the picker (with the warning, if there is
      // one), the bare warning, or the default user's name.
      if (!options.empty()) {
        cell.IsPicker = true;
        cell.Options = options;
        cell.Warn = warning;
      } else if (!warning.empty()) {
        cell.Warn = warning;
      } else {
        cell.User = row.ShellUser;
      }
    } else {
      cell.User = slot.User;
    }
    cells.push_back(std::move(cell));
  }
  std::optional<std::size_t> edit = firstEmpty;
  // With no empty slot and the state unknown, the first cell hosts the edit so that the default
  // user can still be changed.
  if (!edit && unknown && !cells.empty()) edit = 0;
  if (edit && row.ShellUserEditable) {
    devtermUserRowView& host = cells[*edit];
    host.EditHost = true;
    // The form opens by itself only where a warning has no picker to answer it. A host taken by
    // the fallback above is not an empty slot, has no warning, and so keeps its form closed.
    host.FormOpen = !host.Warn.empty() && !host.IsPicker;
    // Three empty slots would repeat the same warning three times; with the form open, the host
    // alone keeps it.
    if (host.FormOpen) {
      for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i != *edit) cells[i].Warn.clear();
      }
    }
  }
  for (auto& c : cells) c.Tall = !c.Warn.empty() && (c.IsPicker || c.FormOpen);
  return cells;
}

std::vector<devtermRelayOption> devtermSlotRelayOptionsOf(const coordsvc::DeviceTerminalsView& v,
                                                          const coordsvc::DevTermSlot& slot) {
  std::vector<devtermRelayOption> out;
  // The option marked First doubles as the preselected one. Without it at the head, a disabled
  // prompt holds the selection, so no relay looks chosen before the user picks one.
  if (slot.RelayOptions.empty() || !slot.RelayOptions.front().First) {
    out.push_back({.Value = "", .Label = "选择中转…", .Selected = true, .Disabled = true});
  }
  for (const auto& o : slot.RelayOptions) {
    auto [relay, found] = v.Relay(o.RelayID);
    // An option whose relay the view does not list has no name to show and is dropped.
    if (!found) continue;
    devtermRelayOption opt{
        .Value = o.RelayID, .Label = relay.Name, .Entry = relay.EntryOrigin, .Disabled = !o.Selectable};
    // The preselected option carries an empty value instead of its id, so leaving it alone names
    // no particular relay. Its label gives the role and, if needed, the state: an offline default
    // "r1" reads "r1(默认 · 离线)".
    if (o.First) {
      opt.Value.clear();
      opt.Selected = true;
      opt.Label = relay.Name + "(" + (slot.OpenRelayIsOriginal ? "原中转" : "默认") + (o.Online ? "" : " · 离线") + ")";
    } else if (!o.Online) {
      opt.Label = relay.Name + "(离线)";
    }
    out.push_back(std::move(opt));
  }
  return out;
}

std::vector<devtermRelayOption> devtermDefRelayOptionsOf(const std::vector<coordsvc::DevTermRelayOption>& relays,
                                                         std::string_view choice) {
  std::vector<devtermRelayOption> out;
  // Starts as unavailable and is enabled below once a server default is found. With no default and
  // no choice it stays both selected and disabled.
  devtermRelayOption follow{.Value = "", .Label = "跟服务器默认(不可用)", .Selected = choice.empty(), .Disabled = true};
  auto def = std::find_if(relays.begin(), relays.end(), [](const auto& r) { return r.IsDefault; });
  if (def != relays.end()) {
    follow.Label = "跟服务器默认(" + def->Name + (def->Online ? "" : " · 离线") + ")";
    follow.Disabled = false;
  }
  bool listed = false;
  // Held back because the entry for a retired choice goes first, and whether it is needed is known
  // only after the whole list has been walked.
  std::vector<devtermRelayOption> each;
  for (const auto& r : relays) {
    std::vector<std::string> tags;
    if (r.IsDefault) tags.emplace_back("服务器默认");
    if (!r.Online) tags.emplace_back("离线");
    devtermRelayOption o{.Value = r.RelayID, .Label = r.Name, .Entry = r.EntryOrigin, .Selected = r.RelayID == choice};
    if (!tags.empty()) o.Label += "(" + join(tags, " · ") + ")";
    listed = listed || o.Selected;
    each.push_back(std::move(o));
  }
  // The saved choice is no longer among the relays. It is kept as a selected, disabled entry so
  // the list shows the real setting instead of seeming to follow the default.
  if (!choice.empty() && !listed) {
    out.push_back({.Value = std::string(choice), .Label = "已停用的中转(不可用)", .Selected = true, .Disabled = true});
  }
  out.push_back(std::move(follow));
  for (auto& o : each) out.push_back(std::move(o));
  return out;
}

std::vector<devtermRelayRowView> devtermRelayRowsOf(const coordsvc::DeviceTerminalsView& v,
                                                    const coordsvc::DeviceTerminalRow& row,
                                                    const std::vector<devtermSlotView>& visible, bool unknown) {
  std::vector<devtermRelayRowView> cells;
  std::optional<std::size_t> firstEmpty;
  const bool anyRelay = !v.Relays.empty();
  for (const devtermSlotView& sv : visible) {
    devtermRelayRowView cell{.Slot = sv.Slot, .Shape = sv.State};
    const bool active = activeState(sv.State);
    // Noted before the slot lookup, so an empty cell without slot data can still host the edit.
    if (sv.State == "empty" && !firstEmpty) firstEmpty = cells.size();
    const coordsvc::DevTermSlot* slot = rowSlot(row, sv.Slot);
    // The bare cell is pushed anyway; skipping it would shift later cells against the visible
    // slots.
    if (!slot) {
      cells.push_back(std::move(cell));
      continue;
    }
    if (slot->RelayCell == "picker") {
      cell.IsPicker = true;
      cell.Options = devtermSlotRelayOptionsOf(v, *slot);
      // A live session already has its relay, so the missing default matters only when a new one
      // would be opened.
      if (!active && row.DefaultRelayID.empty()) cell.Warn = "默认中转不可用";
    } else if (slot->RelayCell == "switch") {
      // A switch shows both: the relay the session came through and the options for entering by
      // another.
      cell.IsSwitch = true;
      cell.Options = devtermSlotRelayOptionsOf(v, *slot);
      setName(cell, relayNameOf(v, slot->RelayID));
    } else if (active) {
      setName(cell, relayNameOf(v, slot->RelayID));
      // The session keeps the name of its inactive relay, and Via adds the one that entering would
      // use instead. The id is tested for being empty because only a named relay may be announced.
      if (slot->RelayTrouble == "inactive" && row.Openable) {
        if (auto [next, found] = v.Relay(slot->OpenRelayID); found && !slot->OpenRelayID.empty()) {
          cell.Via = "将经 " + next.Name;
        }
      }
    } else if (!slot->OpenRelayID.empty()) {
      setName(cell, relayNameOf(v, slot->OpenRelayID));
    } else if (anyRelay) {
      // Reached when there are relays but none to open through. With no relay at all the cell
      // stays blank.
      cell.Warn = "默认中转不可用";
    }
    if (cell.IsPicker || cell.IsSwitch) {
      cell.PickTitle = active ? "经哪台中转进入这个会话(会话在设备上,换中转不丢会话);换中转进入之后,请关掉原来那个标签页。"
                                "延迟只作参考,不会自动换"
                              : "经哪台中转打开(只对这一次打开有效,不改默认中转);延迟只作参考,不会自动换";
      cell.PickAria = std::string("经哪台中转") + (active ? "进入" : "打开") + " 终端 #" + std::to_string(sv.Slot);
    }
    cells.push_back(std::move(cell));
  }
  std::optional<std::size_t> edit = firstEmpty;
  if (!edit && unknown && !cells.empty()) edit = 0;
  // Without any relay there is no default to choose, so no cell offers the edit.
  if (edit && anyRelay) cells[*edit].EditHost = true;
  // A warning takes extra height only together with a picker; alone it fits the normal row.
  for (auto& c : cells) c.Tall = !c.Warn.empty() && c.IsPicker;
  return cells;
}

// Whole units, rounded down: 71 hours give 71 / 24 = 2 days, 47.5 hours give "剩 47 小时". Days start
// at 48 hours, so "剩 1 天" never appears. A negative rest would read as under an hour, so the
// caller handles expiry first.
std::string shareDTRemainText(base::Time end, base::Time now) {
  using namespace std::chrono;
  const base::Duration left = end.Sub(now);
  if (left >= hours(48)) return "剩 " + std::to_string(duration_cast<hours>(left).count() / 24) + " 天";
  if (left < hours(1)) return "剩不到 1 小时";
  return "剩 " + std::to_string(duration_cast<hours>(left).count()) + " 小时";
}

std::string devtermSharedFromText(base::Time now, const coordsvc::DeviceTerminalRow& row) {
  std::string text = "共享自 " + devtermEmailText(row.OwnerEmail);
  if (row.GrantNever) return text + " · 不限期";
  if (row.GrantUntil) {
    // The end instant itself already counts as expired.
    if (!now.Before(*row.GrantUntil)) return text + " · 已到期 " + devtermTimeText(*row.GrantUntil);
    return text + " · " + shareDTRemainText(*row.GrantUntil, now);
  }
  return text;
}

std::string devtermGranteeReasonText(const coordsvc::DeviceTerminalRow& row) {
  const std::string& reason = row.GranteeReason;
  if (reason == "expired") {
    if (row.GrantUntil) return "已到期(" + devtermTimeText(*row.GrantUntil) + ")";
    return "已到期";
  }
  if (reason == "offline") return "设备离线";
  if (reason == "slots_full") {
    const std::int64_t max = row.GuestSessionsMax;
    // The larger number is shown so that a full device never reads as having room: 1 session of 2
    // prints "2/2", while 3 of 2 prints "3/2".
    return "设备上的共享窗口已满(" + std::to_string(std::max(row.GuestSessions, max)) + "/" + std::to_string(max) + ")";
  }
  if (reason == "user_unavailable") return "主人设定的用户 " + row.ShellUser + " 在设备上暂不可用,请联系主人";
  return "暂不可用,请联系主人";
}

// Returns one view per share, in row order, and beside them a note on how old the window data is,
// empty when none is needed.
std::pair<std::vector<templates::devtermSharedView>, std::string> devtermSharedViewsOf(
    const coordsvc::DeviceTerminalRow& row) {
  std::vector<templates::devtermSharedView> out;
  std::size_t sessions = 0;
  for (const auto& s : row.Shared) {
    const std::string who = devtermEmailText(s.GranteeEmail);
    const std::size_t n = s.Sessions.size();
    sessions += n;
    const std::string count = n > 0 ? std::to_string(n) + " 个窗口" : "无窗口";
    templates::devtermSharedView sv;
    // Checked in this order, an ended share with windows left is not called active, and a pending
    // invitation shows neither expiry nor hold.
    if (!s.Bound) {
      sv.Text = who + " 的窗口(共享已结束,设备还没收口)· " + count;
    } else if (s.Pending) {
      sv.Text = "已邀请 · " + who + " 以 " + s.User + " · 待对方接受";
    } else {
      sv.Text = "共享中 · " + who + " 以 " + s.User + " · " + count;
      if (s.Expired) sv.Text += " · 已到期";
      if (s.Hold) sv.Text += " · 挂起中";
    }
    if (s.Bound && s.Dedicated) sv.Text += " · 专用账号";
    std::vector<std::string> lines;
    for (const auto& ss : s.Sessions) {
      std::string line = "#" + std::to_string(ss.Slot);
      if (!ss.User.empty()) line += " " + ss.User;
      line += " · ";
      line += ss.State == "in_use" ? "使用中" : "空闲 " + humanizeDuration(std::chrono::seconds(ss.IdleSec));
      if (!ss.CreatedAt.IsZero()) line += " · 开始于 " + devtermTimeText(ss.CreatedAt);
      lines.push_back(std::move(line));
    }
    sv.Title = join(lines, "\n");
    sv.Viewer = s.GranteeAccountID;
    sv.ShareID = s.ShareID;
    // Depends on windows alone, so an ended share whose windows are still there can be closed too.
    sv.CanEnd = n > 0;
    out.push_back(std::move(sv));
  }
  std::string stale;
  // The note needs a window to be stale about: an offline device without any gets none, nor does
  // one whose last contact is unknown.
  if (sessions > 0 && !row.Online && row.LastSeenAt) stale = "设备离线,数据截至 " + devtermTimeText(*row.LastSeenAt);
  return {std::move(out), std::move(stale)};
}

// Names in order of first appearance, without repeats: shares for bob, amy and bob give "bob、amy".
// Pending shares are included, ended ones are not.
std::string devtermSharedUsers(const coordsvc::DeviceTerminalRow& row) {
  std::vector<std::string> users;
  for (const auto& s : row.Shared) {
    if (!s.Bound || s.User.empty()) continue;
    if (std::find(users.begin(), users.end(), s.User) == users.end()) users.push_back(s.User);
  }
  return join(users, "、");
}

std::vector<std::string> devtermResidueTexts(const std::vector<coordsvc::DevTermResidue>& residues) {
  std::vector<std::string> out;
  for (const auto& res : residues) {
    std::string text = "曾共享的账号 " + res.User;
    if (!res.ViewerEmail.empty()) text += "(给 " + res.ViewerEmail + ")";
    std::vector<std::string> items;
    for (const auto& it : res.Items) items.push_back(residueItemText(it));
    // Processes left behind join the same list as the files and jobs, so one sentence covers both.
    if (res.Remaining > 0) items.push_back("专用账号收口后仍有 " + std::to_string(res.Remaining) + " 个进程");
    text += " 仍留有:" + join(items, "、") + "——请上设备处理,或删除这个账号";
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace webui
