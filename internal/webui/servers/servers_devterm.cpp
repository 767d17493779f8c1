// The device-terminal card of the servers page: its data, its GET and the
// writes of the switch, the owner's capability, the idle-reclaim time,
// the relay registry, the signing keys and the managed build version.
#include "internal/webui/servers/servers_devterm.h"

#include <ctime>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/coordsvc/devterm/devterm_keys.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/services.h"
#include "internal/webui/frame/authz.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/terminals/devterm_common.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/webhttp/webhttp.h"

namespace webui {

namespace {

// Answers for failBadRequest. The handlers compare their fields before they hand an operation to
// devtermServerWrite, so a request refused with one of these texts has changed nothing.
constexpr std::string_view kModeRefusal = "mode 必须显式为 off / pilot / on";
// The bounds are 10 minutes (600 s) and 30 days (30 × 86400 = 2592000 s). postServersDevTermIdle
// compares neither of them: it refuses only text that is no integer and passes the number on to
// SetIdleReclaim.
constexpr std::string_view kSecRefusal = "sec 必须是整数秒(600 – 2592000)";
constexpr std::string_view kGrantRefusal = "grant 必须显式为 \"1\" 或 \"0\"(这是授权开关:缺字段不等于撤销)";
constexpr std::string_view kActionRefusal = "action 必须显式为 pin(固定到填的版本)或 latest(改回跟最新)";
constexpr std::string_view kVersionRefusal = "固定要填版本号(vX.Y.Z);解除固定用「改回跟最新」";
constexpr std::string_view kReplaceRefusal = "替换默认中转要在确认框里输入 replace";
constexpr std::string_view kStepRefusal = "step 必须是 add_verify / promote / retire(紧急吊销走单独的按钮)";
constexpr std::string_view kRevokeRefusal = "紧急吊销要在确认框里输入 revoke";

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Puts one id on each line with no newline at the end, so {"a", "b"} becomes "a\nb".
// devtermSplitList takes a newline as a separator, so ids without commas or white space come back
// as the same list when the text is posted again.
std::string joinLines(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += '\n';
    out += id;
  }
  return out;
}

// Adapter for operations that issue no join token: both token fields stay empty, and the card is
// then rendered without one.
devtermWriteResult fromResult(base::Result<void> res) {
  if (!res) return {.Err = res.error()};
  return {};
}

// Adapter for operations that can return a token and an error together. With a side-effect error
// the token has still been issued, so it is kept beside the error: devtermServerWrite logs the
// error and shows the token. Dropping it here would lose the token from the answer.
devtermWriteResult fromToken(coordsvc::RelayTokenResult res, std::string relayID) {
  // Any other error means the operation failed, so the result carries the error alone and no token
  // or relay id.
  if (res.Err && !coordsvc::IsSideEffect(*res.Err)) return {.Err = std::move(res.Err)};
  return {.JoinToken = std::move(res.Token), .JoinTokenRelay = std::move(relayID), .Err = std::move(res.Err)};
}

}  // namespace

// On nullopt the response has already been written, so a caller must return at once without
// answering again.
std::optional<base::Values> devtermBodyForm(httpd::Request& r, httpd::Response& w) {
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) {
    failBadRequest(w, "bad form");
    return std::nullopt;
  }
  // Only the body's fields are handed on. A field given in the URL's query is not looked at by the
  // write handlers.
  return (*form)->Values.Body;
}

// ---- texts

std::vector<std::string> devtermSplitList(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  // The step is the width of the decoded character, not one byte, so a multi-byte character is
  // never cut in two. "a, b\n\nc" gives "a", "b", "c"; order and duplicates are kept.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t width = 1;
    const char32_t c = base::DecodeRune(text, i, width);
    // Only the ASCII comma is compared; a full-width comma is not white space either and stays
    // inside its piece.
    if (c == U',' || base::IsSpace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string is valid but its content is unspecified, so it must be cleared before
      // the next piece is collected.
      cur.clear();
    } else {
      // Copies the bytes as they stand in the text instead of encoding the decoded character
      // again.
      cur.append(text.substr(i, width));
    }
    i += width;
  }
  // The last piece has no separator after it, so the loop has not stored it yet.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string devtermFmtTime(const std::optional<base::Time>& t) {
  if (!t || t->IsZero()) return "—";
  const std::time_t secs = static_cast<std::time_t>(t->Unix());
  std::tm tm{};
  // localtime_r fills the caller's own tm, where localtime would use storage shared between
  // threads. It returns null when the year does not fit, and the dash is shown then too.
  if (!localtime_r(&secs, &tm)) return "—";
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  // strftime returns the length written, 16 for a four-digit year. Were the text too long for the
  // buffer it would return 0 and leave the content unspecified; building from n then gives an
  // empty string.
  return std::string(buf, n);
}

std::string devtermRelayStateText(std::string_view state) {
  if (state == "active") return "已注册";
  if (state == "pending") return "待注册";
  if (state == "disabled") return "已停用";
  return std::string(state);
}

std::string devtermKeyStateText(std::string_view state) {
  if (state == "active") return "签名中";
  if (state == "verify") return "只验证(下发、不签)";
  if (state == "retired") return "已退役";
  return std::string(state);
}

std::string devtermManagedTermgwText(const coordsvc::RelayTermgwView& v) {
  // A non-empty Setting is what marks a pinned version. With Setting "v1.2.0" and Latest "v1.3.0"
  // the line reads "固定 v1.2.0(最新可用:v1.3.0)"; with an empty Latest the placeholder takes the place
  // of the second version.
  if (!v.Setting.empty()) {
    return "固定 " + v.Setting + "(最新可用:" + (v.Latest.empty() ? std::string("暂无托管件") : v.Latest) + ")";
  }
  if (!v.Latest.empty()) return "跟最新可用版本:" + v.Latest;
  return "跟最新可用版本(暂无托管件)";
}

coordsvc::RelaySpec devtermRelaySpecFrom(const base::Values& form, bool isDefault) {
  // Nothing is refused here: a field of blanks becomes an empty string and goes to the service
  // like that. The default flag is the caller's choice, because saving reads it from the form
  // while replacing the default sets it regardless.
  return coordsvc::RelaySpec{
      .RelayID = trimmed(form.Get("relay_id")),
      .Name = trimmed(form.Get("name")),
      .EntryOrigin = trimmed(form.Get("entry_origin")),
      .IsDefault = isDefault,
  };
}

// ---- the card

templates::devtermServerCard devtermServerCardOf(const coordsvc::DevTermServerView& v, html::Secret csrf,
                                                 bool readOnly, bool owner, std::string joinToken,
                                                 std::string joinTokenRelay, std::string flash,
                                                 devtermCardSheet sheet) {
  templates::devtermServerCard c;
  // The parameter is moved from here, so later steps must take the token from c.CSRF.
  c.CSRF = std::move(csrf);
  c.IsReadOnly = readOnly;
  c.Mode = v.Mode;
  c.PilotAccounts = joinLines(v.Pilot.Accounts);
  c.PilotDevices = joinLines(v.Pilot.Devices);
  c.IdleReclaimSec = v.IdleReclaimSec;
  c.IdleReclaimText = humanizeDuration(std::chrono::seconds(v.IdleReclaimSec));
  // The switch is offered to the console owner alone, and not while the mode is "off".
  // OwnerGranted below does not depend on the mode, so a grant can be set on the card while its
  // switch is hidden.
  c.ShowOwnerSwitch = owner && v.Mode != "off";
  c.OwnerGranted = owner && v.OwnerGranted;
  c.JoinToken = html::Secret(std::move(joinToken));
  c.JoinTokenRelay = std::move(joinTokenRelay);
  c.Flash = std::move(flash);
  c.ShowRelayHosts = v.RelayHosts.has_value();
  // RelayHosts is optional. Without it the managed version fields and the host rows keep their
  // defaults, and ShowRelayHosts tells the template so.
  if (v.RelayHosts) {
    const coordsvc::RelayTermgwView& tg = v.RelayHosts->Termgw;
    c.ManagedTermgw = devtermManagedTermgwText(tg);
    c.ManagedTermgwPinned = !tg.Setting.empty();
    c.ManagedTermgwPinMissing = tg.PinnedUnavailable;
    c.ManagedTermgwLatest = tg.Latest;
    devtermFillRelayHosts(c, *v.RelayHosts);
  }
  // Each sheet carries the card's token and standby flag.
  auto withCard = [&c](auto& sheet) {
    if (!sheet) return;
    sheet->CSRF = c.CSRF;
    sheet->IsReadOnly = c.IsReadOnly;
  };
  // These calls must come after the card's token and flag are set and before the sheets are moved
  // into the card; otherwise a sheet's form would be rendered without the token.
  withCard(sheet.Confirm);
  withCard(sheet.Adopt);
  withCard(sheet.Ttyd);
  withCard(sheet.Apply);
  c.Confirm = std::move(sheet.Confirm);
  c.AdoptConfirm = std::move(sheet.Adopt);
  c.TtydConfirm = std::move(sheet.Ttyd);
  c.ApplyConfirm = std::move(sheet.Apply);
  c.Relays.reserve(v.Relays.size());
  for (const coordsvc::DevTermRelayAdminRow& row : v.Relays) {
    // CanDisable is false for "disabled" only, so a pending relay, or one in a state without a
    // label of its own, can still be disabled. A missing certificate or last-seen time is shown as
    // a dash.
    c.Relays.push_back(templates::devtermRelayAdminView{
        .RelayID = row.RelayID,
        .Name = row.Name,
        .EntryOrigin = row.EntryOrigin,
        .State = row.State,
        .StateText = devtermRelayStateText(row.State),
        .IsDefault = row.IsDefault,
        .VirtualIP = row.VirtualIP,
        .Online = row.Online,
        .CertExpires = devtermFmtTime(row.CertExpiresAt),
        .LastSeen = devtermFmtTime(row.LastSeenAt),
        .CanDisable = row.State != "disabled",
        .ManagedBy = row.HostDeviceID,
    });
  }
  c.Keys.reserve(v.Keys.size());
  for (const coordsvc::DevTermKeyRow& k : v.Keys) {
    c.Keys.push_back(templates::devtermKeyView{
        .Kid = k.Kid,
        .State = k.State,
        .StateText = devtermKeyStateText(k.State),
        .CreatedAt = devtermFmtTime(k.CreatedAt),
        .ActivatedAt = devtermFmtTime(k.ActivatedAt),
        .RetiredAt = devtermFmtTime(k.RetiredAt),
    });
  }
  return c;
}

base::Result<templates::devtermServerCard> devtermServerCardData(server& s, httpd::Request& r,
                                                                 std::string joinToken, std::string joinTokenRelay,
                                                                 std::string flash, devtermCardSheet sheet) {
  TRY_ASSIGN(snap, s.svc().Query.DevTermServer(r.ctx(), subjectFrom(r)));
  html::Secret csrf;
  // Without a session the token stays empty and the card is still built.
  if (const sessionInfo* si = sessionOf(r)) csrf = si->CSRF;
  return devtermServerCardOf(snap.Value, std::move(csrf), !s.deps.Writable, isOwnerCtx(r), std::move(joinToken),
                             std::move(joinTokenRelay), std::move(flash), std::move(sheet));
}

void renderDevTermServerCard(server& s, httpd::Request& r, httpd::Response& w, std::string joinToken,
                             std::string joinTokenRelay, std::string flash, devtermCardSheet sheet) {
  // The whole card is built before anything is rendered, so a failed read can still be answered as
  // an error and not as half a page.
  auto c = devtermServerCardData(s, r, std::move(joinToken), std::move(joinTokenRelay), std::move(flash),
                                 std::move(sheet));
  if (!c) return failInternalErr(w, "devterm server card", c.error());
  render(r, w, 200, s.tmplV2, "servers_devterm", *c);
}

void devtermServerWrite(server& s, httpd::Request& r, httpd::Response& w, std::string_view what,
                        std::string_view flash, const devtermWriteOp& op) {
  // op runs to its end inside this call, which is why the handlers' lambdas may capture their
  // locals by reference. Storing op for later would leave those references dangling.
  devtermWriteResult res = op(r.ctx(), subjectFrom(r));
  // Only Err is moved out here; the token and relay id in res are still intact for the render
  // below.
  if (auto err = logSideEffects(what, std::move(res.Err))) return devTermFail(w, what, *err);
  // The card is read after the write and so shows the new state. If that read fails, the answer is
  // an error although the write has been carried out.
  renderDevTermServerCard(s, r, w, std::move(res.JoinToken), std::move(res.JoinTokenRelay), std::string(flash));
}

// ---- handlers

void getServersDevTerm(server& s, httpd::Request& r, httpd::Response& w) {
  // A "confirm_host" in the query asks for the card with that host's confirmation dialog open; a
  // missing or blank one gives the plain card.
  const std::string host = trimmed(base::ParseQueryValues(r.RawQuery()).Get("confirm_host"));
  if (host.empty()) return renderDevTermServerCard(s, r, w, {}, {}, {});
  auto confirm = devtermRelayHostConfirmData(s, r, host);
  // When the dialog's data cannot be built, the failure is the whole answer and no card is
  // rendered.
  if (!confirm) return devtermRelayHostFail(w, "devterm relay host confirm view", confirm.error());
  renderDevTermServerCard(s, r, w, {}, {}, {}, {.Confirm = std::move(*confirm)});
}

void postServersDevTermMode(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = devtermBodyForm(r, w);
  if (!form) return;
  const std::string mode = form->Get("mode");
  // Only an empty mode is refused here; any other text reaches SetMode as posted, without
  // trimming.
  if (mode.empty()) return failBadRequest(w, kModeRefusal);
  // The lists are read and passed on in every mode, so a form that changes only the mode must post
  // the current lists too.
  coordsvc::DevTermPilot pilot{.Accounts = devtermSplitList(form->Get("pilot_accounts")),
                               .Devices = devtermSplitList(form->Get("pilot_devices"))};
  devtermServerWrite(s, r, w, "devterm set mode", "设备终端开关已更新",
                     [&](const base::Context& ctx, const rbac::Subject& who) {
                       return fromResult(s.svc().DevTerm.SetMode(ctx, who, mode, pilot));
                     });
}

void postServersDevTermIdle(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = devtermBodyForm(r, w);
  if (!form) return;
  const auto sec = canonicalFormInt(form->Get("sec"));
  if (!sec) return failBadRequest(w, kSecRefusal);
  devtermServerWrite(s, r, w, "devterm set idle reclaim", "空闲回收已更新",
                     [&](const base::Context& ctx, const rbac::Subject& who) {
                       return fromResult(s.svc().DevTerm.SetIdleReclaim(ctx, who, *sec));
                     });
}

void postServersDevTermOwnerSelf(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = devtermBodyForm(r, w);
  if (!form) return;
  const std::vector<std::string>& grants = form->All("grant");
  // The field must occur exactly once and be "1" or "0". A missing field must not be taken for a
  // revocation, and "grant=1&grant=0" is refused because it has two values, whichever comes first.
  if (grants.size() != 1 || (grants[0] != "1" && grants[0] != "0")) return failBadRequest(w, kGrantRefusal);
  const bool grant = grants[0] == "1";
  devtermServerWrite(s, r, w, "devterm owner terminal.use@self",
                     grant ? "已为 owner 账号授予 terminal.use@self" : "已撤销 owner 账号的 terminal.use@self",
                     [&](const base::Context& ctx, const rbac::Subject& who) {
                       return fromResult(s.svc().Accounts.SetOwnerTerminalSelf(ctx, who, grant));
                     });
}

void postServersDevTermManagedTermgw(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = devtermBodyForm(r, w);
  if (!form) return;
  const std::vector<std::string>& actions = form->All("action");
  if (actions.size() != 1) return failBadRequest(w, kActionRefusal);
  // An empty version means "follow the latest". The "latest" branch leaves it empty, and a version
  // posted along with that action is ignored.
  std::string version, flash;
  if (actions[0] == "pin") {
    const std::vector<std::string>& versions = form->All("version");
    // One non-blank value is required, since an empty one would pass for "follow the latest" and
    // undo the pin. The vX.Y.Z form itself is not checked here.
    if (versions.size() != 1 || trimmed(versions[0]).empty()) return failBadRequest(w, kVersionRefusal);
    version = trimmed(versions[0]);
    flash = "托管中转 termgw 已固定在 " + version + ":各托管宿主下一轮对账(约 2 分钟)换件,比已装的旧也照换";
  } else if (actions[0] == "latest") {
    flash = "托管中转 termgw 已改回跟最新可用版本";
  } else {
    return failBadRequest(w, kActionRefusal);
  }
  devtermServerWrite(s, r, w, "devterm set managed termgw", flash,
                     [&](const base::Context& ctx, const rbac::Subject& who) {
                       return fromResult(s.svc().DevTerm.SetRelayTermgwVersion(ctx, who, version));
                     });
}

void postServersDevTermRelaySave(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = devtermBodyForm(r, w);
  if (!form) return;
  // Only the exact value "1" makes the relay a default; anything else counts as no.
  const coordsvc::RelaySpec spec = devtermRelaySpecFrom(*form, form->Get("is_default") == "1");
  devtermServerWrite(s, r, w, "devterm relay save", "中转已登记",
                     [&](const base::Context& ctx, const rbac::Subject& who) -> devtermWriteResult {
                       auto token = s.svc().DevTerm.CreateRelay(ctx, who, spec);
                       if (!token) return {.Err = token.error()};
                       return {.JoinToken = std::move(*token), .JoinTokenRelay = spec.RelayID};
                     });
}

void postServersDevTermRelayDisable(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = devtermBodyForm(r, w);
  if (!form) return;
  const std::string id = trimmed(form->Get("relay_id"));
  devtermServerWrite(s, r, w, "devterm relay disable", "中转已停用",
                     [&](const base::Context& ctx, const rbac::Subject& who) {
                       return fromResult(s.svc().DevTerm.DisableRelay(ctx, who, id));
                     });
}

void postServersDevTermRelayDelete(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = devtermBodyForm(r, w);
  if (!form) return;
  const std::string id = trimmed(form->Get("relay_id"));
  devtermServerWrite(s, r, w, "devterm relay delete", "中转已删除",
                     [&](const base::Context& ctx, const rbac::Subject& who) {
                       return fromResult(s.svc().DevTerm.DeleteRelay(ctx, who, id));
                     });
}

void postServersDevTermJoinToken(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = devtermBodyForm(r, w);
  if (!form) return;
  const std::string id = trimmed(form->Get("relay_id"));
  devtermServerWrite(s, r, w, "devterm join token", "已重发加入令牌",
                     [&](const base::Context& ctx, const rbac::Subject& who) {
                       // The id is handed along so that the card can name the relay the new token
                       // belongs to.
                       return fromToken(s.svc().DevTerm.NewJoinToken(ctx, who, id), id);
                     });
}

void postServersDevTermReplaceDefault(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = devtermBodyForm(r, w);
  if (!form) return;
  // An exact comparison: "Replace" or a trailing blank is refused.
  if (form->Get("confirm") != "replace") return failBadRequest(w, kReplaceRefusal);
  const std::string oldID = trimmed(form->Get("old_relay_id"));
  // The new relay is always the default here, whatever "is_default" the form holds.
  const coordsvc::RelaySpec spec = devtermRelaySpecFrom(*form, true);
  devtermServerWrite(s, r, w, "devterm replace default relay", "默认中转已替换",
                     [&](const base::Context& ctx, const rbac::Subject& who) {
                       // The token belongs to the new relay, so the new id goes with it and not
                       // oldID.
                       return fromToken(s.svc().DevTerm.ReplaceDefaultRelay(ctx, who, oldID, spec), spec.RelayID);
                     });
}

void postServersDevTermKeyRotate(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = devtermBodyForm(r, w);
  if (!form) return;
  const std::string step = form->Get("step");
  // "emergency" is a step RotateTicketKey is also called with, but it is not accepted here. It
  // stays reachable only through postServersDevTermKeyRevoke, which asks for the typed word.
  if (step != "add_verify" && step != "promote" && step != "retire") return failBadRequest(w, kStepRefusal);
  devtermServerWrite(s, r, w, "devterm key rotate", "签名密钥已更新",
                     [&](const base::Context& ctx, const rbac::Subject& who) {
                       return fromResult(coordsvc::RotateTicketKey(s.svc(), ctx, who, step));
                     });
}

void postServersDevTermKeyRevoke(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = devtermBodyForm(r, w);
  if (!form) return;
  if (form->Get("confirm") != "revoke") return failBadRequest(w, kRevokeRefusal);
  devtermServerWrite(s, r, w, "devterm key revoke", "已紧急吊销:新签名密钥已启用,旧密钥已退役",
                     [&](const base::Context& ctx, const rbac::Subject& who) {
                       // The step is fixed in the code and not read from the form.
                       return fromResult(coordsvc::RotateTicketKey(s.svc(), ctx, who, "emergency"));
                     });
}

httpd::Handler serversDevTermHandler(server& s, std::string_view name) {
  using fn = void (*)(server&, httpd::Request&, httpd::Response&);
  // Built once, on the first call, and searched in order. A new handler of the card needs a row
  // here to be found by its name.
  static const std::pair<std::string_view, fn> table[] = {
      {"getServersDevTerm", getServersDevTerm},
      {"postServersDevTermMode", postServersDevTermMode},
      {"postServersDevTermIdle", postServersDevTermIdle},
      {"postServersDevTermOwnerSelf", postServersDevTermOwnerSelf},
      {"postServersDevTermManagedTermgw", postServersDevTermManagedTermgw},
      {"postServersDevTermRelaySave", postServersDevTermRelaySave},
      {"postServersDevTermRelayDisable", postServersDevTermRelayDisable},
      {"postServersDevTermRelayDelete", postServersDevTermRelayDelete},
      {"postServersDevTermJoinToken", postServersDevTermJoinToken},
      {"postServersDevTermReplaceDefault", postServersDevTermReplaceDefault},
      {"postServersDevTermKeyRotate", postServersDevTermKeyRotate},
      {"postServersDevTermKeyRevoke", postServersDevTermKeyRevoke},
      {"postServersDevTermRelayHostSet", postServersDevTermRelayHostSet},
      {"postServersDevTermRelayHostConfirm", postServersDevTermRelayHostConfirm},
      {"postServersDevTermRelayHostRetry", postServersDevTermRelayHostRetry},
      {"postServersDevTermRelayHostAdopt", postServersDevTermRelayHostAdopt},
      {"postServersTermgwHostAdopt", postServersTermgwHostAdopt},
  };
  for (const auto& [n, f] : table) {
    if (n == name) {
      // The handler owns a share of the server, so the server lives at least as long as the
      // handler does. shared_from_this requires that a shared_ptr already owns the server;
      // otherwise it throws.
      return [self = s.shared_from_this(), f](httpd::Request& r, httpd::Response& w) { f(*self, r, w); };
    }
  }
  // A misspelt name ends here without a message, so the caller has to check for an empty handler.
  return {};
}

}  // namespace webui
