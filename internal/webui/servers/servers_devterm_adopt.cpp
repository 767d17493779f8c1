// The owner's adoption and apply clicks on a managed host of the
// device-terminal card: a hand-installed relay or a terminal-gateway host is
// adopted in place, re-adopted after a drift, released, and its pieces
// applied or re-applied. Every click but a release is two steps: the first
// post answers the card with the service's sheet, the sheet's own post
// carries back the generations it was rendered with. The console compares
// nothing itself; the service refuses a stale sheet.
#include <optional>
#include <string>

#include "internal/base/text.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/hosts/termhost_adopt.h"
#include "internal/coordsvc/hosts/termhost_apply.h"
#include "internal/webui/frame/authz.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/terminals/devterm_common.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/servers/servers_devterm.h"

namespace webui {

namespace {

// The refusal texts go out as plain response bodies, and the tests in
// servers_devterm_adopt_test.cpp compare them word for word, so a change of wording has to be made
// in both places.
constexpr std::string_view kActionRefusal =
    "action 必须是 adopt / readopt / confirm_adopt / confirm_readopt / release / apply / reapply / confirm_apply / "
    "confirm_reapply";
constexpr std::string_view kAdoptGenRefusal = "adopt_gen 必须是整数(页面渲染时的接管代号);请刷新再试";
constexpr std::string_view kGenerationRefusal = "generation 必须是整数(页面渲染时的代号);请刷新再试";
constexpr std::string_view kApplyGenRefusal = "apply_gen 必须是整数(页面渲染时的应用代号);请刷新再试";
constexpr std::string_view kRelayDesiredRefusal = "desired 必须是 on / off(页面渲染时的期望);请刷新再试";
constexpr std::string_view kTtydDesiredRefusal = "desired 必须是 none / adopt(页面渲染时的期望);请刷新再试";
// This text and kApplyStale answer a bare store conflict with 409. The service's own stale
// refusals carry the same words but come back as 400, so the status is the only difference between
// the two paths.
constexpr std::string_view kTtydStale = "页面已过期:这台终端宿主的托管状态刚变过,请刷新再试";
constexpr std::string_view kApplyStale = "页面已过期:这台宿主的托管 / 应用状态刚变过,请刷新再试";
constexpr std::string_view kReadoptFlash = "已重新接管:宿主对账器约 2 分钟内按当下的件重新分类(不重启)";

// What a posted action asks for.
enum class adoptStep { AdoptSheet, ApplySheet, Release, ConfirmAdopt, ConfirmApply, Unknown };

// Matching is exact and case-sensitive: "ADOPT", "adopt " and an empty action all end as Unknown.
// The plain and the re- variant share one step, so callers look at the action string again to tell
// them apart.
adoptStep stepOf(std::string_view action) {
  if (action == "adopt" || action == "readopt") return adoptStep::AdoptSheet;
  if (action == "apply" || action == "reapply") return adoptStep::ApplySheet;
  if (action == "release") return adoptStep::Release;
  if (action == "confirm_adopt" || action == "confirm_readopt") return adoptStep::ConfirmAdopt;
  if (action == "confirm_apply" || action == "confirm_reapply") return adoptStep::ConfirmApply;
  return adoptStep::Unknown;
}

// Both confirm handlers use this, so the relay and the terminal route promise the same thing; only
// the quoted button name changes with reapply.
std::string applyFlash(bool reapply) {
  return std::string("已点「") + (reapply ? "重新应用" : "应用") +
         "」:宿主对账器约 2 分钟内执行(恰一次重启;核验不过自动换回;15 分钟内有效)";
}

// One posted integer field; nullopt after answering 400 with refusal.
std::optional<std::int64_t> intField(const base::Values& form, std::string_view name, std::string_view refusal,
                                     httpd::Response& w) {
  // A missing field, an empty one, "1.0" and "x" all count as no integer. The 400 is already
  // written when nullopt comes back, so a caller must return at once and not answer again.
  auto v = devtermFormInt(form.Get(std::string(name)));
  if (!v) failBadRequest(w, refusal);
  return v;
}

using failFn = void (*)(httpd::Response&, std::string_view, const base::Error&);

// This and ttydApplyFail fix the relay argument of devtermHostApplyFail, because failFn is a plain
// function pointer with no room for a fourth parameter.
void relayApplyFail(httpd::Response& w, std::string_view what, const base::Error& err) {
  devtermHostApplyFail(w, what, err, true);
}
void ttydApplyFail(httpd::Response& w, std::string_view what, const base::Error& err) {
  devtermHostApplyFail(w, what, err, false);
}

// A write's answer: a side-effect error counts as success, another is
// answered by fail; on success the card with the flash.
void adoptWriteDone(server& s, httpd::Request& r, httpd::Response& w, std::string_view what,
                    base::Result<void> res, std::string flash, failFn fail) {
  // A successful result leaves err empty. logSideEffects then decides what is left: an error it
  // hands back goes to fail and ends the request, while anything it absorbs still reaches the
  // card, because the write itself has happened.
  std::optional<base::Error> err;
  if (!res) err = res.error();
  if (auto left = logSideEffects(what, std::move(err))) return fail(w, what, *left);
  renderDevTermServerCard(s, r, w, {}, {}, std::move(flash));
}

}  // namespace

// Categories that are waiting or in transition get an empty class, so they show no badge colour. A
// category this list does not know, including the empty one, falls through to the muted style
// instead of failing.
std::string devtermAdoptClass(std::string_view category) {
  if (category == "managed") return "v2-badge online";
  if (category == "drift") return "v2-badge warn";
  if (category == "failed") return "v2-badge danger";
  if (category == "adoptable" || category == "adopting" || category == "releasing" || category == "apply_pending") {
    return {};
  }
  return "v2-muted";
}

// The sheet is read as the requesting subject, so the service can refuse it for that person.
// TRY_ASSIGN passes a service error straight to the caller, which picks the matching fail
// function; this and its three siblings write no response themselves.
base::Result<templates::devtermRelayAdoptConfirmView> devtermRelayAdoptConfirmData(server& s, httpd::Request& r,
                                                                                   std::string_view deviceID,
                                                                                   bool readopt) {
  TRY_ASSIGN(v, s.svc().Query.DevTermRelayHostAdoptConfirm(r.ctx(), subjectFrom(r), deviceID, readopt));
  return templates::devtermRelayAdoptConfirmView{.V = std::move(v)};
}

base::Result<templates::devtermHostApplyConfirmView> devtermRelayApplyConfirmData(server& s, httpd::Request& r,
                                                                                  std::string_view deviceID,
                                                                                  bool reapply) {
  TRY_ASSIGN(v, s.svc().Query.DevTermRelayHostApplyConfirm(r.ctx(), subjectFrom(r), deviceID, reapply));
  return templates::devtermHostApplyConfirmView{.V = std::move(v)};
}

base::Result<templates::devtermTtydAdoptConfirmView> devtermTtydAdoptConfirmData(server& s, httpd::Request& r,
                                                                                 std::string_view deviceID,
                                                                                 bool readopt) {
  TRY_ASSIGN(v, s.svc().Query.TermgwHostAdoptConfirm(r.ctx(), subjectFrom(r), deviceID, readopt));
  return templates::devtermTtydAdoptConfirmView{.V = std::move(v)};
}

base::Result<templates::devtermHostApplyConfirmView> devtermTtydApplyConfirmData(server& s, httpd::Request& r,
                                                                                 std::string_view deviceID,
                                                                                 bool reapply) {
  TRY_ASSIGN(v, s.svc().Query.TermgwHostApplyConfirm(r.ctx(), subjectFrom(r), deviceID, reapply));
  return templates::devtermHostApplyConfirmView{.V = std::move(v)};
}

// The bare conflict has to be tested first, since only that case gets the 409 with the
// page-expired text. Every other error, the service's own stale refusal included, goes to
// devTermFail.
void devtermTtydAdoptFail(httpd::Response& w, std::string_view what, const base::Error& err) {
  if (devtermBareConflict(err)) return failWith(w, kTtydStale, 409);
  devTermFail(w, what, err);
}

// The conflict check comes before the relay split, so both kinds of host answer a bare conflict
// alike. After it, relay only chooses which of the two general fail functions words the answer.
void devtermHostApplyFail(httpd::Response& w, std::string_view what, const base::Error& err, bool relay) {
  if (devtermBareConflict(err)) return failWith(w, kApplyStale, 409);
  if (relay) return devtermRelayHostFail(w, what, err);
  devTermFail(w, what, err);
}

namespace {

// What is known of a second step once its action and adoption generation
// have passed; nullopt after the first step was answered or refused.
struct secondStep {
  // Form stays available for the fields that differ by route and step: generation, apply_gen,
  // desired and irreversible_ok. Step can only be Release, ConfirmAdopt or ConfirmApply in a value
  // that firstSteps returns.
  base::Values Form;
  std::string Device;
  std::string Action;
  adoptStep Step = adoptStep::Unknown;
  std::int64_t AdoptGen = 0;
};

// The steps both routes share: the form, the sheets of a first step (a
// relay host's when relay, else a terminal host's), the action and the
// adoption generation.
std::optional<secondStep> firstSteps(server& s, httpd::Request& r, httpd::Response& w, bool relay) {
  auto form = devtermBodyForm(r, w);
  if (!form) return std::nullopt;
  // The device id is trimmed, so " h1 " finds h1, but the action is kept exactly as posted and a
  // trailing space makes it unknown.
  secondStep st{.Device = std::string(base::TrimSpace(form->Get("device_id"))), .Action = form->Get("action")};
  st.Step = stepOf(st.Action);
  // Sheets are answered before any generation is parsed, because a first click has none to send;
  // the sheet itself supplies them for the second post.
  if (st.Step == adoptStep::AdoptSheet) {
    const bool readopt = st.Action == "readopt";
    if (relay) {
      auto sheet = devtermRelayAdoptConfirmData(s, r, st.Device, readopt);
      if (!sheet) {
        devtermRelayHostFail(w, "devterm relay host adopt confirm view", sheet.error());
      } else {
        // The sheet goes into its own slot of the same card: Adopt here, Ttyd for a terminal host,
        // Apply for either kind. The flash argument stays empty, as nothing has been written yet.
        renderDevTermServerCard(s, r, w, {}, {}, {}, {.Adopt = std::move(*sheet)});
      }
    } else {
      auto sheet = devtermTtydAdoptConfirmData(s, r, st.Device, readopt);
      if (!sheet) {
        devtermTtydAdoptFail(w, "termgw host adopt confirm view", sheet.error());
      } else {
        renderDevTermServerCard(s, r, w, {}, {}, {}, {.Ttyd = std::move(*sheet)});
      }
    }
    return std::nullopt;
  }
  if (st.Step == adoptStep::ApplySheet) {
    const bool reapply = st.Action == "reapply";
    // One conditional can serve both kinds of host here because the two apply builders return the
    // same view type. The adoption builders above return different types and need separate
    // branches.
    auto sheet = relay ? devtermRelayApplyConfirmData(s, r, st.Device, reapply)
                       : devtermTtydApplyConfirmData(s, r, st.Device, reapply);
    if (!sheet) {
      devtermHostApplyFail(w, relay ? "devterm relay host apply confirm view" : "termgw host apply confirm view",
                           sheet.error(), relay);
    } else {
      renderDevTermServerCard(s, r, w, {}, {}, {}, {.Apply = std::move(*sheet)});
    }
    return std::nullopt;
  }
  // An unknown action is refused before adopt_gen is looked at, so a post with both wrong hears
  // about the action first. It also keeps unrecognised text out of the log label built from Action
  // later.
  if (st.Step == adoptStep::Unknown) {
    failBadRequest(w, kActionRefusal);
    return std::nullopt;
  }
  const auto adoptGen = intField(*form, "adopt_gen", kAdoptGenRefusal, w);
  if (!adoptGen) return std::nullopt;
  st.AdoptGen = *adoptGen;
  // The form is moved only after its last read here; from this point the caller must read fields
  // through st.
  st.Form = std::move(*form);
  return st;
}

}  // namespace

// Checks run in a fixed order: action, adopt_gen, generation, then apply_gen or desired. The first
// one that fails answers alone, and the service is not asked to write until all fields of the step
// have parsed.
void postServersDevTermRelayHostAdopt(server& s, httpd::Request& r, httpd::Response& w) {
  auto st = firstSteps(s, r, w, true);
  if (!st) return;
  // The label names the operation in logs and failures, for example "devterm relay host
  // confirm_apply".
  const std::string what = "devterm relay host " + st->Action;
  coordsvc::DevTerm& dt = s.svc().DevTerm;
  // Release is handled before generation is read, because its form carries only device_id and
  // adopt_gen; moving it lower would refuse every release with the generation text.
  if (st->Step == adoptStep::Release) {
    return adoptWriteDone(s, r, w, what, dt.ReleaseRelayHost(r.ctx(), subjectFrom(r), st->Device, st->AdoptGen),
                          "已开始释放托管:宿主下一轮删各件的托管头(中转照常在跑);宿主报回手工中转后 coord 自动解绑",
                          devtermRelayHostFail);
  }
  const auto generation = intField(st->Form, "generation", kGenerationRefusal, w);
  if (!generation) return;
  if (st->Step == adoptStep::ConfirmApply) {
    const auto applyGen = intField(st->Form, "apply_gen", kApplyGenRefusal, w);
    if (!applyGen) return;
    // All three numbers are those of the rendered sheet and are passed on uncompared. The service
    // needs each one to notice that the host row, its adoption or its last apply has changed
    // since.
    const coordsvc::RelayApplyConfirm c{.Generation = *generation, .AdoptGen = st->AdoptGen, .ApplyGen = *applyGen};
    const bool reapply = st->Action == "confirm_reapply";
    auto res = reapply ? dt.ReapplyRelayHost(r.ctx(), subjectFrom(r), st->Device, c)
                       : dt.ApplyRelayHost(r.ctx(), subjectFrom(r), st->Device, c);
    return adoptWriteDone(s, r, w, what, std::move(res), applyFlash(reapply), relayApplyFail);
  }
  const std::string desired = st->Form.Get("desired");
  // Desired repeats the state the sheet was rendered with; it is not a request to switch the
  // relay. Adopting a relay whose row says off therefore posts desired=off.
  if (desired != "on" && desired != "off") return failBadRequest(w, kRelayDesiredRefusal);
  const coordsvc::RelayAdoptConfirm c{.Generation = *generation, .Desired = desired, .AdoptGen = st->AdoptGen};
  const bool readopt = st->Action == "confirm_readopt";
  auto res = readopt ? dt.ReadoptRelayHost(r.ctx(), subjectFrom(r), st->Device, c)
                     : dt.AdoptRelayHost(r.ctx(), subjectFrom(r), st->Device, c);
  adoptWriteDone(s, r, w, what, std::move(res),
                 readopt ? std::string(kReadoptFlash)
                         : "已接管:宿主对账器约 2 分钟内预置托管件(不重启;单元与环境文件的换渲染记「待应用」)",
                 devtermRelayHostFail);
}

// The terminal route follows the same order without the host-row generation: its confirm structs
// have no such field, and a posted generation is ignored.
void postServersTermgwHostAdopt(server& s, httpd::Request& r, httpd::Response& w) {
  auto st = firstSteps(s, r, w, false);
  if (!st) return;
  const std::string what = "termgw host " + st->Action;
  coordsvc::DevTerm& dt = s.svc().DevTerm;
  if (st->Step == adoptStep::Release) {
    return adoptWriteDone(s, r, w, what, dt.ReleaseTermgwHost(r.ctx(), subjectFrom(r), st->Device, st->AdoptGen),
                          "已释放托管:宿主下一轮删托管头与本机接管态(文件原样,零 systemctl)", devtermTtydAdoptFail);
  }
  if (st->Step == adoptStep::ConfirmApply) {
    const auto applyGen = intField(st->Form, "apply_gen", kApplyGenRefusal, w);
    if (!applyGen) return;
    const coordsvc::TermgwApplyConfirm c{.AdoptGen = st->AdoptGen, .ApplyGen = *applyGen};
    const bool reapply = st->Action == "confirm_reapply";
    auto res = reapply ? dt.ReapplyTermgwHost(r.ctx(), subjectFrom(r), st->Device, c)
                       : dt.ApplyTermgwHost(r.ctx(), subjectFrom(r), st->Device, c);
    return adoptWriteDone(s, r, w, what, std::move(res), applyFlash(reapply), ttydApplyFail);
  }
  const std::string desired = st->Form.Get("desired");
  if (desired != "none" && desired != "adopt") return failBadRequest(w, kTtydDesiredRefusal);
  // Only the exact value "1" counts as the acknowledgement. An unticked checkbox is not posted, so
  // it arrives as false, and whether that matters for this host is left to the service.
  const coordsvc::TermgwAdoptConfirm c{
      .AdoptGen = st->AdoptGen, .Desired = desired, .IrreversibleOK = st->Form.Get("irreversible_ok") == "1"};
  const bool readopt = st->Action == "confirm_readopt";
  auto res = readopt ? dt.ReadoptTermgwHost(r.ctx(), subjectFrom(r), st->Device, c)
                     : dt.AdoptTermgwHost(r.ctx(), subjectFrom(r), st->Device, c);
  adoptWriteDone(s, r, w, what, std::move(res),
                 readopt ? std::string(kReadoptFlash) : "已接管:宿主对账器约 2 分钟内执行(不重启;要重启的件记「待应用」)",
                 devtermTtydAdoptFail);
}

}  // namespace webui
