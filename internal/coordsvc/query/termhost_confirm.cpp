// The confirm sheets of the owner's clicks on a managed host. Each runs the
// check of its click over the reader and then only words what the host
// will do; nothing here writes, audits or locks.
#include "internal/coordsvc/query/termhost_confirm.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "internal/base/text.h"
#include "internal/coordsvc/devterm/devterm_page.h"
#include "internal/coordsvc/devterm/devterm_tickets.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/hosts/termhost_gates.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// Turns a host's reported facts into the wording of four sheets, two for adoption and two for an
// apply. The four Query methods take the same path: refuse a non-owner, open the reader, run a
// check function that yields the row, device and facts or a refusal, then fill a view from fixed
// sentences and lines chosen by the class of a piece. Later dereferences lean on that check, so it
// has to stay ahead of them. The views also carry the row's generations for the click that
// follows. The free functions map a piece's class or name to its text and hold no state.
constexpr std::string_view kRelayManagedProgram = "/usr/local/lib/velta/termgw-relay";
constexpr std::string_view kRelayManualProgram = "/opt/velta/bin/termgw";

// Both apply sheets show this text. The 15 minutes and the two-minute round are mere words here
// and nothing in these functions computes them, so a change to the real window has to be carried
// over by hand.
const char* const kApplyWindow =
    "点击后 15 分钟内有效:宿主对账器(约 2 分钟一轮)在这段时间里执行;过期宿主零动作,需要再点「应用」";

// Puts the separator before every item but the first, so an empty list gives "" and {"d", "L"}
// with "、" gives "d、L".
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The first 8 characters and "…" of a longer digest.
std::string cutDigest(std::string_view digest) {
  // A digest of 8 characters or fewer comes back whole, so an empty one stays empty and gains no
  // "…". Sixty-four "c" become "cccccccc…". The cut counts bytes, which equals characters for hex
  // text.
  if (digest.size() <= 8) return std::string(digest);
  return std::string(digest.substr(0, 8)) + "…";
}

// An empty view passes, so the caller has to settle the length itself; backupStamp does so before
// it calls this.
bool isDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A backup's "YYYYMMDD-HHMMSS" stamp read as UTC; none when it does not
// read.
std::optional<base::Time> backupStamp(std::string_view ts) {
  // The length test must come first: it keeps ts[8] and both substr calls in range, and it fixes
  // the digit runs at 8 and 6 characters.
  if (ts.size() != 15 || ts[8] != '-' || !isDigits(ts.substr(0, 8)) || !isDigits(ts.substr(9))) return std::nullopt;
  // "20260108-093000" is rebuilt as "2026-01-08T09:30:00Z". The digit test knows nothing of the
  // calendar; that is left to the parser, so "20261301-000000" gets this far and is refused here
  // for its month 13.
  auto t = base::Time::ParseRFC3339(fmt::format("{}-{}-{}T{}:{}:{}Z", ts.substr(0, 4), ts.substr(4, 2),
                                                ts.substr(6, 2), ts.substr(9, 2), ts.substr(11, 2), ts.substr(13, 2)));
  if (!t) return std::nullopt;
  return *t;
}

// Compares hex digests that may differ in letter case, "EE" being equal to "ee". Only A to Z are
// folded, so the result does not depend on a locale; texts of different length are unequal at
// once.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Classes are tested by exact text, and whatever is left over falls to the last line, which shows
// the raw class and promises no write. A "restart_needed" tmpfiles piece therefore reads as its
// path, ":restart_needed" and "(零写)".
std::string relayAdoptPieceAction(std::string_view cls, std::string_view path) {
  const std::string p(path);
  // A piece reported without a class is worded like an absent one: the managed rendering gets
  // written.
  if (cls.empty() || cls == "absent") return "写托管渲染 " + p + "(幂等,不重启)";
  if (cls == "managed") return p + " 已是托管渲染,无事";
  if (cls == "equivalent") return "换托管渲染 " + p + "(只差头与注释;幂等,不重启)";
  return p + ":" + std::string(cls) + "(零写)";
}

// Unlike the relay variant, this one has a text of its own for "blocked" and "restart_needed", and
// hands back an unknown or empty class unchanged instead of reading it as absent.
std::string ttydFileAction(std::string_view cls) {
  if (cls == "absent") return "写托管渲染 + systemd-tmpfiles --create(不重启)";
  if (cls == "blocked") return "偏差,零写";
  if (cls == "managed") return "已是托管渲染,无事";
  if (cls == "equivalent") return "换托管渲染 + daemon-reload(不重启)";
  if (cls == "restart_needed") return "记「待应用」,本次零写(M3「应用」时重启一次)";
  return std::string(cls);
}

// The keys are the piece names as the host reports them. A new piece name needs an entry here, or
// its line on both terminal-gateway sheets appears without a path.
std::string ttydPiecePath(std::string_view piece) {
  if (piece == "termgw_unit") return "/etc/systemd/system/velta-termgw.service";
  if (piece == "webterm_unit") return "/etc/systemd/system/velta-webterm.service";
  if (piece == "ttyd_tmpfiles") return "/etc/tmpfiles.d/velta-webterm-ttyd.conf";
  return "";
}

// Words the adoption or re-adoption of a manual relay. Both uses share the kept items, the
// exclusions, the binding and the release text; readopt changes the check's answer and the list of
// things to do.
base::Result<RelayAdoptConfirmView> Query::DevTermRelayHostAdoptConfirm(const base::Context& ctx,
                                                                        const rbac::Subject& who,
                                                                        std::string_view deviceID, bool readopt) {
  // Tested before the reader is opened, so a non-owner gets this same refusal whatever the state
  // of the device.
  if (!who.IsOwner) return base::Fail(ErrRelayAdoptOwnerOnly);
  TRY_ASSIGN(st, reader());
  // A refusal leaves the method here with the check's own error. Success is also what permits the
  // unguarded dereference of Facts.Adopt below: a host that reported no adoption facts is refused
  // in this call.
  TRY_ASSIGN(g, relayAdoptSheetCheck(ctx, termHostReadsOf(s_, *st), who, deviceID, readopt));
  const store::DevTermRelayHost& row = g.Row;
  const std::optional<store::DevTermRelay>& relay = g.Now.Ident.Relay;
  const protocol::TermRelayAdoptFacts& facts = *g.Now.State.Facts.Adopt;

  // The relay matched to the host's identity supplies the id; without a match the id stored on the
  // row stands in. Generation, Desired and AdoptGen are copied so that the click can be made
  // against exactly the row shown.
  RelayAdoptConfirmView v{.DeviceID = std::string(deviceID),
                          .Label = devTermDeviceName(g.Device),
                          .Generation = row.Generation,
                          .Desired = row.Desired,
                          .AdoptGen = row.AdoptGen,
                          .Readopt = readopt,
                          .RelayID = relay ? relay->RelayID : row.RelayID};
  // Without a matched relay these three keep their defaults: not the default relay, no entry, no
  // address.
  if (relay) {
    v.IsDefault = relay->IsDefault;
    v.EntryOrigin = relay->EntryOrigin;
    v.VirtualIP = relay->VirtualIP;
  }
  storeDevTermRelayNameReader names(*st);
  // Just this one row is handed over, so the map can name the relay through its own host. A failed
  // read ends the sheet as an internal error instead of showing it without a name.
  auto notes = devTermRelayNotes(ctx, names, devTermNoteScope{.All = true}, {row}, nullptr);
  if (!notes) return base::Fail(internalErr("read relay host device failed", notes.error()));
  // The name from the host's note wins over the name registered for the relay. It is the trimmed
  // note, while Label keeps the note's spaces: "  前门中转  " gives RelayName "前门中转" and an unchanged
  // Label.
  if (auto it = notes->find(v.RelayID); it != notes->end()) {
    v.RelayName = it->second;
  } else if (relay) {
    v.RelayName = relay->Name;
  }

  // A reference into v, not a copy, so RelayID must not be reassigned from here on while the texts
  // are built.
  const std::string& id = v.RelayID;
  v.Keep = {
      "中转 id " + id + "(原位接管保留 identity 里的 id,不派生新 id)",
      "中转证书与 mesh 身份(identity.json:VIP " + v.VirtualIP + "、注册时用掉的加入令牌哈希 " +
          cutDigest(facts.TokenHash) + ";不重新注册)",
      "入口 " + v.EntryOrigin + " 与中转行一字不动(不打回待注册、不签令牌、默认标记照旧)",
      "单元 /etc/systemd/system/velta-termgw-relay.service 与环境文件 /etc/velta/termgw-relay.env "
      "字节不变(换托管渲染归 M3「应用」,那时才重启一次)",
  };
  // Re-adoption gets one line, because the binding, the placing of the program and the CA copy in
  // the other branch describe a first adoption.
  if (readopt) {
    v.Do = {"接管代号 +1:宿主按当下的件重新分类(equivalent 写托管渲染;restart_needed 记「待应用」;blocked "
            "仍偏差、零写)"};
  } else {
    v.Do.push_back("宿主行绑定中转 " + id + "(此后这一行的通用开关、确认与「重试」不可用;要停先「释放托管」)");
    // Tells whether the relay's unit already starts the managed path. If so the program stays as
    // it is; otherwise the managed build is placed beside the running one, and the unit goes on
    // using the manual path.
    if (facts.ExecProgram == "termgw_relay") {
      v.Do.push_back("单元已指向托管件路径 " + std::string(kRelayManagedProgram) + ":程序文件不换(换件归 M3「应用」)");
    } else {
      v.Do.push_back("预置托管件 " + artifactVersionText(g.Now.State.Termgw) + " 到 " +
                     std::string(kRelayManagedProgram) + "(在跑的中转与崩溃拉起仍用 " +
                     std::string(kRelayManualProgram) + ",不受影响;不落「待重启」)");
    }
    v.Do.push_back("CA 拷贝到 /usr/local/lib/velta/coord-ca.crt");
    v.Do.push_back(relayAdoptPieceAction(facts.Tmpfiles.Class, "/etc/tmpfiles.d/velta-termgw-relay.conf"));
    v.Do.push_back(relayAdoptPieceAction(facts.Sysusers.Class, "/etc/sysusers.d/velta-termrelay.conf"));
    // An "equivalent" unit is the one class that earns a line, since it can be rewritten without a
    // restart. With "restart_needed" the list simply ends at the sysusers line.
    if (facts.Unit.Class == "equivalent") v.Do.push_back("中转单元只差头与注释:写托管渲染 + daemon-reload(不重启)");
  }
  v.DoNot = {
      "不重启中转(宿主前后核 MainPID / NRestarts 不变)",
      "不写本机 Caddyfile、不 reload Caddy(外部前门:前门随 coord 发版件走,对账器只核「入口指向中转 socket 的路由 ≥ "
      "1」与「/dt/ping 200」两格)",
      "不签令牌、不改中转行、不动 coord 本体 / agent / 库",
  };
  v.Binding = "绑定之后,吊销 / 删除 / 脱离 / 挂起这台设备(含重装它的 agent)会按现有吊销联动停用中转 " + id;
  // Appended to the same sentence, so the sheet for the default relay states the wider effect
  // right beside the binding it follows from.
  if (v.IsDefault) v.Binding += " —— " + id + " 是默认中转:经默认中转的全部设备终端会断";
  v.Release =
      "「释放托管」分两步、全程不停中转:① 点「释放」⇒ 宿主行保持绑定与 desired=on,计划带「释放」;② "
      "宿主删掉各件的托管头、报回手工中转之后 coord 才解绑(中转行仍 active、默认标记不变;已预置的托管件与 CA "
      "拷贝留着,无害)";
  return v;
}

// Words the adoption or re-adoption of a terminal-gateway host: each reported file, the program,
// the legacy pieces and the backups old enough to go. The last two also feed Irreversible.
base::Result<TermgwAdoptConfirmView> Query::TermgwHostAdoptConfirm(const base::Context& ctx, const rbac::Subject& who,
                                                                   std::string_view deviceID, bool readopt) {
  if (!who.IsOwner) return base::Fail(ErrTermgwAdoptOwnerOnly);
  TRY_ASSIGN(st, reader());
  // Kept in a variable because its Now is used again below: the check and the age of the backups
  // are then measured at the same moment.
  const termHostReads reads = termHostReadsOf(s_, *st);
  TRY_ASSIGN(sheet, termgwAdoptSheetCheck(ctx, reads, who, deviceID, readopt));
  const termgwAdoptGate& g = sheet.Gate;
  const protocol::TermgwTtydFacts& facts = g.Facts;
  const std::optional<protocol::TermRelayArtifact>& artifact = sheet.Artifact;
  const std::string& version = sheet.BuildVersion;

  // BinaryAction and BinaryPending are derived from the same version and artifact, so they agree.
  // When no artifact is found for the host, they come out as "keep" and "".
  TermgwAdoptConfirmView v{.DeviceID = std::string(deviceID),
                           .Label = devTermDeviceName(g.Device),
                           .HostID = facts.HostID,
                           .AdoptGen = g.Row.AdoptGen,
                           .Desired = g.Row.Desired,
                           .Readopt = readopt,
                           .BinaryAction = ttydBinaryAction(version, artifact),
                           .BinaryPending = ttydBinaryPending(version, artifact),
                           .LegacyState = facts.Legacy.State};
  for (const auto& f : facts.Files) {
    v.Files.push_back({.Piece = f.Name,
                       .Name = ttydPiecePath(f.Name),
                       .Class = f.Class,
                       .Action = ttydFileAction(f.Class),
                       .Keys = f.DiffKeys});
  }
  // Three outcomes: no reported digest leaves the text empty, a digest without a known version
  // reads as a foreign build, and a known one reads like "termgw v0.8.1".
  if (!facts.BinarySHA256.empty()) v.BinaryText = version.empty() ? "外来构建 · 版本未知" : "termgw " + version;
  // Any other legacy state leaves Legacy and LegacyTable empty and adds no irreversible step, so
  // paths are listed for removal just while the removal is still to come.
  if (facts.Legacy.State == "pending") {
    v.Legacy = {{std::string(kTtydLegacyScript), std::string(kTtydLegacyScriptSHA256)},
                {std::string(kTtydLegacyService), std::string(kTtydLegacyServiceSHA256)},
                {std::string(kTtydLegacyPath), std::string(kTtydLegacyPathSHA256)},
                {std::string(kTtydLegacyTimer), std::string(kTtydLegacyTimerSHA256)}};
    v.LegacyTable = std::string(kTtydLegacyTable);
    v.Irreversible.push_back("删除 #1679 遗留四件与 nft 表 " + v.LegacyTable +
                             "(宿主按上面的 sha 白名单逐件核过才删;不可逆:释放托管不会装回)");
  }
  const auto retain = std::chrono::duration_cast<base::Duration>(std::chrono::hours(24 * kTtydBackupRetainDays));
  for (const auto& b : facts.Backups) {
    auto at = backupStamp(b.TS);
    // Drops a stamp that does not parse and a backup younger than the limit. With 7 days the limit
    // is 168 hours: 6 days is skipped, 8 days is listed, and exactly 7 days is listed too, as the
    // comparison is strict. A stamp in the future has a negative age and is skipped.
    if (!at || reads.Now.Sub(*at) < retain) continue;
    v.Backups.push_back(b.Piece + " · " + b.TS + " · " + std::to_string(b.Size) + " 字节");
  }
  if (!v.Backups.empty()) {
    // Counts the backups listed above, not the reported ones: of three reported with ages of 8
    // days, 6 days and an unreadable stamp, the text says 1.
    v.Irreversible.push_back(fmt::format("满 {} 天的回退件 {} 件,在「托管 · 正常」后删除(不可逆)",
                                         kTtydBackupRetainDays, v.Backups.size()));
  }
  v.ZeroRestart =
      "全程不重启 termgw / ttyd(最多 daemon-reload);宿主前后核两单元 MainPID / NRestarts "
      "不变,要重启的件只记「待应用」(M3「应用」时才重启一次)";
  return v;
}

// Words an apply on an adopted terminal-gateway host. Generation stays 0 here, as this path is
// tracked by AdoptGen and ApplyGen alone.
base::Result<TermHostApplyConfirmView> Query::TermgwHostApplyConfirm(const base::Context& ctx,
                                                                     const rbac::Subject& who,
                                                                     std::string_view deviceID, bool reapply) {
  if (!who.IsOwner) return base::Fail(ErrApplyOwnerOnly);
  TRY_ASSIGN(st, reader());
  TRY_ASSIGN(g, termgwApplyCheck(ctx, termHostReadsOf(s_, *st), who, deviceID, reapply, nullptr));
  const protocol::TermgwTtydFacts& facts = g.Facts;

  TermHostApplyConfirmView v{.DeviceID = std::string(deviceID),
                             .Label = devTermDeviceName(g.Device),
                             .Relay = false,
                             .Reapply = reapply,
                             .Subject = "远端终端宿主 " + facts.HostID,
                             .AdoptGen = g.Row.AdoptGen,
                             .ApplyGen = g.Row.ApplyGen};
  bool ttyd = false;
  for (const auto& f : facts.Files) {
    // These three classes end in a managed rendering during the apply. A "managed" piece has
    // nothing to change, and any further class, such as "blocked", is not promised a write.
    if (f.Class != "restart_needed" && f.Class != "equivalent" && f.Class != "absent") continue;
    std::string line = ttydPiecePath(f.Name) + "(" + f.Class + ")→ 托管渲染";
    if (!f.DiffKeys.empty()) line += ";键名差异:" + joined(f.DiffKeys, "、");
    v.Pieces.push_back(std::move(line));
    // Every listed piece but the termgw unit brings the ttyd restart into the text, the tmpfiles
    // piece included.
    if (f.Name != "termgw_unit") ttyd = true;
  }
  // Both halves are needed: the action says that the program is swapped, and the artifact is
  // dereferenced for its version and digest.
  if (g.BinaryAction == "replace" && g.Artifact) {
    v.Pieces.push_back("程序文件 " + std::string(kRelayManualProgram) + ":" +
                       (g.BuildVersion.empty() ? std::string("外来构建") : g.BuildVersion) + " → 托管件 " +
                       g.Artifact->Version + "(sha256 " + shortSHA(g.Artifact->SHA256) + ")");
  }
  v.Restart = "恰一次重启:重启 termgw(velta-termgw.service)";
  if (ttyd) v.Restart += ",随后重启 ttyd(velta-webterm.service)";
  v.Restart += ";本机网页终端断开约数秒,tmux 会话不丢。每个应用代号至多重启一次";
  v.Verify =
      "核验(≤ 45 秒):新 MainPID、active、NRestarts 稳 10 秒;argv 规范;VIP:7688 在听;前门两格码同重启前;socket 200 "
      "且 /token 空;7681 零监听;换了件 ⇒ 盘上 sha = 目标 sha";
  v.Rollback =
      "核验不过 ⇒ 自动换回(还原备份 → daemon-reload → 重启 → 按重启前核旧形态),显示「应用失败 · "
      "已换回」并闩锁,核对后可「重新应用」;换回也不过 ⇒「换回失败」,这一路闩锁零写、不重试(需人工处理)";
  v.Window = kApplyWindow;
  if (reapply) v.Warn.push_back("重新应用 = 解闩:上一代应用没过、已换回;本次按当下的件与版本设定重新绑定目标");
  // An unset marker marks no host (every name contains the empty text).
  const std::string marker = base::ToLowerUnicode(s_.deps().OwnTermHostMarker);
  // The marker and the host name are both lower-cased, so the marker "lab-term" matches the host
  // name "LAB-TERM-1". A hit in the reported host id is enough as well.
  if (!marker.empty() && (base::ToLowerUnicode(g.Device.Hostname).find(marker) != std::string::npos ||
                          facts.HostID.find(marker) != std::string::npos)) {
    v.Warn.push_back("这是你自己的终端宿主(" + marker + "):重启期间你自己的网页终端也会断开约数秒");
  }
  return v;
}

// Words an apply on an adopted relay host. Pieces always holds three lines in a fixed order: the
// unit, the program file, the environment file.
base::Result<TermHostApplyConfirmView> Query::DevTermRelayHostApplyConfirm(const base::Context& ctx,
                                                                           const rbac::Subject& who,
                                                                           std::string_view deviceID, bool reapply) {
  if (!who.IsOwner) return base::Fail(ErrApplyOwnerOnly);
  TRY_ASSIGN(st, reader());
  TRY_ASSIGN(g, relayApplyCheck(ctx, termHostReadsOf(s_, *st), who, deviceID, reapply, nullptr));
  const store::DevTermRelayHost& row = g.Row;
  const protocol::TermRelayAdoptFacts& facts = *g.Now.State.Facts.Adopt;
  const std::optional<protocol::TermRelayArtifact>& termgw = g.Now.State.Termgw;
  // Tests that a relay was matched before reading its flag; an unmatched one is worded as not
  // being the default.
  const bool isDefault = g.Now.Ident.Relay && g.Now.Ident.Relay->IsDefault;
  const std::string& id = row.RelayID;
  // The target is built: there is a managed build.
  const std::string version = termgw ? termgw->Version : "";
  const std::string sha = termgw ? shortSHA(termgw->SHA256) : "";

  TermHostApplyConfirmView v{.DeviceID = std::string(deviceID),
                             .Label = devTermDeviceName(g.Device),
                             .Relay = true,
                             .Reapply = reapply,
                             .Subject = "中转 " + id + (isDefault ? "(默认中转)" : ""),
                             .Generation = row.Generation,
                             .AdoptGen = row.AdoptGen,
                             .ApplyGen = row.ApplyGen};
  v.Pieces.push_back("中转单元 /etc/systemd/system/velta-termgw-relay.service(" + facts.Unit.Class +
                     ")→ 托管渲染(ExecStart 指向 " + std::string(kRelayManagedProgram) + ")");
  if (facts.ExecProgram == "termgw_relay") {
    // All three conditions must hold before a swap is announced: a managed build, a reported
    // digest, and a difference beyond letter case. A host that reports no digest gets the "不换"
    // line below.
    const bool differs =
        termgw && !facts.ProgramSHA256.empty() && !equalFoldASCII(facts.ProgramSHA256, termgw->SHA256);
    if (differs) {
      v.Pieces.push_back("程序文件 " + std::string(kRelayManagedProgram) + "(sha256 " + shortSHA(facts.ProgramSHA256) +
                         ")→ 托管件 " + version + "(sha256 " + sha + ")");
    } else {
      v.Pieces.push_back("程序文件 " + std::string(kRelayManagedProgram) + " = 托管件 " + version + "(sha256 " + sha +
                         ",不换)");
    }
  } else {
    v.Pieces.push_back("程序文件 " + std::string(kRelayManualProgram) + " → 托管件 " + version + "(sha256 " + sha +
                       ",已预置在 " + std::string(kRelayManagedProgram) + ";旧程序文件留着)");
  }
  v.Pieces.push_back("环境文件 /etc/velta/termgw-relay.env → 托管渲染(不带令牌行;原件先备份,备份只记大小与时刻)");
  v.Restart = isDefault ? "恰一次重启:重启中转(velta-termgw-relay.service);" + id +
                              " 是默认中转 —— 经默认中转的全部设备终端会话断开约数秒"
                        : "恰一次重启:重启中转(velta-termgw-relay.service);经中转 " + id + " 的设备终端会话断开约数秒";
  // Added after the choice above, so the default relay and the others carry the same statement
  // about an unchanged identity.
  v.Restart += "。身份不变:relay_id / VIP / 证书(identity.json)原样,不重新注册、不要令牌;不换代";
  v.Verify =
      "核验(≤ 45 秒):新 MainPID、active、NRestarts 稳 10 秒;argv[0] = /usr/local/lib/velta/termgw-relay;identity.json "
      "三项与重启前相同;socket 属主 / 模式同前;两格 /dt/ping 码同前。核过 ⇒ 宿主写注册认领(下一轮 running、零重启、"
      "零令牌);coord 记「已应用」并看中转是否重新报到";
  v.Rollback =
      "核验不过 ⇒ 自动换回(还原单元与环境文件备份 → daemon-reload → 重启 → 按重启前核旧形态),显示「应用失败 · "
      "已换回」并闩锁,核对后可「重新应用」;换回也不过 ⇒「换回失败」,这一路闩锁零写、不重试(需人工处理)";
  v.Window = kApplyWindow;
  // CoordVia comes from the host's own report; "local" adds the note that the coordinator's other
  // parts on that machine stay untouched.
  if (g.Now.State.Facts.CoordVia == "local") {
    v.Warn.push_back("这台是 coord 本机:coord 本体、agent、Caddy、库都不动,只重启中转");
  }
  if (reapply) {
    v.Warn.push_back("重新应用 = 解闩:上一代应用没过、已换回;本次按当下宿主自报的托管渲染与版本设定重新绑定目标");
  }
  return v;
}

}  // namespace coordsvc
