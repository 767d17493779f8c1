// In-place adoption of a terminal gateway (with its ttyd) and of a manual
// relay that a managed host had installed by hand.
#include "internal/coordsvc/hosts/termhost_adopt.h"

#include <algorithm>
#include <vector>

#include "internal/base/json.h"
#include "internal/coordsvc/devterm/devterm_ids.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/devterm/relayhost_state.h"
#include "internal/coordsvc/hosts/termhost_apply.h"
#include "internal/semver/semver.h"
#include "internal/store/frame.h"

namespace coordsvc {

namespace {

// Derives what the console shows and offers for adopted or adoptable hosts, from a stored row, the
// host's reported facts and an identification result. The terminal-gateway half and the relay half
// follow the same pattern: a chain of cases where the first match wins, so the order of the tests
// decides which condition is shown. When no earlier case applies to an adopted host,
// termHostApplyStateOf settles the apply state with a pending text built here. The
// program-replacement choice is kept apart because the host plan uses it too, so that console and
// plan agree. Nothing here reads or writes the store.
bool hasCap(const std::vector<std::string>& caps, std::string_view cap) {
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// Used to compare SHA-256 digests written in hex without regard to letter case; bytes outside A to
// Z pass through unchanged.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The comparison of two versions; none when either is not a strict one.
std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  auto c = semver::Compare(a, b);
  if (!c) return std::nullopt;
  return *c;
}

// A piece without a label here keeps its reported name, so it still appears in the pending text.
std::string pieceLabel(std::string_view piece) {
  if (piece == "termgw_unit") return "termgw 单元";
  if (piece == "webterm_unit") return "ttyd 单元";
  if (piece == "ttyd_tmpfiles") return "ttyd tmpfiles";
  return std::string(piece);
}

}  // namespace

std::string artifactVersion(const std::optional<protocol::TermRelayArtifact>& artifact) {
  return artifact ? artifact->Version : "";
}

std::string artifactVersionText(const std::optional<protocol::TermRelayArtifact>& artifact) {
  return artifact ? artifact->Version : "(暂无托管件)";
}

// --- Terminal-gateway hosts ---

ttydAdoptState ttydAdoptStateOf(const ttydAdoptStateInput& in) {
  const bool adopt = in.Row.Desired == "adopt";
  // Without fresh facts a row that is not adopted yields an empty state with no category. An
  // adopted one must still be shown, and release stays possible because it needs only the row.
  if (!in.Facts) {
    if (!adopt) return {};
    return {.Category = "unrecognized",
            .Text = "已接管 · 宿主最近没报合格的 ttyd 事实(宿主这一路零动作,托管标记保留)",
            .CanRelease = true};
  }
  const protocol::TermgwTtydFacts& f = *in.Facts;
  const protocol::TermHostProgress& p = f.Progress;
  const bool offersAdopt = hasCap(f.Caps, "adopt");

  if (adopt) {
    ttydAdoptState s{.CanRelease = true};
    // Identification is tested before progress, because progress from a host that is not
    // recognized, or whose key differs from the bound one, says nothing about this adoption.
    if (!in.Result.recognized()) {
      s.Category = "unrecognized";
      s.Text = "已接管 · 未识别:" + termHostAdoptReasonText(in.Result.Reason) + "(宿主这一路零动作,托管标记保留)";
    } else if (f.HostID != in.Row.HostID) {
      s.Category = "unrecognized";
      s.Text = "已接管 · 未识别:宿主报的宿主键与接管时绑定的 " + in.Row.HostID + " 不同(宿主这一路零动作)";
    } else if (p.Phase == "latched") {
      // A latched host counts as failed before its generation is looked at, so one latched at
      // generation 2 while the row asks for 3 shows the failure rather than an endless wait.
      s.Category = "failed";
      s.Text = termHostLatchedText(p);
    } else if (p.AdoptGen < in.Row.AdoptGen) {
      // With the row at generation 3 and the host still reporting 2, any drift it reports belongs
      // to the older adoption. Testing this before drift makes a re-adopt show as in progress at
      // once.
      s.Category = "adopting";
      s.Text = "接管中:等宿主对账器执行第 " + std::to_string(in.Row.AdoptGen) + " 代接管(约 2 分钟一轮;不重启)";
    } else if (p.Phase == "drift" || in.Result.Category == "drift") {
      s.Category = "drift";
      s.CanReadopt = in.ActionsAllowed && offersAdopt;
      // Drift can come from identification, which gives a reason and keys, or from the host's
      // phase alone, which gives neither and so gets a fixed text.
      s.Text = in.Result.Category == "drift"
                   ? "偏差:" + withKeys(termHostAdoptReasonText(in.Result.Reason), in.Result.Keys) + ";改回后可「重新接管」"
                   : "偏差:盘上件有指令级改动(有人手改),未覆盖;核对无误后可「重新接管」";
    } else {
      // A host that calls itself managed still has work waiting when its program must be replaced,
      // since that choice is made on this side by ttydBinaryAction.
      const bool pending = p.Phase == "apply_pending" || (p.Phase == "managed" && in.Replace);
      auto a = termHostApplyStateOf(p, in.Row.ApplyGen, in.Row.ApplyClickedAt, pending,
                                    ttydPendingText(f, in.BinaryText), "托管 · 正常", hasCap(f.Caps, "apply"),
                                    in.ActionsAllowed, in.Now);
      s.Category = std::move(a.State);
      s.Text = std::move(a.Text);
      s.CanApply = a.CanApply;
      s.CanReapply = a.CanReapply;
    }
    return s;
  }

  // The wish is already "none", but the host still reports progress from an adoption. A row never
  // adopted, or a host with no phase or one of "released", falls through to plain identification.
  if (in.Row.AdoptGen > 0 && p.AdoptGen > 0 && !p.Phase.empty() && p.Phase != "released") {
    return {.Category = "releasing", .Text = "释放中:等宿主去掉托管头(文件原样,零 systemctl)"};
  }
  if (in.Result.Category == "adoptable") {
    if (offersAdopt) return {.Category = "adoptable", .Text = "待接管", .CanAdopt = in.ActionsAllowed};
    return {.Category = "adoptable", .Text = "待接管(宿主 agent 升级到带接管的版本后出按钮)"};
  }
  return {.Category = in.Result.Category,
          .Text = ttydAdoptText(in.Result.Category, in.Result.Reason, in.Result.Keys)};
}

std::string ttydPendingText(const protocol::TermgwTtydFacts& facts, std::string_view binaryText) {
  std::vector<std::string> items;
  for (const auto& f : facts.Files) {
    if (f.Class == "restart_needed") items.push_back(pieceLabel(f.Name) + "规范化");
  }
  if (!binaryText.empty()) items.emplace_back(binaryText);
  // The host can report a pending apply while no file is marked for restart and the program stays,
  // so a general text stands in for an empty list.
  if (items.empty()) return "宿主报有要重启才能换的件";
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += "、";
    out += items[i];
  }
  return out;
}

std::string ttydBinaryAction(std::string_view hostVersion,
                             const std::optional<protocol::TermRelayArtifact>& artifact) {
  if (!artifact) return "keep";
  // A managed build older than kTtydMinVersion, or one whose version cannot be compared, is never
  // handed out. With v0.7.9 the answer is "keep" even for an unrecognised host program.
  auto floor = compareVersions(artifact->Version, kTtydMinVersion);
  if (!floor || *floor < 0) return "keep";
  // The empty version must be handled before the comparison, which would find it unusable and
  // answer "keep".
  if (hostVersion.empty()) return "replace";
  auto c = compareVersions(hostVersion, artifact->Version);
  if (!c || *c == 0) return "keep";
  // A host on v0.9.1 keeps it against a managed v0.9.0 unless AllowDowngrade is set; a host on
  // v0.8.2 is replaced either way.
  if (*c > 0 && !artifact->AllowDowngrade) return "keep";
  return "replace";
}

std::string ttydBinaryPending(std::string_view hostVersion,
                              const std::optional<protocol::TermRelayArtifact>& artifact) {
  // Asks the same function the plan uses, so the text appears exactly when a replacement is
  // planned.
  if (ttydBinaryAction(hostVersion, artifact) != "replace") return "";
  if (hostVersion.empty()) return "二进制 外来构建 → " + artifact->Version + "(替换)";
  auto c = compareVersions(hostVersion, artifact->Version);
  const char* word = c && *c > 0 ? "降级" : "升级";
  return "二进制 " + std::string(hostVersion) + " → " + artifact->Version + "(" + word + ")";
}

// --- Relays adopted in place ---

bool relayHostManual(std::string_view phase, const protocol::TermRelayHostFacts& facts) {
  return phase == "manual" || !facts.ManualRelayID.empty();
}

std::string relayHostHomeRegion(const store::DevTermRelay& relay, const std::optional<protocol::Device>& device) {
  // Without a device there is nothing to fall back on, so the relay's region is returned even when
  // it is empty.
  if (!relay.HomeRegionID.empty() || !device) return relay.HomeRegionID;
  return device->HomeRegionID;
}

protocol::TermRelayHostFacts decodeRelayHostFacts(std::string_view text) {
  protocol::TermRelayHostFacts facts;
  // On failure a fresh value is returned, so anything filled in before the error is dropped.
  if (!base::json::Decode(text, &facts)) return {};
  return facts;
}

// A release counts as finished only once the host reports a manual relay together with adoption
// facts. Then either the phase is "released", or the generation is 0 and the agent offers neither
// adopt nor apply. A generation of 0 from an agent that still offers adopt is not enough.
bool relayAdoptReleased(const protocol::TermRelayHostReport& report) {
  if (!relayHostManual(report.Phase, report.Facts) || !report.Facts.Adopt) return false;
  const auto& a = *report.Facts.Adopt;
  if (a.Progress.Phase == "released") return true;
  return a.Progress.AdoptGen == 0 && !hasCap(a.Caps, "adopt") && !hasCap(a.Caps, "apply");
}

relayAdoptStateInput relayAdoptStateInputOf(bool eligible, base::Time now,
                                            const std::optional<protocol::TermRelayArtifact>& termgw,
                                            const store::DevTermRelayHost& row,
                                            const protocol::TermRelayHostFacts& facts, const relayAdoptInput& ident) {
  // A releasing row is still bound to its relay, so it is identified against that relay and not
  // searched for afresh.
  const bool bound = row.AdoptState == "adopted" || row.AdoptState == "releasing";
  return {.Host = row,
          .Facts = facts,
          .Manual = relayHostManual(row.Phase, facts),
          .Result = bound ? relayAdoptIdentifyBound(ident) : relayAdoptIdentify(ident),
          .Eligible = eligible,
          .NoResponse = relayHostNoResponseAt(now, row),
          .Termgw = termgw,
          .Now = now,
          .Relay = ident.Relay};
}

relayAdoptState relayAdoptStateOf(const relayAdoptStateInput& in) {
  const store::DevTermRelayHost& row = in.Host;
  const std::optional<protocol::TermRelayAdoptFacts>& af = in.Facts.Adopt;
  const bool canAdopt = af && hasCap(af->Caps, "adopt");
  // Adds the relay's own apply report to a text, and leaves the text alone when there is no note.
  auto withReport = [&](std::string text) {
    const std::string note = relayApplyReportText(in.Relay, in.Now, row);
    if (!note.empty()) text += ";" + note;
    return text;
  };

  if (row.AdoptState == "adopted") {
    relayAdoptState s{.Locked = true, .CanRelease = true};
    const std::string base = "已接管中转 " + row.RelayID;
    if (in.NoResponse) {
      s.State = "unrecognized";
      s.Text = base + " · 宿主最近没上报(宿主零动作,托管标记保留)";
    } else if (!in.Manual && !af && row.ApplyGen > 0 && row.AppliedGen >= row.ApplyGen) {
      // After an apply the host may report neither a manual relay nor adoption facts. The row's
      // own counters then prove the state: ApplyGen 2 with AppliedGen 2 is managed, while
      // AppliedGen 1 falls to the unrecognized case below.
      s.State = "managed";
      s.Text = withReport("托管 · 正常(外部前门) · 已应用第 " + std::to_string(row.AppliedGen) + " 代");
    } else if (!in.Manual && !af) {
      s.State = "unrecognized";
      s.Text = base + " · 宿主不再报手工中转,也没报接管进度(宿主这一路照计划对账)";
    } else if (!af) {
      s.State = "unrecognized";
      s.Text = base + " · 宿主没报接管事实(宿主 agent 尚不支持接管;零动作)";
    } else if (!in.Result.recognized()) {
      s.State = "unrecognized";
      s.Text = base + " · 未识别:" + termHostAdoptReasonText(in.Result.Reason) + "(宿主零动作,托管标记保留)";
    } else if (af->Progress.Phase == "latched") {
      s.State = "failed";
      s.Text = termHostLatchedText(af->Progress);
    } else if (af->Progress.AdoptGen < row.AdoptGen) {
      s.State = "adopting";
      s.Text = "接管中:等宿主对账器执行第 " + std::to_string(row.AdoptGen) +
               " 代接管(预置托管件 / CA / 托管 tmpfiles / sysusers;不重启)";
    } else if (af->Progress.Phase == "drift" || in.Result.Category == "drift") {
      s.State = "drift";
      s.Text = in.Result.Category == "drift"
                   ? "偏差:" + withKeys(termHostAdoptReasonText(in.Result.Reason), in.Result.Keys) + ";改回后可「重新接管」"
                   : "偏差:盘上件有指令级改动(有人手改),未覆盖;核对无误后可「重新接管」";
      // Re-adoption works on a manual relay, so a host that no longer reports one can only be
      // released, and the text says so.
      s.CanReadopt = in.Eligible && canAdopt && in.Manual;
      if (!in.Manual) s.Text += "(宿主已不是手工中转:要改先「释放托管」)";
    } else {
      protocol::TermHostProgress p = af->Progress;
      // The row and the host each record the applied generation, and either may lag. With 1 from
      // the host and 2 in the row, the apply state is worked out from 2.
      p.AppliedGen = std::max(p.AppliedGen, row.AppliedGen);
      auto a = termHostApplyStateOf(p, row.ApplyGen, row.ApplyClickedAt, p.Phase == "apply_pending",
                                    relayAdoptPendingText(*af, in.Termgw), "托管 · 正常(外部前门)",
                                    hasCap(af->Caps, "apply"), in.Eligible, in.Now);
      s.State = std::move(a.State);
      s.Text = std::move(a.Text);
      // The plan gives an adopt section only to a host that reports a manual relay, so apply
      // buttons are withheld from others.
      s.CanApply = a.CanApply && in.Manual;
      s.CanReapply = a.CanReapply && in.Manual;
      if (s.State == "managed" && row.AppliedGen > 0) s.Text = withReport(std::move(s.Text));
    }
    return s;
  }

  if (row.AdoptState == "releasing") {
    // No action is offered while the release runs; the row stays locked until the host reports its
    // manual relay back.
    return {.State = "releasing",
            .Text = "释放中:等宿主去掉托管头(中转 " + row.RelayID + " 照常在跑;宿主报回手工中转后 coord 才解绑)",
            .Locked = true};
  }

  std::string id;
  // The adoption facts name the relay when present. Otherwise the manual ID is used only if it is
  // well formed, and an invalid one leaves the name empty.
  if (af) {
    id = af->RelayID;
  } else if (validDevTermRelayID(in.Facts.ManualRelayID)) {
    id = in.Facts.ManualRelayID;
  }
  relayAdoptState s{.State = in.Result.Category,
                    .Text = relayAdoptText(id, in.Result.Category, in.Result.Reason, in.Result.Keys)};
  if (in.Result.Category != "adoptable") return s;
  // The identification result stays "adoptable" in the next two cases; only the button is missing,
  // and the text says what it waits for.
  if (!canAdopt) {
    s.Text += "(宿主 agent 升级到带接管的版本后出按钮)";
  } else if (in.NoResponse) {
    s.Text += "(宿主最近没上报,上报恢复后出按钮)";
  } else {
    s.Text += ":绑定中转 " + af->RelayID;
    // A host already running termgw_relay is not told about a preplaced build.
    if (af->ExecProgram != "termgw_relay") s.Text += "、预置托管件 " + artifactVersionText(in.Termgw);
    s.Text += "、托管 tmpfiles / sysusers;不动单元;不重启";
    s.CanAdopt = in.Eligible;
  }
  return s;
}

std::string relayAdoptPendingText(const protocol::TermRelayAdoptFacts& facts,
                                  const std::optional<protocol::TermRelayArtifact>& termgw) {
  std::string out = "单元换托管渲染";
  if (facts.ExecProgram == "termgw_relay") {
    // A change of program is announced only when both digests are known and differ; a missing
    // digest leaves it out.
    const bool differs = termgw && !facts.ProgramSHA256.empty() &&
                         lowerASCII(facts.ProgramSHA256) != lowerASCII(termgw->SHA256);
    if (differs) out += ";程序文件 /usr/local/lib/velta/termgw-relay 换成托管件 " + artifactVersionText(termgw);
  } else {
    out += ";程序文件 /opt/velta/bin/termgw → 托管件 " + artifactVersionText(termgw);
  }
  return out + ";环境文件换托管渲染(不带令牌)";
}

base::Error relayAdoptStoreErr(const base::Error& storeErr) {
  if (IsVersionConflict(storeErr)) return Wrap("bad_state", "页面已过期:这台宿主刚被改过,请刷新再试", storeErr);
  // A duplicate means another host has bound this relay in the meantime, so the owner is asked to
  // refresh, as for a version conflict.
  if (base::Is(storeErr, store::ErrDuplicate)) {
    return Wrap("bad_state", "页面已过期:这个中转刚被另一台宿主绑定,请刷新再试", storeErr);
  }
  if (IsNotFound(storeErr)) return Wrap("not_found", "这台设备还没有上报过宿主信息", storeErr);
  return internalErr("set relay host adopt failed", storeErr);
}

}  // namespace coordsvc
